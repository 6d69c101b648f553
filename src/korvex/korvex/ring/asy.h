// ringstate.h - bookkeeping of one ring worker run: the Asy Ring of up to 20
// asynchronous requests, the read history, and the small ring computations.
// An AsyRing and a ReadHistory belong to one worker run on one thread; only
// their events are signalled from the IO provider's threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "korvex.h"
#include "platform/platform.h"

namespace kvx {

constexpr uint32_t kAsySlots = 20;
constexpr uint32_t kAsyWaitThreshold = 10;
constexpr uint32_t kAsyTimeoutMs = 2000;
constexpr uint32_t kHistoryEntries = 200;
// AsyAdd's answer when no slot could be registered (abort, stop or a stall).
constexpr uint32_t kAsyNoSlot = 0xFFFFFFFFu;
// AsyRing::owner of a ring that belongs to no file instance.
constexpr uint32_t kAsyNoOwner = 0xFFFFFFFFu;

struct AsySlot {
  uint32_t busy;  // 1 while the completion is not collected
  uint32_t ringOffset;
  uint32_t length;
  uint32_t failed;  // 1: collected, and the provider reported the request failed
};

// Invariants: count <= capacity; pending == number of slots with busy 1; the
// registered slots are head, head + 1, ... (mod capacity) in registration
// order, so slots[head].ringOffset is the oldest request not yet retired.
// A request that has not completed is never forgotten: its slot stays busy
// (and its event open) until the provider signals it; when a worker run ends
// with such slots AsyClose hands their events to the owner's file instance
// (see AsyOutstanding).
struct AsyRing {
  uint32_t head;      // slot of the oldest registered request
  uint32_t count;     // registered slots from head, not yet retired; <= capacity
  uint32_t capacity;  // kAsySlots
  uint32_t waitThreshold;
  uint32_t pending;   // slots with busy == 1
  uint32_t timedOut;  // 1 once a wait for completions ran out with requests outstanding
  uint32_t owner;     // file instance index, or kAsyNoOwner
  // Optional words that end AsyAdd's wait for a free slot when non-zero
  // (the file instance's abortRequest, the ring's stop flag).
  const std::atomic<uint32_t>* abort;
  const std::atomic<uint32_t>* stop;
  // Optional: the IO instance the requests go to. With it, every collected
  // completion is checked with the provider's AsyncResult; a failed request
  // sets failure and stays registered, so that its bytes and the ones after
  // them never count as ready (AsyReadyBytes).
  const IoProvider* io;
  KVX_INST ioInstance;
  int32_t failure;  // the first failure AsyncResult reported, or 0
  AsySlot slots[kAsySlots];
  platform::Event events[kAsySlots];
};

struct ReadHistory {
  uint32_t next;
  int64_t positions[kHistoryEntries];
  uint32_t lengths[kHistoryEntries];  // 0 = empty entry
};

// Empties the ring and creates its 20 events (not signalled). owner, abort
// and stop start as none. False (nothing left open) when an event could not
// be created.
bool AsyInit(AsyRing* ring);
// Registers a request; the slot whose event the caller gives to the IO
// provider. While all slots are taken it waits for the oldest request, 10 ms
// at a time, and collects completions; "Asy Ring overflow" is logged for each
// step in which the oldest request did not complete once the call has waited
// 100 ms. It gives up with kAsyNoSlot when *abort or
// *stop becomes non-zero, or when a 2000 ms wait saw no request complete (timedOut is then 1).
uint32_t AsyAdd(AsyRing* ring, uint32_t ringOffset, uint32_t length);
// Collects finished requests and retires them in registration order; with
// waitAll until none is pending. False when a 2000 ms wait ran out: with
// waitAll the outstanding slots stay registered and timedOut becomes 1.
bool AsyCheck4Finished(AsyRing* ring, bool waitAll);
// Closes the events of collected slots. The events of requests still
// outstanding are handed to the owner's file instance (or, without owner,
// left open): they stay valid until the provider signals them.
void AsyClose(AsyRing* ring);
// True if the event was signalled (it is then reset); never waits.
bool AsyTryTake(platform::Event event);
// Ring bytes from ringPosition forward that belong to retired requests: all
// of fill when nothing is registered, else up to the oldest registered slot.
uint32_t AsyReadyBytes(const AsyRing* ring, uint32_t ringPosition, uint32_t ringSize,
                       uint32_t fill);

// Asynchronous reads of earlier worker runs of file instance index that the
// provider has not completed: closes the events of those completed now and
// returns how many are still outstanding (their ring memory must not be
// reused or freed); a read that could not be tracked counts until the reads
// are forgotten. The ring thread of the instance, or its closer once the
// thread has ended.
uint32_t AsyOutstanding(uint32_t fileInstanceIndex);
// Forgets the outstanding reads of file instance index without closing their
// events (the ring memory they write into is then never freed).
void AsyForgetOutstanding(uint32_t fileInstanceIndex);

void HistoryInit(ReadHistory* history);
void HistoryAdd(ReadHistory* history, int64_t position, uint32_t length);
bool HistoryOverlaps(const ReadHistory* history, int64_t position, uint32_t length);

// Ring span the COM instances of file instance index still hold: the oldest
// held offset (mod ringSize; all bits set when nothing is held) and the
// extent measured forward from it. Provider results are not examined.
void HeldSpan(uint32_t fileInstanceIndex, uint32_t ringPosition, uint32_t ringSize,
              uint32_t* oldestOffset, uint32_t* extent);
// File position up to which a read request of count frames needs data: the
// end of frame count - 1's objects rounded up to the ring granule. With
// available, it is set to false when the FORMAT provider answered -14 for
// that frame (the end is then not known yet). Any other failure of the
// provider sets the instance's last error to -5 and gives 0.
int64_t RequestEnd(uint32_t fileInstanceIndex, const void* request, uint32_t count,
                   bool* available = nullptr);
// Largest power of two not above size, but at least granule; 1 for 0.
uint32_t ChunkSize(uint32_t size, uint64_t granule);

}  // namespace kvx
