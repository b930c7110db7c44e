#include "product_key.h"

#include "platform_api.h"

namespace {

constexpr std::uint32_t kAskTheSystem = 0x10000;

}  // namespace

std::uint32_t ResolveBuild(std::uint32_t build) noexcept {
  if (build < kAskTheSystem) return build;
  return (GetVersion() >> 16) & 0xFFFF;
}

WideBuffer ProductKey(const ProductIdValue& value) noexcept {
  const KeyExtraction extraction = value.ExtractKey(ResolveBuild(value.build));
  if (extraction.outcome != KeyOutcome::kKey) return WideBuffer();

  WideBuffer wide;
  wide.Resize(KEY_TEXT_SIZE);
  if (wide.Storage() == nullptr) return WideBuffer();
  for (std::uint64_t i = 0; i < KEY_TEXT_SIZE; ++i) wide.Storage()[i] = static_cast<WideChar>(extraction.text[i]);
  WideBuffer result;
  result = wide;
  return result;
}
