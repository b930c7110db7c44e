// The offline program's BitLocker partitions: each opened read-only with
// what there is (its clear key, else the secret its owner gives) and the
// installation inside it read through the decrypted view; or, when it
// cannot be opened, named with why and with what opens it.
//
// The secret is given with --key-file=FILE (read before the disk, and
// checked: a mistyped recovery key is named by its group at once), or
// "-" for standard input; else, when standard input is a terminal, it is
// asked for there, without echo, for each partition that needs one,
// naming the partition and its recovery key's ID. Never from the command
// line, where any user's ps shows it; never printed, logged or put in
// JSON; wiped after use.
#ifndef DPID2KEY_OFFLINE_BITLOCKER_READ_H
#define DPID2KEY_OFFLINE_BITLOCKER_READ_H

#include <cstdio>
#include <string>

#include "base/byte_source.h"
#include "disk/bitlocker/key_material.h"
#include "findings/finding.h"

// The secret for the disk's BitLocker partitions.
class BitLockerKeys {
 public:
  // Reads the key file `path` ("-": the file descriptor `input`), when not
  // null; asks on `input` when it is a terminal and no file was given,
  // writing the prompt and what went wrong to `err`. False, with
  // `problem` (naming the file, to be shown as PATH's finding), when the
  // file cannot serve.
  [[nodiscard]] bool Take(const char* path, int input, std::FILE* err, Finding& problem) noexcept;

  // The secret of the key file; null when none was given.
  const KeySecret* Given() const noexcept { return given_ ? &secret_ : nullptr; }
  // Whether a secret can be asked for.
  bool CanAsk() const noexcept { return !given_ && terminal_; }

  // Asks for a secret with `prompt` (the terminal's echo off while it is
  // typed) into `secret`; false when nothing was typed, or input ended.
  // A secret that is no secret (a mistyped recovery key) is said, and
  // asked for again.
  [[nodiscard]] bool Ask(const std::string& prompt, KeySecret& secret) noexcept;

  // Says `text` on the terminal, as a line after a secret that failed.
  void Say(const std::string& text) noexcept;

 private:
  KeySecret secret_;
  bool given_ = false;
  bool terminal_ = false;
  int input_ = 0;
  std::FILE* err_ = nullptr;
};

// What a BitLocker partition gave.
enum class [[nodiscard]] BitLockerRead {
  kInstallation,    // opened, and an installation is in `findings`
  kNoInstallation,  // opened: an NTFS volume without Windows on it
  kOpenedOther,     // opened: no NTFS, or one that could not be read far enough to tell
  kNotOpened,       // `findings.installed` says why, and what opens it
  kNotRead,         // a BitLocker volume of a kind this program does not read: `findings.installed` says which
  kVista,           // kNotRead, and of Windows Vista's BitLocker, which Debian's dislocker reads
};

// Reads the BitLocker partition `volume`, named `label` ("partition 3"),
// with `keys`; `notes` gets what standard error should say besides (that
// a clear key opened it: anyone with the disk can read it; that it is
// encrypted only part way, and which way its conversion was going; where
// its recovery key is to be found), whole lines.
BitLockerRead ReadBitLockerPartition(const ByteSource& volume, const std::string& label, bool withPrevious,
                                     BitLockerKeys& keys, Findings& findings, std::string& notes) noexcept;

#endif
