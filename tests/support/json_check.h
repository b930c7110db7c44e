// A strict check of JSON text, for tests and the fuzz target: one value
// (RFC 8259), whitespace around it, strings without raw control characters
// and with well-formed escapes, all of it ASCII.
#ifndef DPID2KEY_TESTS_JSON_CHECK_H
#define DPID2KEY_TESTS_JSON_CHECK_H

#include <string>

// True when `text` is one JSON value and nothing else, in ASCII. On false,
// `why` (when given) says where it went wrong.
bool IsAsciiJson(const std::string& text, std::string* why = nullptr);

#endif
