# Cross-compiles for 64-bit Windows with Debian's MinGW-w64 (posix threads). The third-party
# libraries come from the prefix that scripts/windows/build-deps.sh prints; pass it as
# -DHARROWBAY_MINGW_PREFIX=<dir> (the "windows" preset takes it from the environment).
# Tests run under Wine's wine64 loader.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_hb_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_hb_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_hb_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_hb_triple}-windres)
set(CMAKE_ASM_NASM_COMPILER nasm)

# try_compile projects read this file again; they must see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HARROWBAY_MINGW_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${_hb_triple} ${HARROWBAY_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The prefix holds static libraries only, and its .pc files list every library they need.
set(ENV{PKG_CONFIG_LIBDIR} ${HARROWBAY_MINGW_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# Self-contained programs, tests included: neither Windows nor Wine has MinGW's runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
