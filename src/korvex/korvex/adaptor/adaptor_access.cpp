// kvx_db_access.cpp - the adaptor's accesses: DbRead, DbWrite, DbSeek and
// DbGetPosition, reached by FORMAT providers through AdaptorProvider. They
// turn accesses at any position, length and address into IO provider calls
// on its IO access boundary and mem access boundary. No lock: an instance is
// used by one thread at a time.
#include <cstring>

#include "adaptor/adaptor.h"
#include "adaptor/adaptor_entry.h"
#include "core/common.h"
#include "core/providers.h"
#include "core/provname.h"
#include "platform/platform.h"

namespace kvx {

namespace {

const wchar_t kWriteOnlyWrite[] =
    L"KVX: DB-Write may fail as file is write only! Make IOP r/w or seek&write only to IO "
    L"boundaries.\n";
const wchar_t kWriteOnlySeek[] =
    L"KVX: DB-Seek may fail as file is write only! Make IOP r/w or seek&write only to IO "
    L"boundaries.\n";

bool IsMultiple(uint64_t value, uint32_t boundary) { return (value & (boundary - 1u)) == 0; }
bool IsMultiple(const void* address, uint32_t boundary) {
  return IsMultiple(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address)), boundary);
}

int64_t Down(const AdaptorEntry& e, int64_t p) { return RoundDown(p, e.ioBoundary); }
int64_t Up(const AdaptorEntry& e, int64_t p) { return RoundUp(p, e.ioBoundary); }

int32_t SeekIo(const AdaptorEntry& e, int64_t position) {
  uint32_t low = 0;
  int32_t high = 0;
  SplitPosition(position, &low, &high);
  return IoSeek(e.ioProvider, e.ioInstance, low, high);
}

// The IO provider's position, saved around an access and put back after it.
// A provider without GetPosition has no position to keep. One whose
// GetPosition, or whose Seek back, fails fails the access: the IO position
// is then not where the FORMAT provider, and a write ring's worker after it,
// take it to be.
struct SavedIoPosition {
  bool valid;
  int32_t failure;  // non-zero: GetPosition failed, nothing may be accessed
  uint32_t low;
  int32_t high;
};

SavedIoPosition SaveIoPosition(const AdaptorEntry& e) {
  SavedIoPosition saved{false, KVX_OK, 0, 0};
  const int32_t result = IoGetPosition(e.ioProvider, e.ioInstance, &saved.low, &saved.high);
  saved.valid = result == 0;
  if (!saved.valid && HasIoGetPosition(e.ioProvider)) {
    saved.failure = result;
    wPrintf(kLogModule, 1, L"KVX: IO provider '%s' GetPosition failed (%ld): access refused\n\r",
            NameOf(e.ioProvider).text, result);
  }
  return saved;
}

// A position the provider could not report is not "restored" to 0.
int32_t RestoreIoPosition(const AdaptorEntry& e, const SavedIoPosition& saved) {
  if (!saved.valid) return KVX_OK;
  const int32_t result = IoSeek(e.ioProvider, e.ioInstance, saved.low, saved.high);
  if (result != 0)
    wPrintf(kLogModule, 1, L"KVX: IO provider '%s' position not restored (%ld)\n\r",
            NameOf(e.ioProvider).text, result);
  return result;
}

// Learns the file size from the IO provider. The adaptor's own record never
// shrinks: it covers the bytes of plain writes, all of which are in the file
// whenever this is called.
void RefreshFileSize(AdaptorEntry& e) {
  IoInfo info{};
  IoGetInfo(e.ioProvider, e.ioInstance, &info);
  if (info.fileSize > e.fileSize) e.fileSize = info.fileSize;
}

// False for a negative position, and for one so close to the largest
// position that the request's blocks could not be numbered.
bool RangeOk(const AdaptorEntry& e, uint32_t length) {
  const int64_t room = INT64_MAX - static_cast<int64_t>(length) - 2 * int64_t{e.ioBoundary};
  return e.position >= 0 && e.position <= room;
}

// The direct conditions at `position` for a request of this address and length.
bool DirectAt(const AdaptorEntry& e, int64_t position, const void* address, uint32_t length) {
  return IsMultiple(static_cast<uint64_t>(position), e.ioBoundary) &&
         IsMultiple(length, e.ioBoundary) && IsMultiple(address, e.memBoundary) &&
         IsMultiple(length, e.memBoundary);
}

