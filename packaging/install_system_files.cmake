# Runs inside `cmake --install` and cpack (see cmake/package.cmake), once the prefix is known:
# writes the systemd units with the programs' and the settings file's absolute paths and
# installs the settings file.
#
#   tavo_packaging   this folder
#   tavo_bindir      the programs' folder, relative to the prefix (GNUInstallDirs)
#   tavo_docdir      the documentation's folder, the same way
#
# The settings live in /etc for the prefix /usr (as GNUInstallDirs places them), else in
# PREFIX/etc, so an install into a folder of one's own writes nothing outside it. An existing
# settings file is the operator's and is never overwritten; the package's copy is a conffile,
# which dpkg guards on upgrades.

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${prefix}/etc")
endif()
# A folder for the prefix, as the install rules resolve it.
function(tavo_full_path variable folder)
  if(NOT IS_ABSOLUTE "${folder}")
    set(folder "${prefix}/${folder}")
  endif()
  string(REGEX REPLACE "^//" "/" folder "${folder}")
  set(${variable} "${folder}" PARENT_SCOPE)
endfunction()
tavo_full_path(TAVO_BINDIR "${tavo_bindir}")
tavo_full_path(TAVO_DOCDIR "${tavo_docdir}")
tavo_full_path(unitdir "lib/systemd/system")
set(TAVO_ENV_FILE "${sysconfdir}/tavo/tavo.env")

foreach(unit tavo.service tavo-worker.service)
  set(destination "$ENV{DESTDIR}${unitdir}/${unit}")
  message(STATUS "Installing: ${destination}")
  file(READ "${tavo_packaging}/systemd/${unit}.in" text)
  string(CONFIGURE "${text}" text @ONLY)
  file(WRITE "${destination}" "${text}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
endforeach()

if(EXISTS "$ENV{DESTDIR}${TAVO_ENV_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${TAVO_ENV_FILE} (the settings in use)")
else()
  # It may hold the database's password; systemd reads it as root, the programs never do.
  file(INSTALL "${tavo_packaging}/tavo.env" DESTINATION "${sysconfdir}/tavo"
       PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
