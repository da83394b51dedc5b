# Cross-build for 64-bit Windows with Debian's MinGW-w64 (posix threads).
# The runtime (libgcc, libstdc++, winpthread) is linked statically so each
# .exe runs alone, under Wine in the tests or on a Windows PC.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZENT_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZENT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZENT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZENT_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZENT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest starts every test program through Wine, by a script that keeps a
# lingering console host from holding CTest's output pipe.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
