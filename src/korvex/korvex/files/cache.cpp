// cache.cpp - the open-file cache: up to 20 file pairs opened for reading
// with KVX_CACHE, parked when their user releases them and taken back by a
// later open of the same path with the same providers, flags and mode.
// Every function takes csecCache (re-entrant: CacheLookup kicks inside it).
// CacheFlush also runs on the idle thread.
#include "files/cache.h"

#include <cwchar>

#include "core/common.h"
#include "core/locks.h"
#include "core/providers.h"
#include "platform/platform.h"

namespace kvx {

namespace {

enum CacheState : uint32_t { CACHE_FREE = 0, CACHE_IN_USE = 1, CACHE_PARKED = 2 };

// One cached file pair. Every field is guarded by csecCache.
struct CacheEntry {
  uint32_t state;     // CACHE_FREE, CACHE_IN_USE or CACHE_PARKED
  uint32_t tick;      // TickCount when last filled, taken back or parked
  uint32_t ringMode;  // 0 plain open, 1 file instance of a ring
  const IoProvider* ioProvider;
  const IoProvider* adaptorTable;
  const FormatProvider* formatProvider;
  KVX_INST ioInstance;
  uint32_t adaptor;
  KVX_INST formatInstance;
  uint32_t flags;
  wchar_t path[platform::kPathMax];  // NUL-terminated; never truncated
};

CacheEntry cacheTable[kCacheEntries];

// Closes the pair of one entry; its state is left to the caller.
void CacheDiscard(uint32_t index) {
  // Only pairs opened for reading are parked: a failed close loses nothing
  // and is told in a message.
  CacheEntry& e = cacheTable[index];
  const int32_t status =
      CloseFilePair(e.ioProvider, e.formatProvider,
                    FilePair{e.ioInstance, e.formatInstance, e.adaptor, e.adaptorTable});
  if (status != KVX_OK)
    wPrintf(kLogModule, 1, L"KVX: close of cached %s failed (%ld)\n\r", e.path, status);
}

}  // namespace

bool CacheLookup(uint32_t ringMode, const wchar_t* path, uint32_t flags,
                 const IoProvider* ioProvider, const FormatProvider* formatProvider,
                 uint32_t ioOption, uint32_t formatOption, FilePair* pair) {
  KVX_LOCK(csecCache);
  bool pathSeen = false;
  for (uint32_t i = 0; i < kCacheEntries; ++i) {
    CacheEntry& e = cacheTable[i];
    if (e.state != CACHE_PARKED) continue;
    if (platform::PathCompare(e.path, path) != 0) continue;
    pathSeen = true;
    if (e.ioProvider != ioProvider || e.formatProvider != formatProvider || e.flags != flags ||
        e.ringMode != ringMode)
      continue;
    if (IoReopen(e.ioProvider, e.ioInstance, ioOption) != 0) continue;
    if (FormatReopen(e.formatProvider, e.formatInstance, formatOption) != 0) continue;
    wPrintf(kLogModule, 7, L"KVX: OPEN %s from cache!\n\r", path);
    e.state = CACHE_IN_USE;
    e.tick = platform::TickCount();
    pair->ioInstance = e.ioInstance;
    pair->formatInstance = e.formatInstance;
    pair->adaptor = e.adaptor;
    pair->adaptorTable = e.adaptorTable;
    IoSeek(e.ioProvider, e.ioInstance, 0, 0);
    return true;
  }
  if (pathSeen) CacheKick(path);
  return false;
}

void CacheEnter(uint32_t ringMode, const wchar_t* path, uint32_t flags,
                const IoProvider* ioProvider, const FormatProvider* formatProvider,
                const FilePair& pair) {
  // A pair opened for writing is never parked: its adaptor's pending block
  // would be written later, on whatever thread closes the parked pair, with
  // its result lost.
  if ((flags & KVX_CACHE) == 0 || (flags & KVX_RD) == 0 || (flags & KVX_WR) != 0) return;
  if (!HasIoReopen(ioProvider) || !HasFormatReopen(formatProvider)) return;
  const size_t length = std::wcslen(path);
  if (length >= platform::kPathMax) {
    wPrintf(kLogModule, 1, L"KVX: path too long for the open-file cache, not cached\n\r");
    return;
  }
  KVX_LOCK(csecCache);
  uint32_t chosen = kCacheEntries;
  for (uint32_t i = 0; i < kCacheEntries; ++i) {
    if (cacheTable[i].state == CACHE_FREE) {
      chosen = i;
      break;
    }
  }
  if (chosen == kCacheEntries) {
    // Evict the pair parked longest ago; on equal ticks the lowest index.
    for (uint32_t i = 0; i < kCacheEntries; ++i) {
      if (cacheTable[i].state != CACHE_PARKED) continue;
      if (chosen == kCacheEntries || cacheTable[i].tick < cacheTable[chosen].tick) chosen = i;
    }
    if (chosen == kCacheEntries) return;  // all 20 in use: the pair gets no entry
    CacheDiscard(chosen);
  }
  CacheEntry& e = cacheTable[chosen];
  e.state = CACHE_IN_USE;
  e.tick = platform::TickCount();
  e.ringMode = ringMode;
  e.ioProvider = ioProvider;
  e.formatProvider = formatProvider;
  e.ioInstance = pair.ioInstance;
  e.formatInstance = pair.formatInstance;
  e.adaptorTable = pair.adaptorTable;
  e.adaptor = pair.adaptor;
  e.flags = flags;
  std::wmemcpy(e.path, path, length + 1);
}

bool CachePark(const IoProvider* ioProvider, const FormatProvider* formatProvider,
               const FilePair& pair) {
  KVX_LOCK(csecCache);
  for (uint32_t i = 0; i < kCacheEntries; ++i) {
    CacheEntry& e = cacheTable[i];
    if (e.state == CACHE_FREE) continue;
    if (e.ioProvider == ioProvider && e.formatProvider == formatProvider &&
        e.ioInstance == pair.ioInstance && e.formatInstance == pair.formatInstance &&
        e.adaptor == pair.adaptor) {
      e.tick = platform::TickCount();
      e.state = CACHE_PARKED;
      return true;
    }
  }
  return false;
}

uint32_t CacheKick(const wchar_t* path) {
  KVX_LOCK(csecCache);
  uint32_t kicked = 0;
  for (uint32_t i = 0; i < kCacheEntries; ++i) {
    CacheEntry& e = cacheTable[i];
    if (e.state != CACHE_PARKED || platform::PathCompare(e.path, path) != 0) continue;
    wPrintf(kLogModule, 7, L"KVX: Kick %s from cache!\n\r", path);
    CacheDiscard(i);
    e.state = CACHE_FREE;
    kicked = 1;
  }
  return kicked;
}

void CacheFlush(uint32_t ageMs) {
  KVX_LOCK(csecCache);
  const uint32_t now = ageMs != 0 ? platform::TickCount() : 0;
  for (uint32_t i = 0; i < kCacheEntries; ++i) {
    CacheEntry& e = cacheTable[i];
    if (e.state != CACHE_PARKED) continue;
    // The unsigned difference keeps the age test right across the wrap of
    // the tick count.
    if (ageMs != 0 && now - e.tick <= ageMs) continue;
    wPrintf(kLogModule, 7, L"KVX: Kick %s from cache!\n\r", e.path);
    CacheDiscard(i);
    e.state = CACHE_FREE;
  }
}

int32_t FlushCache() {
  CacheFlush(0);
  return KVX_OK;
}

}  // namespace kvx
