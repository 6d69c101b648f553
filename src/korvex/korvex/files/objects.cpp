// objects.cpp - object lists of FORMAT providers: their extent and their
// order by file position. Pure functions on the caller's list; any thread
// (the plain read and the ring workers).
#include "files/objects.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/common.h"

namespace kvx {

namespace {

constexpr uint32_t kSelectorAll = 10;  // selectors from here on take the whole list

int64_t PositionOf(const ObjectEntry& e) { return JoinPosition(e.positionLow, e.positionHigh); }

// Entries before the terminator, never more than the list holds: a provider
// that filled every entry without a terminator is not read past the list.
uint32_t ListCount(const ObjectEntry* list) {
  uint32_t n = 0;
  while (n < KVX_OBJECT_LIST && list[n].stream != -1) ++n;
  return n;
}

}  // namespace

bool ObjectExtent(const ObjectEntry* list, uint32_t* count, int64_t* lowest, uint32_t* extent,
                  uint32_t* ringOffset, uint32_t ringSize, uint32_t selector) {
  const uint32_t r0 = ringOffset != nullptr ? *ringOffset : 0;
  const uint32_t entries = ListCount(list);
  int64_t low = std::numeric_limits<int64_t>::max();
  int64_t highEnd = 0;
  uint64_t lowRing = UINT64_MAX;  // 64 bits: an offset plus a ring size above 2 GiB
  uint32_t first = 0;
  uint32_t end = entries;
  if (selector < kSelectorAll) {
    // One entry alone, and only one the provider delivered.
    first = selector;
    end = selector < entries ? selector + 1 : selector;
  }
  uint32_t examinedEnd = 0;
  for (uint32_t i = first; i < end; ++i) {
    const int64_t position = PositionOf(list[i]);
    low = std::min(low, position);
    highEnd = std::max(highEnd, position + static_cast<int64_t>(list[i].length));
    if (ringOffset != nullptr) {
      uint64_t o = list[i].ringOffset;
      if (o < r0) o += ringSize;
      lowRing = std::min(lowRing, o);
    }
    examinedEnd = i + 1;
  }
  if (low == std::numeric_limits<int64_t>::max()) {
    *count = 0;
    *lowest = 0;
    *extent = 0;
    if (ringOffset != nullptr) *ringOffset = 0;
    return true;
  }
  *count = examinedEnd;
  *lowest = low;
  // The span in 64 bits: objects far apart may span more than 32 bits hold.
  const uint64_t span = static_cast<uint64_t>(highEnd - low);
  if (span > UINT32_MAX) {
    *extent = 0;
    if (ringOffset != nullptr) *ringOffset = 0;
    return false;
  }
  *extent = static_cast<uint32_t>(span);
  if (ringOffset != nullptr)
    *ringOffset = static_cast<uint32_t>(ringSize != 0 ? lowRing % ringSize : lowRing);
  return true;
}

void SortObjects(ObjectEntry* list) {
  const uint32_t n = ListCount(list);
  if (n < 2) return;
  std::sort(list, list + n, [](const ObjectEntry& a, const ObjectEntry& b) {
    return PositionOf(a) < PositionOf(b);
  });
}

}  // namespace kvx
