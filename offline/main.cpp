// dpid2key-offline's entry: the offline program on the process's own
// streams and the machine's firmware table in sysfs.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>

#include "firmware_file.h"
#include "offline.h"

int main(int argc, char** argv) {
  // A reader of the key that has gone is a failed write, said as one, not a
  // signal that ends the program unannounced.
  std::signal(SIGPIPE, SIG_IGN);
  // A BitLocker volume's key, and the secret that opened it, never leave
  // the process: no core dump is written of it, and no other process of
  // the same user may read its memory (ptrace and /proc/PID/mem need it
  // dumpable). Either call may be refused only by a system that has
  // neither feature: there is nothing more to do then.
  const rlimit noCore{0, 0};
  (void)setrlimit(RLIMIT_CORE, &noCore);
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return RunOffline(argc, argv, stdout, stderr, MACHINE_KEY_TABLE);
}
