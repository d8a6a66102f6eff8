# Builds each of TARGETS in the build tree BUILD; each must fail, and on the
# server's header (not on something else), for the test to pass.
#   cmake -DBUILD=<build tree> -DTARGETS=<a;b> -P build_must_fail.cmake
foreach(target IN LISTS TARGETS)
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target ${target}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0)
    message(FATAL_ERROR "${target} compiled: a file of display/ can include the server")
  endif()
  # GCC: "server/pandel.h: No such file"; clang: "'server/pandel.h' file not found".
  if(NOT out MATCHES "server/pandel\\.h(: No such file|' file not found)")
    message(FATAL_ERROR "${target} failed, but not on the server's header:\n${out}")
  endif()
  message(STATUS "${target}: refused, server/pandel.h not found")
endforeach()
message(STATUS "every upward probe refused by the compiler")
