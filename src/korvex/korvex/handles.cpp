// handles.cpp - the handle table: reservation of entries, the trace listing
// of open handles, KVX_Close with its branch for plain files, KVX_GetInfo.
// Everything here runs under csecFuncs (the unload stop excepted).
#include "handles.h"

#include <cstring>

#include "common.h"
#include "fileinst.h"
#include "moi.h"
#include "notify.h"
#include "ring.h"
#include "state.h"

namespace kvx {

namespace {

constexpr uint32_t kListedHandles = 20;
constexpr uint32_t kHandleNumberMask = 0xFFFFu;

}  // namespace

int32_t AllocHandle() {
  for (uint32_t i = 0; i < kMaxHandles; ++i) {
    if (handles[i].inUse == 0) {
      handles[i].inUse = 1;
      return static_cast<int32_t>(i);
    }
  }
  wPrintf(kLogModule, 0, L"KVX: too many open files\n\r");
  return -1;
}

void FreeHandle(uint32_t index) {
  if (index >= kMaxHandles) return;
  handles[index].open.store(0, std::memory_order_relaxed);
  handles[index].inUse = 0;
}

void ListOpen(uint32_t handle, const wchar_t* text) {
  wPrintf(kLogModule, 7, L"KVX: hKVX=%x = '%s' [Open:", handle, text);
  for (uint32_t i = 0; i < kListedHandles; ++i) {
    if (handles[i].open.load(std::memory_order_relaxed) != 0) wPrintf(kLogModule, 7, L"%x,", i + 1);
  }
  wPrintf(kLogModule, 7, L"]\n\r");
}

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
  if (handle == KVX_DUMMY_HANDLE) return KVX_OK;
  const uint32_t index = (handle & kHandleNumberMask) - 1u;
  if (index >= kMaxHandles) return KVX_ERR_RANGE;
  HandleEntry& h = handles[index];
  if (h.open.load(std::memory_order_relaxed) == 0) return KVX_ERR_NOT_OPEN;
  if (h.kind != kKindFile && h.kind != kKindRing && h.kind != kKindMulti) return KVX_ERR_FAILED;
  return CloseHandleEntry(index, handle);
}

int32_t GetInfo(KVX_HANDLE handle, HandleInfo* info) {
  KVX_LOCK(csecFuncs);
  if (info == nullptr) return KVX_ERR_RANGE;
  std::memset(info, 0, sizeof(*info));
  if (handle == KVX_DUMMY_HANDLE) return KVX_OK;
  const uint32_t index = (handle & kHandleNumberMask) - 1u;
  if (index >= kMaxHandles) return KVX_ERR_RANGE;
  HandleEntry& h = handles[index];
  if (h.open.load(std::memory_order_relaxed) == 0) return KVX_ERR_NOT_OPEN;
  if (h.kind != kKindFile && h.kind != kKindRing && h.kind != kKindMulti) return KVX_ERR_FAILED;
  const uint32_t stored = h.fileInstance.load(std::memory_order_relaxed);
  // Kinds 1 and 2 hold the file-instance number, kind 3 the index (all bits
  // set while there is none), which the range test below refuses.
  const uint32_t fiIndex = h.kind == kKindMulti ? stored : stored - 1u;
  if (fiIndex >= kMaxFileInstances) return KVX_ERR_FAILED;
  const FileInstance& fi = FIArr[fiIndex];
  if (fi.open.load(std::memory_order_acquire) == 0) return KVX_ERR_FAILED;
  info->bufferCount = fi.bufferCount.load(std::memory_order_relaxed);
  info->droppedTotal = fi.droppedTotal.load(std::memory_order_relaxed);
  info->droppedRequest = fi.droppedRequest.load(std::memory_order_relaxed);
  return KVX_OK;
}

}  // namespace kvx
