// The running system's build, for the N rule.
#include "product_key.h"

#include "platform_api.h"

namespace {

constexpr std::uint32_t kAskTheSystem = 0x10000;

}  // namespace

std::uint32_t ResolveBuild(std::uint32_t build) noexcept {
  if (build < kAskTheSystem) return build;
  return (GetVersion() >> 16) & 0xFFFF;
}
