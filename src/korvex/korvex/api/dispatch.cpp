// dispatch.cpp - the exports that act on a handle of any kind: KVX_Close,
// KVX_GetInfo, KVX_ReadRing, KVX_WriteRing, KVX_GetRingLastError, KVX_Drop
// and KVX_Abort. Each checks the handle once (DecodeHandle, files/handles.h)
// and decides by its kind which subsystem does the work. Every export takes
// csecFuncs.
#include "api/dispatch.h"

#include <cstring>

#include "core/common.h"
#include "core/locks.h"
#include "core/notify.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "multi/moi.h"
#include "ring/ring.h"

namespace kvx {

int32_t CloseHandleEntry(uint32_t index, KVX_HANDLE handleValue) {
  HandleEntry& h = handles[index];
  Notify(KVX_NOTIFY_CLOSE, handleValue);
  int32_t result = KVX_OK;
  switch (h.kind) {
    case kKindMulti:
      CloseRingMultiple(index, true);
      if (h.threadState.load(std::memory_order_acquire) == kLoaderAbandoned) {
        // A loader that outlived the close still reads this entry: it stays
        // reserved (not open) until the loader has released the ring.
        ListOpen(index + 1, L"CLOSE");
        return result;
      }
      break;
    case kKindRing:
      result = CloseRing(index);
      break;
    case kKindFile:
      result = ReleaseFileInstance(h.fileInstance.load(std::memory_order_relaxed));
      break;
    default:
      result = KVX_ERR_FAILED;
      break;
  }
  h.open.store(0, std::memory_order_relaxed);
  h.inUse = 0;
  ListOpen(index + 1, L"CLOSE");
  return result;
}

int32_t Close(KVX_HANDLE handle) {
  KVX_LOCK(csecFuncs);
  uint32_t index = 0;
  const int32_t decoded = DecodeHandle(handle, kAnyKind, &index);
  if (decoded != KVX_OK) return decoded == kHandleIsDummy ? KVX_OK : decoded;
  return CloseHandleEntry(index, handle);
}

int32_t GetInfo(KVX_HANDLE handle, HandleInfo* info) {
  KVX_LOCK(csecFuncs);
  if (info == nullptr) return KVX_ERR_RANGE;
  std::memset(info, 0, sizeof(*info));
  uint32_t index = 0;
  const int32_t decoded = DecodeHandle(handle, kAnyKind, &index);
  if (decoded != KVX_OK) return decoded == kHandleIsDummy ? KVX_OK : decoded;
  const uint32_t fiIndex = FileInstanceIndexOf(handles[index]);
  if (fiIndex >= kMaxFileInstances) return KVX_ERR_FAILED;
  const FileInstance& fi = FIArr[fiIndex];
  if (fi.open.load(std::memory_order_acquire) == 0) return KVX_ERR_FAILED;
  info->bufferCount = fi.bufferCount.load(std::memory_order_relaxed);
  info->droppedTotal = fi.droppedTotal.load(std::memory_order_relaxed);
  info->droppedRequest = fi.droppedRequest.load(std::memory_order_relaxed);
  return KVX_OK;
}

// A request of count 0 is refused: 0 means "no request" to the ring thread,
// which would never signal the event. A ring serves only requests of its own
// direction: a read request on a write ring would never be taken up.
int32_t ReadRing(KVX_HANDLE handle, const void* request, uint32_t count, KVX_EVENT event) {
  KVX_LOCK(csecFuncs);
  uint32_t index = 0;
  const int32_t decoded = DecodeHandle(handle, kRingKinds, &index);
  if (decoded != KVX_OK) return decoded == kHandleIsDummy ? KVX_OK : decoded;
  HandleEntry& h = handles[index];
  if (count == 0 || (h.flags & KVX_WR) != 0) return KVX_ERR_FAILED;
  // QueueMoiRequest refuses a null request record itself.
  if (h.kind == kKindMulti)
    return QueueMoiRequest(index, handle >> kHandleFileShift, request, count, event);
  if (request == nullptr) return KVX_ERR_RANGE;
  return PostRequest(index, request, count, event);
}

int32_t WriteRing(KVX_HANDLE handle, const void* request, uint32_t count, KVX_EVENT event) {
  KVX_LOCK(csecFuncs);
  uint32_t index = 0;
  const int32_t decoded = DecodeHandle(handle, KindBit(kKindRing), &index);
  if (decoded != KVX_OK) return decoded == kHandleIsDummy ? KVX_OK : decoded;
  if (count == 0 || (handles[index].flags & KVX_WR) == 0) return KVX_ERR_FAILED;
  if (request == nullptr) return KVX_ERR_RANGE;
  return PostRequest(index, request, count, event);
}

int32_t GetRingLastError(KVX_HANDLE handle) {
  KVX_LOCK(csecFuncs);
  uint32_t index = 0;
  const int32_t decoded = DecodeHandle(handle, kRingKinds, &index);
  if (decoded != KVX_OK) return decoded == kHandleIsDummy ? KVX_OK : decoded;
  // A multi-file ring before its completion has no file instance: no error.
  const uint32_t fi = FileInstanceIndexOf(handles[index]);
  if (fi >= kMaxFileInstances) return KVX_OK;
  return FIArr[fi].lastError.exchange(0, std::memory_order_relaxed);
}

int32_t Drop(KVX_HANDLE handle) {
  KVX_LOCK(csecFuncs);
  uint32_t index = 0;
  const int32_t decoded = DecodeHandle(handle, kRingKinds, &index);
  if (decoded != KVX_OK) return decoded == kHandleIsDummy ? KVX_OK : decoded;
  const uint32_t fi = FileInstanceIndexOf(handles[index]);
  if (fi >= kMaxFileInstances || FIArr[fi].open.load(std::memory_order_acquire) == 0)
    return KVX_ERR_FAILED;
  // release: pairs with the read worker's acquire load.
  FIArr[fi].dropRequest.store(1, std::memory_order_release);
  return KVX_OK;
}

int32_t Abort(KVX_HANDLE handle) {
  KVX_LOCK(csecFuncs);
  uint32_t index = 0;
  const int32_t decoded = DecodeHandle(handle, kRingKinds, &index);
  if (decoded != KVX_OK) return decoded == kHandleIsDummy ? KVX_OK : decoded;
  if (handles[index].kind == kKindMulti) return AbortMoiQueue(index);
  return AbortRing(index);
}

}  // namespace kvx
