# Debian packages with CPack (cpack in a build directory, after the build):
#
#   a cross build for the board: pandel_VERSION_armhf.deb, the daemon, its
#   pictures, the systemd unit and the init script, pandelctl and
#   pandel-syscfg, and their manual pages;
#   a host build: pandel-tools_VERSION_ARCH.deb, pandelctl, pandel-syscfg,
#   the simulator, the demo phone and pandel-picture, with manual pages.
#
# Both install under /usr, the only prefix the daemon's picture paths fit.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "pandel")
set(CPACK_PACKAGE_CONTACT "pandel maintainers <pandel@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
if(CMAKE_CROSSCOMPILING)
  set(CPACK_COMPONENTS_ALL board tools)
  set(CPACK_DEBIAN_PACKAGE_NAME pandel)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  # The C++ runtime is linked in; the programs need the C library only.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "front-panel user-interface server of the phone")
  set(CPACK_PACKAGE_DESCRIPTION "The panel server owns the display, the keypad and the \
backlight and serves the phone's programs on /tmp/pandel.0, with pandelctl to drive it and \
pandel-syscfg for the settings record.")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
else()
  set(CPACK_COMPONENTS_ALL tools sim)
  set(CPACK_DEBIAN_PACKAGE_NAME pandel-tools)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "panel simulator and tools for the phone's front panel")
  set(CPACK_PACKAGE_DESCRIPTION "pandel-sim runs the panel server on simulated devices \
with a web page; pandelctl drives it, pandel-picture converts pictures, pandel-syscfg edits \
settings records, demo_phone is a demo phone UI.")
endif()
include(CPack)
