// Runs the Windows program's entry as the runtime's start-up calls it, on
// the stand-in console, and keeps what it printed.
#ifndef DPID2KEY_TESTS_PROGRAM_RUN_H
#define DPID2KEY_TESTS_PROGRAM_RUN_H

#include <string>
#include <vector>

struct ProgramRun {
  int status;
  std::u16string output;
  std::u16string errors;
};

// `arguments` start with the program's own name, as argv does.
ProgramRun RunProgram(std::vector<std::u16string> arguments = {u"dpid2key.exe"});

#endif
