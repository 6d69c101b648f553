// handles.h - the handle table: allocation, listing, KVX_Close, KVX_GetInfo.
// Everything here runs under csecFuncs.
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

// Reserves the lowest free entry (inUse 1); its index, or -1 with
// "KVX: too many open files" when all are taken.
int32_t AllocHandle();
// Returns a reserved entry to free (open 0, inUse 0).
void FreeHandle(uint32_t index);
// The level-7 trace of the open handles among the first 20.
void ListOpen(uint32_t handle, const wchar_t* text);
int32_t Close(KVX_HANDLE handle);
// Steps of KVX_Close after the handle checks, for an open entry: the close
// notification with handleValue, the kind's release, the entry freed, the
// listing. Its result is the release's. The caller holds csecFuncs, or is
// the stop at library unload.
int32_t CloseHandleEntry(uint32_t index, KVX_HANDLE handleValue);
int32_t GetInfo(KVX_HANDLE handle, HandleInfo* info);

}  // namespace kvx
