# Cross-compiles for 64-bit Windows with Debian's mingw-w64 compilers.
#   cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The programs run under 64-bit Wine, in a prefix made with WINEARCH=win64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QX_MINGW_TRIPLE x86_64-w64-mingw32)
set(QX_WINE_NAMES wine64)

include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
