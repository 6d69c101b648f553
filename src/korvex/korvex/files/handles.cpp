// handles.cpp - the handle table: reservation of entries, the trace listing
// of open handles, the decoding of an entry's file instance. Everything here
// runs under csecFuncs (the unload stop excepted).
#include "files/handles.h"

#include "core/common.h"
#include "files/fileinst.h"

namespace kvx {

HandleEntry handles[kMaxHandles];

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

int32_t DecodeHandle(KVX_HANDLE handle, uint32_t kinds, uint32_t* index) {
  if (handle == KVX_DUMMY_HANDLE) return kHandleIsDummy;
  const uint32_t i = HandleIndexLow(handle);
  if (i >= kMaxHandles) return KVX_ERR_RANGE;
  const HandleEntry& h = handles[i];
  if (h.open.load(std::memory_order_relaxed) == 0) return KVX_ERR_NOT_OPEN;
  if ((handle >> kHandleFileShift) != 0 && h.kind != kKindMulti) return KVX_ERR_RANGE;
  if (h.kind >= 32 || (KindBit(h.kind) & kinds) == 0) return KVX_ERR_FAILED;
  *index = i;
  return KVX_OK;
}

uint32_t FileInstanceIndexOf(const HandleEntry& h) {
  const uint32_t stored = h.fileInstance.load(std::memory_order_relaxed);
  uint32_t index = kMaxFileInstances;
  if (h.kind == kKindFile || h.kind == kKindRing) index = stored - 1u;  // 0 wraps to all bits
  if (h.kind == kKindMulti) index = stored;  // kNoFileInstanceIndex while there is none
  return index < kMaxFileInstances ? index : kMaxFileInstances;
}

}  // namespace kvx
