# Cross build for 64-bit big-endian s390x with Debian's g++-s390x-linux-gnu.
# Programs built here run under qemu-user with the s390x C library as the
# file-system prefix, so ctest (and test discovery) can run them on any host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(mox_cross_sysroot /usr/s390x-linux-gnu)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L ${mox_cross_sysroot})

# Libraries and headers come from the s390x tree only, never the host's;
# packages also from prefixes the caller names (the cross-built GoogleTest).
set(CMAKE_FIND_ROOT_PATH ${mox_cross_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