// Makes the buffer at least `needed` bytes. A new buffer holds nothing. On
// failure (-7) the old buffer, if any, stays as it was.
int32_t EnsureBuffer(AdaptorEntry& e, uint64_t needed) {
  if (e.buffer != nullptr && e.bufferSize >= needed) return KVX_OK;
  if (needed > UINT32_MAX || needed > SIZE_MAX) return KVX_ERR_NO_MEMORY;
  void* block = platform::HeapAlloc(static_cast<size_t>(needed));
  if (block == nullptr) return KVX_ERR_NO_MEMORY;
  if (e.buffer != nullptr) platform::HeapFree(e.buffer);
  e.buffer = static_cast<uint8_t*>(block);
  e.bufferAligned = reinterpret_cast<uint8_t*>(
      RoundUp(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)), e.memBoundary));
  e.bufferSize = static_cast<uint32_t>(needed);
  e.bufferFill = 0;
  e.pendingDirty = 0;
  return KVX_OK;
}

// Room for a request of `length` bytes: its blocks plus the alignment.
uint64_t BufferNeeded(const AdaptorEntry& e, uint32_t length) {
  return uint64_t{length} + 2 * uint64_t{e.ioBoundary} + 2 * uint64_t{e.memBoundary};
}

// True when the buffer holds file data for all of [from, to).
bool Holds(const AdaptorEntry& e, int64_t from, int64_t to) {
  if (e.bufferFill == 0 || e.buffer == nullptr) return false;
  const int64_t bufferTo = e.bufferPos + e.bufferFill;
  const int64_t heldTo = bufferTo < e.bufferEnd ? bufferTo : e.bufferEnd;
  return e.bufferPos <= from && to <= heldTo;
}

// A plain-mode write state that no longer matches `position`: the next write
// positions the IO provider afresh.
void MarkStale(AdaptorEntry& e) {
  e.role = kRoleNone;
  e.bufferFill = 0;
  e.pendingDirty = 0;
}

// Plain mode: puts the IO provider at the block of `position` and the
// block's bytes before `position` into the buffer as the pending block, so
// that the following writes go to `position`. Bytes the file cannot give
// (past its end, or a failed read, which logs `message`) are zero. On a
// failed seek its result is returned and the state is kRoleNone.
int32_t PositionWrites(AdaptorEntry& e, const wchar_t* message) {
  MarkStale(e);
  const int64_t blockStart = e.ioBoundary >= 2 ? Down(e, e.position) : e.position;
  int32_t result = SeekIo(e, blockStart);
  if (result != 0) return result;
  if (blockStart != e.position) {
    if (e.bufferAligned == nullptr)
      return KVX_ERR_NO_MEMORY;  // DbOpen gave every such instance one
    if (blockStart < e.fileSize) {
      if (IoRead(e.ioProvider, e.ioInstance, e.bufferAligned, e.ioBoundary) != 0) {
        wPrintf(kLogModule, 2, message);
        std::memset(e.bufferAligned, 0, e.ioBoundary);
      }
      result = SeekIo(e, blockStart);
      if (result != 0) return result;
    } else {
      std::memset(e.bufferAligned, 0, e.ioBoundary);
    }
    e.bufferFill = static_cast<uint32_t>(e.position - blockStart);
  }
  e.role = kRoleWrite;
  return KVX_OK;
}

// Ring mode: loads the `count` bytes of blocks from `start` into the buffer
// for a write; bytes past the end of the file are zero. Bytes inside the
// file that cannot be read fail the load (the IO provider's result), since
// writing anything else back would destroy them.
int32_t LoadForWrite(AdaptorEntry& e, int64_t start, uint32_t count) {
  e.bufferFill = 0;
  int32_t result = SeekIo(e, start);
  if (result == 0) result = IoRead(e.ioProvider, e.ioInstance, e.bufferAligned, count);
  if (result != 0) {
    // An IO provider may refuse a read that starts at or runs past the end.
    RefreshFileSize(e);
    if (start >= e.fileSize) {
      std::memset(e.bufferAligned, 0, count);
      result = KVX_OK;
    } else if (Up(e, e.fileSize) - start < count) {
      const uint32_t inFile = static_cast<uint32_t>(Up(e, e.fileSize) - start);
      result = SeekIo(e, start);
      if (result == 0) result = IoRead(e.ioProvider, e.ioInstance, e.bufferAligned, inFile);
      if (result == 0) std::memset(e.bufferAligned + inFile, 0, count - inFile);
    }
  }
  if (result != 0) return result;
  e.bufferPos = start;
  e.bufferFill = count;
  e.bufferEnd = start;  // held once written back
  return KVX_OK;
}

