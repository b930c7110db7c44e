// The Windows program's one mapping from the system's error codes into the
// project's own reasons for a path or file.
#ifndef DPID2KEY_WIN32_ERROR_H
#define DPID2KEY_WIN32_ERROR_H

#include "base/file_error.h"
#include "platform_api.h"

// What `error` (from GetLastError, not 0) means for a path or file.
// Codes without a reason of their own are kReadError.
FileError FileErrorFromWin32(DWORD error) noexcept;

#endif
