// Following a kxf file while it is recorded: the clock stamp kvx record puts
// at the start of its objects, and the follower of kvx read --follow.
#ifndef KVX_TOOL_FOLLOW_H
#define KVX_TOOL_FOLLOW_H

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "common.h"

namespace kvxtool {

// Seconds on the wall clock, which recorder and follower share.
inline double WallClock() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// An object of kvx record starts with these 8 bytes and the wall clock in
// microseconds (little-endian) when its frame was produced.
constexpr char kClockStamp[8] = {'k', 'v', 'x', 'c', 'l', 'o', 'c', 'k'};
constexpr uint32_t kClockStampBytes = 16;

inline void StampObject(uint8_t* data, uint32_t length, double stamp) {
  if (length < kClockStampBytes) return;
  const uint64_t us = static_cast<uint64_t>(stamp * 1e6);
  std::memcpy(data, kClockStamp, sizeof kClockStamp);
  for (int i = 0; i < 8; ++i) data[8 + i] = static_cast<uint8_t>(us >> (8 * i));
}

// The stamp of a taken buffer, when it has one.
inline bool ObjectStamp(const TakenBuffer& b, double* stamp) {
  uint8_t head[kClockStampBytes];
  uint32_t have = 0;
  for (int piece = 0; piece < 2 && have < kClockStampBytes; ++piece) {
    const uint32_t n = std::min(b.length[piece], kClockStampBytes - have);
    if (n != 0) std::memcpy(head + have, b.data[piece], n);
    have += n;
  }
  if (have < kClockStampBytes || std::memcmp(head, kClockStamp, sizeof kClockStamp) != 0)
    return false;
  uint64_t us = 0;
  for (int i = 7; i >= 0; --i) us = (us << 8) | head[8 + i];
  *stamp = static_cast<double>(us) * 1e-6;
  return true;
}

struct FollowOptions {
  std::string file;
  uint32_t ringSize = 64u << 20;
  uint32_t timeoutMs = 10000;  // the writer counts as gone after this without a frame
  bool verify = false;
  bool json = false;
  const char* command = "read";
};

// Reads every frame of a kxf file through a read ring as it is recorded,
// until the recording ends (the file is closed, or no frame came for the
// time-out); prints the summary with the latency behind the recorder.
void FollowFile(const FollowOptions& o);

// kvx bench --follow: a recording at 50 fps followed by another kvx, at the
// default rhythm and at a rhythm of 2 frames; prints the latency figures.
void BenchFollow(bool json);

}  // namespace kvxtool

#endif  // KVX_TOOL_FOLLOW_H