int32_t RingWrite(AdaptorEntry& e, const uint8_t* source, uint32_t length) {
  const SavedIoPosition saved = SaveIoPosition(e);
  if (saved.failure != 0) return saved.failure;
  const int64_t end = e.position + length;
  if (DirectAt(e, e.position, source, length)) {
    int32_t result = SeekIo(e, e.position);
    if (result == 0) result = IoWrite(e.ioProvider, e.ioInstance, source, length);
    if (e.keepIoPosition == 0) {
      const int32_t restored = RestoreIoPosition(e, saved);
      if (result == 0) result = restored;
    }
    // The buffer must not keep (or later write back) old bytes of this range.
    if (e.bufferFill != 0 && e.position < e.bufferPos + e.bufferFill && e.bufferPos < end)
      e.bufferFill = 0;
    if (result != 0) return result;
    e.position = end;
    return KVX_OK;
  }

  int32_t result = EnsureBuffer(e, BufferNeeded(e, length));
  if (result != 0) return result;
  const int64_t start = Down(e, e.position);
  const uint32_t count = static_cast<uint32_t>(Up(e, end) - start);
  // The write-back starts at bufferAligned + (start - bufferPos), which must
  // lie on the mem access boundary; otherwise the buffer is loaded at start.
  const bool held = Holds(e, start, start + count) &&
                    IsMultiple(static_cast<uint64_t>(start - e.bufferPos), e.memBoundary);
  if (!held) {
    result = LoadForWrite(e, start, count);
    if (result != 0) {
      RestoreIoPosition(e, saved);
      return result;
    }
  }
  std::memcpy(e.bufferAligned + (e.position - e.bufferPos), source, length);
  result = SeekIo(e, start);
  if (result == 0)
    result = IoWrite(e.ioProvider, e.ioInstance, e.bufferAligned + (start - e.bufferPos), count);
  if (e.keepIoPosition == 0) {
    const int32_t restored = RestoreIoPosition(e, saved);
    if (result == 0) result = restored;
  }
  if (result != 0) {
    e.bufferFill = 0;  // the buffer holds bytes the file may not
    return result;
  }
  if (start + count > e.bufferEnd) e.bufferEnd = start + count;
  e.position = end;
  return KVX_OK;
}

// Plain mode, a pending block: copies up to the rest of the block from
// source; a block thus completed is written. On success *taken bytes were
// taken from source; on failure the pending block is as before the call.
int32_t CompletePendingBlock(AdaptorEntry& e, const uint8_t* source, uint32_t length,
                             uint32_t* taken) {
  const uint32_t before = e.bufferFill;
  const uint32_t dirtyBefore = e.pendingDirty;
  const uint32_t done = e.ioBoundary - before < length ? e.ioBoundary - before : length;
  std::memcpy(e.bufferAligned + before, source, done);
  e.bufferFill = before + done;
  e.pendingDirty = 1;
  if (e.bufferFill == e.ioBoundary) {
    const int32_t result = IoWrite(e.ioProvider, e.ioInstance, e.bufferAligned, e.ioBoundary);
    if (result != 0) {
      e.bufferFill = before;
      e.pendingDirty = dirtyBefore;
      return result;
    }
    e.bufferFill = 0;
    e.pendingDirty = 0;
  }
  *taken = done;
  return KVX_OK;
}

