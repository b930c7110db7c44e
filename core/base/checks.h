// DPID2KEY_ASSERT: an invariant that the code after it relies on, checked
// in the test, sanitizer and fuzz builds and absent from the programs as
// they ship.
//
// The build defines DPID2KEY_CHECKS for the builds that check (every build
// that is neither for Windows nor a release). There a condition that does
// not hold prints its file, line and text on standard error and aborts;
// elsewhere it is not evaluated and costs nothing.
#ifndef DPID2KEY_CHECKS_H
#define DPID2KEY_CHECKS_H

#ifdef DPID2KEY_CHECKS

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void AssertionFailed(const char* file, int line, const char* condition) noexcept {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
  std::abort();
}

#define DPID2KEY_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : AssertionFailed(__FILE__, __LINE__, #condition))

#else

// Not evaluated, but still compiled, so that it cannot fall out of date.
#define DPID2KEY_ASSERT(condition) static_cast<void>(sizeof((condition) ? 1 : 0))

#endif

#endif
