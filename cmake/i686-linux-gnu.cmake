# Cross build for 32-bit x86 Linux with Debian's cross compiler
# (g++-i686-linux-gnu). Libraries come from the multiarch :i386 packages
# (zlib1g-dev:i386, libminizip-dev:i386), which live beside the host's in
# /usr/lib/i386-linux-gnu and share its headers in /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# 64-bit file offsets and times, as on the 64-bit targets: without them a
# directory listing fails with EOVERFLOW wherever the file system hands out
# 64-bit inode numbers or offsets (which it does to the same program under
# qemu-user), files past 2 GiB cannot be opened, and times end in 2038. The
# runtime's public headers carry neither type, so programs built against the
# kit need not follow.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# Only the i386 libraries: the host's (/usr/lib/x86_64-linux-gnu) must never
# be picked up.
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# An x86-64 kernel runs i686 programs itself: no emulator.
