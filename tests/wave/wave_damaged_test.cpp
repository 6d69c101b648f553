// Broken WAV headers refused at open with one level-1 message of the
// provider saying why (the suite runs under ASan and UBSan with make
// sanitize), and the writer's refusals: objects without a stream
// description, streams described too late or wrongly.
#include <gtest/gtest.h>
#include <korvex_event.h>
#include <pellax.h>

#include <cstring>
#include <functional>

#include "isomedia/media_fixtures.h"
#include "support/log_capture.h"
#include "wave_fixtures.h"

namespace {

// The provider's messages while the sink is installed.
struct Messages : kvxtest::ScopedMessages {
  Messages() : ScopedMessages(KVX_LOG_WAVE) {}
};

// Stores the value little-endian, as RIFF fields are, over bytes that must already exist: the
// vector is not grown, so at + 1 has to lie inside it.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Same order and same precondition as Put16, for four bytes: 48000 is 0xBB80 and lands as 80 BB 00
// 00.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A good file: RIFF, fmt of 16 bytes (s16 stereo 48 kHz) at 12, data of 64
// bytes at 36. Offsets below refer to it.
constexpr size_t kFmtHeader = 12, kFmtBody = 20, kDataHeader = 36;
// Builds 44 bytes of headers and 64 of samples. At 4 bytes a sample frame (2 channels of 2 bytes)
// that makes 16 frames, the count the open test expects. The cases below patch this layout by
// offset, so moving a field here changes what they break.
std::vector<uint8_t> GoodFile() {
  std::vector<uint8_t> b(44 + 64, 0);
  std::memcpy(b.data(), "RIFF", 4);
  // The RIFF size leaves out the 8 bytes of its own id and size field: 108 - 8 = 100.
  Put32(b, 4, static_cast<uint32_t>(b.size() - 8));
  // One copy fills both the form type at 8 and the id of the first chunk at 12.
  std::memcpy(b.data() + 8, "WAVEfmt ", 8);
  Put32(b, 16, 16);
  Put16(b, kFmtBody, 1);
  Put16(b, kFmtBody + 2, 2);
  Put32(b, kFmtBody + 4, 48000);
  // Bytes a second: 48000 frames of 4 bytes, 192000. It has to follow the sample rate and the
  // block_align written around it.
  Put32(b, kFmtBody + 8, 48000 * 4);
  Put16(b, kFmtBody + 12, 4);
  Put16(b, kFmtBody + 14, 16);
  std::memcpy(b.data() + kDataHeader, "data", 4);
  Put32(b, kDataHeader + 4, 64);
  // Each sample byte holds its own offset, 44 to 107, so the data is not mistaken for zero fill.
  for (size_t i = 44; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// The good file with an extensible fmt of 40 bytes (sub-format PCM).
std::vector<uint8_t> Extensible() {
  std::vector<uint8_t> b = GoodFile();
  // The 24 new bytes go in right behind the 16 of the plain body, at 36, and push the data header
  // from 36 to 60. kDataHeader therefore does not hold for this file; its cases patch offsets from
  // kFmtBody only.
  b.insert(b.begin() + kFmtBody + 16, 24, 0);
  Put32(b, 16, 40);
  Put16(b, kFmtBody, 0xFFFE);
  // cbSize counts what follows it in the body: 40 - 18 = 22.
  Put16(b, kFmtBody + 16, 22);
  // Valid bits equal to the 16-bit container; the valid bits case raises them to 20, more than the
  // container holds.
  Put16(b, kFmtBody + 18, 16);
  Put32(b, kFmtBody + 20, 3);
  // Lies at body offsets 24 to 39. The sub-format case sets the first byte to 2 and is refused for
  // format tag 0x0002; the GUID case flips a bit of the last byte and is refused for the GUID
  // itself.
  const uint8_t guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  std::memcpy(b.data() + kFmtBody + 24, guid, 16);
  return b;
}

// One refusal to test. The bytes are built only when make is called, and why is matched as a
// substring, so it must be specific enough not to fit another case's reason.
struct Broken {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  const char* why;  // part of the message
};

std::vector<Broken> BrokenHeaders() {
  using V = std::vector<uint8_t>;
  // Turns an edit into a maker: it builds the base file, applies the edit and returns the result.
  // The base is a plain function pointer, GoodFile unless a case names Extensible.
  auto with = [](std::function<void(V&)> f, V (*base)() = GoodFile) {
    // Captured by value because the maker runs in the test's loop, long after f and base have gone
    // out of scope.
    return [f, base] {
      V b = base();
      f(b);
      return b;
    };
  };
  // The sizes are chosen against the layout of GoodFile. Cutting at 16 leaves the fmt id without
  // its size field, while cutting at 30 leaves 10 of the 16 body bytes. A fmt size of 100 exceeds
  // the 88 bytes that follow offset 20. Renaming a chunk id keeps its size and body, which is how
  // the cases for chunk order are made.
  return {
      {"empty", [] { return V(); }, "too short for a RIFF header"},
      {"eleven bytes", with([](V& b) { b.resize(11); }), "too short for a RIFF header"},
      {"not RIFF", with([](V& b) { b[3] = 'X'; }), "not a RIFF or RF64 file"},
      {"not WAVE", with([](V& b) { b[11] = 'X'; }), "not of the WAVE form"},
      {"cut in the fmt header", with([](V& b) { b.resize(16); }), "ends before the fmt chunk"},
      {"cut in the fmt body", with([](V& b) { b.resize(30); }), "fmt chunk past the end"},
      {"fmt past the end", with([](V& b) { Put32(b, 16, 100); }), "fmt chunk past the end"},
      {"fmt huge", with([](V& b) { Put32(b, 16, 0x7FFFFFF0u); }), "too large"},
      {"fmt short", with([](V& b) { Put32(b, 16, 14); }), "at least 16 needed"},
      {"channels 0", with([](V& b) { Put16(b, kFmtBody + 2, 0); }), "0 channels"},
      {"sample rate 0", with([](V& b) { Put32(b, kFmtBody + 4, 0); }), "sample rate 0"},
      {"block_align 0", with([](V& b) { Put16(b, kFmtBody + 12, 0); }), "block_align 0"},
      {"bits 0", with([](V& b) { Put16(b, kFmtBody + 14, 0); }), "0 bits a sample"},
      {"block_align wrong", with([](V& b) { Put16(b, kFmtBody + 12, 3); }),
       "block_align 3, 2 channels of 16 bits"},
      {"block_align of 24-bit as 32", with([](V& b) {
         // Two packed 24-bit channels take 2 * 3 = 6 bytes; 8 would fit samples padded to 4 bytes,
         // which must be refused rather than read with the wrong stride.
         Put16(b, kFmtBody + 14, 24);
         Put16(b, kFmtBody + 12, 8);
       }),
       "block_align 8, 2 channels of 24 bits"},
      {"not PCM", with([](V& b) { Put16(b, kFmtBody, 0x55); }), "format tag 0x0055 is not PCM"},
      {"float of 16 bits", with([](V& b) { Put16(b, kFmtBody, 3); }),
       "IEEE float samples of 16 bits"},
      {"extensible in 16 bytes", with([](V& b) { Put16(b, kFmtBody, 0xFFFE); }), "40 needed"},
      {"extensible cbSize", with([](V& b) { Put16(b, kFmtBody + 16, 10); }, Extensible),
       "cbSize below 22"},
      {"extensible GUID", with([](V& b) { b[kFmtBody + 39] ^= 1; }, Extensible),
       "not a KSDATAFORMAT GUID"},
      {"extensible sub-format", with([](V& b) { b[kFmtBody + 24] = 2; }, Extensible),
       "format tag 0x0002 is not PCM"},
      {"extensible valid bits", with([](V& b) { Put16(b, kFmtBody + 18, 20); }, Extensible),
       "20 valid bits in a container of 16 bits"},
      {"no data", with([](V& b) { b.resize(kDataHeader); }), "ends before the data chunk"},
      {"cut in the data header", with([](V& b) { b.resize(kDataHeader + 5); }),
       "ends before the data chunk"},
      {"data before fmt", with([](V& b) { std::memcpy(b.data() + 12, "data", 4); }),
       "data chunk before the fmt chunk"},
      {"second fmt", with([](V& b) { std::memcpy(b.data() + kDataHeader, "fmt ", 4); }),
       "a second fmt chunk"},
      {"chunk past the end", with([](V& b) {
         // The chunk claims 0x1001 = 4097 bytes where 88 follow its header.
         std::memcpy(b.data() + 12, "LIST", 4);
         Put32(b, 16, 0x1001);
       }),
       "chunk 'LIST' runs past the end"},
      {"RF64 without ds64", with([](V& b) { std::memcpy(b.data(), "RF64", 4); }),
       "first chunk is not ds64"},
      {"RF64 short ds64", with([](V& b) {
         // Only the ids change, so the size field at 16 still says 16 and becomes the size of the
         // ds64 chunk.
         std::memcpy(b.data(), "RF64", 4);
         std::memcpy(b.data() + 12, "ds64", 4);
       }),
       "ds64 chunk of 16 bytes"},
  };
}

// Each broken header fails the open with one level-1 message naming the
// file and the reason; the good files it was made from open.
TEST(WaveDamaged, BrokenHeadersAreRefusedWithTheirReason) {
  isotest::TempDir dir;
  const std::string good = dir.path("good.wav");
  isotest::WriteFile(good, GoodFile());
  {
    wavetest::WaveOpen w(good);
    ASSERT_TRUE(w.ok());
    // The count is in sample frames, not single samples: 64 bytes / block_align 4 = 16.
    EXPECT_EQ(w.stream().sampleCount, 16u);
  }
  // The same path is written again, which is why the first reader sits in a block of its own and
  // is gone by now.
  isotest::WriteFile(good, Extensible());
  {
    wavetest::WaveOpen w(good);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.stream().sampleCount, 16u);
  }
  for (const Broken& c : BrokenHeaders()) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.path("broken.wav");
    isotest::WriteFile(file, c.make());
    // Has to exist before the open, whose message it collects. A new one for each case keeps the
    // count of one message exact.
    Messages messages;
    wavetest::WaveOpen w(file);
    EXPECT_FALSE(w.ok());
    const auto lines = messages.take();
    // Guards lines[0] below. A failure here leaves the whole test, so the cases after it do not
    // run.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 1);
    EXPECT_NE(lines[0].second.find("wave: cannot read " + file + ": "), std::string::npos)
        << lines[0].second;
    EXPECT_NE(lines[0].second.find(c.why), std::string::npos) << lines[0].second;
  }
}

// ---------------------------------------------------------------------------
// The writer's refusals
// ---------------------------------------------------------------------------

std::vector<uint8_t> PcmFmt() {
  // The body alone, without the chunk's id and size, as AddStream takes it. The named vector is
  // needed: both iterators must come from the same one.
  std::vector<uint8_t> b = GoodFile();
  return std::vector<uint8_t>(b.begin() + kFmtBody, b.begin() + kFmtBody + 16);
}

const FormatProvider* WaveRecord() {
  ProviderSet set{};
  KVX_GetProvider(KVX_ID_WAVE, KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &set, 0);
  return set.format;
}

// Agrees with PcmFmt in rate and channels, so that a test which changes one field knows what
// caused the refusal.
KvxIsoStreamInfo Audio() {
  KvxIsoStreamInfo si{};
  si.handler = KVX_FOURCC('s', 'o', 'u', 'n');
  si.codec = KVX_WAVE_CODEC;
  si.timescale = si.sampleRate = 48000;
  si.channels = 2;
  return si;
}

// A plain write with no stream description writes nothing and says why; the
// close reports the file unfinished, and it is no WAV file a reader takes.
TEST(WaveWriteRefusals, ObjectWithoutAStreamDescriptionIsRefused) {
  isotest::TempDir dir;
  const std::string file = dir.path("undescribed.wav");
  // Widens the path char by char, which is right for ASCII names only.
  const std::wstring path(file.begin(), file.end());
  RingInfo info{};
  KVX_HANDLE h = KVX_Open(path.c_str(), KVX_WR, KVX_ID_WAVE, KVX_ID_POSIXIO, KVX_ID_HEAPMEM,
                          KVX_ID_QUEUECOM, &info, nullptr);
  ASSERT_NE(h, 0u);
  Messages messages;
  const uint8_t samples[64] = {1, 2, 3};
  EXPECT_EQ(KVX_Write(h, nullptr, samples, sizeof samples, 0, 0, 0), KVX_ERR_FAILED);
  auto lines = messages.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, 1);
  EXPECT_NE(lines[0].second.find("object 0 of stream 0 refused: written before its stream was "
                                 "described (AddStream)"),
            std::string::npos)
      << lines[0].second;
  EXPECT_NE(KVX_Close(h), 0);
  // The fmt message is expected in first place, so this relies on the earlier take having removed
  // the refusal.
  lines = messages.take();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].second.find("has no fmt chunk"), std::string::npos) << lines[0].second;
  EXPECT_EQ(isotest::ReadFile(file).size(), 112u) << "no sample reached the file";
  wavetest::WaveOpen w(file);
  EXPECT_FALSE(w.ok());
}

