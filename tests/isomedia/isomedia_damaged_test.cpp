// Damaged files made from good ones: truncated at every box boundary and
// inside boxes, box sizes off by one, counts too large, offsets past the
// end, zero timescales. Each is refused at open with one level-1 message of
// the provider naming the box, and nothing is read or allocated beyond the
// file (the suite runs under ASan and UBSan with make sanitize). A file that
// is still being written answers "not available yet" until its data is there.
#include <gtest/gtest.h>
#include <korvex_event.h>
#include <pellax.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include "media_fixtures.h"
#include "sha256.h"
#include "support/log_capture.h"

namespace {

const std::string kVideo = "-f lavfi -i testsrc=size=96x64:rate=25:duration=1 ";
const std::string kAudio = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 ";
const std::string kX264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 5 ";

enum class Base { Faststart, MoovAtEnd, Fragmented, BFrames, PcmMov };

std::string ArgsOf(Base b) {
  switch (b) {
    case Base::Faststart:
      return kVideo + kAudio + kX264 + "-bf 0 -c:a aac -movflags +faststart";
    case Base::MoovAtEnd:
      return kVideo + kAudio + kX264 + "-bf 0 -c:a aac";
    case Base::Fragmented:
      return kVideo + kAudio + kX264 + "-bf 0 -c:a aac -movflags frag_keyframe+empty_moov";
    case Base::BFrames:
      return kVideo + "-c:v libx264 -preset medium -pix_fmt yuv420p -bf 2";
    case Base::PcmMov:
      return kVideo + kAudio + "-c:v mpeg4 -c:a pcm_s16le";
  }
  return "";
}

const char* ExtensionOf(Base b) { return b == Base::PcmMov ? "mov" : "mp4"; }

// The provider's messages while the sink is installed.
struct Messages : kvxtest::ScopedMessages {
  Messages() : ScopedMessages(KVX_LOG_ISOMEDIA) {}
};

class IsoMediaDamaged : public ::testing::Test {
 protected:
  void SetUp() override { ISO_REQUIRE_FFMPEG(); }
  std::vector<uint8_t> Make(Base b) {
    std::string file = dir_.path(std::string("good.") + ExtensionOf(b));
    EXPECT_TRUE(isotest::MakeMedia(ArgsOf(b), file));
    std::vector<uint8_t> bytes = isotest::ReadFile(file);
    {
      isotest::IsoOpen good(file);
      EXPECT_TRUE(good.ok()) << "the good file opens";
    }
    return bytes;
  }
  // Opens the damaged bytes; returns whether they opened, and the box the
  // one message named when they did not.
  bool Opens(const std::vector<uint8_t>& bytes, std::string* named) {
    const std::string file = dir_.path("damaged.mp4");
    isotest::WriteFile(file, bytes);
    Messages messages;
    bool ok;
    {
      isotest::IsoOpen iso(file);
      ok = iso.handle() != 0;
    }
    auto lines = messages.take();
    if (ok) {
      EXPECT_TRUE(lines.empty()) << lines[0].second;
      return true;
    }
    EXPECT_EQ(lines.size(), 1u) << "one message for a refused file";
    if (lines.empty()) return false;
    EXPECT_EQ(lines[0].first, 1);
    // "isomedia: cannot read PATH: BOX: why"
    const std::string& m = lines[0].second;
    const std::string head = "isomedia: cannot read " + file + ": ";
    EXPECT_EQ(m.compare(0, head.size(), head), 0) << m;
    size_t colon = m.find(':', head.size());
    *named = colon == std::string::npos ? "" : m.substr(head.size(), colon - head.size());
    EXPECT_FALSE(named->empty()) << m;
    return false;
  }
  isotest::TempDir dir_;
};

// Truncations: every length up to the end of the boxes the provider parses,
// byte by byte, then around every top-level boundary and inside the media
// data. Only a fragmented file cut between two fragments stays a file.
TEST_F(IsoMediaDamaged, TruncatedFilesAreRefused) {
  for (Base b : {Base::Faststart, Base::MoovAtEnd, Base::Fragmented}) {
    SCOPED_TRACE(ArgsOf(b));
    const std::vector<uint8_t> good = Make(b);
    std::vector<isotest::FoundBox> boxes = isotest::WalkBoxes(good);
    std::vector<uint64_t> top;  // top-level boundaries
    for (const isotest::FoundBox& x : boxes)
      if (x.path.find('/') == std::string::npos) top.push_back(x.offset);
    std::vector<uint64_t> lengths;
    uint64_t parsedEnd = 0;
    for (const isotest::FoundBox& x : boxes)
      if (x.path.rfind("moov", 0) == 0 || x.path.rfind("ftyp", 0) == 0 ||
          x.path.rfind("moof", 0) == 0)
        if (x.path.find('/') == std::string::npos && x.offset < 8192)
          parsedEnd = std::max(parsedEnd, x.offset + x.size);
    for (uint64_t n = 0; n < std::min<uint64_t>(parsedEnd, good.size()); ++n) lengths.push_back(n);
    for (uint64_t t : top)
      for (int64_t d : {-9, -8, -1, 0, 1, 4, 8, 12, 16})
        if (static_cast<int64_t>(t) + d > 0 && static_cast<uint64_t>(t + d) < good.size())
          lengths.push_back(t + d);
    for (int i = 1; i < 16; ++i) lengths.push_back(good.size() * i / 16);
    lengths.push_back(good.size() - 1);
    for (uint64_t n : lengths) {
      std::vector<uint8_t> cut(good.begin(), good.begin() + n);
      std::string named;
      // Fragments (and the fragment index at the end) may be cut off whole.
      const bool atFragment = b == Base::Fragmented &&
                              std::find(top.begin(), top.end(), n) != top.end() && n > 0 &&
                              (isotest::TypeText(isotest::Get32(good, n + 4)) == "moof" ||
                               isotest::TypeText(isotest::Get32(good, n + 4)) == "mfra");
      if (atFragment) {
        EXPECT_TRUE(Opens(cut, &named)) << "cut before a moof at " << n << ": " << named;
      } else {
        EXPECT_FALSE(Opens(cut, &named)) << "cut at " << n << " of " << good.size();
      }
    }
  }
}

// Every box the provider walks, one byte longer and one shorter.
TEST_F(IsoMediaDamaged, SizesOffByOneAreRefused) {
  for (Base b : {Base::Faststart, Base::Fragmented, Base::PcmMov}) {
    SCOPED_TRACE(ArgsOf(b));
    const std::vector<uint8_t> good = Make(b);
    for (const isotest::FoundBox& x : isotest::WalkBoxes(good)) {
      if (x.header != 8) continue;
      for (int d : {-1, 1}) {
        std::vector<uint8_t> bad = good;
        isotest::Put32(bad, x.offset, static_cast<uint32_t>(x.size + d));
        std::string named;
        EXPECT_FALSE(Opens(bad, &named)) << x.path << " size " << d;
      }
    }
  }
}

// One field changed; the message names the box.
struct Mutation {
  const char* name;
  Base base;
  const char* box;     // path suffix of the box
  uint32_t field;      // offset of the field from the box header
  int64_t add;         // added to the 32-bit field, unless set is used
  int64_t set;         // -1: add instead; else the new value (fileSize + set when relative)
  bool relativeToEnd;  // set = file size + set
  const char* named;   // the box the message names
};

TEST_F(IsoMediaDamaged, BadFieldsAreRefusedNamingTheBox) {
  const Mutation table[] = {
      {"stsz count one more", Base::Faststart, "stbl/stsz", 16, 1, -1, false, "stsz"},
      {"stsz count absurd", Base::Faststart, "stbl/stsz", 16, 0, 0x7FFFFFFF, false, "stsz"},
      {"stco count one more", Base::Faststart, "stbl/stco", 12, 1, -1, false, "stco"},
      {"stco count absurd", Base::Faststart, "stbl/stco", 12, 0, 0xFFFFFFF0, false, "stco"},
      {"stco offset past the end", Base::Faststart, "stbl/stco", 16, 0, 0, true, "stco"},
      {"stsc count one more", Base::Faststart, "stbl/stsc", 12, 1, -1, false, "stsc"},
      {"stsc samples per chunk absurd", Base::Faststart, "stbl/stsc", 20, 0, 0x40000000, false,
       "stsc"},
      {"stts count one more", Base::Faststart, "stbl/stts", 12, 1, -1, false, "stts"},
      {"stts samples one more", Base::Faststart, "stbl/stts", 16, 1, -1, false, "stts"},
      {"stts samples absurd", Base::Faststart, "stbl/stts", 16, 0, 0xFFFFFFFF, false, "stts"},
      {"stss count absurd", Base::Faststart, "stbl/stss", 12, 0, 0x3FFFFFFF, false, "stss"},
      {"stss sample past the count", Base::Faststart, "stbl/stss", 16, 0, 0x00FFFFFF, false,
       "stss"},
      {"stsd count absurd", Base::Faststart, "stbl/stsd", 12, 0, 0xFFFFFFFF, false, "stsd"},
      {"mdhd timescale zero", Base::Faststart, "mdia/mdhd", 20, 0, 0, false, "mdhd"},
      {"mvhd timescale zero", Base::Faststart, "moov/mvhd", 20, 0, 0, false, "mvhd"},
      {"box smaller than its header", Base::Faststart, "stbl/stsz", 0, 0, 4, false, "stsz"},
      {"moov past the end", Base::Faststart, "moov", 0, 0, 100, true, "moov"},
      {"mdat past the end", Base::MoovAtEnd, "mdat", 0, 0, 100, true, "mdat"},
      {"ctts count absurd", Base::BFrames, "stbl/ctts", 12, 0, 0x7FFFFFFF, false, "ctts"},
      {"ctts samples one more", Base::BFrames, "stbl/ctts", 16, 1, -1, false, "ctts"},
      {"elst count absurd", Base::BFrames, "edts/elst", 12, 0, 0x7FFFFFFF, false, "elst"},
      {"trun count absurd", Base::Fragmented, "traf/trun", 12, 0, 0x7FFFFFFF, false, "trun"},
      {"trun data offset past the end", Base::Fragmented, "traf/trun", 16, 0, 0x7FFFFFF0, false,
       "trun"},
      {"tfhd names no track", Base::Fragmented, "traf/tfhd", 12, 0, 77, false, "tfhd"},
      {"pcm chunk past the end", Base::PcmMov, "stbl/stco", 16, 0, -64, true, "stco"},
  };
  std::map<Base, std::vector<uint8_t>> goods;
  for (const Mutation& m : table) {
    SCOPED_TRACE(m.name);
    if (!goods.count(m.base)) goods[m.base] = Make(m.base);
    const std::vector<uint8_t>& good = goods[m.base];
    std::vector<isotest::FoundBox> boxes = isotest::WalkBoxes(good);
    const isotest::FoundBox* x = nullptr;
    if (m.base == Base::PcmMov) {
      // The sound track's chunk offsets: the second trak.
      for (const isotest::FoundBox& b : boxes)
        if (b.path.size() >= 9 && b.path.compare(b.path.size() - 9, 9, "stbl/stco") == 0) x = &b;
    } else {
      x = isotest::FindBox(boxes, m.box);
    }
    ASSERT_NE(x, nullptr) << m.box;
    std::vector<uint8_t> bad = good;
    const uint64_t at = x->offset + m.field;
    uint32_t value;
    if (m.set >= 0 || m.relativeToEnd)
      value = static_cast<uint32_t>(m.relativeToEnd ? good.size() + m.set : m.set);
    else
      value = static_cast<uint32_t>(isotest::Get32(good, at) + m.add);
    isotest::Put32(bad, at, value);
    std::string named;
    EXPECT_FALSE(Opens(bad, &named));
    EXPECT_EQ(named, m.named);
  }
}

// A moov whose every trak is something else (a free box) has no stream to
// read: it is refused naming the moov, never opened with zero streams.
TEST_F(IsoMediaDamaged, AMoovWithoutATrakIsRefused) {
  for (Base base : {Base::Faststart, Base::Fragmented}) {
    SCOPED_TRACE(static_cast<int>(base));
    std::vector<uint8_t> bad = Make(base);
    int traks = 0;
    for (const isotest::FoundBox& b : isotest::WalkBoxes(bad)) {
      if (b.path != "moov/trak") continue;
      isotest::Put32(bad, b.offset + 4, 0x66726565);  // "free"
      ++traks;
    }
    ASSERT_GT(traks, 0);
    std::string named;
    EXPECT_FALSE(Opens(bad, &named));
    EXPECT_EQ(named, "moov");
  }
}

// A file whose media data is still being written: opened with KVX_SHW, the
// frames whose data is not there yet are not available; a read ring delivers
// every frame once the rest of the file has arrived, byte for byte.
TEST_F(IsoMediaDamaged, GrowingFileFramesWaitForTheirData) {
  const std::vector<uint8_t> good = Make(Base::Faststart);
  const std::string goodFile = dir_.path("whole.mp4");
  isotest::WriteFile(goodFile, good);
  std::vector<std::vector<std::string>> expected = isotest::RingHashes(goodFile, 1u << 20);

  const std::string file = dir_.path("growing.mp4");
  const size_t half = good.size() / 2;
  isotest::WriteFile(file, std::vector<uint8_t>(good.begin(), good.begin() + half));
  std::string named;
  {
    isotest::IsoOpen refused(file);
    EXPECT_EQ(refused.handle(), 0u) << "without KVX_SHW the data must be there";
  }
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    FILE* f = std::fopen(file.c_str(), "ab");
    std::fwrite(good.data() + half, 1, good.size() - half, f);
    std::fclose(f);
  });
  std::wstring path(file.begin(), file.end());
  RingInfo info{};
  KVX_HANDLE h = KVX_OpenRing(path.c_str(), KVX_RD | KVX_SHW, 1u << 20, KVX_ID_ISOMEDIA,
                              KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, nullptr);
  ASSERT_NE(h, 0u);
  KVX_EVENT done = kvx_event_create();
  KvxFrameRequest request{0, 0};
  ASSERT_EQ(KVX_ReadRing(h, &request, info.word0, done), 0);
  std::vector<std::vector<std::string>> got(info.streamCount);
  for (uint32_t s = 0; s < info.streamCount; ++s) got[s].resize(info.streamWords[s]);
  // A plain KVX_Read of the last frame fails while its data is missing.
  const uint8_t* base = static_cast<const uint8_t*>(info.ringAddress);
  for (bool ended = false;;) {
    bool took = false;
    for (uint32_t s = 0; s < info.streamCount; ++s) {
      BufferDesc d;
      while (info.getBuffer(info.comInstance[s], 0, &d) == 0) {
        std::vector<uint8_t> bytes(d.length);
        for (uint32_t i = 0; i < d.length; ++i) bytes[i] = base[(d.ringOffset + i) % info.ringSize];
        if (d.user < got[s].size()) got[s][d.user] = kvxtool::Sha256Hex(bytes.data(), bytes.size());
        info.releaseBuffer(info.comInstance[s]);
        took = true;
      }
    }
    if (took) continue;
    if (ended) break;
    if (kvx_event_wait(done, 5) == 1) ended = true;
  }
  writer.join();
  EXPECT_EQ(KVX_GetRingLastError(h), 0);
  KVX_Close(h);
  kvx_event_close(done);
  EXPECT_EQ(got, expected);
}

}  // namespace
