# Toolchain for the 32-bit Windows program (the product).
set(VESTRANO_WIN_ARCH i686)
set(CMAKE_SYSTEM_PROCESSOR x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
