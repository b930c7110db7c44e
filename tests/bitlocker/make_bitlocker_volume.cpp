// make_bitlocker_volume: turns a plain NTFS volume image into a BitLocker
// volume laid out as Windows lays one out, for the tests of the BitLocker
// layer. Debian's readers (dislocker, libbde, cryptsetup) are the judges of
// what it writes: tests/bitlocker/bitlocker_fixtures.py has them read it,
// and names what each of them is known to refuse.
//
//   make_bitlocker_volume [OPTION]... PLAIN OUT
//
// PLAIN is an NTFS volume image as mkntfs makes one (its boot sector gives
// the sector size, 512 or 4096, the cluster size and the geometry); OUT is
// written afresh, of the same size. Read through BitLocker, OUT is PLAIN
// again, byte for byte: the three metadata copies and the relocated first
// sectors go where PLAIN holds only zeros (found there, or placed with
// --metadata-at and --relocated-at, and refused where PLAIN holds data),
// and readers show those places as zeros. The copies are looked for near a
// third, a half and two thirds of the volume, else anywhere; a volume with
// no three runs of zeros that long (its free space cut up small) needs
// them made first, as Windows makes its FVE2 files in System Volume
// Information: files of zeros of the copies' size.
//
// The cipher and the layout:
//   --cipher=NAME       xts-128 (the default), xts-256, cbc-128, cbc-256,
//                       cbc-elephant-128, cbc-elephant-256
//   --layout=NAME       windows10 (the default): entries in Windows 10's
//                       order, the volume header block with its extension;
//                       windows7: that block first, without it; vista: the
//                       version 1 metadata, the first sectors in the clear,
//                       no relocation and no conversion part way; togo: BitLocker To Go, a FAT32
//                       boot sector in front and ten thousand sectors
//                       relocated, as Windows moves them for its reader
// The protectors, in the order given, as many as wanted (at least one):
//   --recovery-password[=DIGITS]  48 digits in 8 groups; made when not given
//   --password=TEXT     a user password (UTF-8, stored as Windows keeps it,
//                       in UTF-16)
//   --startup-key       a startup key: writes {GUID}.BEK beside OUT
//   --clear-key         the key in the clear: BitLocker suspended, or device
//                       encryption waiting for activation
//   --tpm               TPM only: a sealed blob no one can open off the PC
//   --recovery-key-file writes "BitLocker Recovery Key <ID>.TXT" beside OUT
//                       for each recovery password, as Windows saves it
// The volume's state:
//   --encrypted-to=OFFSET    part way: encrypted below OFFSET (a multiple of
//                            the sector size), plain above it
//   --converting=DIRECTION   encrypting (the default) or decrypting, when
//                            part way; Windows keeps a clear key while it
//                            decrypts, so decrypting adds one
//   --used-space-only        PLAIN's holes (never written) stay holes, not
//                            encrypted: Windows' used-space-only encryption,
//                            and a sparse OUT for a sparse PLAIN of any size
//   --damage-copy=N          after the copies are written, a byte of copy N's
//                            (1, 2 or 3) wrapped full volume encryption key
//                            is changed: its CRC no longer holds and that
//                            key does not unwrap. May be given for more than
//                            one copy
// Where things go, and what is random:
//   --metadata-at=A,B,C      the three copies' offsets in bytes
//   --relocated-at=H         the relocated first sectors' offset in bytes
//                            (by default right after the first copy)
//   --seed=N                 the seed of every key, salt and GUID; by default
//                            one made from the other options: the same
//                            options write the same bytes, and volumes made
//                            with other options have other GUIDs and keys
//   --time=FILETIME          the creation time (default 2024-05-01 12:00 UTC)
//
// On standard output it says what it wrote, a line each, for the tests:
//   volume GUID                     the volume's identifier
//   cipher NAME                     with its method code in hex
//   sector SIZE
//   metadata A B C SIZE             the copies' offsets and their area's size
//   relocated H SIZE                (none on the vista layout)
//   encrypted-to OFFSET             the encrypted volume size
//   state CURRENT NEXT              the metadata's conversion states
//   protector KIND GUID [SECRET]    KIND: recovery-password (SECRET: the
//                                   digits), password, startup-key (SECRET:
//                                   the .BEK file), clear-key, tpm
//   recovery-key-file GUID PATH
// Failures go to standard error as "make_bitlocker_volume: what: why", with
// exit status 1 (2 for a wrong command line).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/byte_reader.h"
#include "base/utf8.h"
#include "disk/checksum.h"
#include "fve_crypto.h"

namespace {

constexpr char kProgram[] = "make_bitlocker_volume";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

// ---- The values a volume is made of.

enum class Layout { kWindows10, kWindows7, kVista, kToGo };

// What the metadata's states say of a conversion (the block header's
// current and next state).
enum class Conversion { kDone, kEncrypting, kDecrypting };
constexpr std::uint16_t kStateDecrypted = 1;
constexpr std::uint16_t kStateEncrypted = 4;
constexpr std::uint16_t kStatePaused = 5;

// The protection type of a volume master key entry: which secret opens it.
enum class Protection : std::uint16_t {
  kClearKey = 0x0000,
  kTpm = 0x0100,
  kStartupKey = 0x0200,
  kRecoveryPassword = 0x0800,
  kPassword = 0x2000,
};

// Entry types (an entry's role) and value types (its structure).
enum EntryType : std::uint16_t {
  kProperty = 0x0000,
  kVolumeMasterKey = 0x0002,
  kFullVolumeEncryptionKey = 0x0003,
  kStartupKeyFile = 0x0006,
  kDescription = 0x0007,
  kVolumeHeaderBlock = 0x000F,
  kRecoveryKeyMaterial = 0x0012,
  kRecoveryStretchedKey = 0x0013,
};
enum ValueType : std::uint16_t {
  kKey = 0x0001,
  kString = 0x0002,
  kStretchKey = 0x0003,
  kUseKey = 0x0004,
  kAesCcm = 0x0005,
  kTpmEncoded = 0x0006,
  kVolumeMasterKeyValue = 0x0008,
  kExternalKey = 0x0009,
  kOffsetAndSize = 0x000F,
  kRecoveryTime = 0x0015,
};

// The methods of key values: what a key is.
enum KeyMethod : std::uint16_t {
  kRecoveryStretch = 0x1000,  // also the recovery password's own key material
  kPasswordStretch = 0x1001,
  kClearKeyMethod = 0x2000,
  kExternalKeyMethod = 0x2002,
  kVolumeMasterKeyMethod = 0x2003,
  kValidationHash = 0x2005,
  kPasswordStretched = 0x2007,
  kRecoveryStretched = 0x2008,
};

struct ProtectorWanted {
  Protection kind;
  std::string secret;  // a recovery password's digits (empty: made) or a password
};

struct VolumeWanted {
  Cipher cipher = Cipher::kXts128;
  Layout layout = Layout::kWindows10;
  std::vector<ProtectorWanted> protectors;
  bool recoveryKeyFile = false;
  std::optional<std::uint64_t> encryptedTo;
  Conversion conversion = Conversion::kDone;
  bool usedSpaceOnly = false;
  std::vector<int> damaged;
  std::vector<std::uint64_t> metadataAt;
  std::optional<std::uint64_t> relocatedAt;
  std::uint64_t seed = 1;
  std::uint64_t time = 133590384000000000;  // 2024-05-01 12:00:00 UTC
};

struct Guid {
  std::array<std::uint8_t, 16> bytes{};

