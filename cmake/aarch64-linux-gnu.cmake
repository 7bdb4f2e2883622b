# Cross build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the multiarch :arm64 libraries (zlib, minizip,
# libdeflate); their programs run here under qemu-user.
set(KALTO_CROSS_TRIPLET aarch64-linux-gnu)
set(KALTO_CROSS_PROCESSOR aarch64)
set(KALTO_CROSS_LIBARCH aarch64-linux-gnu)
set(KALTO_CROSS_EMULATOR qemu-aarch64-static)
set(KALTO_CROSS_32BIT OFF)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
