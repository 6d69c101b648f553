// The isomedia provider against ffprobe: for every file ffmpeg makes here
// (progressive and fragmented MP4, QuickTime with PCM, MJPEG, HEVC, audio
// only, B-frames with an edit list), every packet's position, size, bytes,
// times and sync flag as the provider lists them, as KVX_Read and a read ring
// deliver them, and as kvx packets prints them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include "media_fixtures.h"
#include "sha256.h"

namespace {

using isotest::ListedObject;
using isotest::ProbePacket;

const std::string kBinDir = KVX_TEST_BIN_DIR;

// Two seconds of a test picture and a tone, small.
const std::string kVideo = "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 ";
const std::string kAudio = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 ";

struct Case {
  const char* name;
  std::string args;  // ffmpeg arguments before the output file
  const char* extension;
  uint32_t minFragments;  // moof boxes the file must hold
  bool editList;          // the video track starts with an edit
  const char* encoder;    // needed encoder, or null
};

std::vector<Case> Cases() {
  const std::string x264 = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10 ";
  return {
      {"H264AacMoovAtEnd", kVideo + kAudio + x264 + "-bf 0 -c:a aac", "mp4", 0, false, nullptr},
      {"H264AacFaststart", kVideo + kAudio + x264 + "-bf 0 -c:a aac -movflags +faststart", "mp4", 0,
       false, nullptr},
      {"Fragmented", kVideo + kAudio + x264 + "-bf 0 -c:a aac -movflags frag_keyframe+empty_moov",
       "mp4", 4, false, nullptr},
      {"FragmentedBaseMoof",
       kVideo + kAudio + x264 +
           "-bf 0 -c:a aac -movflags frag_keyframe+empty_moov+default_base_moof",
       "mp4", 4, false, nullptr},
      {"Mpeg4PcmMov", kVideo + kAudio + "-c:v mpeg4 -c:a pcm_s16le", "mov", 0, false, nullptr},
      {"MjpegMov", kVideo + "-c:v mjpeg -pix_fmt yuvj420p", "mov", 0, false, nullptr},
      {"Hevc", kVideo + "-c:v libx265 -x265-params log-level=error -tag:v hvc1", "mp4", 0, false,
       "libx265"},
      {"AudioOnlyM4a", kAudio + "-c:a aac", "m4a", 0, false, nullptr},
      {"PcmOnlyMov", kAudio + "-c:a pcm_s16le", "mov", 0, false, nullptr},
      {"BFramesEditList",
       kVideo + kAudio + "-c:v libx264 -preset medium -pix_fmt yuv420p -bf 2 -c:a aac", "mp4", 0,
       true, nullptr},
  };
}

bool HasEncoder(const char* name) {
  int status = 0;
  std::string list = isotest::Run("ffmpeg -hide_banner -encoders 2>/dev/null", &status);
  return list.find(std::string(" ") + name + " ") != std::string::npos;
}

class IsoMediaProbe : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ISO_REQUIRE_FFMPEG();
    const Case& c = GetParam();
    if (c.encoder && !HasEncoder(c.encoder)) {
      GTEST_SKIP() << "this ffmpeg has no " << c.encoder << " encoder";
    }
    file_ = dir_.path(std::string("fixture.") + c.extension);
    ASSERT_TRUE(isotest::MakeMedia(c.args, file_));
  }
  isotest::TempDir dir_;
  std::string file_;
};

// ffprobe's packets of one stream in decode order.
std::vector<ProbePacket> OfStream(const std::vector<ProbePacket>& all, int stream) {
  std::vector<ProbePacket> out;
  for (const ProbePacket& p : all)
    if (p.stream == stream) out.push_back(p);
  return out;
}