  // The text form, upper case: Data1, Data2 and Data3 little-endian, then
  // eight bytes as stored.
  std::string Text() const {
    char text[40];
    const auto& b = bytes;
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                  b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
  }
};

// Every key, salt and GUID comes from here: SHA-256 of the seed and a
// count, so that the same options write the same bytes.
class Random {
 public:
  explicit Random(std::uint64_t seed) : seed_(seed) {}

  void Fill(std::uint8_t* out, std::size_t size) {
    for (std::size_t at = 0; at < size;) {
      std::uint8_t input[16];
      for (int i = 0; i < 8; ++i) {
        input[i] = static_cast<std::uint8_t>(seed_ >> (8 * i));
        input[8 + i] = static_cast<std::uint8_t>(count_ >> (8 * i));
      }
      ++count_;
      const Key256 block = Sha256(input, sizeof input);
      const std::size_t take = std::min(block.size(), size - at);
      std::memcpy(out + at, block.data(), take);
      at += take;
    }
  }

  template <std::size_t size>
  std::array<std::uint8_t, size> Array() {
    std::array<std::uint8_t, size> bytes{};
    Fill(bytes.data(), size);
    return bytes;
  }

  Bytes Vector(std::size_t size) {
    Bytes bytes(size);
    Fill(bytes.data(), size);
    return bytes;
  }

  // A random GUID (version 4), as Windows makes them.
  Guid NewGuid() {
    Guid guid{Array<16>()};
    guid.bytes[7] = static_cast<std::uint8_t>((guid.bytes[7] & 0x0F) | 0x40);
    guid.bytes[8] = static_cast<std::uint8_t>((guid.bytes[8] & 0x3F) | 0x80);
    return guid;
  }

 private:
  std::uint64_t seed_;
  std::uint64_t count_ = 0;
};

// Little-endian fields appended one after the other.
class Writer {
 public:
  Writer& U8(std::uint8_t value) { return Le(value, 1); }
  Writer& U16(std::uint16_t value) { return Le(value, 2); }
  Writer& U32(std::uint32_t value) { return Le(value, 4); }
  Writer& U64(std::uint64_t value) { return Le(value, 8); }
  Writer& Append(const std::uint8_t* data, std::size_t size) {
    bytes_.insert(bytes_.end(), data, data + size);
    return *this;
  }
  Writer& Append(const Bytes& data) { return Append(data.data(), data.size()); }
  template <std::size_t size>
  Writer& Append(const std::array<std::uint8_t, size>& data) {
    return Append(data.data(), size);
  }
  Writer& Append(const Guid& guid) { return Append(guid.bytes); }
  Writer& Text(const char* text) { return Append(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)); }
  const Bytes& Done() const { return bytes_; }

 private:
  Writer& Le(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return *this;
  }
  Bytes bytes_;
};

// Sets the little-endian field of `width` bytes at `at`.
void Put(Bytes& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> (8 * i));
}

// `text` (UTF-8) in UTF-16LE, characters beyond U+FFFF as surrogate pairs.
Bytes Utf16(const std::string& text) {
  Writer out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    std::uint32_t c = DecodeUtf8(text.data() + at, text.size() - at, length);
    at += length;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.U16(static_cast<std::uint16_t>(0xD800 | c >> 10)).U16(static_cast<std::uint16_t>(0xDC00 | (c & 0x3FF)));
    } else {
      out.U16(static_cast<std::uint16_t>(c));
    }
  }
  return out.Done();
}

// ---- Metadata entries.

// One entry: its size (header included), its type, its value type and
// version, then the value. Entries follow one another without padding.
Bytes Entry(std::uint16_t type, std::uint16_t valueType, const Bytes& value, std::uint16_t version = 1) {
  if (value.size() + 8 > 0xFFFF) throw std::logic_error("an entry's size fits its field");
  return Writer()
      .U16(static_cast<std::uint16_t>(8 + value.size()))
      .U16(type)
      .U16(valueType)
      .U16(version)
      .Append(value)
      .Done();
}

Bytes StringEntry(std::uint16_t type, const std::string& text) {
  return Entry(type, kString, Writer().Append(Utf16(text)).U16(0).Done());
}

Bytes KeyEntry(std::uint16_t method, const Bytes& key) {
  return Entry(kProperty, kKey, Writer().U16(method).U16(0).Append(key).Done());
}

// What an AES-CCM entry decrypts to: a key value of `method`, as a
// property entry of version 0.
Bytes KeyPayload(std::uint16_t method, const Bytes& key) {
  return Writer()
      .U16(static_cast<std::uint16_t>(12 + key.size()))
      .U16(kProperty)
      .U16(kKey)
      .U16(0)
      .U16(method)
      .U16(0)
      .Append(key)
      .Done();
}

Bytes ToBytes(const Key256& key) { return Bytes(key.begin(), key.end()); }

// The volume's keys and their wrapping, with the one count every AES-CCM
// nonce takes its last four bytes from.
class Keys {
 public:
  Keys(Random& random, std::uint64_t time, Cipher cipher) : random_(random), time_(time) {
    vmk_ = random.Array<32>();
    fvek_ = random.Vector(FvekPayloadSize(cipher));
    if (cipher == Cipher::kCbcElephant128) {
      // Two AES-128 keys, at 0 and at 32: the bytes between them unused.
      std::fill(fvek_.begin() + 16, fvek_.begin() + 32, 0);
      std::fill(fvek_.begin() + 48, fvek_.end(), 0);
    }
  }

  const Key256& Vmk() const { return vmk_; }
  const Bytes& Fvek() const { return fvek_; }
  Random& Rng() { return random_; }

  // An entry of `type` holding `key` of `method`, wrapped under `wrapping`.
  Bytes Wrapped(std::uint16_t type, const Key256& wrapping, std::uint16_t method, const Bytes& key) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(time_ >> (8 * i));
    for (int i = 0; i < 4; ++i) nonce[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    ++counter_;
    return Entry(type, kAesCcm, CcmWrap(wrapping, nonce, KeyPayload(method, key)));
  }

  // The count the next nonce would take: the metadata header keeps it.
  std::uint32_t NextNonce() const { return counter_; }

 private:
  Random& random_;
  std::uint64_t time_;
  Key256 vmk_{};
  Bytes fvek_;
  // Windows' volumes start at 2 (a .BEK file's header holds 1).
  std::uint32_t counter_ = 2;
};

