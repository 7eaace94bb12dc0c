# Cross build for 64-bit Windows with Debian's MinGW-w64 (g++-mingw-w64-x86-64-posix: the
# POSIX thread model, which std::thread needs). Give it by absolute path:
#   cmake -DCMAKE_TOOLCHAIN_FILE=/path/to/cmake/mingw-w64-x86_64.cmake ...
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TRAX_MINGW_PREFIX x86_64-w64-mingw32)
set(TRAX_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
