// dispatch.h - the exports that act on a handle of any kind, each deciding
// by the handle's kind which subsystem serves it. Any host thread; each takes
// csecFuncs.
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

int32_t Close(KVX_HANDLE handle);
// Steps of KVX_Close after the handle checks, for an open entry: the close
// notification with handleValue, the kind's release, the entry freed, the
// listing. Its result is the release's. The caller holds csecFuncs, or is
// the stop at library unload.
int32_t CloseHandleEntry(uint32_t index, KVX_HANDLE handleValue);
int32_t GetInfo(KVX_HANDLE handle, HandleInfo* info);
int32_t ReadRing(KVX_HANDLE handle, const void* request, uint32_t count, KVX_EVENT event);
int32_t WriteRing(KVX_HANDLE handle, const void* request, uint32_t count, KVX_EVENT event);
int32_t GetRingLastError(KVX_HANDLE handle);
int32_t Drop(KVX_HANDLE handle);
int32_t Abort(KVX_HANDLE handle);

}  // namespace kvx
