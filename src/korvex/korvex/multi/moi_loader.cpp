// moi_loader.cpp - the request queue and the loader thread of a multi-file
// ring: each queued request's file is opened when its turn comes, the ring's
// file instance is switched to it and the read worker continues behind the
// previous file's data. QueueMoiRequest and AbortMoiQueue run on host threads
// under csecFuncs; LoaderThread, OpenMoi and CloseMoi on the loader thread
// (OpenMoi and CloseMoi also under csecFuncs from the open calls).
#include <cstring>
#include <cwchar>

#include "core/common.h"
#include "core/locks.h"
#include "core/providers.h"
#include "files/cache.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "multi/moi.h"
#include "ring/asy.h"
#include "ring/ring.h"

namespace kvx {
namespace {

constexpr uint32_t kFillThresholdPercent = 60;
constexpr uint32_t kRetrySleepMs = 20;
constexpr uint32_t kAbortPollMs = 10;

uint32_t Larger(uint32_t a, uint32_t b) { return a > b ? a : b; }

// Signals and forgets a request's event, and frees its copy.
void FinishRequest(MoiRequest& r) {
  SignalRequestEvent(r);
  if (r.requestCopy != nullptr) {
    platform::HeapFree(r.requestCopy);
    r.requestCopy = nullptr;
  }
}

// One fewer request needs m; its pair closes when none does any more, and
// leaves openMoiCount when counted (it was opened for the request).
void ServedFile(HandleEntry& h, MoiEntry& m, bool counted = true) {
  if (m.pendingRequests.load(std::memory_order_relaxed) != 0 &&
      m.pendingRequests.fetch_sub(1, std::memory_order_relaxed) == 1) {
    CloseMoi(&m);
    if (counted && h.openMoiCount.load(std::memory_order_relaxed) != 0) {
      h.openMoiCount.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

// Whether the ring that the completion laid out can carry a file with
// streams streams over an IO provider with these boundaries: enough COM
// instances, a ring size that is a multiple of the granule and a ring address
// on the memory boundary.
bool RingFits(const FileInstance& f, uint32_t streams, uint32_t memBoundary, uint32_t ioBoundary) {
  if (streams > KVX_MAX_STREAMS) return false;
  for (uint32_t s = 0; s < streams; ++s) {
    if (f.comInstance[s] == 0) return false;
  }
  const uint32_t ringBoundary = Larger(f.memInfo.boundary, 1);
  const uint32_t granule = Larger(Larger(memBoundary, ioBoundary), ringBoundary);
  const uint32_t addressBoundary = Larger(Larger(memBoundary, 1), ringBoundary);
  if (!IsPowerOfTwo(granule) || !IsPowerOfTwo(addressBoundary)) return false;
  if ((f.memInfo.size & (granule - 1)) != 0) return false;
  return (reinterpret_cast<uintptr_t>(f.memInfo.address) & (addressBoundary - 1)) == 0;
}

bool RingFits(const FileInstance& f, const MoiEntry& m) {
  return RingFits(f, m.formatInfo.streamCount, m.ioInfo.memBoundary, m.ioInfo.ioBoundary);
}

// Points the ring's file instance at m's file pair. The resident span
// describes bytes of the previous file and is forgotten.
void SwitchToFile(FileInstance& f, const MoiEntry& m) {
  f.ioProvider = m.ioProvider;
  f.ioInstance = m.ioInstance;
  f.flags = m.flags;
  f.formatProvider = m.formatProvider;
  f.formatInstance = m.formatInstance;
  f.adaptorTable = m.adaptorTable;
  f.adaptor = m.adaptor;
  f.ioInfo = m.ioInfo;
  f.formatInfo = m.formatInfo;
  const uint32_t ringBoundary = Larger(f.memInfo.boundary, 1);
  f.ringGranule = Larger(Larger(m.ioInfo.memBoundary, m.ioInfo.ioBoundary), ringBoundary);
  f.memBoundary = Larger(m.ioInfo.memBoundary, ringBoundary);
  f.residentLength = 0;
}

// Opens the files of the next queued requests while the ring is well filled.
void OpenAhead(HandleEntry& h, uint32_t fi) {
  const uint32_t next = h.queueNext.load(std::memory_order_relaxed);
  for (uint32_t i = 0;
       i < h.preloadCount || h.openMoiCount.load(std::memory_order_relaxed) < h.preloadCount; ++i) {
    if (next + i >= h.queueCount.load(std::memory_order_acquire)) break;
    if (RingFillPercent(fi) < kFillThresholdPercent) break;
    MoiEntry& ahead = h.mois[h.queue[next + i].moi];
    if (ahead.ioInstance == 0 && OpenMoi(&ahead, kMoiOwnOnly) == 1) {
      h.openMoiCount.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Reads frames delivered .. count - 1 of request r from m's alternate file,
// behind the data already in the ring. The file instance keeps the file's own
// information, with the granule widened to the alternate's boundaries; an
// alternate with more streams than the ring has COM instances is refused.
void ContinueFromAlternate(FileInstance& f, uint32_t number, MoiRequest& r, MoiEntry& m,
                           uint32_t delivered) {
  IoInfo alternate{};
  FormatInfo alternateFormat{};
  const bool described = IoGetInfo(m.ioProvider, m.ioInstance, &alternate) == 0 &&
                         FormatGetInfo(m.formatProvider, m.formatInstance, &alternateFormat) == 0;
  const uint32_t streams = Larger(m.formatInfo.streamCount, alternateFormat.streamCount);
  if (!described || !RingFits(f, streams, alternate.memBoundary, alternate.ioBoundary)) {
    f.lastError.store(KVX_ERR_MOI_OPEN, std::memory_order_relaxed);
    wPrintf(kLogModule, 0, L"KVX: Dynamic open (multi) failed! (%s)\n\r", m.alternatePath);
    return;
  }
  f.ioInstance = m.ioInstance;
  f.formatInstance = m.formatInstance;
  f.adaptor = m.adaptor;
  f.adaptorTable = m.adaptorTable;
  f.ioInfo = m.ioInfo;
  f.formatInfo = m.formatInfo;
  f.ringGranule = Larger(f.ringGranule, Larger(alternate.memBoundary, alternate.ioBoundary));
  f.memBoundary = Larger(f.memBoundary, alternate.memBoundary);
  ReadWorkerFrom(number, r.requestCopy, delivered, r.count, true, nullptr);
}

// Serves one request r of file m.
void ServeRequest(HandleEntry& h, uint32_t fi, MoiRequest& r, MoiEntry& m) {
  FileInstance& f = FIArr[fi];
  const uint32_t number = fi + 1;
  const bool continuing = h.queueNext.load(std::memory_order_relaxed) != 0;
  wPrintf(kLogModule, 7, L"KVX: ReadRing f=%ld, What=%ld, Count=%ld\n\r", number,
          m.requestSize >= 4 ? *static_cast<const uint32_t*>(r.requestCopy) : 0u, r.count);
  uint32_t delivered = 0;
  ReadWorker(number, r.requestCopy, r.count, continuing, &delivered);
  if (!AbortRaised(f) && delivered < r.count) {
    wPrintf(kLogModule, 7, L"KVX: ReadRing didn't fully load %s\n\r", m.fileName);
    if (m.alternatePath != nullptr) {
      wPrintf(kLogModule, 7, L"KVX: Continuing with alternate file %s\n\r", m.alternatePath);
      CloseMoi(&m);
      OpenMoi(&m, kMoiAlternateOnly);
      if (MoiIsOpen(&m)) ContinueFromAlternate(f, number, r, m, delivered);
    }
  }
}

// Serves queued requests until the queue is empty or the ring is aborted.
void ServeQueue(HandleEntry& h, uint32_t fi) {
  FileInstance& f = FIArr[fi];
  for (;;) {
    // abortRequest is read before the queue words: AbortMoiQueue empties the
    // queue while it is set and clears it (release) only afterwards.
    if (AbortRaised(f)) return;
    const uint32_t next = h.queueNext.load(std::memory_order_relaxed);
    // Acquire: the request record below queueCount is complete.
    if (next >= h.queueCount.load(std::memory_order_acquire)) return;
    MoiRequest& r = h.queue[next];
    MoiEntry& m = h.mois[r.moi];
    wPrintf(kLogModule, 7, L"KVX: Load '%s' ...\n\r", m.fileName);
    const MoiOpenMode mode =
        RingFillPercent(fi) > kFillThresholdPercent ? kMoiOwnOnly : kMoiOwnOrAlternate;
    if (OpenMoi(&m, mode) == 1) h.openMoiCount.fetch_add(1, std::memory_order_relaxed);
    bool usable = MoiIsOpen(&m);
    if (usable) {
      // A file whose providers cannot describe it is not played.
      usable = IoGetInfo(m.ioProvider, m.ioInstance, &m.ioInfo) == 0 &&
               FormatGetInfo(m.formatProvider, m.formatInstance, &m.formatInfo) == 0 &&
               RingFits(f, m);
    }
    if (!usable && mode == 2 && !MoiIsOpen(&m)) {
      wPrintf(kLogModule, 7, L"KVX: Load failed. Retrying (ring fill =%ld %%) ...\n",
              RingFillPercent(fi));
      platform::SleepMs(kRetrySleepMs);
      continue;
    }
    if (!usable) {
      // Neither the file nor its alternate can be played: the request is
      // finished without data and the next one is served. A file that did
      // not open was never counted in openMoiCount.
      f.lastError.store(KVX_ERR_MOI_OPEN, std::memory_order_relaxed);
      wPrintf(kLogModule, 0, L"KVX: Dynamic open (multi) failed! (%s)\n\r", m.fileName);
      FinishRequest(r);
      ServedFile(h, m, MoiIsOpen(&m));
      h.queueNext.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    SwitchToFile(f, m);
    ServeRequest(h, fi, r, m);
    FinishRequest(r);
    ServedFile(h, m);
    if (AbortRaised(f)) return;
    h.queueNext.fetch_add(1, std::memory_order_relaxed);
    OpenAhead(h, fi);
  }
}

void LoaderLoop(HandleEntry& h, uint32_t fi) {
  FileInstance& f = FIArr[fi];
  for (;;) {
    // seq_cst on loaderIdle and abortRequest: AbortMoiQueue stores
    // abortRequest then reads loaderIdle; the loader stores loaderIdle then
    // reads abortRequest, so one of the two always sees the other's store.
    h.loaderIdle.store(1, std::memory_order_seq_cst);
    platform::EventWait(h.ringEvent, platform::kInfinite);
    h.loaderIdle.store(0, std::memory_order_seq_cst);
    if (h.stopFlag.load(std::memory_order_acquire) != 0) return;
    platform::EventReset(h.ringEvent);
    // Acquire: the completion's ring memory and COM instances are visible.
    if (h.complete.load(std::memory_order_acquire) != 0 && !AbortRaised(f)) {
      ServeQueue(h, fi);
    }
    if (h.stopFlag.load(std::memory_order_acquire) != 0) return;
  }
}

}  // namespace

// The flag is raised before the exchange and the close's exchange comes
// before its look at the flag, all sequentially consistent: a close that
// finds the event taken also finds the flag raised until the signal is done.
void SignalRequestEvent(MoiRequest& r) {
  r.signalling.store(1, std::memory_order_seq_cst);
  const KVX_EVENT event = r.doneEvent.exchange(0, std::memory_order_seq_cst);
  if (event != 0) platform::EventSet(event);
  r.signalling.store(0, std::memory_order_release);
}

void ForgetRequestEvents(MoiRequest* queue, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    MoiRequest& r = queue[i];
    const KVX_EVENT event = r.doneEvent.exchange(0, std::memory_order_seq_cst);
    if (event != 0) platform::EventSet(event);
    // acquire: the other thread's signal is done once the flag reads 0.
    while (r.signalling.load(std::memory_order_seq_cst) != 0) platform::SleepMs(0);
  }
}

int32_t QueueMoiRequest(uint32_t handleIndex, uint32_t fileNumber, const void* request,
                        uint32_t count, KVX_EVENT event) {
  HandleEntry& h = handles[handleIndex];
  if (fileNumber == 0 || fileNumber > h.moiCount.load(std::memory_order_relaxed)) {
    return KVX_ERR_RANGE;
  }
  const uint32_t queued = h.queueCount.load(std::memory_order_relaxed);
  if (queued >= kMaxMoiRequests) return KVX_ERR_QUEUE_FULL;
  if (request == nullptr) return KVX_ERR_RANGE;
  MoiEntry& m = h.mois[fileNumber - 1];
  MoiRequest& r = h.queue[queued];
  void* copy = platform::HeapAlloc(m.requestSize > 0 ? m.requestSize : 1);
  if (copy == nullptr) return KVX_ERR_NO_MEMORY;
  std::memcpy(copy, request, m.requestSize);
  r.doneEvent.store(event, std::memory_order_relaxed);
  r.signalling.store(0, std::memory_order_relaxed);
  r.requestCopy = copy;
  r.count = count;
  r.moi = fileNumber - 1;
  m.pendingRequests.fetch_add(1, std::memory_order_relaxed);
  // Release: the loader reads the record only once it sees the new count.
  h.queueCount.store(queued + 1, std::memory_order_release);
  platform::EventSet(h.ringEvent);
  return KVX_OK;
}

int32_t AbortMoiQueue(uint32_t handleIndex) {
  HandleEntry& h = handles[handleIndex];
  const uint32_t fi = h.fileInstance.load(std::memory_order_relaxed);
  if (fi >= kMaxFileInstances || FIArr[fi].open.load(std::memory_order_acquire) == 0) {
    return KVX_ERR_FAILED;
  }
  FileInstance& f = FIArr[fi];
  RaiseAbort(f);
  // The loader leaves its work and waits again; a loader that has ended
  // (after an exception) will not, and is not waited for.
  do {
    platform::SleepMs(kAbortPollMs);
  } while (h.loaderIdle.load(std::memory_order_seq_cst) == 0 &&
           h.threadState.load(std::memory_order_acquire) == kLoaderRunning);
  const uint32_t queued = h.queueCount.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < queued; ++i) {
    MoiRequest& r = h.queue[i];
    MoiEntry& m = h.mois[r.moi];
    CloseMoi(&m);
    m.pendingRequests.store(0, std::memory_order_relaxed);
    FinishRequest(r);
  }
  h.openMoiCount.store(0, std::memory_order_relaxed);
  h.queueCount.store(0, std::memory_order_relaxed);
  h.queueNext.store(0, std::memory_order_relaxed);
  // Release: the loader sees the emptied queue once it sees the flag clear.
  ClearAbort(f);
  return KVX_OK;
}

uint32_t LoaderThread(void* handleIndex) {
  const auto index = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handleIndex));
  HandleEntry& h = handles[index];
  const uint32_t fi = h.fileInstance.load(std::memory_order_acquire);
  uint32_t result = 0;
  if (fi >= kMaxFileInstances || FIArr[fi].open.load(std::memory_order_acquire) == 0) {
    result = 1;
  } else {
    FileInstance& f = FIArr[fi];
    f.bufferCount.store(0, std::memory_order_relaxed);
    f.droppedTotal.store(0, std::memory_order_relaxed);
    f.droppedRequest.store(0, std::memory_order_relaxed);
    try {
      LoaderLoop(h, fi);
    } catch (...) {
      wPrintf(kLogModule, 0,
              L"KVX: caught exception, probably due to thread termination timeout!\n");
    }
  }
  LoaderEnded(index);
  return result;
}

uint32_t OpenMoi(MoiEntry* moi, MoiOpenMode mode) {
  KVX_LOCK(csecMOI);
  moi->fromAlternate = 0;
  static thread_local wchar_t own[platform::kPathMax];
  const wchar_t* path;
  if (mode == kMoiAlternateOnly) {
    if (moi->alternatePath == nullptr) return 0;
    path = moi->alternatePath;
    moi->fromAlternate = 1;
  } else {
    if (!platform::PathJoin(own, platform::kPathMax, nullptr, moi->directory, moi->fileName,
                            nullptr)) {
      wPrintf(kLogModule, 1, L"KVX: path too long: '%s'\n\r", moi->fileName);
      return 0;
    }
    path = own;
  }
  if (MoiIsOpen(moi)) return 0;
  const bool alternate = moi->fromAlternate != 0;
  if (OpenFilePair(1, path, moi->flags, moi->ioProvider, moi->formatProvider,
                   alternate ? moi->altIoOption : moi->ioOption,
                   alternate ? moi->altFormatOption : moi->formatOption, &moi->ioInstance,
                   &moi->formatInstance, &moi->adaptor, &moi->adaptorTable) != 0) {
    return 1;
  }
  if (mode == kMoiOwnOrAlternate && moi->alternatePath != nullptr) {
    wPrintf(kLogModule, 7, L"KVX: trying alternate file '%s' ...\n\r", moi->alternatePath);
    moi->fromAlternate = 1;
    if (OpenFilePair(1, moi->alternatePath, moi->flags, moi->ioProvider, moi->formatProvider,
                     moi->altIoOption, moi->altFormatOption, &moi->ioInstance, &moi->formatInstance,
                     &moi->adaptor, &moi->adaptorTable) != 0) {
      return 1;
    }
  }
  CloseMoi(moi);
  return 0;
}

void CloseMoi(MoiEntry* moi) {
  KVX_LOCK(csecMOI);
  // The files of a multi-file ring are only read, and each read's result
  // was known before its bytes were handed out: a failed close loses
  // nothing and is told in a message.
  if (moi->ioProvider != nullptr && moi->formatProvider != nullptr) {
    int32_t closeStatus = KVX_OK;
    ReleaseFilePair(moi->ioProvider, moi->formatProvider, moi->ioInstance, moi->formatInstance,
                    moi->adaptor, &closeStatus);
    if (closeStatus != KVX_OK)
      wPrintf(kLogModule, 1, L"KVX: close of %s failed (%ld)\n\r",
              moi->fileName != nullptr ? moi->fileName : L"", closeStatus);
  }
  moi->ioInstance = 0;
  moi->adaptor = 0;
  moi->formatInstance = 0;
  moi->fromAlternate = 0;
}

bool MoiIsOpen(const MoiEntry* moi) {
  return moi->ioInstance != 0 && moi->adaptor != 0 && moi->formatInstance != 0;
}

uint32_t RingFillPercent(uint32_t fileInstanceIndex) {
  FileInstance& f = FIArr[fileInstanceIndex];
  const uint32_t size = f.memInfo.size;
  if (size == 0 || f.comProvider == nullptr || f.comInstance[0] == 0) return 0;
  uint32_t position = 0;
  if (ComGetRingPosition(f.comProvider, f.comInstance[0], &position) != 0) return 0;
  uint32_t oldest = 0;
  uint32_t extent = 0;
  HeldSpan(fileInstanceIndex, position, size, &oldest, &extent);
  const uint64_t percent = static_cast<uint64_t>(extent) * 100 / size;
  return static_cast<uint32_t>(percent > 100 ? 100 : percent);
}

}  // namespace kvx
