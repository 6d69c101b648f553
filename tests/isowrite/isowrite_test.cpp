// Tests of the isomedia writer against ffmpeg: kvx copy remuxes each kind
// of file the reader is tested with into a file that ffmpeg reads as the
// source (packet by packet, and decoded); a host records raw objects through
// a write ring and plainly; refused streams and objects leave a readable
// file; a recording killed with SIGKILL is finished by kvx repair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <korvex_event.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "isomedia/media_fixtures.h"
#include "journal.h"
#include "moov_writer.h"
#include "recorder.h"
#include "sha256.h"

namespace {

const std::string kBinDir = KVX_TEST_BIN_DIR;
const std::string kKvx = isotest::Quote(kBinDir + "/kvx");
const std::string kVideo = "-f lavfi -i testsrc=size=160x120:rate=25:duration=2 ";
const std::string kAudio = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 ";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Ffmpeg(const std::string& args) {
  int status = 0;
  std::string out = isotest::Run("ffmpeg -nostdin -v error " + args + " 2>&1", &status);
  EXPECT_EQ(status, 0) << "ffmpeg " << args << ": " << out;
  return out;
}

std::string Probe(const std::string& file) {
  int status = 0;
  std::string out = isotest::Run("ffprobe -v error " + isotest::Quote(file) + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  return out;
}

// framehash fields: stream, dts, pts, duration, size, hash.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> f;
  std::istringstream in(line);
  for (std::string item; std::getline(in, item, ',');) {
    size_t a = item.find_first_not_of(' ');
    f.push_back(a == std::string::npos ? "" : item.substr(a));
  }
  return f;
}

struct RemuxCase {
  const char* name;
  std::string args;
  const char* extension;
  bool fragmented;  // ffmpeg reports its own durations for a fragment's first and last
  int pcmStream;    // a QuickTime PCM stream, which ffmpeg packs into packets of its own: -1 none
};

std::vector<RemuxCase> RemuxCases() {
  return {
      {"H264AacBFramesEditList",
       kVideo + kAudio + "-c:v libx264 -preset medium -pix_fmt yuv420p -bf 2 -c:a aac", "mp4",
       false, -1},
      {"FragmentedToProgressive",
       kVideo + kAudio +
           "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -g 10 -bf 0 -c:a aac "
           "-movflags frag_keyframe+empty_moov",
       "mp4", true, -1},
      {"Mpeg4PcmMov", kVideo + kAudio + "-c:v mpeg4 -c:a pcm_s16le", "mov", false, 1},
      {"MjpegMov", kVideo + "-c:v mjpeg -pix_fmt yuvj420p", "mov", false, -1},
      // The same handover serves the wave provider: its fmt body is the sample entry.
      {"Wave24BitStereo", kAudio + "-ac 2 -c:a pcm_s24le", "wav", false, -1},
  };
}

class Remux : public ::testing::TestWithParam<std::tuple<RemuxCase, bool>> {};

// kvx copy hands the reader's description to the writer and the objects
// through a read and a write ring: every packet ffmpeg reads from the copy
// is the source's, with its times, flags and bytes, and decodes the same.
TEST_P(Remux, FfmpegReadsTheCopyAsTheSource) {
  ISO_REQUIRE_FFMPEG();
  const RemuxCase& c = std::get<0>(GetParam());
  const bool sync = std::get<1>(GetParam());
  isotest::TempDir dir;
  const std::string in = dir.path(std::string("in.") + c.extension);
  const std::string out = dir.path(std::string("out.") + c.extension);
  ASSERT_TRUE(isotest::MakeMedia(c.args, in));
  int status = 0;
  std::string log = isotest::Run(kKvx + " copy " + (sync ? "--sync " : "") + isotest::Quote(in) +
                                     " " + isotest::Quote(out) + " 2>&1",
                                 &status);
  ASSERT_EQ(status, 0) << log;
  EXPECT_EQ(Probe(out), "");

  const std::string hash = " -map 0 -c copy -f framehash -hash sha256 -";
  std::vector<std::string> a = Lines(Ffmpeg("-i " + isotest::Quote(in) + hash));
  std::vector<std::string> b = Lines(Ffmpeg("-i " + isotest::Quote(out) + hash));
  if (c.pcmStream >= 0) {
    // Packets of that stream are ffmpeg's own cut: the bytes must agree.
    auto drop = [&](std::vector<std::string>& lines) {
      std::vector<std::string> kept;
      for (const std::string& l : lines)
        if (l.empty() || l[0] == '#' || Fields(l)[0] != std::to_string(c.pcmStream))
          kept.push_back(l);
      lines.swap(kept);
    };
    drop(a);
    drop(b);
    const std::string raw =
        " -map 0:" + std::to_string(c.pcmStream) + " -c copy -f s16le - | sha256sum";
    EXPECT_EQ(isotest::Run("ffmpeg -nostdin -v error -i " + isotest::Quote(in) + raw, &status),
              isotest::Run("ffmpeg -nostdin -v error -i " + isotest::Quote(out) + raw, &status));
  }
  ASSERT_EQ(a.size(), b.size());
  // The last line of each stream, for the fragmented source.
  std::map<std::string, size_t> lastOf;
  for (size_t i = 0; i < a.size(); ++i)
    if (!a[i].empty() && a[i][0] != '#') lastOf[Fields(a[i])[0]] = i;
  std::map<std::string, bool> seen;
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i) + ": " + a[i]);
    if (a[i].empty() || a[i][0] == '#' || !c.fragmented) {
      EXPECT_EQ(a[i], b[i]);
      continue;
    }
    std::vector<std::string> fa = Fields(a[i]), fb = Fields(b[i]);
    ASSERT_EQ(fa.size(), 6u);
    ASSERT_EQ(fb.size(), 6u);
    const bool edge = !seen[fa[0]] || lastOf[fa[0]] == i;
    seen[fa[0]] = true;
    for (size_t k = 0; k < 6; ++k) {
      if (!(edge && k == 3)) {
        EXPECT_EQ(fa[k], fb[k]) << "field " << k;
      }
    }
  }
  const std::string decoded =
      " -map 0" + std::string(c.pcmStream >= 0 ? ":v" : "") + " -f framemd5 -";
  EXPECT_EQ(Ffmpeg("-i " + isotest::Quote(in) + decoded),
            Ffmpeg("-i " + isotest::Quote(out) + decoded));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Remux,
                         ::testing::Combine(::testing::ValuesIn(RemuxCases()), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<RemuxCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Sync" : "Async");
                         });

