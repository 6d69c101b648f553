// ringstate.h - bookkeeping of one ring worker run: the Asy Ring of up to 20
// asynchronous requests, the read history, and the small ring computations.
// An AsyRing and a ReadHistory belong to one worker run on one thread; only
// their events are signalled from the IO provider's threads.
#pragma once

#include <cstdint>

#include "korvex.h"
#include "platform/platform.h"

namespace kvx {

constexpr uint32_t kAsySlots = 20;
constexpr uint32_t kAsyWaitThreshold = 10;
constexpr uint32_t kAsyTimeoutMs = 2000;
constexpr uint32_t kHistoryEntries = 200;

struct AsySlot {
  uint32_t busy;  // 1 while the completion is not collected
  uint32_t ringOffset;
  uint32_t length;
};

struct AsyRing {
  uint32_t head;     // slot of the oldest registered request
  uint32_t count;    // registered slots from head, not yet retired; <= capacity
  uint32_t capacity; // kAsySlots
  uint32_t waitThreshold;
  uint32_t pending;  // slots with busy == 1
  AsySlot slots[kAsySlots];
  platform::Event events[kAsySlots];
};

struct ReadHistory {
  uint32_t next;
  int64_t positions[kHistoryEntries];
  uint32_t lengths[kHistoryEntries];  // 0 = empty entry
};

bool AsyInit(AsyRing* ring);
uint32_t AsyAdd(AsyRing* ring, uint32_t ringOffset, uint32_t length);
void AsyCheck4Finished(AsyRing* ring, bool waitAll);
void AsyClose(AsyRing* ring);
bool AsyTryTake(platform::Event event);

void HistoryInit(ReadHistory* history);
void HistoryAdd(ReadHistory* history, int64_t position, uint32_t length);
bool HistoryOverlaps(const ReadHistory* history, int64_t position, uint32_t length);

// Ring span the COM instances of file instance index still hold.
void HeldSpan(uint32_t fileInstanceIndex, uint32_t ringPosition, uint32_t ringSize,
              uint32_t* oldestOffset, uint32_t* extent);
// File position up to which a read request of count frames needs data.
int64_t RequestEnd(uint32_t fileInstanceIndex, const void* request, uint32_t count);
// Power-of-two chunk size for size and granule.
uint32_t ChunkSize(uint32_t size, uint64_t granule);

}  // namespace kvx
