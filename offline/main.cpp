// dpid2key-offline's entry: the offline program on the process's own
// streams and the machine's firmware table in sysfs.
#include <csignal>

#include "firmware_file.h"
#include "offline.h"

int main(int argc, char** argv) {
  // A reader of the key that has gone is a failed write, said as one, not a
  // signal that ends the program unannounced.
  std::signal(SIGPIPE, SIG_IGN);
  return RunOffline(argc, argv, stdout, stderr, MACHINE_KEY_TABLE);
}