// kvx copy and kvx repair fail in one line naming the file and why, with
// exit status 1, and leave no file behind.
TEST(IsoWriteKvx, FailuresAreOneLineAndLeaveNothingBehind) {
  ISO_REQUIRE_FFMPEG();
  isotest::TempDir dir;
  const std::string clip = dir.path("clip.mp4"), text = dir.path("text.bin");
  ASSERT_TRUE(isotest::MakeMedia(kVideo + "-c:v mpeg4", clip));
  isotest::WriteFile(text, {'h', 'e', 'l', 'l', 'o'});
  const std::string q = isotest::Quote(clip);
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {"copy " + q + " " + q, "kvx copy: " + clip + ": is the same file as " + clip +
                                  "; a file is not copied onto itself"},
      {"copy " + isotest::Quote(text) + " " + isotest::Quote(dir.path("out.mp4")),
       "kvx copy: " + text + ": not an MP4, QuickTime or WAV file; a media file is copied into " +
           dir.path("out.mp4")},
      {"repair " + q, "kvx repair: " + clip + ": no recording journal (" + clip +
                          ".kvxjournal); only a recording made with the isomedia writer's "
                          "journal (KVX_ISOMEDIA_OPTION_JOURNAL) can be repaired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int status = 0;
    const std::string err = isotest::Run(kKvx + " " + c.args + " 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, c.message + "\n");
  }
  int status = 0;
  EXPECT_EQ(isotest::Run("ls -A " + isotest::Quote(dir.path(".")), &status),
            "clip.mp4\ntext.bin\n");
}

// ---------------------------------------------------------------------------
// A host records raw objects
// ---------------------------------------------------------------------------

constexpr uint32_t kPcmObjectFrames = 1920;  // 48 kHz at 25 frames a second

// MJPEG pictures and 16-bit PCM made by ffmpeg, as a recorder would get
// them: one picture and 1920 sample frames per frame.
std::vector<isowrite::RecStream> RawStreams(const std::string& folder, const std::string& size,
                                            uint32_t seconds) {
  const std::string pictures = folder + "/pictures-" + size + ".mjpeg",
                    pcm = folder + "/sound-" + size + ".raw";
  Ffmpeg("-y -f lavfi -i testsrc=size=" + size + ":rate=25:duration=" + std::to_string(seconds) +
         " -c:v mjpeg -pix_fmt yuvj420p -f mjpeg " + isotest::Quote(pictures));
  Ffmpeg("-y -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) +
         " -f s16le -ac 1 " + isotest::Quote(pcm));
  std::vector<isowrite::RecStream> streams(2);
  isowrite::RecStream& v = streams[0];
  const uint32_t w = static_cast<uint32_t>(std::stoul(size)),
                 h = static_cast<uint32_t>(std::stoul(size.substr(size.find('x') + 1)));
  v.info.handler = KVX_FOURCC('v', 'i', 'd', 'e');
  v.info.timescale = 25;
  v.info.width = w;
  v.info.height = h;
  v.entry = isowrite::VisualEntry("jpeg", static_cast<uint16_t>(w), static_cast<uint16_t>(h));
  const std::vector<uint8_t> bytes = isotest::ReadFile(pictures);
  size_t start = 0;
  for (size_t i = 2; i + 1 < bytes.size(); ++i) {
    // A picture ends with EOI (FF D9); the next starts with SOI (FF D8).
    if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8 && bytes[i - 2] == 0xFF && bytes[i - 1] == 0xD9) {
      v.objects.emplace_back(bytes.begin() + start, bytes.begin() + i);
      start = i;
    }
  }
  v.objects.emplace_back(bytes.begin() + start, bytes.end());
  isowrite::RecStream& a = streams[1];
  a.info.handler = KVX_FOURCC('s', 'o', 'u', 'n');
  a.info.timescale = 48000;
  a.info.sampleRate = 48000;
  a.info.channels = 1;
  a.entry = isowrite::SoundEntry("sowt", 1, 48000);
  const std::vector<uint8_t> sound = isotest::ReadFile(pcm);
  for (size_t at = 0; at < sound.size(); at += 2 * kPcmObjectFrames)
    a.objects.emplace_back(sound.begin() + at,
                           sound.begin() + std::min(sound.size(), at + 2 * kPcmObjectFrames));
  for (isowrite::RecStream* s : {&v, &a}) {
    int64_t t = 0;
    for (const auto& o : s->objects) {
      KvxIsoObjectInfo d{};
      d.decodeTime = d.presentationTime = t;
      d.duration = s == &v ? 1 : static_cast<uint32_t>(o.size() / 2);
      d.flags = KVX_ISOMEDIA_OBJECT_SYNC;
      t += d.duration;
      s->described.push_back(d);
    }
  }
  return streams;
}

