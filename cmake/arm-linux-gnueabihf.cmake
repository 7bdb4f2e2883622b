# Cross build for 32-bit ARM Linux (hard-float ABI) with Debian's cross
# compiler (g++-arm-linux-gnueabihf). Libraries come from the multiarch
# :armhf packages (zlib1g-dev:armhf, libminizip-dev:armhf), which live beside
# the host's in /usr/lib/arm-linux-gnueabihf and share its headers in
# /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armhf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

# 64-bit file offsets and times, as on the 64-bit targets: without them a
# directory listing fails with EOVERFLOW wherever the file system hands out
# 64-bit inode numbers or offsets (which it does to the same program under
# qemu-user), files past 2 GiB cannot be opened, and times end in 2038. The
# runtime's public headers carry neither type, so programs built against the
# kit need not follow.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# Only the armhf libraries: the host's (/usr/lib/x86_64-linux-gnu) must never
# be picked up.
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run on the host under qemu-user.
find_program(KALTO_QEMU_ARM qemu-arm-static)
if(KALTO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KALTO_QEMU_ARM})
endif()
