// The command line of both programs.
//
//   --all, --json    the output form (not both)
//   --help           the usage, on standard output
//   --version        the version
//   --firmware       also this PC's firmware (both programs)
// The Windows program also takes /all, /json, /firmware and /? in any case.
// The offline program also takes --firmware=FILE, --partition=N (a
// number from 1 to 999) and --key-file=FILE (FILE "-": standard input). A program that takes a PATH takes one. Anything
// else is a usage error.
#ifndef DPID2KEY_OPTIONS_H
#define DPID2KEY_OPTIONS_H

#include "report/report.h"

// What a program's command line may hold beyond the common options.
struct OptionSet {
  bool slashForms;          // /all, /json, /? (and /firmware with firmwareOption)
  bool firmwareOption;      // --firmware
  bool pathArgument;        // one argument that is not an option
  bool firmwareFileOption;  // --firmware=FILE
  bool partitionOption;     // --partition=N
  bool keyFileOption;       // --key-file=FILE
};

template <typename Char>
struct Options {
  bool usageError = false;  // the usage goes to standard error, exit status 2
  bool help = false;        // alone on the line
  bool version = false;     // alone on the line
  OutputForm form = OutputForm::kLine;
  bool firmware = false;
  const Char* firmwareFile = nullptr;  // --firmware=FILE
  const Char* path = nullptr;
  unsigned partition = 0;  // --partition=N; 0 when not given
  const Char* keyFile = nullptr;  // --key-file=FILE
};

// Reads argv[1] to argv[argc - 1]. The strings are not copied.
template <typename Char>
Options<Char> ParseOptions(int argc, Char* const* argv, const OptionSet& set) noexcept;

namespace options_detail {

// Whether `argument` is `option`; with `anyCase`, ASCII letters match in
// either case.
template <typename Char>
bool Is(const Char* argument, const char* option, bool anyCase = false) {
  for (; *option != 0; ++argument, ++option) {
    Char c = *argument;
    if (anyCase && c >= 'A' && c <= 'Z') c = static_cast<Char>(c - 'A' + 'a');
    if (c != static_cast<Char>(*option)) return false;
  }
  return *argument == 0;
}

// The text after `prefix` in `argument`, or null when it does not start so.
template <typename Char>
const Char* After(const Char* argument, const char* prefix) {
  for (; *prefix != 0; ++argument, ++prefix) {
    if (*argument != static_cast<Char>(*prefix)) return nullptr;
  }
  return argument;
}

// The number from 1 to 999 that `text` is, in decimal; 0 when it is not one.
template <typename Char>
unsigned PartitionNumber(const Char* text) {
  unsigned number = 0;
  int digits = 0;
  for (; *text != 0; ++text, ++digits) {
    if (*text < '0' || *text > '9' || digits == 3) return 0;
    number = number * 10 + static_cast<unsigned>(*text - '0');
  }
  return number;
}

}  // namespace options_detail

template <typename Char>
Options<Char> ParseOptions(int argc, Char* const* argv, const OptionSet& set) noexcept {
  Options<Char> options;
  bool all = false;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const Char* argument = argv[i];
    using options_detail::After;
    using options_detail::Is;
    const Char* file = set.firmwareFileOption ? After(argument, "--firmware=") : nullptr;
    const Char* partition = set.partitionOption ? After(argument, "--partition=") : nullptr;
    const Char* keyFile = set.keyFileOption ? After(argument, "--key-file=") : nullptr;
    if (Is(argument, "--all") || (set.slashForms && Is(argument, "/all", true))) {
      all = true;
    } else if (Is(argument, "--json") || (set.slashForms && Is(argument, "/json", true))) {
      json = true;
    } else if ((Is(argument, "--help") || (set.slashForms && Is(argument, "/?"))) && argc == 2) {
      options.help = true;
    } else if (Is(argument, "--version") && argc == 2) {
      options.version = true;
    } else if (set.firmwareOption &&
               (Is(argument, "--firmware") || (set.slashForms && Is(argument, "/firmware", true)))) {
      options.firmware = true;
    } else if (file != nullptr && *file != 0) {
      options.firmware = true;
      options.firmwareFile = file;
    } else if (keyFile != nullptr && *keyFile != 0 && options.keyFile == nullptr) {
      options.keyFile = keyFile;
    } else if (partition != nullptr && options.partition == 0 && options_detail::PartitionNumber(partition) != 0) {
      options.partition = options_detail::PartitionNumber(partition);
    } else if (set.pathArgument && options.path == nullptr && argument[0] != '-' &&
               !(set.slashForms && argument[0] == '/')) {
      options.path = argument;
    } else {
      options.usageError = true;
    }
  }
  if (all && json) options.usageError = true;
  options.form = json ? OutputForm::kJson : all ? OutputForm::kAll : OutputForm::kLine;
  return options;
}

#endif
