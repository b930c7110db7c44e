// The words for the findings: the one place that decides what the programs
// print, in each of the three forms.
//
// kLine, the default: the key of the first source consulted (the
// installation, else the firmware) as one line on standard output, exactly
// as it has always been; what the user should know goes to standard error
// as notes, one line each: that the key is a public one, that the firmware
// holds another key, or that the license is most likely digital.
// kAll: one line per source consulted: its name, the key or "-", and what
// the key is or why there is none.
// kJson: one JSON object with the same, in ASCII (UTF-8 that needs no
// decoding: everything else is escaped), ending with a line feed.
#ifndef DPID2KEY_REPORT_H
#define DPID2KEY_REPORT_H

#include <cstddef>

#include "base/text_writer.h"
#include "findings/finding.h"

enum class OutputForm { kLine, kAll, kJson };

struct ReportStyle {
  const char* program;       // the name that starts every message and note
  bool lineWithoutKey;       // kLine: an empty line on standard output when the source holds no key
  const char* firmwareHint;  // kLine: a note for a public key when the firmware was not consulted; null: none
};

// Exit statuses.
constexpr int EXIT_KEY = 0;          // a key was printed (kAll, kJson: some source gave a key)
constexpr int EXIT_NO_KEY = 1;       // no key (kLine: the source was read and holds none)
constexpr int EXIT_CANNOT_READ = 2;  // kLine: the source could not be read at all; a usage error; output not written

// Writes `findings` in `form` to `out` (standard output) and `err`
// (standard error) and returns the exit status. Output that `out` could not
// take in full is a failure: "PROGRAM: cannot write the key: WHY" on `err`,
// and EXIT_CANNOT_READ.
int WriteReport(const Findings& findings, OutputForm form, const ReportStyle& style, TextSink out,
                TextSink err) noexcept;

#endif