TEST_P(IsoMediaProbe, EveryPacketMatchesFfprobeAndTheRing) {
  const Case& c = GetParam();
  std::vector<uint8_t> bytes = isotest::ReadFile(file_);
  uint32_t fragments = 0;
  for (const isotest::FoundBox& b : isotest::WalkBoxes(bytes))
    if (b.path == "moof") ++fragments;
  ASSERT_GE(fragments, c.minFragments);

  isotest::IsoOpen iso(file_);
  ASSERT_TRUE(iso.ok()) << file_ << " does not open";
  const RingInfo& info = iso.info();
  std::vector<isotest::ProbeStream> probeStreams = isotest::ProbeStreams(file_);
  ASSERT_EQ(info.streamCount, probeStreams.size());
  std::vector<ProbePacket> probe = isotest::ProbePackets(file_, true);
  ASSERT_FALSE(probe.empty());
  std::vector<std::vector<ListedObject>> listed = iso.list();
  std::vector<std::vector<std::string>> ring = isotest::RingHashes(file_, 4u << 20);
  ASSERT_EQ(ring.size(), listed.size());

  for (uint32_t s = 0; s < info.streamCount; ++s) {
    SCOPED_TRACE("stream " + std::to_string(s));
    const KvxIsoStreamInfo si = iso.stream(s);
    const isotest::ProbeStream& ps = probeStreams[s];
    EXPECT_EQ(isotest::TypeText(si.codec), ps.codecTag);
    EXPECT_EQ(si.timescale, ps.timebaseDen);
    EXPECT_EQ(si.handler == KVX_FOURCC('v', 'i', 'd', 'e'), ps.codecType == "video");
    EXPECT_EQ(si.handler == KVX_FOURCC('s', 'o', 'u', 'n'), ps.codecType == "audio");
    if (ps.codecType == "video") {
      EXPECT_EQ(si.width, ps.width);
      EXPECT_EQ(si.height, ps.height);
    } else if (ps.codecType == "audio") {
      EXPECT_EQ(si.sampleRate, ps.sampleRate);
      // AAC keeps its channel layout in its decoder configuration; the
      // sample entry's field is what other codecs go by.
      if (si.codec != KVX_FOURCC('m', 'p', '4', 'a')) {
        EXPECT_EQ(si.channels, ps.channels);
      }
    }
    std::vector<uint8_t> entry = iso.sampleEntry(s);
    ASSERT_EQ(entry.size(), si.sampleEntrySize);
    ASSERT_GE(entry.size(), 8u);
    EXPECT_EQ(isotest::Get32(entry, 4), si.codec);

    std::vector<ProbePacket> packets = OfStream(probe, static_cast<int>(s));
    const std::vector<ListedObject>& objects = listed[s];
    ASSERT_EQ(objects.size(), si.objectCount);
    for (size_t k = 0; k < objects.size(); ++k)
      EXPECT_EQ(ring[s][k], objects[k].sha256) << "object " << k << ": ring and KVX_Read differ";

    if (si.flags & KVX_ISOMEDIA_STREAM_PCM) {
      // ffprobe cuts uncompressed audio into packets of its own size: the
      // stream's bytes, concatenated, are the same.
      kvxtool::Sha256 ours, theirs;
      uint64_t ourBytes = 0, theirBytes = 0, samples = 0;
      std::vector<uint8_t> data;
      for (const ListedObject& o : objects) {
        data.assign(bytes.begin() + o.info.position, bytes.begin() + o.info.position + o.info.size);
        EXPECT_EQ(kvxtool::Sha256Hex(data.data(), data.size()), o.sha256);
        ours.update(data.data(), data.size());
        ourBytes += o.info.size;
        samples += o.info.sampleCount;
        EXPECT_EQ(o.info.duration, o.info.sampleCount);
      }
      for (const ProbePacket& p : packets) {
        theirs.update(bytes.data() + p.pos, p.size);
        theirBytes += p.size;
      }
      EXPECT_EQ(ourBytes, theirBytes);
      EXPECT_EQ(ours.hex(), theirs.hex());
      EXPECT_EQ(samples, si.sampleCount);
      continue;
    }
    ASSERT_EQ(objects.size(), packets.size());
    int64_t durations = 0;
    for (size_t k = 0; k < objects.size(); ++k) {
      SCOPED_TRACE("packet " + std::to_string(k));
      const KvxIsoObjectInfo& o = objects[k].info;
      const ProbePacket& p = packets[k];
      EXPECT_EQ(static_cast<int64_t>(o.position), p.pos);
      EXPECT_EQ(o.size, p.size);
      EXPECT_EQ(objects[k].sha256, p.sha256);
      EXPECT_TRUE(p.hasDts && p.hasPts);
      EXPECT_EQ(o.decodeTime, p.dts);
      EXPECT_EQ(o.presentationTime, p.pts);
      if (c.minFragments != 0 && (k == 0 || k + 1 == objects.size())) {
        // ffprobe reports its own durations for the first and the last
        // sample of a fragmented track (the trun says otherwise): there the
        // next decode time is the check.
        if (k + 1 < objects.size()) {
          EXPECT_EQ(static_cast<int64_t>(o.duration), packets[k + 1].dts - p.dts);
        }
      } else {
        EXPECT_EQ(static_cast<int64_t>(o.duration), p.duration);
      }
      EXPECT_EQ((o.flags & KVX_ISOMEDIA_OBJECT_SYNC) != 0, p.key);
      durations += o.duration;
    }
    if (c.minFragments == 0) {
      EXPECT_EQ(si.duration, durations);
    }
  }
}

