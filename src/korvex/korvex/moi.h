// moi.h - multi-file rings: files (MOIs), the request queue, the loader
// thread, open and completion. The exports run under csecFuncs; the loader
// runs on its own thread and takes csecMOI for file pairs.
#pragma once

#include <cstdint>

#include "korvex.h"
#include "state.h"

namespace kvx {

int32_t OpenRingMultiple(KVX_HANDLE handle, const wchar_t* path, uint32_t flags,
                         const ProviderId* formatId, const ProviderId* ioId,
                         const ProviderId* memId, const ProviderId* comId, RingInfo* info,
                         const RingOptions* options, uint32_t preloadCount,
                         const wchar_t* alternatePath, const uint32_t* alternateOptions);
int32_t OpenRingMultipleComplete(KVX_HANDLE handle, uint32_t ringSize, const ProviderId* formatId,
                                 const ProviderId* ioId, const ProviderId* memId,
                                 const ProviderId* comId, RingInfo* info,
                                 const RingOptions* options);

int32_t QueueMoiRequest(uint32_t handleIndex, uint32_t fileNumber, const void* request,
                        uint32_t count, KVX_EVENT event);
int32_t AbortMoiQueue(uint32_t handleIndex);
uint32_t LoaderThread(void* handleIndex);
uint32_t OpenMoi(MoiEntry* moi, uint32_t mode);
void CloseMoi(MoiEntry* moi);
bool MoiIsOpen(const MoiEntry* moi);
uint32_t RingFillPercent(uint32_t fileInstanceIndex);
void CloseRingMultiple(uint32_t handleIndex, bool whole);
// Called by the loader thread as its last step: releases the ring when the
// close has stopped waiting for the thread.
void LoaderEnded(uint32_t handleIndex);

}  // namespace kvx
