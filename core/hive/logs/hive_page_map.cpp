#include "hive/logs/hive_page_map.h"

bool HivePageMap::Add(const HivePage& page) noexcept {
  if (page.length == 0) return true;
  if ((count_ + 1) * sizeof page > pages_.Count()) {
    pages_.Resize((2 * count_ + 16) * sizeof page);
    if (pages_.Storage() == nullptr) {
      count_ = 0;
      return false;
    }
  }
  Pages()[count_++] = page;
  return true;
}

bool HivePageMap::Find(std::uint64_t offset, HivePage& run) const noexcept {
  // Kept in the order they were added, the pages need no sorting, which
  // with std::sort and a heap to resolve them cost dpid2key.exe about
  // 2,000 bytes of code.
  std::uint64_t until = ~std::uint64_t{0};  // where a page newer than those seen begins
  for (std::uint64_t i = count_; i-- > 0;) {
    const HivePage& page = Pages()[i];
    if (page.at > offset) {
      if (page.at < until) until = page.at;
    } else if (offset - page.at < page.length) {
      const std::uint64_t end = page.at + page.length;
      run = HivePage{offset, (end < until ? end : until) - offset, page.from + (offset - page.at), page.source};
      return true;
    }
  }
  run = HivePage{offset, until - offset, 0, 0};
  return false;
}
