// The call of wmain with an argv and an empty environment, as the start-up
// makes it.
#include "program_run.h"

#include "platform_api.h"
#include "standin.h"

ProgramRun RunProgram(std::vector<std::u16string> arguments) {
  std::vector<WideChar*> argv;
  for (std::u16string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  WideChar* envp[] = {nullptr};
  standin::ClearConsole();
  const int status = wmain(static_cast<int>(arguments.size()), argv.data(), envp);
  return {status, standin::Output(), standin::Errors()};
}
