// providers.h - the one place the library calls provider operations.
//
// One wrapper per operation: a missing (null) operation is checked here and
// answered with KVX_ERR_FAILED (an Open with 0), so callers never call
// through a null slot. Has<Kind><Op> tells whether an optional operation is
// offered. Called from any library thread; the providers say what they allow.
// A test's fault plan (fault.h) can make any counted call fail here.
#pragma once

#include "core/fault.h"
#include "korvex.h"
#include "platform/platform.h"

namespace kvx {

// An injected failure of an asynchronous request: at once, or (a late error)
// as an accepted request whose event is signalled without its transfer,
// with the failure held for the instance's next call.
inline int32_t InjectedAsync(const IoProvider* p, KVX_INST inst, KVX_EVENT event, int32_t code) {
  // Loaded afresh here, so the plan may have gone since InjectFault chose the failure; with no
  // plan, or in another mode, the code is returned at once as a refused request. The acquire order
  // makes what was written to the plan before a release store of the pointer visible before mode
  // is read.
  FaultPlan* plan = faultPlan.load(std::memory_order_acquire);
  if (plan == nullptr || plan->mode != FaultMode::kLateAsync) return code;
  // Hold the failure before signalling: a thread woken by the event may call IoAsyncResult or
  // start the next transfer immediately, and has to find the failure already stored under this
  // provider and instance.
  FaultHoldLate(plan, p, inst, code);
  platform::EventSet(event);
  // The caller sees an accepted request and goes on to wait for the event, which is already
  // signalled. No provider operation ran, so the buffer and the file are as they were.
  return KVX_OK;
}

// IoProvider
inline bool HasIoOpen(const IoProvider* p) { return p->Open != nullptr; }
// An instance has no room for an error code, so the injected code is dropped. An injected failure,
// a missing Open and a provider that answers 0 all look the same to the caller.
inline KVX_INST IoOpen(const IoProvider* p, const wchar_t* path, uint32_t flags,
                       uint32_t ioOption) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kIoOpen, p, &injected)) return 0;
  return p->Open != nullptr ? p->Open(path, flags, ioOption) : 0;
}
inline bool HasIoClose(const IoProvider* p) { return p->Close != nullptr; }
inline int32_t IoClose(const IoProvider* p, KVX_INST inst) {
  // A failed close still closes: the instance is gone either way.
  int32_t late = 0, injected = 0;
  // Take the late failure before closing, whatever follows. Left in the plan, it would outlive the
  // instance it was stored under.
  const bool held = TakeLateFault(p, inst, &late);
  // The outcome is kept in a flag instead of returning early, because the provider's Close below
  // has to run even when a failure is injected; otherwise the instance would leak.
  const bool failed = InjectFault(FaultOp::kIoClose, p, &injected);
  const int32_t result = p->Close != nullptr ? p->Close(inst) : KVX_ERR_FAILED;
  // Precedence when several failures meet: the one injected into this close, then the late one,
  // then the provider's own answer. With a late failure held and a provider that closes with
  // KVX_OK, the caller gets the late code.
  return failed ? injected : held ? late : result;
}
inline bool HasIoRead(const IoProvider* p) { return p->Read != nullptr; }
inline int32_t IoRead(const IoProvider* p, KVX_INST inst, void* buffer, uint32_t length) {
  int32_t injected = 0;
  // A held late failure wins, and the short circuit then skips InjectFault, so the plan does not
  // see this read at all. The code returned may therefore belong to an earlier asynchronous
  // request on the same instance; this read was not tried and buffer is unchanged.
  if (TakeLateFault(p, inst, &injected) || InjectFault(FaultOp::kIoRead, p, &injected))
    return injected;
  return p->Read != nullptr ? p->Read(inst, buffer, length) : KVX_ERR_FAILED;
}
inline bool HasIoWrite(const IoProvider* p) { return p->Write != nullptr; }
inline int32_t IoWrite(const IoProvider* p, KVX_INST inst, const void* buffer, uint32_t length) {
  int32_t injected = 0;
  // Same order as in IoRead: an earlier request's late failure is delivered first, and nothing of
  // this write reaches the provider. A caller that retries after the error repeats only this
  // write, not the request that failed.
  if (TakeLateFault(p, inst, &injected) || InjectFault(FaultOp::kIoWrite, p, &injected))
    return injected;
  return p->Write != nullptr ? p->Write(inst, buffer, length) : KVX_ERR_FAILED;
}
inline bool HasIoSeek(const IoProvider* p) { return p->Seek != nullptr; }
// Does not collect a held late failure: a seek between two transfers leaves it in place for the
// next read, write, asynchronous result or close. Both position halves go to the provider
// unchecked.
inline int32_t IoSeek(const IoProvider* p, KVX_INST inst, uint32_t positionLow,
                      int32_t positionHigh) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kIoSeek, p, &injected)) return injected;
  return p->Seek != nullptr ? p->Seek(inst, positionLow, positionHigh) : KVX_ERR_FAILED;
}
inline bool HasIoGetPosition(const IoProvider* p) { return p->GetPosition != nullptr; }
// On an injected failure or a missing operation the two outputs are not written, so callers must
// look at the result before using them.
inline int32_t IoGetPosition(const IoProvider* p, KVX_INST inst, uint32_t* positionLow,
                             int32_t* positionHigh) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kIoGetPosition, p, &injected)) return injected;
  return p->GetPosition != nullptr ? p->GetPosition(inst, positionLow, positionHigh)
                                   : KVX_ERR_FAILED;
}
inline bool HasIoGetInfo(const IoProvider* p) { return p->GetInfo != nullptr; }
inline int32_t IoGetInfo(const IoProvider* p, KVX_INST inst, IoInfo* info) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kIoGetInfo, p, &injected)) return injected;
  return p->GetInfo != nullptr ? p->GetInfo(inst, info) : KVX_ERR_FAILED;
}
inline bool HasIoReadAsync(const IoProvider* p) { return p->ReadAsync != nullptr; }
inline int32_t IoReadAsync(const IoProvider* p, KVX_INST inst, void* buffer, uint32_t length,
                           KVX_EVENT event) {
  int32_t injected = 0;
  // Returned directly, not through InjectedAsync: a late failure that is being delivered must not
  // be turned into another accepted request. The event is not signalled on this path, so the
  // caller must not wait for it.
  if (TakeLateFault(p, inst, &injected)) return injected;
  // Only a failure injected into this very request may become a late one. InjectedAsync then
  // answers either the code, with the event untouched, or KVX_OK with the event signalled.
  if (InjectFault(FaultOp::kIoReadAsync, p, &injected))
    return InjectedAsync(p, inst, event, injected);
  return p->ReadAsync != nullptr ? p->ReadAsync(inst, buffer, length, event) : KVX_ERR_FAILED;
}
inline bool HasIoWriteAsync(const IoProvider* p) { return p->WriteAsync != nullptr; }
inline int32_t IoWriteAsync(const IoProvider* p, KVX_INST inst, const void* buffer, uint32_t length,
                            KVX_EVENT event) {
  int32_t injected = 0;
  // As in IoReadAsync, an earlier request's failure refuses this one before it starts, leaving the
  // event unsignalled.
  if (TakeLateFault(p, inst, &injected)) return injected;
  if (InjectFault(FaultOp::kIoWriteAsync, p, &injected))
    return InjectedAsync(p, inst, event, injected);
  return p->WriteAsync != nullptr ? p->WriteAsync(inst, buffer, length, event) : KVX_ERR_FAILED;
}
// The result of the asynchronous request that signalled event: the
// provider's answer, or 0 from a provider without AsyncResult (its failures
// come with the next call). A late failure the fault plan holds for the
// instance is the request's result.
inline bool HasIoAsyncResult(const IoProvider* p) { return p->AsyncResult != nullptr; }
inline int32_t IoAsyncResult(const IoProvider* p, KVX_INST inst, KVX_EVENT event) {
  int32_t injected = 0;
  // The slot is tested first so that, for a provider without AsyncResult, the held failure is not
  // consumed here but stays for the next transfer or close, just as such a provider reports its
  // own failures.
  if (p->AsyncResult != nullptr && TakeLateFault(p, inst, &injected)) return injected;
  // The one wrapper here whose missing operation means success: KVX_ERR_FAILED would turn each
  // finished request of a provider without AsyncResult into an error.
  return p->AsyncResult != nullptr ? p->AsyncResult(inst, event) : KVX_OK;
}
inline bool HasIoReopen(const IoProvider* p) { return p->Reopen != nullptr; }
inline int32_t IoReopen(const IoProvider* p, KVX_INST inst, uint32_t ioOption) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kIoReopen, p, &injected)) return injected;
  return p->Reopen != nullptr ? p->Reopen(inst, ioOption) : KVX_ERR_FAILED;
}
inline bool HasIoDeleteFile(const IoProvider* p) { return p->DeleteFile != nullptr; }
// Works on a path, without an instance, and does not ask InjectFault, so a fault plan cannot make
// it fail. The same holds for the rename and attribute wrappers below.
inline int32_t IoDeleteFile(const IoProvider* p, const wchar_t* path) {
  return p->DeleteFile != nullptr ? p->DeleteFile(path) : KVX_ERR_FAILED;
}
inline bool HasIoRenameFile(const IoProvider* p) { return p->RenameFile != nullptr; }
inline int32_t IoRenameFile(const IoProvider* p, const wchar_t* path1, const wchar_t* path2) {
  return p->RenameFile != nullptr ? p->RenameFile(path1, path2) : KVX_ERR_FAILED;
}
inline bool HasIoGetFileAttributes(const IoProvider* p) { return p->GetFileAttributes != nullptr; }
inline int32_t IoGetFileAttributes(const IoProvider* p, const wchar_t* path, uint32_t attributes) {
  return p->GetFileAttributes != nullptr ? p->GetFileAttributes(path, attributes) : KVX_ERR_FAILED;
}

