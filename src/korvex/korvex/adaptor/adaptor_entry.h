// kvx_db_internal.h - the adaptor table and the helpers that kvx_db.cpp
// (table, open, close, control) and kvx_db_access.cpp (read, write, seek,
// position) share. Library-internal; unit tests of the adaptor read it too.
// Each entry belongs to the one thread that uses its instance (see AdaptorEntry).
#pragma once

#include <atomic>
#include <cstdint>

#include "adaptor/adaptor.h"
#include "korvex.h"

namespace kvx {

// What the buffer of a plain-mode instance holds. Ring-mode instances only
// ever hold file data (the meaning of kRoleRead).
enum AdaptorRole : uint32_t {
  // Nothing usable; the IO provider's position says nothing about `position`.
  // The next write first positions the IO provider (PositionWrites).
  kRoleNone = 0,
  // bufferFill bytes of the file from bufferPos on.
  kRoleRead = 1,
  // The first bufferFill bytes of the block being written, which starts at
  // position - bufferFill, where the IO provider stands; the rest of the
  // block holds its former contents or zeros.
  kRoleWrite = 2,
};

// One adaptor instance. inUse is set under csecDB by DbOpen and cleared by
// DbClose without the lock (release, so that the next DbOpen of the entry
// sees the entry as the close left it). Every other field belongs to the one
// thread that uses the instance at a time: the host thread that opens or
// closes the file, the host thread of a plain file, or the ring's worker.
struct AdaptorEntry {
  std::atomic<uint32_t> inUse;  // 1 while reserved or open
  // 1 once fully opened. Stored with release by DbOpen after the fields below
  // are set; read with acquire by every operation.
  std::atomic<uint32_t> open;
  uint32_t flags;  // open flags; only KVX_RD and KVX_WR are tested
  const IoProvider* ioProvider;
  KVX_INST ioInstance;
  uint32_t ioBoundary;     // power of two >= 1
  uint32_t memBoundary;    // power of two >= 1
  int64_t fileSize;        // as last learned from the IO provider or grown by plain writes
  int64_t position;        // the position the FORMAT provider sees
  int64_t bufferPos;       // file position of buffer byte 0; a block multiple
  uint8_t* buffer;         // heap allocation or null
  uint8_t* bufferAligned;  // first multiple of memBoundary inside buffer
  uint32_t bufferSize;     // bytes allocated at buffer
  // File data (kRoleRead, and ring mode): valid bytes from bufferPos on, a
  // block multiple. kRoleWrite: bytes of the pending block before position.
  uint32_t bufferFill;
  uint32_t ringMode;        // 0 plain mode, else ring mode
  uint32_t keepIoPosition;  // non-zero: ring writes leave the IO position behind their blocks
  // File data: buffer bytes at or past this file position never count as
  // held (they were past the end of the file when the buffer was loaded).
  int64_t bufferEnd;
  uint32_t role;  // AdaptorRole of a plain-mode instance
  // kRoleWrite: 1 when the pending block holds bytes of a write that have
  // not reached the file yet; only such a block is ever written back.
  uint32_t pendingDirty;
  // Non-zero once the file pair's owner found data lost (DbFailWrites):
  // every later write fails with it, so that a FORMAT provider's closing
  // writes (an index, a final header) cannot make the file look complete.
  int32_t writeError;
};

extern AdaptorEntry adaptors[kMaxAdaptors];

// The entry of an open instance, or null with *status -2 (number out of
// range) or -3 (not open).
AdaptorEntry* FindOpenAdaptor(uint32_t instance, int32_t* status);

// Writes the pending block of a plain-mode instance if it holds unwritten
// bytes. On success the buffer holds nothing usable (kRoleNone: the IO
// provider now stands behind the block); on failure nothing changes and the
// IO provider's result is returned.
int32_t FlushPending(AdaptorEntry& e);

}  // namespace kvx
