// The Windows interfaces dpid2key calls, from the Windows headers themselves.
//
// The print must be the runtime's own wprintf, in which "%s" takes a wide
// string. The C++ library's configuration switches mingw-w64's stdio to its
// C99 replacement, which reads "%s" as a narrow string, so this header must
// come before any C++ header: it declares the wide stdio functions first,
// with the replacement off, and later includes keep those declarations.
// (Files that print include it first; the others may include it anywhere.)
#ifndef DPID2KEY_PLATFORM_API_H
#define DPID2KEY_PLATFORM_API_H

#undef __USE_MINGW_ANSI_STDIO
#define __USE_MINGW_ANSI_STDIO 0
#include <conio.h>
#include <stdio.h>
#include <wchar.h>
#include <windows.h>

// A 16-bit character, as the Windows wide interfaces take it.
using WideChar = wchar_t;

// A literal of WideChar text: WIDE("abc").
#define WIDE(text) L##text

// Whether the program can be a 32-bit one on 64-bit Windows (WoW64), whose
// file system redirector shows it <Windows>\SysWOW64 where it names
// <Windows>\System32. The x86 program can, on x64 Windows and in x86
// emulation on Windows on ARM; the x64 one never is, and leaves out the
// code that turns redirection off.
constexpr bool kFileSystemMayBeRedirected = sizeof(void*) == 4;

// Standard error, straight from the runtime's own table of streams: the
// toolchain's stderr goes through a helper that would cost the program a
// data section of its own.
inline FILE* StandardOutput() { return &_iob[1]; }
inline FILE* StandardError() { return &_iob[2]; }

#endif
