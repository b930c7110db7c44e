// The secret taken from a key file or the terminal, the order of what is
// tried, and the words for what a BitLocker partition needs.
#include "bitlocker_read.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/block_cache.h"
#include "base/text_writer.h"
#include "disk/bitlocker/bitlocker_unlock.h"
#include "disk/bitlocker/bitlocker_volume.h"
#include "findings/volume_files.h"
#include "posix_error.h"
#include "posix_file.h"

namespace {

// The most bytes of a line typed at the terminal.
constexpr std::size_t kTypedMost = 1024;
// The tries a terminal gets for one partition.
constexpr int kTries = 3;

// The `fd`'s bytes, up to one more than a key file may hold.
bool ReadAll(int fd, SecretBytes& bytes, int& error) {
  // The length of a pipe is not known beforehand, so the bytes go into a buffer of fixed size
  // first. Its one extra byte makes an over-long input come out with the size KEY_TEXT_MOST_BYTES
  // + 1, rather than cut to a length that looks allowed.
  SecretBytes room;
  if (!room.Resize(KEY_TEXT_MOST_BYTES + 1)) {
    error = ENOMEM;
    return false;
  }
  std::size_t used = 0;
  while (used < room.Size()) {
    const ssize_t got = read(fd, room.Bytes() + used, room.Size() - used);
    // A signal that came before any byte did: used has not moved, so the same read is simply made
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      return false;
    }
    // A read may give less than was asked, from a pipe above all, so only zero bytes mean the end
    // of the input.
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (!bytes.Resize(used)) {
    error = ENOMEM;
    return false;
  }
  // Empty input succeeds with a size of zero; memcpy is kept from it, as it may not be given a
  // null pointer even for no bytes.
  if (used != 0) std::memcpy(bytes.Bytes(), room.Bytes(), used);
  return true;
}

// Words for a secret that is not one.
std::string SecretWords(SecretResult result, unsigned group) {
  // Of the results told apart here, only this one uses the group number.
  if (result == SecretResult::kBadRecoveryKey) {
    return "group " + std::to_string(group) + " of the recovery key is mistyped: " + SecretResultWords(result);
  }
  if (result == SecretResult::kBadStartupKey) return SecretResultWords(result);
  return std::string("not a key file: ") + SecretResultWords(result);
}

// The terminal's settings while a secret is typed without echo, and what
// puts them back when a signal ends the program then.
struct termios savedTerminal;
// The signal handler reads this flag while the main flow may be changing it, which volatile
// sig_atomic_t allows. It is nonzero only while savedTerminal differs from what the terminal is
// set to, so the handler does not touch a terminal left alone.
volatile sig_atomic_t terminalChanged = 0;
int terminalFd = 0;

// Calls only functions that POSIX allows inside a signal handler. After the settings are back, the
// default action is set and the signal raised again, so that the program still ends by that signal
// and its parent sees so. The raised signal is held until this handler returns, as a signal is
// blocked during its own handler.
void RestoreTerminal(int number) {
  if (terminalChanged != 0) tcsetattr(terminalFd, TCSANOW, &savedTerminal);
  signal(number, SIG_DFL);
  raise(number);
}

// One line typed at the terminal `fd` after `prompt` is written to `err`,
// its echo off; false when input ended before a line. Echo goes off before
// the prompt is written, and what was typed before then is dropped (it was
// echoed): what is typed once the prompt shows is never lost, however
// quickly it comes, and nothing typed ahead of the next prompt is dropped
// when echo comes back.
bool TypedLine(int fd, std::FILE* err, const std::string& prompt, SecretArray<kTypedMost>& line, std::size_t& size) {
  size = 0;
  struct termios quiet;
  // This fails when fd is a pipe or a file: echo and signal handlers are then left alone, and the
  // line is read all the same.
  const bool terminal = tcgetattr(fd, &savedTerminal) == 0;
  struct sigaction restore = {};
  struct sigaction before[3] = {};
  constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  if (terminal) {
    // The handler reads terminalFd and savedTerminal, so both must hold their values before it is
    // installed below.
    terminalFd = fd;
    restore.sa_handler = RestoreTerminal;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &restore, &before[i]);
    quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off the Enter key would not show either; ECHONL still echoes the newline, so that
    // the next message starts on a line of its own.
    quiet.c_lflag |= ECHONL;
    terminalChanged = tcsetattr(fd, TCSAFLUSH, &quiet) == 0 ? 1 : 0;
  }
  std::fprintf(err, "dpid2key-offline: %s", prompt.c_str());
  std::fflush(err);
  bool ended = false;
  for (;;) {
    char c = 0;
    // One byte at a time, so that nothing after the newline is taken from a pipe: it stays there
    // for the next call.
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A last line without a newline still counts as a line; only an end or a read error before
      // the first byte makes the call return false.
      ended = size == 0;
      break;
    }
    if (c == '\n') break;
    // Bytes past the buffer are dropped but still read up to the newline, so that the rest of a
    // long line is not taken for the next one. A line of 1030 bytes gives a size of 1024, and six
    // are dropped.
    if (size < sizeof line.bytes) line.bytes[size++] = static_cast<std::uint8_t>(c);
    WipeSecret(&c, sizeof c);
  }
  if (terminal) {
    // The settings go back first and the former handlers last: a signal that comes in between
    // still finds a handler that restores the terminal.
    if (terminalChanged != 0) tcsetattr(fd, TCSANOW, &savedTerminal);
    terminalChanged = 0;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &before[i], nullptr);
  }
  return !ended;
}

