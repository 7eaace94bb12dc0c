# Cross build for 32-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-i686-posix: the POSIX
# thread model, which std::thread needs). Its programs run under Wine's 32-bit loader (Debian's
# wine32:i386). Give it by absolute path:
#   cmake -DCMAKE_TOOLCHAIN_FILE=/path/to/cmake/mingw-w64-i686.cmake ...
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TRAX_MINGW_PREFIX i686-w64-mingw32)
set(TRAX_WINE_NAMES wine)
# SSE2, as every processor that 32-bit Windows 8 and later runs on has: the frame code's vectors
# then pass in registers as on 64-bit Windows, and floating point keeps to 64-bit doubles there
# (not the x87's 80 bits), with the same results. A function that a host calls on a stack of
# 4-byte alignment realigns it itself (GCC's default for Windows targets with SSE).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
