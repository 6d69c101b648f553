// moi_close.cpp - removing a multi-file ring, or the last file of its list.
// CloseRingMultiple runs on a host thread under csecFuncs (KVX_Close, a
// failed KVX_OpenRingMultiple), and waits for the loader without it. A
// loader that does not end within the close's time-out keeps the ring's
// memory: it releases the ring itself when it ends, so that it never touches
// freed memory or closed providers.
#include "core/common.h"
#include "core/lifecycle.h"
#include "core/locks.h"
#include "core/providers.h"
#include "core/stopwaits.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "multi/moi.h"
#include "ring/asy.h"
#include "ring/ring.h"
#include "ring/ring_memory.h"

namespace kvx {
namespace {

// Closes the pairs of files first .. moiCount - 1 and frees their strings;
// a string shared with an earlier file is freed by that file.
void RemoveFiles(HandleEntry& h, uint32_t first) {
  const uint32_t count = h.moiCount.load(std::memory_order_relaxed);
  for (uint32_t i = first; i < count; ++i) {
    MoiEntry& m = h.mois[i];
    CloseMoi(&m);
    platform::HeapFree(m.fileName);
    m.fileName = nullptr;
    if (m.ownsDirectory) platform::HeapFree(m.directory);
    m.directory = nullptr;
    m.ownsDirectory = 0;
    if (m.ownsAlternate) platform::HeapFree(m.alternatePath);
    m.alternatePath = nullptr;
    m.ownsAlternate = 0;
  }
  h.moiCount.store(first, std::memory_order_relaxed);
}

// Releases everything of a ring whose loader has ended (or never started):
// files, event, ring memory and COM instances, file instance, queue, entry.
void ReleaseRing(uint32_t index) {
  HandleEntry& h = handles[index];
  if (h.mois != nullptr && h.moiCount.load(std::memory_order_relaxed) != 0) RemoveFiles(h, 0);
  if (h.ringEvent != 0) {
    platform::EventClose(h.ringEvent);
    h.ringEvent = 0;
  }
  const uint32_t fi = h.fileInstance.load(std::memory_order_relaxed);
  if (fi < kMaxFileInstances && FIArr[fi].open.load(std::memory_order_relaxed) != 0) {
    FileInstance& f = FIArr[fi];
    ReleaseRingMemory(fi);
    CloseComInstances(f, KVX_MAX_STREAMS);
    f.open.store(0, std::memory_order_relaxed);
    FreeFileInstance(fi);
    h.fileInstance.store(kNoFileInstanceIndex, std::memory_order_relaxed);
  }
  if (h.queue != nullptr) {
    const uint32_t queued = h.queueCount.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < queued; ++i) {
      MoiRequest& r = h.queue[i];
      SignalRequestEvent(r);  // not one the close forgot: those are taken
      platform::HeapFree(r.requestCopy);
      r.requestCopy = nullptr;
    }
    platform::HeapFree(h.queue);
    h.queue = nullptr;
  }
  platform::HeapFree(h.mois);
  h.mois = nullptr;
  h.open.store(0, std::memory_order_relaxed);
  h.inUse = 0;
}

}  // namespace

void CloseRingMultiple(uint32_t handleIndex, bool whole) {
  if (handleIndex >= kMaxHandles) return;
  HandleEntry& h = handles[handleIndex];
  if (h.open.load(std::memory_order_relaxed) == 0 || h.kind != kKindMulti) return;
  if (!whole) {
    const uint32_t count = h.moiCount.load(std::memory_order_relaxed);
    if (count != 0) RemoveFiles(h, count - 1);
    return;
  }
  if (h.thread != nullptr) {
    // Closed for every other call from here on (the entry stays reserved),
    // so that the loader is stopped and waited for without csecFuncs.
    h.open.store(0, std::memory_order_relaxed);
    h.stopFlag.store(1, std::memory_order_release);
    const uint32_t fi = h.fileInstance.load(std::memory_order_relaxed);
    if (fi < kMaxFileInstances && FIArr[fi].open.load(std::memory_order_relaxed) != 0) {
      RaiseAbort(FIArr[fi]);
    }
    platform::EventSet(h.ringEvent);
    bool ended = false;
    {
      const CloseWaitUnlocked unlocked;
      ended = platform::ThreadJoin(h.thread, ThreadStopWaitMs());
    }
    // Given up under csecFuncs, so that the loader, which then releases the
    // ring under it, ends only after LateThreadStarted below.
    platform::ThreadClose(h.thread);
    h.thread = nullptr;
    if (!ended) {
      wPrintf(kLogModule, 0, L"KVX: CloseRingMultiple thread termination timed out!\n\r");
      uint32_t running = kLoaderRunning;
      if (h.threadState.compare_exchange_strong(running, kLoaderAbandoned,
                                                std::memory_order_acq_rel)) {
        // The handle is gone for the host; the entry stays reserved until
        // the loader has released the ring. The host's events are the host's
        // again: every queued request is signalled now, and the late loader
        // releases only what the library owns.
        if (h.queue != nullptr)
          ForgetRequestEvents(h.queue, h.queueCount.load(std::memory_order_acquire));
        LateThreadStarted();  // the modules stay loaded until the loader ends
        h.open.store(0, std::memory_order_release);
        return;
      }
    }
  }
  ReleaseRing(handleIndex);
}

void LoaderEnded(uint32_t handleIndex) {
  HandleEntry& h = handles[handleIndex];
  uint32_t running = kLoaderRunning;
  if (h.threadState.compare_exchange_strong(running, kLoaderEnded, std::memory_order_acq_rel)) {
    return;
  }
  // The close gave up waiting for this thread: release the ring now.
  KVX_LOCK(csecFuncs);
  ReleaseRing(handleIndex);
  LateThreadEnded();
}

}  // namespace kvx
