// moi.h - multi-file rings: files (MOIs), the request queue, the loader
// thread, open and completion. The exports run under csecFuncs; the loader
// runs on its own thread and takes csecMOI for file pairs.
#pragma once

#include <atomic>
#include <cstdint>

#include "files/handles.h"
#include "korvex.h"

namespace kvx {

constexpr uint32_t kMaxMois = 10000;
constexpr uint32_t kMaxMoiRequests = 10000;

// HandleEntry::threadState of a multi-file ring's loader: kLoaderRunning,
// then kLoaderEnded when it has ended, or kLoaderAbandoned when the close
// stopped waiting for it; the thread then releases the ring itself when it
// ends. Changed only by compare-and-swap from kLoaderRunning.
enum LoaderState : uint32_t {
  kLoaderRunning = 0,
  kLoaderAbandoned = 1,
  kLoaderEnded = 2,
};

// Which path OpenMoi opens.
enum MoiOpenMode : uint32_t {
  kMoiOwnOrAlternate = 0,  // the file's own path, then its alternate path
  kMoiAlternateOnly = 1,   // the alternate path alone
  kMoiOwnOnly = 2,         // the file's own path alone
};

// One file of a multi-file ring. The naming fields, options and providers
// are written under csecFuncs by the open calls before the file is queued;
// the file-pair fields (instances, adaptor, fromAlternate, ioInfo,
// formatInfo) by OpenMoi and CloseMoi under csecMOI, from the loader thread
// or the open and close calls.
struct MoiEntry {
  wchar_t* fileName;   // heap, owned
  wchar_t* directory;  // heap; owned when ownsDirectory, else shared
  uint32_t ownsDirectory;
  wchar_t* alternatePath;  // heap or null; owned when ownsAlternate
  uint32_t ownsAlternate;
  uint32_t requestSize;  // bytes of the file's FORMAT request record
  uint32_t flags;        // the adding call's flags, Asy decided by the library
  const IoProvider* ioProvider;
  const FormatProvider* formatProvider;
  KVX_INST ioInstance;  // while the pair is open, else 0
  const IoProvider* adaptorTable;
  uint32_t adaptor;         // while the pair is open, else 0
  KVX_INST formatInstance;  // while the pair is open, else 0
  uint32_t formatOption;
  uint32_t ioOption;
  uint32_t fromAlternate;  // 1 when the last open used alternatePath
  uint32_t altFormatOption;
  uint32_t altIoOption;
  IoInfo ioInfo;
  FormatInfo formatInfo;
  // Queued requests not yet served: Funcs adds, the loader and the abort
  // take off.
  std::atomic<uint32_t> pendingRequests;
};

// One queued request of a multi-file ring. Written by QueueMoiRequest under
// csecFuncs before queueCount publishes it; afterwards by the loader that
// serves it, or by AbortMoiQueue once the loader has stopped looking.
// The caller's event goes through SignalRequestEvent and ForgetRequestEvents
// only: a close that gives up on the loader signals what is queued, and after
// it no thread touches the host's events again (the host may close them).
struct MoiRequest {
  uint32_t moi;  // index of the file the request is for
  // The caller's event or 0; 0 once signalled. Taken with an exchange by the
  // one thread that signals it.
  std::atomic<KVX_EVENT> doneEvent;
  // 1 while a thread that took doneEvent is signalling it (see
  // SignalRequestEvent).
  std::atomic<uint32_t> signalling;
  void* requestCopy;  // heap copy, freed and 0 once served
  uint32_t count;     // frames
};

// Signals the request's event unless another thread has already taken it;
// any thread.
void SignalRequestEvent(MoiRequest& r);
// Signals every event of the first `count` requests that no thread has
// signalled yet, and returns once no thread is still signalling one: from
// then on the requests' events are never touched again. Host thread, under
// csecFuncs.
void ForgetRequestEvents(MoiRequest* queue, uint32_t count);

int32_t OpenRingMultiple(KVX_HANDLE handle, const wchar_t* path, uint32_t flags,
                         const ProviderId* formatId, const ProviderId* ioId,
                         const ProviderId* memId, const ProviderId* comId, RingInfo* info,
                         const RingOptions* options, uint32_t preloadCount,
                         const wchar_t* alternatePath, const uint32_t* alternateOptions);
int32_t OpenRingMultipleComplete(KVX_HANDLE handle, uint32_t ringSize, const ProviderId* formatId,
                                 const ProviderId* ioId, const ProviderId* memId,
                                 const ProviderId* comId, RingInfo* info,
                                 const RingOptions* options);

int32_t QueueMoiRequest(uint32_t handleIndex, uint32_t fileNumber, const void* request,
                        uint32_t count, KVX_EVENT event);
int32_t AbortMoiQueue(uint32_t handleIndex);
uint32_t LoaderThread(void* handleIndex);
// Opens the file pair of moi under csecMOI: 1 opened, 0 not (nothing left open).
uint32_t OpenMoi(MoiEntry* moi, MoiOpenMode mode);
void CloseMoi(MoiEntry* moi);
bool MoiIsOpen(const MoiEntry* moi);
uint32_t RingFillPercent(uint32_t fileInstanceIndex);
void CloseRingMultiple(uint32_t handleIndex, bool whole);
// Called by the loader thread as its last step: releases the ring when the
// close has stopped waiting for the thread.
void LoaderEnded(uint32_t handleIndex);

}  // namespace kvx
