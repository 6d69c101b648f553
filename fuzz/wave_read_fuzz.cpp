// wave_read_fuzz.cpp - the wave reader over arbitrary bytes: an open that
// accepts them must give usable object lists for every frame it counts, and
// the extension must describe the same objects inside the file. The input's
// last byte picks the sample frames of a frame (0: by block_align).
#include "fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t option = size != 0 && (data[size - 1] & 0x80) ? (data[size - 1] & 0x7F) : 0;
  const FormatProvider& wave = kvxfuzz::CapturedFormat();
  const uint32_t frames = kvxfuzz::DriveFormatReader(wave, data, size, option);
  kvxfuzz::MemFile file;
  file.bytes.assign(data, data + size);
  const IoProvider io = kvxfuzz::MemFile::Record();
  const KVX_INST inst = wave.Open(L"fuzz", KVX_RD, &io, file.inst(), option);
  if (inst == 0) return 0;
  FormatInfo info;
  wave.GetInfo(inst, &info);
  KVX_FUZZ_CHECK(info.streamCount == 1);
  KVX_FUZZ_CHECK(info.word0 == frames || (frames == 1u << 16 && info.word0 > frames));
  KVX_FUZZ_CHECK(KVX_IsoMediaFind(&wave)(info.word1) == inst);
  KvxIsoStreamInfo si;
  KVX_FUZZ_CHECK(KVX_IsoMediaGetStream(&wave)(inst, 0, &si) == 0);
  KVX_FUZZ_CHECK(si.objectCount == info.word0 && si.channels != 0 && si.sampleRate != 0);
  KVX_FUZZ_CHECK(KVX_IsoMediaGetStream(&wave)(inst, 1, &si) == -1);
  uint8_t entry[64];
  uint32_t length = 0;
  const int32_t got = KVX_IsoMediaGetSampleEntry(&wave)(inst, 0, entry, sizeof entry, &length);
  KVX_FUZZ_CHECK(length == si.sampleEntrySize && length >= 16);
  KVX_FUZZ_CHECK(got == (length <= sizeof entry ? 0 : KVX_ERR_BUFFER_SMALL));
  uint64_t samples = 0;
  const uint32_t checked = info.word0 < 4096 ? info.word0 : 4096;
  for (uint32_t k = 0; k < checked; ++k) {
    KvxIsoObjectInfo oi;
    KVX_FUZZ_CHECK(KVX_IsoMediaGetObject(&wave)(inst, 0, k, &oi) == 0);
    KVX_FUZZ_CHECK(oi.position <= size && size - oi.position >= oi.size);
    KVX_FUZZ_CHECK(oi.sampleCount != 0 && oi.frame == k);
    KVX_FUZZ_CHECK(static_cast<uint64_t>(oi.decodeTime) == samples);
    samples += oi.sampleCount;
  }
  if (checked == info.word0) KVX_FUZZ_CHECK(samples == si.sampleCount);
  KvxIsoObjectInfo oi;
  KVX_FUZZ_CHECK(KVX_IsoMediaGetObject(&wave)(inst, 0, info.word0, &oi) == -1);
  KVX_FUZZ_CHECK(wave.Close(inst) == 0);
  return 0;
}
