// The offline program runs on no Windows: its findings always carry the
// installation's own build, so the decoder never asks the system for one.
#include "platform_api.h"

DWORD GetVersion() { return 0; }
