// fileinst.cpp - file instances (FIArr): reservation, the plain open of a
// file instance over a file pair, and its release. Reservation takes
// csecFIArr (callers hold csecFuncs).
#include "files/fileinst.h"

#include <cstring>

#include "adaptor/adaptor.h"
#include "core/common.h"
#include "core/locks.h"
#include "core/providers.h"
#include "files/filepair.h"
#include "files/openrecord.h"

namespace kvx {

// Holds the table of file records and carries a plain file from open to release. OpenFileInstance
// reserves a record, has OpenFilePair supply the IO, adaptor and FORMAT instances, asks both
// providers for their info and sets open last. ReleaseFileInstance goes the other way and clears
// open before it frees the record. ReleaseInstancePair handles the file side alone, so its caller
// keeps the record. The lock here covers just inUse; whoever reserved a record fills it without
// the lock.
FileInstance FIArr[kMaxFileInstances];

namespace {

// Under csecFIArr: the lowest free record, now reserved; -1 when full.
int32_t ReserveFileInstance() {
  // Test and set happen under one lock, so two opens cannot reserve the same record.
  KVX_LOCK(csecFIArr);
  for (uint32_t i = 0; i < kMaxFileInstances; ++i) {
    if (FIArr[i].inUse == 0) {
      FIArr[i].inUse = 1;
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

// Wipes what the record's last user left behind. Relaxed stores are enough, since the record is
// not yet published through open.
void ClearInstanceFields(FileInstance& fi) {
  fi.ioInstance = 0;
  fi.adaptor = 0;
  fi.memProvider = nullptr;
  fi.memInstance = 0;
  fi.comProvider = nullptr;
  fi.formatInstance = 0;
  fi.abortRequest.store(0, std::memory_order_relaxed);
  for (KVX_INST& com : fi.comInstance) com = 0;
  fi.bufferCount.store(0, std::memory_order_relaxed);
  fi.droppedTotal.store(0, std::memory_order_relaxed);
  fi.droppedRequest.store(0, std::memory_order_relaxed);
  fi.dataLost.store(0, std::memory_order_relaxed);
  fi.wakeEvent = 0;
}

}  // namespace

int32_t AllocFileInstance() {
  const int32_t index = ReserveFileInstance();
  if (index < 0) return -1;
  FileInstance& fi = FIArr[index];
  fi.ioProvider = nullptr;
  fi.formatProvider = nullptr;
  ClearInstanceFields(fi);
  fi.residentOffset = 0;
  fi.residentLength = 0;
  fi.residentPos = 0;
  fi.fillState.store(0, std::memory_order_relaxed);
  return index;
}

// Resets inUse alone; the other fields keep their old values until a later reservation clears
// them.
void FreeFileInstance(uint32_t index) {
  if (index >= kMaxFileInstances) return;
  KVX_LOCK(csecFIArr);
  FIArr[index].inUse = 0;
}

uint32_t OpenFileInstance(const wchar_t* path, uint32_t flags, const FormatProvider* format,
                          const IoProvider* io, const RingOptions* options, RingInfo* info) {
  const int32_t index = ReserveFileInstance();
  if (index < 0) return 0;
  FileInstance& fi = FIArr[index];
  fi.ioProvider = io;
  fi.formatProvider = format;
  fi.flags = flags;
  ClearInstanceFields(fi);

  KVX_INST ioInstance = 0;
  KVX_INST formatInstance = 0;
  uint32_t adaptor = 0;
  const IoProvider* adaptorTable = nullptr;
  const uint32_t opened =
      OpenFilePair(0, path, flags, io, format, options->ioOption, options->formatOption,
                   &ioInstance, &formatInstance, &adaptor, &adaptorTable);
  // Copied even after a failed open: the values are then 0, which lets the cleanup at the end
  // serve every failure.
  fi.ioInstance = ioInstance;
  fi.formatInstance = formatInstance;
  fi.adaptor = adaptor;
  fi.adaptorTable = adaptorTable;
  std::memset(&fi.ioInfo, 0, sizeof(fi.ioInfo));
  std::memset(&fi.formatInfo, 0, sizeof(fi.formatInfo));
  if (opened != 0 && (IoGetInfo(io, fi.ioInstance, &fi.ioInfo) != 0 ||
                      FormatGetInfo(format, fi.formatInstance, &fi.formatInfo) != 0)) {
    wPrintf(kLogModule, 1, L"KVX: open failed: a provider's GetInfo failed\n\r");
  } else if (opened != 0) {
    fi.memBoundary = fi.ioInfo.memBoundary;
    // The granule is the larger boundary: 512 for memory and 4096 for IO give 4096.
    fi.ringGranule =
        fi.ioInfo.memBoundary > fi.ioInfo.ioBoundary ? fi.ioInfo.memBoundary : fi.ioInfo.ioBoundary;
    if (fi.memBoundary > kMemBoundaryWarning)
      wPrintf(kLogModule, 1, L"KVX Warning: mem access boundary (%ld) > 4 kB\n\r",
              static_cast<int32_t>(fi.memBoundary));
    if (fi.formatInfo.streamCount > KVX_MAX_STREAMS) {
      wPrintf(kLogModule, 1, L"KVX: too many streams (%ld) in file\n\r",
              static_cast<int32_t>(fi.formatInfo.streamCount));
    } else {
      std::memset(info, 0, sizeof(*info));
      SetFormatPart(info, fi.formatInfo);
      // Release: a reader that sees open sees the fields written above.
      fi.open.store(1, std::memory_order_release);
      // Numbers start at 1, so record 0 is returned as 1 and 0 is left to mean failure.
      return static_cast<uint32_t>(index) + 1;
    }
  }

  // Shared exit of every failure. After a failed open the instances are 0 and nothing is closed
  // twice; a pair that got a cache entry is parked instead of closed.
  ReleaseFilePair(fi.ioProvider, fi.formatProvider, fi.ioInstance, fi.formatInstance, fi.adaptor);
  fi.ioInstance = 0;
  fi.adaptor = 0;
  fi.formatInstance = 0;
  FreeFileInstance(static_cast<uint32_t>(index));
  return 0;
}

int32_t ReleaseInstancePair(FileInstance& fi) {
  int32_t closeStatus = KVX_OK;
  if (fi.dataLost.load(std::memory_order_relaxed) != 0) {
    // Must precede the release, because the FORMAT provider's closing writes go through this
    // adaptor.
    if (fi.adaptor != 0) DbFailWrites(fi.adaptor, KVX_ERR_WRITE);
    closeStatus = KVX_ERR_WRITE;
  }
  // Passes null once data is lost, since ReleaseFilePair would overwrite the write error with its
  // own status.
  ReleaseFilePair(fi.ioProvider, fi.formatProvider, fi.ioInstance, fi.formatInstance, fi.adaptor,
                  closeStatus == KVX_OK ? &closeStatus : nullptr);
  fi.ioInstance = 0;
  fi.adaptor = 0;
  fi.formatInstance = 0;
  return closeStatus;
}

int32_t ReleaseFileInstance(uint32_t number) {
  // Unsigned wrap rejects 0 along with numbers that are too large: 0 becomes 4294967295, 1000
  // becomes the last index 999, 1001 fails.
  if (number - 1u >= kMaxFileInstances) return KVX_ERR_RANGE;
  FileInstance& fi = FIArr[number - 1];
  if (fi.open.load(std::memory_order_acquire) == 0) return KVX_ERR_NOT_OPEN;
  const int32_t closeStatus = ReleaseInstancePair(fi);
  // Cleared while the record is still reserved; after the free, this store could wipe the open
  // flag of a new owner.
  fi.open.store(0, std::memory_order_relaxed);
  FreeFileInstance(number - 1);
  // A failed close of the FORMAT, adaptor or IO instance is the close's
  // failure: the file may lack data the host wrote.
  return closeStatus != KVX_OK ? KVX_ERR_FAILED : KVX_OK;
}

}  // namespace kvx
