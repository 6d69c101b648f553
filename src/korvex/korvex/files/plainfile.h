// plainfile.h - synchronous file access on the host's thread.
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

// Open yields the handle that Read and Write take, and Close in handles.cpp ends its use, finding
// the table entry from the low 16 bits less one, so handle 1 is entry 0. The delete, rename and
// attribute calls go by path and need no open handle.
KVX_HANDLE Open(const wchar_t* path, uint32_t flags, const ProviderId* formatId,
                const ProviderId* ioId, const ProviderId* memId, const ProviderId* comId,
                RingInfo* info, const RingOptions* options);
int32_t Read(KVX_HANDLE handle, const void* request, void* buffer, uint32_t bufferSize,
             uint32_t* length, uint32_t* offset, uint32_t* user, uint32_t selector);
int32_t Write(KVX_HANDLE handle, const void* request, const void* data, uint32_t length,
              uint32_t user, int32_t stream, uint32_t tag);
int32_t DeleteFile(const wchar_t* path, const ProviderId* formatId, const ProviderId* ioId);
int32_t RenameFile(const wchar_t* path1, const wchar_t* path2, const ProviderId* formatId,
                   const ProviderId* ioId);
int32_t GetFileAttributes(const wchar_t* path, uint32_t attributes, const ProviderId* ioId);

}  // namespace kvx