// A recovery password's digits, checked; each group is 11 times a value
// below 65536, which its key material holds.
Bytes RecoveryKeyMaterial(const std::string& digits) {
  Writer material;
  std::size_t at = 0;
  for (int group = 0; group < 8; ++group) {
    if (at + 6 > digits.size() || (group < 7 && (at + 7 > digits.size() || digits[at + 6] != '-'))) {
      throw Usage("--recovery-password: 8 groups of 6 digits, with '-' between them");
    }
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 6; ++i) {
      if (digits[i] < '0' || digits[i] > '9') throw Usage("--recovery-password: digits only, in groups of 6");
      value = value * 10 + static_cast<std::uint32_t>(digits[i] - '0');
    }
    if (value % 11 != 0 || value >= 720896) {
      throw Usage("--recovery-password: group " + std::to_string(group + 1) + " (" + digits.substr(at, 6) +
                  ") is not 11 times a number below 65536");
    }
    material.U16(static_cast<std::uint16_t>(value / 11));
    at += 7;
  }
  if (at - 1 != digits.size()) throw Usage("--recovery-password: 8 groups of 6 digits, nothing more");
  return material.Done();
}

std::string MakeRecoveryPassword(Random& random) {
  std::string digits;
  for (int group = 0; group < 8; ++group) {
    const std::array<std::uint8_t, 2> value = random.Array<2>();
    char text[8];
    std::snprintf(text, sizeof text, "%06u", 11u * (value[0] | value[1] << 8));
    digits += (group == 0 ? "" : "-") + std::string(text);
  }
  return digits;
}

// What was made of one protector, for the output and the key files.
struct Protector {
  Protection kind;
  Guid id;
  std::string secret;  // the recovery password's digits, or the password
  Key256 startupKey{};
  Bytes entry;  // the volume master key entry
};

Bytes VolumeMasterKeyEntry(const Guid& id, std::uint64_t time, Protection kind, const Bytes& properties) {
  return Entry(kVolumeMasterKey, kVolumeMasterKeyValue,
               Writer().Append(id).U64(time).U16(0).U16(static_cast<std::uint16_t>(kind)).Append(properties).Done());
}

// One protector's entry, laid out as Windows lays out its kind. Each
// protector that derives a key from its secret also keeps that key, and a
// recovery password its key material, wrapped under the volume master key,
// inside its stretch key or use key: seen on every Windows-made volume at
// hand, by unwrapping them there. Readers must take the volume master key
// from the AES-CCM entry that is the protector's own child, not those.
Protector MakeProtector(const ProtectorWanted& wanted, Keys& keys, Layout layout, std::uint64_t time) {
  Random& random = keys.Rng();
  Protector made{wanted.kind, random.NewGuid(), wanted.secret, {}, {}};
  const Bytes vmk = ToBytes(keys.Vmk());
  Writer properties;
  switch (wanted.kind) {
    case Protection::kClearKey: {
      const Key256 clear = random.Array<32>();
      properties.Append(KeyEntry(kClearKeyMethod, ToBytes(clear)))
          .Append(keys.Wrapped(kProperty, clear, kVolumeMasterKeyMethod, vmk));
      break;
    }
    case Protection::kRecoveryPassword: {
      if (made.secret.empty()) made.secret = MakeRecoveryPassword(random);
      const Bytes material = RecoveryKeyMaterial(made.secret);
      const std::array<std::uint8_t, 16> salt = random.Array<16>();
      const Key256 stretched = StretchKey(Sha256(material.data(), material.size()), salt);
      Writer stretch;
      stretch.U16(kRecoveryStretch).U16(0).Append(salt);
      if (layout == Layout::kWindows10 || layout == Layout::kToGo) {
        stretch.Append(keys.Wrapped(kRecoveryKeyMaterial, keys.Vmk(), kRecoveryStretch, material));
        stretch.Append(keys.Wrapped(kRecoveryStretchedKey, keys.Vmk(), kRecoveryStretched, ToBytes(stretched)));
      } else {
        // Windows 7 keeps the key material alone, as a plain property.
        stretch.Append(keys.Wrapped(kProperty, keys.Vmk(), kRecoveryStretch, material));
      }
      properties.Append(Entry(kProperty, kStretchKey, stretch.Done()))
          .Append(keys.Wrapped(kProperty, stretched, kVolumeMasterKeyMethod, vmk));
      if (layout == Layout::kWindows10) {
        // Later Windows 10 builds add two times and four bytes of unknown
        // meaning (08 00 02 00 on the volumes seen).
        properties.Append(Entry(kProperty, kRecoveryTime, Writer().U64(time).U64(time).U32(0x00020008).Done()));
      }
      break;
    }
    case Protection::kPassword: {
      const Bytes text = Utf16(made.secret);
      const Key256 once = Sha256(text.data(), text.size());
      const std::array<std::uint8_t, 16> salt = random.Array<16>();
      const Key256 stretched = StretchKey(Sha256(once.data(), once.size()), salt);
      Writer stretch;
      stretch.U16(kPasswordStretch).U16(0).Append(salt);
      stretch.Append(keys.Wrapped(kProperty, keys.Vmk(), kPasswordStretched, ToBytes(stretched)));
      properties.Append(Entry(kProperty, kStretchKey, stretch.Done()))
          .Append(keys.Wrapped(kProperty, stretched, kVolumeMasterKeyMethod, vmk));
      break;
    }
    case Protection::kStartupKey: {
      made.startupKey = random.Array<32>();
      const Bytes useKey =
          Writer()
              .U16(kExternalKeyMethod)
              .U16(0)
              .Append(keys.Wrapped(kProperty, keys.Vmk(), kExternalKeyMethod, ToBytes(made.startupKey)))
              .Done();
      properties.Append(StringEntry(kProperty, "ExternalKey"))
          .Append(Entry(kProperty, kUseKey, useKey))
          .Append(keys.Wrapped(kProperty, made.startupKey, kVolumeMasterKeyMethod, vmk));
      break;
    }
    case Protection::kTpm: {
      // The volume master key sealed by the PC's TPM: nothing off that PC
      // opens it, so an opaque blob stands for it.
      properties.Append(Entry(kProperty, kTpmEncoded, Writer().U32(0).Append(random.Vector(0x9E)).Done()));
      break;
    }
  }
  made.entry = VolumeMasterKeyEntry(made.id, time, wanted.kind, properties.Done());
  return made;
}

// A .BEK file: the startup key under the protector's GUID.
Bytes StartupKeyFile(const Protector& protector, std::uint64_t time) {
  const Bytes external = Entry(kStartupKeyFile, kExternalKey,
                               Writer()
                                   .Append(protector.id)
                                   .U64(time)
                                   .Append(StringEntry(kProperty, "ExternalKey"))
                                   .Append(KeyEntry(kExternalKeyMethod, ToBytes(protector.startupKey)))
                                   .Done());
  const std::uint32_t size = static_cast<std::uint32_t>(48 + external.size());
  return Writer()
      .U32(size)
      .U32(1)
      .U32(48)
      .U32(size)
      .Append(protector.id)
      .U32(1)
      .U32(0)
      .U64(time)
      .Append(external)
      .Done();
}

