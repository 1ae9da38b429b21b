# Cross build for 32-bit ARM, hard float (Debian armhf): the HMI panel.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ZUL_CROSS_TRIPLET arm-linux-gnueabihf)
set(ZUL_CROSS_QEMU qemu-arm)
set(ZUL_DEB_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
# GCC notes that the ARM argument passing of some templates changed in GCC 7.1;
# everything here is built by one compiler, so the notes say nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
