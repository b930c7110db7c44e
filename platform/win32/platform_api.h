// The Windows interfaces dpid2key calls, from the Windows headers themselves.
#ifndef DPID2KEY_PLATFORM_API_H
#define DPID2KEY_PLATFORM_API_H

#include <windows.h>

// A 16-bit character, as the Windows wide interfaces take it.
using WideChar = wchar_t;

// A literal of WideChar text: WIDE("abc").
#define WIDE(text) L##text

#endif
