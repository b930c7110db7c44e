// The console window that Windows opens for the program when it is started
// from Explorer, and closes as soon as the program ends.
#ifndef DPID2KEY_CONSOLE_WINDOW_H
#define DPID2KEY_CONSOLE_WINDOW_H

// Whether the program runs on a console window of its own: the console's
// process list holds this process alone (GetConsoleProcessList), standard
// input and output are that console, not redirected, and the system is not
// Wine. Started from a Command Prompt, PowerShell or a script, the list
// holds the shell too; under Wine a terminal's console holds the program
// alone, but the terminal is no window that closes with it.
bool OwnsItsConsole() noexcept;

// Writes "Press any key to close this window." to standard error and waits
// for a key, so that what the program printed can be read.
void WaitForAKey() noexcept;

#endif
