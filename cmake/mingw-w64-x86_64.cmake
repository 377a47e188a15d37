# Cross-build for 64-bit Windows with Debian's MinGW-w64 compilers of the
# posix thread model (std::thread and std::mutex through winpthreads).  The
# test programs run under wine64 with a prefix of their own in the build
# directory, created at the first run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QMAPI_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QMAPI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QMAPI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QMAPI_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${QMAPI_MINGW_TRIPLE}-dlltool)
set(CMAKE_STRIP ${QMAPI_MINGW_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/${QMAPI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs and the DLL carry their own C++ runtime and thread library, so
# they run without MinGW's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

find_program(QMAPI_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QMAPI_WINE64)
  find_program(QMAPI_WINE64 NAMES wine64 wine)
endif()
if(QMAPI_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_COMMAND} -E env WINEDEBUG=-all WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
      WINEDLLOVERRIDES=mscoree,mshtml= ${QMAPI_WINE64})
endif()
