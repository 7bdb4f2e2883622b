# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu). Libraries come from the multiarch :arm64 packages
# (zlib1g-dev:arm64, libminizip-dev:arm64), which live beside the host's in
# /usr/lib/aarch64-linux-gnu and share its headers in /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Only the arm64 libraries: the host's (/usr/lib/x86_64-linux-gnu) must never
# be picked up.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run on the host under qemu-user.
find_program(KALTO_QEMU_AARCH64 qemu-aarch64-static)
if(KALTO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KALTO_QEMU_AARCH64})
endif()
