# GoogleTest for the target of a cross build. The build machine's libgtest
# is compiled for the build machine, so the targets GTest::gtest and
# GTest::gtest_main are built here from the sources that Debian's googletest
# package installs, with the project's compiler and flags.
#
# pandel_gtest() gives the two targets: from find_package(GTest) in a native
# build, from the sources when cross compiling or when PANDEL_GTEST_FROM_SOURCE
# is set.

set(PANDEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources for a build from source (Debian's googletest package)")
option(PANDEL_GTEST_FROM_SOURCE "Build GoogleTest from source in a native build too" OFF)

macro(pandel_gtest)
  if(CMAKE_CROSSCOMPILING OR PANDEL_GTEST_FROM_SOURCE)
    pandel_gtest_from_source()
  else()
    find_package(GTest REQUIRED)
  endif()
endmacro()

function(pandel_gtest_from_source)
  if(TARGET GTest::gtest)
    return()
  endif()
  set(gtest_dir "${PANDEL_GTEST_SOURCE_DIR}/googletest")
  if(NOT EXISTS "${gtest_dir}/CMakeLists.txt")
    message(FATAL_ERROR
      "gtest: no GoogleTest sources in ${PANDEL_GTEST_SOURCE_DIR} "
      "(apt-get install googletest, or set PANDEL_GTEST_SOURCE_DIR)")
  endif()

  # GoogleTest's own code is not held to the project's warning flags
  # (-Werror and -Wshadow would stop the build on a future GoogleTest); the
  # options of the calling directory are left out while it is added.
  get_directory_property(saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  set(BUILD_GMOCK OFF)
  set(INSTALL_GTEST OFF)
  set(gtest_force_shared_crt OFF)
  add_subdirectory("${gtest_dir}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${saved_options}")

  foreach(lib gtest gtest_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
endfunction()
