// ringstate.cpp - bookkeeping of one ring worker run: the Asy Ring of
// asynchronous requests, the read history of skipped ranges, and the small
// computations of the workers (held span, request end, chunk size).
// Called by the ring worker thread of one ring (HeldSpan also by the
// multi-file loader); nothing here takes a lock.
#include "ring/asy.h"

#include <cstring>

#include "core/common.h"
#include "core/locks.h"
#include "core/providers.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "files/objects.h"

namespace kvx {

namespace {

// Longest wait for the oldest request while every slot is taken.
constexpr uint32_t kAsyOverflowWaitMs = 10;
// A full ring is reported once it has waited this long: a busy machine
// delays a completion by a few wait steps without anything being stuck.
constexpr uint32_t kAsyOverflowReportMs = 100;
static_assert(kAsySlots <= platform::kMaxWaitEvents && kAsySlots <= 32,
              "the slots' events are tested at once, one bit each");

// Events of asynchronous reads that a worker run of a file instance left
// outstanding: the provider may still write into the ring memory and signal
// the event. Touched only by the one thread that works on the file instance
// (its ring thread or loader, or its closer once that thread has ended).
struct OutstandingReads {
  uint32_t count;
  // A read outstanding when the table was full: its event was not kept, so
  // the instance counts as reading until it is forgotten.
  bool untracked;
  platform::Event events[kAsySlots * 4];
};
OutstandingReads outstanding[kMaxFileInstances];

void RetireHead(AsyRing* ring) {
  ring->head = (ring->head + 1) % ring->capacity;
  ring->count -= 1;
}

bool Stopped(const AsyRing* ring) {
  return (ring->abort != nullptr && ring->abort->load(std::memory_order_acquire) != 0) ||
         (ring->stop != nullptr && ring->stop->load(std::memory_order_acquire) != 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Asy Ring
// ---------------------------------------------------------------------------

bool AsyInit(AsyRing* ring) {
  ring->head = 0;
  ring->count = 0;
  ring->pending = 0;
  ring->capacity = kAsySlots;
  ring->waitThreshold = kAsyWaitThreshold;
  ring->timedOut = 0;
  ring->owner = kAsyNoOwner;
  ring->abort = nullptr;
  ring->stop = nullptr;
  ring->io = nullptr;
  ring->ioInstance = 0;
  ring->failure = KVX_OK;
  for (uint32_t i = 0; i < kAsySlots; ++i) {
    ring->slots[i] = AsySlot{};
    ring->events[i] = platform::EventCreate(false);
    if (ring->events[i] == 0) {
      for (uint32_t k = 0; k < i; ++k) platform::EventClose(ring->events[k]);
      return false;
    }
  }
  return true;
}

bool AsyTryTake(platform::Event event) {
  if (!platform::EventIsSet(event)) return false;
  platform::EventReset(event);
  return true;
}

bool AsyCheck4Finished(AsyRing* ring, bool waitAll) {
  bool completedInTime = true;
  if (ring->pending >= ring->waitThreshold) {
    if (platform::EventWaitAny(ring->events, ring->capacity, kAsyTimeoutMs) ==
        platform::kWaitTimeout) {
      wPrintf(kLogModule, 1, L"KVX: AsyCheck4Finished wait timeout!!\n\r");
      completedInTime = false;
    }
  }
  for (;;) {
    bool inOrder = true;
    const uint32_t h = ring->head;
    const uint32_t n = ring->count;
    // One test of all events for the pass, not one system call per slot.
    const uint32_t signalled =
        ring->pending != 0 ? platform::EventsSignalled(ring->events, ring->capacity) : 0;
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t index = (h + k) % ring->capacity;
      AsySlot& slot = ring->slots[index];
      if (slot.busy != 0) {
        const platform::Event event = ring->events[index];
        if ((signalled >> index & 1u) != 0 && platform::EventReset(event)) {
          slot.busy = 0;
          if (ring->pending == 0) {
            wPrintf(kLogModule, 0, L"KVX: asy internal error 1\n\r");
          } else {
            ring->pending -= 1;
          }
          // The request's own result, before any of its bytes count.
          const int32_t result =
              ring->io != nullptr ? IoAsyncResult(ring->io, ring->ioInstance, event) : KVX_OK;
          if (result != KVX_OK) {
            slot.failed = 1;
            if (ring->failure == KVX_OK) ring->failure = result;
            inOrder = false;
          } else if (inOrder) {
            RetireHead(ring);
          }
        } else {
          inOrder = false;
        }
      } else if (inOrder && slot.failed == 0) {
        RetireHead(ring);
      } else {
        inOrder = false;
      }
    }
    if (ring->pending == 0 || !waitAll) return completedInTime;
    if (platform::EventWaitAny(ring->events, ring->capacity, kAsyTimeoutMs) ==
        platform::kWaitTimeout) {
      // The outstanding requests are given up, not forgotten: their slots
      // stay busy so that no data they cover counts as read and their ring
      // memory is not reused before the provider signals them.
      wPrintf(kLogModule, 1, L"KVX: AsyCheck4Finished wait timeout!!\n\r");
      ring->timedOut = 1;
      return false;
    }
  }
}

uint32_t AsyAdd(AsyRing* ring, uint32_t ringOffset, uint32_t length) {
  const uint32_t since = platform::TickCount();
  while (ring->count >= ring->capacity) {
    if (Stopped(ring) || ring->timedOut != 0) return kAsyNoSlot;
    // Every slot is taken: the oldest request frees the next one (slots
    // retire in order). Waiting for it is normal back-pressure; only a ring
    // that has waited kAsyOverflowReportMs is reported, on every step after.
    const uint32_t head = ring->head;
    if (ring->slots[head].busy != 0 &&
        platform::EventWait(ring->events[head], kAsyOverflowWaitMs) != 0) {
      const uint32_t waited = platform::TickCount() - since;
      if (waited >= kAsyOverflowReportMs) {
        wPrintf(kLogModule, 1, L"KVX: WARNING: Asy Ring overflow! waiting ...\n\r");
      }
      // Until the Asy Ring's own time-out, only the oldest request can
      // free a slot: wait for it again.
      if (waited < kAsyTimeoutMs) continue;
    }
    if (!AsyCheck4Finished(ring, false) && ring->count >= ring->capacity) {
      // No request completed for 2000 ms while every slot is taken.
      ring->timedOut = 1;
      return kAsyNoSlot;
    }
  }
  const uint32_t slot = (ring->head + ring->count) % ring->capacity;
  ring->slots[slot].busy = 1;
  ring->slots[slot].ringOffset = ringOffset;
  ring->slots[slot].length = length;
  ring->pending += 1;
  ring->count += 1;
  return slot;
}

void AsyClose(AsyRing* ring) {
  for (uint32_t i = 0; i < kAsySlots; ++i) {
    if (ring->slots[i].busy == 0) {
      platform::EventClose(ring->events[i]);
    } else if (ring->owner < kMaxFileInstances) {
      OutstandingReads& o = outstanding[ring->owner];
      if (o.count == kAsySlots * 4) AsyOutstanding(ring->owner);  // drops completed ones
      if (o.count < kAsySlots * 4) {
        o.events[o.count++] = ring->events[i];
      } else if (!o.untracked) {
        o.untracked = true;
        wPrintf(kLogModule, 1, L"KVX: too many outstanding asynchronous reads, event kept\n\r");
      }
    }
    ring->events[i] = 0;
    ring->slots[i] = AsySlot{};
  }
  ring->head = ring->count = ring->pending = 0;
}

uint32_t AsyReadyBytes(const AsyRing* ring, uint32_t ringPosition, uint32_t ringSize,
                       uint32_t fill) {
  if (ring->count == 0) return fill;
  uint64_t offset = ring->slots[ring->head].ringOffset;
  if (offset < ringPosition) offset += ringSize;
  const uint64_t ready = offset - ringPosition;
  return ready < fill ? static_cast<uint32_t>(ready) : fill;
}

uint32_t AsyOutstanding(uint32_t fileInstanceIndex) {
  if (fileInstanceIndex >= kMaxFileInstances) return 0;
  OutstandingReads& o = outstanding[fileInstanceIndex];
  uint32_t kept = 0;
  for (uint32_t i = 0; i < o.count; ++i) {
    if (platform::EventIsSet(o.events[i])) {
      platform::EventClose(o.events[i]);
    } else {
      o.events[kept++] = o.events[i];
    }
  }
  o.count = kept;
  // An untracked read may still write into the ring memory.
  return kept + (o.untracked ? 1 : 0);
}

void AsyForgetOutstanding(uint32_t fileInstanceIndex) {
  if (fileInstanceIndex >= kMaxFileInstances) return;
  outstanding[fileInstanceIndex].count = 0;
  outstanding[fileInstanceIndex].untracked = false;
}

// ---------------------------------------------------------------------------
// Read history
// ---------------------------------------------------------------------------

void HistoryInit(ReadHistory* history) { std::memset(history, 0, sizeof(*history)); }

void HistoryAdd(ReadHistory* history, int64_t position, uint32_t length) {
  history->positions[history->next] = position;
  history->lengths[history->next] = length;
  history->next = history->next + 1 >= kHistoryEntries ? 0 : history->next + 1;
}

bool HistoryOverlaps(const ReadHistory* history, int64_t position, uint32_t length) {
  uint32_t i = history->next;
  for (uint32_t walked = 0; walked < kHistoryEntries; ++walked) {
    i = i == 0 ? kHistoryEntries - 1 : i - 1;
    if (history->lengths[i] == 0) return false;
    if (history->positions[i] + history->lengths[i] <= position) return false;
    if (history->positions[i] < position + length) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Worker computations
// ---------------------------------------------------------------------------

void HeldSpan(uint32_t fileInstanceIndex, uint32_t ringPosition, uint32_t ringSize,
              uint32_t* oldestOffset, uint32_t* extent) {
  *oldestOffset = 0xFFFFFFFFu;
  *extent = 0;
  if (fileInstanceIndex >= kMaxFileInstances || ringSize == 0) return;
  const FileInstance& f = FIArr[fileInstanceIndex];
  if (f.comProvider == nullptr) return;
  // Offsets are measured forward from ringPosition, so they may reach twice
  // the ring size: 64-bit arithmetic.
  uint64_t oldest = UINT64_MAX;
  uint64_t span = 0;
  // Every COM instance the ring opened counts, not only the streams of the
  // file playing now: a multi-file ring's earlier file may have had more.
  for (const KVX_INST com : f.comInstance) {
    if (com == 0) continue;
    uint32_t o32 = 0;
    uint32_t n = 0;
    ComGetPending(f.comProvider, com, &o32, &n);
    if (n == 0) continue;
    uint64_t o = o32;
    if (o < ringPosition) o += ringSize;
    if (o < oldest) {
      span = span == 0 ? n : span + (oldest - o);
      oldest = o;
    }
    if (o + n > oldest + span) span = o + n - oldest;
  }
  if (oldest == UINT64_MAX) return;
  *oldestOffset = static_cast<uint32_t>(oldest % ringSize);
  *extent = span > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(span);
}

int64_t RequestEnd(uint32_t fileInstanceIndex, const void* request, uint32_t count,
                   bool* available) {
  if (available != nullptr) *available = true;
  if (fileInstanceIndex >= kMaxFileInstances || count == 0) return 0;
  FileInstance& f = FIArr[fileInstanceIndex];
  ObjectEntry list[KVX_OBJECT_LIST];
  list[0].stream = -1;
  const int32_t result =
      FormatGetObjects(f.formatProvider, f.formatInstance, request, count - 1, list);
  list[KVX_OBJECT_LIST - 1].stream = -1;  // never read past the 40 entries
  if (result == KVX_ERR_NOT_AVAILABLE && available != nullptr) *available = false;
  if (result != KVX_OK && result != KVX_ERR_NOT_AVAILABLE) {
    // The request's end is unknown: the request ends here, with a failure.
    f.lastError.store(KVX_ERR_READ, std::memory_order_relaxed);
    return 0;
  }
  uint32_t objects = 0;
  int64_t lowest = 0;
  uint32_t extent = 0;
  ObjectExtent(list, &objects, &lowest, &extent, nullptr, 0, 0xFFFFFFFFu);
  const uint64_t granule = f.ringGranule != 0 ? f.ringGranule : 1;
  return RoundUp(lowest + static_cast<int64_t>(extent), granule);
}

uint32_t ChunkSize(uint32_t size, uint64_t granule) {
  if (size == 0) return 1;
  uint32_t power = 1;
  while (power <= size / 2) power <<= 1;
  return power < granule ? static_cast<uint32_t>(granule) : power;
}

}  // namespace kvx
