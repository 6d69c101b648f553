// cache.h - the open-file cache: parked file pairs taken back through Reopen.
// Every function takes csecCache.
#pragma once

#include <cstdint>

#include "files/filepair.h"
#include "korvex.h"

namespace kvx {

constexpr uint32_t kCacheEntries = 20;
constexpr uint32_t kCacheMaxAgeMs = 2000;

// A parked pair with this key taken back through both Reopen calls, or false.
bool CacheLookup(uint32_t ringMode, const wchar_t* path, uint32_t flags,
                 const IoProvider* ioProvider, const FormatProvider* formatProvider,
                 uint32_t ioOption, uint32_t formatOption, FilePair* pair);
// Gives a newly opened pair a cache entry when its open allows it.
void CacheEnter(uint32_t ringMode, const wchar_t* path, uint32_t flags,
                const IoProvider* ioProvider, const FormatProvider* formatProvider,
                const FilePair& pair);
// Parks the pair when it has a cache entry (true); false leaves it to the
// caller to close.
bool CachePark(const IoProvider* ioProvider, const FormatProvider* formatProvider,
               const FilePair& pair);
// Closes every parked pair of path; 1 if it closed one.
uint32_t CacheKick(const wchar_t* path);
// Closes parked pairs older than ageMs (0: all).
void CacheFlush(uint32_t ageMs);
// KVX_FlushCache.
int32_t FlushCache();

}  // namespace kvx
