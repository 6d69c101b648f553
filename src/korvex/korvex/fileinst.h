// fileinst.h - file instances (FIArr) and the opening of file pairs.
// Reservation takes csecFIArr; OpenFilePair takes csecCache.
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

// Reserves a record (zeroed, inUse 1); its 0-based index, or -1 when full.
int32_t AllocFileInstance();
// Returns a reserved record to the table (inUse 0).
void FreeFileInstance(uint32_t index);
// Plain open of a file instance; its number (index + 1) or 0.
uint32_t OpenFileInstance(const wchar_t* path, uint32_t flags, const FormatProvider* format,
                          const IoProvider* io, const RingOptions* options, RingInfo* info);
// Opens (or takes back from the cache) IO instance, adaptor and FORMAT
// instance. 1 opened, 0 failed with every out value 0.
uint32_t OpenFilePair(uint32_t ringMode, const wchar_t* path, uint32_t flags,
                      const IoProvider* io, const FormatProvider* format, uint32_t ioOption,
                      uint32_t formatOption, KVX_INST* ioInstance, KVX_INST* formatInstance,
                      uint32_t* adaptor, const IoProvider** adaptorTable);
// Releases a plain file instance (KVX_Close of kind 1): 0, -2 or -3.
int32_t ReleaseFileInstance(uint32_t number);
// The extension of path's file name into dest (destChars, callers pass 10).
void GetExtension(const wchar_t* path, wchar_t* dest, uint32_t destChars);

}  // namespace kvx
