# Cross build for 32-bit x86 Linux with Debian's cross compiler
# (g++-i686-linux-gnu). Libraries come from the multiarch :i386 packages
# (zlib1g-dev:i386, libminizip-dev:i386), which live beside the host's in
# /usr/lib/i386-linux-gnu and share its headers in /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# Only the i386 libraries: the host's (/usr/lib/x86_64-linux-gnu) must never
# be picked up.
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# An x86-64 kernel runs i686 programs itself: no emulator.
