# Linux on s390x (big-endian), with Debian's cross compiler.
set(REFRAME_CROSS_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
