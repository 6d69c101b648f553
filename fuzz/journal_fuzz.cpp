// journal_fuzz.cpp - the isomedia writer's recording journal, as kvx repair
// reads it, over arbitrary bytes: a journal that parses gives a moov, which
// the provider's own moov parser must then read without fault (accepted or
// refused with its message, never a crash or an overread). The first eight
// bytes give the size of the file the journal describes.
#include <cstring>

#include "boxes.h"
#include "fuzz_harness.h"
#include "journal.h"
#include "moov_writer.h"
#include "movie.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 8) return 0;
  uint64_t fileSize = 0;
  std::memcpy(&fileSize, input, 8);
  fileSize &= (uint64_t(1) << 40) - 1;
  isomedia::Journal journal;
  std::string why;
  if (!isomedia::ParseJournal(input + 8, size - 8, fileSize, &journal, &why)) {
    KVX_FUZZ_CHECK(!why.empty());
    return 0;
  }
  KVX_FUZZ_CHECK(!journal.tracks.empty());
  const std::vector<uint8_t> moov =
      isomedia::BuildMoov(journal.tracks, journal.movieTimescale, journal.quickTime);
  KVX_FUZZ_CHECK(moov.size() >= 8 && std::memcmp(moov.data() + 4, "moov", 4) == 0);
  try {
    isomedia::Movie movie;
    isomedia::ParseMoov(moov.data() + 8, moov.size() - 8, fileSize, false, &movie);
  } catch (const isomedia::BadFile&) {
  }
  return 0;
}