// The text file Windows saves a recovery password in: UTF-16LE with a
// byte order mark and CRLF line ends.
Bytes RecoveryKeyText(const Protector& protector) {
  const std::string text =
      "BitLocker Drive Encryption recovery key\r\n\r\n"
      "To verify that this is the correct recovery key, compare the start of the following identifier with the "
      "identifier value displayed on your PC.\r\n\r\n"
      "Identifier:\r\n\r\n\t" +
      protector.id.Text() +
      "\r\n\r\n"
      "If the above identifier matches the one displayed by your PC, then use the following key to unlock your "
      "drive.\r\n\r\n"
      "Recovery Key:\r\n\r\n\t" +
      protector.secret +
      "\r\n\r\n"
      "If the above identifier doesn't match the one displayed by your PC, then this isn't the right key to unlock "
      "your drive.\r\nTry another recovery key, or look for it where else it was saved.\r\n";
  return Writer().U16(0xFEFF).Append(Utf16(text)).Done();
}

// ---- The plain volume and where things go.

struct Geometry {
  std::uint64_t size = 0;  // of the image, the encrypted volume
  std::uint32_t sector = 0;
  std::uint8_t sectorsPerCluster = 0;
  std::uint32_t cluster = 0;
  std::uint16_t sectorsPerTrack = 0;
  std::uint16_t heads = 0;
  std::uint32_t hiddenSectors = 0;
  std::uint64_t mftMirrorCluster = 0;
};

class File {
 public:
  File(const std::string& path, int flags) : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw Failure(path + ": " + std::strerror(errno));
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::uint64_t Size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw Failure(path_ + ": " + std::strerror(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  void Read(std::uint64_t at, std::uint8_t* out, std::size_t size) const {
    for (std::size_t done = 0; done < size;) {
      const ssize_t got = ::pread(fd_, out + done, size - done, static_cast<off_t>(at + done));
      if (got <= 0) throw Failure(path_ + ": cannot read " + std::to_string(size) + " bytes at " + Hex(at));
      done += static_cast<std::size_t>(got);
    }
  }

  void Write(std::uint64_t at, const std::uint8_t* data, std::size_t size) const {
    for (std::size_t done = 0; done < size;) {
      const ssize_t put = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(at + done));
      if (put <= 0) throw Failure(path_ + ": cannot write at " + Hex(at) + ": " + std::strerror(errno));
      done += static_cast<std::size_t>(put);
    }
  }

  void Truncate(std::uint64_t size) const {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) throw Failure(path_ + ": " + std::strerror(errno));
  }

  // Whether [at, at + size) is all hole: never written.
  bool Hole(std::uint64_t at, std::uint64_t size) const {
    const off_t data = ::lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
    return (data < 0 && errno == ENXIO) || (data >= 0 && static_cast<std::uint64_t>(data) >= at + size);
  }

  bool Zeros(std::uint64_t at, std::uint64_t size) const {
    Bytes bytes(static_cast<std::size_t>(size));
    Read(at, bytes.data(), bytes.size());
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
  }

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_;
};

Geometry ReadGeometry(const File& plain) {
  std::uint8_t boot[512];
  plain.Read(0, boot, sizeof boot);
  FieldCursor field(ByteReader(boot, sizeof boot));
  const std::uint8_t* oem = field.Bytes(3, 8);
  Geometry g;
  g.size = plain.Size();
  g.sector = field.U16(11);
  g.sectorsPerCluster = field.U8(13);
  g.sectorsPerTrack = field.U16(24);
  g.heads = field.U16(26);
  g.hiddenSectors = field.U32(28);
  g.mftMirrorCluster = field.U64(56);
  DPID2KEY_ASSERT(field.Ok());  // all inside the 512 bytes read
  if (std::memcmp(oem, "NTFS    ", 8) != 0) throw Failure(plain.Path() + ": not an NTFS volume");
  if (g.sector != 512 && g.sector != 4096) {
    throw Failure(plain.Path() + ": sectors of " + std::to_string(g.sector) + " bytes: BitLocker has 512 or 4096");
  }
  // Above 128 sectors a cluster, NTFS stores the count as a negative
  // power of two.
  g.cluster = g.sectorsPerCluster <= 0x80 ? g.sector * g.sectorsPerCluster : g.sector << (256 - g.sectorsPerCluster);
  if (g.size == 0 || g.size % g.sector != 0) {
    throw Failure(plain.Path() + ": " + std::to_string(g.size) + " bytes is not a whole number of sectors");
  }
  return g;
}

struct Areas {
  std::array<std::uint64_t, 3> metadata{};
  std::uint64_t metadataSize = 0;  // each copy's area
  std::uint64_t relocated = 0;
  std::uint64_t relocatedSize = 0;  // 0: nothing relocated (Vista)
  std::uint64_t clearSize = 0;      // the first bytes the volume header keeps out of the encryption
};

bool Overlap(std::uint64_t a, std::uint64_t aSize, std::uint64_t b, std::uint64_t bSize) {
  return a < b + bSize && b < a + aSize;
}

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // (offset, size)

// The first place in [begin, end), on a cluster boundary, where `size`
// bytes of PLAIN are zero and clear of the `taken` ranges; none when there
// is none. PLAIN is read once, a chunk at a time.
std::optional<std::uint64_t> ScanForZeros(const File& plain, const Geometry& g, std::uint64_t begin, std::uint64_t end,
                                          std::uint64_t size, const Ranges& taken) {
  constexpr std::uint64_t kChunk = 1 << 20;
  Bytes chunk(kChunk);
  std::optional<std::uint64_t> run;  // where the zeros seen last began
  for (std::uint64_t at = begin / g.sector * g.sector; at < end; at += kChunk) {
    const std::uint64_t count = std::min(kChunk, end - at);
    const bool hole = plain.Hole(at, count);
    if (!hole) plain.Read(at, chunk.data(), static_cast<std::size_t>(count));
    for (std::uint64_t s = 0; s < count; s += g.sector) {
      const std::uint64_t p = at + s;
      const bool zero = hole || std::all_of(chunk.begin() + static_cast<std::ptrdiff_t>(s),
                                            chunk.begin() + static_cast<std::ptrdiff_t>(s + g.sector),
                                            [](std::uint8_t b) { return b == 0; });
      const bool free = zero && std::none_of(taken.begin(), taken.end(),
                                             [&](const auto& t) { return Overlap(p, g.sector, t.first, t.second); });
      if (!free) {
        run.reset();
      } else if (!run && p % g.cluster == 0) {
        run = p;
      }
      if (run && p + g.sector - *run >= size) return run;
    }
  }
  return std::nullopt;
}

// The first place at or above `from` where `size` bytes of PLAIN are
// zero and nothing else of the volume goes, or else the first below it.
std::uint64_t FindZeros(const File& plain, const Geometry& g, std::uint64_t from, std::uint64_t size,
                        const Ranges& taken) {
  const std::uint64_t end = g.size - g.sector;  // NTFS's backup boot sector
  std::optional<std::uint64_t> at = ScanForZeros(plain, g, from, end, size, taken);
  if (!at) at = ScanForZeros(plain, g, 0, std::min(end, from + size), size, taken);
  if (!at) throw Failure(plain.Path() + ": nowhere " + std::to_string(size) + " bytes of zeros for the metadata");
  return *at;
}

