# Shared part of the mingw-w64 toolchain files (mingw-i686.cmake,
# mingw-x86_64.cmake). Expects VESTRANO_WIN_ARCH (i686 or x86_64).
#
# Cross-builds with Debian's mingw-w64 compilers (posix thread variant) against
# the static libraries that scripts/windows-deps installs into
# .windeps/<arch> (or $VESTRANO_WINDEPS). Everything links statically, so the
# program imports Windows system DLLs only.

set(CMAKE_SYSTEM_NAME Windows)

set(_triple ${VESTRANO_WIN_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_AR ${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triple}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${_triple}-nm CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${_triple}-dlltool CACHE FILEPATH "")  # delay-import libraries
set(CMAKE_ASM_NASM_COMPILER nasm)

# The libraries' prefix; try_compile projects see it through the environment.
if(DEFINED ENV{VESTRANO_WINDEPS})
  set(VESTRANO_WINDEPS $ENV{VESTRANO_WINDEPS})
else()
  get_filename_component(VESTRANO_WINDEPS
    "${CMAKE_CURRENT_LIST_DIR}/../.windeps/${VESTRANO_WIN_ARCH}" ABSOLUTE)
endif()

set(CMAKE_FIND_ROOT_PATH ${VESTRANO_WINDEPS} /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: zlib also ships an import library for its DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config looks at the cross-built libraries only.
set(ENV{PKG_CONFIG_LIBDIR} "${VESTRANO_WINDEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(OPENSSL_ROOT_DIR ${VESTRANO_WINDEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# NOMINMAX keeps <windows.h> (also pulled in by library headers) from
# defining min and max macros.
set(_defs "-DNOMINMAX")
if(VESTRANO_WIN_ARCH STREQUAL "i686")
  # 64-bit time_t on 32-bit Windows, as with MSVC; every library and the
  # program are built with it, so their structures agree.
  string(APPEND _defs " -D__MINGW_USE_VC2005_COMPAT")
endif()
set(CMAKE_C_FLAGS_INIT "${_defs}")
set(CMAKE_CXX_FLAGS_INIT "${_defs}")
# -static: no libgcc, libstdc++ or winpthread DLLs next to the program.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Under wine64, x86_64 test programs of a configure step can run here.
if(VESTRANO_WIN_ARCH STREQUAL "x86_64" AND EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
