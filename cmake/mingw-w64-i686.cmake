# Cross-building the Windows program for x86 (32-bit Windows, and x86
# emulation on Windows on ARM) with Debian's mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(DPID2KEY_MINGW i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
