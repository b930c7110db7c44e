// Arbitrary value bytes, sizes, read outcomes and builds through
// ProductKey(), and arbitrary arguments to DecodeProductKey:
// on every input the value's bytes stay as they were and the result is
// either no key or 29 characters in the key's layout. Arbitrary bytes as a
// firmware key table: a key found is a well-formed key. And findings made
// from arbitrary bytes, printed in every form: the JSON is always valid
// ASCII JSON, whatever the product id, OEM id and reason hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <string>

#include "findings/finding.h"
#include "firmware/msdm.h"
#include "json_check.h"
#include "key/product_key_decoder.h"
#include "product_key.h"
#include "report/report.h"

namespace {

struct Input {
  const std::uint8_t* bytes;
  std::size_t size;

  std::uint32_t Take32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4 && size > 0; ++i, ++bytes, --size) v |= static_cast<std::uint32_t>(*bytes) << (8 * i);
    return v;
  }
  std::uint8_t Take8() { return static_cast<std::uint8_t>(size > 0 ? (--size, *bytes++) : 0); }
};

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsKeySymbol(WideChar c) {
  if (c == 'N') return true;
  for (const char* s = PRODUCT_KEY_SYMBOLS; *s != 0; ++s) {
    if (c == static_cast<WideChar>(*s)) return true;
  }
  return false;
}

void CheckKeyText(const WideBuffer& key) {
  if (key.Storage() == nullptr) {
    Require(key.Count() == 0);
    return;
  }
  Require(key.Count() == 32);
  const WideChar* text = key.Storage();
  int nCount = 0;
  for (int i = 0; i < 29; ++i) {
    if (i % 6 == 5) {
      Require(text[i] == '-');
    } else {
      Require(IsKeySymbol(text[i]));
      nCount += text[i] == 'N';
    }
  }
  Require(nCount <= 1);
  for (int i = 29; i < 32; ++i) Require(text[i] == 0);
}

void FuzzProductKey(Input in) {
  const std::uint8_t flags = in.Take8();
  const std::uint32_t build = in.Take32();
  const std::uint32_t size = in.Take32();

  ProductIdValue value;
  value.readOk = (flags & 1) != 0;
  value.build = (flags & 2) != 0 ? build : build & 0xFFFF;
  value.data.Resize(in.size);
  if (in.size > 0) {
    if (value.data.Storage() == nullptr) return;
    std::memcpy(value.data.Storage(), in.bytes, in.size);
  }
  // Mostly the value's own length; sometimes anything at all.
  value.dataSize = (flags & 4) != 0 ? size : static_cast<DWORD>(in.size);
  const std::vector<std::uint8_t> before(value.data.Storage(), value.data.Storage() + value.data.Count());

  CheckKeyText(ProductKey(value));

  // A key field of zeros (but for the N flag) is never a key, and is the
  // only field that is called blank.
  const KeyExtraction extraction = value.ExtractKey(value.build & 0xFFFF);
  if (extraction.outcome == KeyOutcome::kKey || extraction.outcome == KeyOutcome::kBlank) {
    const std::uint8_t* field = value.data.Storage() + KeyOffset(value.data);
    bool blank = (field[KEY_FIELD_BYTES - 1] & ~N_FLAG) == 0;
    for (std::uint64_t i = 0; i + 1 < KEY_FIELD_BYTES; ++i) blank = blank && field[i] == 0;
    Require(blank == (extraction.outcome == KeyOutcome::kBlank));
  }

  Require(value.data.Count() == before.size());
  Require(before.empty() || std::memcmp(value.data.Storage(), before.data(), before.size()) == 0);
}

void FuzzDecoder(Input in) {
  const std::uint64_t textSize = in.Take8() % 40;
  const std::uint64_t keyOffset = in.Take32() % 2048;
  const std::uint32_t build = in.Take32() & 0x1FFFF;
  const std::vector<std::uint8_t> blob(in.bytes, in.bytes + in.size);
  const std::vector<std::uint8_t> before = blob;
  // Guard bytes on both sides of the text catch a write outside it.
  std::uint8_t text[64];
  std::memset(text, 0xEE, sizeof text);
  const bool ok =
      DecodeProductKey(blob.data(), blob.size(), reinterpret_cast<char*>(text + 16), textSize, keyOffset, build);
  Require(blob == before);
  for (int i = 0; i < 16; ++i) Require(text[i] == 0xEE);
  for (std::uint64_t i = 16 + textSize; i < sizeof text; ++i) Require(text[i] == 0xEE);
  if (ok) Require(textSize == KEY_TEXT_SIZE && text[16 + 29] == 0);
}

void FuzzMsdm(Input in) {
  const MsdmKey parsed = ParseMsdm(in.size > 0 ? in.bytes : nullptr, in.size);
  Require(std::strlen(parsed.oemId) <= 6);
  if (parsed.result == MsdmResult::kKey) {
    Require(IsProductKeyText(parsed.key, std::strlen(parsed.key)));
  } else {
    Require(parsed.key[0] == 0 && !parsed.checksumWrong);
  }
}

FileError Collect(void* into, const char* text, std::size_t size) {
  static_cast<std::string*>(into)->append(text, size);
  return FileError::kNone;
}

void FuzzReport(Input in) {
  const std::uint8_t forms = in.Take8();
  const std::size_t split = in.size == 0 ? 0 : in.Take8() % (in.size + 1);
  ProductIdValue value;
  value.readOk = true;
  value.build = 19045;
  value.data.Resize(split < 8 ? 8 : split);
  if (value.data.Storage() == nullptr) return;
  if (split > 0) std::memcpy(value.data.Storage(), in.bytes, split);
  value.dataSize = static_cast<DWORD>(split);
  const std::uint8_t* rest = in.bytes + split;
  const std::size_t restSize = in.size - split;

  Findings findings;
  findings.installed = ValueFinding(value, value.build);
  findings.firmware = FirmwareFinding(restSize > 0 ? rest : nullptr, restSize);
  if ((forms & 1) != 0 && findings.firmware.state == FindingState::kKey) {
    // A table's OEM id of any bytes, beside its key.
    for (std::size_t i = 0; i < 6 && i < restSize; ++i) findings.firmware.oemId[i] = static_cast<char>(rest[i] | 1);
  }
  const std::string reason(reinterpret_cast<const char*>(rest), restSize);
  findings.previous = NoKeyFinding((forms & 2) != 0 ? FindingState::kNoKey : FindingState::kUnreadable, reason.c_str());

  for (OutputForm form : {OutputForm::kJson, OutputForm::kAll, OutputForm::kLine}) {
    std::string out;
    std::string err;
    const ReportStyle style{"dpid2key", (forms & 8) != 0 ? "hint" : nullptr};
    const int status = WriteReport(findings, form, style, TextSink{Collect, &out}, TextSink{Collect, &err});
    Require(status >= 0 && status <= 2);
    if (form == OutputForm::kJson) Require(IsAsciiJson(out) && err.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Input in{data + 1, size - 1};
  switch (data[0] % 4) {
    case 0:
      FuzzProductKey(in);
      break;
    case 1:
      FuzzDecoder(in);
      break;
    case 2:
      FuzzMsdm(in);
      break;
    default:
      FuzzReport(in);
      break;
  }
  return 0;
}
