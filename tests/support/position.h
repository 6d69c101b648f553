// position.h - a 64-bit file position and the two halves the providers'
// calls pass it in (low unsigned, high signed), for the tests' fake providers.
#pragma once

#include <cstdint>

namespace kvxtest {

constexpr int64_t JoinPosition(uint32_t low, int32_t high) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}
constexpr uint32_t PositionLow(int64_t position) {
  return static_cast<uint32_t>(static_cast<uint64_t>(position));
}
constexpr int32_t PositionHigh(int64_t position) {
  return static_cast<int32_t>(static_cast<uint64_t>(position) >> 32);
}

static_assert(JoinPosition(PositionLow(-2), PositionHigh(-2)) == -2);
static_assert(JoinPosition(PositionLow(int64_t{5} << 32 | 7), PositionHigh(int64_t{5} << 32 | 7)) ==
              (int64_t{5} << 32 | 7));

}  // namespace kvxtest
