#include "offline.h"

int main(int argc, char** argv) { return RunOffline(argc, argv, stdout, stderr); }
