// filepair.h - file pairs: an IO instance, an adaptor instance over it and a
// FORMAT instance on the adaptor, opened together (or taken back from the
// open-file cache) and released together (or parked in it). Open and release
// take csecCache; the multi-file ring's callers also hold csecMOI.
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

// The three instances of an open file and the adaptor's record.
struct FilePair {
  KVX_INST ioInstance;
  KVX_INST formatInstance;
  uint32_t adaptor;
  const IoProvider* adaptorTable;
};

// Opens (or takes back from the cache) IO instance, adaptor and FORMAT
// instance. 1 opened, 0 failed with every out value 0.
uint32_t OpenFilePair(uint32_t ringMode, const wchar_t* path, uint32_t flags, const IoProvider* io,
                      const FormatProvider* format, uint32_t ioOption, uint32_t formatOption,
                      KVX_INST* ioInstance, KVX_INST* formatInstance, uint32_t* adaptor,
                      const IoProvider** adaptorTable);
// Parks the pair if it has a cache entry (0), else closes it (1). With
// closeStatus, a pair that is closed reports CloseFilePair's result there
// (non-zero: the file may lack data the host wrote); a parked pair reports 0.
uint32_t ReleaseFilePair(const IoProvider* ioProvider, const FormatProvider* formatProvider,
                         KVX_INST ioInstance, KVX_INST formatInstance, uint32_t adaptor,
                         int32_t* closeStatus = nullptr);
// Closes what of the pair is open, top down: the FORMAT instance while the
// adaptor and IO instance below it exist, released once they are gone.
// Everything is closed whatever fails; the result is the first failure of
// the FORMAT close, the adaptor close and the IO close, or 0.
int32_t CloseFilePair(const IoProvider* ioProvider, const FormatProvider* formatProvider,
                      const FilePair& pair);

}  // namespace kvx
