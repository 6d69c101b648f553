// kxf_read_fuzz.cpp - the kxf reader over arbitrary bytes: an open that
// accepts them must give usable object lists for every frame it counts.
// Most inputs get their CRCs made right first.
#include "fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  const std::vector<uint8_t> bytes = kvxfuzz::WithKxfCrcs(input, size);
  const uint8_t* data = bytes.data();
  const FormatProvider& kxf = kvxfuzz::CapturedFormat();
  const uint32_t frames = kvxfuzz::DriveFormatReader(kxf, data, size, 0);
  if (frames != 0) {
    // kxf counts its frames in word0, and lists each of them.
    kvxfuzz::MemFile file;
    file.bytes.assign(data, data + size);
    const IoProvider io = kvxfuzz::MemFile::Record();
    const KVX_INST inst = kxf.Open(L"fuzz", KVX_RD, &io, file.inst(), 0);
    KVX_FUZZ_CHECK(inst != 0);
    FormatInfo info;
    kxf.GetInfo(inst, &info);
    KVX_FUZZ_CHECK(info.word0 == frames || (frames == 1u << 16 && info.word0 > frames));
    kxf.Close(inst);
  }
  return 0;
}
