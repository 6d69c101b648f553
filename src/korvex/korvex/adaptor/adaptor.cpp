// kvx_db.cpp - the double-buffered IO adaptor: its table of instances, the
// IoProvider-layout record it hands to FORMAT providers, opening, closing
// and the small control operations. The accesses (read, write, seek,
// position) are in kvx_db_access.cpp.
// DbOpen reserves under csecDB from any thread; every other operation runs
// on the one thread that uses the instance at the time.
#include "adaptor/adaptor.h"

#include <cstring>

#include "adaptor/adaptor_entry.h"
#include "core/common.h"
#include "core/locks.h"
#include "core/providers.h"
#include "core/provname.h"
#include "platform/platform.h"

namespace kvx {

AdaptorEntry adaptors[kMaxAdaptors];

namespace {

// The slots of AdaptorProvider. Their inst is an adaptor instance number; a
// value that does not fit 32 bits is no instance.
uint32_t NumberOf(KVX_INST inst) { return inst <= UINT32_MAX ? static_cast<uint32_t>(inst) : 0u; }

void SlotReserved() {}
KVX_INST SlotOpen(const wchar_t* /*path*/, uint32_t /*flags*/, uint32_t /*ioOption*/) {
  return 0;  // no further files open through the adaptor
}
int32_t SlotClose(KVX_INST /*inst*/) { return 0; }
int32_t SlotRead(KVX_INST inst, void* buffer, uint32_t length) {
  return DbRead(NumberOf(inst), buffer, length);
}
int32_t SlotWrite(KVX_INST inst, const void* buffer, uint32_t length) {
  return DbWrite(NumberOf(inst), buffer, length);
}
int32_t SlotSeek(KVX_INST inst, uint32_t positionLow, int32_t positionHigh) {
  return DbSeek(NumberOf(inst), positionLow, positionHigh);
}
int32_t SlotGetPosition(KVX_INST inst, uint32_t* positionLow, int32_t* positionHigh) {
  return DbGetPosition(NumberOf(inst), positionLow, positionHigh);
}
int32_t SlotGetInfo(KVX_INST inst, IoInfo* info) { return DbGetInfo(NumberOf(inst), info); }

// Returns a reserved entry to the free state.
void ReleaseEntry(AdaptorEntry& e) {
  e.open.store(0, std::memory_order_relaxed);
  // Release: the next DbOpen that reserves the entry (acquire) sees it as
  // this thread left it, buffer freed.
  e.inUse.store(0, std::memory_order_release);
}

}  // namespace

// Every byte not named is zero: no identifier, an empty name, and no
// operation from ReadAsync on, so a FORMAT provider sees a synchronous IO
// provider. The record never changes.
const IoProvider AdaptorProvider = {
    .id = {},
    .name = {0},
    .reserved0 = &SlotReserved,
    .Open = &SlotOpen,
    .Close = &SlotClose,
    .Read = &SlotRead,
    .Write = &SlotWrite,
    .Seek = &SlotSeek,
    .GetPosition = &SlotGetPosition,
    .GetInfo = &SlotGetInfo,
    .ReadAsync = nullptr,
    .WriteAsync = nullptr,
    .Reopen = nullptr,
    .DeleteFile = nullptr,
    .RenameFile = nullptr,
    .GetFileAttributes = nullptr,
    .AsyncResult = nullptr,
    .reserved1 = {},
};

AdaptorEntry* FindOpenAdaptor(uint32_t instance, int32_t* status) {
  if (instance - 1u >= kMaxAdaptors) {
    *status = KVX_ERR_RANGE;
    return nullptr;
  }
  AdaptorEntry& e = adaptors[instance - 1u];
  // Acquire: pairs with the release in DbOpen; the fields it set are visible.
  if (e.open.load(std::memory_order_acquire) == 0) {
    *status = KVX_ERR_NOT_OPEN;
    return nullptr;
  }
  *status = KVX_OK;
  return &e;
}

int32_t FlushPending(AdaptorEntry& e) {
  if (e.ringMode != 0 || e.role != kRoleWrite || e.pendingDirty == 0 || e.bufferFill == 0)
    return KVX_OK;
  const int32_t result = IoWrite(e.ioProvider, e.ioInstance, e.bufferAligned, e.ioBoundary);
  if (result != 0) return result;
  e.bufferFill = 0;
  e.pendingDirty = 0;
  e.role = kRoleNone;
  return KVX_OK;
}

int32_t DbOpen(uint32_t ringMode, uint32_t flags, const IoProvider* ioProvider, KVX_INST ioInstance,
               const IoProvider** providerRecord) {
  if (ioProvider == nullptr || providerRecord == nullptr) return KVX_ERR_RANGE;
  uint32_t index = kMaxAdaptors;
  {
    KVX_LOCK(csecDB);
    for (uint32_t i = 0; i < kMaxAdaptors; ++i) {
      // Acquire: pairs with the release in ReleaseEntry of the last close.
      if (adaptors[i].inUse.load(std::memory_order_acquire) == 0) {
        adaptors[i].inUse.store(1, std::memory_order_relaxed);
        index = i;
        break;
      }
    }
  }
  if (index == kMaxAdaptors) return 0;  // the caller reports the failed open
  AdaptorEntry& e = adaptors[index];

  // A provider may answer GetInfo with a failure and still fill the record:
  // the adaptor goes ahead with what it wrote (zero where it wrote nothing:
  // no alignment, an empty file whose size later accesses learn again); the
  // file instance asks the provider itself and refuses the open on failure.
  IoInfo info{};
  const int32_t infoResult = IoGetInfo(ioProvider, ioInstance, &info);
  if (infoResult != 0)
    wPrintf(kLogModule, 1,
            L"KVX: IO provider '%s' GetInfo failed (%ld); the adaptor goes ahead\n\r",
            NameOf(ioProvider).text, infoResult);
  // A boundary of 0 means no alignment. The rounding clears low bits with
  // masks, so anything else must be a power of two.
  const uint32_t ioBoundary = info.ioBoundary != 0 ? info.ioBoundary : 1u;
  const uint32_t memBoundary = info.memBoundary != 0 ? info.memBoundary : 1u;
  if (!IsPowerOfTwo(ioBoundary) || !IsPowerOfTwo(memBoundary)) {
    wPrintf(kLogModule, 1,
            L"KVX: IO provider '%s' reports IO access boundary %u and mem access boundary %u; "
            L"both must be powers of two\n\r",
            NameOf(ioProvider).text, info.ioBoundary, info.memBoundary);
    ReleaseEntry(e);
    return KVX_ERR_FAILED;
  }

  e.fileSize = info.fileSize;
  e.flags = flags;
  e.ioBoundary = ioBoundary;
  e.memBoundary = memBoundary;
  e.position = 0;
  e.buffer = nullptr;
  e.bufferAligned = nullptr;
  e.bufferSize = 0;
  e.bufferFill = 0;
  e.bufferPos = 0;
  e.bufferEnd = 0;
  e.ioProvider = ioProvider;
  e.ioInstance = ioInstance;
  e.ringMode = ringMode;
  e.keepIoPosition = 0;
  // A plain instance starts writing at 0, where the IO provider stands.
  e.role = kRoleWrite;
  e.pendingDirty = 0;
  e.writeError = KVX_OK;

  if (ringMode == 0 && ioBoundary >= 2) {
    // One whole block in the aligned part, for the pending block.
    const uint64_t size = static_cast<uint64_t>(ioBoundary) + memBoundary;
    void* block = size <= UINT32_MAX ? platform::HeapAlloc(static_cast<size_t>(size)) : nullptr;
    if (block == nullptr) {
      wPrintf(kLogModule, 1, L"KVX: mem alloc error\n\r");
      ReleaseEntry(e);
      return KVX_ERR_NO_MEMORY;
    }
    e.buffer = static_cast<uint8_t*>(block);
    e.bufferAligned = reinterpret_cast<uint8_t*>(
        RoundUp(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block)), memBoundary));
    e.bufferSize = static_cast<uint32_t>(size);
  }

  *providerRecord = &AdaptorProvider;
  // Release: whoever sees open 1 sees the fields set above.
  e.open.store(1, std::memory_order_release);
  return static_cast<int32_t>(index + 1u);
}

