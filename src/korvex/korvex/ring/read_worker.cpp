// read_worker.cpp - the read-ahead worker: it reads the frames' objects of a
// request ahead into ring memory and hands them to the COM instances. Runs on
// the ring's own thread, or on a multi-file loader thread; takes no lock.
#include <cstring>

#include "core/common.h"
#include "core/locks.h"
#include "core/lowprio.h"
#include "core/providers.h"
#include "core/provname.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "files/objects.h"
#include "ring/asy.h"
#include "ring/fill_display.h"
#include "ring/ring.h"
#include "ring/ring_internal.h"
#include "ring/ring_memory.h"

namespace kvx {

namespace {

constexpr uint32_t kIdleSleepMs = 10;
constexpr uint32_t kRefusedSleepMs = 20;
constexpr uint32_t kNoFrame = 0xFFFFFFFFu;
constexpr uint32_t kAllEntries = 0xFFFFFFFFu;
constexpr uint32_t kLowPrioFill = 60;
constexpr int64_t kNoPosition = INT64_MAX;
// A frame of a growing file not written yet is asked for again at this rhythm.
constexpr uint32_t kFollowPollMs = 5;

// The last frame handed to the consumer: repeated in place of dropped frames.
struct DeliveredFrame {
  uint32_t index;
  int64_t lowest;  // -1: none yet
  uint32_t extent;
  uint32_t objects;
  BufferDesc descs[KVX_OBJECT_LIST];
  uint32_t streams[KVX_OBJECT_LIST];
};

// Buffers handed on one stream in this run, in handing order: a COM instance
// names only the oldest buffer it holds, and the buffers handed after it may
// lie lower in the ring (the objects of an interleaved file).
constexpr uint32_t kHandedLog = 64;
struct HandedLog {
  uint32_t handed;               // buffers handed; entry i % kHandedLog holds the i-th
  uint32_t offsets[kHandedLog];  // ring offsets of the buffers
};

// Where the drops of a run stand. The first drop request makes the drop
// pending (and shortens the reads); it is armed once the last delivered frame
// lies whole in the ring data, and stays armed for the rest of the run: from
// then on each drop request lets a read be skipped.
enum DropState : uint32_t {
  kDropNone = 0,     // no drop requested in this run
  kDropArmed = 1,    // a drop request skips the next read that may be skipped
  kDropPending = 2,  // waiting for the last delivered frame to lie whole in the ring
};

// State of one read worker run (the names of the worker's description).
struct ReadRun {
  FileInstance* f;
  uint32_t index;  // file instance index
  uint32_t number;
  const void* request;
  uint32_t count;
  uint32_t streams;
  uint8_t* ring;
  uint32_t size;     // S
  uint32_t granule;  // G
  uint32_t objectSize;
  uint32_t capacity;  // objects the ring holds
  uint32_t chunk;
  uint32_t ringPos;
  int64_t basePos;
  uint32_t fill;
  uint32_t ready;
  int64_t readPos;
  int64_t requestEnd;
  bool endKnown;
  uint32_t frameIndex;
  uint32_t cachedFrame;
  int64_t frameStart;
  uint32_t frameExtent;
  uint32_t frameObjects;
  // Frame whose object list `ahead` holds (the one behind the cached frame),
  // or kNoFrame. Its objects may lie before the cached frame's own.
  uint32_t aheadFrame;
  // Lowest file position of the frames not yet delivered whose lists are
  // known (the cached frame and the one behind it, when both fit in the ring
  // together), or kNoPosition: the ring is never released past it.
  int64_t keepFrom;
  // The last release step found nothing held and stopped at keepFrom: the
  // room in the ring cannot grow before the next frame is delivered.
  bool pinned;
  DropState dropState;
  bool skip;
  bool done;
  bool asy;
  // The worker waits for room while the oldest asynchronous read does not
  // complete, since the tick count stalledSince.
  bool stalled;
  uint32_t stalledSince;
  AsyRing asyRing;
  bool asyFailureReported;  // the Asy ring's failure has ended the request
  ReadHistory history;
  ObjectEntry list[KVX_OBJECT_LIST];
  ObjectEntry ahead[KVX_OBJECT_LIST];
  DeliveredFrame last;
  // A growing file: the request's last frame was not available (-14), so its
  // end is not asked for again; reading goes no further than availableEnd,
  // the end of the furthest frame listed in this run (rounded down to G), and
  // never into bytes the writer may not have written yet.
  bool following;
  int64_t availableEnd;
  // Following: the request's last frame turned out to lie past the file's
  // end, and is not asked for again (the hand-off ends the request there).
  bool lastFrameGone;
  // Following: the frame after the furthest one listed is past the file's
  // end, so the file's last bytes are final and reading may round up to G.
  bool tailFinal;
  // Following: the next frame to list ahead of the cached one while the
  // cached frame ends in a granule that is not read yet.
  uint32_t probeFrame;
  // The last hand-off stopped at a frame not available yet.
  bool waitingForFrame;
  HandedLog handed[KVX_MAX_STREAMS];  // by COM instance index
};

// While a drop is pending or armed, the last delivered frame's data stays in
// the ring as long as it is still there: dropped frames repeat its
// descriptors. A frame released before the drop came is not kept.
bool KeepsLastFrame(const ReadRun& r) {
  return r.dropState != kDropNone && r.last.lowest != -1 && r.last.lowest >= r.basePos;
}

bool Aborted(const ReadRun& r) {
  // acquire: what the aborting call wrote before it set the flag.
  return AbortRaised(*r.f);
}

int32_t SeekIo(const ReadRun& r, int64_t position) {
  uint32_t low = 0;
  int32_t high = 0;
  SplitPosition(position, &low, &high);
  return IoSeek(r.f->ioProvider, r.f->ioInstance, low, high);
}

void SetFillState(ReadRun& r, uint32_t value) {
  // release: the display and the workers only read the value itself.
  r.f->fillState.store(value, std::memory_order_release);
}

// Frames of the request need data up to the request end; a frame not yet
// available (-14) leaves the end unknown.
int32_t GetFrame(const ReadRun& r, uint32_t frame, ObjectEntry* list);

// Following a growing file (the request's last frame was not available),
// the request's last frame is asked for again at each pass until it is
// listed (the end is then known as usual) or lies past the file's end.
void ComputeRequestEnd(ReadRun& r) {
  if (r.following && !r.lastFrameGone) {
    ObjectEntry list[KVX_OBJECT_LIST];
    const int32_t result = GetFrame(r, r.count - 1, list);
    if (result == KVX_OK) {
      r.following = false;
    } else if (result != KVX_ERR_NOT_AVAILABLE) {
      r.lastFrameGone = true;
    }
  }
  if (!r.following) r.requestEnd = RequestEnd(r.index, r.request, r.count, &r.endKnown);
  if (!r.endKnown) {
    r.following = true;
    r.requestEnd = r.tailFinal ? RoundUp(r.availableEnd, static_cast<uint64_t>(r.granule))
                               : RoundDown(r.availableEnd, static_cast<uint64_t>(r.granule));
  }
}

// Following a growing file, everything listed is read and handed: waits up to
// kFollowPollMs on the ring event, which an abort signals, before the next
// frame is asked for. (An event already signalled without an abort, or no
// event, leaves a plain sleep.)
void WaitForFrame(const ReadRun& r) {
  const platform::Event event = r.f->wakeEvent;
  if (event != 0 && platform::EventWait(event, kFollowPollMs) != 0) return;
  if (!Aborted(r)) platform::SleepMs(kFollowPollMs);
}

// A read failure of the running request.
void ReadFailed(ReadRun& r) {
  r.f->lastError.store(KVX_ERR_READ, std::memory_order_relaxed);
  r.done = true;
  r.f->residentLength = 0;
}

// Collects completed asynchronous reads (all of them with waitAll). A read
// the provider reports failed ends the request with a read failure; its
// bytes and the ones behind it never become ready.
bool CollectReads(ReadRun& r, bool waitAll) {
  const bool inTime = AsyCheck4Finished(&r.asyRing, waitAll);
  if (r.asyRing.failure != KVX_OK && !r.asyFailureReported) {
    r.asyFailureReported = true;
    ReadFailed(r);
    wPrintf(kLogModule, 1, L"KVX: file read failure!\n\r");
  }
  return inTime;
}

// Waits for every asynchronous read; a time-out is a read failure and the
// reads still outstanding stay registered. Then ready covers what completed.
void AsyWaitAll(ReadRun& r) {
  if (r.asyRing.timedOut == 0 && !CollectReads(r, true)) ReadFailed(r);
  r.ready = AsyReadyBytes(&r.asyRing, r.ringPos, r.size, r.fill);
}

// Collects the asynchronous reads that have finished, waiting only as the
// Asy Ring does when half its slots are pending; then ready covers what
// completed. A 2000 ms wait in which no read completed fails the request as
// the wait for all reads does (the reads stay registered): false then.
bool AsyCollect(ReadRun& r) {
  bool inTime = true;
  if (r.asyRing.timedOut == 0 && !CollectReads(r, false)) {
    r.asyRing.timedOut = 1;
    ReadFailed(r);
    inTime = false;
  }
  r.ready = AsyReadyBytes(&r.asyRing, r.ringPos, r.size, r.fill);
  return inTime;
}

// Both go to every COM instance the ring opened: on a multi-file ring a file
// may use fewer streams than the ring was opened for.
void SetRingPositions(const ReadRun& r, uint32_t position) {
  for (const KVX_INST com : r.f->comInstance) {
    if (com != 0) ComSetRingPosition(r.f->comProvider, com, position);
  }
}

// False when a COM instance refused the reset: it may still hold buffers
// of an earlier request, whose bytes the new one overwrites.
bool ResetComs(const ReadRun& r) {
  bool reset = true;
  for (const KVX_INST com : r.f->comInstance) {
    if (com == 0) continue;
    if (ComReset(r.f->comProvider, com) != 0) reset = false;
    ComSetRingPosition(r.f->comProvider, com, 0);
  }
  return reset;
}

// Keeps the resident span after a read or skip of length bytes at ring
// offset writeOffset that ended at readPos.
void UpdateResidentSpan(ReadRun& r, bool ok, uint32_t writeOffset, uint32_t length) {
  FileInstance& f = *r.f;
  if (!ok || r.skip) {
    f.residentLength = 0;
    return;
  }
  if (length == 0) return;
  const int64_t start = r.readPos - length;
  if (f.residentLength != 0 &&
      (static_cast<uint64_t>(f.residentOffset) + f.residentLength) % r.size == writeOffset &&
      f.residentPos + f.residentLength == start) {
    const uint64_t grown = static_cast<uint64_t>(f.residentLength) + length;
    if (grown > r.size) {
      const uint32_t excess = static_cast<uint32_t>(grown - r.size);
      f.residentPos += excess;
      f.residentOffset =
          static_cast<uint32_t>((static_cast<uint64_t>(f.residentOffset) + excess) % r.size);
      f.residentLength = r.size;
    } else {
      f.residentLength = static_cast<uint32_t>(grown);
    }
  } else {
    f.residentOffset = writeOffset;
    f.residentLength = length;
    f.residentPos = start;
  }
}

// Waits, 10 ms at most, for what frees ring space: the oldest asynchronous
// read in flight (its data can then be handed and released), else the
// consumer's release of the buffer it has held longest. Sleeps the 10 ms
// when neither can be waited for (a COM provider without a wait operation).
void WaitForRoom(ReadRun& r) {
  FileInstance& f = *r.f;
  if (r.asy && r.asyRing.count != 0 && r.asyRing.slots[r.asyRing.head].busy != 0) {
    if (platform::EventWait(r.asyRing.events[r.asyRing.head], kIdleSleepMs) == 0) {
      r.stalled = false;
      return;
    }
    // A read that does not complete for as long as the Asy Ring waits at
    // most is given up as a read failure, as the wait for all reads does.
    const uint32_t now = platform::TickCount();
    if (!r.stalled) {
      r.stalled = true;
      r.stalledSince = now;
    } else if (now - r.stalledSince >= kAsyTimeoutMs) {
      r.stalled = false;
      AsyWaitAll(r);
    }
    return;
  }
  if (HasComWait(f.comProvider)) {
    // The stream whose oldest buffer lies nearest behind the ring position.
    KVX_INST oldest = 0;
    uint64_t nearest = ~0ull;
    for (uint32_t i = 0; i < r.streams; ++i) {
      uint32_t o = 0;
      uint32_t n = 0;
      if (ComGetPending(f.comProvider, f.comInstance[i], &o, &n) != 0 || n == 0) continue;
      const uint64_t d =
          o >= r.ringPos ? o - r.ringPos : static_cast<uint64_t>(o) + r.size - r.ringPos;
      if (d < nearest) {
        nearest = d;
        oldest = f.comInstance[i];
      }
    }
    // A provider that refuses the mode (-1) is slept for below.
    if (oldest != 0 && ComWait(f.comProvider, oldest, KVX_COM_WAIT_RELEASE, 0, kIdleSleepMs) >= 0) {
      return;
    }
  }
  platform::SleepMs(kIdleSleepMs);
}

// A drop request that comes while none is pending makes the drop pending and
// shortens the reads to about half the objects the ring holds.
void BeginDrop(ReadRun& r) {
  r.dropState = kDropPending;
  const uint32_t n = r.capacity / 2 <= 1 ? 1 : r.capacity / 2 - 1;
  const uint64_t wanted = static_cast<uint64_t>(n) * r.objectSize;
  const uint32_t shorter = wanted < r.chunk ? static_cast<uint32_t>(wanted) : r.chunk;
  r.chunk = ChunkSize(shorter, r.granule);
}

// The length of the next read, a multiple of G, and its ring offset in
// *offset: at most a chunk, up to the ring end, and no further than the
// request end needs. 0 when the step is to wait for room instead.
uint32_t StepLength(const ReadRun& r, uint32_t* offset) {
  bool mayWait = true;
  uint64_t writeOffset = static_cast<uint64_t>(r.ringPos) + r.fill;
  uint32_t length = r.size - r.fill;
  if (writeOffset < r.size) {
    length = r.size - static_cast<uint32_t>(writeOffset);
    if (length < r.chunk) mayWait = false;
  }
  writeOffset %= r.size;
  if (length > r.chunk) length = r.chunk;

  const int64_t filledTo = r.basePos + r.fill;
  if (filledTo + static_cast<int64_t>(length) > r.requestEnd) {
    const int64_t rest = r.requestEnd > filledTo ? r.requestEnd - filledTo : 0;
    const int64_t t = RoundUp(rest, r.granule);
    if (t < static_cast<int64_t>(length)) {
      length = static_cast<uint32_t>(t);
      mayWait = false;
    }
  }
  // Room held back only by the kept frame never grows while the consumer
  // holds nothing: then what fits is read instead of waiting for a chunk.
  if (length < r.chunk && mayWait && !r.pinned &&
      !(KeepsLastFrame(r) && r.last.lowest == r.basePos)) {
    length = 0;
  }
  *offset = static_cast<uint32_t>(writeOffset);
  return RoundDown32(length, r.granule);
}

// Whether an armed drop skips the read of length bytes (r.skip). False when
// the step ends here instead, having waited for the reads in flight.
bool DecideSkip(ReadRun& r, uint32_t length) {
  FileInstance& f = *r.f;
  // A pending drop skips this read only while the kept frame and the ranges
  // skipped behind it fill at most half the ring, measured in bytes: frames
  // of many objects must still leave room for the next frame to be read.
  r.skip = false;
  if (r.readPos + static_cast<int64_t>(length) - r.last.lowest <=
      static_cast<int64_t>(r.size / 2)) {
    r.skip = f.dropRequest.exchange(0, std::memory_order_acq_rel) != 0;
  } else if (r.asy && r.asyRing.count != 0 && f.dropRequest.load(std::memory_order_acquire) != 0) {
    // Reads in flight hold the read position ahead of the frames they
    // complete: a pending drop lets them finish (and their frames be
    // handed) instead of reading further ahead, so that it can skip next.
    AsyWaitAll(r);
    return false;
  }
  return true;
}

// Bytes read on into the no-wrap area behind the ring end by a read of
// length bytes at offset that ends at the ring end (none for a skip), as far
// as the request end needs them.
uint32_t NowrapExtra(const ReadRun& r, uint32_t offset, uint32_t length) {
  const FileInstance& f = *r.f;
  uint32_t extra = 0;
  if (f.nowrapExtra != 0 && offset + static_cast<uint64_t>(length) == r.size && !r.skip) {
    extra = f.nowrapExtra;
    const int64_t readTo = r.basePos + r.fill + length;
    if (readTo + static_cast<int64_t>(extra) > r.requestEnd) {
      const int64_t rest = r.requestEnd > readTo ? r.requestEnd - readTo : 0;
      const int64_t t = RoundUp(rest, r.granule);
      if (t < static_cast<int64_t>(extra)) extra = static_cast<uint32_t>(t);
    }
    if (extra != 0) {
      wPrintf(kLogModule, 7, L"KVX: Read#%ld  appending %ld bytes no wrap data ...\n\r", r.number,
              extra);
    }
  }
  return extra;
}

// Reads (or skips) length bytes into the ring at offset, and extra bytes
// behind them; the IO provider's result. On success the bytes are filled and
// ready.
int32_t ReadSync(ReadRun& r, uint32_t offset, uint32_t length, uint32_t extra) {
  FileInstance& f = *r.f;
  const int32_t result = r.skip
                             ? SeekIo(r, r.readPos + length)
                             : IoRead(f.ioProvider, f.ioInstance, r.ring + offset, length + extra);
  if (result == 0) {
    r.fill += length;
    r.ready = r.fill;
    r.readPos += length;
  }
  return result;
}

// Starts the asynchronous read (or the skip) of length bytes into the ring
// at offset, and extra bytes behind them; the IO provider's result in
// *result. On success the bytes are filled, and become ready as the read
// completes. False when the step ends here without a read: the request is
// done or has failed.
bool ReadAsync(ReadRun& r, uint32_t offset, uint32_t length, uint32_t extra, int32_t* result) {
  FileInstance& f = *r.f;
  if (!AsyCollect(r) || r.done) return false;
  const uint32_t slot = AsyAdd(&r.asyRing, offset, length);
  if (slot == kAsyNoSlot) {
    // Aborted, or the provider completed nothing for 2000 ms.
    if (r.asyRing.timedOut != 0) {
      ReadFailed(r);
      wPrintf(kLogModule, 1, L"KVX: file read failure!\n\r");
    }
    r.done = true;
    return false;
  }
  const platform::Event event = r.asyRing.events[slot];
  if (!r.skip) {
    *result = IoReadAsync(f.ioProvider, f.ioInstance, r.ring + offset, length + extra, event);
  } else {
    platform::EventSet(event);
    *result = SeekIo(r, r.readPos + length);
  }
  if (*result == 0) {
    r.fill += length;
    r.readPos += length;
  } else if (!r.skip) {
    platform::EventSet(event);  // not started: the slot completes at once
  }
  return true;
}

// After the read of a step: a failed read ends the request, the IO provider
// is put back behind appended no-wrap bytes, and the resident span follows.
void EndStep(ReadRun& r, int32_t result, uint32_t offset, uint32_t length, uint32_t extra) {
  FileInstance& f = *r.f;
  if (result != 0) {
    f.lastError.store(KVX_ERR_READ, std::memory_order_relaxed);
    r.done = true;
    wPrintf(kLogModule, 1, L"KVX: file read failure!\n\r");
    platform::SleepMs(kIdleSleepMs);
  }
  if (extra != 0 && SeekIo(r, r.readPos) != 0 && result == 0) {
    // The next read would start behind the appended bytes.
    f.lastError.store(KVX_ERR_READ, std::memory_order_relaxed);
    r.done = true;
    wPrintf(kLogModule, 1, L"KVX: file read failure: cannot position the IO provider\n\r");
  }
  UpdateResidentSpan(r, result == 0, offset, length);
}

// One read (or skip) step of a pass.
void ReadStep(ReadRun& r) {
  FileInstance& f = *r.f;
  if (f.dropRequest.load(std::memory_order_acquire) != 0 && r.dropState == kDropNone) BeginDrop(r);
  uint32_t offset = 0;
  const uint32_t length = StepLength(r, &offset);
  if (length == 0) {
    WaitForRoom(r);
    return;
  }
  if (r.dropState == kDropArmed && !DecideSkip(r, length)) return;

  if ((f.flags & KVX_LOP) != 0) LowPrioWait(kLowPrioWaitMs);
  const uint32_t extra = NowrapExtra(r, offset, length);
  if (r.skip) HistoryAdd(&r.history, r.readPos, length);

  int32_t result = 0;
  if (!r.asy) {
    result = ReadSync(r, offset, length, extra);
  } else if (!ReadAsync(r, offset, length, extra, &result)) {
    return;
  }
  EndStep(r, result, offset, length, extra);
}

// Hands descriptor d to the COM instance of stream until it is accepted or
// the request is aborted.
void HandBuffer(ReadRun& r, uint32_t stream, const BufferDesc& d) {
  FileInstance& f = *r.f;
  for (;;) {
    if (ComAddBuffer(f.comProvider, f.comInstance[stream], &d) == 0) {
      f.bufferCount.fetch_add(1, std::memory_order_relaxed);
      HandedLog& log = r.handed[stream];
      log.offsets[log.handed % kHandedLog] = d.ringOffset;
      log.handed += 1;
      return;
    }
    if (Aborted(r)) {
      wPrintf(kLogModule, 1, L"KVX: AddBuffer failed, data lost!\n\r");
      return;
    }
    SetFillState(r, kFillRefused);
    platform::SleepMs(kRefusedSleepMs);
  }
}

// The bytes of an object handed across the ring end are made valid behind
// the end, as far as the no-wrap area reaches, from the ring's start.
void CompleteNowrap(const ReadRun& r, const BufferDesc& d) {
  const uint32_t nowrap = r.f->nowrapExtra;
  const uint64_t end = static_cast<uint64_t>(d.ringOffset) + d.length;
  if (nowrap == 0 || end <= r.size) return;
  const uint64_t limit = static_cast<uint64_t>(r.size) + nowrap;
  const uint64_t bytes = (end < limit ? end : limit) - r.size;
  std::memmove(r.ring + r.size, r.ring, static_cast<size_t>(bytes));
}

// Asks the FORMAT provider for the objects of frame into list (preset empty,
// never read past its 40 entries); returns the provider's result.
int32_t GetFrame(const ReadRun& r, uint32_t frame, ObjectEntry* list) {
  list[0].stream = -1;
  const int32_t result =
      FormatGetObjects(r.f->formatProvider, r.f->formatInstance, r.request, frame, list);
  list[KVX_OBJECT_LIST - 1].stream = -1;
  return result;
}

// Following, the cached frame ends inside a granule that reading has not
// reached (it stops at a granule boundary, below bytes the writer may still
// write). The frames after it decide: each one listed extends the end that
// may be read; one past the file's end makes the file's last bytes final,
// and the last granule is read whole; one not available yet leaves the
// worker waiting for it.
void FollowTail(ReadRun& r) {
  if (r.probeFrame <= r.frameIndex) r.probeFrame = r.frameIndex + 1;
  const int64_t frameEnd = r.frameStart + int64_t{r.frameExtent};
  ObjectEntry list[KVX_OBJECT_LIST];
  while (!r.tailFinal && r.requestEnd < frameEnd && r.probeFrame < r.count) {
    const int32_t result = GetFrame(r, r.probeFrame, list);
    if (result == KVX_ERR_NOT_AVAILABLE) {
      r.waitingForFrame = true;
      return;
    }
    if (result != KVX_OK) {
      r.tailFinal = true;
    } else {
      uint32_t objects = 0;
      int64_t lowest = 0;
      uint32_t extent = 0;
      ObjectExtent(list, &objects, &lowest, &extent, nullptr, r.size, kAllEntries);
      if (objects != 0 && lowest + int64_t{extent} > r.availableEnd)
        r.availableEnd = lowest + int64_t{extent};
      r.probeFrame += 1;
    }
    ComputeRequestEnd(r);
  }
}

// Lowest position and count of the objects in list.
int64_t LowestOf(const ObjectEntry* list, uint32_t size, uint32_t* objects) {
  int64_t lowest = 0;
  uint32_t extent = 0;
  *objects = 0;
  ObjectExtent(list, objects, &lowest, &extent, nullptr, size, kAllEntries);
  return lowest;
}

// Sets keepFrom for the cached frame, which is not complete yet: its own
// start, or the start of the frame behind it when that lies lower (files
// whose streams are interleaved place a frame's objects before the previous
// frame's) and both frames fit in the ring together. A list the FORMAT
// provider cannot give yet is asked for again in the next pass.
void KeepUndelivered(ReadRun& r) {
  r.keepFrom = r.frameStart;
  const uint32_t next = r.frameIndex + 1;
  if (next >= r.count) return;
  if (r.aheadFrame != next) {
    if (GetFrame(r, next, r.ahead) != 0) return;
    r.aheadFrame = next;
  }
  uint32_t objects = 0;
  const int64_t lowest = LowestOf(r.ahead, r.size, &objects);
  const int64_t end = r.frameStart + static_cast<int64_t>(r.frameExtent);
  if (objects != 0 && lowest < r.keepFrom && end - lowest <= static_cast<int64_t>(r.size)) {
    r.keepFrom = lowest;
  }
}

// A frame the ring cannot deliver ends the request with a last error, so
// that the host never takes the frames handed before it for the whole
// request.
void FrameLost(ReadRun& r, const wchar_t* message) {
  r.f->lastError.store(KVX_ERR_READ, std::memory_order_relaxed);
  r.done = true;
  wPrintf(kLogModule, 1, message, r.frameIndex);
}

// Makes the frame at frameIndex the cached one: its object list (taken
// from ahead when that holds it), sorted, with its start, extent and object
// count. False when the hand-off stops here: the FORMAT provider cannot give
// the list yet (-14), or the request has ended with a failure (the list
// failed, or the frame's objects span the ring).
bool ListFrame(ReadRun& r) {
  FileInstance& f = *r.f;
  r.frameStart = r.basePos;
  r.frameExtent = 0;
  int32_t result = 0;
  if (r.aheadFrame == r.frameIndex) {
    std::memcpy(r.list, r.ahead, sizeof(r.list));
    r.aheadFrame = kNoFrame;
  } else {
    result = GetFrame(r, r.frameIndex, r.list);
  }
  if (result == KVX_ERR_NOT_AVAILABLE) {
    r.waitingForFrame = true;
    return false;
  }
  if (result != 0) {
    // The frame's objects are unknown: the request ends with a failure.
    f.lastError.store(KVX_ERR_READ, std::memory_order_relaxed);
    wPrintf(kLogModule, 1, L"KVX: FORM prov. '%s' read error!\n", NameOf(f.formatProvider).text);
    r.done = true;
    return false;
  }
  r.frameObjects = 0;
  const bool fits = ObjectExtent(r.list, &r.frameObjects, &r.frameStart, &r.frameExtent, nullptr,
                                 r.size, kAllEntries);
  // A frame the ring cannot hold whole would never be handed out: the
  // request ends at once with a failure.
  const uint64_t spanned =
      fits ? static_cast<uint64_t>(RoundUp(r.frameStart + int64_t{r.frameExtent}, r.granule) -
                                   RoundDown(r.frameStart, r.granule))
           : UINT64_MAX;
  if (spanned >= r.size) {
    f.lastError.store(KVX_ERR_READ, std::memory_order_relaxed);
    wPrintf(kLogModule, 1, L"KVX: frame %ld refused: its objects span the ring size or more\n\r",
            static_cast<int32_t>(r.frameIndex));
    r.done = true;
    return false;
  }
  SortObjects(r.list);
  r.cachedFrame = r.frameIndex;
  if (r.frameObjects != 0) {
    const int64_t end = r.frameStart + int64_t{r.frameExtent};
    if (end > r.availableEnd) r.availableEnd = end;
    // Following, with nothing in the ring yet: reading starts at the frame
    // rather than at the bytes before it (the journal).
    const int64_t from = RoundDown(r.frameStart, static_cast<uint64_t>(r.granule));
    if (r.following && r.fill == 0 && from > r.basePos) {
      if (SeekIo(r, from) != 0) {
        ReadFailed(r);
        wPrintf(kLogModule, 1, L"KVX: file read failure: cannot position the IO provider\n\r");
        return false;
      }
      r.basePos = r.readPos = from;
    }
    // A request whose end is known keeps it; only a followed file's end moves
    // with what is listed.
    if (r.following) ComputeRequestEnd(r);
  }
  return true;
}

// A dropped frame: the last delivered frame's buffers are handed again in
// its place, tagged with the dropped frame's index.
void RepeatLastFrame(ReadRun& r) {
  FileInstance& f = *r.f;
  wPrintf(kLogModule, 7, L"KVX: dropping frame %ld\n", r.frameIndex);
  f.droppedRequest.fetch_add(1, std::memory_order_relaxed);
  f.droppedTotal.fetch_add(1, std::memory_order_relaxed);
  for (uint32_t k = 0; k < r.last.objects && !Aborted(r); ++k) {
    BufferDesc d = r.last.descs[k];
    d.tag += r.frameIndex;
    HandBuffer(r, r.last.streams[k], d);
  }
}

// Hands the cached frame's objects to the COM instances of their streams
// (an object of a stream the ring does not have is skipped) and keeps them
// as the last delivered frame.
void DeliverFrame(ReadRun& r) {
  uint32_t handed = 0;
  for (uint32_t k = 0; k < r.frameObjects && k < KVX_OBJECT_LIST - 1 && !Aborted(r); ++k) {
    const ObjectEntry& e = r.list[k];
    if (e.stream < 0 || static_cast<uint32_t>(e.stream) >= r.streams) {
      wPrintf(kLogModule, 1, L"KVX: frame %ld names stream %ld of %ld, object skipped\n\r",
              r.frameIndex, e.stream, r.streams);
      continue;
    }
    const int64_t position = JoinPosition(e.positionLow, e.positionHigh);
    BufferDesc d;
    d.ringOffset = static_cast<uint32_t>(
        (static_cast<uint64_t>(static_cast<uint32_t>(position - r.basePos)) + r.ringPos) % r.size);
    d.length = e.length;
    d.tag = e.tag;
    d.user = e.user;
    r.last.descs[handed] = d;
    r.last.streams[handed] = static_cast<uint32_t>(e.stream);
    ++handed;
    CompleteNowrap(r, d);
    HandBuffer(r, static_cast<uint32_t>(e.stream), d);
  }
  r.last.objects = handed;
  r.last.lowest = r.frameStart;
  r.last.extent = r.frameExtent;
  r.last.index = r.frameIndex;
}

// Hands over every frame whose data is complete in the ring.
void HandOff(ReadRun& r) {
  r.keepFrom = kNoPosition;
  r.waitingForFrame = false;
  while (r.frameIndex < r.count && !Aborted(r)) {
    if (r.frameIndex != r.cachedFrame && !ListFrame(r)) return;
    if (r.frameObjects == 0) {  // nothing to hand for an empty frame
      r.frameIndex += 1;
      continue;
    }
    if (r.frameStart < r.basePos) {
      FrameLost(r, L"KVX: frame %ld lies before the ring data, request failed!\n\r");
      return;
    }
    if (r.frameStart + static_cast<int64_t>(r.frameExtent) >
        r.basePos + static_cast<int64_t>(r.ready)) {
      KeepUndelivered(r);
      if (r.following && r.frameStart + static_cast<int64_t>(r.frameExtent) > r.requestEnd)
        FollowTail(r);
      return;  // not complete yet
    }

    if (HistoryOverlaps(&r.history, r.frameStart, r.frameExtent)) {
      RepeatLastFrame(r);
    } else {
      DeliverFrame(r);
    }
    r.frameIndex += 1;
  }
}

// For a COM instance whose span runs past a whole ring: the distance, forward
// from the ring position, of the lowest buffer it may still hold, which is
// the lowest of the oldest one it names (at offset o) and every buffer handed
// on its stream after that one. 0 when the log no longer reaches back to it.
uint64_t LowestHeld(const ReadRun& r, uint32_t stream, uint32_t o) {
  const HandedLog& log = r.handed[stream];
  const uint32_t first = log.handed > kHandedLog ? log.handed - kHandedLog : 0;
  uint32_t i = first;
  while (i < log.handed && log.offsets[i % kHandedLog] != o) ++i;
  if (i == log.handed) return 0;
  uint64_t lowest = UINT64_MAX;
  for (; i < log.handed; ++i) {
    uint64_t d = log.offsets[i % kHandedLog];
    if (d < r.ringPos) d += r.size;
    d -= r.ringPos;
    if (d < lowest) lowest = d;
  }
  return lowest;
}

// Ring space the consumer still holds, measured forward from the ring
// position: the distance of its lowest byte in *oldest; false when nothing is
// held.
bool HeldFromRingPos(const ReadRun& r, uint64_t* oldest) {
  bool any = false;
  *oldest = UINT64_MAX;
  for (uint32_t i = 0; i < KVX_MAX_STREAMS; ++i) {
    const KVX_INST com = r.f->comInstance[i];
    if (com == 0) continue;
    uint32_t o = 0;
    uint32_t n = 0;
    ComGetPending(r.f->comProvider, com, &o, &n);
    if (n == 0) continue;
    any = true;
    uint64_t d = o < r.ringPos ? static_cast<uint64_t>(o) + r.size - r.ringPos : o - r.ringPos;
    // A span past a whole ring: buffers out of ring order.
    if (d + n > r.size) d = LowestHeld(r, i, o);
    if (d < *oldest) *oldest = d;
  }
  return any;
}

// Frees ring space behind what the consumer still holds.
void ReleaseStep(ReadRun& r) {
  uint64_t oldest = 0;
  const bool held = HeldFromRingPos(r, &oldest);
  uint64_t release = 0;
  const bool keepLast = KeepsLastFrame(r);
  if (!held) {
    // Collected without waiting: the reads in flight keep the pipeline full,
    // and release stops at the completed data below.
    if (r.asy) AsyCollect(r);
    const int64_t keep = keepLast ? r.last.lowest : r.frameStart;
    release = r.basePos <= keep && keep < r.basePos + static_cast<int64_t>(r.fill)
                  ? static_cast<uint64_t>(keep - r.basePos)
                  : r.fill;
  } else {
    release = oldest;
  }
  // A consumer that gave back only some buffers of the kept frame does not
  // free the rest of it.
  if (keepLast && release > static_cast<uint64_t>(r.last.lowest - r.basePos)) {
    release = static_cast<uint64_t>(r.last.lowest - r.basePos);
  }
  // Nor is the data of frames not yet delivered freed, whatever the consumer
  // gave back: the objects of a frame may lie before those of the frame
  // delivered last.
  r.pinned = false;
  if (r.keepFrom != kNoPosition) {
    const uint64_t bound =
        r.keepFrom > r.basePos ? static_cast<uint64_t>(r.keepFrom - r.basePos) : 0;
    if (release >= bound) {
      release = bound;
      r.pinned = !held;
    }
  }
  // Never past the data whose reads have completed: what an IO provider may
  // still write into is not handed back to the reads.
  if (release > r.ready) release = r.ready;
  const uint32_t bytes = static_cast<uint32_t>(release);
  r.ringPos = static_cast<uint32_t>((static_cast<uint64_t>(r.ringPos) + bytes) % r.size);
  r.basePos += bytes;
  r.fill -= bytes;
  r.ready -= bytes;
}

// Start of a request in continuing mode: reading starts behind what the
// consumer still holds. False when the request is to end (result in *out).
bool StartBehindHeld(ReadRun& r, int32_t* out) {
  FileInstance& f = *r.f;
  f.residentLength = 0;
  if (ComGetRingPosition(f.comProvider, f.comInstance[0], &r.ringPos) != 0) {
    *out = KVX_ERR_FAILED;
    return false;
  }
  r.ringPos %= r.size;
  for (;;) {
    uint32_t oldest = 0;
    uint32_t extent = 0;
    HeldSpan(r.index, r.ringPos, r.size, &oldest, &extent);
    if (extent == 0) {
      r.ringPos = 0;
      r.fill = r.ready = 0;
      ResetComs(r);
      break;
    }
    r.ringPos = oldest;
    ComSetRingPosition(f.comProvider, f.comInstance[0], r.ringPos);
    const uint64_t kept = RoundUp(static_cast<uint64_t>(oldest) + extent, r.granule) - r.ringPos;
    r.fill = r.ready = kept > r.size ? r.size : static_cast<uint32_t>(kept);
    r.basePos = r.readPos - r.fill;
    if (r.fill < r.size || Aborted(r)) break;
    SetFillState(r, kFillWaitSpace);
    platform::SleepMs(kIdleSleepMs);
  }
  if (Aborted(r)) {
    *out = KVX_OK;
    return false;
  }
  return true;
}

// Waits until asynchronous reads that an earlier run left outstanding have
// completed, so that the ring memory they write into can be used again.
bool WaitOutstandingReads(ReadRun& r) {
  while (AsyOutstanding(r.index) != 0) {
    if (Aborted(r)) return false;
    platform::SleepMs(kIdleSleepMs);
  }
  return true;
}

void OnePass(ReadRun& r, uint32_t* delivered) {
  ShowFillStates();
  if (!r.endKnown) ComputeRequestEnd(r);
  if (r.endKnown && r.basePos + static_cast<int64_t>(r.fill) >= r.requestEnd) {
    if (delivered != nullptr) {
      wPrintf(kLogModule, 7, L"Recalc FPTo\n\r");
      ComputeRequestEnd(r);
      if (r.endKnown && r.basePos + static_cast<int64_t>(r.fill) >= r.requestEnd) r.done = true;
    } else {
      r.done = true;
    }
  }
  if (r.done) {
    if (r.asy) {
      AsyWaitAll(r);
    } else {
      r.ready = r.fill;
    }
    SetFillState(r, kFillAllRead);
  } else if (r.waitingForFrame && r.basePos + static_cast<int64_t>(r.fill) >= r.requestEnd) {
    WaitForFrame(r);
  } else {
    ReadStep(r);
  }
  if (r.asy) AsyCollect(r);
  HandOff(r);
  if (r.frameIndex >= r.count) r.done = true;
  ReleaseStep(r);
  if (r.dropState == kDropPending && r.last.lowest != -1 && r.basePos <= r.last.lowest &&
      r.last.lowest + static_cast<int64_t>(r.last.extent) <=
          r.basePos + static_cast<int64_t>(r.ready)) {
    r.dropState = kDropArmed;
  }
  if (!r.done) {
    const uint32_t percent = static_cast<uint32_t>(static_cast<uint64_t>(r.ready) * 100u / r.size);
    SetFillState(r, percent);
    if (percent < kLowPrioFill && (r.f->flags & KVX_LOP) == 0) {
      LowPrioCloseGate();
    }
  }
  SetRingPositions(r, r.ringPos);
}

// Sets up the run's fixed part for file instance index: its ring, granule,
// streams, mode, object size and chunk; the file instance's drop counts start
// again.
void SetUpRun(ReadRun& r, uint32_t index, const void* request, uint32_t count) {
  FileInstance& f = FIArr[index];
  r.f = &f;
  r.index = index;
  r.number = index + 1;
  r.request = request;
  r.count = count;
  r.streams =
      f.formatInfo.streamCount < KVX_MAX_STREAMS ? f.formatInfo.streamCount : KVX_MAX_STREAMS;
  r.ring = static_cast<uint8_t*>(f.memInfo.address);
  r.size = f.memInfo.size;
  r.granule = IsPowerOfTwo(f.ringGranule) ? f.ringGranule : 1;
  f.dropRequest.store(0, std::memory_order_relaxed);
  f.droppedRequest.store(0, std::memory_order_relaxed);
  r.asy = (f.flags & KVX_ASY) != 0;
  r.asyFailureReported = false;
  r.following = false;
  r.availableEnd = 0;
  r.lastFrameGone = false;
  r.tailFinal = false;
  r.probeFrame = 0;
  r.waitingForFrame = false;

  r.objectSize = ObjectSizeOrDefault(f.formatInfo.objectSize);
  r.capacity = r.size / r.objectSize;
  // The chunk: the IO opt. read size as a multiple of G, at least G; a
  // third of the ring when the ring holds fewer than three of those.
  r.chunk = RoundDown32(f.ioInfo.optReadSize, r.granule);
  if (r.chunk < r.granule) r.chunk = r.granule;
  if (r.size < 3ull * r.chunk) r.chunk = ChunkSize(r.size / 3, r.granule);
}

// A run that cannot start (its read failure recorded) ends at once.
int32_t StartFailed(ReadRun& r) {
  SetFillState(r, kFillDone);
  return KVX_ERR_READ;
}

// The file position reading starts at, a multiple of G, in *start: the first
// frame's lowest object, or the second frame's when its objects lie before
// the first frame's and both fit in the ring. False (a read failure, logged)
// when the FORMAT provider cannot list the first frame.
bool FirstReadPosition(ReadRun& r, uint32_t firstFrame, int64_t* start) {
  const int32_t listed = GetFrame(r, firstFrame, r.list);
  if (listed != 0 && listed != KVX_ERR_NOT_AVAILABLE) {
    r.f->lastError.store(KVX_ERR_READ, std::memory_order_relaxed);
    wPrintf(kLogModule, 1, L"KVX: FORM prov. '%s' read error!\n", NameOf(r.f->formatProvider).text);
    return false;
  }
  uint32_t objects = 0;
  int64_t lowest = 0;
  uint32_t extent = 0;
  ObjectExtent(r.list, &objects, &lowest, &extent, nullptr, r.size, kAllEntries);
  if (listed == KVX_OK && objects != 0) r.availableEnd = lowest + int64_t{extent};
  // Reading starts low enough for the second frame too when its objects lie
  // before the first frame's and both fit in the ring.
  r.aheadFrame = kNoFrame;
  if (objects != 0 && firstFrame + 1 < r.count && GetFrame(r, firstFrame + 1, r.ahead) == 0) {
    r.aheadFrame = firstFrame + 1;
    uint32_t aheadObjects = 0;
    const int64_t aheadLowest = LowestOf(r.ahead, r.size, &aheadObjects);
    if (aheadObjects != 0 && aheadLowest < lowest &&
        lowest + static_cast<int64_t>(extent) - aheadLowest <= static_cast<int64_t>(r.size)) {
      lowest = aheadLowest;
    }
  }
  *start = RoundDown(lowest, static_cast<uint64_t>(r.granule));
  return true;
}

// Positions the IO provider at position; false (a read failure, logged) when
// it cannot be: reads after a failed seek would fill the ring with another
// offset's bytes.
bool PositionIo(const ReadRun& r, int64_t position) {
  if (SeekIo(r, position) == 0) return true;
  r.f->lastError.store(KVX_ERR_READ, std::memory_order_relaxed);
  wPrintf(kLogModule, 1, L"KVX: file read failure: cannot position the IO provider\n\r");
  return false;
}

// Takes over what an earlier run left resident in the ring from the start of
// the run's data on, and positions the IO provider behind it. False (a read
// failure) when the provider cannot be positioned.
bool TakeOverResident(ReadRun& r) {
  const FileInstance& f = *r.f;
  if (f.residentLength != 0 && f.residentPos <= r.basePos &&
      r.basePos < f.residentPos + static_cast<int64_t>(f.residentLength)) {
    const uint32_t d = static_cast<uint32_t>(r.basePos - f.residentPos);
    r.ringPos = static_cast<uint32_t>((static_cast<uint64_t>(f.residentOffset) + d) % r.size);
    r.fill = r.ready = f.residentLength - d;
    r.readPos = r.basePos + r.fill;
    if (!PositionIo(r, r.readPos)) return false;
  }
  return true;
}

// Sets up the Asy Ring of an asynchronous run; without its events the run
// reads synchronously.
void StartAsy(ReadRun& r) {
  FileInstance& f = *r.f;
  if (AsyInit(&r.asyRing)) {
    r.asyRing.owner = r.index;
    r.asyRing.abort = &f.abortRequest;
    r.asyRing.io = f.ioProvider;
    r.asyRing.ioInstance = f.ioInstance;
  } else {
    wPrintf(kLogModule, 1, L"KVX: no events for asynchronous reads, reading synchronously\n\r");
    r.asy = false;
  }
}

// The hand-off state at the start of a run: nothing delivered, dropped or
// handed yet, the first frame to come next.
void ResetHandOff(ReadRun& r, uint32_t firstFrame) {
  HistoryInit(&r.history);
  r.frameIndex = firstFrame;
  r.cachedFrame = kNoFrame;
  r.frameStart = r.basePos;
  r.frameExtent = 0;
  r.frameObjects = 0;
  r.keepFrom = kNoPosition;
  r.pinned = false;
  r.dropState = kDropNone;
  r.stalled = false;
  r.stalledSince = 0;
  r.skip = false;
  r.done = false;
  r.last.index = firstFrame;
  r.last.lowest = -1;
  r.last.extent = 0;
  r.last.objects = 0;
  for (HandedLog& log : r.handed) log.handed = 0;
}

}  // namespace

int32_t ReadWorkerFrom(uint32_t fileInstanceNumber, const void* request, uint32_t firstFrame,
                       uint32_t count, bool continuing, uint32_t* delivered) {
  if (delivered != nullptr) *delivered = 0;
  const uint32_t index = fileInstanceNumber - 1;
  if (index >= kMaxFileInstances) return KVX_ERR_RANGE;
  FileInstance& f = FIArr[index];
  if (f.open.load(std::memory_order_acquire) == 0) return KVX_ERR_NOT_OPEN;
  if (count == 0 || firstFrame >= count) return KVX_OK;
  if (f.memInfo.size == 0) return KVX_ERR_FAILED;

  // One run's state: fixed records on this thread's stack, nothing allocated
  // per frame or per read.
  ReadRun r;
  SetUpRun(r, index, request, count);
  int64_t start = 0;
  if (!FirstReadPosition(r, firstFrame, &start)) return StartFailed(r);
  ComputeRequestEnd(r);

  if (!PositionIo(r, start)) return StartFailed(r);
  r.readPos = r.basePos = start;
  r.ringPos = r.fill = r.ready = 0;
  if (!continuing) {
    if (!ResetComs(r)) {
      f.lastError.store(KVX_ERR_FAILED, std::memory_order_relaxed);
      wPrintf(kLogModule, 1, L"KVX: COM provider '%s' RESET failed, request not served\n\r",
              NameOf(f.comProvider).text);
      SetFillState(r, kFillDone);
      return KVX_ERR_FAILED;
    }
  } else {
    int32_t out = KVX_OK;
    if (!StartBehindHeld(r, &out)) return out;
  }
  if (!WaitOutstandingReads(r)) {
    SetFillState(r, kFillDone);
    return KVX_OK;
  }
  if (!TakeOverResident(r)) return StartFailed(r);
  if (r.asy) StartAsy(r);
  ResetHandOff(r, firstFrame);

  while (!r.done && !Aborted(r)) OnePass(r, delivered);

  if (r.asy) {
    if (r.asyRing.timedOut == 0) AsyWaitAll(r);
    AsyClose(&r.asyRing);
  }
  SetFillState(r, kFillDone);
  if (delivered != nullptr) *delivered = r.frameIndex;
  return KVX_OK;
}

int32_t ReadWorker(uint32_t fileInstanceNumber, const void* request, uint32_t count,
                   bool continuing, uint32_t* delivered) {
  return ReadWorkerFrom(fileInstanceNumber, request, 0, count, continuing, delivered);
}

}  // namespace kvx
