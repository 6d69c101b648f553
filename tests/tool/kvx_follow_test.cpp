// Play while recording: kvx record writes a growing kxf file through a write
// ring while kvx read --follow, another process, reads it through a read ring.
// Every frame must arrive once, in order and byte-exact (CRC-32 in the user
// words), and the follower must end by itself: at the recorder's close, after
// its time-out when the recorder was killed, at once on a closed file. The
// same with a fragmented MP4 recorded from an MP4 that ffmpeg makes, checked
// against ffprobe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tool/kvx_run.h"

namespace {

using kvxtest::Outcome;
using kvxtest::ReadAll;

const std::string kKvx = std::string(KVX_TEST_BIN_DIR) + "/kvx";

std::string Json(const std::string& json, const std::string& key) {
  std::regex value("\"" + key + "\":(-?[0-9.eE+]+|true|false|\"[^\"]*\")");
  std::smatch m;
  if (!std::regex_search(json, m, value)) return "";
  std::string found = m[1];
  if (found.size() >= 2 && found.front() == '"') found = found.substr(1, found.size() - 2);
  return found;
}

uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

// Version and frame count of a kxf file's header, as they stand now.
struct HeaderNow {
  uint32_t version = 0;
  uint32_t frames = 0;
};
HeaderNow ReadHeader(const std::string& file) {
  std::string s = ReadAll(file).substr(0, 64);
  HeaderNow h;
  if (s.size() < 64) return h;
  h.version = static_cast<uint8_t>(s[4]) | static_cast<uint8_t>(s[5]) << 8;
  h.frames = Le32(s, 16);
  return h;
}

class KvxFollow : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvx_follow_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* sub : {"/rec", "/fol", "/run"})
      ASSERT_EQ(mkdir((dir_ + sub).c_str(), 0700), 0);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  kvxtest::Child Start(const std::vector<std::string>& args, const char* io) {
    kvxtest::RunOptions options;
    options.timeoutSeconds = 60;
    return kvxtest::Start(kKvx, args, dir_ + io, options);
  }
  Outcome Run(const std::vector<std::string>& args) { return kvxtest::Finish(Start(args, "/run")); }
  // Waits until the file exists with a header (the recorder has opened it).
  void WaitForFile(const std::string& file) {
    for (int i = 0; i < 2000 && ReadHeader(file).version == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The digest of the CRC-32s `kvx read --verify` computes of the file now.
  std::string ClosedDigest(const std::string& file) {
    Outcome r = Run({"read", file, "--verify", "--json", "-q"});
    EXPECT_EQ(r.status, 0) << r.err;
    return Json(r.out, "digest");
  }

  std::string dir_;
};

TEST_F(KvxFollow, FollowerReadsEveryFrameOfARecordingAsItGrowsAndEndsAtItsClose) {
  const std::string file = dir_ + "/live.kxf";
  kvxtest::Child recorder =
      Start({"record", file, "--frames", "50", "--rate", "50", "--streams", "3", "--object-size",
             "3000", "--every-frames", "2", "--json", "-q"},
            "/rec");
  WaitForFile(file);
  // The recorder has just begun: the follower meets a file still open for writing.
  EXPECT_EQ(ReadHeader(file).version, 2u);
  kvxtest::Child follower = Start({"read", file, "--follow", "--verify", "--json", "-q"}, "/fol");
  Outcome rec = kvxtest::Finish(recorder);
  Outcome fol = kvxtest::Finish(follower);
  ASSERT_EQ(rec.status, 0) << rec.err;
  ASSERT_EQ(fol.status, 0) << fol.err << fol.out;
  EXPECT_EQ(Json(fol.out, "frames"), "50");
  EXPECT_EQ(Json(fol.out, "recording"), "closed");
  EXPECT_EQ(Json(fol.out, "stamped_frames"), "50");
  EXPECT_EQ(Json(fol.out, "verified"), "true");
  // The closed file is today's layout, and holds what the follower read.
  EXPECT_EQ(ReadHeader(file).version, 1u);
  EXPECT_EQ(Json(fol.out, "digest"), ClosedDigest(file));
}

TEST_F(KvxFollow, FollowerOfAKilledRecorderEndsAfterItsTimeOutWithEveryPublishedFrame) {
  const std::string file = dir_ + "/killed.kxf";
  kvxtest::Child recorder =
      Start({"record", file, "--frames", "100000", "--rate", "100", "--streams", "3",
             "--object-size", "2000", "--every-frames", "1", "-q"},
            "/rec");
  WaitForFile(file);
  kvxtest::Child follower = Start(
      {"read", file, "--follow", "--verify", "--follow-timeout", "400", "--json", "-q"}, "/fol");
  for (int i = 0; i < 3000 && ReadHeader(file).frames < 20; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kill(recorder.pid, SIGKILL);
  Outcome rec = kvxtest::Finish(recorder);
  EXPECT_EQ(rec.signal, SIGKILL);
  Outcome fol = kvxtest::Finish(follower);
  ASSERT_EQ(fol.status, 0) << fol.err << fol.out;
  const HeaderNow h = ReadHeader(file);
  EXPECT_EQ(h.version, 2u);  // never closed
  EXPECT_GE(h.frames, 20u);
  EXPECT_EQ(Json(fol.out, "frames"), std::to_string(h.frames));
  EXPECT_EQ(Json(fol.out, "recording").rfind("unfinished", 0), 0u) << fol.out;
  // Read again as what it holds, the abandoned file gives the same frames.
  EXPECT_EQ(Json(fol.out, "digest"), ClosedDigest(file));
}

TEST_F(KvxFollow, FollowerOfAClosedRecordingReadsItAsAnyClosedFile) {
  const std::string file = dir_ + "/done.kxf";
  Outcome rec = Run({"record", file, "--frames", "30", "--rate", "0", "--streams", "2",
                     "--object-size", "1000", "-q"});
  ASSERT_EQ(rec.status, 0) << rec.err;
  const auto start = std::chrono::steady_clock::now();
  Outcome fol = Run({"read", file, "--follow", "--verify", "--json", "-q"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(fol.status, 0) << fol.err;
  EXPECT_EQ(Json(fol.out, "frames"), "30");
  EXPECT_EQ(Json(fol.out, "recording"), "closed");
  EXPECT_EQ(Json(fol.out, "digest"), ClosedDigest(file));
  // No time-out is waited for on a closed file (the default is 10 s).
  EXPECT_LT(seconds, 8.0);
  Outcome play = Run({"play", file, "--follow", "--json", "-q"});
  ASSERT_EQ(play.status, 0) << play.err;
  EXPECT_EQ(Json(play.out, "frames"), "30");
  EXPECT_EQ(Json(play.out, "recording"), "closed");
}

TEST_F(KvxFollow, RecordFromAnotherFileRecordsItsFramesByteForByte) {
  const std::string source = dir_ + "/source.kxf", copy = dir_ + "/copy.kxf";
  ASSERT_EQ(Run({"gen", source, "--frames", "20", "--streams", "2", "--object-size", "5000", "-q"})
                .status,
            0);
  Outcome rec = Run({"record", copy, "--from", source, "--rate", "0", "--json", "-q"});
  ASSERT_EQ(rec.status, 0) << rec.err;
  EXPECT_EQ(Json(rec.out, "frames"), "20");
  EXPECT_EQ(Json(rec.out, "streams"), "2");
  EXPECT_EQ(ClosedDigest(copy), ClosedDigest(source));
}

// ffprobe's packets of an MP4, one line each (stream, pts, dts, size, key
// flag, SHA-256 of the bytes), sorted by stream and decode time; stderr
// (warnings) in *warnings.
std::vector<std::string> ProbePackets(const std::string& file, std::string* warnings) {
  const std::string err = file + ".probe-err";
  const std::string command =
      "ffprobe -v error -show_data_hash sha256 -show_entries "
      "packet=stream_index,pts,dts,size,flags,data_hash -of flat '" +
      file + "' 2> '" + err + "'";
  std::string text;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) != 0;) text.append(buffer, n);
    pclose(p);
  }
  *warnings = ReadAll(err);
  std::map<int, std::map<std::string, std::string>> packets;
  std::regex field(R"(packets\.packet\.([0-9]+)\.([a-z_]+)=\"?([^"]*)\"?)");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, field)) packets[std::stoi(m[1])][m[2]] = m[3];
  }
  std::vector<std::pair<std::pair<int, long long>, std::string>> keyed;
  for (auto& [index, f] : packets) {
    // The discard flag (D) is ffmpeg's reading of the edit list, which it
    // applies to progressive files only; the key flag is the sample's.
    const std::string key = f["flags"].substr(0, 1);
    keyed.push_back({{std::stoi(f["stream_index"]), std::stoll(f["dts"])},
                     f["stream_index"] + "," + f["pts"] + "," + f["dts"] + "," + f["size"] + "," +
                         key + "," + f["data_hash"]});
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> lines;
  for (auto& k : keyed) lines.push_back(k.second);
  return lines;
}

