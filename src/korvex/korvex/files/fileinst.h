// fileinst.h - file instances (FIArr): one record per open file, with the
// file-side fields of every open and the ring-state fields of rings.
// Reservation takes csecFIArr (callers hold csecFuncs); the rest of a record
// follows the rules written at each field below.
#pragma once

#include <atomic>
#include <cstdint>

#include "korvex.h"

namespace kvx {

constexpr uint32_t kMaxFileInstances = 1000;
constexpr uint32_t kStreamInfoBytes = 24;

// emptyPolls value meaning that no write request is running.
constexpr uint32_t kNoWriteRequest = 11111;

// fillState status codes of the read worker (0..100 are percentages).
constexpr uint32_t kFillAllRead = 101;
constexpr uint32_t kFillDone = 102;
constexpr uint32_t kFillRefused = 104;
constexpr uint32_t kFillWaitSpace = 105;

// One open file: its providers, the three instances of its file pair, what
// the providers said about it, and for rings the ring memory, the COM
// instances and the ring state.
//
// Writers. "Open" means the open call that reserved the record, on an API
// thread under csecFuncs, before `open` is set. "Loader" means the
// multi-file loader thread, which points the record of its ring at each file
// in turn (SwitchToFile, the alternate continuation) while no worker run is
// active on it. "Worker" means the ring's worker run: the ring thread of a
// single ring or the loader thread of a multi-file ring.
struct FileInstance {
  uint32_t inUse;  // 1 while reserved; csecFIArr
  // 1 once completely opened. Open stores it with release as its last step;
  // readers that load it with acquire see the whole record.
  std::atomic<uint32_t> open;
  // Non-zero: workers and the loader stop the running request at their next
  // look. Written through RaiseAbort/ClearAbort (KVX_Abort, KVX_Close, the
  // multi-file close and abort) and tested through AbortRaised.
  std::atomic<uint32_t> abortRequest;
  // 1: the read worker drops the frames it holds. Set by KVX_Drop (release);
  // cleared by the read worker when it takes it (acquire).
  std::atomic<uint32_t> dropRequest;
  uint32_t flags;        // open flags, for rings as the ring open decided them; Open, Loader
  uint32_t ringGranule;  // G, a power of two; Open, Loader
  uint32_t memBoundary;  // alignment of memory buffers of IO operations; Open, Loader
  const IoProvider* adaptorTable;         // the adaptor's provider-layout record; Open, Loader
  uint32_t adaptor;                       // adaptor instance number, 0 = none; Open, Loader
  const IoProvider* ioProvider;           // Open, Loader
  const MemProvider* memProvider;         // rings only; Open
  const ComProvider* comProvider;         // rings only; Open
  const FormatProvider* formatProvider;   // Open, Loader
  KVX_INST ioInstance;                    // 0 = none; Open, Loader
  KVX_INST memInstance;                   // rings; Open
  KVX_INST comInstance[KVX_MAX_STREAMS];  // rings: one per stream; Open
  KVX_INST formatInstance;                // 0 = none; Open, Loader
  IoInfo ioInfo;                          // Open, Loader
  MemInfo memInfo;                        // rings: the ring memory, after alignment; Open
  uint8_t streamInfo[KVX_MAX_STREAMS][kStreamInfoBytes];  // kept, never read; Open
  FormatInfo formatInfo;                                  // streamCount <= 10; Open, Loader
  // Resident span: the residentLength bytes from file position residentPos,
  // from ring offset residentOffset on, modulo the ring size;
  // residentLength <= ring size. Worker only (the loader forgets it when it
  // switches files).
  uint32_t residentOffset;
  uint32_t residentLength;
  int64_t residentPos;
  std::atomic<uint32_t> bufferCount;  // buffers handed over; Worker, read by KVX_GetInfo
  // -5, -9, -10 of the last failure; Worker and Loader store, KVX_GetRingLastError takes.
  std::atomic<int32_t> lastError;
  // 1 once a write of file data failed: the file lacks bytes a host wrote and
  // its close fails. The API thread of KVX_Write and the write worker store;
  // the close reads after both ended.
  std::atomic<uint32_t> dataLost;
  std::atomic<uint32_t> emptyPolls;      // write ring: polls without a buffer; Worker
  std::atomic<uint32_t> fillState;       // 0..100 or a kFill* code; Worker
  std::atomic<uint32_t> droppedTotal;    // frames dropped since the thread started; Worker
  std::atomic<uint32_t> droppedRequest;  // frames dropped in the current request; Worker
  uint32_t nowrapExtra;                  // bytes a read may append past the ring end; Open
  // Rings: the ring thread's event (a platform event), which KVX_Abort and
  // KVX_Close signal; a worker waiting for a frame of a growing file waits on
  // it. 0 = none (a multi-file ring's loader). Open.
  intptr_t wakeEvent;
};

extern FileInstance FIArr[kMaxFileInstances];

// Abort protocol of a file instance, the one way every thread raises, clears
// and tests abortRequest. Both sides are seq_cst: the raising thread's earlier
// writes (the close's stop flag, the multi-file abort's emptied queue) are
// seen by a worker that sees the flag, and the multi-file abort's "raise, then
// look at loaderIdle" against the loader's "set loaderIdle, then test" needs
// the single total order, so that one of the two always sees the other's store.
inline void RaiseAbort(FileInstance& f) { f.abortRequest.store(1, std::memory_order_seq_cst); }
inline void ClearAbort(FileInstance& f) { f.abortRequest.store(0, std::memory_order_seq_cst); }
inline bool AbortRaised(const FileInstance& f) {
  return f.abortRequest.load(std::memory_order_seq_cst) != 0;
}

// Reserves a record (zeroed, inUse 1); its 0-based index, or -1 when full.
int32_t AllocFileInstance();
// Returns a reserved record to the table (inUse 0).
void FreeFileInstance(uint32_t index);
// Plain open of a file instance; its number (index + 1) or 0.
uint32_t OpenFileInstance(const wchar_t* path, uint32_t flags, const FormatProvider* format,
                          const IoProvider* io, const RingOptions* options, RingInfo* info);
// Releases a plain file instance (KVX_Close of kind 1): 0, -2 or -3.
int32_t ReleaseFileInstance(uint32_t number);

// Releases fi's file pair (to the open-file cache or closed) and clears its
// instances; the caller still owns fi. A recording that lost data is not
// closed as a whole file: the FORMAT provider's closing writes fail. Returns
// 0, or the first failure among the lost data and the pair's closes.
int32_t ReleaseInstancePair(FileInstance& fi);

}  // namespace kvx