// The text of a GUID is 32 hex digits and four hyphens, 36 characters, and the 37th is the ending
// zero.
std::string IdText(const Guid& id) {
  char text[37];
  GuidText(id, text);
  return text;
}

// The IDs of the protectors of `type`, "A or B".
std::string IdsOf(const BitLockerVolume& volume, ProtectorType type) {
  std::string ids;
  // Find gives an index not below ProtectorCount() when no further protector matches, which ends
  // the loop; Has tests for the same thing.
  for (std::size_t i = volume.Find(type); i < volume.ProtectorCount(); i = volume.Find(type, i + 1)) {
    ids += (ids.empty() ? "" : " or ") + IdText(volume.Protector(i).id);
  }
  return ids;
}

bool Has(const BitLockerVolume& volume, ProtectorType type) { return volume.Find(type) < volume.ProtectorCount(); }

// What opens the volume here: "its recovery key (ID ...), or its password".
std::string Openers(const BitLockerVolume& volume) {
  std::string openers;
  if (Has(volume, ProtectorType::kRecoveryKey)) {
    openers = "its recovery key (ID " + IdsOf(volume, ProtectorType::kRecoveryKey) + ")";
  }
  // The separator goes in only when something stands before it: a password and a startup key X
  // give "its password, or its startup key (X.BEK)". With none of the three types the result is
  // empty.
  if (Has(volume, ProtectorType::kPassword)) openers += (openers.empty() ? "" : ", or ") + std::string("its password");
  if (Has(volume, ProtectorType::kStartupKey)) {
    openers += (openers.empty() ? "" : ", or ") + std::string("its startup key (") +
               IdsOf(volume, ProtectorType::kStartupKey) + ".BEK)";
  }
  return openers;
}

const char* SecretName(SecretKind kind) {
  switch (kind) {
    case SecretKind::kRecoveryKey:
      return "recovery key";
    case SecretKind::kStartupKey:
      return "startup key";
    default:
      return "password";
  }
}

// A kind that is neither a recovery key nor a startup key counts as a password, as in SecretName.
// The two must agree, or a message would name one kind of secret and list the IDs of another.
ProtectorType TypeOf(SecretKind kind) {
  return kind == SecretKind::kRecoveryKey  ? ProtectorType::kRecoveryKey
         : kind == SecretKind::kStartupKey ? ProtectorType::kStartupKey
                                           : ProtectorType::kPassword;
}

// Why `secret` did not open the volume named `label`.
std::string SecretFailed(UnlockOutcome outcome, const KeySecret& secret, const BitLockerVolume& volume,
                         const std::string& label) {
  const std::string name = SecretName(secret.kind);
  switch (outcome) {
    case UnlockOutcome::kWrongSecret:
      return "this " + name + " does not open " + label;
    case UnlockOutcome::kOtherVolume: {
      std::string words = "this " + name + " belongs to another volume";
      // Empty when the volume has no protector of this type; the message then gives the secret's
      // own ID alone.
      const std::string ours = IdsOf(volume, TypeOf(secret.kind));
      if (secret.hasId) words += " (its ID is " + IdText(secret.id) + (ours.empty() ? ")" : "; " + label + "'s is " + ours + ")");
      return words;
    }
    case UnlockOutcome::kNotTaken:
      // The text was taken as a password only after it failed as a recovery key. On a volume
      // without a password, the reason for that failure helps more than saying that no password
      // exists.
      if (secret.kind == SecretKind::kPassword && secret.notRecoveryKey != nullptr) {
        return std::string("this is no recovery key (") + secret.notRecoveryKey + "), and " + label +
               " has no password: it opens with " + Openers(volume);
      }
      return label + " has no " + name + ": it opens with " + Openers(volume);
    default:
      return label + ": " + volume.Reason();
  }
}