// FormatProvider
inline bool HasFormatOpen(const FormatProvider* p) { return p->Open != nullptr; }
// The adaptor and its instance are handed on as they are. Operations called directly through the
// adaptor's slots bypass the Io wrappers above, with their null checks and injected faults.
inline KVX_INST FormatOpen(const FormatProvider* p, const wchar_t* path, uint32_t flags,
                           const IoProvider* adaptor, KVX_INST adaptorInstance,
                           uint32_t formatOption) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kFormatOpen, p, &injected)) return 0;
  return p->Open != nullptr ? p->Open(path, flags, adaptor, adaptorInstance, formatOption) : 0;
}
inline bool HasFormatClose(const FormatProvider* p) { return p->Close != nullptr; }
inline int32_t FormatClose(const FormatProvider* p, KVX_INST inst) {
  int32_t injected = 0;
  // As in IoClose, the injected failure only replaces the result and the provider's Close still
  // runs. No late failure is looked for, since those are held only for IO instances.
  const bool failed = InjectFault(FaultOp::kFormatClose, p, &injected);
  const int32_t result = p->Close != nullptr ? p->Close(inst) : KVX_ERR_FAILED;
  return failed ? injected : result;
}
inline bool HasFormatGetObjects(const FormatProvider* p) { return p->GetObjects != nullptr; }
inline int32_t FormatGetObjects(const FormatProvider* p, KVX_INST inst, const void* request,
                                uint32_t frame, ObjectEntry* objects) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kFormatGetObjects, p, &injected)) return injected;
  return p->GetObjects != nullptr ? p->GetObjects(inst, request, frame, objects) : KVX_ERR_FAILED;
}
inline bool HasFormatPutObjects(const FormatProvider* p) { return p->PutObjects != nullptr; }
// The object table and memory are const here: this wrapper passes on data to be stored and keeps
// no reference to it after the call.
inline int32_t FormatPutObjects(const FormatProvider* p, KVX_INST inst, const void* request,
                                uint32_t frame, const ObjectEntry* objects, const void* memory,
                                uint32_t size, uint32_t boundary) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kFormatPutObjects, p, &injected)) return injected;
  return p->PutObjects != nullptr
             ? p->PutObjects(inst, request, frame, objects, memory, size, boundary)
             : KVX_ERR_FAILED;
}
inline bool HasFormatGetInfo(const FormatProvider* p) { return p->GetInfo != nullptr; }
inline int32_t FormatGetInfo(const FormatProvider* p, KVX_INST inst, FormatInfo* info) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kFormatGetInfo, p, &injected)) return injected;
  return p->GetInfo != nullptr ? p->GetInfo(inst, info) : KVX_ERR_FAILED;
}
inline bool HasFormatReopen(const FormatProvider* p) { return p->Reopen != nullptr; }
inline int32_t FormatReopen(const FormatProvider* p, KVX_INST inst, uint32_t formatOption) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kFormatReopen, p, &injected)) return injected;
  return p->Reopen != nullptr ? p->Reopen(inst, formatOption) : KVX_ERR_FAILED;
}
inline bool HasFormatDeleteFile(const FormatProvider* p) { return p->DeleteFile != nullptr; }
inline int32_t FormatDeleteFile(const FormatProvider* p, const wchar_t* path) {
  return p->DeleteFile != nullptr ? p->DeleteFile(path) : KVX_ERR_FAILED;
}
inline bool HasFormatRenameFile(const FormatProvider* p) { return p->RenameFile != nullptr; }
inline int32_t FormatRenameFile(const FormatProvider* p, const wchar_t* path1,
                                const wchar_t* path2) {
  return p->RenameFile != nullptr ? p->RenameFile(path1, path2) : KVX_ERR_FAILED;
}
inline bool HasFormatRelease(const FormatProvider* p) { return p->Release != nullptr; }
inline int32_t FormatRelease(const FormatProvider* p, KVX_INST inst) {
  return p->Release != nullptr ? p->Release(inst) : KVX_ERR_FAILED;
}
inline bool HasFormatPutObjectsDone(const FormatProvider* p) {
  return p->PutObjectsDone != nullptr;
}
// Takes the same arguments as FormatPutObjects but is not subject to injected faults. A missing
// operation gives the same code as a provider's own KVX_ERR_FAILED, so ask HasFormatPutObjectsDone
// first where the difference matters.
inline int32_t FormatPutObjectsDone(const FormatProvider* p, KVX_INST inst, const void* request,
                                    uint32_t frame, const ObjectEntry* objects, const void* memory,
                                    uint32_t size, uint32_t boundary) {
  return p->PutObjectsDone != nullptr
             ? p->PutObjectsDone(inst, request, frame, objects, memory, size, boundary)
             : KVX_ERR_FAILED;
}

