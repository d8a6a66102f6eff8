# Debian packages with CPack (cpack in a build directory, after the build):
#
#   a cross build for the board: pandel_VERSION_armhf.deb, the daemon, its
#   pictures, the systemd unit and the init script, pandelctl and
#   pandel-syscfg, and their manual pages;
#   a host build: pandel-tools_VERSION_ARCH.deb, pandelctl, pandel-syscfg,
#   the simulator, the demo phone and pandel-picture, with manual pages;
#   and in both builds, for the architecture built, the client library of the
#   phone's programs: libpandel-client0_VERSION_ARCH.deb, the shared library,
#   and libpandel-client-dev_VERSION_ARCH.deb, its headers, pkg-config file
#   and CMake package (client/CMakeLists.txt).
#
# All install under /usr, the only prefix the daemon's picture paths fit.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "pandel")
set(CPACK_PACKAGE_CONTACT "pandel maintainers <pandel@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
# One package a group: the programs (main), the library (lib), its
# development files (dev).
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(pandel_client_lib_package libpandel-client0)
set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${pandel_client_lib_package})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# A shlibs file for the package that holds a shared library (only the
# library's does), and the ldconfig call on install and removal.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_LIB_DESCRIPTION "client library of the pandel front-panel server
The shared library that the phone's programs, in C or C++, link to drive
the front panel through the panel server.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libpandel-client-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${pandel_client_lib_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "client library of the pandel front-panel server, development files
The headers <pandel/client.h> (C) and <pandel/client.hpp> (C++), the link
library, pandel-client.pc for pkg-config and the CMake package
pandel-client (find_package(pandel-client) gives the target pandel::client).")
if(CMAKE_CROSSCOMPILING)
  set(CPACK_COMPONENTS_ALL board sysv tools client client-dev)
  set(pandel_main_components board sysv tools)
  set(CPACK_DEBIAN_MAIN_PACKAGE_NAME pandel)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  # The C++ runtime is linked in, the client library's too; the programs
  # need the C library only.
  set(CPACK_DEBIAN_MAIN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  set(CPACK_DEBIAN_MAIN_DESCRIPTION "front-panel user-interface server of the phone
The panel server owns the display, the keypad and the backlight and serves
the phone's programs on /tmp/pandel.0, with pandelctl to drive it and
pandel-syscfg for the settings record.")
  set(CPACK_DEBIAN_MAIN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
else()
  set(CPACK_COMPONENTS_ALL tools sim client client-dev)
  set(pandel_main_components tools sim)
  set(CPACK_DEBIAN_MAIN_PACKAGE_NAME pandel-tools)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_MAIN_DESCRIPTION "panel simulator and tools for the phone's front panel
pandel-sim runs the panel server on simulated devices with a web page;
pandelctl drives it, pandel-picture converts pictures, pandel-syscfg edits
settings records, demo_phone is a demo phone UI.")
endif()
include(CPack)
foreach(component ${pandel_main_components})
  cpack_add_component(${component} GROUP main)
endforeach()
cpack_add_component(client GROUP lib)
cpack_add_component(client-dev GROUP dev DEPENDS client)