Areas PlaceAreas(const VolumeWanted& wanted, const File& plain, const Geometry& g) {
  Areas a;
  switch (wanted.layout) {
    case Layout::kVista:
      // Vista keeps its first sectors where they are, in the clear, and
      // the metadata in 16 KiB rounded up to a cluster.
      a.metadataSize = (0x4000 + g.cluster - 1) / g.cluster * g.cluster;
      a.clearSize = 0x2000;
      break;
    case Layout::kToGo:
      // Windows moves the first 10270 sectors of 512 bytes, where it puts
      // the discovery volume and its reader program.
      a.metadataSize = 0x10000;
      a.relocatedSize = (10270 * 512 + g.sector - 1) / g.sector * g.sector;
      break;
    case Layout::kWindows10:
    case Layout::kWindows7:
      a.metadataSize = 0x10000;
      a.relocatedSize = 0x2000;
      break;
  }
  Ranges taken = {{0, std::max(a.relocatedSize, a.clearSize)}};
  const std::uint64_t firstCopy = a.metadataSize + (wanted.relocatedAt ? 0 : a.relocatedSize);
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t size = i == 0 ? firstCopy : a.metadataSize;
    if (!wanted.metadataAt.empty()) {
      a.metadata[static_cast<std::size_t>(i)] = wanted.metadataAt[static_cast<std::size_t>(i)];
    } else {
      // Near a third, a half and two thirds of the volume, as Windows
      // spreads them.
      a.metadata[static_cast<std::size_t>(i)] =
          FindZeros(plain, g, g.size * static_cast<std::uint64_t>(2 + i) / 6, size, taken);
    }
    taken.emplace_back(a.metadata[static_cast<std::size_t>(i)], size);
  }
  a.relocated = wanted.relocatedAt ? *wanted.relocatedAt : a.metadata[0] + a.metadataSize;
  if (wanted.relocatedAt && a.relocatedSize > 0) taken.emplace_back(a.relocated, a.relocatedSize);
  // Placed or found, every area must be whole sectors inside the volume,
  // clear of the others, over zeros of PLAIN: readers show it as zeros.
  Ranges areas = {{a.metadata[0], a.metadataSize}, {a.metadata[1], a.metadataSize}, {a.metadata[2], a.metadataSize}};
  if (a.relocatedSize > 0) areas.emplace_back(a.relocated, a.relocatedSize);
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const auto [at, size] = areas[i];
    const std::string what = i < 3 ? "metadata copy " + std::to_string(i + 1) : std::string("the relocated sectors");
    if (at % g.sector != 0 || at < std::max(a.relocatedSize, a.clearSize) || at + size + g.sector > g.size) {
      throw Failure(what + " at " + Hex(at) + ": not whole sectors inside the volume, past its first sectors");
    }
    if (wanted.layout == Layout::kVista && at % g.cluster != 0) {
      throw Failure(what + " at " + Hex(at) + ": Vista's volume header counts it in clusters");
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (Overlap(at, size, areas[j].first, areas[j].second))
        throw Failure(what + " at " + Hex(at) + ": overlaps another area");
    }
    if (!plain.Hole(at, size) && !plain.Zeros(at, size)) {
      throw Failure(plain.Path() + ": " + what + " at " + Hex(at) + ": the plain volume has data there");
    }
  }
  return a;
}

// ---- The metadata.

// The volume header block entry: where the first sectors went. Windows 8
// and later append an extension; its fields are those seen on every
// Windows 10 volume at hand, and their meaning is not known but for the
// sector size (twice) and the end of the relocated sectors.
Bytes VolumeHeaderBlockEntry(const Areas& a, const Geometry& g, bool extended) {
  Writer value;
  value.U64(a.relocated).U64(a.relocatedSize);
  if (extended) {
    // Its head; flags, 0x0A on the volumes of 512-byte sectors and 0x0B on
    // the one of 4096; no conversion log; the sector size twice; 0x0A, 0;
    // a number that differs on every volume seen (0 here); 2, 0,
    // 0x02010110; the end of the relocated sectors; 0, 0x10000, 0.
    const std::uint64_t flags = g.sector == 4096 ? 0x0B : 0x0A;
    value.U16(5).U16(0x4C).U32(0).U64(flags).U64(0).U32(0).U32(g.sector).U32(g.sector).U32(0x0A).U32(0);
    value.U32(0).U32(2).U32(0).U32(0x02010110).U32(static_cast<std::uint32_t>(a.relocated + a.relocatedSize));
    value.U32(0).U32(0x10000).U32(0);
  }
  return Entry(kVolumeHeaderBlock, kOffsetAndSize, value.Done());
}

std::string Description(const VolumeWanted& wanted) {
  const std::time_t seconds = static_cast<std::time_t>((wanted.time - 116444736000000000ull) / 10000000);
  std::tm day{};
  gmtime_r(&seconds, &day);
  char text[64];
  std::snprintf(text, sizeof text, "FIXTURE-PC %s %d/%d/%d",
                wanted.layout == Layout::kToGo ? "E:" : "C:", day.tm_mon + 1, day.tm_mday, day.tm_year + 1900);
  return text;
}

// One metadata copy's area: the block header, the metadata header and the
// entries, then the validation (its CRC-32 and, wrapped under the volume
// master key, the SHA-256 of the same bytes), then zeros. All three copies
// are the same.
Bytes MetadataArea(const VolumeWanted& wanted, const Geometry& g, const Areas& a, Keys& keys, const Guid& volume,
                   const Bytes& entries, std::uint16_t current, std::uint16_t next, std::uint64_t encryptedTo) {
  const bool vista = wanted.layout == Layout::kVista;
  const std::uint32_t metadataSize = static_cast<std::uint32_t>(48 + entries.size());
  // Version 2 counts the block in 16 bytes and the validation follows its
  // last one; version 1 counts bytes, and the validation follows at once
  // (where dislocker looks for it).
  const std::uint32_t blockSize = vista ? 64 + metadataSize : (64 + metadataSize + 15) / 16 * 16;
  const std::uint16_t method = static_cast<std::uint16_t>(wanted.cipher);
  Writer block;
  block.Text("-FVE-FS-");
  if (vista) {
    // Version 1 counts its size in bytes and keeps no relocation; its last
    // field holds what the volume header's took: the MFT mirror's cluster.
    // Its encrypted size is the volume's: dislocker cannot size a version
    // 1 volume whose field is 0.
    block.U16(static_cast<std::uint16_t>(64 + metadataSize)).U16(1).U16(current).U16(next).U64(encryptedTo);
    block.U32(0).U32(0);
  } else {
    block.U16(static_cast<std::uint16_t>(blockSize / 16)).U16(2).U16(current).U16(next).U64(encryptedTo).U32(0);
    block.U32(static_cast<std::uint32_t>(a.relocatedSize / g.sector));
  }
  block.U64(a.metadata[0]).U64(a.metadata[1]).U64(a.metadata[2]);
  block.U64(vista ? g.mftMirrorCluster : a.relocated);
  // The metadata header. The nonce count it keeps is the next one after
  // the validation's, which is wrapped last. Windows 10 repeats the method
  // in the upper half of its field; Windows 7, 11 and To Go leave 0 there.
  block.U32(metadataSize).U32(1).U32(48).U32(metadataSize).Append(volume);
  block.U32(keys.NextNonce() + 1).U16(method).U16(wanted.layout == Layout::kWindows10 ? method : 0).U64(wanted.time);
  block.Append(entries);
  Bytes area = block.Done();
  area.resize(blockSize, 0);
  const std::uint32_t crc = Crc32(0, area.data(), area.size());
  Writer validation;
  validation.U16(static_cast<std::uint16_t>(a.metadataSize - blockSize)).U16(vista ? 1 : 2).U32(crc);
  if (!vista) {
    // Vista's validation is known only as far as this head, which is all
    // its readers take.
    const Key256 hash = Sha256(area.data(), area.size());
    validation.Append(keys.Wrapped(kProperty, keys.Vmk(), kValidationHash, ToBytes(hash)));
  }
  area.insert(area.end(), validation.Done().begin(), validation.Done().end());
  if (area.size() > a.metadataSize) throw Failure("the metadata does not fit its area");
  area.resize(static_cast<std::size_t>(a.metadataSize), 0);
  return area;
}