int32_t DbClose(uint32_t instance) {
  int32_t status = KVX_OK;
  AdaptorEntry* e = FindOpenAdaptor(instance, &status);
  if (e == nullptr) return status;
  // The pending block of a plain file opened for writing reaches the file as
  // one whole block; its failure is the close's result.
  int32_t result = e->writeError;
  if ((e->flags & KVX_WR) != 0 && result == KVX_OK) result = FlushPending(*e);
  if (e->buffer != nullptr) platform::HeapFree(e->buffer);
  e->buffer = nullptr;
  e->bufferAligned = nullptr;
  e->bufferSize = 0;
  e->bufferFill = 0;
  e->pendingDirty = 0;
  ReleaseEntry(*e);
  return result;
}

int32_t DbFailWrites(uint32_t instance, int32_t code) {
  int32_t status = KVX_OK;
  AdaptorEntry* e = FindOpenAdaptor(instance, &status);
  if (e == nullptr) return status;
  e->writeError = code != KVX_OK ? code : KVX_ERR_FAILED;
  return KVX_OK;
}

int32_t DbSetKeepPosition(uint32_t instance, uint32_t value) {
  int32_t status = KVX_OK;
  AdaptorEntry* e = FindOpenAdaptor(instance, &status);
  if (e == nullptr) return status;
  e->keepIoPosition = value;
  return KVX_OK;
}

int32_t DbResyncPosition(uint32_t instance) {
  int32_t status = KVX_OK;
  AdaptorEntry* e = FindOpenAdaptor(instance, &status);
  if (e == nullptr) return status;
  // Pending bytes of a plain file would be lost once `position` moves; a
  // failure here leaves them pending for the close.
  if (FlushPending(*e) != KVX_OK) return KVX_OK;
  // A failed GetPosition leaves the halves, and so `position`, as they were,
  // and is the result (0 for a provider without GetPosition).
  uint32_t low = 0;
  int32_t high = 0;
  SplitPosition(e->position, &low, &high);
  const int32_t result = IoGetPosition(e->ioProvider, e->ioInstance, &low, &high);
  e->position = JoinPosition(low, high);
  // A plain file's next write positions the IO provider afresh.
  if (e->ringMode == 0 && e->role == kRoleWrite) {
    e->role = kRoleNone;
    e->bufferFill = 0;
  }
  return result != 0 && HasIoGetPosition(e->ioProvider) ? result : KVX_OK;
}

int32_t DbGetInfo(uint32_t instance, IoInfo* info) {
  int32_t status = KVX_OK;
  AdaptorEntry* e = FindOpenAdaptor(instance, &status);
  if (e == nullptr) return status;
  return IoGetInfo(e->ioProvider, e->ioInstance, info);
}

}  // namespace kvx
