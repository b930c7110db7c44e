// What a program under test wrote into a temporary file (std::tmpfile)
// standing in for one of its standard streams.
#ifndef DPID2KEY_TEST_FILE_TEXT_H
#define DPID2KEY_TEST_FILE_TEXT_H

#include <cstdio>
#include <string>

// All that `file` holds, from its start; the file is closed.
std::string TextOfAndClose(std::FILE* file);

#endif
