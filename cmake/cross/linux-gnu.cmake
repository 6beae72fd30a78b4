# Cross build for Linux on the processor REFRAME_CROSS_ARCH names (set by the file of that
# processor beside this one), with Debian's cross compiler; the programs built run under
# qemu-user, which CTest and the tests that start the binary go through.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${REFRAME_CROSS_ARCH})
set(CMAKE_CXX_COMPILER ${REFRAME_CROSS_ARCH}-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${REFRAME_CROSS_ARCH}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${REFRAME_CROSS_ARCH} -L /usr/${REFRAME_CROSS_ARCH}-linux-gnu)
