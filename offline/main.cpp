#include "firmware_file.h"
#include "offline.h"

int main(int argc, char** argv) { return RunOffline(argc, argv, stdout, stderr, MACHINE_KEY_TABLE); }
