# Shared part of the Debian cross toolchains: the armhf.cmake / arm64.cmake
# files set ZUL_CROSS_TRIPLET, ZUL_CROSS_QEMU and ZUL_DEB_ARCHITECTURE, then
# include this. Compilers from crossbuild-essential-<arch>, libraries from the
# multiarch dev packages (libgtest-dev:<arch>, ...) under /usr/lib/<triplet>,
# tests run by qemu-user on the multiarch runtime (-L /, no binfmt needed).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ZUL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ZUL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ZUL_CROSS_TRIPLET})
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${ZUL_CROSS_QEMU} -L /)

# Programs of the build machine, libraries and headers of the target only.
set(CMAKE_FIND_ROOT_PATH /usr/${ZUL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZUL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
