// cache.h - the open-file cache: parked file pairs taken back through Reopen.
// Every function takes csecCache.
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

constexpr uint32_t kCacheEntries = 20;
constexpr uint32_t kCacheMaxAgeMs = 2000;

// The three instances of an open file and the adaptor's record.
struct FilePair {
  KVX_INST ioInstance;
  KVX_INST formatInstance;
  uint32_t adaptor;
  const IoProvider* adaptorTable;
};

// A parked pair with this key taken back through both Reopen calls, or false.
bool CacheLookup(uint32_t ringMode, const wchar_t* path, uint32_t flags,
                 const IoProvider* ioProvider, const FormatProvider* formatProvider,
                 uint32_t ioOption, uint32_t formatOption, FilePair* pair);
// Gives a newly opened pair a cache entry when its open allows it.
void CacheEnter(uint32_t ringMode, const wchar_t* path, uint32_t flags,
                const IoProvider* ioProvider, const FormatProvider* formatProvider,
                const FilePair& pair);
// Parks the pair if it has a cache entry (0), else closes it (1). With
// closeStatus, a pair that is closed reports the adaptor close's result there
// (non-zero: the final write of a plain file's pending block failed); a
// parked pair reports 0.
uint32_t ReleaseFilePair(const IoProvider* ioProvider, const FormatProvider* formatProvider,
                         KVX_INST ioInstance, KVX_INST formatInstance, uint32_t adaptor,
                         int32_t* closeStatus = nullptr);
// Closes every parked pair of path; 1 if it closed one.
uint32_t CacheKick(const wchar_t* path);
// Closes parked pairs older than ageMs (0: all).
void CacheFlush(uint32_t ageMs);
// KVX_FlushCache.
int32_t FlushCache();

}  // namespace kvx
