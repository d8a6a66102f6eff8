# What `cmake --install` lays down for the board: the daemon in bin, its
# pictures in etc/icon and the start-up integration (a systemd unit and an
# init script; systemd ignores the init script when the unit of the same
# name is present, so one image can carry both).
#
# The daemon opens its pictures at the fixed path /usr/etc/icon, so the
# layout is right for the prefix /usr only, which is the default here:
#
#   DESTDIR=stage cmake --install build/armhf
#
# PANDEL_ICON_DIR is the directory of generated pictures (*.bmp) to install;
# the build step that makes them sets it, and it may not exist yet when this
# file is read.

if(NOT DEFINED PANDEL_ICON_DIR)
  set(PANDEL_ICON_DIR "${CMAKE_BINARY_DIR}/icons")
endif()

include(GNUInstallDirs)

# Three components, which the packages (cmake/package.cmake) combine: the
# board's daemon with its pictures and start-up files, the tools that run on
# the board and on a PC, and the simulator with its tools for a PC.
if(TARGET pandel)
  install(TARGETS pandel RUNTIME DESTINATION bin COMPONENT board)
endif()

install(DIRECTORY "${PANDEL_ICON_DIR}/" DESTINATION etc/icon OPTIONAL COMPONENT board
        FILES_MATCHING PATTERN "*.bmp")

foreach(program pandelctl pandel-syscfg)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin COMPONENT tools)
  endif()
endforeach()
foreach(program pandel-sim demo_phone pandel-picture)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin COMPONENT sim)
  endif()
endforeach()
# An installed pandel-sim takes its pictures from here.
if(TARGET pandel-sim)
  install(DIRECTORY "${PANDEL_ICON_DIR}/" DESTINATION share/pandel/icon OPTIONAL COMPONENT sim
          FILES_MATCHING PATTERN "*.bmp")
endif()

# The unit goes with the prefix (/usr/lib/systemd/system); the init script
# belongs in the system's /etc (GNUInstallDirs gives /etc for the prefix /usr).
# The init script is a component of its own, sysv, which the board's
# package carries as well: a staged tree of the board component alone is
# one that `systemctl --root=STAGE enable pandel` takes as it is, whereas
# with an init script beside the unit systemctl also makes the SysV links,
# through the update-rc.d of the tree, which a staged tree does not have.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/pandel.service" DESTINATION lib/systemd/system
        COMPONENT board)
install(PROGRAMS "${PROJECT_SOURCE_DIR}/packaging/init.d/pandel"
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/init.d" COMPONENT sysv)

# Said at install time, where the prefix and the pictures are finally known.
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    message(WARNING \"pandel: installing to prefix \${CMAKE_INSTALL_PREFIX}; \"
                    \"the daemon looks for its pictures in /usr/etc/icon\")
  endif()
  file(GLOB pandel_icons \"${PANDEL_ICON_DIR}/*.bmp\")
  if(NOT pandel_icons)
    message(WARNING \"pandel: no pictures in ${PANDEL_ICON_DIR}; none installed\")
  endif()
" COMPONENT board)
