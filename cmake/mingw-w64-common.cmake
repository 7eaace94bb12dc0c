# What both MinGW-w64 toolchain files share; each sets TRAX_MINGW_PREFIX, CMAKE_SYSTEM_PROCESSOR
# and TRAX_WINE_NAMES (the Wine loader that runs its programs) before including this file.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TRAX_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRAX_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TRAX_MINGW_PREFIX}-windres)

# Headers and libraries of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TRAX_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime of the compiler linked in, so that the .exe and .dll files need nothing beside
# them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# A DLL exports its own symbols only, not those of the runtime linked into it.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--exclude-libs,ALL")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run under Wine.
find_program(TRAX_WINE NAMES ${TRAX_WINE_NAMES} PATHS /usr/lib/wine /usr/bin
             NO_CMAKE_FIND_ROOT_PATH)
if(TRAX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRAX_WINE})
endif()