// The byte of a copy's area that --damage-copy changes: the last of the
// wrapped full volume encryption key, inside the entries the CRC covers.
std::size_t DamagedByte(const Bytes& entries, std::size_t fvekEntryAt, std::size_t fvekEntrySize) {
  DPID2KEY_ASSERT(fvekEntryAt + fvekEntrySize <= entries.size());
  return 64 + 48 + fvekEntryAt + fvekEntrySize - 1;
}

// ---- The first sector.

// The volume header of Windows 7 and later: a boot sector that keeps FAT
// tools away, the BitLocker GUID, and the three copies' offsets. The FAT32
// fields are those every Windows-made header at hand holds; its boot code
// is left out.
Bytes SevenHeader(const Geometry& g) {
  Bytes h(512, 0);
  const Bytes head = Writer()
                         .U8(0xEB)
                         .U8(0x58)
                         .U8(0x90)
                         .Text("-FVE-FS-")
                         .U16(static_cast<std::uint16_t>(g.sector))
                         .U8(g.sectorsPerCluster)
                         .Done();
  std::copy(head.begin(), head.end(), h.begin());
  h[21] = 0xF8;  // media: a fixed disk
  Put(h, 24, g.sectorsPerTrack, 2);
  Put(h, 26, g.heads, 2);
  Put(h, 28, g.hiddenSectors, 4);
  Put(h, 36, 0x1FE0, 4);  // FAT32 sectors per FAT
  Put(h, 48, 1, 2);       // FSInfo sector
  Put(h, 50, 6, 2);       // backup boot sector
  h[64] = 0x80;           // drive number
  h[66] = 0x29;           // extended boot signature
  std::memcpy(&h[71], "NO NAME    FAT32   ", 19);
  return h;
}

Bytes ToGoHeader(const Geometry& g, std::uint32_t serial) {
  // A FAT32 boot sector over the whole volume, as the discovery volume's
  // is: 2 sectors a cluster, 33 reserved, one FAT of 4 bytes a cluster
  // (Windows' values), in the volume's own sectors, which readers take
  // from here.
  Bytes h(512, 0);
  const std::uint64_t sectors = g.size / g.sector;
  const std::uint64_t clusters = (sectors - 33) / 2;
  const std::uint64_t fatSectors = ((clusters + 2) * 4 + g.sector - 1) / g.sector;
  const Bytes head = Writer()
                         .U8(0xEB)
                         .U8(0x58)
                         .U8(0x90)
                         .Text("MSWIN4.1")
                         .U16(static_cast<std::uint16_t>(g.sector))
                         .U8(2)
                         .U16(33)
                         .U8(1)
                         .Done();
  std::copy(head.begin(), head.end(), h.begin());
  h[21] = 0xF8;
  Put(h, 24, 0x3F, 2);
  Put(h, 26, 0xFF, 2);
  Put(h, 32, sectors, 4);
  Put(h, 36, fatSectors, 4);
  Put(h, 44, 2, 4);  // root folder's cluster
  Put(h, 48, 1, 2);
  Put(h, 50, 6, 2);
  h[64] = 0x80;
  h[66] = 0x29;
  Put(h, 67, serial, 4);
  std::memcpy(&h[71], "NO NAME    FAT32   ", 19);
  return h;
}

void PutGuidAndCopies(Bytes& header, std::size_t guidAt, const Areas& a) {
  // The GUID that names a BitLocker volume, 4967d63b-2e29-4ad8-8399-f6a339e3d001.
  static constexpr std::uint8_t kBitLocker[16] = {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A,
                                                  0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x01};
  std::memcpy(&header[guidAt], kBitLocker, sizeof kBitLocker);
  for (std::size_t i = 0; i < 3; ++i) Put(header, guidAt + 16 + 8 * i, a.metadata[i], 8);
}

// ---- The volume.

struct Made {
  Guid volume;
  std::uint32_t sector = 0;
  Areas areas;
  std::uint64_t encryptedTo = 0;
  std::uint16_t current = 0;
  std::uint16_t next = 0;
  std::vector<Protector> protectors;
  std::vector<std::pair<Guid, std::string>> recoveryKeyFiles;
  std::vector<std::string> startupKeyFiles;
};

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

void WriteWhole(const std::string& path, const Bytes& bytes) {
  File file(path, O_WRONLY | O_CREAT | O_TRUNC);
  file.Write(0, bytes.data(), bytes.size());
}

