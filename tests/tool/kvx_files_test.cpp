// kvx and the user's files: every refused or failed command exits with its
// status and one line on standard error and leaves every file of its folder
// as it was; interrupted and out-of-space writes leave the target untouched;
// names with quotes, spaces and shell syntax are only names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tool/kvx_run.h"

namespace {

using kvxtest::Changed;
using kvxtest::Outcome;
using kvxtest::ReadAll;
using kvxtest::RunOptions;
using kvxtest::Snapshot;
using kvxtest::Take;
using kvxtest::WriteAll;

const std::string kKvx = std::string(KVX_TEST_BIN_DIR) + "/kvx";

uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// An ISO media box: 32-bit big-endian size, type, body.
std::string Box(const char* type, const std::string& body) {
  const uint32_t size = static_cast<uint32_t>(8 + body.size());
  std::string box;
  for (int i = 3; i >= 0; --i) box += static_cast<char>(size >> (8 * i));
  return box + type + body;
}

// The lines of a text, without their line ends.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class KvxFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvx_files_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    work_ = root_ + "/work";
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
  }
  void TearDown() override {
    std::string command = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  // Runs kvx in the work folder.
  Outcome Kvx(const std::vector<std::string>& args, RunOptions options = {}) {
    if (options.cwd.empty()) options.cwd = work_;
    return kvxtest::Finish(kvxtest::Start(kKvx, args, root_, options));
  }
  void Gen(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"gen", name, "--plain"});
    Outcome o = Kvx(args);
    ASSERT_EQ(o.status, 0) << o.err;
  }
  std::string Work(const std::string& name) const { return work_ + "/" + name; }

  // The work folder's files of the table: whole, damaged and special. The
  // two samples are written by kvx once and copied byte for byte after that.
  void MakeFixtures() {
    static std::string a, b;
    if (a.empty()) {
      Gen("a.kxf", {"--frames", "10", "--streams", "2", "--object-size", "1000", "--seed", "1"});
      Gen("b.kxf", {"--frames", "6", "--streams", "2", "--object-size", "1000", "--seed", "2"});
      a = ReadAll(Work("a.kxf"));
      b = ReadAll(Work("b.kxf"));
    }
    WriteAll(Work("a.kxf"), a);
    WriteAll(Work("b.kxf"), b);
    ASSERT_GT(a.size(), 3000u);
    WriteAll(Work("trunc.kxf"), a.substr(0, 3000));
    std::string flipped = a;
    flipped[9] ^= 1;  // the stream count: the header's CRC no longer checks
    WriteAll(Work("flipped.kxf"), flipped);
    std::string badIndex = a;
    badIndex[Le32(a, 24) + 2] ^= 0x40;  // a byte of the index
    WriteAll(Work("badcrc.kxf"), badIndex);
    std::string unfinished = a;
    PutLe32(unfinished, 40, 0);  // flags: not final, with a header CRC that checks
    PutLe32(unfinished, 60, kvxtest::Crc32(unfinished.substr(0, 60)));
    WriteAll(Work("unfinished.kxf"), unfinished);
    WriteAll(Work("text.txt"), "not a kxf file\n");
    // MP4 files the isomedia provider refuses: no moov; a moov whose first
    // child runs past it; a moov that runs past the end of the file.
    const std::string ftyp = Box("ftyp", std::string("isom\0\0\2\0isomiso2", 16));
    WriteAll(Work("nomoov.mp4"), ftyp + Box("free", ""));
    std::string child = Box("mvhd", std::string(100, '\0'));
    WriteAll(Work("badchild.mp4"), ftyp + Box("moov", child.substr(0, 40)));
    std::string moov = Box("moov", "");
    moov[2] = 1;  // 264 bytes, of which the file holds 8
    WriteAll(Work("short.mp4"), ftyp + moov);
    // WAV files the wave provider refuses: a fmt chunk that runs past the
    // end of the file; a fmt chunk and no data chunk.
    const std::string fmt("fmt \x10\0\0\0\1\0\2\0\x80\xbb\0\0\0\xee\2\0\4\0\x10\0", 24);
    WriteAll(Work("badfmt.wav"), std::string("RIFF\0\0\0\0WAVE", 12) + fmt.substr(0, 20));
    WriteAll(Work("nodata.wav"), std::string("RIFF\0\0\0\0WAVE", 12) + fmt);
    ASSERT_EQ(symlink("a.kxf", Work("link.kxf").c_str()), 0);
    ASSERT_EQ(link(Work("a.kxf").c_str(), Work("hard.kxf").c_str()), 0);
    ASSERT_EQ(mkdir(Work("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(Work("pipe").c_str(), 0644), 0);
  }

  std::string root_;
  std::string work_;
};

// Each case runs in a fresh folder of fixtures; only the files it names as
// changed may differ afterwards, and a failure is exactly one line.
TEST_F(KvxFiles, EveryCommandSaysWhatFailedInOneLineAndTouchesNothingElse) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string line;  // the whole of standard error; "" for none
    std::set<std::string> changed = {};
  } cases[] = {
      // Damaged kxf files: the provider's reason, never read as raw.
      {{"info", "trunc.kxf"}, 1, "kvx info: trunc.kxf: damaged kxf file: index outside the file"},
      {{"read", "trunc.kxf"}, 1, "kvx read: trunc.kxf: damaged kxf file: index outside the file"},
      {{"read", "--verify", "badcrc.kxf"},
       1,
       "kvx read: badcrc.kxf: damaged kxf file: index CRC mismatch"},
      {{"copy", "badcrc.kxf", "c.kxf"},
       1,
       "kvx copy: badcrc.kxf: damaged kxf file: index CRC mismatch"},
      {{"info", "flipped.kxf"},
       1,
       "kvx info: flipped.kxf: damaged kxf file: its header is damaged"},
      {{"info", "unfinished.kxf"},
       1,
       "kvx info: unfinished.kxf: damaged kxf file: not finished by its writer"},
      {{"play", "a.kxf", "unfinished.kxf"},
       1,
       "kvx play: unfinished.kxf: does not open for playing: not finished by its writer"},
      // Damaged MP4 files: the isomedia provider's reason, naming the box.
      {{"info", "nomoov.mp4"},
       1,
       "kvx info: nomoov.mp4: damaged MP4 or QuickTime file: file: no moov"},
      {{"read", "badchild.mp4"},
       1,
       "kvx read: badchild.mp4: damaged MP4 or QuickTime file: mvhd: size past the end of its "
       "parent"},
      {{"packets", "short.mp4"},
       1,
       "kvx packets: short.mp4: damaged MP4 or QuickTime file: moov: size past the end of the "
       "file"},
      {{"read", "--format", "raw", "short.mp4"}, 0, ""},
      // Damaged WAV files: the wave provider's reason.
      {{"info", "badfmt.wav"},
       1,
       "kvx info: badfmt.wav: damaged WAV file: fmt chunk past the end of the file"},
      {{"read", "nodata.wav"},
       1,
       "kvx read: nodata.wav: damaged WAV file: ends before the data chunk"},
      // kvx packets takes MP4 and QuickTime files only, and fails as the others do.
      {{"packets", "a.kxf"},
       1,
       "kvx packets: a.kxf: not an MP4 or QuickTime file (no ftyp, moov or mdat box at its "
       "start); kvx packets lists the objects of MP4 and QuickTime files"},
      {{"packets", "pipe"}, 1, "kvx packets: pipe: is a FIFO, not a regular file"},
      {{"packets", "missing.mp4"},
       1,
       "kvx packets: missing.mp4: does not open: No such file or directory"},
      {{"packets"}, 2, "kvx packets: FILE is required"},
      // Raw only when asked for, or for a file no provider recognises.
      {{"read", "--format", "raw", "trunc.kxf"}, 0, ""},
      {{"info", "text.txt"}, 0, ""},
      {{"info", "--format", "kxf", "text.txt"},
       1,
       "kvx info: text.txt: not a kxf file (no kxf header); give a kxf file"},
      {{"copy", "text.txt", "c.kxf"},
       1,
       "kvx copy: text.txt: not a kxf file (no kxf header); give a kxf file"},
      {{"read", "--verify", "text.txt"},
       2,
       "kvx read: text.txt: --verify needs a kxf file (CRC-32 in the user words)"},
      // A file is never copied onto itself, under any of its names.
      {{"copy", "a.kxf", "a.kxf"},
       1,
       "kvx copy: a.kxf: is the same file as a.kxf; a file is not copied onto itself"},
      {{"copy", "a.kxf", "link.kxf"},
       1,
       "kvx copy: link.kxf: is the same file as a.kxf; a file is not copied onto itself"},
      {{"copy", "a.kxf", "hard.kxf"},
       1,
       "kvx copy: hard.kxf: is the same file as a.kxf; a file is not copied onto itself"},
      {{"copy", "link.kxf", "a.kxf"},
       1,
       "kvx copy: a.kxf: is the same file as link.kxf; a file is not copied onto itself"},
      // Special files are refused at once, with their kind.
      {{"info", "sub"}, 1, "kvx info: sub: is a directory, not a regular file"},
      {{"info", "pipe"}, 1, "kvx info: pipe: is a FIFO, not a regular file"},
      {{"read", "pipe"}, 1, "kvx read: pipe: is a FIFO, not a regular file"},
      {{"copy", "pipe", "c.kxf"}, 1, "kvx copy: pipe: is a FIFO, not a regular file"},
      {{"play", "a.kxf", "sub"}, 1, "kvx play: sub: is a directory, not a regular file"},
      {{"info", "/dev/null"}, 1, "kvx info: /dev/null: is a character device, not a regular file"},
      {{"gen", "sub"}, 1, "kvx gen: sub: is a directory, not a regular file"},
      {{"gen", "pipe"}, 1, "kvx gen: pipe: is a FIFO, not a regular file"},
      {{"copy", "a.kxf", "sub"}, 1, "kvx copy: sub: is a directory, not a regular file"},
      // The system's reason.
      {{"info", "missing.kxf"},
       1,
       "kvx info: missing.kxf: does not open: No such file or directory"},
      {{"play", "a.kxf", "missing.kxf"},
       1,
       "kvx play: missing.kxf: does not open: No such file or directory"},
      {{"gen", "nodir/x.kxf"},
       1,
       "kvx gen: nodir/x.kxf: cannot create a file in nodir: No such file or directory"},
      // Usage errors: status 2, with the subcommand.
      {{"gen", "x.kxf", "--frames", "abc"}, 2, "kvx gen: --frames: 'abc' is not a whole number"},
      {{"gen", "x.kxf", "--frames", "-1"}, 2, "kvx gen: --frames: '-1' is not a whole number"},
      {{"gen", "x.kxf", "--seed", "-1"}, 2, "kvx gen: --seed: '-1' is not a whole number"},
      {{"gen", "x.kxf", "--streams", "11"}, 2, "kvx gen: --streams: 11 is out of range 1 to 10"},
      {{"gen", "x.kxf", "--object-size", "100000", "--ring-size", "65536"},
       2,
       "kvx gen: x.kxf: a ring of 65536 bytes is too small for frames of 3 x 100000 bytes; give "
       "--ring-size"},
      {{"gen"}, 2, "kvx gen: OUT is required"},
      {{"read", "a.kxf", "--frames", "11"},
       2,
       "kvx read: a.kxf: --frames 11 asks for more than the 10 frames the file holds"},
      {{"read", "a.kxf", "--ring-size", "1"},
       2,
       "kvx read: --ring-size: 1 is out of range 65536 to 2147483647"},
      {{"read", "a.kxf", "--sync", "--async"}, 2, "kvx read: --sync excludes --async"},
      {{"play", "a.kxf", "--preload", "x"}, 2, "kvx play: --preload: 'x' is not a whole number"},
      // Outputs replace their target, and only it, once they are complete.
      {{"gen", "a.kxf", "--frames", "3", "--object-size", "100"}, 0, "", {"a.kxf"}},
      {{"gen", "link.kxf", "--frames", "3", "--object-size", "100"}, 0, "", {"a.kxf"}},
      {{"--quiet", "gen", "q.kxf", "--frames", "2", "--plain"}, 0, "", {"q.kxf"}},
      {{"copy", "a.kxf", "b.kxf"}, 0, "", {"b.kxf"}},
      {{"copy", "b.kxf", "new.kxf", "--sync"}, 0, "", {"new.kxf"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    ASSERT_EQ(std::system(("rm -rf '" + work_ + "' && mkdir '" + work_ + "'").c_str()), 0);
    MakeFixtures();
    Snapshot before = Take(work_);
    Outcome o = Kvx(c.args);
    EXPECT_FALSE(o.timedOut);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.err, c.line.empty() ? "" : c.line + "\n");
    if (c.status == 0) {
      EXPECT_FALSE(o.out.empty());
    }
    EXPECT_EQ(Changed(before, Take(work_)), c.changed);
  }
}

// A replaced target holds the new content and keeps its mode; a link to it
// stays a link.
TEST_F(KvxFiles, AReplacedTargetKeepsItsModeAndItsLinks) {
  MakeFixtures();
  ASSERT_EQ(chmod(Work("b.kxf").c_str(), 0640), 0);
  Outcome o = Kvx({"copy", "a.kxf", "b.kxf", "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  struct stat st {};
  ASSERT_EQ(stat(Work("b.kxf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  Outcome source = Kvx({"read", "--verify", "--json", "a.kxf"});
  Outcome copy = Kvx({"read", "--verify", "--json", "b.kxf"});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_NE(copy.out.find("\"frames\":10,"), std::string::npos) << copy.out;
  size_t digest = source.out.find("\"digest\":");
  ASSERT_NE(digest, std::string::npos) << source.out;
  EXPECT_NE(copy.out.find(source.out.substr(digest, 20)), std::string::npos) << copy.out;

  ASSERT_EQ(Kvx({"gen", "link.kxf", "--frames", "4", "--object-size", "64"}).status, 0);
  struct stat link {};
  ASSERT_EQ(lstat(Work("link.kxf").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  Outcome info = Kvx({"info", "--json", "a.kxf"});
  EXPECT_NE(info.out.find("\"frames\":4,"), std::string::npos) << info.out;
  // The hard link still holds the old file.
  Outcome old = Kvx({"info", "--json", "hard.kxf"});
  EXPECT_NE(old.out.find("\"frames\":10,"), std::string::npos) << old.out;
}

// SIGINT or SIGTERM in the middle of writing leaves the target as it was and
// no temporary file behind.
TEST_F(KvxFiles, InterruptedWritesLeaveTheTargetAsItWas) {
  Gen("out.kxf", {"--frames", "4", "--streams", "1", "--object-size", "100"});
  Gen("big.kxf", {"--frames", "256", "--streams", "1", "--object-size", "65536"});
  struct Case {
    std::vector<std::string> args;
    int signal;
  } cases[] = {
      {{"gen", "out.kxf", "--frames", "1000000", "--streams", "1", "--object-size", "65536"},
       SIGINT},
      {{"gen", "out.kxf", "--frames", "1000000", "--plain", "--object-size", "65536"}, SIGTERM},
      {{"copy", "big.kxf", "out.kxf"}, SIGINT},
      {{"copy", "big.kxf", "out.kxf", "--sync"}, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back() + " signal " + std::to_string(c.signal));
    Snapshot before = Take(work_);
    RunOptions options;
    options.cwd = work_;
    // The generating cases would write 65 GB if the signal never came.
    options.fileSizeLimit = 1u << 30;
    kvxtest::Child child = kvxtest::Start(kKvx, c.args, root_, options);
    // Wait until the temporary file holds the first frames.
    bool writing = false;
    for (int i = 0; i < 200000 && !writing; ++i) {
      writing = kvxtest::SizeOfFirst(work_, ".out.kxf.kvx-") >= 65536;
      if (!writing) usleep(50);
    }
    EXPECT_TRUE(writing) << "the temporary file never grew";
    kill(child.pid, c.signal);
    Outcome o = kvxtest::Finish(child);
    EXPECT_EQ(o.signal, c.signal) << "status " << o.status << ": " << o.err;
    EXPECT_EQ(Changed(before, Take(work_)), std::set<std::string>{});
  }
}

// A write beyond the file-size limit fails in one line with the system's
// reason, and leaves the target as it was.
TEST_F(KvxFiles, AWriteBeyondTheFileSizeLimitLeavesTheTargetAsItWas) {
  Gen("out.kxf", {"--frames", "4", "--streams", "1", "--object-size", "100"});
  Gen("src.kxf", {"--frames", "40", "--streams", "2", "--object-size", "65536"});
  const std::vector<std::string> cases[] = {
      {"gen", "out.kxf", "--frames", "40", "--object-size", "65536", "--ring-size", "1048576"},
      {"gen", "out.kxf", "--frames", "40", "--object-size", "65536", "--plain"},
      {"copy", "src.kxf", "out.kxf", "--ring-size", "1048576"},
      {"copy", "src.kxf", "out.kxf", "--sync", "--ring-size", "1048576"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string label;
    for (const std::string& a : args) label += a + " ";
    SCOPED_TRACE(label);
    Snapshot before = Take(work_);
    RunOptions options;
    options.fileSizeLimit = 512 * 1024;
    Outcome o = Kvx(args, options);
    EXPECT_EQ(o.status, 1) << o.err;
    std::vector<std::string> lines = Lines(o.err);
    ASSERT_EQ(lines.size(), 1u) << o.err;
    EXPECT_EQ(lines[0].rfind("kvx " + args[0] + ": out.kxf: write failure", 0), 0u) << o.err;
    EXPECT_EQ(lines[0].substr(lines[0].size() - 16), ": File too large") << o.err;
    EXPECT_EQ(Changed(before, Take(work_)), std::set<std::string>{});
  }
}

// Quotes, spaces and shell syntax in names reach the files as they stand and
// run nothing.
TEST_F(KvxFiles, NamesWithQuotesSpacesAndShellSyntaxAreOnlyNames) {
  const std::string one = "it's \"one\" $(touch pwned) `touch pwned2`; touch pwned3 &.kxf";
  const std::string two = "two $(rm -rf ..) 'x' \\ y.kxf";
  struct Case {
    std::vector<std::string> args;
    const std::string& named;  // in the summary
  } cases[] = {
      {{"gen", one, "--frames", "5", "--streams", "2", "--object-size", "700"}, one},
      {{"gen", two, "--frames", "3", "--streams", "2", "--object-size", "700", "--plain"}, two},
      {{"info", one}, one},
      {{"read", "--verify", one}, one},
      {{"copy", one, two}, two},
      {{"read", "--verify", "--sync", two}, two},
      {{"play", one, two, "--alternate", one}, two},
  };
  for (const Case& c : cases) {
    Outcome o = Kvx(c.args);
    EXPECT_EQ(o.status, 0) << c.args[0] << ": " << o.err;
    EXPECT_EQ(o.err, "") << c.args[0];
    EXPECT_NE(o.out.find(c.named), std::string::npos) << c.args[0] << ": " << o.out;
  }
  Snapshot after = Take(work_);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.count(one), 1u);
  EXPECT_EQ(after.count(two), 1u);
  for (const char* planted : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_NE(access((work_ + "/" + planted).c_str(), F_OK), 0) << planted;
    EXPECT_NE(access((root_ + "/" + planted).c_str(), F_OK), 0) << planted;
  }
}

// A path of well over a thousand characters works, and a failure on it is
// reported whole.
TEST_F(KvxFiles, LongPathsWorkAndFailuresNameThemWhole) {
  std::string dir = work_;
  while (dir.size() < 1500) {
    dir += "/" + std::string(90, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  std::string file = dir + "/sample.kxf";
  Outcome gen = Kvx({"gen", file, "--frames", "4", "--object-size", "500"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  Outcome read = Kvx({"read", "--verify", file});
  EXPECT_EQ(read.status, 0) << read.err;
  Outcome missing = Kvx({"info", dir + "/missing.kxf"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "kvx info: " + dir + "/missing.kxf: does not open: No such file or directory\n");
}

// Library messages: folded into the failure line by default, shown as they
// come with --verbose, after a success unless --quiet, and written to
// PELLAX_FILE (with "\n" line ends) when that is set.
TEST_F(KvxFiles, LibraryMessagesAreFoldedShownOrSilenced) {
  MakeFixtures();
  const std::string reason = "kxf: cannot read trunc.kxf: index outside the file";
  const std::string line = "kvx info: trunc.kxf: damaged kxf file: index outside the file";
  Outcome verbose = Kvx({"--verbose", "info", "trunc.kxf"});
  EXPECT_EQ(verbose.status, 1);
  std::vector<std::string> lines = Lines(verbose.err);
  ASSERT_GE(lines.size(), 2u) << verbose.err;
  EXPECT_EQ(lines.front(), reason);
  EXPECT_EQ(lines.back(), line);

  RunOptions logged;
  logged.env = {"PELLAX_FILE=" + root_ + "/log.txt"};
  Outcome toFile = Kvx({"info", "trunc.kxf"}, logged);
  EXPECT_EQ(toFile.err, line + "\n");
  std::string log = ReadAll(root_ + "/log.txt");
  EXPECT_NE(log.find(reason + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;

  // A warning of a command that succeeds.
  RunOptions warned;
  warned.env = {"KVX_POSIXIO_ASYNC=bogus"};
  Outcome shown = Kvx({"read", "a.kxf"}, warned);
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.err.find("KVX_POSIXIO_ASYNC"), std::string::npos) << shown.err;
  Outcome quiet = Kvx({"read", "a.kxf", "--quiet"}, warned);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