// Appends `text` to a finding's warning, after what it holds.
void AddWarning(Finding& finding, const char* text) {
  if (text[0] == 0 || finding.state == FindingState::kNotAsked) return;
  // The joined text begins with the finding's own warning, so it is built apart: writing it in
  // place would overwrite what is still being read. The equal size lets it be copied back whole.
  char joined[FINDING_WARNING_SIZE];
  TextWriter out(joined, sizeof joined);
  out << finding.warning << (finding.warning[0] != 0 ? "; " : "") << text;
  std::memcpy(finding.warning, joined, sizeof joined);
}

void MarkOpened(Finding& finding, UnlockedBy by, const std::string& id) {
  finding.encrypted = true;
  finding.unlocked = UnlockedByName(by);
  TextWriter(finding.keyId, sizeof finding.keyId) << id.c_str();
}

}  // namespace

// The stream and descriptor are stored before anything can fail, as Ask and Say use them. No path
// is a success with no secret given; on false, problem holds the finding to report.
bool BitLockerKeys::Take(const char* path, int input, std::FILE* err, Finding& problem) noexcept {
  input_ = input;
  err_ = err;
  terminal_ = isatty(input) == 1;
  if (path == nullptr) return true;
  const bool standardInput = std::strcmp(path, "-") == 0;
  const char* label = standardInput ? "standard input" : path;
  SecretBytes bytes;
  int error = 0;
  bool read = false;
  if (standardInput) {
    read = ReadAll(input, bytes, error);
  } else {
    int fd = -1;
    struct stat status;
    error = OpenNeverWaiting(path, false, fd, status);
    if (error == 0) read = ReadAll(fd, bytes, error);
    // Standard input never gets here, so it stays open for its owner; a file is closed also when
    // reading it failed.
    if (fd >= 0) close(fd);
  }
  if (!read) {
    problem = CannotServe(label, FileErrorFromErrno(error));
    return false;
  }
  unsigned group = 0;
  const SecretResult result = ReadKeySecret(bytes.Bytes(), bytes.Size(), secret_, group);
  if (result != SecretResult::kOk) {
    problem = NoKeyFinding(FindingState::kUnreadable, label, SecretWords(result, group).c_str());
    return false;
  }
  // Set only after the secret was read in full and parsed, so a failed Take never leaves it marked
  // as given.
  given_ = true;
  return true;
}

bool BitLockerKeys::Ask(const std::string& prompt, KeySecret& secret) noexcept {
  // These tries are for text that cannot be read as a secret; whether a secret opens the volume is
  // tried by the caller. As ReadBitLockerPartition calls this up to three times, a person may type
  // up to nine lines for one partition.
  for (int tries = 0; tries < kTries; ++tries) {
    SecretArray<kTypedMost> line;
    std::size_t size = 0;
    if (!TypedLine(input_, err_, prompt, line, size) || size == 0) return false;
    unsigned group = 0;
    const SecretResult result = ReadKeySecret(line.bytes, size, secret, group);
    if (result == SecretResult::kOk) return true;
    // A line that holds nothing of a secret gives up, just as an empty line does, and uses no
    // further try.
    if (result == SecretResult::kEmpty) return false;
    Say(SecretWords(result, group));
  }
  return false;
}

void BitLockerKeys::Say(const std::string& text) noexcept {
  std::fprintf(err_, "dpid2key-offline: %s\n", text.c_str());
  std::fflush(err_);
}

