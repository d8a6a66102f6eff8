# The panel's default pictures (startup, wallpaper, title, mute and call
# icons) are drawn by pandel-make-icons at build time into PANDEL_ICON_DIR,
# in the exact form the server's loader reads; no picture is kept in the
# source tree. cmake/install.cmake installs them into etc/icon.
#
# In a cross build the generator runs under CMAKE_CROSSCOMPILING_EMULATOR;
# without one, point PANDEL_MAKE_ICONS at a pandel-make-icons built for the
# build machine.

set(PANDEL_ICON_DIR "${CMAKE_BINARY_DIR}/icons" CACHE INTERNAL "Generated panel pictures")
set(PANDEL_MAKE_ICONS "" CACHE FILEPATH
    "A pandel-make-icons that runs on the build machine (cross builds without an emulator)")

add_executable(pandel-make-icons make_icons.cpp)

if(PANDEL_MAKE_ICONS)
  set(pandel_make_icons_command "${PANDEL_MAKE_ICONS}")
elseif(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(FATAL_ERROR
    "icons: cross build without CMAKE_CROSSCOMPILING_EMULATOR; set PANDEL_MAKE_ICONS to a "
    "pandel-make-icons built for the build machine")
else()
  # A target name: CMake runs it through the emulator when cross-compiling.
  set(pandel_make_icons_command pandel-make-icons)
endif()

set(pandel_icon_files "")
foreach(name startup title mute call wallpaper)
  list(APPEND pandel_icon_files "${PANDEL_ICON_DIR}/${name}.bmp")
endforeach()

add_custom_command(
  OUTPUT ${pandel_icon_files}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PANDEL_ICON_DIR}"
  COMMAND ${pandel_make_icons_command} "${PANDEL_ICON_DIR}"
  DEPENDS pandel-make-icons
  COMMENT "Drawing the panel pictures into ${PANDEL_ICON_DIR}"
  VERBATIM)
add_custom_target(pandel_icons ALL DEPENDS ${pandel_icon_files})

# The documentation's pictures are drawn with them: tools/CMakeLists.txt,
# pandel_doc_screens.
