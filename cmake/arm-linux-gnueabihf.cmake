# Cross build for 32-bit ARM Linux (hard-float ABI) with Debian's cross
# compiler (g++-arm-linux-gnueabihf) and the multiarch :armhf libraries
# (zlib, minizip, libdeflate); their programs run here under qemu-user.
set(KALTO_CROSS_TRIPLET arm-linux-gnueabihf)
set(KALTO_CROSS_PROCESSOR armhf)
set(KALTO_CROSS_LIBARCH arm-linux-gnueabihf)
set(KALTO_CROSS_EMULATOR qemu-arm-static)
set(KALTO_CROSS_32BIT ON)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
