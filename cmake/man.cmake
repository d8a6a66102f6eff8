# Manual pages made at build time by help2man from each program's --help
# and --version, so that they never disagree with the programs. A cross
# build runs the programs under the emulator through a small wrapper named
# like the program (help2man takes the page's name from the file name).
find_program(PANDEL_HELP2MAN help2man)
if(NOT PANDEL_HELP2MAN)
  message(STATUS "help2man not found: no manual pages")
  return()
endif()

set(pandel_man_dir ${CMAKE_BINARY_DIR}/man)
set(pandel_man_pages)

# program, section, install component, the one-line description of the
# page's NAME section; then, optionally, the heading of a section more and
# the arguments whose help fills it (pandelctl's sim commands and scripts)
function(pandel_man_page program section component description)
  if(NOT TARGET ${program})
    return()
  endif()
  set(wrapper ${pandel_man_dir}/run/${program})
  set(runner "")
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " runner)
  endif()
  file(GENERATE OUTPUT ${wrapper}
       CONTENT "#!/bin/sh\nexec ${runner} '$<TARGET_FILE:${program}>' \"$@\"\n"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  set(page ${pandel_man_dir}/${program}.${section})
  set(include_args "")
  if(ARGC GREATER 5)
    set(more_heading ${ARGV4})
    list(SUBLIST ARGN 1 -1 more_args)
    set(include ${pandel_man_dir}/${program}.h2m)
    add_custom_command(OUTPUT ${include}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=${wrapper} "-DARGS=${more_args}"
              "-DSECTION=${more_heading}" -DOUTPUT=${include}
              -P ${PROJECT_SOURCE_DIR}/cmake/man_include.cmake
      DEPENDS ${program} ${PROJECT_SOURCE_DIR}/cmake/man_include.cmake
      COMMENT "Manual page section ${more_heading} of ${program}" VERBATIM)
    set(include_args --include=${include})
  endif()
  add_custom_command(OUTPUT ${page}
    COMMAND ${PANDEL_HELP2MAN} --no-info --no-discard-stderr --section=${section}
            --name=${description} ${include_args} --output=${page} ${wrapper}
    DEPENDS ${program} ${include}
    COMMENT "Manual page ${program}(${section})" VERBATIM)
  set(pandel_man_pages ${pandel_man_pages} ${page} PARENT_SCOPE)
  install(FILES ${page} DESTINATION share/man/man${section} COMPONENT ${component})
endfunction()

pandel_man_page(pandel 8 board "front-panel user-interface server of the phone")
pandel_man_page(pandelctl 1 tools "drive the panel server and its simulator from a shell"
                "SIMULATOR COMMANDS AND SCRIPTS" sim --help)
pandel_man_page(pandel-syscfg 1 tools "read and edit the settings record of a registry region")
pandel_man_page(pandel-sim 1 sim "the panel server on simulated devices, with a web page")
pandel_man_page(demo_phone 1 sim "a demo phone user interface on the panel server")
pandel_man_page(pandel-picture 1 sim "convert pictures between PNG and the panel's BMP form")
add_custom_target(pandel_man_pages ALL DEPENDS ${pandel_man_pages})
