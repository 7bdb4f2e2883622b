# Cross build for 32-bit x86 Linux with Debian's cross compiler
# (g++-i686-linux-gnu) and the multiarch :i386 libraries (zlib, minizip,
# libdeflate). An x86-64 kernel runs i686 programs itself: no emulator.
set(KALTO_CROSS_TRIPLET i686-linux-gnu)
set(KALTO_CROSS_PROCESSOR i686)
set(KALTO_CROSS_LIBARCH i386-linux-gnu)
set(KALTO_CROSS_EMULATOR "")
set(KALTO_CROSS_32BIT ON)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
