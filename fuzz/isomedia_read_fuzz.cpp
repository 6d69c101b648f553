// isomedia_read_fuzz.cpp - the MP4 and QuickTime reader over arbitrary bytes:
// an open that accepts them must give usable object lists for every frame
// it counts, the same after a Reopen. Inputs are plain files; those of odd
// length are opened with 160 PCM sample frames a frame instead of the
// default, so that the grouping of uncompressed audio is fuzzed both ways.
#include "fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  const uint32_t option = size % 2 != 0 ? KVX_ISOMEDIA_OPTION_PCM_FRAMES(160) : 0;
  kvxfuzz::DriveFormatReader(kvxfuzz::CapturedFormat(), input, size, option);
  return 0;
}
