// filepair.cpp - opening and releasing file pairs (filepair.h). Any API
// thread under csecFuncs, or a multi-file loader thread under csecMOI; both
// take csecCache for the whole open or release.
#include "files/filepair.h"

#include "adaptor/adaptor.h"
#include "core/common.h"
#include "core/locks.h"
#include "core/providers.h"
#include "core/provname.h"
#include "files/cache.h"
#include "files/openrecord.h"

namespace kvx {

// Opens an IO instance, an adaptor over it and a FORMAT instance on top, and takes the three down
// again. OpenFilePair asks the cache first and builds a new pair on a miss; ReleaseFilePair tries
// to park the pair and otherwise hands it to CloseFilePair, which also cleans up a half-finished
// open. An instance of 0 means that layer was not opened and is skipped. OpenFilePair and
// ReleaseFilePair hold csecCache throughout, so no other thread can change the cache between their
// steps.
int32_t CloseFilePair(const IoProvider* ioProvider, const FormatProvider* formatProvider,
                      const FilePair& pair) {
  // Each close may be the one that loses data: the FORMAT provider's final
  // writes (an index), the adaptor's pending block, a failure the IO
  // provider held from an asynchronous request. The first failure counts.
  int32_t status = KVX_OK;
  // Keeps the first failure: results of 0, -5 and -9 give -5.
  auto keep = [&status](int32_t result) {
    if (status == KVX_OK && result != KVX_OK) status = result;
  };
  const bool haveFormat = formatProvider != nullptr && pair.formatInstance != 0;
  if (haveFormat) keep(FormatClose(formatProvider, pair.formatInstance));
  if (pair.adaptor != 0) keep(DbClose(pair.adaptor));
  if (ioProvider != nullptr && pair.ioInstance != 0) keep(IoClose(ioProvider, pair.ioInstance));
  // Release is optional for a provider and comes after all three closes; its outcome does not
  // enter the status.
  if (haveFormat && HasFormatRelease(formatProvider))
    FormatRelease(formatProvider, pair.formatInstance);
  return status;
}

uint32_t OpenFilePair(uint32_t ringMode, const wchar_t* path, uint32_t flags, const IoProvider* io,
                      const FormatProvider* format, uint32_t ioOption, uint32_t formatOption,
                      KVX_INST* ioInstance, KVX_INST* formatInstance, uint32_t* adaptor,
                      const IoProvider** adaptorTable) {
  // CacheLookup and CacheEnter take this lock again, which works because it is re-entrant.
  KVX_LOCK(csecCache);
  *ioInstance = 0;
  *formatInstance = 0;
  *adaptor = 0;
  *adaptorTable = nullptr;
  if (io == nullptr || format == nullptr) return 0;

  FilePair pair{};
  if (CacheLookup(ringMode, path, flags, io, format, ioOption, formatOption, &pair)) {
    *ioInstance = pair.ioInstance;
    *formatInstance = pair.formatInstance;
    *adaptor = pair.adaptor;
    *adaptorTable = pair.adaptorTable;
    return 1;
  }

  // KVX_RNG goes to the FORMAT provider alone. The cache gets the plain flags at lookup and at
  // entry, so the keys match; ringMode is compared separately.
  const uint32_t formatFlags = ringMode != 0 ? (flags | KVX_RNG) : flags;
  pair.ioInstance = IoOpen(io, path, flags, ioOption);
  if (pair.ioInstance == 0) {
    wPrintf(kLogModule, 2, L"KVX: IO provider '%s' OPEN %s '%s' failed\n\r", NameOf(io).text,
            FlagText(flags), path);
  } else {
    const IoProvider* record = nullptr;
    const int32_t number = DbOpen(ringMode, flags, io, pair.ioInstance, &record);
    // A failed number is not stored in the pair: cast to unsigned, a negative one would look like
    // an open adaptor to CloseFilePair.
    if (number <= 0) {
      wPrintf(kLogModule, 1, L"KVX: double buffered IO OPEN failed\n\r");
    } else {
      pair.adaptor = static_cast<uint32_t>(number);
      pair.adaptorTable = record;
      if (ringMode != 0) DbSetKeepPosition(pair.adaptor, 1);
      pair.formatInstance =
          FormatOpen(format, path, formatFlags, pair.adaptorTable, pair.adaptor, formatOption);
      // Reset before the result is tested, so a failed FORMAT open leaves the setting at 0 as
      // well.
      if (ringMode != 0) DbSetKeepPosition(pair.adaptor, 0);
      if (pair.formatInstance == 0) {
        wPrintf(kLogModule, 1, L"KVX: FORMAT provider '%s' OPEN %s '%s' failed\n\r",
                NameOf(format).text, FlagText(formatFlags), path);
      } else {
        CacheEnter(ringMode, path, flags, io, format, pair);
        *ioInstance = pair.ioInstance;
        *formatInstance = pair.formatInstance;
        *adaptor = pair.adaptor;
        *adaptorTable = pair.adaptorTable;
        return 1;
      }
    }
  }

  // The pair started zeroed, so its fields show how far the open got: if the adaptor failed, just
  // the IO instance is closed. The out values are still 0 here.
  CloseFilePair(io, format, pair);  // whatever was opened
  return 0;
}

uint32_t ReleaseFilePair(const IoProvider* ioProvider, const FormatProvider* formatProvider,
                         KVX_INST ioInstance, KVX_INST formatInstance, uint32_t adaptor,
                         int32_t* closeStatus) {
  KVX_LOCK(csecCache);
  if (closeStatus != nullptr) *closeStatus = KVX_OK;
  // The adaptor's table can stay null, as neither parking nor closing reads it.
  const FilePair pair{ioInstance, formatInstance, adaptor, nullptr};
  // A parked pair stays open for a later OpenFilePair, so the caller must drop its instance
  // numbers.
  if (CachePark(ioProvider, formatProvider, pair)) return 0;
  const int32_t status = CloseFilePair(ioProvider, formatProvider, pair);
  if (closeStatus != nullptr && adaptor != 0) *closeStatus = status;
  return 1;
}

}  // namespace kvx
