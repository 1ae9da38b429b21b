# Cross build of the loader for 64-bit Windows with Debian's mingw-w64 (posix
# thread model: GCC's std::thread needs it). Tests run under wine64.
# libusb-1.0 comes from PANEL_LIBUSB_PREFIX (scripts/cross-windows builds it
# from Debian's source package).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PANEL_WINDOWS_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PANEL_WINDOWS_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PANEL_WINDOWS_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PANEL_WINDOWS_TRIPLET}-windres)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

set(CMAKE_FIND_ROOT_PATH /usr/${PANEL_WINDOWS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# No DLLs of the compiler's run-time to ship beside the programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# (Checks of the compiler read this file again without the cache: keep the first setting.)
if(PANEL_LIBUSB_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${PANEL_LIBUSB_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