// The same through a write ring: the request ends with the ring's write error.
TEST(WaveWriteRefusals, RingObjectsWithoutAStreamDescriptionAreAWriteError) {
  isotest::TempDir dir;
  const std::string file = dir.path("undescribed-ring.wav");
  const std::wstring path(file.begin(), file.end());
  RingInfo info{};
  KVX_HANDLE h = KVX_OpenRing(path.c_str(), KVX_WR, 1u << 16, KVX_ID_WAVE, KVX_ID_POSIXIO,
                              KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, nullptr);
  ASSERT_NE(h, 0u);
  Messages messages;
  // Fills exactly the two objects of 2048 bytes added below, at offsets 0 and 2048.
  std::memset(info.ringAddress, 7, 4096);
  ASSERT_EQ(info.setRingPosition(info.comInstance[0], 0), 0);
  KVX_EVENT done = kvx_event_create();
  KvxFrameRequest request{0, 0};
  // The request is queued before its buffers are added. It and the event must stay alive until the
  // wait returns.
  ASSERT_EQ(KVX_WriteRing(h, &request, 2, done), 0);
  for (uint32_t k = 0; k < 2; ++k) {
    BufferDesc d{k * 2048, 2048, k, k};
    ASSERT_EQ(info.addBuffer(info.comInstance[0], &d), 0);
  }
  // The event is expected even though the objects are refused; success or failure shows only in
  // the ring's last error.
  ASSERT_EQ(kvx_event_wait(done, 20000), 1);
  kvx_event_close(done);
  EXPECT_EQ(KVX_GetRingLastError(h), KVX_ERR_WRITE);
  EXPECT_NE(KVX_Close(h), 0);
  // Searches all messages up to the close, since their number is not fixed here.
  bool said = false;
  for (const auto& line : messages.take())
    said = said || line.second.find("written before its stream was described") != std::string::npos;
  EXPECT_TRUE(said);
}

