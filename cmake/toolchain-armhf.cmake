# 32-bit ARM hard-float Linux, the board's architecture, with Debian's
# cross compilers (g++-arm-linux-gnueabihf) and the target's C library from
# the cross sysroot. Tests run on the build machine under qemu-user; ctest
# prefixes every test program with the emulator.
#
#   cmake --preset armhf        (CMakePresets.json; scripts/armhf.sh)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(PANDEL_ARMHF_TRIPLE arm-linux-gnueabihf)
set(PANDEL_ARMHF_SYSROOT /usr/${PANDEL_ARMHF_TRIPLE})

set(CMAKE_C_COMPILER ${PANDEL_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PANDEL_ARMHF_TRIPLE}-g++)

# Libraries, headers and CMake packages come from the target's tree only: a
# build machine's libgtest or libpng would link into an ARM binary and fail
# late. Programs (generators, tar) still come from the build machine.
set(CMAKE_FIND_ROOT_PATH ${PANDEL_ARMHF_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L makes the emulator load the dynamic linker and the shared libraries of
# the target from the cross sysroot instead of the build machine's.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${PANDEL_ARMHF_SYSROOT})

# Unused functions and data are dropped at link time: the board's flash and
# memory are small, and the static C++ runtime (below) brings in much that
# the server never calls.
#
# -Wno-psabi: GCC notes every std::vector argument whose passing changed in
# GCC 7.1; the whole program is built by one compiler, so that never matters.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections -Wno-psabi")

# The C++ runtime and the compiler's support library are linked statically,
# so a program needs nothing from the board but its C library (libc, libm
# and the dynamic linker). A binary built by GCC 12 asks for libstdc++
# symbol versions that an older board's library lacks, and a shared
# libstdc++ saves memory only where other C++ programs map the same one.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc -Wl,--gc-sections")
# The same for the shared client library, so that a C program on the board
# needs no C++ runtime either.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libstdc++ -static-libgcc -Wl,--gc-sections")
