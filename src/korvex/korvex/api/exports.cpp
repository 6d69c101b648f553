// korvex.cpp - the exported entry points of the library. Each one hands its
// arguments to the subsystem that implements it; see the headers beside this
// file. Hosts may call every export from any thread.
#include "api/dispatch.h"
#include "core/lifecycle.h"
#include "core/notify.h"
#include "core/registry.h"
#include "core/result_text.h"
#include "files/cache.h"
#include "files/plainfile.h"
#include "korvex.h"
#include "multi/moi.h"
#include "ring/ring.h"

extern "C" {

// Start, stop and providers.

KVX_EXPORT int32_t KVX_Initialize(void) { return kvx::Initialize(); }

// Stops are counted against KVX_Initialize: after two starts the first stop only lowers the count
// from 2 to 1, and the second closes the handles still open, ends the idle thread, empties the
// file cache and unloads the modules, or defers the unload while late threads remain. A stop
// without a matching start does nothing and still returns KVX_OK.
KVX_EXPORT int32_t KVX_Shutdown(void) { return kvx::Shutdown(); }

// The same address that each plug-in module receives with KVX_MODULE_LOAD.
KVX_EXPORT KVX_SERVICEPROC KVX_GetServiceProc(void) { return &kvx::ServiceProc; }

KVX_EXPORT int32_t KVX_GetProvider(ProviderId formatId, ProviderId ioId, ProviderId memId,
                                   ProviderId comId, ProviderSet* providers, uintptr_t userValue) {
  // The identifiers arrive by value and are passed on as addresses of these parameters, which end
  // with the call: a callee that needs one later must copy it. The same holds for every export
  // below that takes a ProviderId.
  return kvx::GetProvider(&formatId, &ioId, &memId, &comId, providers, userValue);
}

// For a close, the notification is raised before the handle's resources are released, while
// KVX_Close still holds csecFuncs.
KVX_EXPORT int32_t KVX_RegisterNotify(NotifyProc callback, uintptr_t userValue, uint32_t remove) {
  return kvx::RegisterNotify(callback, userValue, remove);
}

// Plain files.

KVX_EXPORT KVX_HANDLE KVX_Open(const wchar_t* path, uint32_t flags, ProviderId formatId,
                               ProviderId ioId, ProviderId memId, ProviderId comId, RingInfo* info,
                               const RingOptions* options) {
  return kvx::Open(path, flags, &formatId, &ioId, &memId, &comId, info, options);
}

KVX_EXPORT int32_t KVX_Read(KVX_HANDLE handle, const void* request, void* buffer,
                            uint32_t bufferSize, uint32_t* length, uint32_t* offset, uint32_t* user,
                            uint32_t selector) {
  return kvx::Read(handle, request, buffer, bufferSize, length, offset, user, selector);
}

KVX_EXPORT int32_t KVX_ReadEx(KVX_HANDLE handle, const void* request, void* buffer,
                              uint32_t bufferSize, int32_t selector, uint32_t* user,
                              uint32_t* length, uint32_t* offset) {
  // -1 and 0 both choose entry 0; any other negative value wraps to a large unsigned one, -2 to
  // 4294967294.
  const uint32_t entry = selector == -1 ? 0u : static_cast<uint32_t>(selector);
  // The output pointers change places here: this export takes user, length, offset, while Read
  // takes length, offset, user. All three are uint32_t*, so the compiler would not notice a
  // mix-up.
  return kvx::Read(handle, request, buffer, bufferSize, length, offset, user, entry);
}

KVX_EXPORT int32_t KVX_Write(KVX_HANDLE handle, const void* request, const void* data,
                             uint32_t length, uint32_t user, int32_t stream, uint32_t tag) {
  return kvx::Write(handle, request, data, length, user, stream, tag);
}

// The MEM and COM identifiers are accepted but ignored; only FORMAT and IO take part.
KVX_EXPORT int32_t KVX_DeleteFile(const wchar_t* path, ProviderId formatId, ProviderId ioId,
                                  ProviderId /*memId*/, ProviderId /*comId*/) {
  return kvx::DeleteFile(path, &formatId, &ioId);
}

KVX_EXPORT int32_t KVX_RenameFile(const wchar_t* path1, const wchar_t* path2, ProviderId formatId,
                                  ProviderId ioId, ProviderId /*memId*/, ProviderId /*comId*/) {
  return kvx::RenameFile(path1, path2, &formatId, &ioId);
}

KVX_EXPORT int32_t KVX_GetFileAttributes(const wchar_t* path, uint32_t attributes,
                                         ProviderId ioId) {
  return kvx::GetFileAttributes(path, attributes, &ioId);
}

KVX_EXPORT int32_t KVX_FlushCache(void) { return kvx::FlushCache(); }

// Handles.

KVX_EXPORT int32_t KVX_Close(KVX_HANDLE handle) { return kvx::Close(handle); }

// The record is zeroed before the handle is checked, so a refused handle leaves zeros in it; a
// null info gives KVX_ERR_RANGE. The counters are loaded one by one and need not belong to the
// same instant.
KVX_EXPORT int32_t KVX_GetInfo(KVX_HANDLE handle, HandleInfo* info) {
  return kvx::GetInfo(handle, info);
}

// Rings.

KVX_EXPORT KVX_HANDLE KVX_OpenRing(const wchar_t* path, uint32_t flags, uint32_t ringSize,
                                   ProviderId formatId, ProviderId ioId, ProviderId memId,
                                   ProviderId comId, RingInfo* info, const RingOptions* options) {
  return kvx::OpenRing(path, flags, ringSize, &formatId, &ioId, &memId, &comId, info, options);
}

KVX_EXPORT int32_t KVX_ReadRing(KVX_HANDLE handle, const void* request, uint32_t count,
                                KVX_EVENT event) {
  return kvx::ReadRing(handle, request, count, event);
}

// Takes single-file rings opened with KVX_WR only. The count is checked before the request, so a
// count of 0 with a null request gives KVX_ERR_FAILED, not KVX_ERR_RANGE.
KVX_EXPORT int32_t KVX_WriteRing(KVX_HANDLE handle, const void* request, uint32_t count,
                                 KVX_EVENT event) {
  return kvx::WriteRing(handle, request, count, event);
}

KVX_EXPORT int32_t KVX_SetRingPriority(KVX_HANDLE handle, int32_t priority) {
  return kvx::SetRingPriority(handle, priority);
}

// Reading clears the error: a second call returns 0 unless another was recorded in between.
KVX_EXPORT int32_t KVX_GetRingLastError(KVX_HANDLE handle) { return kvx::GetRingLastError(handle); }

// Only sets a flag for the read worker and returns without waiting for it; repeating the call
// before the worker looks adds nothing.
KVX_EXPORT int32_t KVX_Drop(KVX_HANDLE handle) { return kvx::Drop(handle); }

KVX_EXPORT int32_t KVX_Abort(KVX_HANDLE handle) { return kvx::Abort(handle); }

// Multi-file rings.

KVX_EXPORT int32_t KVX_OpenRingMultiple(KVX_HANDLE handle, const wchar_t* path, uint32_t flags,
                                        ProviderId formatId, ProviderId ioId, ProviderId memId,
                                        ProviderId comId, RingInfo* info,
                                        const RingOptions* options, uint32_t preloadCount,
                                        const wchar_t* alternatePath,
                                        const uint32_t* alternateOptions) {
  return kvx::OpenRingMultiple(handle, path, flags, &formatId, &ioId, &memId, &comId, info, options,
                               preloadCount, alternatePath, alternateOptions);
}

KVX_EXPORT int32_t KVX_OpenRingMultipleComplete(KVX_HANDLE handle, uint32_t ringSize,
                                                ProviderId formatId, ProviderId ioId,
                                                ProviderId memId, ProviderId comId, RingInfo* info,
                                                const RingOptions* options) {
  return kvx::OpenRingMultipleComplete(handle, ringSize, &formatId, &ioId, &memId, &comId, info,
                                       options);
}

// Version, result texts and plug-in modules.

KVX_EXPORT uint32_t KVX_GetVersion(void) { return KVX_VERSION_NUMBER; }

KVX_EXPORT const char* KVX_ErrorText(int32_t code) { return kvx::ResultText(code); }

// Indexes run from 0 in load order, so a host can count up until KVX_ERR_RANGE. Path and version
// are cut to fit their fields, and providerCount covers only slots that are still registered.
KVX_EXPORT int32_t KVX_GetModuleInfo(uint32_t index, KvxModuleInfo* info) {
  return kvx::GetModuleInfo(index, info);
}

// Numbers a module's registered providers from 0 through the kinds COM, MEM, IO, FORMAT, by slot
// within each. With one COM and two FORMAT providers, 0 is the COM one, 1 and 2 are the FORMAT
// ones, and 3 gives KVX_ERR_RANGE.
KVX_EXPORT int32_t KVX_GetModuleProvider(uint32_t module, uint32_t provider,
                                         KvxModuleProvider* info) {
  return kvx::GetModuleProvider(module, provider, info);
}

}  // extern "C"