// ffprobe's view of a recorded file: the first `frames` pictures with their
// times, sync flags and bytes, and the sound of those frames, byte for byte.
void ExpectRecorded(const std::string& file, const std::vector<isowrite::RecStream>& streams,
                    uint32_t frames) {
  EXPECT_EQ(Probe(file), "");
  std::vector<isotest::ProbePacket> packets = isotest::ProbePackets(file, false);
  uint32_t pictures = 0;
  uint64_t soundBytes = 0;
  for (const isotest::ProbePacket& p : packets) {
    if (p.stream == 0) {
      SCOPED_TRACE("picture " + std::to_string(pictures));
      ASSERT_LT(pictures, frames);
      const std::vector<uint8_t>& o = streams[0].objects[pictures];
      EXPECT_EQ(p.pts, pictures);
      EXPECT_EQ(p.dts, pictures);
      EXPECT_EQ(p.duration, 1);
      EXPECT_TRUE(p.key);
      EXPECT_EQ(p.size, o.size());
      EXPECT_EQ(p.sha256, kvxtool::Sha256Hex(o.data(), o.size()));
      ++pictures;
    } else {
      soundBytes += p.size;
    }
  }
  EXPECT_EQ(pictures, frames);
  uint64_t want = 0;
  for (uint32_t f = 0; f < frames && f < streams[1].objects.size(); ++f)
    want += streams[1].objects[f].size();
  EXPECT_EQ(soundBytes, want);
}

class Recording : public ::testing::TestWithParam<isowrite::RecMode> {};

TEST_P(Recording, FfprobeReadsEveryFrameWithItsTimesAndBytes) {
  ISO_REQUIRE_FFMPEG();
  isotest::TempDir dir;
  std::vector<isowrite::RecStream> streams = RawStreams(dir.path("."), "160x120", 2);
  ASSERT_EQ(streams[0].objects.size(), 50u);
  const std::string file = dir.path("recorded.mov");
  isowrite::RecOptions o;
  o.mode = GetParam();
  o.frames = 50;
  // A ring smaller than the recording: the producer waits for released space.
  o.ringSize = 64u << 10;
  isowrite::RecResult r = isowrite::Record(file, streams, o);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.addStream, (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(r.lastError, 0);
  EXPECT_EQ(r.refusedWrites, 0u);
  EXPECT_EQ(r.close, 0);
  ExpectRecorded(file, streams, 50);
  std::vector<uint8_t> bytes = isotest::ReadFile(file);
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 12), "qt  ");
}

INSTANTIATE_TEST_SUITE_P(Modes, Recording,
                         ::testing::Values(isowrite::RecMode::kRing, isowrite::RecMode::kPlain),
                         [](const ::testing::TestParamInfo<isowrite::RecMode>& info) {
                           return info.param == isowrite::RecMode::kRing ? "WriteRing" : "Plain";
                         });

