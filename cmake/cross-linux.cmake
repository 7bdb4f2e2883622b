# What every cross build for Linux shares, for the toolchain files beside
# this one. Before including it, a toolchain file sets:
#   KALTO_CROSS_TRIPLET    Debian's name of the target (the compiler prefix and
#                          the sysroot under /usr)
#   KALTO_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR
#   KALTO_CROSS_LIBARCH    the multiarch folder of the target's libraries
#                          (/usr/lib/<LIBARCH>), which share the host's headers
#   KALTO_CROSS_EMULATOR   the qemu-user program that runs its programs here;
#                          empty when the host runs them itself
#   KALTO_CROSS_32BIT      ON for a 32-bit target
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KALTO_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${KALTO_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KALTO_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KALTO_CROSS_LIBARCH})

if(KALTO_CROSS_32BIT)
  # 64-bit file offsets and times, as on the 64-bit targets: without them a
  # directory listing fails with EOVERFLOW wherever the file system hands out
  # 64-bit inode numbers or offsets (which it does to the same program under
  # qemu-user), files past 2 GiB cannot be opened, and times end in 2038. The
  # runtime's public headers carry neither type, so programs built against
  # the kit need not follow.
  set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
  set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
endif()

# Only the target's libraries: the host's (/usr/lib/x86_64-linux-gnu) must
# never be picked up.
set(CMAKE_FIND_ROOT_PATH /usr/${KALTO_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run on the host under qemu-user.
if(KALTO_CROSS_EMULATOR)
  find_program(KALTO_CROSS_EMULATOR_PATH ${KALTO_CROSS_EMULATOR})
  if(KALTO_CROSS_EMULATOR_PATH)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KALTO_CROSS_EMULATOR_PATH})
  endif()
endif()
