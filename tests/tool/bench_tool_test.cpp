// Runs `kvx bench` as a user would (no shell between the test and kvx): it
// refuses bad options before touching anything, writes samples only into a
// folder it creates and removes, never runs a shell on a file name, and
// selects its figures by the names it prints.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string kBinDir = KVX_TEST_BIN_DIR;

struct Result {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Every file below dir (relative name -> contents), folders as "name/".
void Snapshot(const std::string& dir, const std::string& prefix,
              std::map<std::string, std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[prefix + name + "/"] = "";
      Snapshot(path, prefix + name + "/", out);
    } else {
      (*out)[prefix + name] = ReadAll(path);
    }
  }
  closedir(d);
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  Snapshot(dir, "", &files);
  return files;
}

void RemoveTree(const std::string& dir) {
  for (const auto& [name, contents] : Snapshot(dir)) {
    (void)contents;
    if (name.back() != '/') unlink((dir + "/" + name).c_str());
  }
  // Deepest folders first: longer names sort after their parents.
  std::map<std::string, std::string> all = Snapshot(dir);
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (it->first.back() == '/') rmdir((dir + "/" + it->first).c_str());
  rmdir(dir.c_str());
}

class BenchTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvx_bench_tool_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // kvx's temporary folders go here, where the test sees every one.
    tmp_ = dir_ + "/tmp";
    work_ = dir_ + "/work";
    ASSERT_EQ(mkdir(tmp_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
  }
  void TearDown() override { RemoveTree(dir_); }

  // Runs kvx with these arguments (each one argument, no shell), with
  // TMPDIR set to tmp_ and the current folder work_.
  Result Kvx(const std::vector<std::string>& args) {
    std::string out = dir_ + "/.out", err = dir_ + "/.err";
    std::string bin = kBinDir + "/kvx";
    std::vector<char*> argv{const_cast<char*>(bin.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env{"TMPDIR=" + tmp_};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.push_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child starts in work_: a relative name is a name in work_.
    posix_spawn_file_actions_addchdir_np(&actions, work_.c_str());
    pid_t pid = 0;
    int e = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Result r;
    if (e != 0) {
      ADD_FAILURE() << "kvx does not start: " << e;
      return r;
    }
    int raw = 0;
    waitpid(pid, &raw, 0);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  }

  std::string dir_, tmp_, work_;
};

// The quickest figure bench has: 4 KiB objects through a 1 MiB ring (a 4 MiB
// sample), one short round.
const std::vector<std::string> kQuick = {
    "bench",    "--only", "read_sync_4k",  "--ring-size", "1048576",
    "--rounds", "1",      "--run-seconds", "0.01",        "--json"};

std::vector<std::string> Quick(std::vector<std::string> more) {
  std::vector<std::string> args = kQuick;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Keys of the "rows" object of bench's JSON line.
std::vector<std::string> RowKeys(const std::string& json) {
  std::vector<std::string> keys;
  size_t rows = json.find("\"rows\":{");
  if (rows == std::string::npos) return keys;
  // A row is `"key":{"name":`.
  for (size_t at = json.find("\":{\"name\":", rows); at != std::string::npos;
       at = json.find("\":{\"name\":", at + 1)) {
    size_t open = json.rfind('"', at - 1);
    keys.push_back(json.substr(open + 1, at - open - 1));
  }
  return keys;
}

// Options bench must refuse before it writes or runs anything; each case
// names the option its one-line reason must mention.
TEST_F(BenchTool, RefusesBadOptionsBeforeItTouchesAnything) {
  WriteAll(work_ + "/mine.kxf", "a user's file, not a kxf sample\n");
  struct Case {
    std::vector<std::string> args;
    const char* mentions;
  };
  const Case cases[] = {
      {{"bench", "--ring-size", "0"}, "--ring-size"},
      {{"bench", "--ring-size", "1"}, "--ring-size"},
      {{"bench", "--ring-size", "65536"}, "--ring-size"},
      {{"bench", "--ring-size", "4294967295"}, "--ring-size"},
      {{"bench", "--ring-size", "4294967296"}, "--ring-size"},
      {{"bench", "--ring-size", "1048577"}, "--ring-size"},
      {{"bench", "--ring-size", "-1"}, "--ring-size"},
      {{"bench", "--rounds", "0"}, "--rounds"},
      {{"bench", "--run-seconds", "0"}, "--run-seconds"},
      {{"bench", "--size-mib", "1"}, "--size-mib"},
      {{"bench", "--only", "no such figure"}, "--only"},
      {{"bench", "--only", "read ring sync"}, "--only"},  // part of a name is no name
      {{"bench", "mine.kxf"}, "mine.kxf"},                // bench takes no file to rewrite
      // --mp4 reads a user's MP4 file: anything else is refused and left alone.
      {{"bench", "--mp4", "mine.kxf"}, "mine.kxf: not an MP4"},
      {{"bench", "--mp4", "missing.mp4"}, "missing.mp4"},
      {{"bench", "--mp4", "."}, "not a regular file"},
      {{"bench", "--only", "mp4"}, "--mp4 FILE"},  // the mp4 figures need a file
  };
  auto before = Snapshot(dir_);
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    Result r = Kvx(c.args);
    EXPECT_NE(r.status, 0) << line;
    EXPECT_NE(r.err.find(c.mentions), std::string::npos) << line << ": " << r.err;
    EXPECT_EQ(r.out, "") << line;
  }
  before.erase(".out");
  before.erase(".err");
  auto after = Snapshot(dir_);
  after.erase(".out");
  after.erase(".err");
  EXPECT_EQ(after, before);
}

// --sample names a folder bench creates: an existing file or folder there is
// refused and left as it was.
TEST_F(BenchTool, SampleMustNotExist) {
  WriteAll(work_ + "/file", "keep me\n");
  ASSERT_EQ(mkdir((work_ + "/folder").c_str(), 0700), 0);
  WriteAll(work_ + "/folder/inside.kxf", "keep me too\n");
  auto before = Snapshot(work_);
  for (const char* sample : {"file", "folder"}) {
    Result r = Kvx(Quick({"--sample", sample}));
    EXPECT_EQ(r.status, 1) << sample;
    EXPECT_NE(r.err.find(sample), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Snapshot(work_), before);
  EXPECT_TRUE(Snapshot(tmp_).empty());
}

// A sample folder whose name holds quotes, spaces and a command substitution
// works, runs nothing, and is gone afterwards; so is the default temporary
// folder, and the figure chosen by its printed name is the one that runs.
TEST_F(BenchTool, SamplesLiveOnlyInTheFolderBenchMakes) {
  const std::string odd = "it's a \"sample\" $(touch pwned) `touch pwned2`";
  Result named = Kvx(Quick({"--sample", odd}));
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(RowKeys(named.out), std::vector<std::string>{"read_sync_4k"}) << named.out;
  EXPECT_TRUE(Snapshot(work_).empty()) << "left behind or created by a shell";
  EXPECT_TRUE(Snapshot(tmp_).empty());

  Result byName = Kvx({"bench", "--only", "read ring sync / hand1 (4 KiB x 1)", "--ring-size",
                       "1048576", "--rounds", "1", "--run-seconds", "0.01", "--json"});
  ASSERT_EQ(byName.status, 0) << byName.err;
  EXPECT_EQ(RowKeys(byName.out), std::vector<std::string>{"read_sync_4k"}) << byName.out;
  EXPECT_NE(byName.err.find(tmp_ + "/kvx-bench-"), std::string::npos)
      << "the sample is written under TMPDIR: " << byName.err;
  EXPECT_TRUE(Snapshot(tmp_).empty()) << "the temporary folder is removed";
  EXPECT_TRUE(Snapshot(work_).empty());

  // A ring that is 1 MiB plus one page is a valid size.
  Result odd4k = Kvx({"bench", "--only", "read_sync_4k", "--ring-size", "1052672", "--rounds", "1",
                      "--run-seconds", "0.01", "--json"});
  EXPECT_EQ(odd4k.status, 0) << odd4k.err;
}

// Two figures by key, given as a comma list: both run, one JSON key each, in
// the table's order, each with its figures and a ratio.
TEST_F(BenchTool, JsonKeepsOneKeyPerFigure) {
  Result r = Kvx({"bench", "--only", "read_async_4k,read_sync_4k", "--ring-size", "1048576",
                  "--rounds", "2", "--run-seconds", "0.01", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RowKeys(r.out), (std::vector<std::string>{"read_async_4k", "read_sync_4k"})) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  for (const char* field : {"\"baseline\":", "\"candidate\":", "\"ratio\":", "\"min\":", "\"max\":",
                            "\"cpu_ratio\":", "\"warnings\":"}) {
    size_t first = r.out.find(field);
    ASSERT_NE(first, std::string::npos) << field;
    EXPECT_NE(r.out.find(field, first + 1), std::string::npos) << field << " in both rows";
  }
  EXPECT_EQ(r.out.find("\"baseline\":0,"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"candidate\":0,"), std::string::npos) << r.out;
}

// Makes file with ffmpeg (no shell); false when ffmpeg does not run or fails.
bool MakeMp4(const std::string& file) {
  std::vector<std::string> args = {"ffmpeg",
                                   "-nostdin",
                                   "-v",
                                   "error",
                                   "-y",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=size=64x48:rate=25:duration=1",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=duration=1",
                                   "-c:v",
                                   "mpeg4",
                                   "-c:a",
                                   "aac",
                                   "file:" + file};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int e = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) return false;
  int raw = 0;
  waitpid(pid, &raw, 0);
  return WIFEXITED(raw) && WEXITSTATUS(raw) == 0;
}

// --mp4 on a file whose name a shell or ffmpeg would take for something else
// (quotes, a command substitution, a protocol prefix): both MP4 figures run
// on it, the file is left byte for byte as it was, and nothing else appears.
TEST_F(BenchTool, Mp4FiguresOnlyReadTheUsersFile) {
  const std::string name = "pipe:it's $(touch pwned).mp4";
  if (!MakeMp4(work_ + "/" + name)) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "ffmpeg is needed (package ffmpeg)";
    GTEST_SKIP() << "ffmpeg does not run";
  }
  auto before = Snapshot(work_);
  ASSERT_EQ(before.size(), 1u);
  Result r = Kvx({"bench", "--mp4", name, "--only", "mp4", "--ring-size", "1048576", "--rounds",
                  "1", "--run-seconds", "0.01", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(RowKeys(r.out), (std::vector<std::string>{"mp4_packets", "mp4_open_cache"})) << r.out;
  EXPECT_EQ(r.out.find("\"baseline\":0,"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"candidate\":0,"), std::string::npos) << r.out;
  EXPECT_EQ(Snapshot(work_), before);
  EXPECT_TRUE(Snapshot(tmp_).empty());
}

}  // namespace
