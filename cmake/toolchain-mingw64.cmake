# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix thread model, so that
# std::thread and std::timed_mutex work). Programs are linked statically: tressel.exe and
# tressel-fetch.exe need no compiler runtime DLL beside them. Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TRESSEL_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TRESSEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRESSEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${TRESSEL_MINGW_TRIPLET}-windres)

# Libraries and headers only from the cross root (zlib, the runtime); build tools from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${TRESSEL_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libstdc++, libgcc and winpthread go into every executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest runs every test program through Wine, with address randomization off (setarch -R).
# Debian's 64-bit Wine has no preloader to reserve its fixed addresses; its loader sits at
# 0x7d000000 and the kernel starts the loader's heap anywhere in the gigabyte above it, so
# about one start in a few thousand finds the heap where the shared user data must go
# (0x7ffe0000) and ends at once with exit 1 ("failed to map the shared user data").
# Without randomization the heap starts right behind the loader, far below that page.
find_program(TRESSEL_WINE NAMES wine wine64 wine-stable)
find_program(TRESSEL_SETARCH NAMES setarch)
if(TRESSEL_WINE AND TRESSEL_SETARCH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRESSEL_SETARCH} -R ${TRESSEL_WINE})
elseif(TRESSEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TRESSEL_WINE})
endif()
