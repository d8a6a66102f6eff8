# The glyph tables of the three console fonts are the Linux kernel's
# (lib/fonts), which are GPL data: none of it is committed. They are taken
# from the source tarball that Debian's linux-source-6.1 package installs,
# extracted once into the build tree and turned into a C++ table file by
# cmake/gen_font.cmake.
#
# pandel_font_tables(<var>) sets <var> to the generated source file.

set(PANDEL_LINUX_SOURCE_TARBALL "" CACHE FILEPATH
    "Linux source tarball holding lib/fonts (default: the newest linux-source-6.1 in PANDEL_LINUX_SOURCE_DIR)")
set(PANDEL_LINUX_SOURCE_DIR "/usr/src" CACHE PATH
    "Where Debian's linux-source-6.1 package installs its tarball")

set(PANDEL_FONT_FILES font_6x11.c font_sun8x16.c font_sun12x22.c)

function(pandel_find_linux_source out_var)
  if(PANDEL_LINUX_SOURCE_TARBALL)
    if(NOT EXISTS "${PANDEL_LINUX_SOURCE_TARBALL}")
      message(FATAL_ERROR "fonts: ${PANDEL_LINUX_SOURCE_TARBALL} does not exist")
    endif()
    set(${out_var} "${PANDEL_LINUX_SOURCE_TARBALL}" PARENT_SCOPE)
    return()
  endif()
  file(GLOB tarballs "${PANDEL_LINUX_SOURCE_DIR}/linux-source-6.1*.tar.*")
  list(SORT tarballs)
  if(NOT tarballs)
    # Indented, so that CMake prints it as one line instead of wrapping it.
    message(FATAL_ERROR
      " fonts: install the Debian package linux-source-6.1 (apt-get install linux-source-6.1)")
  endif()
  list(GET tarballs -1 tarball)
  set(${out_var} "${tarball}" PARENT_SCOPE)
endfunction()

function(pandel_font_tables out_var)
  set(font_dir "${CMAKE_BINARY_DIR}/fonts/linux")
  set(sources "")
  set(missing FALSE)
  foreach(f IN LISTS PANDEL_FONT_FILES)
    list(APPEND sources "${font_dir}/${f}")
    if(NOT EXISTS "${font_dir}/${f}")
      set(missing TRUE)
    endif()
  endforeach()

  # Unpacking the kernel tarball takes a while; an earlier configure's
  # extraction is kept and reused.
  if(missing)
    pandel_find_linux_source(tarball)
    message(STATUS "fonts: extracting lib/fonts from ${tarball}")
    set(patterns "")
    foreach(f IN LISTS PANDEL_FONT_FILES)
      list(APPEND patterns "*/lib/fonts/${f}")
    endforeach()
    set(staging "${font_dir}.partial")
    file(REMOVE_RECURSE "${staging}")
    file(MAKE_DIRECTORY "${staging}")
    execute_process(
      COMMAND tar -xf "${tarball}" -C "${staging}" --strip-components=3 --wildcards ${patterns}
      RESULT_VARIABLE result
      ERROR_VARIABLE error)
    foreach(f IN LISTS PANDEL_FONT_FILES)
      if(NOT EXISTS "${staging}/${f}")
        message(FATAL_ERROR "fonts: ${f} not found in ${tarball} (tar: ${result} ${error})")
      endif()
    endforeach()
    # Renamed only once complete, so an interrupted extraction is redone.
    file(REMOVE_RECURSE "${font_dir}")
    file(RENAME "${staging}" "${font_dir}")
  endif()

  set(output "${CMAKE_BINARY_DIR}/fonts/font_tables.cpp")
  set(generator "${PROJECT_SOURCE_DIR}/cmake/gen_font.cmake")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DFONT_DIR=${font_dir}" "-DOUTPUT=${output}" -P "${generator}"
    DEPENDS ${sources} "${generator}"
    COMMENT "Generating the console font tables"
    VERBATIM)
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()