// Plain mode, the IO provider at a block start: writes the whole blocks at
// the front of rest straight on (through an aligned copy when rest is not on
// the mem access boundary). On success *written bytes were written. On
// failure the write state is stale when the IO write failed, or when the
// copy could not be allocated after earlier bytes of the call reached the
// file (wroteBefore): `position` then stays.
int32_t WriteWholeBlocks(AdaptorEntry& e, const uint8_t* rest, uint32_t length, bool wroteBefore,
                         uint32_t* written) {
  *written = 0;
  const uint32_t whole = RoundDown32(length, e.ioBoundary);
  if (whole == 0) return KVX_OK;
  const uint8_t* from = rest;
  void* temp = nullptr;
  if (!IsMultiple(rest, e.memBoundary)) {
    const uint64_t size = uint64_t{whole} + e.memBoundary;
    temp = size <= UINT32_MAX && size <= SIZE_MAX ? platform::HeapAlloc(static_cast<size_t>(size))
                                                  : nullptr;
    if (temp == nullptr) {
      if (wroteBefore) MarkStale(e);
      return KVX_ERR_NO_MEMORY;
    }
    uint8_t* aligned = reinterpret_cast<uint8_t*>(
        RoundUp(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(temp)), e.memBoundary));
    std::memcpy(aligned, rest, whole);
    from = aligned;
  }
  const int32_t result = IoWrite(e.ioProvider, e.ioInstance, from, whole);
  if (temp != nullptr) platform::HeapFree(temp);
  if (result != 0) {
    MarkStale(e);
    return result;
  }
  *written = whole;
  return KVX_OK;
}

// Plain mode: the tail of a write, shorter than a block and ending at end,
// starts a new pending block at Down(end), where the IO provider stands; the
// rest of the block keeps the file's bytes (zeros past the end of the file,
// or when they cannot be read). On a failed seek the write state is stale.
int32_t StartPendingTail(AdaptorEntry& e, const uint8_t* tail, uint32_t length, int64_t end) {
  const int64_t tailStart = Down(e, end);
  if (end < e.fileSize) {
    if (IoRead(e.ioProvider, e.ioInstance, e.bufferAligned, e.ioBoundary) != 0) {
      wPrintf(kLogModule, 2, kWriteOnlyWrite);
      std::memset(e.bufferAligned, 0, e.ioBoundary);
    }
    const int32_t result = SeekIo(e, tailStart);
    if (result != 0) {
      MarkStale(e);
      return result;
    }
  } else {
    std::memset(e.bufferAligned, 0, e.ioBoundary);
  }
  std::memcpy(e.bufferAligned, tail, length);
  e.bufferFill = length;
  e.pendingDirty = 1;
  return KVX_OK;
}

// Plain mode: writes at `position`, which moves on; the last partial block
// stays pending in the buffer. Failures leave the state each step states.
int32_t PlainWrite(AdaptorEntry& e, const uint8_t* source, uint32_t length) {
  if (e.role != kRoleWrite) {
    const int32_t result = PositionWrites(e, kWriteOnlyWrite);
    if (result != 0) return result;
  }
  const int64_t end = e.position + length;
  if (e.bufferFill == 0 && IsMultiple(length, e.ioBoundary) && IsMultiple(source, e.memBoundary) &&
      IsMultiple(length, e.memBoundary)) {
    const int32_t result = IoWrite(e.ioProvider, e.ioInstance, source, length);
    if (result != 0) return result;
  } else {
    uint32_t done = 0;
    if (e.bufferFill != 0) {
      const int32_t result = CompletePendingBlock(e, source, length, &done);
      if (result != 0) return result;
    }
    if (done < length) {
      uint32_t written = 0;
      int32_t result = WriteWholeBlocks(e, source + done, length - done, done != 0, &written);
      if (result != 0) return result;
      done += written;
      if (done < length) {
        result = StartPendingTail(e, source + done, length - done, end);
        if (result != 0) return result;
      }
    }
  }
  e.position = end;
  if (end > e.fileSize) e.fileSize = end;
  return KVX_OK;
}

// Sets `position` for an instance that reads: a position past the end (after
// one refresh of the file size) is set to the end, with -1.
int32_t SeekForReading(AdaptorEntry& e, int64_t target) {
  e.position = target;
  if (target > e.fileSize) {
    RefreshFileSize(e);
    if (target > e.fileSize) {
      e.position = e.fileSize;
      return KVX_ERR_FAILED;
    }
  }
  return KVX_OK;
}

}  // namespace

