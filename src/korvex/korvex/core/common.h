// common.h - small helpers shared by every subsystem of the library: 64-bit
// positions in two halves, rounding to power-of-two boundaries, the module
// number of the library's messages. Pure functions; any thread.
#pragma once

#include <cstdint>

#include "pellax.h"

namespace kvx {

// Module number of the library's diagnostics (wPrintf).
constexpr int kLogModule = 2;

// A mem access boundary above this is warned about at open.
constexpr uint32_t kMemBoundaryWarning = 4096;

// Joins the two halves of a 64-bit file position (low half first, high half
// signed) into one signed value.
constexpr int64_t JoinPosition(uint32_t low, int32_t high) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}

// Splits a signed 64-bit position into its halves.
constexpr void SplitPosition(int64_t position, uint32_t* low, int32_t* high) {
  *low = static_cast<uint32_t>(static_cast<uint64_t>(position));
  *high = static_cast<int32_t>(static_cast<uint64_t>(position) >> 32);
}

// Rounds down to a multiple of boundary, a power of two (clears the low bits).
constexpr int64_t RoundDown(int64_t value, uint64_t boundary) {
  return static_cast<int64_t>(static_cast<uint64_t>(value) & ~(boundary - 1));
}
constexpr uint64_t RoundDown(uint64_t value, uint64_t boundary) { return value & ~(boundary - 1); }
constexpr uint32_t RoundDown32(uint32_t value, uint32_t boundary) {
  return value & ~(boundary - 1);
}

// Rounds up to a multiple of boundary, a power of two: the value itself when
// it is a multiple, else (value + boundary) with the low bits cleared.
constexpr int64_t RoundUp(int64_t value, uint64_t boundary) {
  return (static_cast<uint64_t>(value) & (boundary - 1)) == 0
             ? value
             : RoundDown(static_cast<int64_t>(static_cast<uint64_t>(value) + boundary), boundary);
}
constexpr uint64_t RoundUp(uint64_t value, uint64_t boundary) {
  return (value & (boundary - 1)) == 0 ? value : (value + boundary) & ~(boundary - 1);
}

constexpr bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace kvx
