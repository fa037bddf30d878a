# A cross build for arm64 (aarch64, as on a Raspberry Pi with Raspberry Pi
# OS 64-bit) with Debian's cross compiler, against the root of Debian's
# arm64 packages that scripts/arm64-root makes: -DARM64_ROOT=ROOT (or the
# environment's ARM64_ROOT). What it builds runs here under
# qemu-aarch64-static with that root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
if(NOT ARM64_ROOT)
  set(ARM64_ROOT "$ENV{ARM64_ROOT}")
endif()
if(NOT IS_DIRECTORY "${ARM64_ROOT}/usr/lib/aarch64-linux-gnu")
  message(FATAL_ERROR "ARM64_ROOT is \"${ARM64_ROOT}\": make it with scripts/arm64-root")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARM64_ROOT)
set(CMAKE_SYSROOT "${ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static -L "${ARM64_ROOT}")
# Debian's name of the architecture, for the package.
set(DEB_HOST_ARCH arm64)
