# Toolchain for the 64-bit Windows program (the one tested under wine64).
set(VESTRANO_WIN_ARCH x86_64)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
