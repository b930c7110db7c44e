// Public product keys that are not licenses of their own: the KMS client
// setup keys, and the default installation keys that only select an
// edition. The table is data/known-keys.tsv, built into the programs.
#ifndef DPID2KEY_KNOWN_KEYS_H
#define DPID2KEY_KNOWN_KEYS_H

enum class KnownKind {
  kKms,      // a KMS client setup key, for machines that activate against a KMS host
  kDefault,  // a default installation key, which only selects the edition
};

// Room for the editions of a key, with their terminating zero.
constexpr int KNOWN_EDITIONS_SIZE = 128;

struct KnownKey {
  KnownKind kind;
  char editions[KNOWN_EDITIONS_SIZE];  // ASCII, such as "Windows 11 Pro / Windows 10 Pro"
};

// Looks up the 29 characters at `key` (no terminating zero needed). Returns
// true and fills `found` when the key is in the table; `found` is untouched
// otherwise.
[[nodiscard]] bool FindKnownKey(const char* key, KnownKey& found) noexcept;

// "kms" or "default", as the JSON output names the kind.
const char* KnownKindName(KnownKind kind) noexcept;

// "KMS client setup" or "default installation", for sentences.
const char* KnownKindText(KnownKind kind) noexcept;

#endif
