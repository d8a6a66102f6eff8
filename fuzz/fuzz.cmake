# The libFuzzer targets of fuzz/, for clang only. Included by the top level
# before any library is defined, so that with PANDEL_FUZZ=ON every library
# the fuzzers link is built with coverage and the sanitizers too.
option(PANDEL_FUZZ "Build the libFuzzer targets (clang with libFuzzer)" OFF)
# One fuzzer per folder of seeds: fuzz/corpus/<name>/ goes with
# fuzz/fuzz_<name>.cpp. The fuzz build, the replay tests of every build and
# fuzz/run.sh all take the list from there.
file(GLOB PANDEL_FUZZ_TARGETS LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_LIST_DIR}/corpus
     CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/corpus/*)
list(SORT PANDEL_FUZZ_TARGETS)
if(PANDEL_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                        -fno-omit-frame-pointer
                        -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/coverage_ignore.txt)
    # The core's assertions stay on, whatever the build type: a broken
    # invariant is a crash the fuzzer reports with its input.
    add_compile_options(-UNDEBUG)
    add_link_options(-fsanitize=address,undefined)
    add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/fuzz)
  else()
    message(WARNING "PANDEL_FUZZ needs clang (CXX=clang++); the fuzzers are not built")
  endif()
endif()
