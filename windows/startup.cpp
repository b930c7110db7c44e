// The program's start: the runtime library's own console start-up, called
// directly. msvcrt.dll splits the command line into wide arguments
// (__wgetmainargs, without wildcard expansion), wmain runs, and msvcrt's
// exit flushes standard output and error and ends the process with wmain's
// status. Standard output stays in the runtime's default text mode.
//
// This replaces the start-up code that the toolchain would link, which
// brings support the program does not use (runtime pseudo-relocations, TLS
// callbacks, C++ static constructors, floating-point error hooks) and would
// take a third of the executable. The program must therefore have no
// objects that need constructing before wmain: the release check refuses
// an executable with a constructor list.
//
// The same file starts the x86 program, where the calling conventions ask
// three things of it. Its C names carry a leading underscore, so the linker
// is given the entry as _wmainCRTStartup there (windows/CMakeLists.txt).
// msvcrt's functions are __cdecl, the compiler's default for these
// declarations, as on x64, where there is one convention. And the system
// calls the entry as its own code pleases, with a stack aligned only to 4
// bytes: the entry takes nothing, never returns (so how the caller meant to
// clean up after it does not matter), and the build tells the compiler of
// that alignment (CMakeLists.txt).
#include "platform_api.h"

int wmain(int argc, wchar_t** argv, wchar_t** envp);

extern "C" {

struct StartupInfo {
  int newMode;  // 0: malloc does not call the C++ new handler
};

int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** envp, int expandWildcards, StartupInfo* info);
void __set_app_type(int type);
[[noreturn]] void exit(int status);

constexpr int kConsoleApplication = 1;

[[noreturn]] void wmainCRTStartup() {
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** envp = nullptr;
  StartupInfo info{0};
  __set_app_type(kConsoleApplication);
  if (__wgetmainargs(&argc, &argv, &envp, 0, &info) < 0) exit(255);
  exit(wmain(argc, argv, envp));
}

}  // extern "C"
