// handles.h - the handle table shared by every kind of open object: its
// records, reservation, the trace listing, the decoding of handle values and
// the request word that API threads post to a ring's thread.
// Everything here runs under csecFuncs unless a field says otherwise.
#pragma once

#include <atomic>
#include <cstdint>

#include "korvex.h"
#include "platform/platform.h"

namespace kvx {

constexpr uint32_t kMaxHandles = 1000;
constexpr uint32_t kExtensionChars = 10;
// Bits of a handle value that hold the entry index + 1; a multi-file ring's
// handle carries a file number above them.
constexpr uint32_t kHandleNumberMask = 0xFFFFu;
constexpr uint32_t kHandleFileShift = 16;
// HandleEntry::fileInstance of a multi-file ring without a file instance.
constexpr uint32_t kNoFileInstanceIndex = 0xFFFFFFFFu;

// Entries the trace listing and the fill-state display look at.
constexpr uint32_t kListedHandles = 20;

// Handle kinds.
enum HandleKind : uint32_t {
  kKindFile = 1,
  kKindRing = 2,
  kKindMulti = 3,
};

struct MoiEntry;
struct MoiRequest;

// One open object. "Funcs" means written under csecFuncs by the API threads
// (open, close and control calls). The ring thread of a kind-2 entry reads
// flags, fileInstance, ringEvent, stopFlag, request, requestBuffer and
// doneEvent; the loader thread of a kind-3 entry reads the multi-file fields
// and writes those that say so.
struct HandleEntry {
  uint32_t inUse;              // 1 while reserved or open; Funcs
  std::atomic<uint32_t> open;  // 1 while the handle is valid; Funcs
  uint32_t kind;               // a HandleKind; Funcs, kept at close
  uint32_t flags;              // open flags as the open decided them; Funcs
  // Kinds 1 and 2: file-instance number (index + 1), 0 = none. Kind 3: the
  // 0-based index, kNoFileInstanceIndex while there is none. Funcs; read it
  // through FileInstanceIndexOf.
  std::atomic<uint32_t> fileInstance;
  platform::Event ringEvent;       // wakes the ring or loader thread; Funcs
  std::atomic<uint32_t> stopFlag;  // non-zero: the thread ends at its next wake-up; Funcs
  // Frame count of the pending single-ring request, 0 = none. Written only
  // through PublishRequest (API thread) and EndRequest (ring thread).
  std::atomic<uint32_t> request;
  void* requestBuffer;                 // heap, requestSize bytes; Funcs, read by the ring thread
  platform::Thread* thread;            // ring or loader thread; Funcs
  uint32_t threadId;                   // Funcs
  int32_t priority;                    // last value of KVX_SetRingPriority; Funcs
  uint32_t requestSize;                // bytes of the FORMAT request record; Funcs
  std::atomic<KVX_EVENT> doneEvent;    // the caller's completion event or 0; Funcs
  wchar_t extension[kExtensionChars];  // Funcs
  // Multi-file rings (kind 3).
  std::atomic<uint32_t> loaderIdle;  // 1 while the loader waits for ringEvent; loader
  std::atomic<uint32_t> complete;    // 1 once the completion succeeded (release); Funcs
  std::atomic<uint32_t> moiCount;    // files in the ring, <= kMaxMois; Funcs
  // Queued requests since creation or abort: Funcs appends and publishes with
  // release; the loader reads with acquire.
  std::atomic<uint32_t> queueCount;
  std::atomic<uint32_t> queueNext;     // next request the loader serves; loader, Funcs at abort
  uint32_t preloadCount;               // Funcs
  std::atomic<uint32_t> openMoiCount;  // files with an open pair; loader and Funcs
  MoiEntry* mois;                      // heap, kMaxMois entries; Funcs
  MoiRequest* queue;                   // heap, kMaxMoiRequests entries; Funcs
  // Multi-file loader thread: a LoaderState, changed only by compare-and-swap
  // from kLoaderRunning (multi/moi.h).
  std::atomic<uint32_t> threadState;
  // Largest boundaries and sizes of the ring's files so far; Funcs.
  uint32_t maxIoBoundary;
  uint32_t maxMemBoundary;
  uint32_t maxStreamCount;
  uint32_t maxObjectSize;
  uint32_t minObjectSize;
  uint32_t maxOptReadSize;
};

extern HandleEntry handles[kMaxHandles];

// The entry index a handle value names in its low 16 bits (may be out of
// range); DecodeHandle below checks the bits above them.
constexpr uint32_t HandleIndexLow(KVX_HANDLE handle) { return (handle & kHandleNumberMask) - 1u; }

// Kinds of entry a call on a handle accepts: a mask of KindBit(kind).
constexpr uint32_t KindBit(uint32_t kind) { return 1u << kind; }
constexpr uint32_t kAnyKind = KindBit(kKindFile) | KindBit(kKindRing) | KindBit(kKindMulti);
constexpr uint32_t kRingKinds = KindBit(kKindRing) | KindBit(kKindMulti);

// DecodeHandle's result for KVX_DUMMY_HANDLE: every call on a handle accepts
// it and returns success without doing anything.
constexpr int32_t kHandleIsDummy = 1;

// The one decoding of the handle argument of the calls on handles (KVX_Close,
// KVX_GetInfo, KVX_Read, KVX_Write, KVX_ReadRing, KVX_WriteRing,
// KVX_SetRingPriority, KVX_GetRingLastError, KVX_Drop, KVX_Abort). Bits 0 to
// 15 hold the entry index + 1; bits 16 to 31 name a file of a multi-file ring
// and are 0 in every other handle. REQUIRES csecFuncs. In this order:
//   KVX_DUMMY_HANDLE                           kHandleIsDummy
//   bits 0 to 15 minus 1 not below kMaxHandles KVX_ERR_RANGE
//   the entry is not open                      KVX_ERR_NOT_OPEN
//   bits 16 to 31 set, not a multi-file ring   KVX_ERR_RANGE
//   the entry's kind is not among kinds        KVX_ERR_FAILED
//   otherwise                                  KVX_OK, with *index set
int32_t DecodeHandle(KVX_HANDLE handle, uint32_t kinds, uint32_t* index);

// The index into FIArr of the entry's file instance, or kMaxFileInstances
// when the entry has none (or is not of kind 1, 2 or 3). Kinds 1 and 2 store
// a number, kind 3 an index.
uint32_t FileInstanceIndexOf(const HandleEntry& h);

// Request protocol of a single ring. The API thread writes requestBuffer and
// doneEvent, then posts the count with release; the ring thread takes it
// with acquire and so sees both. The ring thread ends the request with a
// release store of 0 once it has read doneEvent and finished the worker run;
// a waiter that sees 0 with acquire sees all the run did.
inline void PublishRequest(HandleEntry& h, uint32_t count) {
  h.request.store(count, std::memory_order_release);
}
inline uint32_t TakeRequest(const HandleEntry& h) {
  return h.request.load(std::memory_order_acquire);
}
inline void EndRequest(HandleEntry& h) { h.request.store(0, std::memory_order_release); }

// Reserves the lowest free entry (inUse 1); its index, or -1 with
// "KVX: too many open files" when all are taken.
int32_t AllocHandle();
// Returns a reserved entry to free (open 0, inUse 0).
void FreeHandle(uint32_t index);
// The level-7 trace of the open handles among the first 20.
void ListOpen(uint32_t handle, const wchar_t* text);

}  // namespace kvx