Made MakeVolume(const VolumeWanted& wanted, const std::string& plainPath, const std::string& outPath) {
  const File plain(plainPath, O_RDONLY);
  const Geometry g = ReadGeometry(plain);
  Made made;
  made.sector = g.sector;
  made.areas = PlaceAreas(wanted, plain, g);
  const Areas& a = made.areas;

  // The state: finished, or part way in either direction, paused.
  made.encryptedTo = wanted.encryptedTo.value_or(g.size);
  if (made.encryptedTo % g.sector != 0 || made.encryptedTo > g.size) {
    throw Usage("--encrypted-to: a multiple of the sector size, at most the volume's size");
  }
  made.current = kStateEncrypted;
  made.next = kStateEncrypted;
  if (wanted.conversion != Conversion::kDone) {
    made.current = kStatePaused;
    made.next = wanted.conversion == Conversion::kEncrypting ? kStateEncrypted : kStateDecrypted;
  }

  Random random(wanted.seed);
  Keys keys(random, wanted.time, wanted.cipher);
  made.volume = random.NewGuid();
  std::vector<ProtectorWanted> protectors = wanted.protectors;
  const bool hasClearKey = std::any_of(protectors.begin(), protectors.end(),
                                       [](const ProtectorWanted& p) { return p.kind == Protection::kClearKey; });
  if (wanted.conversion == Conversion::kDecrypting && !hasClearKey) protectors.push_back({Protection::kClearKey, ""});
  for (std::size_t i = 0; i < protectors.size(); ++i) {
    // Each protector added a second after the one before it.
    made.protectors.push_back(MakeProtector(protectors[i], keys, wanted.layout, wanted.time + 10000000 * (i + 1)));
  }

  // The entries, in the order of the layout's Windows.
  Writer entries;
  const bool seven = wanted.layout == Layout::kWindows7;
  if (seven) entries.Append(VolumeHeaderBlockEntry(a, g, false));
  entries.Append(StringEntry(kDescription, Description(wanted)));
  for (const Protector& p : made.protectors) entries.Append(p.entry);
  const std::size_t fvekAt = entries.Done().size();
  const Bytes fvekEntry =
      keys.Wrapped(kFullVolumeEncryptionKey, keys.Vmk(), static_cast<std::uint16_t>(wanted.cipher), keys.Fvek());
  entries.Append(fvekEntry);
  if (wanted.layout == Layout::kVista) {
    // libbde opens a version 1 volume only with this entry, and only when
    // its offset is the block header's last field: the MFT mirror's
    // cluster. Its size covers the first sectors, kept in the clear.
    Areas clear = a;
    clear.relocated = g.mftMirrorCluster;
    clear.relocatedSize = a.clearSize;
    entries.Append(VolumeHeaderBlockEntry(clear, g, false));
  } else if (!seven) {
    entries.Append(VolumeHeaderBlockEntry(a, g, true));
  }
  Bytes area = MetadataArea(wanted, g, a, keys, made.volume, entries.Done(), made.current, made.next, made.encryptedTo);
  const std::size_t damaged = DamagedByte(entries.Done(), fvekAt, fvekEntry.size());

  // The first sector as the layout has it.
  Bytes header;
  switch (wanted.layout) {
    case Layout::kWindows10:
    case Layout::kWindows7:
      header = SevenHeader(g);
      PutGuidAndCopies(header, 160, a);
      break;
    case Layout::kToGo:
      header = ToGoHeader(g, static_cast<std::uint32_t>(made.volume.bytes[0] | made.volume.bytes[1] << 8 |
                                                        made.volume.bytes[2] << 16 | made.volume.bytes[3] << 24));
      PutGuidAndCopies(header, 424, a);
      break;
    case Layout::kVista:
      // NTFS's own boot sector with BitLocker's signature, and the first
      // copy's cluster where NTFS keeps its MFT mirror's.
      header.resize(512);
      plain.Read(0, header.data(), header.size());
      std::memcpy(&header[3], "-FVE-FS-", 8);
      Put(header, 56, a.metadata[0] / g.cluster, 8);
      break;
  }
  Put(header, 510, 0xAA55, 2);

  // Every sector of OUT, a chunk at a time: the metadata copies, the
  // relocated first sectors (encrypted where they lie), the rest of PLAIN
  // encrypted in place below the encrypted size and plain above it; then
  // the header over the first bytes. Bytes of To Go's first sectors that
  // are not its header are zeros, where Windows puts its reader program.
  const SectorCipher cipher(wanted.cipher, keys.Fvek(), g.sector);
  const File out(outPath, O_WRONLY | O_CREAT | O_TRUNC);
  out.Truncate(g.size);
  constexpr std::uint64_t kChunk = 1 << 20;
  Bytes chunk(kChunk);
  auto special = [&](std::uint64_t at, std::uint64_t size) {
    bool any = Overlap(at, size, 0, std::max(a.relocatedSize, a.clearSize)) ||
               (a.relocatedSize > 0 && Overlap(at, size, a.relocated, a.relocatedSize));
    for (std::uint64_t m : a.metadata) any = any || Overlap(at, size, m, a.metadataSize);
    return any;
  };
  for (std::uint64_t at = 0; at < g.size; at += kChunk) {
    const std::uint64_t size = std::min(kChunk, g.size - at);
    if (wanted.usedSpaceOnly && !special(at, size) && plain.Hole(at, size)) continue;
    plain.Read(at, chunk.data(), static_cast<std::size_t>(size));
    for (std::uint64_t s = 0; s < size; s += g.sector) {
      const std::uint64_t p = at + s;
      std::uint8_t* sector = chunk.data() + s;
      bool encrypt = p < made.encryptedTo && p >= a.clearSize;
      if (a.relocatedSize > 0 && p >= a.relocated && p < a.relocated + a.relocatedSize) {
        plain.Read(p - a.relocated, sector, g.sector);
      } else if (wanted.layout == Layout::kToGo && p < a.relocatedSize) {
        std::memset(sector, 0, g.sector);
        encrypt = false;
      }
      if (encrypt) cipher.Encrypt(sector, p);
    }
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint64_t m = a.metadata[i];
      if (!Overlap(at, size, m, a.metadataSize)) continue;
      Bytes copy = area;
      const bool damage =
          std::find(wanted.damaged.begin(), wanted.damaged.end(), static_cast<int>(i + 1)) != wanted.damaged.end();
      if (damage) copy[damaged] ^= 0x01;
      const std::uint64_t from = std::max(at, m);
      const std::uint64_t to = std::min(at + size, m + a.metadataSize);
      std::memcpy(chunk.data() + (from - at), copy.data() + (from - m), static_cast<std::size_t>(to - from));
    }
    if (at == 0) std::memcpy(chunk.data(), header.data(), header.size());
    // Used space only: OUT gets the sectors PLAIN has written and the
    // volume's own areas, in runs; the rest stays a hole.
    for (std::uint64_t run = 0; run < size;) {
      std::uint64_t end = run;
      auto kept = [&](std::uint64_t s) {
        return !wanted.usedSpaceOnly || special(at + s, g.sector) || !plain.Hole(at + s, g.sector);
      };
      while (end < size && kept(end)) end += g.sector;
      if (end > run) out.Write(at + run, chunk.data() + run, static_cast<std::size_t>(end - run));
      run = end;
      while (run < size && !kept(run)) run += g.sector;
    }
  }

  // The key files, beside OUT.
  for (const Protector& p : made.protectors) {
    if (p.kind == Protection::kStartupKey) {
      const std::string path = Folder(outPath) + "/" + p.id.Text() + ".BEK";
      WriteWhole(path, StartupKeyFile(p, wanted.time));
      made.startupKeyFiles.push_back(path);
    }
    if (p.kind == Protection::kRecoveryPassword && wanted.recoveryKeyFile) {
      const std::string path = Folder(outPath) + "/BitLocker Recovery Key " + p.id.Text() + ".TXT";
      WriteWhole(path, RecoveryKeyText(p));
      made.recoveryKeyFiles.emplace_back(p.id, path);
    }
  }
  return made;
}

// ---- The command line.

const char* CipherName(Cipher cipher) {
  switch (cipher) {
    case Cipher::kCbcElephant128:
      return "cbc-elephant-128";
    case Cipher::kCbcElephant256:
      return "cbc-elephant-256";
    case Cipher::kCbc128:
      return "cbc-128";
    case Cipher::kCbc256:
      return "cbc-256";
    case Cipher::kXts128:
      return "xts-128";
    case Cipher::kXts256:
      return "xts-256";
  }
  return "?";
}

