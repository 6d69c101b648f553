// ring_internal.h - what the single-ring files share among themselves: the
// ring thread's context, the per-handle ring bookkeeping of the control calls
// and the ring-memory layout. Not used outside ring_*.cpp and read_worker.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/locks.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "korvex.h"
#include "platform/platform.h"

namespace kvx {

// States of a ring thread's context. Changes from kCtxRunning only by
// compare-and-swap.
constexpr uint32_t kCtxRunning = 0;   // the thread may be anywhere but in the handle entry
constexpr uint32_t kCtxInHandle = 1;  // the thread reads or writes its handle entry
constexpr uint32_t kCtxOrphaned = 2;  // the close stopped waiting; the thread releases the ring
constexpr uint32_t kCtxEnded = 3;     // the thread has left its loop

// What a ring thread works with, on the heap from the ring open until the
// thread has ended and the ring is released. The handle entry may be freed
// and reused by a later open once the close has given up waiting for a late
// thread; the thread then touches only this context and its file instance,
// and releases both itself (ReleaseOrphanedRing).
struct RingThreadContext {
  uint32_t handleIndex;
  uint32_t fileInstance;      // number (index + 1)
  platform::Event ringEvent;  // the handle's ringEvent
  void* requestBuffer;        // the handle's requestBuffer
  std::atomic<uint32_t> state;
};

// Per handle entry, guarded by csecFuncs: the context of the ring open in the
// entry, the serial number of that open (0 = none; a stale handle value is
// recognised by it after a wait outside csecFuncs), and the KVX_Abort calls
// still waiting for the entry's request to end.
extern RingThreadContext* ringContexts[kMaxHandles];
extern uint32_t ringSerial[kMaxHandles];
extern uint32_t abortsWaiting[kMaxHandles];

// A new serial number for a ring open (never 0); under csecFuncs.
uint32_t NextRingSerial();

RingThreadContext* NewRingThreadContext(uint32_t handleIndex);
void DeleteRingThreadContext(RingThreadContext* context);
// Releases file instance, request buffer, event and context of a ring whose
// close gave up waiting for its thread; called by that thread as it ends.
void ReleaseOrphanedRing(RingThreadContext* context);

// Fills info for the file instance (format part, ring memory, COM operations
// of a reading or a writing ring, COM instances).
void FillRingInfo(const FileInstance& f, RingInfo* info);

}  // namespace kvx