// Every sample of a track other than the master belongs to the frame whose
// decode-time interval holds its decode time, unless the 39-object limit
// moved it on to a later frame.
TEST_P(IsoMediaProbe, FramesFollowTheMasterTrackDecodeTimes) {
  isotest::IsoOpen iso(file_);
  ASSERT_TRUE(iso.ok());
  std::vector<std::vector<ListedObject>> listed = iso.list();
  int master = -1;
  for (uint32_t s = 0; s < iso.info().streamCount; ++s)
    if (iso.stream(s).flags & KVX_ISOMEDIA_STREAM_MASTER) master = static_cast<int>(s);
  ASSERT_GE(master, 0);
  const KvxIsoStreamInfo ms = iso.stream(master);
  // Start time of each frame, in master ticks.
  std::map<uint32_t, int64_t> start;
  for (const ListedObject& o : listed[master])
    if (!start.count(o.info.frame)) start[o.info.frame] = o.info.decodeTime;
  if (!(ms.flags & KVX_ISOMEDIA_STREAM_PCM)) {
    ASSERT_EQ(start.size(), listed[master].size()) << "one master sample a frame";
  }
  for (uint32_t s = 0; s < iso.info().streamCount; ++s) {
    if (static_cast<int>(s) == master) continue;
    const uint32_t ts = iso.stream(s).timescale;
    for (const ListedObject& o : listed[s]) {
      auto it = start.upper_bound(o.info.frame);  // the next frame's start
      // decodeTime / ts >= start(frame) / mts, and < the next start.
      if (o.info.frame != 0 && start.count(o.info.frame)) {
        EXPECT_GE(o.info.decodeTime * ms.timescale, start[o.info.frame] * ts);
      }
      if (it != start.end()) {
        EXPECT_LT(o.info.decodeTime * ms.timescale, it->second * ts)
            << "stream " << s << " object at " << o.info.decodeTime << " in frame " << o.info.frame;
      }
    }
  }
}

