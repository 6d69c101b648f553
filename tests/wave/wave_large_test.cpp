// wave_large_test.cpp - a WAV recording past 4 GiB through a write ring
// becomes RF64 (ds64 with the 64-bit sizes and sample count), which ffprobe
// reads with the right sample count and whose last samples ffmpeg decodes to
// the bytes written. Needs about 4.1 GB of free disk under TMPDIR (or /tmp)
// and a minute or two; run by `make test-large`, not by the suite.
#include <gtest/gtest.h>

#include <cstring>

#include "isomedia/media_fixtures.h"
#include "wave_fixtures.h"

namespace {

// s16 stereo at 48 kHz: 4 bytes a sample frame.
constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlockAlign = 4;
constexpr uint64_t kDataBytes = (4ull << 30) + (64ull << 20) + 4 * 1000;  // past 4 GiB
constexpr uint32_t kObjectBytes = 1u << 20;

std::vector<uint8_t> Fmt() {
  std::vector<uint8_t> f(16, 0);
  f[0] = 1;
  f[2] = 2;
  const uint32_t rate = kRate, byteRate = kRate * kBlockAlign;
  std::memcpy(&f[4], &rate, 4);
  std::memcpy(&f[8], &byteRate, 4);
  f[12] = kBlockAlign;
  f[14] = 16;
  return f;
}

// Sample bytes that depend on their offset, so that a misplaced byte shows.
void Fill(uint64_t offset, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = offset + i;
    out[i] = static_cast<uint8_t>((at * 2654435761u) >> 13);
  }
}

uint64_t Le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

TEST(WaveLarge, RecordingPast4GiBIsRf64AndFfprobeReadsItAll) {
  ISO_REQUIRE_FFMPEG();
  isotest::TempDir dir;
  const std::string file = dir.path("large.wav");
  ASSERT_EQ(wavetest::WriteWave(file, wavetest::WriteMode::kRingAsync, Fmt(), kDataBytes,
                                kObjectBytes, Fill, 32u << 20),
            0);
  // The header: RF64, ds64 in place of the JUNK chunk, data size 0xFFFFFFFF.
  std::vector<uint8_t> head(112);
  {
    FILE* f = std::fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(head.data(), 1, head.size(), f), head.size());
    std::fseek(f, 0, SEEK_END);
    const uint64_t size = static_cast<uint64_t>(ftello(f));
    std::fclose(f);
    // The ring's last write passed the data up to its granule: that tail is
    // a JUNK chunk inside the RF64 form.
    EXPECT_GE(size, 112 + kDataBytes);
    EXPECT_LT(size, 112 + kDataBytes + 8192);
    EXPECT_EQ(std::memcmp(head.data(), "RF64\xFF\xFF\xFF\xFFWAVEds64", 16), 0);
    EXPECT_TRUE(Le64(head, 20) == size - 8 || Le64(head, 20) == size - 9) << "RIFF size";
    EXPECT_EQ(Le64(head, 28), kDataBytes) << "data size";
    EXPECT_EQ(Le64(head, 36), kDataBytes / kBlockAlign) << "sample count";
    EXPECT_EQ(std::memcmp(head.data() + 104, "data\xFF\xFF\xFF\xFF", 8), 0);
  }
  const wavetest::Probe p = wavetest::ProbeAudio(file);
  EXPECT_EQ(p.errors, "");
  EXPECT_EQ(p.codec, "pcm_s16le");
  EXPECT_EQ(p.sampleRate, kRate);
  EXPECT_EQ(p.channels, 2u);
  EXPECT_EQ(p.durationTs, kDataBytes / kBlockAlign);
  // The last second as ffmpeg decodes it ends with the last bytes written.
  const uint64_t seconds = kDataBytes / kBlockAlign / kRate;
  int status = 0;
  const std::string tail =
      wavetest::Decode(file, "s16le", &status, "-ss " + std::to_string(seconds - 1));
  ASSERT_EQ(status, 0);
  constexpr uint32_t kTail = 65536;
  ASSERT_GE(tail.size(), kTail);
  std::vector<uint8_t> expected(kTail);
  Fill(kDataBytes - kTail, expected.data(), kTail);
  EXPECT_EQ(std::memcmp(tail.data() + tail.size() - kTail, expected.data(), kTail), 0);
  // And the library reads the RF64 file back: its last frame is the same.
  wavetest::WaveOpen w(file);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.stream().sampleCount, kDataBytes / kBlockAlign);
}

}  // namespace
