// memcom.h - a MEM provider over the heap and a COM provider with one locked
// buffer queue per instance, for the tests that drive rings. Both are
// counted, and what they hand out can be shifted, limited or refused through
// their state records. The providers reach their state through kvxtest::mem
// and kvxtest::com, which a test points at its records before any call; the
// records outlive every instance opened on them. Calls may come from any
// thread: the library's API, ring and loader threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "korvex.h"

namespace kvxtest {

// ---------------------------------------------------------------------------
// MEM
// ---------------------------------------------------------------------------

struct MemState {
  uint32_t misalign = 0;       // bytes the reported address lies after a 4096 boundary
  uint32_t boundary = 512;     // the boundary GetInfo reports
  uint32_t extraReported = 0;  // reported size = asked + this
  std::atomic<int> opens{0};   // successful Opens
  std::atomic<int> closes{0};
  std::atomic<uint32_t> openCount{0};  // instances open now
  // Written by Open under mutex; read by the test when the ring is idle.
  std::mutex mutex;
  std::vector<uint32_t> openSizes;  // the size of every successful Open, in order
  uint32_t lastAsked = 0;
  std::vector<uint8_t*> blocks;  // every block handed out; nullptr once closed
  void* lastRegion = nullptr;    // the last SetRegion's address and size
  uint32_t lastRegionSize = 0;
};

inline MemState* mem;  // the state behind every MEM instance

struct MemInstance {
  uint8_t* block;  // 4096-aligned, asked + extraReported + 8192 bytes at least
  uint32_t asked;
};

inline KVX_INST MemOpen(uint32_t size, uint32_t) {
  const size_t bytes = (size_t{size} + mem->extraReported + 8192 + 4095) & ~size_t{4095};
  auto* block = static_cast<uint8_t*>(std::aligned_alloc(4096, bytes));
  if (block == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(mem->mutex);
    mem->lastAsked = size;
    mem->openSizes.push_back(size);
    mem->blocks.push_back(block);
  }
  mem->opens++;
  mem->openCount++;
  return reinterpret_cast<KVX_INST>(new MemInstance{block, size});
}
inline int32_t MemClose(KVX_INST inst) {
  auto* m = reinterpret_cast<MemInstance*>(inst);
  {
    std::lock_guard<std::mutex> lock(mem->mutex);
    for (auto& b : mem->blocks)
      if (b == m->block) b = nullptr;
  }
  mem->closes++;
  mem->openCount--;
  std::free(m->block);
  delete m;
  return 0;
}
inline int32_t MemGetInfo(KVX_INST inst, MemInfo* info) {
  const auto* m = reinterpret_cast<const MemInstance*>(inst);
  info->address = m->block + mem->misalign;
  info->size = m->asked + mem->extraReported;
  info->boundary = mem->boundary;
  return 0;
}
inline int32_t MemSetRegion(KVX_INST, void* address, uint32_t size, uint32_t) {
  std::lock_guard<std::mutex> lock(mem->mutex);
  mem->lastRegion = address;
  mem->lastRegionSize = size;
  return 0;
}

// All four operations; a set that wants fewer clears them.
inline MemProvider MakeMemProvider(const ProviderId& id, const wchar_t* name) {
  MemProvider p{};
  p.id = id;
  std::wcsncpy(p.name, name, KVX_PROVIDER_NAME_CHARS - 1);
  p.Open = MemOpen;
  p.Close = MemClose;
  p.GetInfo = MemGetInfo;
  p.SetRegion = MemSetRegion;
  return p;
}

// ---------------------------------------------------------------------------
// COM
// ---------------------------------------------------------------------------

// One instance's queue; the instance value is its slot + 1, so that a test
// that fills a file instance by hand may name queue i as instance i + 1.
struct ComQueue {
  std::mutex mutex;
  std::deque<BufferDesc> queue;  // handed, not released
  uint32_t ringSize = 0;
  uint32_t ringPosition = 0;
  uint32_t resets = 0;
  uint32_t capacity = 1000000;  // AddBuffer refuses a buffer beyond this many queued
  uint32_t entries = 0;         // as opened
  bool open = false;            // guarded by ComState::slotMutex
};

constexpr uint32_t kComSlots = 4 * KVX_MAX_STREAMS;

struct ComState {
  ComQueue queues[kComSlots];
  std::mutex slotMutex;                // which slots are open; the open log
  std::atomic<uint32_t> opened{0};     // Open calls, failed ones included
  std::atomic<int> opens{0};           // successful Opens
  std::atomic<int> closes{0};          //
  std::atomic<uint32_t> openCount{0};  // instances open now
  std::atomic<uint32_t> refuseAll{0};  // non-zero: every AddBuffer is refused
  std::atomic<uint32_t> refusals{0};
  std::atomic<uint32_t> blockAdd{0};     // non-zero: AddBuffer waits until it is cleared
  std::atomic<uint32_t> blockedAdds{0};  // AddBuffer calls that waited
  std::atomic<uint32_t> added{0};
  // Non-zero: GetRingPosition fails, as for a producer that has not begun.
  std::atomic<uint32_t> refuseRingPosition{0};
  uint32_t failOpenAt = 0xFFFFFFFFu;  // the n-th Open (0-based) fails
  uint32_t maxEntries = 0xFFFFFFFFu;  // Open refuses more entries than this
  bool limitToEntries = false;        // AddBuffer refuses beyond the entries opened with
  uint8_t streamInfoFill = 0x5A;      // the byte GetStreamInfo fills its 24 bytes with
  uint32_t lastEntries = 0;           // of the last Open call
  std::vector<uint32_t> openEntries;  // entries of every Open call, in order (slotMutex)
  // Every accepted descriptor with its slot, in order (for the tests).
  std::mutex logMutex;
  std::vector<std::pair<uint32_t, BufferDesc>> log;
};

inline ComState* com;  // the state behind every COM instance

inline ComQueue& Queue(KVX_INST inst) { return com->queues[inst - 1]; }

// Opens the lowest free slot with an empty queue.
inline KVX_INST ComOpen(uint32_t entries, void*, uint32_t size, uint32_t, uint32_t) {
  const uint32_t n = com->opened++;
  std::lock_guard<std::mutex> lock(com->slotMutex);
  com->lastEntries = entries;
  com->openEntries.push_back(entries);
  if (n == com->failOpenAt || entries > com->maxEntries) return 0;
  for (uint32_t slot = 0; slot < kComSlots; ++slot) {
    ComQueue& q = com->queues[slot];
    if (q.open) continue;
    std::lock_guard<std::mutex> queueLock(q.mutex);
    q.open = true;
    q.queue.clear();
    q.ringSize = size;
    q.ringPosition = 0;
    q.entries = entries;
    com->opens++;
    com->openCount++;
    return slot + 1;
  }
  return 0;
}
inline int32_t ComClose(KVX_INST inst) {
  {
    std::lock_guard<std::mutex> lock(com->slotMutex);
    Queue(inst).open = false;
  }
  com->closes++;
  com->openCount--;
  return 0;
}
inline int32_t ComReset(KVX_INST inst) {
  std::lock_guard<std::mutex> lock(Queue(inst).mutex);
  Queue(inst).queue.clear();
  Queue(inst).resets++;
  return 0;
}
inline int32_t ComAddBuffer(KVX_INST inst, const BufferDesc* d) {
  if (com->blockAdd.load() != 0) {
    com->blockedAdds++;
    while (com->blockAdd.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (com->refuseAll.load() != 0) {
    com->refusals++;
    return -1;
  }
  ComQueue& q = Queue(inst);
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.queue.size() >= q.capacity ||
      (com->limitToEntries && q.entries != 0 && q.queue.size() >= q.entries)) {
    com->refusals++;
    return -1;
  }
  q.queue.push_back(*d);
  com->added++;
  std::lock_guard<std::mutex> logLock(com->logMutex);
  com->log.emplace_back(static_cast<uint32_t>(inst - 1), *d);
  return 0;
}
inline int32_t ComGetBuffer(KVX_INST inst, uint32_t index, BufferDesc* d) {
  std::lock_guard<std::mutex> lock(Queue(inst).mutex);
  if (index >= Queue(inst).queue.size()) return -1;
  *d = Queue(inst).queue[index];
  return 0;
}
inline int32_t ComReleaseBuffer(KVX_INST inst) {
  std::lock_guard<std::mutex> lock(Queue(inst).mutex);
  if (Queue(inst).queue.empty()) return -1;
  Queue(inst).queue.pop_front();
  return 0;
}
inline int32_t ComSetRingPosition(KVX_INST inst, uint32_t offset) {
  std::lock_guard<std::mutex> lock(Queue(inst).mutex);
  Queue(inst).ringPosition = offset;
  return 0;
}
inline int32_t ComGetRingPosition(KVX_INST inst, uint32_t* offset) {
  if (com->refuseRingPosition.load() != 0) return -1;
  std::lock_guard<std::mutex> lock(Queue(inst).mutex);
  *offset = Queue(inst).ringPosition;
  return 0;
}
// Held span: from the oldest queued buffer forward to the end of the
// furthest one.
inline int32_t ComGetPending(KVX_INST inst, uint32_t* offset, uint32_t* length) {
  ComQueue& q = Queue(inst);
  std::lock_guard<std::mutex> lock(q.mutex);
  if (q.queue.empty()) {
    *offset = 0;
    *length = 0;
    return 0;
  }
  const uint32_t oldest = q.queue.front().ringOffset;
  uint64_t span = 0;
  for (const BufferDesc& d : q.queue) {
    uint64_t o = d.ringOffset;
    if (o < oldest) o += q.ringSize;
    span = std::max<uint64_t>(span, o - oldest + d.length);
  }
  *offset = oldest;
  *length = static_cast<uint32_t>(span);
  return 0;
}
inline int32_t ComGetStreamInfo(KVX_INST, void* info) {
  std::memset(info, com->streamInfoFill, 24);
  return 0;
}

inline ComProvider MakeComProvider(const ProviderId& id, const wchar_t* name) {
  ComProvider p{};
  p.id = id;
  std::wcsncpy(p.name, name, KVX_PROVIDER_NAME_CHARS - 1);
  p.Open = ComOpen;
  p.Close = ComClose;
  p.Reset = ComReset;
  p.AddBuffer = ComAddBuffer;
  p.GetBuffer = ComGetBuffer;
  p.ReleaseBuffer = ComReleaseBuffer;
  p.SetRingPosition = ComSetRingPosition;
  p.GetRingPosition = ComGetRingPosition;
  p.GetPending = ComGetPending;
  p.GetStreamInfo = ComGetStreamInfo;
  return p;
}

}  // namespace kvxtest
