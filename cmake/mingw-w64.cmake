# What both Windows toolchain files share: Debian's mingw-w64 for the
# target DPID2KEY_MINGW names, with the win32 thread model, so that no
# threading DLL is needed.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_CXX_COMPILER ${DPID2KEY_MINGW}-g++-win32)
set(CMAKE_RC_COMPILER ${DPID2KEY_MINGW}-windres)
set(CMAKE_OBJDUMP ${DPID2KEY_MINGW}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${DPID2KEY_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
