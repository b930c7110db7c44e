// The offline program's one mapping from errno into the project's own
// reasons for a path or file.
#ifndef DPID2KEY_POSIX_ERROR_H
#define DPID2KEY_POSIX_ERROR_H

#include "base/file_error.h"

// What `error` (an errno value, not 0) means for a path or file. Values
// without a reason of their own are kReadError.
FileError FileErrorFromErrno(int error) noexcept;

#endif
