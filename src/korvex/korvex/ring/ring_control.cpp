// ring_control.cpp - requests and control of single rings: posting a request
// (the kind-2 branch of KVX_ReadRing and KVX_WriteRing), KVX_SetRingPriority,
// the kind-2 branch of KVX_Abort, and the closing of a single ring (the
// kind-2 branch of KVX_Close). Every export takes csecFuncs; the waits for a ring's pending
// request, and the close's drain and join, are made with csecFuncs given up,
// so that other host threads can go on using the library (KVX_Abort or
// KVX_Close of the same ring included).
#include <cstring>

#include "core/common.h"
#include "core/lifecycle.h"
#include "core/locks.h"
#include "core/stopwaits.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "ring/ring.h"
#include "ring/ring_internal.h"

namespace kvx {

namespace {

constexpr uint32_t kPollMs = 10;

// Waits, with csecFuncs given up between looks, until the ring of entry
// index is idle: no request pending and (unless the caller is KVX_Abort
// itself) no KVX_Abort waiting. The caller holds csecFuncs and holds it again
// on return. 0 when idle, -3 when the ring was closed (the entry may then
// hold another open) meanwhile.
int32_t WaitRingIdle(uint32_t index, bool forAbort) {
  const HandleEntry& h = handles[index];
  const uint32_t serial = ringSerial[index];
  for (;;) {
    if (h.open.load(std::memory_order_relaxed) == 0 || ringSerial[index] != serial) {
      return KVX_ERR_NOT_OPEN;
    }
    // What the worker did for the previous request is visible once the
    // request reads 0 (see EndRequest).
    if (TakeRequest(h) == 0 && (forAbort || abortsWaiting[index] == 0)) {
      return KVX_OK;
    }
    csecFuncs.Unlock();
    platform::SleepMs(kPollMs);
    csecFuncs.Lock();
  }
}

// Gives up waiting for a ring thread that did not end: true when the thread
// now owns (and will release) the ring, false when it ended meanwhile.
bool OrphanRingThread(RingThreadContext* context) {
  for (;;) {
    uint32_t expected = kCtxRunning;
    // acq_rel: the thread's handle writes before; the close's stop request
    // after.
    if (context->state.compare_exchange_strong(expected, kCtxOrphaned, std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
      return true;
    }
    if (expected == kCtxEnded) return false;
    platform::SleepMs(1);  // the thread is inside its handle entry for a moment
  }
}

}  // namespace

int32_t SetAbortRequest(uint32_t fileInstanceNumber, uint32_t value) {
  const uint32_t index = fileInstanceNumber - 1;
  if (index >= kMaxFileInstances) return KVX_ERR_RANGE;
  FileInstance& f = FIArr[index];
  if (f.open.load(std::memory_order_acquire) == 0) return KVX_ERR_NOT_OPEN;
  if (value != 0) {
    RaiseAbort(f);
  } else {
    ClearAbort(f);
  }
  return KVX_OK;
}

int32_t SetRingPriority(KVX_HANDLE handle, int32_t priority) {
  KVX_LOCK(csecFuncs);
  // Returns the previous priority, and 0 for any handle it does not change.
  uint32_t index = 0;
  if (DecodeHandle(handle, kRingKinds, &index) != KVX_OK) return 0;
  HandleEntry& h = handles[index];
  if (h.thread == nullptr) return 0;
  if (!platform::ThreadSetPriority(h.thread, priority)) return 0;
  const int32_t previous = h.priority;
  h.priority = priority;
  wPrintf(kLogModule, 24, L"KVX: SetRingPrio(hKVX=%x, Prio %ld -> %ld, thread id=%x\n", handle,
          previous, priority, h.threadId);
  return previous;
}

int32_t PostRequest(uint32_t index, const void* request, uint32_t count, KVX_EVENT event) {
  const int32_t idle = WaitRingIdle(index, false);
  if (idle != KVX_OK) return idle;
  HandleEntry& h = handles[index];
  h.doneEvent.store(event, std::memory_order_relaxed);
  if (event != 0) platform::EventReset(event);
  if (h.requestSize != 0) std::memcpy(h.requestBuffer, request, h.requestSize);
  PublishRequest(h, count);
  platform::EventSet(h.ringEvent);
  return KVX_OK;
}

int32_t AbortRing(uint32_t index) {
  HandleEntry& h = handles[index];
  const uint32_t number = h.fileInstance.load(std::memory_order_relaxed);
  int32_t result = SetAbortRequest(number, 1);
  if (result != KVX_OK) return result;
  // A worker waiting for a frame of a growing file waits on the ring event:
  // it sees the abort at once. (The ring thread wakes once more and finds no
  // request.)
  if (h.ringEvent != 0) platform::EventSet(h.ringEvent);
  abortsWaiting[index] += 1;
  if (WaitRingIdle(index, true) != KVX_OK) {
    // Closed meanwhile: the close ended the request and released the ring.
    return KVX_OK;
  }
  abortsWaiting[index] -= 1;
  if (abortsWaiting[index] != 0) return KVX_OK;  // the last abort clears the flag
  return SetAbortRequest(number, 0);
}

int32_t CloseRing(uint32_t handleIndex) {
  if (handleIndex >= kMaxHandles) return KVX_ERR_RANGE;
  HandleEntry& h = handles[handleIndex];
  const uint32_t number = h.fileInstance.load(std::memory_order_relaxed);
  const bool writing = number - 1 < kMaxFileInstances &&
                       FIArr[number - 1].open.load(std::memory_order_acquire) != 0 &&
                       (FIArr[number - 1].flags & KVX_WR) != 0;
  // Closed for every other call from here on; the entry stays reserved until
  // KVX_Close frees it. A post or abort waiting for the ring sees it closed.
  h.open.store(0, std::memory_order_relaxed);
  RingThreadContext* context = ringContexts[handleIndex];
  ringContexts[handleIndex] = nullptr;
  ringSerial[handleIndex] = 0;
  bool ended = true;
  {
    // No other call uses the entry now: drain and join without csecFuncs.
    const CloseWaitUnlocked unlocked;
    if (writing) DrainWriteRing(handleIndex);
    // release: what the close wrote before, for the thread that wakes on it.
    h.stopFlag.store(1, std::memory_order_release);
    SetAbortRequest(number, 1);
    if (h.ringEvent != 0) platform::EventSet(h.ringEvent);
    if (h.thread != nullptr) ended = platform::ThreadJoin(h.thread, ThreadStopWaitMs());
  }
  if (h.thread != nullptr) {
    // Given up under csecFuncs, so that an orphaned thread, which releases
    // the ring under it, ends only after LateThreadStarted below.
    if (!ended) {
      wPrintf(kLogModule, 0, L"KVX: Close: ring thread timeout!\n\r");
      ended = context == nullptr || !OrphanRingThread(context);
    }
    platform::ThreadClose(h.thread);
    h.thread = nullptr;
  }
  if (!ended) {
    // The late thread owns event, request buffer and file instance now and
    // releases them when it ends; the modules stay loaded until then.
    LateThreadStarted();
    h.ringEvent = 0;
    h.requestBuffer = nullptr;
    return KVX_OK;
  }
  if (h.ringEvent != 0) platform::EventClose(h.ringEvent);
  h.ringEvent = 0;
  const int32_t result = CloseRingInstance(number);
  platform::HeapFree(h.requestBuffer);
  h.requestBuffer = nullptr;
  DeleteRingThreadContext(context);
  return result;
}

}  // namespace kvx