// MemProvider
inline bool HasMemOpen(const MemProvider* p) { return p->Open != nullptr; }
inline KVX_INST MemOpen(const MemProvider* p, uint32_t size, uint32_t memOption) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kMemOpen, p, &injected)) return 0;
  return p->Open != nullptr ? p->Open(size, memOption) : 0;
}
inline bool HasMemClose(const MemProvider* p) { return p->Close != nullptr; }
inline int32_t MemClose(const MemProvider* p, KVX_INST inst) {
  int32_t injected = 0;
  // Remembered, not returned, so that the provider still gets to release the instance.
  const bool failed = InjectFault(FaultOp::kMemClose, p, &injected);
  const int32_t result = p->Close != nullptr ? p->Close(inst) : KVX_ERR_FAILED;
  return failed ? injected : result;
}
inline bool HasMemGetInfo(const MemProvider* p) { return p->GetInfo != nullptr; }
inline int32_t MemGetInfo(const MemProvider* p, KVX_INST inst, MemInfo* info) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kMemGetInfo, p, &injected)) return injected;
  return p->GetInfo != nullptr ? p->GetInfo(inst, info) : KVX_ERR_FAILED;
}
inline bool HasMemSetRegion(const MemProvider* p) { return p->SetRegion != nullptr; }
inline int32_t MemSetRegion(const MemProvider* p, KVX_INST inst, void* address, uint32_t size,
                            uint32_t boundary) {
  return p->SetRegion != nullptr ? p->SetRegion(inst, address, size, boundary) : KVX_ERR_FAILED;
}

