# Linux on aarch64 (little-endian), with Debian's cross compiler.
set(REFRAME_CROSS_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