// kvx record OUT.mp4 --from SRC records SRC's frames (H.264 with B-frames and
// AAC, made by ffmpeg) at 50 frames a second as a fragmented MP4, while kvx
// read --follow, started before the file exists, reads it as it grows and
// ends at the recorder's close; ffprobe reads the recording without a word,
// with the source's packets. A follower started after the end ends at once.
TEST_F(KvxFollow, FollowerReadsAFragmentedMp4AsItIsRecorded) {
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0 ||
      std::system("ffprobe -version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "ffmpeg and ffprobe are needed (scripts/install-deps.sh)";
  const std::string source = dir_ + "/source.mp4", live = dir_ + "/live.mp4";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i "
                         "testsrc=size=160x120:rate=25:duration=2 -f lavfi -i "
                         "sine=frequency=440:sample_rate=48000:duration=2 -c:v libx264 -preset "
                         "ultrafast -pix_fmt yuv420p -g 10 -bf 2 -c:a aac '" +
                         source + "'")
                            .c_str()),
            0);
  kvxtest::Child follower = Start({"read", live, "--follow", "--json", "-q"}, "/fol");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Outcome rec = Run({"record", live, "--from", source, "--rate", "50", "--ring-size", "65536",
                     "--every-frames", "5", "--json", "-q"});
  Outcome fol = kvxtest::Finish(follower);
  ASSERT_EQ(rec.status, 0) << rec.err;
  ASSERT_EQ(fol.status, 0) << fol.err << fol.out;
  EXPECT_EQ(Json(rec.out, "frames"), "50");
  EXPECT_EQ(Json(fol.out, "format"), "isomedia");
  EXPECT_EQ(Json(fol.out, "frames"), "50");
  EXPECT_EQ(Json(fol.out, "recording"), "closed");
  EXPECT_EQ(Json(fol.out, "bytes"), Json(rec.out, "bytes"));
  std::string warnings, sourceWarnings;
  const std::vector<std::string> got = ProbePackets(live, &warnings);
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(got.size(), 50u + 95u);  // pictures and AAC packets
  EXPECT_EQ(got, ProbePackets(source, &sourceWarnings));

  const auto start = std::chrono::steady_clock::now();
  Outcome late = Run({"read", live, "--follow", "--json", "-q"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(late.status, 0) << late.err;
  EXPECT_EQ(Json(late.out, "frames"), "50");
  EXPECT_EQ(Json(late.out, "recording"), "closed");
  EXPECT_LT(seconds, 8.0);  // no time-out waited for (the default is 10 s)
}

}  // namespace
