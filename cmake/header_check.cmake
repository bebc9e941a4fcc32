# Every header compiles on its own, whatever includes it first: one generated source per header
# holds nothing but that header (twice, so a missing #pragma once shows too), compiled with the
# flags of the library it belongs to into an object library that is built and never linked.
#
#   tavo_check_headers(LIBRARY ROOT GLOB...)   headers matching GLOB, included by their path below ROOT
function(tavo_check_headers library root)
  if(NOT TAVO_CHECK_HEADERS)
    return()
  endif()
  file(GLOB headers CONFIGURE_DEPENDS ${ARGN})
  set(sources)
  foreach(header ${headers})
    file(RELATIVE_PATH name ${root} ${header})
    string(MAKE_C_IDENTIFIER ${name} id)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/header_check/${id}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${name}\"\n#include \"${name}\"\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(${library}_headers OBJECT ${sources})
  target_link_libraries(${library}_headers PRIVATE ${library})
endfunction()
