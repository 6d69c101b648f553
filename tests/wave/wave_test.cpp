// wave_test.cpp - the wave provider against ffmpeg: WAV files that ffmpeg
// makes at test time (s16, s24, f32, u8; 1, 2 and 6 channels; plain fmt,
// WAVE_FORMAT_EXTENSIBLE and RF64) read through a read ring give, frame by
// frame, the bytes ffmpeg decodes; headers with a data size of 0, 0xFFFFFFFF
// or past the end read to the end of the file; files written plainly and
// through write rings are read back by ffprobe and ffmpeg with the same
// samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "isomedia/media_fixtures.h"
#include "wave_fixtures.h"

namespace {

using isotest::Quote;
using wavetest::WaveOpen;

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The body position and size of the first chunk with this id, walking the
// chunks of a WAV file held in memory; false when there is none.
bool FindChunk(const std::vector<uint8_t>& b, const char* id, size_t* body, uint32_t* size) {
  size_t at = 12;
  while (at + 8 <= b.size()) {
    const uint32_t n = Le32(b, at + 4);
    if (std::memcmp(b.data() + at, id, 4) == 0) {
      *body = at + 8;
      *size = n;
      return true;
    }
    at += 8 + uint64_t{n} + (n & 1u);
  }
  return false;
}

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> Join(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::string Sine(uint32_t rate, const char* duration) {
  return "-f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(rate) +
         ":duration=" + duration + " ";
}

// A WAV file with a plain IEEE float fmt (tag 3, 16 bytes), which ffmpeg
// does not write itself: its samples are ffmpeg's f32le output.
bool MakePlainFloat(const std::string& file, uint16_t channels) {
  int status = 0;
  const std::string raw = isotest::Run("ffmpeg -nostdin -v error " + Sine(32000, "0.7") + "-ac " +
                                           std::to_string(channels) + " -f f32le -",
                                       &status);
  if (status != 0 || raw.empty()) return false;
  const uint16_t blockAlign = static_cast<uint16_t>(4 * channels);
  std::vector<uint8_t> b(44, 0);
  std::memcpy(b.data(), "RIFF", 4);
  PutLe32(b, 4, static_cast<uint32_t>(36 + raw.size()));
  std::memcpy(b.data() + 8, "WAVEfmt ", 8);
  PutLe32(b, 16, 16);
  b[20] = 3;
  b[22] = static_cast<uint8_t>(channels);
  PutLe32(b, 24, 32000);
  PutLe32(b, 28, 32000u * blockAlign);
  b[32] = static_cast<uint8_t>(blockAlign);
  b[34] = 32;
  std::memcpy(b.data() + 36, "data", 4);
  PutLe32(b, 40, static_cast<uint32_t>(raw.size()));
  b.resize(44 + raw.size());
  std::memcpy(b.data() + 44, raw.data(), raw.size());
  isotest::WriteFile(file, b);
  return true;
}

struct ReadCase {
  const char* name;
  std::string args;  // ffmpeg's output options; empty: MakePlainFloat
  const char* raw;   // ffmpeg's raw format of the samples
  uint16_t tag;      // the fmt chunk's format tag
  uint16_t channels;
  uint16_t blockAlign;
  bool rf64;
};

const ReadCase kReadCases[] = {
    {"s16_mono", Sine(44100, "1.3") + "-ac 1 -c:a pcm_s16le", "s16le", 1, 1, 2, false},
    {"s16_stereo", Sine(48000, "1.3") + "-ac 2 -c:a pcm_s16le", "s16le", 1, 2, 4, false},
    {"s24_stereo", Sine(48000, "1.1") + "-ac 2 -c:a pcm_s24le", "s24le", 0xFFFE, 2, 6, false},
    {"f32_stereo", Sine(44100, "1.1") + "-ac 2 -c:a pcm_f32le", "f32le", 0xFFFE, 2, 8, false},
    {"s16_6ch", Sine(48000, "0.9") + "-ac 6 -c:a pcm_s16le", "s16le", 0xFFFE, 6, 12, false},
    {"s24_6ch", Sine(44100, "0.9") + "-ac 6 -c:a pcm_s24le", "s24le", 0xFFFE, 6, 18, false},
    {"f32_6ch", Sine(44100, "0.7") + "-ac 6 -c:a pcm_f32le", "f32le", 0xFFFE, 6, 24, false},
    {"u8_mono_odd", Sine(8001, "1") + "-ac 1 -c:a pcm_u8", "u8", 1, 1, 1, false},
    {"f32_plain_fmt", "", "f32le", 3, 2, 8, false},
    {"rf64_s16", Sine(44100, "0.8") + "-ac 2 -rf64 always -c:a pcm_s16le", "s16le", 1, 2, 4, true},
};

class WaveRead : public ::testing::TestWithParam<ReadCase> {
 protected:
  void SetUp() override { ISO_REQUIRE_FFMPEG(); }
  isotest::TempDir dir_;
};

// Every frame through a read ring is the next N sample frames ffmpeg
// decodes; the extension describes the stream as ffprobe does.
TEST_P(WaveRead, FramesThroughARingEqualFfmpegDecoding) {
  const ReadCase& c = GetParam();
  const std::string file = dir_.path(std::string(c.name) + ".wav");
  if (c.args.empty()) {
    ASSERT_TRUE(MakePlainFloat(file, c.channels));
  } else {
    ASSERT_TRUE(isotest::MakeMedia(c.args, file));
  }
  const std::vector<uint8_t> bytes = isotest::ReadFile(file);
  ASSERT_EQ(std::memcmp(bytes.data(), c.rf64 ? "RF64" : "RIFF", 4), 0);
  size_t fmtAt = 0;
  uint32_t fmtSize = 0;
  ASSERT_TRUE(FindChunk(bytes, "fmt ", &fmtAt, &fmtSize));
  ASSERT_EQ(bytes[fmtAt] | (bytes[fmtAt + 1] << 8), c.tag) << "the fixture has the fmt wanted";

  int status = 0;
  const std::string decoded = wavetest::Decode(file, c.raw, &status);
  ASSERT_EQ(status, 0);
  const wavetest::Probe probe = wavetest::ProbeAudio(file);
  const uint64_t samples = decoded.size() / c.blockAlign;
  ASSERT_EQ(decoded.size() % c.blockAlign, 0u);
  EXPECT_EQ(probe.durationTs, samples);

  const uint32_t n = std::max(1, 4096 / c.blockAlign);
  {
    WaveOpen w(file);
    ASSERT_TRUE(w.ok());
    const KvxIsoStreamInfo si = w.stream();
    EXPECT_EQ(si.handler, KVX_FOURCC('s', 'o', 'u', 'n'));
    EXPECT_EQ(si.codec, KVX_WAVE_CODEC);
    EXPECT_EQ(si.sampleRate, probe.sampleRate);
    EXPECT_EQ(si.timescale, probe.sampleRate);
    EXPECT_EQ(si.channels, probe.channels);
    EXPECT_EQ(si.channels, c.channels);
    EXPECT_EQ(si.sampleCount, samples);
    EXPECT_EQ(si.duration, static_cast<int64_t>(samples));
    EXPECT_EQ(w.fmt(),
              std::vector<uint8_t>(bytes.begin() + fmtAt, bytes.begin() + fmtAt + fmtSize));
    EXPECT_EQ(w.info().streamCount, 1u);
    EXPECT_EQ(w.info().word0, (samples + n - 1) / n);
    EXPECT_EQ(w.info().streamWords[0], w.info().word0);
    EXPECT_EQ(si.objectCount, w.info().word0);
    // The last object, as the extension and KVX_Read give it.
    const uint32_t last = w.info().word0 - 1;
    KvxIsoObjectInfo oi{};
    ASSERT_EQ(KVX_IsoMediaGetObject(w.record())(w.inst(), 0, last, &oi), 0);
    EXPECT_EQ(oi.firstSample, uint64_t{last} * n);
    EXPECT_EQ(oi.sampleCount, samples - uint64_t{last} * n);
    EXPECT_EQ(oi.size, oi.sampleCount * c.blockAlign);
    EXPECT_EQ(oi.decodeTime, static_cast<int64_t>(oi.firstSample));
    EXPECT_EQ(oi.frame, last);
    EXPECT_NE(KVX_IsoMediaGetObject(w.record())(w.inst(), 0, last + 1, &oi), 0);
    std::vector<uint8_t> tail(8192);
    uint32_t length = 0;
    KvxFrameRequest request{last, 0};
    ASSERT_EQ(KVX_Read(w.handle(), &request, tail.data(), static_cast<uint32_t>(tail.size()),
                       &length, nullptr, nullptr, 0),
              0);
    EXPECT_EQ(length, oi.size);
    ASSERT_LE(length, decoded.size());
    EXPECT_EQ(std::memcmp(tail.data(), decoded.data() + decoded.size() - length, length), 0);
  }
  const auto frames = wavetest::RingFrames(file, 0, 1u << 16);
  ASSERT_FALSE(frames.empty());
  for (size_t k = 0; k + 1 < frames.size(); ++k)
    ASSERT_EQ(frames[k].size(), n * c.blockAlign) << "frame " << k;
  EXPECT_EQ(Join(frames), Bytes(decoded));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, WaveRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

class WaveHeaders : public ::testing::Test {
 protected:
  void SetUp() override { ISO_REQUIRE_FFMPEG(); }
  isotest::TempDir dir_;
};

// formatOption names the sample frames of a frame.
TEST_F(WaveHeaders, FormatOptionSetsTheSampleFramesOfAFrame) {
  const std::string file = dir_.path("option.wav");
  ASSERT_TRUE(isotest::MakeMedia(Sine(48000, "0.5") + "-ac 2 -c:a pcm_s16le", file));
  int status = 0;
  const std::string decoded = wavetest::Decode(file, "s16le", &status);
  for (uint32_t n : {1000u, 7u, 24000u}) {
    const auto frames = wavetest::RingFrames(file, KVX_WAVE_OPTION_FRAME_SAMPLES(n), 1u << 20);
    EXPECT_EQ(frames.size(), (24000 + n - 1) / n) << n;
    if (!frames.empty()) {
      EXPECT_EQ(frames[0].size(), n * 4) << n;
    }
    EXPECT_EQ(Join(frames), Bytes(decoded)) << n;
  }
}

// Data sizes that recorders leave when they stop without a clean close, and
// chunks ffmpeg skips as well: the data read is what it decodes.
TEST_F(WaveHeaders, OpenDataSizesReadToTheEndAndUnknownChunksAreSkipped) {
  const std::string good = dir_.path("good.wav");
  ASSERT_TRUE(isotest::MakeMedia(Sine(44100, "0.6") + "-ac 2 -c:a pcm_s16le", good));
  const std::vector<uint8_t> base = isotest::ReadFile(good);
  size_t dataAt = 0;
  uint32_t dataSize = 0;
  ASSERT_TRUE(FindChunk(base, "data", &dataAt, &dataSize));
  ASSERT_EQ(dataAt + dataSize, base.size());
  int status = 0;
  const std::vector<uint8_t> samples = Bytes(wavetest::Decode(good, "s16le", &status));
  ASSERT_EQ(samples.size(), dataSize);

  struct Variant {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    size_t dropped;  // bytes of the samples not read (a partial sample frame, cut)
  };
  const std::vector<uint8_t> odd = {'x', 'y', 'z', ' ', 3, 0, 0, 0, 'a', 'b', 'c', 0};
  const std::vector<Variant> variants = {
      {"data size 0", [&](auto& b) { PutLe32(b, dataAt - 4, 0); }, 0},
      {"data size 0xFFFFFFFF", [&](auto& b) { PutLe32(b, dataAt - 4, 0xFFFFFFFFu); }, 0},
      {"data size past the end", [&](auto& b) { PutLe32(b, dataAt - 4, dataSize + 4096); }, 0},
      {"cut inside a sample frame", [&](auto& b) { b.resize(b.size() - 3); }, 4},
      {"cut, size 0",
       [&](auto& b) {
         PutLe32(b, dataAt - 4, 0);
         b.resize(b.size() - 6);
       },
       8},
      {"chunk after the data", [&](auto& b) { b.insert(b.end(), odd.begin(), odd.end()); }, 0},
      {"odd chunk before fmt, padded",
       [&](auto& b) { b.insert(b.begin() + 12, odd.begin(), odd.end()); }, 0},
      {"odd chunk before data, padded",
       [&](auto& b) { b.insert(b.begin() + (dataAt - 8), odd.begin(), odd.end()); }, 0},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    std::vector<uint8_t> b = base;
    v.change(b);
    const std::string file = dir_.path("variant.wav");
    isotest::WriteFile(file, b);
    const std::vector<uint8_t> expected(samples.begin(), samples.end() - v.dropped);
    // ffmpeg reads the variant as we expect it to be read.
    EXPECT_EQ(Bytes(wavetest::Decode(file, "s16le", &status)).size(), expected.size());
    EXPECT_EQ(Join(wavetest::RingFrames(file, 0, 1u << 16)), expected);
    WaveOpen w(file);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.stream().sampleCount, expected.size() / 4);
  }
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

struct WriteCase {
  const char* name;
  std::string args;
  const char* raw;
};

const WriteCase kWriteFormats[] = {
    {"s16_stereo", Sine(48000, "1.2") + "-ac 2 -c:a pcm_s16le", "s16le"},
    {"s24_6ch_extensible", Sine(44100, "0.8") + "-ac 6 -c:a pcm_s24le", "s24le"},
    {"f32_stereo_extensible", Sine(32000, "0.9") + "-ac 2 -c:a pcm_f32le", "f32le"},
    {"u8_mono_odd", Sine(8001, "1") + "-ac 1 -c:a pcm_u8", "u8"},
};

class WaveWrite : public ::testing::TestWithParam<std::tuple<WriteCase, wavetest::WriteMode>> {
 protected:
  void SetUp() override { ISO_REQUIRE_FFMPEG(); }
  isotest::TempDir dir_;
};

// A host copies a WAV file to another generically: the reader's fmt body
// goes to AddStream and each frame read becomes one object written. ffprobe
// reads the copy without a word and with the same samples.
TEST_P(WaveWrite, CopyIsReadBackByFfprobeWithTheSameSamples) {
  const WriteCase& c = std::get<0>(GetParam());
  const wavetest::WriteMode mode = std::get<1>(GetParam());
  const std::string in = dir_.path("in.wav"), out = dir_.path("out.wav");
  ASSERT_TRUE(isotest::MakeMedia(c.args, in));
  std::vector<uint8_t> fmt;
  {
    WaveOpen w(in);
    ASSERT_TRUE(w.ok());
    fmt = w.fmt();
  }
  const auto frames = wavetest::RingFrames(in, 0, 1u << 16);
  ASSERT_GE(frames.size(), 2u);
  const std::vector<uint8_t> samples = Join(frames);
  const uint32_t objectBytes = static_cast<uint32_t>(frames[0].size());
  const int32_t closed = wavetest::WriteWave(out, mode, fmt, samples.size(), objectBytes,
                                             [&](uint64_t offset, uint8_t* to, uint32_t n) {
                                               std::memcpy(to, samples.data() + offset, n);
                                             });
  EXPECT_EQ(closed, 0);

  const wavetest::Probe a = wavetest::ProbeAudio(in), b = wavetest::ProbeAudio(out);
  EXPECT_EQ(b.errors, "");
  EXPECT_EQ(b.codec, a.codec);
  EXPECT_EQ(b.sampleRate, a.sampleRate);
  EXPECT_EQ(b.channels, a.channels);
  EXPECT_EQ(b.durationTs, a.durationTs);
  int status = 0;
  EXPECT_EQ(Bytes(wavetest::Decode(out, c.raw, &status)), samples);
  EXPECT_EQ(status, 0);

  // The layout: RIFF size of the whole file (a ring's last write may have
  // passed the data up to its granule: that tail is a JUNK chunk, with at
  // most one byte left over), the 28-byte JUNK reserved for a ds64, the fmt
  // body verbatim, the data chunk of the samples (padded).
  const std::vector<uint8_t> bytes = isotest::ReadFile(out);
  ASSERT_GE(bytes.size(), 112u);
  EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
  const uint64_t riffEnd = Le32(bytes, 4) + 8ull;
  EXPECT_TRUE(riffEnd == bytes.size() || riffEnd + 1 == bytes.size()) << riffEnd;
  EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEJUNK", 8), 0);
  EXPECT_EQ(Le32(bytes, 16), 28u);
  size_t at = 0;
  uint32_t size = 0;
  ASSERT_TRUE(FindChunk(bytes, "fmt ", &at, &size));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + size), fmt);
  ASSERT_TRUE(FindChunk(bytes, "data", &at, &size));
  // Over a 4 KiB IO boundary the ring's data starts on the first block
  // behind the header, and the data header moves up to it.
  EXPECT_EQ(at, mode == wavetest::WriteMode::kRingBoundary ? 4096u : 112u);
  EXPECT_EQ(size, samples.size());
  const size_t dataEnd = at + size + (size & 1u);
  if (mode == wavetest::WriteMode::kPlain) {
    EXPECT_EQ(dataEnd, bytes.size());
  }
  if (dataEnd + 8 <= riffEnd) {
    EXPECT_EQ(std::memcmp(bytes.data() + dataEnd, "JUNK", 4), 0);
    EXPECT_EQ(dataEnd + 8 + Le32(bytes, dataEnd + 4), riffEnd);
  } else {
    EXPECT_EQ(dataEnd, riffEnd);
  }
  EXPECT_TRUE(std::equal(samples.begin(), samples.end(), bytes.begin() + at));

  // And the library reads its own file as it read the original.
  EXPECT_EQ(Join(wavetest::RingFrames(out, 0, 1u << 16)), samples);
}

// Every format plainly and through an asynchronous ring; the synchronous
// ring and the ring over an IO boundary with the extensible and the odd one.
std::vector<std::tuple<WriteCase, wavetest::WriteMode>> WriteCases() {
  using wavetest::WriteMode;
  std::vector<std::tuple<WriteCase, WriteMode>> out;
  for (const WriteCase& c : kWriteFormats) {
    out.emplace_back(c, WriteMode::kPlain);
    out.emplace_back(c, WriteMode::kRingAsync);
  }
  for (const WriteCase& c : {kWriteFormats[1], kWriteFormats[3]}) {
    out.emplace_back(c, WriteMode::kRingSync);
    out.emplace_back(c, WriteMode::kRingBoundary);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Modes, WaveWrite, ::testing::ValuesIn(WriteCases()), [](const auto& info) {
  std::string name =
      std::string(std::get<0>(info.param).name) + "_" + wavetest::NameOf(std::get<1>(info.param));
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

}  // namespace
