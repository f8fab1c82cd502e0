# Cross build for 64-bit Windows with Debian's mingw-w64.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The -posix compilers are named on purpose: the win32 thread model lacks
# std::mutex and std::thread, and installing it takes over the plain names.
# Everything links statically, so the programs need no MinGW DLL beside them.
# Tests run under Wine (see the top-level CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QM_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QM_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_MINGW_HOST}-windres)
set(CMAKE_AR ${QM_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QM_MINGW_HOST}-ranlib CACHE FILEPATH "")
# `cmake --install --strip` (the installer's stage) strips with the target's strip.
set(CMAKE_STRIP ${QM_MINGW_HOST}-strip CACHE FILEPATH "")

# Libraries and headers of the target only; programs (windres, wine) of the host.
# Header-only packages of the host (nlohmann_json) are found through
# CMAKE_PREFIX_PATH=/usr, which the top level adds for this build.
set(CMAKE_FIND_ROOT_PATH /usr/${QM_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