// AddStream takes one stream, once, before the first object, with a fmt body
// of PCM or IEEE float that agrees with the description; SetObject is taken.
TEST(WaveWriteRefusals, StreamDescriptionsAreChecked) {
  isotest::TempDir dir;
  const std::string file = dir.path("described.wav");
  const std::wstring path(file.begin(), file.end());
  RingInfo info{};
  KVX_HANDLE h = KVX_Open(path.c_str(), KVX_WR, KVX_ID_WAVE, KVX_ID_POSIXIO, KVX_ID_HEAPMEM,
                          KVX_ID_QUEUECOM, &info, nullptr);
  ASSERT_NE(h, 0u);
  const FormatProvider* record = WaveRecord();
  KVX_INST inst = KVX_IsoMediaFind(record)(info.word1);
  ASSERT_NE(inst, 0u);
  auto add = KVX_IsoMediaAddStream(record);
  const std::vector<uint8_t> fmt = PcmFmt();
  const uint32_t n = static_cast<uint32_t>(fmt.size());
  std::vector<uint8_t> badAlign = fmt;
  // Clears the low byte of block_align; the high byte of 4 is already 0, so the field becomes 0.
  badAlign[12] = 0;
  KvxIsoStreamInfo si = Audio();
  {
    Messages messages;
    KvxIsoStreamInfo other = si;
    other.codec = KVX_FOURCC('m', 'p', '4', 'a');
    EXPECT_EQ(add(inst, 0, &other, fmt.data(), n), -1) << "another codec";
    // Starting again from si leaves one fault in each call.
    other = si;
    other.timescale = 0;
    EXPECT_EQ(add(inst, 0, &other, fmt.data(), n), -1) << "timescale 0";
    other = si;
    other.channels = 6;
    EXPECT_EQ(add(inst, 0, &other, fmt.data(), n), -1) << "channels differ";
    EXPECT_EQ(add(inst, 0, &si, badAlign.data(), n), -1) << "block_align 0";
    EXPECT_EQ(add(inst, 0, &si, fmt.data(), 12), -1) << "a short body";
    EXPECT_EQ(add(inst, 1, &si, fmt.data(), n), -1) << "stream 1";
    EXPECT_EQ(add(inst, 0, nullptr, fmt.data(), n), -1) << "no description";
    const auto lines = messages.take();
    // One message for each of the seven refused calls above; a case added there changes this
    // number.
    EXPECT_EQ(lines.size(), 7u);
    for (const auto& line : lines) EXPECT_NE(line.second.find("stream"), std::string::npos);
  }
  // Succeeds only if the refused calls left no description behind.
  EXPECT_EQ(add(inst, 0, &si, fmt.data(), n), 0);
  EXPECT_EQ(add(inst, 0, &si, fmt.data(), n), -1) << "a second description";
  KvxIsoObjectInfo oi{};
  EXPECT_EQ(KVX_IsoMediaSetObject(record)(inst, 0, 0, &oi), 0);
  EXPECT_EQ(KVX_IsoMediaSetObject(record)(inst, 1, 0, &oi), -1);
  const uint8_t samples[40] = {9, 8, 7};
  EXPECT_EQ(KVX_Write(h, nullptr, samples, sizeof samples, 0, 0, 0), 0);
  // A different code from the -1 of a repeated description, because an object has been written in
  // between.
  EXPECT_EQ(add(inst, 0, &si, fmt.data(), n), -3) << "after the first object";
  // The writer describes what it has so far.
  KvxIsoStreamInfo now{};
  ASSERT_EQ(KVX_IsoMediaGetStream(record)(inst, 0, &now), 0);
  // 40 bytes / block_align 4 = 10 frames, written as a single object.
  EXPECT_EQ(now.sampleCount, 10u);
  EXPECT_EQ(now.objectCount, 1u);
  EXPECT_EQ(KVX_Close(h), 0);
  wavetest::WaveOpen w(file);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w.stream().sampleCount, 10u);
  EXPECT_EQ(w.fmt(), fmt);
}

// A file is read or written, never both at once.
TEST(WaveWriteRefusals, ReadWriteOpenIsRefused) {
  isotest::TempDir dir;
  const std::string file = dir.path("rw.wav");
  // The file is a good one, so the open can only fail for its mode.
  isotest::WriteFile(file, GoodFile());
  const std::wstring path(file.begin(), file.end());
  RingInfo info{};
  Messages messages;
  EXPECT_EQ(KVX_Open(path.c_str(), KVX_RD | KVX_WR, KVX_ID_WAVE, KVX_ID_POSIXIO, KVX_ID_HEAPMEM,
                     KVX_ID_QUEUECOM, &info, nullptr),
            0u);
  const auto lines = messages.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].second.find("read or written, not updated"), std::string::npos);
}

}  // namespace