int32_t DbRead(uint32_t instance, void* buffer, uint32_t length) {
  int32_t status = KVX_OK;
  AdaptorEntry* entry = FindOpenAdaptor(instance, &status);
  if (entry == nullptr) return status;
  AdaptorEntry& e = *entry;
  if (length == 0) return KVX_OK;
  if (buffer == nullptr) return KVX_ERR_RANGE;
  if (e.ringMode == 0 && e.role == kRoleWrite) {
    // Pending bytes reach the file before anything is read, and the buffer
    // stops being a pending block.
    const int32_t result = FlushPending(e);
    if (result != 0) return result;
    MarkStale(e);
  }
  if (!RangeOk(e, length)) return KVX_ERR_FAILED;
  if (e.position >= e.fileSize) {
    RefreshFileSize(e);
    if (e.position >= e.fileSize) return KVX_ERR_EOF;
  }
  const int64_t end = e.position + length;

  if (DirectAt(e, e.position, buffer, length)) {
    const SavedIoPosition saved = SaveIoPosition(e);
    if (saved.failure != 0) return saved.failure;
    int32_t result = SeekIo(e, e.position);
    if (result == 0) result = IoRead(e.ioProvider, e.ioInstance, buffer, length);
    const int32_t restored = RestoreIoPosition(e, saved);
    if (result == 0) result = restored;
    if (result != 0) return result;
    e.position = end;
    return KVX_OK;
  }

  int32_t result = EnsureBuffer(e, BufferNeeded(e, length));
  if (result != 0) return result;
  if (!Holds(e, e.position, end)) {
    const int64_t start = Down(e, e.position);
    const uint32_t count = static_cast<uint32_t>(Up(e, end) - start);
    e.bufferFill = 0;
    const SavedIoPosition saved = SaveIoPosition(e);
    if (saved.failure != 0) return saved.failure;
    result = SeekIo(e, start);
    if (result == 0) result = IoRead(e.ioProvider, e.ioInstance, e.bufferAligned, count);
    const int32_t restored = RestoreIoPosition(e, saved);
    if (result == 0) result = restored;
    if (result != 0) return result;
    e.bufferPos = start;
    e.bufferFill = count;
    e.bufferEnd = e.fileSize;
    if (e.ringMode == 0) e.role = kRoleRead;
  }
  std::memcpy(buffer, e.bufferAligned + (e.position - e.bufferPos), length);
  e.position = end;
  return KVX_OK;
}

int32_t DbWrite(uint32_t instance, const void* buffer, uint32_t length) {
  int32_t status = KVX_OK;
  AdaptorEntry* entry = FindOpenAdaptor(instance, &status);
  if (entry == nullptr) return status;
  if (entry->writeError != KVX_OK) return entry->writeError;
  if (length == 0) return KVX_OK;
  if (buffer == nullptr) return KVX_ERR_RANGE;
  if (!RangeOk(*entry, length)) return KVX_ERR_FAILED;
  const uint8_t* source = static_cast<const uint8_t*>(buffer);
  return entry->ringMode != 0 ? RingWrite(*entry, source, length)
                              : PlainWrite(*entry, source, length);
}

int32_t DbSeek(uint32_t instance, uint32_t positionLow, int32_t positionHigh) {
  int32_t status = KVX_OK;
  AdaptorEntry* entry = FindOpenAdaptor(instance, &status);
  if (entry == nullptr) return status;
  AdaptorEntry& e = *entry;
  const int64_t target = JoinPosition(positionLow, positionHigh);
  if (e.ringMode != 0) {
    if ((e.flags & KVX_RD) != 0) return SeekForReading(e, target);
    e.position = target;  // each access seeks for itself
    return KVX_OK;
  }
  // Plain mode: the pending block reaches the file before the position moves;
  // if it cannot, nothing moves and the write's failure is the result.
  const int32_t result = FlushPending(e);
  if (result != 0) return result;
  if ((e.flags & KVX_RD) != 0) {
    // Reads and writes go where the FORMAT provider sought: the next write
    // positions the IO provider.
    if (e.role == kRoleWrite) MarkStale(e);
    return SeekForReading(e, target);
  }
  e.position = target;
  return PositionWrites(e, kWriteOnlySeek);
}

int32_t DbGetPosition(uint32_t instance, uint32_t* positionLow, int32_t* positionHigh) {
  int32_t status = KVX_OK;
  AdaptorEntry* entry = FindOpenAdaptor(instance, &status);
  if (entry == nullptr) return status;
  if (positionLow == nullptr || positionHigh == nullptr) return KVX_ERR_RANGE;
  if (entry->ringMode != 0 && (entry->flags & KVX_RD) == 0)
    return IoGetPosition(entry->ioProvider, entry->ioInstance, positionLow, positionHigh);
  SplitPosition(entry->position, positionLow, positionHigh);
  return KVX_OK;
}

}  // namespace kvx
