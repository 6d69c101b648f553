// ring.h - single rings: open, the ring thread and its workers, requests and
// control. The exports run under csecFuncs; RingThread, ReadWorker and
// WriteWorker run on the ring's own thread (ReadWorker also on a multi-file
// loader thread).
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

KVX_HANDLE OpenRing(const wchar_t* path, uint32_t flags, uint32_t ringSize,
                    const ProviderId* formatId, const ProviderId* ioId, const ProviderId* memId,
                    const ProviderId* comId, RingInfo* info, const RingOptions* options);
// Builds the ring's file instance; its number or 0, leaving nothing behind.
uint32_t OpenRingInstance(const wchar_t* path, uint32_t flags, uint32_t ringSize,
                          const FormatProvider* format, const IoProvider* io,
                          const MemProvider* mem, const ComProvider* com,
                          const RingOptions* options, RingInfo* info);
// 0, -2 or -3; -1 when closing the file pair failed (everything is closed
// all the same).
int32_t CloseRingInstance(uint32_t number);
// The kind-2 branch of KVX_Close: stops the thread (draining a write ring
// first) and closes the file instance; its result. The handle is closed for
// other calls from its start; the drain and the join run without csecFuncs
// (CloseWaitUnlocked, core/lifecycle.h).
int32_t CloseRing(uint32_t handleIndex);

// Thread routine of a single ring; parameter: its RingThreadContext
// (ring_internal.h), which names the handle index. 1 at once when the file
// instance is not open, 0 when the stop flag ends it.
uint32_t RingThread(void* context);
int32_t ReadWorker(uint32_t fileInstanceNumber, const void* request, uint32_t count,
                   bool continuing, uint32_t* delivered);
// As ReadWorker for frames firstFrame .. count - 1 of the request (the rest of
// a request continued from another file).
int32_t ReadWorkerFrom(uint32_t fileInstanceNumber, const void* request, uint32_t firstFrame,
                       uint32_t count, bool continuing, uint32_t* delivered);
int32_t WriteWorker(uint32_t fileInstanceNumber, const void* request, uint32_t count);
// Waits while the producer of a write ring still delivers (KVX_Close).
void DrainWriteRing(uint32_t handleIndex);

// Posts a request to the single ring of open entry index once the ring is
// idle (csecFuncs held; given up while waiting): 0, or -3 when the ring was
// closed meanwhile.
int32_t PostRequest(uint32_t index, const void* request, uint32_t count, KVX_EVENT event);
// The kind-2 branch of KVX_Abort for open entry index (csecFuncs held):
// raises the abort, waits until the ring is idle and clears the abort again
// when no other abort waits. 0, -2 or -3.
int32_t AbortRing(uint32_t index);
int32_t SetRingPriority(KVX_HANDLE handle, int32_t priority);
// Raises (value 1) or clears (0) the abort of file instance number: 0, -2, -3.
int32_t SetAbortRequest(uint32_t fileInstanceNumber, uint32_t value);

}  // namespace kvx