// kvx packets --json prints what the provider lists, one packet a line.
TEST_P(IsoMediaProbe, KvxPacketsPrintsTheListing) {
  isotest::IsoOpen iso(file_);
  ASSERT_TRUE(iso.ok());
  std::vector<std::vector<ListedObject>> listed = iso.list();
  int status = 0;
  std::string out = isotest::Run(isotest::Quote(kBinDir + "/kvx") + " packets --json " +
                                     isotest::Quote(file_) + " 2>/dev/null",
                                 &status);
  ASSERT_EQ(status, 0);
  const std::regex line(
      "\\{\"stream\":(\\d+),\"object\":(\\d+),\"frame\":(\\d+),\"pos\":(\\d+),\"size\":(\\d+),"
      "\"dts\":(-?\\d+),\"pts\":(-?\\d+),\"duration\":(\\d+),\"samples\":(\\d+),\"sync\":(true|"
      "false),\"sha256\":\"([0-9a-f]{64})\"\\}");
  size_t lines = 0, total = 0;
  for (const auto& v : listed) total += v.size();
  std::istringstream in(out);
  for (std::string text; std::getline(in, text); ++lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    const uint32_t s = std::stoul(m[1]), k = std::stoul(m[2]);
    ASSERT_LT(s, listed.size());
    ASSERT_LT(k, listed[s].size());
    const ListedObject& o = listed[s][k];
    EXPECT_EQ(std::stoul(m[3]), o.info.frame);
    EXPECT_EQ(std::stoull(m[4]), o.info.position);
    EXPECT_EQ(std::stoul(m[5]), o.info.size);
    EXPECT_EQ(std::stoll(m[6]), o.info.decodeTime);
    EXPECT_EQ(std::stoll(m[7]), o.info.presentationTime);
    EXPECT_EQ(m[10] == "true", (o.info.flags & KVX_ISOMEDIA_OBJECT_SYNC) != 0);
    EXPECT_EQ(m[11].str(), o.sha256);
  }
  EXPECT_EQ(lines, total);
}

// ffprobe's times with the edit list applied are the table times moved by
// the edit's media time, as the stream information tells it.
TEST(IsoMediaEditList, ShiftsPresentationAsFfprobeDoes) {
  ISO_REQUIRE_FFMPEG();
  Case c;
  for (const Case& each : Cases())
    if (each.editList) c = each;
  isotest::TempDir dir;
  const std::string file_ = dir.path("edited.mp4");
  ASSERT_TRUE(isotest::MakeMedia(c.args, file_));
  isotest::IsoOpen iso(file_);
  ASSERT_TRUE(iso.ok());
  std::vector<ProbePacket> edited = isotest::ProbePackets(file_, false);
  std::vector<std::vector<ListedObject>> listed = iso.list();
  const KvxIsoStreamInfo si = iso.stream(0);
  ASSERT_TRUE(si.flags & KVX_ISOMEDIA_STREAM_EDITLIST);
  ASSERT_GT(si.editMediaTime, 0) << "B-frames delay presentation";
  const int64_t shift = si.editMediaTime - si.editEmptyTime * si.timescale / si.movieTimescale;
  std::vector<ProbePacket> packets = OfStream(edited, 0);
  ASSERT_EQ(packets.size(), listed[0].size());
  for (size_t k = 0; k < packets.size(); ++k) {
    EXPECT_EQ(listed[0][k].info.presentationTime - shift, packets[k].pts) << "packet " << k;
    EXPECT_EQ(listed[0][k].info.decodeTime - shift, packets[k].dts) << "packet " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, IsoMediaProbe, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace

namespace {

// kvx read takes every packet of an interleaved MP4 through a ring smaller
// than the file: ffmpeg puts some audio before the previous frame's video.
// With room for three frames beside the read-ahead, kvx keeps the last two
// frames until the next is complete and reads the file in one request; in a
// ring without that room it posts requests of frames in file order.
struct RingCase {
  const char* size;   // of the picture
  uint32_t ringSize;  // bytes
  bool oneRequest;    // the consumer can keep frames
};

class IsoMediaKvxRead : public ::testing::TestWithParam<RingCase> {};

TEST_P(IsoMediaKvxRead, InterleavedFileThroughASmallerRing) {
  ISO_REQUIRE_FFMPEG();
  const RingCase& c = GetParam();
  isotest::TempDir dir;
  const std::string file = dir.path("interleaved.mp4");
  ASSERT_TRUE(isotest::MakeMedia(std::string("-f lavfi -i testsrc2=size=") + c.size +
                                     ":rate=50:duration=4 " + kAudio +
                                     "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10 -bf 0 "
                                     "-qp 0 -c:a aac",
                                 file));
  size_t objects = 0;
  {
    isotest::IsoOpen iso(file);
    ASSERT_TRUE(iso.ok());
    for (uint32_t s = 0; s < iso.info().streamCount; ++s) objects += iso.info().streamWords[s];
  }
  ASSERT_GT(isotest::ReadFile(file).size(), c.ringSize) << "the file must be larger than the ring";
  int status = 0;
  // Reads of 4 KiB: the worker often waits for a frame's data, when a
  // release too far would lose it.
  std::string out = isotest::Run(
      isotest::Quote(kBinDir + "/kvx") + " read --json --read-size-log2 12 --ring-size " +
          std::to_string(c.ringSize) + " " + isotest::Quote(file) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"objects\":(\\d+)"))) << out;
  EXPECT_EQ(std::stoul(m[1]), objects);
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"requests\":(\\d+)"))) << out;
  if (c.oneRequest) {
    EXPECT_EQ(std::stoul(m[1]), 1u);
  } else {
    EXPECT_GT(std::stoul(m[1]), 1u) << "this file does not lie in frame order throughout";
  }
}