// Opens the metadata, tries the given secret, then typed ones, and reads the installation through
// the decrypted view. Each failure leaves its finding in findings.installed, marked as encrypted,
// while the return value tells the caller what kind of end it was. Remarks that are no failure are
// appended to notes, which keeps what it held.
BitLockerRead ReadBitLockerPartition(const ByteSource& volume, const std::string& label, bool withPrevious,
                                     BitLockerKeys& keys, Findings& findings, std::string& notes) noexcept {
  Finding& installed = findings.installed;
  auto notOpened = [&](const std::string& why, const std::string& id,
                       BitLockerRead outcome = BitLockerRead::kNotOpened) {
    installed = NoKeyFinding(FindingState::kUnreadable, why.c_str());
    installed.encrypted = true;
    TextWriter(installed.keyId, sizeof installed.keyId) << id.c_str();
    return outcome;
  };
  BitLockerVolume bitlocker;
  switch (bitlocker.Open(volume)) {
    case BitLockerResult::kOk:
      break;
    case BitLockerResult::kNotBitLocker:
      return notOpened(label + ": BitLocker's signature, but no volume header of BitLocker that is known", "",
                       BitLockerRead::kNotRead);
    case BitLockerResult::kReadError:
    case BitLockerResult::kNoMemory:
      installed = CannotServe(label.c_str(), FileError::kReadError);
      installed.encrypted = true;
      return BitLockerRead::kNotOpened;
    case BitLockerResult::kRefused:
      // A volume of the Vista kind gets an outcome of its own; any other refused one counts as not
      // read.
      return notOpened(label + ": " + bitlocker.Reason(), "",
                       bitlocker.Kind() == BitLockerKind::kVista ? BitLockerRead::kVista : BitLockerRead::kNotRead);
    case BitLockerResult::kDamaged:
      return notOpened(label + ": " + bitlocker.Reason(), "");
  }
  const std::string recoveryIds = IdsOf(bitlocker, ProtectorType::kRecoveryKey);
  // The joined list is for sentences, while the finding's key ID and the name of the saved text
  // file take one ID. With recovery protectors A and B, recoveryIds is "A or B" and this is "A".
  const std::string firstRecoveryId =
      Has(bitlocker, ProtectorType::kRecoveryKey) ? IdText(bitlocker.Protector(bitlocker.Find(ProtectorType::kRecoveryKey)).id) : "";
  // Checked before any secret is tried, so that nobody is asked to type a key for a volume that
  // will not be read.
  if (bitlocker.Kind() == BitLockerKind::kToGo) {
    return notOpened(label + ": encrypted with BitLocker To Go, as a removable drive is, which holds no Windows "
                             "installation: not read",
                     firstRecoveryId);
  }

  UnlockAttempt attempt;
  // Without a given secret this can still open the volume by a clear key, and then nothing is
  // asked.
  UnlockOutcome outcome = UnlockBitLocker(bitlocker, keys.Given(), attempt);
  KeySecret typed;
  const KeySecret* used = keys.Given();
  const bool tpm = Has(bitlocker, ProtectorType::kTpm);
  for (int tries = 0; keys.CanAsk() && tries < kTries; ++tries) {
    const bool again = outcome == UnlockOutcome::kWrongSecret || outcome == UnlockOutcome::kOtherVolume ||
                       outcome == UnlockOutcome::kNotTaken;
    // Asking starts only when a secret is needed, and goes on only while the one that failed was
    // typed. Needs secret, typed, wrong, typed again, opened: the third pass ends here. A given
    // secret that fails ends the loop on the first pass, and its failure is reported below.
    if (outcome != UnlockOutcome::kNeedsSecret && !(again && used == &typed)) break;
    if (!keys.Ask(label + " is encrypted with BitLocker: type " + Openers(bitlocker) + ": ", typed)) break;
    used = &typed;
    outcome = UnlockBitLocker(bitlocker, &typed, attempt);
    // Damage and lack of memory are not the secret's fault: the next pass leaves the loop, and the
    // switch below reports them.
    if (outcome != UnlockOutcome::kOpened && outcome != UnlockOutcome::kDamaged && outcome != UnlockOutcome::kNoMemory) {
      keys.Say(SecretFailed(outcome, typed, bitlocker, label));
    }
  }

  const std::string whereToFind =
      "the recovery key of " + label + " (ID " + recoveryIds +
      ") is on the recovery-key page of the Microsoft account the PC was set up with "
      "(https://account.microsoft.com/devices/recoverykey), with the organisation that manages the PC, or on a "
      "printout or in a file (BitLocker Recovery Key " + firstRecoveryId +
      ".TXT) saved when BitLocker was turned on\n";
  switch (outcome) {
    case UnlockOutcome::kOpened:
      break;
    case UnlockOutcome::kNeedsSecret: {
      if (Has(bitlocker, ProtectorType::kRecoveryKey)) notes += whereToFind;
      const std::string tpmWords = tpm ? ", which its PC's TPM opens only in that PC's own Windows" : "";
      return notOpened(label + ": encrypted with BitLocker" + tpmWords + ": it opens with " + Openers(bitlocker) +
                           ": give it with --key-file=FILE (- for standard input), or run on a terminal to type it",
                       firstRecoveryId);
    }
    case UnlockOutcome::kTpmOnly:
      return notOpened(label + ": encrypted with BitLocker, which only its PC's TPM opens, in that PC's own Windows, "
                               "and no recovery key opens it: start that Windows and add a recovery key "
                               "(manage-bde -protectors -add C: -RecoveryPassword), or turn BitLocker off there",
                       "");
    case UnlockOutcome::kNoMemory:
      installed = CannotServe(label.c_str(), FileError::kNoMemory);
      installed.encrypted = true;
      return BitLockerRead::kNotOpened;
    default:
      // The hint is of no use after a startup key failed, and used is null when the volume failed
      // before any secret was tried; the volume's own reason is given then.
      if (Has(bitlocker, ProtectorType::kRecoveryKey) && used != nullptr && used->kind != SecretKind::kStartupKey) {
        notes += whereToFind;
      }
      return notOpened(used != nullptr ? SecretFailed(outcome, *used, bitlocker, label) : label + ": " + bitlocker.Reason(),
                       firstRecoveryId);
  }

  BlockCache sectors;
  // At least 4096 bytes, and never less than a sector, since the view is read in whole sectors:
  // sectors of 512 give blocks of 4096, sectors of 8192 give 8192.
  const std::uint32_t block = bitlocker.SectorSize() > 4096 ? bitlocker.SectorSize() : 4096;
  if (!sectors.Open(bitlocker.Source(), block)) {
    installed = CannotServe(label.c_str(), FileError::kNoMemory);
    installed.encrypted = true;
    return BitLockerRead::kNotOpened;
  }
  const std::string id = IdText(bitlocker.Protector(attempt.protector).id);
  const BitLockerConversion conversion = bitlocker.Conversion();
  // Noted before the volume is read, so that the remark stands even when no installation is found
  // on it.
  if (attempt.by == UnlockedBy::kClearKey) {
    const char* why = conversion == BitLockerConversion::kDecrypting
                          ? "it is being decrypted"
                          : "protection is suspended, or device encryption waits for activation";
    notes += label + " is encrypted with BitLocker, but its key is stored in the clear (" + why +
             "): anyone with this disk can read it\n";
  }
  const VolumeOutcome read = ReadVolumeInstallation(sectors.Source(), label.c_str(), withPrevious, findings);
  // As on a partition that is not encrypted: only a volume that holds
  // Windows\System32\config is an installation.
  if (read == VolumeOutcome::kNoInstallation) return BitLockerRead::kNoInstallation;
  if (read != VolumeOutcome::kInstallation) return BitLockerRead::kOpenedOther;
  // Only the findings of an installation get the protector's name and ID; the returns above leave
  // them unmarked. The previous installation is marked only if it was asked for.
  MarkOpened(findings.installed, attempt.by, id);
  if (findings.previous.state != FindingState::kNotAsked) MarkOpened(findings.previous, attempt.by, id);
  AddWarning(findings.installed, bitlocker.CopyNotes());
  if (conversion != BitLockerConversion::kDone) {
    // Encryption goes from the start of the volume, decryption from its
    // end: either way the bytes below the encrypted size are ciphertext.
    const bool decrypting = conversion == BitLockerConversion::kDecrypting;
    // With 40 of 100 bytes encrypted, the message says byte 40 of 100, and bytes 40 to 99 were
    // read without decryption. The total is the size of the partition itself, not of the decrypted
    // view.
    notes += label + " is encrypted with BitLocker only part way: its " + (decrypting ? "decryption" : "encryption") +
             " stopped at byte " + std::to_string(bitlocker.EncryptedSize()) + " of " + std::to_string(volume.size) +
             ", and the rest was read as it stands, " + (decrypting ? "decrypted already" : "not yet encrypted") +
             "\n";
  }
  return BitLockerRead::kInstallation;
}
