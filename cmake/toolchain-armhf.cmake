# 32-bit ARM Linux, hard float, against Debian's armhf multiarch libraries.
# Programs built here run on this machine under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

# Libraries and CMake packages come from /usr/lib/arm-linux-gnueabihf; the
# compilers and tools from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)

# The programs run against the multiarch armhf runtime (libc6:armhf, which the
# armhf -dev packages pull in), so the loader and libc come from one package.
# Prefixing /usr/arm-linux-gnueabihf would pair the cross toolchain's loader
# with the multiarch libc. "-L /" also overrides any /etc/qemu-binfmt prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /)