const char* KindName(Protection kind) {
  switch (kind) {
    case Protection::kClearKey:
      return "clear-key";
    case Protection::kTpm:
      return "tpm";
    case Protection::kStartupKey:
      return "startup-key";
    case Protection::kRecoveryPassword:
      return "recovery-password";
    case Protection::kPassword:
      return "password";
  }
  return "?";
}

std::uint64_t Number(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') throw Usage(option + ": not a number: " + text);
  return value;
}

VolumeWanted ParseOptions(int argc, char** argv, std::vector<std::string>& paths) {
  VolumeWanted wanted;
  bool conversionGiven = false;
  bool seedGiven = false;
  std::string options;  // every option, each ended by a zero, for the default seed
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) options += arg + '\0';
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const bool hasValue = equals != std::string::npos;
    const std::string value = hasValue ? arg.substr(equals + 1) : "";
    auto needValue = [&] {
      if (!hasValue) throw Usage(name + " needs a value");
    };
    if (arg.rfind("--", 0) != 0) {
      paths.push_back(arg);
    } else if (name == "--cipher") {
      needValue();
      bool found = false;
      for (Cipher c : {Cipher::kXts128, Cipher::kXts256, Cipher::kCbc128, Cipher::kCbc256, Cipher::kCbcElephant128,
                       Cipher::kCbcElephant256}) {
        if (value == CipherName(c)) wanted.cipher = c, found = true;
      }
      if (!found) throw Usage("--cipher: no cipher " + value);
    } else if (name == "--layout") {
      needValue();
      if (value == "windows10")
        wanted.layout = Layout::kWindows10;
      else if (value == "windows7")
        wanted.layout = Layout::kWindows7;
      else if (value == "vista")
        wanted.layout = Layout::kVista;
      else if (value == "togo")
        wanted.layout = Layout::kToGo;
      else
        throw Usage("--layout: no layout " + value);
    } else if (name == "--recovery-password") {
      if (hasValue) (void)RecoveryKeyMaterial(value);  // checked now, for the message
      wanted.protectors.push_back({Protection::kRecoveryPassword, value});
    } else if (name == "--password") {
      needValue();
      wanted.protectors.push_back({Protection::kPassword, value});
    } else if (arg == "--startup-key") {
      wanted.protectors.push_back({Protection::kStartupKey, ""});
    } else if (arg == "--clear-key") {
      wanted.protectors.push_back({Protection::kClearKey, ""});
    } else if (arg == "--tpm") {
      wanted.protectors.push_back({Protection::kTpm, ""});
    } else if (arg == "--recovery-key-file") {
      wanted.recoveryKeyFile = true;
    } else if (name == "--encrypted-to") {
      needValue();
      wanted.encryptedTo = Number(name, value);
    } else if (name == "--converting") {
      needValue();
      if (value != "encrypting" && value != "decrypting") throw Usage("--converting: encrypting or decrypting");
      wanted.conversion = value == "encrypting" ? Conversion::kEncrypting : Conversion::kDecrypting;
      conversionGiven = true;
    } else if (arg == "--used-space-only") {
      wanted.usedSpaceOnly = true;
    } else if (name == "--damage-copy") {
      needValue();
      const std::uint64_t copy = Number(name, value);
      if (copy < 1 || copy > 3) throw Usage("--damage-copy: 1, 2 or 3");
      wanted.damaged.push_back(static_cast<int>(copy));
    } else if (name == "--metadata-at") {
      needValue();
      std::size_t from = 0;
      for (std::size_t comma; (comma = value.find(',', from)) != std::string::npos; from = comma + 1) {
        wanted.metadataAt.push_back(Number(name, value.substr(from, comma - from)));
      }
      wanted.metadataAt.push_back(Number(name, value.substr(from)));
      if (wanted.metadataAt.size() != 3) throw Usage("--metadata-at: three offsets, A,B,C");
    } else if (name == "--relocated-at") {
      needValue();
      wanted.relocatedAt = Number(name, value);
    } else if (name == "--seed") {
      needValue();
      wanted.seed = Number(name, value);
      seedGiven = true;
    } else if (name == "--time") {
      needValue();
      wanted.time = Number(name, value);
    } else {
      throw Usage("unknown option " + arg);
    }
  }
  if (paths.size() != 2) throw Usage("give PLAIN and OUT");
  if (!seedGiven) {
    const Key256 digest = Sha256(reinterpret_cast<const std::uint8_t*>(options.data()), options.size());
    wanted.seed = 0;
    for (int i = 0; i < 8; ++i)
      wanted.seed |= static_cast<std::uint64_t>(digest[static_cast<std::size_t>(i)]) << (8 * i);
  }
  if (wanted.protectors.empty()) throw Usage("give at least one protector");
  if (wanted.encryptedTo && !conversionGiven) wanted.conversion = Conversion::kEncrypting;
  if (conversionGiven && !wanted.encryptedTo) throw Usage("--converting needs --encrypted-to");
  if (wanted.layout == Layout::kVista && (wanted.encryptedTo || wanted.relocatedAt)) {
    throw Usage("--layout=vista: Vista's metadata records no conversion and relocates nothing");
  }
  if (wanted.time < 116444736000000000ull) throw Usage("--time: a FILETIME after 1970");
  return wanted;
}

void Print(const Made& made, Cipher cipher) {
  const Areas& a = made.areas;
  std::printf("volume %s\n", made.volume.Text().c_str());
  std::printf("cipher %s 0x%04x\n", CipherName(cipher), static_cast<unsigned>(cipher));
  std::printf("sector %u\n", made.sector);
  std::printf("metadata %s %s %s %s\n", Hex(a.metadata[0]).c_str(), Hex(a.metadata[1]).c_str(),
              Hex(a.metadata[2]).c_str(), Hex(a.metadataSize).c_str());
  if (a.relocatedSize > 0) std::printf("relocated %s %s\n", Hex(a.relocated).c_str(), Hex(a.relocatedSize).c_str());
  std::printf("encrypted-to %s\n", Hex(made.encryptedTo).c_str());
  std::printf("state %u %u\n", made.current, made.next);
  std::size_t startupKey = 0;
  for (const Protector& p : made.protectors) {
    std::string secret;
    if (p.kind == Protection::kRecoveryPassword) secret = " " + p.secret;
    if (p.kind == Protection::kStartupKey) secret = " " + made.startupKeyFiles.at(startupKey++);
    std::printf("protector %s %s%s\n", KindName(p.kind), p.id.Text().c_str(), secret.c_str());
  }
  for (const auto& [id, path] : made.recoveryKeyFiles)
    std::printf("recovery-key-file %s %s\n", id.Text().c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  VolumeWanted wanted;
  try {
    wanted = ParseOptions(argc, argv, paths);
  } catch (const Usage& e) {
    std::fprintf(stderr, "%s: %s\nusage: %s [OPTION]... PLAIN OUT (its source's opening comment lists them)\n",
                 kProgram, e.what(), kProgram);
    return 2;
  }
  try {
    const Made made = MakeVolume(wanted, paths[0], paths[1]);
    Print(made, wanted.cipher);
  } catch (const Usage& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return 1;
  }
  return 0;
}
