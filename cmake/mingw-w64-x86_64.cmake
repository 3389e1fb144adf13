# Cross-build for Windows x86-64 with Debian's mingw-w64 (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows x64 keeps the stack 16-byte aligned, and GCC spills 32- and 64-byte
# vectors there with aligned moves, which fault. The assembler writes every
# vector move unaligned instead (as fast on processors with AVX), so the AVX
# paths chosen at run time are safe here too.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move -DBRENVO_UNALIGNED_VECTOR_MOVES")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move -DBRENVO_UNALIGNED_VECTOR_MOVES")