// What a host does wrong is refused with a code and a message, and the file
// closes readable up to the last whole frame before the refused object.
TEST(IsoWriteRefusals, StreamsAndObjectsRefusedLeaveAReadableFile) {
  ISO_REQUIRE_FFMPEG();
  isotest::TempDir dir;
  std::vector<isowrite::RecStream> streams = RawStreams(dir.path("."), "160x120", 2);
  struct Case {
    const char* name;
    isowrite::RecMode mode;
    bool zeroTimescale;
    bool undescribed;
  };
  const Case cases[] = {
      {"timescale 0", isowrite::RecMode::kPlain, true, false},
      {"object without description, plain", isowrite::RecMode::kPlain, false, true},
      {"object without description, ring", isowrite::RecMode::kRing, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<isowrite::RecStream> s = streams;
    if (c.zeroTimescale) s[1].info.timescale = 0;
    isowrite::RecOptions o;
    o.mode = c.mode;
    o.frames = 50;
    o.tryLateStream = c.mode == isowrite::RecMode::kPlain;
    if (c.undescribed) o.undescribed = {{0, 20}};
    const std::string file = dir.path("refused.mp4");
    isowrite::RecResult r = isowrite::Record(file, s, o);
    ASSERT_TRUE(r.opened);
    if (c.mode == isowrite::RecMode::kPlain) {
      EXPECT_EQ(r.lateAddStream, KVX_ERR_NOT_OPEN);
      // KVX_Write fails for the refused object and every later one.
      EXPECT_EQ(r.firstRefusedFrame, c.zeroTimescale ? 0 : 20);
    }
    if (c.zeroTimescale) {
      // The stream is not added: its objects are refused from the first on.
      EXPECT_EQ(r.addStream, (std::vector<int32_t>{0, KVX_ERR_FAILED}));
      EXPECT_EQ(r.close, 0);
      EXPECT_EQ(Probe(file), "");
      EXPECT_EQ(isotest::ProbePackets(file, false).size(), 0u);
      continue;
    }
    if (c.mode == isowrite::RecMode::kRing) {
      EXPECT_EQ(r.lastError, KVX_ERR_WRITE);
    }
    EXPECT_EQ(r.close, 0);
    ExpectRecorded(file, s, 20);
  }
}

// ---------------------------------------------------------------------------
// A recording killed before its close
// ---------------------------------------------------------------------------

constexpr const char* kChildEnv = "KVX_ISOWRITE_RECORDER";

// The recording process of the test below (skipped unless it starts it):
// records through a write ring with the journal on, one frame every 10 ms,
// and writes the number of each frame it has queued to the descriptor it is
// given, until it is killed.
TEST(IsoWriteKilled, RecorderProcess) {
  const char* job = std::getenv(kChildEnv);
  if (!job) GTEST_SKIP() << "started by RepairFinishesAFileWhoseWriterWasKilled";
  // "FD FOLDER FILE"
  std::istringstream words(job);
  int fd = -1;
  std::string folder, file;
  words >> fd >> folder >> file;
  std::vector<isowrite::RecStream> streams = RawStreams(folder, "320x240", 4);
  isowrite::RecOptions o;
  o.mode = isowrite::RecMode::kRing;
  o.formatOption = KVX_ISOMEDIA_OPTION_JOURNAL;
  o.frames = static_cast<uint32_t>(streams[0].objects.size());
  o.ringSize = 256u << 10;
  o.delayMs = 10;
  o.afterFrame = [&](uint32_t f) {
    const std::string line = std::to_string(f) + "\n";
    if (write(fd, line.data(), line.size()) < 0) _exit(3);
  };
  isowrite::Record(file, streams, o);
  // Not killed in time: the parent fails on the complete file.
}

// The recorder above runs in a process of its own, killed with SIGKILL once
// 60 frames are queued. kvx repair then finishes the file from the journal:
// ffprobe reads every frame whose bytes reached the file, each as recorded.
TEST(IsoWriteKilled, RepairFinishesAFileWhoseWriterWasKilled) {
  ISO_REQUIRE_FFMPEG();
  if (std::getenv(kChildEnv)) GTEST_SKIP();
  isotest::TempDir dir;
  std::vector<isowrite::RecStream> streams = RawStreams(dir.path("."), "320x240", 4);
  const std::string file = dir.path("killed.mov");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::string job = std::to_string(out[1]) + " " + dir.path(".") + " " + file;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(out[0]);
    setenv(kChildEnv, job.c_str(), 1);
    execl("/proc/self/exe", "isowrite_test", "--gtest_filter=IsoWriteKilled.RecorderProcess",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[64];
  int queued = -1;
  while (queued < 60 && fgets(line, sizeof line, lines)) queued = std::atoi(line);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  fclose(lines);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(queued, 60);

  {
    isotest::IsoOpen killed(file);
    EXPECT_FALSE(killed.ok()) << "a killed recording has no moov";
  }
  std::string log =
      isotest::Run(kKvx + " repair --json " + isotest::Quote(file) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << log;
  EXPECT_EQ(access((file + ".kvxjournal").c_str(), F_OK), -1);
  std::vector<isotest::ProbePacket> packets = isotest::ProbePackets(file, false);
  uint32_t pictures = 0;
  for (const auto& p : packets) pictures += p.stream == 0;
  // The write ring writes in chunks: a few frames queued before the kill may
  // not have reached the file, most have.
  EXPECT_GE(pictures, 30u);
  EXPECT_LE(pictures, static_cast<uint32_t>(queued) + 1);
  ExpectRecorded(file, streams, pictures);
  // Run again, repair finds the file complete and leaves it.
  isotest::WriteFile(file + ".kvxjournal", {1, 2, 3});
  log = isotest::Run(kKvx + " repair " + isotest::Quote(file) + " 2>&1", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(log.find("already complete"), std::string::npos) << log;
}

// The moov a repair builds past 4 GiB: a sparse recording (ftyp, free, an
// mdat of size 0, three pictures, the last two beyond 4 GiB) and its
// journal, as the writer leaves them when killed. kvx repair gives the chunks
// co64 offsets and the media data a largesize header where the free box was;
// ffprobe reads every picture (JPEGs made by ffmpeg) at its position with its
// bytes.
TEST(IsoWriteKilled, RepairPast4GiBWritesCo64AndALargesizeHeader) {
  ISO_REQUIRE_FFMPEG();
  isotest::TempDir dir;
  const std::string file = dir.path("sparse.mp4");
  const std::vector<std::vector<uint8_t>> jpegs =
      RawStreams(dir.path("."), "160x120", 1)[0].objects;
  ASSERT_GE(jpegs.size(), 3u);
  const std::vector<uint8_t> ftyp = isomedia::BuildFtyp(false);
  const uint64_t freePosition = ftyp.size(), dataStart = freePosition + 16;
  const uint64_t positions[] = {dataStart, (uint64_t{9} << 29) + 4321, (uint64_t{9} << 29) + 40000};
  std::vector<std::vector<uint8_t>> pictures;
  isomedia::WriteStream s;
  s.handler = KVX_FOURCC('v', 'i', 'd', 'e');
  s.codec = KVX_FOURCC('j', 'p', 'e', 'g');
  s.timescale = 25;
  s.width = 160;
  s.height = 120;
  s.entry = isowrite::VisualEntry("jpeg", 160, 120);
  std::vector<uint8_t> journal;
  isomedia::JournalHeader(journal, false, freePosition, dataStart, 0);
  isomedia::JournalStream(journal, 0, s);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> head = ftyp;
  const uint8_t boxes[16] = {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
  head.insert(head.end(), boxes, boxes + 16);
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  for (uint32_t k = 0; k < 3; ++k) {
    const std::vector<uint8_t>& p = jpegs[k];
    ASSERT_EQ(pwrite(fd, p.data(), p.size(), static_cast<off_t>(positions[k])),
              static_cast<ssize_t>(p.size()));
    isomedia::WrittenObject o;
    o.position = positions[k];
    o.size = static_cast<uint32_t>(p.size());
    o.duration = 1;
    isomedia::JournalObject(journal, 0, o);
    pictures.push_back(p);
  }
  close(fd);
  isotest::WriteFile(file + ".kvxjournal", journal);
  int status = 0;
  std::string log = isotest::Run(kKvx + " repair " + isotest::Quote(file) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << log;
  EXPECT_EQ(Probe(file), "");
  std::vector<isotest::ProbePacket> packets = isotest::ProbePackets(file, false);
  ASSERT_EQ(packets.size(), 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(static_cast<uint64_t>(packets[k].pos), positions[k]);
    EXPECT_EQ(packets[k].sha256, kvxtool::Sha256Hex(pictures[k].data(), pictures[k].size()))
        << "picture " << k << " size " << packets[k].size << " of " << pictures[k].size();
    EXPECT_EQ(packets[k].pts, k);
  }
  // The free box and the mdat header are one 64-bit header now.
  FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> header(16);
  ASSERT_EQ(std::fseek(f, static_cast<long>(freePosition), SEEK_SET), 0);
  ASSERT_EQ(std::fread(header.data(), 1, 16, f), 16u);
  std::fclose(f);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  EXPECT_EQ(isotest::Get32(header, 0), 1u);
  EXPECT_EQ(isotest::TypeText(isotest::Get32(header, 4)), "mdat");
  const uint64_t large = uint64_t{isotest::Get32(header, 8)} << 32 | isotest::Get32(header, 12);
  EXPECT_EQ(large, positions[2] + pictures[2].size() - freePosition);
  EXPECT_GT(size, positions[2] + pictures[2].size());  // the moov behind it
}

}  // namespace

// ---------------------------------------------------------------------------
// A fragmented recording read while it is written
// ---------------------------------------------------------------------------

namespace {

// More frames than a recording holds: a follower's request runs until the
// recording ends.
constexpr uint32_t kFollowAll = 0xFFFFFFF0u;

// What a follower took from its read ring: per stream the SHA-256 of every
// buffer in the order they came and its object index (BufferDesc.user).
struct Followed {
  bool opened = false;
  std::vector<std::vector<std::string>> sha;
  std::vector<std::vector<uint32_t>> index;
  uint32_t frames = 0;  // buffers of stream 0, one a frame
  int32_t lastError = 0;
};

// Follows file through a read ring opened with KVX_SHW as soon as the file
// opens (it has its moov from the first object on) until the recording ends.
// framesSeen, when given, counts the frames as they come.
Followed FollowRecording(const std::string& file, uint32_t timeoutMs,
                         std::atomic<uint32_t>* framesSeen) {
  Followed out;
  const std::wstring path(file.begin(), file.end());
  RingInfo info{};
  RingOptions options{KVX_ISOMEDIA_OPTION_FOLLOW_TIMEOUT_MS(timeoutMs), 0, 0, 0};
  KVX_HANDLE h = 0;
  for (int tries = 0; tries < 2000 && h == 0; ++tries) {
    h = KVX_OpenRing(path.c_str(), KVX_RD | KVX_SHW, 1u << 20, KVX_ID_ISOMEDIA, KVX_ID_POSIXIO,
                     KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, &options);
    if (h == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (h == 0) return out;
  out.opened = true;
  out.sha.resize(info.streamCount);
  out.index.resize(info.streamCount);
  const uint8_t* base = static_cast<const uint8_t*>(info.ringAddress);
  KVX_EVENT done = kvx_event_create();
  uint32_t first = 0, count = kFollowAll;
  for (;;) {
    KvxFrameRequest request{first, 0};
    EXPECT_EQ(KVX_ReadRing(h, &request, count, done), 0);
    for (bool ended = false;;) {
      bool took = false;
      for (uint32_t s = 0; s < info.streamCount; ++s) {
        BufferDesc d;
        while (info.getBuffer(info.comInstance[s], 0, &d) == 0) {
          std::vector<uint8_t> bytes(d.length);
          for (uint32_t i = 0; i < d.length; ++i)
            bytes[i] = base[(d.ringOffset + i) % info.ringSize];
          out.sha[s].push_back(kvxtool::Sha256Hex(bytes.data(), bytes.size()));
          out.index[s].push_back(d.user);
          info.releaseBuffer(info.comInstance[s]);
          if (s == 0) {
            ++out.frames;
            if (framesSeen) framesSeen->store(out.frames);
          }
          took = true;
        }
      }
      if (took) continue;
      if (ended) break;
      if (kvx_event_wait(done, 5) == 1) ended = true;
    }
    out.lastError = KVX_GetRingLastError(h);
    if (count != kFollowAll) break;
    // The request ends at the first frame past the recording; one that met
    // the end before it had listed every frame before it is followed by a
    // request for the rest.
    uint32_t total = 0;
    {
      isotest::IsoOpen closed(file);
      total = closed.ok() ? closed.info().word0 : 0;
    }
    if (total <= out.frames) break;
    first = out.frames;
    count = total - first;
  }
  KVX_Close(h);
  kvx_event_close(done);
  return out;
}

// The SHA-256 of every object of a recorded stream.
std::vector<std::string> Hashes(const isowrite::RecStream& s, size_t count) {
  std::vector<std::string> h;
  for (size_t k = 0; k < count && k < s.objects.size(); ++k)
    h.push_back(kvxtool::Sha256Hex(s.objects[k].data(), s.objects[k].size()));
  return h;
}

std::vector<uint32_t> Counting(size_t n) {
  std::vector<uint32_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint32_t>(i);
  return v;
}

// ffprobe reads a finished fragmented recording without a word, and every
// packet is the object recorded: its times, its sync flag and its bytes.
void ExpectFragmentedPackets(const std::string& file,
                             const std::vector<isowrite::RecStream>& streams, uint32_t frames) {
  EXPECT_EQ(Probe(file), "");
  std::vector<std::vector<isotest::ProbePacket>> got(streams.size());
  for (const isotest::ProbePacket& p : isotest::ProbePackets(file, false)) {
    ASSERT_GE(p.stream, 0);
    ASSERT_LT(static_cast<size_t>(p.stream), streams.size());
    got[p.stream].push_back(p);
  }
  for (size_t s = 0; s < streams.size(); ++s) {
    ASSERT_EQ(got[s].size(), std::min<size_t>(frames, streams[s].objects.size())) << "stream " << s;
    for (size_t k = 0; k < got[s].size(); ++k) {
      SCOPED_TRACE("stream " + std::to_string(s) + " packet " + std::to_string(k));
      const isotest::ProbePacket& p = got[s][k];
      const KvxIsoObjectInfo& d = streams[s].described[k];
      EXPECT_EQ(p.dts, d.decodeTime);
      EXPECT_EQ(p.pts, d.presentationTime);
      EXPECT_EQ(p.duration, d.duration);
      EXPECT_TRUE(p.key);
      EXPECT_EQ(p.size, streams[s].objects[k].size());
      EXPECT_EQ(p.sha256,
                kvxtool::Sha256Hex(streams[s].objects[k].data(), streams[s].objects[k].size()));
    }
  }
}

}  // namespace

// A recorder writes a fragmented MP4 (MJPEG and PCM made by ffmpeg) through
// a write ring at 50 frames a second while a follower reads it through a
// read ring: the follower takes frames while the recording goes on, every
// object once, in order and byte-exact, and ends by itself after the close;
// ffprobe reads the finished file as recorded. A copy taken mid-recording
// (a writer gone) is followed until the time-out and gives every frame it
// holds; a follower started after the end reads the file as any closed one.
TEST(IsoWriteFragmented, FollowerReadsTheRecordingAsItGrows) {
  ISO_REQUIRE_FFMPEG();
  isotest::TempDir dir;
  std::vector<isowrite::RecStream> streams = RawStreams(dir.path("."), "160x120", 2);
  ASSERT_EQ(streams[0].objects.size(), 50u);
  const std::string file = dir.path("live.mp4"), copy = dir.path("abandoned.mp4");
  std::atomic<uint32_t> seen{0};
  bool seenWhileRecording = false;
  isowrite::RecOptions o;
  o.mode = isowrite::RecMode::kRing;
  o.frames = 50;
  o.formatOption = KVX_ISOMEDIA_OPTION_FRAGMENTED | KVX_ISOMEDIA_OPTION_FRAGMENT_FRAMES(5);
  // A small ring writes its data in small chunks: a few frames at a time.
  o.ringSize = 64u << 10;
  o.delayMs = 20;
  o.afterFrame = [&](uint32_t f) {
    if (f != 30) return;
    // Frames of fragments written reach the follower before the close.
    for (int i = 0; i < 1000 && seen.load() < 10; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seenWhileRecording = seen.load() >= 10;
    isotest::WriteFile(copy, isotest::ReadFile(file));
  };
  Followed followed;
  std::thread follower([&] { followed = FollowRecording(file, 10000, &seen); });
  isowrite::RecResult r = isowrite::Record(file, streams, o);
  follower.join();
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.lastError, 0);
  EXPECT_EQ(r.close, 0);
  ASSERT_TRUE(followed.opened);
  EXPECT_TRUE(seenWhileRecording);
  EXPECT_TRUE(followed.lastError == 0 || followed.lastError == KVX_ERR_READ) << followed.lastError;
  for (size_t s = 0; s < streams.size(); ++s) {
    SCOPED_TRACE("stream " + std::to_string(s));
    EXPECT_EQ(followed.index[s], Counting(50));
    EXPECT_EQ(followed.sha[s], Hashes(streams[s], 50));
  }
  ExpectFragmentedPackets(file, streams, 50);
  std::vector<uint8_t> bytes = isotest::ReadFile(file);
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 12), "ftypisom");

  // Started after the end: the frames at once, without waiting for the
  // time-out, as a plain read gives them.
  const auto start = std::chrono::steady_clock::now();
  Followed late = FollowRecording(file, 30000, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(late.sha, followed.sha);
  EXPECT_EQ(isotest::RingHashes(file, 1u << 20), followed.sha);

  // The copy's writer is gone: followed until the time-out, it gives every
  // frame its fragments hold, a prefix of the recording.
  Followed abandoned = FollowRecording(copy, 300, nullptr);
  ASSERT_TRUE(abandoned.opened);
  isotest::IsoOpen plain(copy);
  ASSERT_TRUE(plain.ok());
  EXPECT_GE(abandoned.frames, 10u);
  EXPECT_EQ(abandoned.frames, plain.info().word0);
  for (size_t s = 0; s < streams.size(); ++s) {
    SCOPED_TRACE("stream " + std::to_string(s));
    EXPECT_EQ(abandoned.sha[s], Hashes(streams[s], abandoned.sha[s].size()));
    EXPECT_EQ(abandoned.index[s], Counting(abandoned.sha[s].size()));
  }
  // ffprobe too reads it up to its last fragment (its mdat runs to the end).
  ExpectFragmentedPackets(copy, streams, abandoned.frames);
}

// Written plainly (KVX_Write), a fragmented recording holds the same
// packets; each fragment is written once its frames are in the file.
TEST(IsoWriteFragmented, PlainWritingMakesTheSamePackets) {
  ISO_REQUIRE_FFMPEG();
  isotest::TempDir dir;
  std::vector<isowrite::RecStream> streams = RawStreams(dir.path("."), "160x120", 2);
  const std::string file = dir.path("plain.mp4");
  isowrite::RecOptions o;
  o.mode = isowrite::RecMode::kPlain;
  o.frames = 50;
  o.formatOption = KVX_ISOMEDIA_OPTION_FRAGMENTED | KVX_ISOMEDIA_OPTION_FRAGMENT_FRAMES(7);
  isowrite::RecResult r = isowrite::Record(file, streams, o);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.refusedWrites, 0u);
  EXPECT_EQ(r.close, 0);
  ExpectFragmentedPackets(file, streams, 50);
  // A fragmented recording keeps no journal: refused at the open.
  o.formatOption |= KVX_ISOMEDIA_OPTION_JOURNAL;
  EXPECT_FALSE(isowrite::Record(dir.path("journal.mp4"), streams, o).opened);
  struct stat st {};
  EXPECT_NE(::stat(dir.path("journal.mp4.kvxjournal").c_str(), &st), 0);
}

// A recording whose fragments outgrow their area (1 MiB, one fragment a
// frame): the fragments stop while it records, and its close writes the rest
// as one moof behind the data; a plain reader and a follower then read every
// frame.
TEST(IsoWriteFragmented, FragmentsBeyondTheAreaAreWrittenAtTheClose) {
  isotest::TempDir dir;
  constexpr uint32_t kFrames = 6000;
  std::vector<isowrite::RecStream> streams(2);
  streams[0].info.handler = KVX_FOURCC('v', 'i', 'd', 'e');
  streams[0].info.timescale = 50;
  streams[0].info.width = 16;
  streams[0].info.height = 16;
  streams[0].entry = isowrite::VisualEntry("jpeg", 16, 16);
  streams[1].info.handler = KVX_FOURCC('m', 'e', 't', 'a');
  streams[1].info.timescale = 1000;
  streams[1].entry = isowrite::VisualEntry("mett", 0, 0);
  for (uint32_t f = 0; f < kFrames; ++f) {
    for (uint32_t s = 0; s < 2; ++s) {
      std::vector<uint8_t> bytes(8 + f % 13 + s, static_cast<uint8_t>(f * 7 + s));
      bytes[0] = static_cast<uint8_t>(f >> 8);
      bytes[1] = static_cast<uint8_t>(f);
      streams[s].objects.push_back(bytes);
      KvxIsoObjectInfo d{};
      d.decodeTime = d.presentationTime = s == 0 ? f : f * 20;
      d.duration = s == 0 ? 1 : 20;
      d.flags = KVX_ISOMEDIA_OBJECT_SYNC;
      streams[s].described.push_back(d);
    }
  }
  const std::string file = dir.path("long.mp4");
  isowrite::RecOptions o;
  o.mode = isowrite::RecMode::kPlain;
  o.frames = kFrames;
  o.formatOption = KVX_ISOMEDIA_OPTION_FRAGMENTED | KVX_ISOMEDIA_OPTION_FRAGMENT_FRAMES(1) |
                   KVX_ISOMEDIA_OPTION_FRAGMENT_AREA_MIB(1);
  uint32_t framesBeforeClose = 0;
  o.afterFrame = [&](uint32_t f) {
    if (f + 1 != kFrames) return;
    isotest::IsoOpen growing(file);
    framesBeforeClose = growing.ok() ? growing.info().word0 : 0;
  };
  isowrite::RecResult r = isowrite::Record(file, streams, o);
  ASSERT_TRUE(r.opened);
  EXPECT_EQ(r.refusedWrites, 0u);
  EXPECT_EQ(r.close, 0);
  // About 200 bytes a fragment: the area held some 5000 frames.
  EXPECT_GT(framesBeforeClose, 4000u);
  EXPECT_LT(framesBeforeClose, kFrames - 1);
  isotest::IsoOpen closed(file);
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed.info().word0, kFrames);
  std::vector<std::vector<isotest::ListedObject>> listed = closed.list();
  ASSERT_EQ(listed.size(), 2u);
  for (uint32_t s = 0; s < 2; ++s) {
    ASSERT_EQ(listed[s].size(), kFrames);
    std::vector<std::string> want = Hashes(streams[s], kFrames), got;
    for (const isotest::ListedObject& l : listed[s]) got.push_back(l.sha256);
    EXPECT_EQ(got, want) << "stream " << s;
  }
  Followed late = FollowRecording(file, 1000, nullptr);
  EXPECT_EQ(late.frames, kFrames);
  EXPECT_EQ(late.sha[0], Hashes(streams[0], kFrames));
}
