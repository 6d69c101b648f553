// state.h - the library's shared tables: handles, file instances, the files
// and request queue of multi-file rings, and the five library locks.
//
// The tables are static, zero when the library is loaded, and never grow.
// Each field says who writes it; words that a ring worker or loader thread
// shares with the API threads without a lock are atomics.
//
// Lock order: csecFuncs, csecMOI, csecCache, csecDB. csecFIArr is taken only
// under csecFuncs and no other lock is taken while it is held. Every lock is
// re-entrant.
#pragma once

#include <atomic>
#include <cstdint>

#include "korvex.h"
#include "platform/platform.h"
#include "zemaru/zemaru.h"

namespace kvx {

constexpr uint32_t kMaxHandles = 1000;
constexpr uint32_t kMaxFileInstances = 1000;
constexpr uint32_t kExtensionChars = 10;
constexpr uint32_t kMaxMois = 10000;
constexpr uint32_t kMaxMoiRequests = 10000;
constexpr uint32_t kStreamInfoBytes = 24;

// Handle kinds.
constexpr uint32_t kKindFile = 1;
constexpr uint32_t kKindRing = 2;
constexpr uint32_t kKindMulti = 3;

// HandleEntry::threadState of a multi-file ring's loader.
constexpr uint32_t kLoaderRunning = 0;
constexpr uint32_t kLoaderAbandoned = 1;
constexpr uint32_t kLoaderEnded = 2;

// emptyPolls value meaning that no write request is running.
constexpr uint32_t kNoWriteRequest = 11111;

// fillState status codes of the read worker (0..100 are percentages).
constexpr uint32_t kFillAllRead = 101;
constexpr uint32_t kFillDone = 102;
constexpr uint32_t kFillRefused = 104;
constexpr uint32_t kFillWaitSpace = 105;

// ---------------------------------------------------------------------------
// The five library locks, alive from library load to unload.
// ---------------------------------------------------------------------------

extern CCritSec csecFuncs;  // every exported call on handles, files or rings
extern CCritSec csecMOI;    // file pairs of multi-file rings
extern CCritSec csecCache;  // the open-file cache, for a whole file-pair open
extern CCritSec csecDB;     // reservation of adaptor instances
extern CCritSec csecFIArr;  // reservation of file instances

#define KVX_LOCK(lock) CLock kvxLockGuard_##lock((lock), #lock, __LINE__, __FILE__)

// ---------------------------------------------------------------------------
// File instances
// ---------------------------------------------------------------------------

// One open file: its providers, the three instances of its file pair, what
// the providers said about it, and for rings the ring memory, the COM
// instances and the ring state. inUse is guarded by csecFIArr; every other
// field is written by the thread that reserved the record, except the ring
// state words that say otherwise.
struct FileInstance {
  uint32_t inUse;  // 1 while reserved (csecFIArr)
  std::atomic<uint32_t> open;  // 1 once completely opened; set last (release)
  // Set by KVX_Abort, KVX_Close and the multi-file close; polled by the
  // workers and the loader between steps.
  std::atomic<uint32_t> abortRequest;
  // Set by KVX_Drop; cleared by the read worker when it takes it.
  std::atomic<uint32_t> dropRequest;
  uint32_t flags;        // open flags; for rings as the ring open decided them
  uint32_t ringGranule;  // G: a power of two
  uint32_t memBoundary;  // alignment of memory buffers of IO operations
  const IoProvider* adaptorTable;  // the adaptor's provider-layout record
  uint32_t adaptor;                // adaptor instance number, 0 = none
  const IoProvider* ioProvider;
  const MemProvider* memProvider;  // rings only
  const ComProvider* comProvider;  // rings only
  const FormatProvider* formatProvider;
  KVX_INST ioInstance;                    // 0 = none
  KVX_INST memInstance;                   // rings
  KVX_INST comInstance[KVX_MAX_STREAMS];  // rings: one per stream
  KVX_INST formatInstance;                // 0 = none
  IoInfo ioInfo;
  MemInfo memInfo;  // rings: the ring memory, after alignment
  uint8_t streamInfo[KVX_MAX_STREAMS][kStreamInfoBytes];  // kept, never read
  FormatInfo formatInfo;  // streamCount <= 10
  // Resident span: the residentLength bytes from file position residentPos,
  // from ring offset residentOffset on, modulo the ring size. Written and
  // read by the ring thread only; residentLength <= ring size.
  uint32_t residentOffset;
  uint32_t residentLength;
  int64_t residentPos;
  std::atomic<uint32_t> bufferCount;     // buffers handed over (workers)
  std::atomic<int32_t> lastError;        // -5, -9, -10; taken by KVX_GetRingLastError
  std::atomic<uint32_t> emptyPolls;      // write ring: polls without a buffer
  std::atomic<uint32_t> fillState;       // 0..100 or a kFill* code (workers)
  std::atomic<uint32_t> droppedTotal;    // frames dropped since the thread started
  std::atomic<uint32_t> droppedRequest;  // frames dropped in the current request
  uint32_t nowrapExtra;                  // bytes a read may append past the ring end
};

extern FileInstance FIArr[kMaxFileInstances];

// ---------------------------------------------------------------------------
// Multi-file rings
// ---------------------------------------------------------------------------

// One file of a multi-file ring. Written under csecFuncs by the open calls,
// and by the loader thread under csecMOI for its file-pair fields.
struct MoiEntry {
  wchar_t* fileName;       // heap, owned
  wchar_t* directory;      // heap; owned when ownsDirectory, else shared
  uint32_t ownsDirectory;
  wchar_t* alternatePath;  // heap or null; owned when ownsAlternate
  uint32_t ownsAlternate;
  uint32_t requestSize;    // bytes of the file's FORMAT request record
  uint32_t flags;          // the adding call's flags, Asy decided by the library
  const IoProvider* ioProvider;
  const FormatProvider* formatProvider;
  KVX_INST ioInstance;     // while the pair is open, else 0
  const IoProvider* adaptorTable;
  uint32_t adaptor;        // while the pair is open, else 0
  KVX_INST formatInstance; // while the pair is open, else 0
  uint32_t formatOption;
  uint32_t ioOption;
  uint32_t fromAlternate;  // 1 when the last open used alternatePath
  uint32_t altFormatOption;
  uint32_t altIoOption;
  IoInfo ioInfo;
  FormatInfo formatInfo;
  std::atomic<uint32_t> pendingRequests;  // queued requests not yet served
};

// One queued request of a multi-file ring.
struct MoiRequest {
  uint32_t moi;           // index of the file the request is for
  KVX_EVENT doneEvent;    // the caller's event or 0; 0 once signalled
  void* requestCopy;      // heap copy, freed and 0 once served
  uint32_t count;         // frames
};

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

// One open object. inUse, open, kind, flags and fileInstance are written
// under csecFuncs. The ring thread reads flags, fileInstance, ringEvent,
// stopFlag, request, requestBuffer and doneEvent; the loader thread reads the
// multi-file fields.
struct HandleEntry {
  uint32_t inUse;                   // 1 while reserved or open
  std::atomic<uint32_t> open;       // 1 while the handle is valid
  uint32_t kind;                    // kKindFile, kKindRing, kKindMulti; kept at close
  uint32_t flags;
  // Kinds 1 and 2: file-instance number (index + 1), 0 = none. Kind 3: the
  // 0-based index, 0xFFFFFFFF while there is none.
  std::atomic<uint32_t> fileInstance;
  platform::Event ringEvent;        // wakes the ring or loader thread
  std::atomic<uint32_t> stopFlag;   // non-zero: the thread ends at its next wake-up
  // Frame count of the pending single-ring request, 0 = none. Stored by the
  // API thread with release after requestBuffer and doneEvent; cleared by the
  // ring thread with release once it has read doneEvent.
  std::atomic<uint32_t> request;
  void* requestBuffer;              // heap, requestSize bytes
  platform::Thread* thread;         // ring or loader thread
  uint32_t threadId;
  int32_t priority;                 // last value of KVX_SetRingPriority
  uint32_t requestSize;
  std::atomic<KVX_EVENT> doneEvent; // the caller's completion event or 0
  wchar_t extension[kExtensionChars];
  std::atomic<uint32_t> loaderIdle; // 1 while the loader waits for ringEvent
  std::atomic<uint32_t> complete;   // 1 once the completion succeeded (release)
  std::atomic<uint32_t> moiCount;   // files in the ring, <= kMaxMois
  std::atomic<uint32_t> queueCount; // queued requests since creation or abort
  std::atomic<uint32_t> queueNext;  // next request the loader serves
  uint32_t preloadCount;
  std::atomic<uint32_t> openMoiCount;
  MoiEntry* mois;                   // heap, kMaxMois entries
  MoiRequest* queue;                // heap, kMaxMoiRequests entries
  // Multi-file loader thread: kLoaderRunning, then kLoaderEnded when it has
  // ended, or kLoaderAbandoned when the close stopped waiting for it; the
  // thread then releases the ring itself when it ends. Changed only by
  // compare-and-swap from kLoaderRunning.
  std::atomic<uint32_t> threadState;
  uint32_t maxIoBoundary;
  uint32_t maxMemBoundary;
  uint32_t maxStreamCount;
  uint32_t maxObjectSize;
  uint32_t minObjectSize;
  uint32_t maxOptReadSize;
};

extern HandleEntry handles[kMaxHandles];

}  // namespace kvx
