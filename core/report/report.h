// The words for the findings: the one place that decides what the programs
// print, in each of the three forms.
//
// kLine, the default: the key of the first source consulted (the
// installation, else the firmware) as one line on standard output, exactly
// as it has always been, or an empty line when that source was read and
// holds no key (nothing at all when it could not be read); what the user
// should know goes to standard error
// as notes, one line each: a doubt about what the installation's key was
// read from (its warning), that the key is a public one, that the firmware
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
  const char* firmwareHint;  // kLine: a note for a public key when the firmware was not consulted; null: none
};

// Exit statuses, one rule in every form: EXIT_CANNOT_READ when a source
// named on the command line (Finding::named) could not be read, whatever
// the others gave; otherwise EXIT_KEY when the report printed a key that
// can be the license (one that is not a public key: on the default line,
// in its note of the firmware's key, or on a line of --all or in JSON);
// otherwise EXIT_NO_KEY. A usage error, and output that could not be
// written, give EXIT_CANNOT_READ too.
constexpr int EXIT_KEY = 0;
constexpr int EXIT_NO_KEY = 1;
constexpr int EXIT_CANNOT_READ = 2;

// Writes `findings` in `form` to `out` (standard output) and `err`
// (standard error) and returns the exit status. Output that `out` could not
// take in full is a failure: "PROGRAM: cannot write the key: WHY" on `err`,
// and EXIT_CANNOT_READ.
int WriteReport(const Findings& findings, OutputForm form, const ReportStyle& style, TextSink out,
                TextSink err) noexcept;

// Writes `text` (the usage that --help asks for, the version) to `out` and
// returns EXIT_KEY; text that `out` could not take in full is a failure, as
// the key's is: "PROGRAM: cannot write the WHAT: WHY" on `err`, and
// EXIT_CANNOT_READ.
int WriteText(const char* text, const char* what, const ReportStyle& style, TextSink out, TextSink err) noexcept;

// A usage error: "usage: SYNOPSIS" and a line that points to --help, on
// `err`; returns EXIT_CANNOT_READ.
int WriteUsageError(const char* synopsis, const ReportStyle& style, TextSink err) noexcept;

#endif
