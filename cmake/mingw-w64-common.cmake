# The part of the mingw-w64 cross builds that both Windows architectures
# share; included by cmake/mingw-w64-i686.cmake and
# cmake/mingw-w64-x86_64.cmake after they set QX_MINGW_TRIPLE,
# CMAKE_SYSTEM_PROCESSOR and QX_WINE_NAMES (the Wine loaders that run
# programs of that architecture, in order of preference).
#
# The posix thread model is used: the virtual camera, the scripted test port
# and GoogleTest use std::mutex and std::thread, which the win32 model of
# GCC 12 does not provide. Everything is linked statically, so the DLL and
# the programs import system DLLs only (no libgcc_s, libstdc++ or
# libwinpthread beside them).
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${QX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Programs built here run under Wine. Debian keeps the 64-bit loader out of
# PATH (/usr/lib/wine/wine64), so that place is searched too.
find_program(QX_WINE NAMES ${QX_WINE_NAMES} PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QX_WINE})
endif()