// ComProvider
inline bool HasComOpen(const ComProvider* p) { return p->Open != nullptr; }
inline KVX_INST ComOpen(const ComProvider* p, uint32_t entries, void* ringAddress,
                        uint32_t ringSize, uint32_t boundary, uint32_t comOption) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kComOpen, p, &injected)) return 0;
  return p->Open != nullptr ? p->Open(entries, ringAddress, ringSize, boundary, comOption) : 0;
}
inline bool HasComClose(const ComProvider* p) { return p->Close != nullptr; }
inline int32_t ComClose(const ComProvider* p, KVX_INST inst) {
  int32_t injected = 0;
  // The provider closes first and the injected code is reported afterwards; callers must treat the
  // instance as gone on either result.
  const bool failed = InjectFault(FaultOp::kComClose, p, &injected);
  const int32_t result = p->Close != nullptr ? p->Close(inst) : KVX_ERR_FAILED;
  return failed ? injected : result;
}
inline bool HasComReset(const ComProvider* p) { return p->Reset != nullptr; }
inline int32_t ComReset(const ComProvider* p, KVX_INST inst) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kComReset, p, &injected)) return injected;
  return p->Reset != nullptr ? p->Reset(inst) : KVX_ERR_FAILED;
}
inline bool HasComAddBuffer(const ComProvider* p) { return p->AddBuffer != nullptr; }
inline int32_t ComAddBuffer(const ComProvider* p, KVX_INST inst, const BufferDesc* buffer) {
  int32_t injected = 0;
  if (InjectFault(FaultOp::kComAddBuffer, p, &injected)) return injected;
  return p->AddBuffer != nullptr ? p->AddBuffer(inst, buffer) : KVX_ERR_FAILED;
}
inline bool HasComGetBuffer(const ComProvider* p) { return p->GetBuffer != nullptr; }
// From here to the end of the COM wrappers no call consults the fault plan; the only failures are
// the provider's own and a missing operation. The index is not checked against any count here.
inline int32_t ComGetBuffer(const ComProvider* p, KVX_INST inst, uint32_t index,
                            BufferDesc* buffer) {
  return p->GetBuffer != nullptr ? p->GetBuffer(inst, index, buffer) : KVX_ERR_FAILED;
}
inline bool HasComReleaseBuffer(const ComProvider* p) { return p->ReleaseBuffer != nullptr; }
inline int32_t ComReleaseBuffer(const ComProvider* p, KVX_INST inst) {
  return p->ReleaseBuffer != nullptr ? p->ReleaseBuffer(inst) : KVX_ERR_FAILED;
}
inline bool HasComSetRingPosition(const ComProvider* p) { return p->SetRingPosition != nullptr; }
inline int32_t ComSetRingPosition(const ComProvider* p, KVX_INST inst, uint32_t ringOffset) {
  return p->SetRingPosition != nullptr ? p->SetRingPosition(inst, ringOffset) : KVX_ERR_FAILED;
}
inline bool HasComGetRingPosition(const ComProvider* p) { return p->GetRingPosition != nullptr; }
inline int32_t ComGetRingPosition(const ComProvider* p, KVX_INST inst, uint32_t* ringOffset) {
  return p->GetRingPosition != nullptr ? p->GetRingPosition(inst, ringOffset) : KVX_ERR_FAILED;
}
inline bool HasComGetPending(const ComProvider* p) { return p->GetPending != nullptr; }
inline int32_t ComGetPending(const ComProvider* p, KVX_INST inst, uint32_t* ringOffset,
                             uint32_t* length) {
  return p->GetPending != nullptr ? p->GetPending(inst, ringOffset, length) : KVX_ERR_FAILED;
}
inline bool HasComGetStreamInfo(const ComProvider* p) { return p->GetStreamInfo != nullptr; }
// The output is untyped and no size is passed, so the caller must supply a block as large as the
// provider writes.
inline int32_t ComGetStreamInfo(const ComProvider* p, KVX_INST inst, void* info24) {
  return p->GetStreamInfo != nullptr ? p->GetStreamInfo(inst, info24) : KVX_ERR_FAILED;
}

