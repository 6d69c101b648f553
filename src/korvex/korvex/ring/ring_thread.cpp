// ring_thread.cpp - the ring thread of a single ring: it sleeps on its ring
// event and serves one posted request at a time with the read or the write
// worker. It never takes csecFuncs, except to release a ring whose close gave
// up waiting for it.
#include "core/common.h"
#include "core/lifecycle.h"
#include "core/locks.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "ring/ring.h"
#include "ring/ring_internal.h"

namespace kvx {

namespace {

// ---------------------------------------------------------------------------

// Enters the handle entry; false once the close has orphaned the thread (the
// entry may then belong to another open).
bool EnterHandle(RingThreadContext* context) {
  for (;;) {
    uint32_t expected = kCtxRunning;
    // acquire: the handle fields the posting call or the close wrote before
    // they changed or looked at the state.
    if (context->state.compare_exchange_weak(expected, kCtxInHandle, std::memory_order_acquire,
                                             std::memory_order_acquire)) {
      return true;
    }
    if (expected == kCtxOrphaned) return false;
  }
}

// release: what the thread wrote in the handle entry before the close may
// orphan it.
void LeaveHandle(RingThreadContext* context) {
  context->state.store(kCtxRunning, std::memory_order_release);
}

// The thread leaves its loop: it releases the ring itself when the close has
// given up waiting for it meanwhile.
uint32_t EndRingThread(RingThreadContext* context, uint32_t result) {
  if (context->state.exchange(kCtxEnded, std::memory_order_acq_rel) == kCtxOrphaned) {
    ReleaseOrphanedRing(context);
  }
  return result;
}

}  // namespace

void ReleaseOrphanedRing(RingThreadContext* context) {
  {
    KVX_LOCK(csecFuncs);
    if (context->fileInstance != 0) CloseRingInstance(context->fileInstance);
    LateThreadEnded();  // after the last provider call of the thread
  }
  platform::HeapFree(context->requestBuffer);
  if (context->ringEvent != 0) platform::EventClose(context->ringEvent);
  DeleteRingThreadContext(context);
}

uint32_t RingThread(void* parameter) {
  auto* context = static_cast<RingThreadContext*>(parameter);
  const uint32_t number = context->fileInstance;
  if (number - 1 >= kMaxFileInstances ||
      FIArr[number - 1].open.load(std::memory_order_acquire) == 0) {
    return EndRingThread(context, 1);
  }
  FileInstance& f = FIArr[number - 1];
  f.bufferCount.store(0, std::memory_order_relaxed);
  f.droppedTotal.store(0, std::memory_order_relaxed);
  f.droppedRequest.store(0, std::memory_order_relaxed);
  HandleEntry& h = handles[context->handleIndex];

  for (;;) {
    platform::EventWait(context->ringEvent, platform::kInfinite);
    // The event is cleared before the stop flag and the request are looked
    // at: a close or a post that comes after the look signals it again, and
    // the next wait returns at once. (Cleared after the look, it would wipe
    // the signal of a close in between, and the thread would wait for ever.)
    platform::EventReset(context->ringEvent);
    if (!EnterHandle(context)) break;
    if (h.stopFlag.load(std::memory_order_acquire) != 0) {
      LeaveHandle(context);
      return EndRingThread(context, 0);
    }
    // The request buffer and doneEvent are visible once the count is taken.
    const uint32_t count = TakeRequest(h);
    const bool writing = (h.flags & KVX_WR) != 0;
    LeaveHandle(context);
    if (count == 0) continue;

    if (writing) {
      WriteWorker(number, context->requestBuffer, count);
    } else {
      ReadWorker(number, context->requestBuffer, count, false, nullptr);
    }

    if (!EnterHandle(context)) break;
    // The event is read and signalled before request is cleared: a request
    // posted once request is 0 can neither lose this signal nor get it.
    const KVX_EVENT done = h.doneEvent.load(std::memory_order_acquire);
    if (done != 0) platform::EventSet(done);
    EndRequest(h);  // the worker's results before the posting calls see the ring idle
    LeaveHandle(context);
  }
  // Orphaned by a close that timed out: the handle entry is not ours any
  // more; release what the ring used.
  ReleaseOrphanedRing(context);
  return 0;
}

}  // namespace kvx
