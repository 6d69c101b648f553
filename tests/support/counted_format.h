// counted_format.h - a FORMAT provider for the tests that drive ring workers:
// GetObjects answers from a table of frames (and can answer -14 from a
// frame on, or fail one frame), PutObjects records every list it is given.
// Every call is counted. The operations reach their state through
// kvxtest::format, which a test points at its record before any call; each
// set of tests composes its own provider record from these operations.
// Calls may come from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "korvex.h"
#include "support/position.h"

namespace kvxtest {

struct FrameObject {
  int32_t stream;
  int64_t position;
  uint32_t length;
};

// The host's request record of a read: frames first .. of the table.
struct FrameRequest {
  uint32_t first;
};

// Tag of frame f: f * 16 (so that tag + frame index of a repeated frame is
// recognisable); user: the object's index in the frame table, as f * 64 + k.
constexpr uint32_t TagOf(uint32_t frame) { return frame * 16; }
constexpr uint32_t UserOf(uint32_t frame, uint32_t k) { return frame * 64 + k; }

// One PutObjects call as the provider saw it.
struct PutCall {
  uint32_t frame;
  const void* request;
  std::vector<ObjectEntry> objects;  // up to the terminator
  bool terminated;                   // a terminator within the 40 entries
  const void* memory;
  uint32_t size;
  uint32_t boundary;
};

struct FormatState {
  // Read side: written by the test before the worker runs.
  std::vector<std::vector<FrameObject>> frames;
  uint32_t objectSize = 4096;
  uint32_t streamCount = 2;
  std::atomic<uint32_t> available{0xFFFFFFFFu};  // frames from here on answer -14
  uint32_t failFrame = 0xFFFFFFFFu;              // this frame answers -1
  std::atomic<uint32_t> calls{0};                // GetObjects calls
  std::atomic<uint32_t> notAvailable{0};         // answers of -14
  std::atomic<uint32_t> openCount{0};            // instances open now
  // Write side: every PutObjects call, in order, and the position each
  // object's user value was announced at; guarded by mu.
  std::mutex mu;
  std::vector<PutCall> puts;
  std::map<uint32_t, int64_t> positionOfUser;
};

inline FormatState* format;  // the state behind every FORMAT instance

constexpr KVX_INST kFormatInstance = 7;  // what Open returns

inline KVX_INST FormatOpen(const wchar_t*, uint32_t, const IoProvider*, KVX_INST, uint32_t) {
  format->openCount++;
  return kFormatInstance;
}
inline int32_t FormatClose(KVX_INST) {
  format->openCount--;
  return 0;
}
inline int32_t FormatGetObjects(KVX_INST, const void* request, uint32_t frame,
                                ObjectEntry* objects) {
  format->calls++;
  const uint32_t f = static_cast<const FrameRequest*>(request)->first + frame;
  if (f == format->failFrame) return -1;
  if (f >= format->available.load() || f >= format->frames.size()) {
    format->notAvailable++;
    return KVX_ERR_NOT_AVAILABLE;
  }
  uint32_t k = 0;
  for (const FrameObject& o : format->frames[f]) {
    ObjectEntry& e = objects[k];
    e.stream = o.stream;
    e.positionLow = static_cast<uint32_t>(o.position);
    e.positionHigh = kvxtest::PositionHigh(o.position);
    e.ringOffset = 0;
    e.length = o.length;
    e.tag = TagOf(f);
    e.user = UserOf(f, k);
    ++k;
  }
  objects[k].stream = -1;
  return 0;
}
inline int32_t FormatGetInfo(KVX_INST, FormatInfo* info) {
  std::memset(info, 0, sizeof(*info));
  info->word0 = 0xA0;
  info->word1 = 0xA1;
  info->objectSize = format->objectSize;
  info->streamCount = format->streamCount;
  for (uint32_t i = 0; i < KVX_MAX_STREAMS; ++i) info->streamWords[i] = 0xB0 + i;
  return 0;
}
inline int32_t FormatPutObjects(KVX_INST, const void* request, uint32_t frame,
                                const ObjectEntry* objects, const void* memory, uint32_t size,
                                uint32_t boundary) {
  std::lock_guard<std::mutex> lock(format->mu);
  PutCall call{frame, request, {}, false, memory, size, boundary};
  for (uint32_t i = 0; i < KVX_OBJECT_LIST; ++i) {
    if (objects[i].stream == -1) {
      call.terminated = true;
      break;
    }
    call.objects.push_back(objects[i]);
    format->positionOfUser[objects[i].user] =
        JoinPosition(objects[i].positionLow, objects[i].positionHigh);
  }
  format->puts.push_back(std::move(call));
  return 0;
}

}  // namespace kvxtest