// The optional wait operation in reserved1[KVX_COM_WAIT_SLOT] (korvex.h).
inline KVX_COM_WAITPROC ComWaitOf(const ComProvider* p) {
  // The reserved entry is reinterpreted as a function pointer without any check of its content. A
  // zero entry reads as not offered; anything else would be called, so a provider without a wait
  // has to leave it zero. Registration copies the whole record, so the entry survives into the
  // table.
  return reinterpret_cast<KVX_COM_WAITPROC>(p->reserved1[KVX_COM_WAIT_SLOT]);
}
inline bool HasComWait(const ComProvider* p) { return ComWaitOf(p) != nullptr; }
inline int32_t ComWait(const ComProvider* p, KVX_INST inst, uint32_t mode, uint32_t count,
                       uint32_t timeoutMs) {
  // Fetched once, so the pointer tested is the pointer called.
  const KVX_COM_WAITPROC wait = ComWaitOf(p);
  return wait != nullptr ? wait(inst, mode, count, timeoutMs) : KVX_ERR_FAILED;
}

// A plain field, not an operation: there is no slot to test and nothing to inject. Like every
// wrapper here it requires a non-null provider, as p itself is not checked.
inline uint32_t FormatRequestSize(const FormatProvider* p) { return p->requestSize; }

}  // namespace kvx