INSTANTIATE_TEST_SUITE_P(Rings, IsoMediaKvxRead,
                         ::testing::Values(RingCase{"320x240", 1u << 16, false},
                                           RingCase{"640x360", 3u << 20, true}),
                         [](const ::testing::TestParamInfo<RingCase>& i) {
                           return i.param.oneRequest ? "KeepsFrames" : "RequestsInFileOrder";
                         });

}  // namespace

namespace {

// kvx on MP4 files fails as on kxf files: one line on standard error, the
// provider's reason for a damaged file, status 1 for a failure and 2 for an
// option that an MP4 file does not take.
TEST(IsoMediaKvxFailures, OneLineWithTheReasonAndTheExitStatus) {
  ISO_REQUIRE_FFMPEG();
  isotest::TempDir dir;
  const std::string good = dir.path("good.mp4");
  ASSERT_TRUE(isotest::MakeMedia(kVideo + kAudio + "-c:v mpeg4 -c:a aac", good));
  std::vector<uint8_t> bytes = isotest::ReadFile(good);
  const std::vector<isotest::FoundBox> boxes = isotest::WalkBoxes(bytes);
  const isotest::FoundBox* stsz = isotest::FindBox(boxes, "stbl/stsz");
  ASSERT_NE(stsz, nullptr);
  // The sample count of the first stsz (after version, flags and the
  // constant size): far more samples than the table holds.
  isotest::Put32(bytes, stsz->offset + 16, 0x7FFFFFFF);
  const std::string damaged = dir.path("damaged.mp4");
  isotest::WriteFile(damaged, bytes);
  const std::string kvx = isotest::Quote(kBinDir + "/kvx");
  struct Case {
    std::string args;
    int status;
    std::string prefix;  // of the one line on standard error; "" for none
  } cases[] = {
      {"info " + isotest::Quote(damaged), 1,
       "kvx info: " + damaged + ": damaged MP4 or QuickTime file: stsz: "},
      {"read " + isotest::Quote(damaged), 1,
       "kvx read: " + damaged + ": damaged MP4 or QuickTime file: stsz: "},
      {"packets " + isotest::Quote(damaged), 1,
       "kvx packets: " + damaged + ": damaged MP4 or QuickTime file: stsz: "},
      {"read --frames 2 " + isotest::Quote(good), 2,
       "kvx read: " + good + ": --frames and --drop-every take kxf files"},
      {"read --verify " + isotest::Quote(good), 2,
       "kvx read: " + good + ": --verify needs a kxf file"},
      {"copy " + isotest::Quote(good) + " " + isotest::Quote(dir.path("c.kxf")), 1,
       "kvx copy: " + good + ": not a kxf file"},
      {"info " + isotest::Quote(good), 0, ""},
      {"read " + isotest::Quote(good), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int status = 0;
    const std::string err = isotest::Run(kvx + " " + c.args + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, c.status) << err;
    if (c.prefix.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(c.prefix, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
  EXPECT_EQ(isotest::ReadFile(dir.path("c.kxf")).size(), 0u) << "copy wrote nothing";
}

}  // namespace
