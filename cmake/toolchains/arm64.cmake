# Cross build for 64-bit ARM (Debian arm64).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ZUL_CROSS_TRIPLET aarch64-linux-gnu)
set(ZUL_CROSS_QEMU qemu-aarch64)
set(ZUL_DEB_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
