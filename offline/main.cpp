#include <csignal>

#include "firmware_file.h"
#include "offline.h"

int main(int argc, char** argv) {
  // A reader of the key that has gone is a failed write, said as one, not a
  // signal that ends the program unannounced.
  std::signal(SIGPIPE, SIG_IGN);
  return RunOffline(argc, argv, stdout, stderr, MACHINE_KEY_TABLE);
}
