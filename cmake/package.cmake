# What `cmake --install` puts where, and the Debian package CPack makes of it.
#
#   PREFIX/bin/                      tavo, tavo-worker
#   PREFIX/share/tavo/               templates/, assets/, schema.sql (the service's home)
#   PREFIX/share/doc/tavo/           README.md, worker.md, examples/ (the proxy configurations)
#   PREFIX/lib/systemd/system/       tavo.service, tavo-worker.service
#   SYSCONFDIR/tavo/tavo.env         the settings both units read
#
# The prefix is only known at install time: cpack installs for /usr, `cmake --install --prefix
# DIR` for DIR, whatever the build was configured with. So the units, which name the programs
# and the settings file by absolute path, are written then (packaging/install_system_files.cmake).

install(TARGETS tavo tavo-worker RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY templates assets DESTINATION ${CMAKE_INSTALL_DATADIR}/tavo)
install(FILES db/schema.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/tavo)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES worker/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME worker.md)
install(DIRECTORY docs/deploy/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES packaging/tavo.env DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(CODE "
  set(tavo_packaging \"${PROJECT_SOURCE_DIR}/packaging\")
  set(tavo_bindir \"${CMAKE_INSTALL_BINDIR}\")
  set(tavo_docdir \"${CMAKE_INSTALL_DOCDIR}\")
  include(\"${PROJECT_SOURCE_DIR}/packaging/install_system_files.cmake\")
")

# The package: `cpack -G DEB` in a build folder (a release build: the programs are stripped).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavo)
set(CPACK_PACKAGE_VENDOR tavo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "image-hosting web frontend and its reference processing worker")
set(CPACK_PACKAGE_DESCRIPTION "tavo stores uploaded images, records them in PostgreSQL, hands processing \
tasks to a worker through Redis and serves the processed images and the users' image and album pages. \
tavo-worker is the reference processing backend (libvips).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(TAVO_PACKAGE_MAINTAINER "tavo maintainers <tavo@localhost>" CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TAVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# dpkg-shlibdeps reads the programs' libraries; the maintainer scripts need adduser on top.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql, redis-server, nginx")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
# The maintainer scripts executable and the conffiles list readable, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
