# Cross-compiles for 32-bit Windows with Debian's mingw-w64 compilers.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QX_MINGW_TRIPLE i686-w64-mingw32)
set(QX_WINE_NAMES wine)

# SSE2 arithmetic instead of the x87 unit, which keeps intermediates in 80
# bits and compares them with values rounded to 64 when stored: a number read
# twice could then compare below itself. Every Windows still supported needs
# a processor with SSE2.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
