// write_worker.cpp - the write-behind worker of write rings, and the drain
// that closing a write ring runs before it stops the ring's thread.
//
// WriteWorker runs only on the ring's own thread (RingThread). DrainWriteRing
// runs on the API thread that closes the ring, under csecFuncs. The two meet
// only in the file instance's emptyPolls and abortRequest words.

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/common.h"
#include "core/locks.h"
#include "core/lowprio.h"
#include "core/providers.h"
#include "core/provname.h"
#include "core/stopwaits.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "files/objects.h"
#include "ring/asy.h"
#include "ring/fill_display.h"
#include "ring/ring.h"

namespace kvx {
namespace {

// An object list has KVX_OBJECT_LIST entries including the terminator.
constexpr uint32_t kMaxFrameObjects = KVX_OBJECT_LIST - 1;
constexpr uint32_t kRingPositionRetryMs = 20;
constexpr uint32_t kBufferPollMs = 10;
// A write ring with more pending data than this (percent) closes the
// low-priority gate.
constexpr uint32_t kLowPrioAbovePercent = 40;
// The drain: empty polls in a row that count as "the producer has stopped",
// and how long it waits for them (DrainWaitMs).
constexpr uint32_t kDrainEmptyPolls = 10;
constexpr uint32_t kDrainSleepMs = 20;

constexpr const wchar_t* kWriteFailure = L"KVX: file write failure!\n\r";
constexpr const wchar_t* kFlushFailure = L"KVX: file write (flush) failure!\n\r";

// Frames of a request whose data is not all in the file yet, oldest first,
// for the FORMAT provider's PutObjectsDone: entry i holds the frame's number
// in the request and the run's byte count (WriteRun::advanced) at which its
// data ends; both ascend. When the table is full the newest entry takes the
// newer frame: a frame is then reported with a later one, never early.
constexpr uint32_t kUnwrittenFrames = 64;
struct UnwrittenFrames {
  uint32_t head;  // oldest entry
  uint32_t count;
  uint32_t frame[kUnwrittenFrames];
  uint64_t end[kUnwrittenFrames];
};

// State of one write request, on the ring thread's stack.
struct WriteRun {
  FileInstance* fi;
  const void* request;  // the request record, for the FORMAT provider
  uint8_t* base;        // ring memory
  uint32_t size;        // S: ring size, a multiple of granule
  uint32_t granule;     // G
  uint32_t chunk;       // preferred length of one write, >= G
  uint32_t streams;     // COM instances, <= KVX_MAX_STREAMS
  bool asy;             // writes go through asyRing
  // File position that the byte at ringPosition has (and will have).
  int64_t filePosition;
  // Ring offset of the next byte to write; a multiple of G until the final
  // flush of the request.
  uint32_t ringPosition;
  // Bytes from ringPosition on that belong to gathered frames and are not
  // written yet.
  uint64_t pending;
  // Ring offset at which the run started.
  uint32_t startOffset;
  // Bytes by which ringPosition has moved in this run. The release position
  // (ring data up to it is in the file; Asy: up to the oldest write not yet
  // retired) is startOffset + ReleasedBytes() modulo S. Counting bytes rather
  // than offsets keeps a frame of exactly one ring size from counting as
  // nothing written.
  uint64_t advanced;
  // ReleasedBytes() at the last release step: buffers ending behind it have
  // been given back.
  uint64_t markBytes;
  // Buffers of each stream taken with GetBuffer and not yet released.
  uint32_t held[KVX_MAX_STREAMS];
  AsyRing asyRing;
  bool reportsWritten;  // the FORMAT provider offers PutObjectsDone
  UnwrittenFrames unwritten;
};

bool Aborted(const FileInstance& fi) { return AbortRaised(fi); }

// (a - b) modulo size, for ring offsets below size.
uint64_t RingDistance(uint64_t a, uint64_t b, uint64_t size) { return (a + size - b) % size; }

// Bytes of this run that are in the file: everything the ring position has
// passed, less the ring data of writes still registered in the Asy Ring.
uint64_t ReleasedBytes(const WriteRun& run) {
  if (!run.asy || run.asyRing.count == 0) return run.advanced;
  const uint32_t head = run.asyRing.slots[run.asyRing.head].ringOffset;
  uint64_t inFlight = RingDistance(run.ringPosition, head, run.size);
  if (inFlight == 0) inFlight = run.size;  // registered writes cover the whole ring
  return run.advanced - std::min(inFlight, run.advanced);
}

// Starts one write of length bytes from ring offset writeOffset; the data
// ends at file position endPosition. After a failed write or start the IO
// provider is sought to endPosition, so that the failed range stays a hole
// and later data lands where PutObjects announced it.
void StartWrite(WriteRun& run, uint32_t writeOffset, uint32_t length, int64_t endPosition,
                const wchar_t* failure) {
  FileInstance& fi = *run.fi;
  const uint8_t* data = run.base + writeOffset;
  int32_t result;
  if (run.asy) {
    AsyCheck4Finished(&run.asyRing, false);
    const uint32_t slot = AsyAdd(&run.asyRing, writeOffset, length);
    if (slot != kAsyNoSlot) {
      const platform::Event event = run.asyRing.events[slot];
      result = IoWriteAsync(fi.ioProvider, fi.ioInstance, data, length, event);
      if (result != 0) platform::EventSet(event);  // the write will never signal it
    } else {
      // No slot came free: this piece goes out synchronously, in its place.
      result = IoWrite(fi.ioProvider, fi.ioInstance, data, length);
    }
  } else {
    result = IoWrite(fi.ioProvider, fi.ioInstance, data, length);
  }
  if (result == 0) return;
  fi.lastError.store(KVX_ERR_WRITE, std::memory_order_relaxed);
  fi.dataLost.store(1, std::memory_order_relaxed);
  wPrintf(kLogModule, 1, failure);
  uint32_t low;
  int32_t high;
  SplitPosition(endPosition, &low, &high);
  IoSeek(fi.ioProvider, fi.ioInstance, low, high);
}

// Gives back, stream by stream and oldest first, every held buffer whose
// bytes lie within the bytes written since the last release step (behind
// the mark). A buffer of length 0 goes once the data before it is written.
// Moves the mark to the release position.
void ReleaseWritten(WriteRun& run) {
  FileInstance& fi = *run.fi;
  const uint64_t previousRelease = (run.startOffset + run.markBytes) % run.size;
  const uint64_t released = ReleasedBytes(run);
  const uint64_t written = released - run.markBytes;
  for (uint32_t k = 0; k < run.streams; ++k) {
    while (run.held[k] > 0) {
      BufferDesc buffer{};
      if (ComGetBuffer(fi.comProvider, fi.comInstance[k], 0, &buffer) != 0) {
        wPrintf(kLogModule, 0, L"KVX: WriteRing, internal error 2!\n\r");
        break;
      }
      const uint64_t end = (uint64_t{buffer.ringOffset} + buffer.length) % run.size;
      uint64_t distance = RingDistance(end, previousRelease, run.size);
      // A non-empty buffer that ends exactly at previousRelease ends one whole
      // ring further on.
      if (distance == 0 && buffer.length != 0) distance = run.size;
      if (distance > written) break;
      if (ComReleaseBuffer(fi.comProvider, fi.comInstance[k]) != 0) {
        wPrintf(kLogModule, 1, L"KVX: ReleaseBuffer failed!\n\r");
      }
      --run.held[k];
      fi.bufferCount.fetch_add(1, std::memory_order_relaxed);
    }
  }
  run.markBytes = released;
}

// Notes that frame (of the request) has its data in the file once the run has
// written `end` bytes.
void NoteUnwritten(WriteRun& run, uint32_t frame, uint64_t end) {
  UnwrittenFrames& u = run.unwritten;
  if (u.count == kUnwrittenFrames) {
    const uint32_t newest = (u.head + u.count - 1) % kUnwrittenFrames;
    u.frame[newest] = frame;
    u.end[newest] = end;
    return;
  }
  const uint32_t slot = (u.head + u.count) % kUnwrittenFrames;
  u.frame[slot] = frame;
  u.end[slot] = end;
  ++u.count;
}

// Tells the FORMAT provider, oldest first, of every noted frame whose data
// is in the file now (behind the release position), with an empty object
// list: a reader of a file still being recorded may be shown it.
void ReportWritten(WriteRun& run) {
  FileInstance& fi = *run.fi;
  UnwrittenFrames& u = run.unwritten;
  const uint64_t released = ReleasedBytes(run);
  ObjectEntry none[1];
  none[0].stream = -1;
  while (u.count != 0 && u.end[u.head] <= released) {
    FormatPutObjectsDone(fi.formatProvider, fi.formatInstance, run.request, u.frame[u.head], none,
                         run.base, run.size, fi.memInfo.boundary);
    u.head = (u.head + 1) % kUnwrittenFrames;
    --u.count;
  }
}

// Collects the next frame's buffers into list (terminated). Stream 0 and the
// middle streams contribute their consecutive buffers with the frame's tag,
// the last stream one buffer. On the request's last frame a stream without a
// buffer ends its part once the list holds an object; otherwise the worker
// polls every 10 ms until the producer delivers or the request is aborted.
// A frame takes at most kMaxFrameObjects buffers; further ones wait for the
// next frame. Once the request is aborted nothing more is waited for: a
// stream that has given buffers of the frame ends its part with them, and
// one that has given none leaves the frame incomplete. True when the frame
// is whole; false when the abort cut it short (the buffers in list are held
// all the same).
bool Gather(WriteRun& run, ObjectEntry* list, bool lastFrame) {
  FileInstance& fi = *run.fi;
  uint32_t objects = 0;
  list[0].stream = -1;
  uint32_t k = 0;
  uint32_t ofStream = 0;  // buffers of stream k in list
  while (k < run.streams && objects < kMaxFrameObjects) {
    BufferDesc buffer{};
    bool partEnds = false;
    if (ComGetBuffer(fi.comProvider, fi.comInstance[k], run.held[k], &buffer) != 0) {
      fi.emptyPolls.fetch_add(1, std::memory_order_relaxed);
      if (objects != 0 && lastFrame) {
        partEnds = true;
      } else if (Aborted(fi)) {
        if (ofStream == 0) return false;
        partEnds = true;
      } else {
        // While it waits for the producer, the worker gives back what
        // finished writes have put in the file: the producer may be
        // waiting for exactly that ring space.
        if (run.asy && run.asyRing.count != 0) {
          AsyCheck4Finished(&run.asyRing, false);
          ReleaseWritten(run);
          ReportWritten(run);
        }
        // Up to one poll's time for the producer's next buffer; an abort
        // meanwhile is seen at the next look.
        if (ComWait(fi.comProvider, fi.comInstance[k], KVX_COM_WAIT_AT_LEAST, run.held[k] + 1,
                    kBufferPollMs) < 0) {
          platform::SleepMs(kBufferPollMs);
        }
        continue;
      }
    } else {
      fi.emptyPolls.store(0, std::memory_order_relaxed);
    }
    if (partEnds || (objects != 0 && buffer.tag != list[0].tag)) {
      ++k;  // this stream has no more buffers for the frame
      ofStream = 0;
      continue;
    }
    uint64_t offset = buffer.ringOffset;
    if (offset < run.ringPosition) offset += run.size;
    ObjectEntry& entry = list[objects];
    entry.stream = static_cast<int32_t>(k);
    SplitPosition(run.filePosition + static_cast<int64_t>(offset - run.ringPosition),
                  &entry.positionLow, &entry.positionHigh);
    entry.ringOffset = buffer.ringOffset;
    entry.length = buffer.length;
    entry.tag = buffer.tag;
    entry.user = buffer.user;
    list[++objects].stream = -1;
    ++run.held[k];
    ++ofStream;
    if (k + 1 == run.streams) return true;
  }
  return true;
}

// Writes whole chunks of pending data (and, when the request ends, all of it
// down to less than G); a piece shorter than a chunk goes out only at the
// ring end or when the request ends.
void WriteChunks(WriteRun& run, bool requestEnds) {
  for (;;) {
    bool mayWait = !requestEnds && !Aborted(*run.fi);
    uint64_t length = run.pending;
    const uint32_t writeOffset = run.ringPosition;
    if (writeOffset + length > run.size) {
      length = run.size - writeOffset;
      if (length < run.chunk) mayWait = false;
    }
    length = std::min<uint64_t>(length, run.chunk);
    if (length < run.chunk && mayWait) length = 0;
    length = RoundDown(length, uint64_t{run.granule});
    if (length == 0) return;
    run.pending -= length;
    run.ringPosition = static_cast<uint32_t>((uint64_t{run.ringPosition} + length) % run.size);
    run.filePosition += static_cast<int64_t>(length);
    run.advanced += length;
    StartWrite(run, writeOffset, static_cast<uint32_t>(length), run.filePosition, kWriteFailure);
  }
}

// Writes what is left at the end of a request, padded to a multiple of G;
// the file position moves by the unpadded amount.
void Flush(WriteRun& run) {
  const uint32_t start = run.ringPosition;
  const int64_t startPosition = run.filePosition;
  run.ringPosition = static_cast<uint32_t>((uint64_t{start} + run.pending) % run.size);
  run.filePosition += static_cast<int64_t>(run.pending);
  run.advanced += run.pending;
  // The ring never holds more than S bytes; a frame that claimed more has
  // been reported already, and nothing is read from outside the ring.
  const uint64_t padded = std::min<uint64_t>(RoundUp(run.pending, uint64_t{run.granule}), run.size);
  if (start + padded > run.size) {
    const uint32_t first = run.size - start;
    StartWrite(run, start, first, startPosition + first, kWriteFailure);
    StartWrite(run, 0, static_cast<uint32_t>(padded - first),
               startPosition + static_cast<int64_t>(padded), kWriteFailure);
  } else {
    StartWrite(run, start, static_cast<uint32_t>(padded),
               startPosition + static_cast<int64_t>(padded), kFlushFailure);
  }
  run.pending = 0;
  if (run.asy) AsyCheck4Finished(&run.asyRing, true);
}

// Sets up run for the file instance: its ring, granule, streams and mode.
void InitRun(WriteRun& run, FileInstance& fi) {
  run.fi = &fi;
  run.base = static_cast<uint8_t*>(fi.memInfo.address);
  run.size = fi.memInfo.size;
  run.granule = fi.ringGranule;
  run.streams = std::min<uint32_t>(fi.formatInfo.streamCount, KVX_MAX_STREAMS);
  run.asy = (fi.flags & KVX_ASY) != 0;
}

// Sets the chunk: the IO provider's preferred size, a third of the ring when
// the ring holds fewer than three of those, and never less than G.
void ChooseChunk(WriteRun& run, const FileInstance& fi) {
  const uint32_t optimal = fi.ioInfo.optReadSize;
  run.chunk =
      uint64_t{run.size} < uint64_t{optimal} * 3 ? ChunkSize(run.size / 3, run.granule) : optimal;
  run.chunk = std::max(run.chunk, run.granule);  // writes always move
}

// Takes the file position the recording continues at. False when the IO
// provider cannot tell it: the request is refused and the file marked as
// having lost data.
bool TakeFilePosition(WriteRun& run) {
  FileInstance& fi = *run.fi;
  // The recording continues where the file stands; without that position
  // every object would land at a wrong place.
  uint32_t low = 0;
  int32_t high = 0;
  if (IoGetPosition(fi.ioProvider, fi.ioInstance, &low, &high) != 0) {
    fi.lastError.store(KVX_ERR_WRITE, std::memory_order_relaxed);
    fi.dataLost.store(1, std::memory_order_relaxed);
    wPrintf(kLogModule, 1, L"KVX: write request refused: IO provider position unknown\n\r");
    return false;
  }
  run.filePosition = JoinPosition(low, high);
  return true;
}

// Waits until the producer's COM instance tells its ring position and starts
// the run there, rounded down to G. False when the request is aborted first.
bool TakeProducerPosition(WriteRun& run) {
  FileInstance& fi = *run.fi;
  fi.emptyPolls.store(kNoWriteRequest, std::memory_order_relaxed);
  uint32_t producerPosition = 0;
  while (ComGetRingPosition(fi.comProvider, fi.comInstance[0], &producerPosition) != 0) {
    if (Aborted(fi)) return false;
    platform::SleepMs(kRingPositionRetryMs);
    if (Aborted(fi)) return false;
  }
  fi.emptyPolls.store(0, std::memory_order_relaxed);
  run.ringPosition = RoundDown32(producerPosition, run.granule) % run.size;
  run.startOffset = run.ringPosition;
  return true;
}

// Announces frame (the objects gathered in list) to the FORMAT provider and
// makes its bytes pending from the ring position on. A frame the provider
// refuses is written all the same, with a last error.
void AnnounceFrame(WriteRun& run, const void* request, uint32_t frame, ObjectEntry* list,
                   bool lowPriority) {
  FileInstance& fi = *run.fi;
  uint32_t objects = 0;
  int64_t lowest = 0;
  uint32_t extent = 0;
  uint32_t lowestOffset = run.ringPosition;
  ObjectExtent(list, &objects, &lowest, &extent, &lowestOffset, run.size, 0xFFFFFFFFu);
  if (extent != 0) {
    if (lowPriority) LowPrioWait(kLowPrioWaitMs);
    uint64_t first = lowestOffset;
    if (first < run.ringPosition) first += run.size;
    run.pending = first + extent - run.ringPosition;
    if (run.pending > run.size) wPrintf(kLogModule, 0, L"KVX: WriteRing, internal error 1!\n\r");
    // A frame the FORMAT provider did not index is written but cannot be
    // read back: the recording reports it.
    if (FormatPutObjects(fi.formatProvider, fi.formatInstance, request, frame, list, run.base,
                         run.size, fi.memInfo.boundary) != 0) {
      fi.lastError.store(KVX_ERR_WRITE, std::memory_order_relaxed);
      wPrintf(kLogModule, 1, L"KVX: FORM prov. '%s' refused frame %ld of the write request\n\r",
              NameOf(fi.formatProvider).text, static_cast<int32_t>(frame));
    } else if (run.reportsWritten) {
      NoteUnwritten(run, frame, run.advanced + run.pending);
    }
  }
}

// Shows the pending share of the ring as the fill state; a full enough ring
// of a file that is not low-priority closes the low-priority gate.
void ShowPending(WriteRun& run, bool lowPriority) {
  const uint32_t fill =
      static_cast<uint32_t>(std::min<uint64_t>(run.pending * 100 / run.size, 100));
  run.fi->fillState.store(fill, std::memory_order_relaxed);
  if (fill > kLowPrioAbovePercent && !lowPriority) LowPrioCloseGate();
}

// At the request's end or abort: flushes what is pending, or waits for the
// writes still in flight, so that the release step that follows gives their
// buffers back.
void FinishRun(WriteRun& run) {
  if (run.pending != 0) {
    Flush(run);
  } else if (run.asy) {
    // Nothing left to flush, but the last writes may still be in flight:
    // their buffers are given back in this release step, not left to
    // the next request.
    AsyCheck4Finished(&run.asyRing, true);
  }
}

// Gives back the buffers of the frame the abort cut short.
void ReleaseCutFrame(WriteRun& run) {
  FileInstance& fi = *run.fi;
  // Every written frame's buffers went back in the last release step:
  // what is still held belongs to the frame that was not written.
  wPrintf(kLogModule, 7, L"KVX: WriteRing: frame cut short by the abort, not written\n\r");
  for (uint32_t k = 0; k < run.streams; ++k) {
    for (; run.held[k] > 0; --run.held[k]) {
      if (ComReleaseBuffer(fi.comProvider, fi.comInstance[k]) != 0)
        wPrintf(kLogModule, 1, L"KVX: ReleaseBuffer failed!\n\r");
    }
  }
}

}  // namespace

int32_t WriteWorker(uint32_t fileInstanceNumber, const void* request, uint32_t count) {
  const uint32_t index = fileInstanceNumber - 1;
  if (index >= kMaxFileInstances) return KVX_ERR_RANGE;
  FileInstance& fi = FIArr[index];
  // Pairs with the release store of the ring open: the record is complete.
  if (fi.open.load(std::memory_order_acquire) == 0) return KVX_ERR_NOT_OPEN;
  if (count == 0) return KVX_OK;
  if (fi.memInfo.size == 0) return KVX_ERR_FAILED;

  WriteRun run{};
  InitRun(run, fi);
  run.request = request;
  run.reportsWritten = HasFormatPutObjectsDone(fi.formatProvider);
  const bool lowPriority = (fi.flags & KVX_LOP) != 0;
  fi.fillState.store(0, std::memory_order_relaxed);
  ChooseChunk(run, fi);
  if (!TakeFilePosition(run)) return KVX_ERR_FAILED;
  if (!TakeProducerPosition(run)) return KVX_OK;
  // Without its events the Asy Ring cannot work; the run writes
  // synchronously instead.
  if (run.asy && !AsyInit(&run.asyRing)) run.asy = false;
  // Writes still outstanding when the run ends stay with the file instance,
  // which keeps the ring memory until they complete.
  if (run.asy) run.asyRing.owner = index;

  ObjectEntry list[KVX_OBJECT_LIST];
  uint32_t frameIndex = 0;
  bool finished = false;
  bool cut = false;  // the abort cut a frame short; its buffers are still held
  while (frameIndex < count && !finished) {
    ShowFillStates();
    if (!Gather(run, list, frameIndex == count - 1)) {
      // Aborted in the middle of a frame: the part gathered is not written
      // (a frame with streams missing would leave the file inconsistent);
      // its buffers are given back once the run's data is in the file.
      cut = true;
      list[0].stream = -1;
    }
    ++frameIndex;
    AnnounceFrame(run, request, frameIndex - 1, list, lowPriority);
    ShowPending(run, lowPriority);

    WriteChunks(run, frameIndex >= count);
    if (run.asy) AsyCheck4Finished(&run.asyRing, false);
    if (frameIndex >= count || Aborted(fi)) {
      finished = true;
      FinishRun(run);
    }
    ReleaseWritten(run);
    ReportWritten(run);
  }

  if (run.asy) {
    AsyCheck4Finished(&run.asyRing, true);
    AsyClose(&run.asyRing);
  }
  if (cut) ReleaseCutFrame(run);
  fi.fillState.store(0, std::memory_order_relaxed);
  fi.emptyPolls.store(kNoWriteRequest, std::memory_order_relaxed);
  return KVX_OK;
}

void DrainWriteRing(uint32_t handleIndex) {
  if (handleIndex >= kMaxHandles) return;
  const uint32_t index = handles[handleIndex].fileInstance.load(std::memory_order_relaxed) - 1;
  if (index >= kMaxFileInstances) return;
  FileInstance& fi = FIArr[index];
  // acquire: pairs with the release store of the ring open, so flags are
  // those of the completed record.
  if (fi.open.load(std::memory_order_acquire) == 0 || (fi.flags & KVX_WR) == 0) return;

  const uint32_t start = platform::TickCount();
  const uint32_t limit = DrainWaitMs();
  // A request that is posted but not yet begun by the worker also shows
  // 11111: wait until the worker has begun it (or it has ended), so that the
  // close does not drop what the producer has queued for it.
  HandleEntry& h = handles[handleIndex];
  while (h.request.load(std::memory_order_relaxed) != 0 &&
         fi.emptyPolls.load(std::memory_order_relaxed) == kNoWriteRequest &&
         platform::TickCount() - start < limit) {
    platform::SleepMs(1);
  }
  // Restart the count of empty polls, unless the worker has just ended its
  // request (11111): a plain store could overwrite that and make the close
  // wait for polls that never come.
  uint32_t polls = fi.emptyPolls.load(std::memory_order_relaxed);
  while (polls != kNoWriteRequest &&
         !fi.emptyPolls.compare_exchange_weak(polls, 0, std::memory_order_relaxed)) {
  }
  while (fi.emptyPolls.load(std::memory_order_relaxed) < kDrainEmptyPolls &&
         platform::TickCount() - start < limit) {
    platform::SleepMs(kDrainSleepMs);
  }
  if (fi.emptyPolls.load(std::memory_order_relaxed) < kDrainEmptyPolls) {
    wPrintf(kLogModule, 7, L"KVX: close write-ring: aborting hard!\n\r");
  }
}

}  // namespace kvx
