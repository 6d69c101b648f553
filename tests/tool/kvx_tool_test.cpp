// Runs the kvx binary as a user would, on small files in a temporary folder:
// gen, info, read --verify, copy and play, their summaries and their errors.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

class KvxTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvx_tool_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf " + Quote(dir_)).c_str()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs "kvx args" (args already quoted where needed) and collects its
  // output and exit status. bin: the kvx binary, or a command line that ends
  // with it (already quoted).
  Result Kvx(const std::string& args, const std::string& bin = kBinDir + "/kvx") {
    std::string out = Path(".out"), err = Path(".err");
    std::string program = bin.find(' ') == std::string::npos ? Quote(bin) : bin;
    std::string command = program + " " + args + " >" + Quote(out) + " 2>" + Quote(err);
    int raw = std::system(command.c_str());
    Result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = ReadAll(out);
    r.err = ReadAll(err);
    return r;
  }

  // Writes a sample with kvx gen and fails the test if it does not succeed.
  void Gen(const std::string& name, const std::string& args) {
    Result r = Kvx("gen " + Quote(Path(name)) + " " + args);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string dir_;
};

// The value of "key" in a one-line JSON object, as its text (strings without
// their quotes); empty when the key is missing. The last occurrence counts:
// the summaries put their top-level figures behind nested lists.
std::string Json(const std::string& json, const std::string& key) {
  std::regex value("\"" + key + "\":(-?[0-9.eE+]+|true|false|\"[^\"]*\")");
  std::string found;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), value);
       it != std::sregex_iterator(); ++it) {
    found = (*it)[1];
  }
  if (found.size() >= 2 && found.front() == '"') found = found.substr(1, found.size() - 2);
  return found;
}

uint64_t JsonNumber(const std::string& json, const std::string& key) {
  std::string v = Json(json, key);
  EXPECT_FALSE(v.empty()) << key << " missing in " << json;
  return v.empty() ? 0 : std::stoull(v);
}

// The summary of --json is one JSON object on one line.
void ExpectOneJsonObject(const std::string& out) {
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), '{');
  EXPECT_EQ(out.substr(out.size() - 2), "}\n");
  EXPECT_EQ(out.find('\n'), out.size() - 1);
}

// Where an object of a kxf file lies, from the file's header and index.
struct Placed {
  uint64_t position = 0;
  uint32_t length = 0;
};

uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
         static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint64_t Le64(const std::string& s, size_t at) {
  return Le32(s, at) | static_cast<uint64_t>(Le32(s, at + 4)) << 32;
}

Placed FindObject(const std::string& file, uint32_t frame, uint32_t stream) {
  std::string s = ReadAll(file);
  uint32_t frames = Le32(s, 16);
  uint64_t indexPosition = Le64(s, 24);
  uint32_t first = Le32(s, indexPosition + 4 * frame);
  uint32_t end = frame + 1 < frames ? Le32(s, indexPosition + 4 * (frame + 1)) : Le32(s, 20);
  size_t entries = indexPosition + 4ull * frames;
  for (uint32_t i = first; i < end; ++i) {
    size_t e = entries + 24ull * i;
    if (Le32(s, e + 8) == stream) return {Le64(s, e), Le32(s, e + 12)};
  }
  ADD_FAILURE() << "no object of stream " << stream << " in frame " << frame;
  return {};
}

TEST_F(KvxTool, EverySubcommandHasHelp) {
  for (const char* sub : {"", "gen", "record", "info", "read", "copy", "play", "bench"}) {
    Result r = Kvx(std::string(sub) + " --help");
    EXPECT_EQ(r.status, 0) << sub;
    EXPECT_NE(r.out.find("Usage"), std::string::npos) << sub;
  }
  Result r = Kvx("");
  EXPECT_NE(r.status, 0);
}

TEST_F(KvxTool, GenInfoReadCopyReadTheCopy) {
  Gen("a.kxf", "--frames 40 --streams 3 --object-size 5000 --seed 7 --ring-size 1048576");

  Result info = Kvx("info --json " + Quote(Path("a.kxf")));
  ASSERT_EQ(info.status, 0) << info.err;
  ExpectOneJsonObject(info.out);
  EXPECT_EQ(Json(info.out, "format"), "kxf");
  EXPECT_EQ(JsonNumber(info.out, "frames"), 40u);
  EXPECT_EQ(JsonNumber(info.out, "streams"), 3u);
  EXPECT_EQ(JsonNumber(info.out, "objects"), 120u);
  EXPECT_EQ(JsonNumber(info.out, "object_size"), 5000u);
  EXPECT_GE(JsonNumber(info.out, "file_size"), 40u * 3 * 5000);

  Result read = Kvx("read --verify --json --ring-size 1048576 " + Quote(Path("a.kxf")));
  ASSERT_EQ(read.status, 0) << read.err;
  ExpectOneJsonObject(read.out);
  EXPECT_EQ(JsonNumber(read.out, "frames"), 40u);
  EXPECT_EQ(JsonNumber(read.out, "bytes"), 40u * 3 * 5000);
  EXPECT_EQ(JsonNumber(read.out, "dropped"), 0u);
  EXPECT_EQ(JsonNumber(read.out, "errors"), 0u);
  std::string digest = Json(read.out, "digest");
  ASSERT_FALSE(digest.empty());

  Result copy =
      Kvx("copy --json --ring-size 1048576 " + Quote(Path("a.kxf")) + " " + Quote(Path("b.kxf")));
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(JsonNumber(copy.out, "frames"), 40u);

  Result again = Kvx("read --verify --json " + Quote(Path("b.kxf")));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(JsonNumber(again.out, "frames"), 40u);
  EXPECT_EQ(Json(again.out, "digest"), digest);

  // Synchronous rings on both sides (kvx's copy of posixio without
  // ReadAsync/WriteAsync) record the same content.
  Result syncCopy = Kvx("copy --sync --json --ring-size 1048576 " + Quote(Path("b.kxf")) + " " +
                        Quote(Path("c.kxf")));
  ASSERT_EQ(syncCopy.status, 0) << syncCopy.err;
  EXPECT_EQ(Json(syncCopy.out, "io"), "sync");
  Result syncRead = Kvx("read --sync --verify --json " + Quote(Path("c.kxf")));
  ASSERT_EQ(syncRead.status, 0) << syncRead.err;
  EXPECT_EQ(Json(syncRead.out, "io"), "sync");
  EXPECT_EQ(JsonNumber(syncRead.out, "frames"), 40u);
  EXPECT_EQ(Json(syncRead.out, "digest"), digest);
}

// The write ring and KVX_Write record the same content for the same seed.
TEST_F(KvxTool, PlainAndRingWritersAgree) {
  Gen("ring.kxf", "--frames 25 --streams 2 --object-size 3000 --seed 3 --ring-size 1048576");
  Gen("plain.kxf", "--frames 25 --streams 2 --object-size 3000 --seed 3 --plain");
  Gen("other.kxf", "--frames 25 --streams 2 --object-size 3000 --seed 4 --plain");
  std::string digests[3];
  const char* names[3] = {"ring.kxf", "plain.kxf", "other.kxf"};
  for (int i = 0; i < 3; ++i) {
    Result r = Kvx("read --verify --json " + Quote(Path(names[i])));
    ASSERT_EQ(r.status, 0) << names[i] << ": " << r.err;
    EXPECT_EQ(JsonNumber(r.out, "frames"), 25u);
    digests[i] = Json(r.out, "digest");
  }
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_NE(digests[1], digests[2]);
}

TEST_F(KvxTool, ReadOptionsAllDeliverVerifiedFrames) {
  Gen("a.kxf", "--frames 60 --streams 3 --object-size 4096 --plain");
  struct Case {
    const char* args;
    uint64_t frames;
  } cases[] = {
      {"--sync", 60},
      {"--async", 60},
      {"--frames 17", 17},
      {"--ring-size 65536", 60},
      {"--sync --ring-size 65536", 60},
  };
  for (const Case& c : cases) {
    Result r = Kvx(std::string("read --verify --json ") + c.args + " " + Quote(Path("a.kxf")));
    ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(JsonNumber(r.out, "frames"), c.frames) << c.args;
    EXPECT_EQ(JsonNumber(r.out, "bytes"), c.frames * 3 * 4096) << c.args;
  }
}

// Dropped frames are replaced by the previous frame's buffers, which still
// verify; the count may lack a dropped first frame. The file is many times
// the ring, so that the ring has something to skip.
TEST_F(KvxTool, DroppedFramesStillVerify) {
  Gen("big.kxf", "--frames 1200 --streams 1 --object-size 4096 --plain");
  Result r =
      Kvx("read --verify --json --drop-every 5 --ring-size 262144 " + Quote(Path("big.kxf")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(JsonNumber(r.out, "frames"), 1199u);
}

TEST_F(KvxTool, DroppedFramesOfSeveralStreamsStillVerify) {
  Gen("big.kxf", "--frames 400 --streams 3 --object-size 4096 --plain");
  Result r = Kvx("read --verify --json --drop-every 5 --ring-size 262144 " + Quote(Path("big.kxf")),
                 "timeout 120 " + Quote(kBinDir + "/kvx"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(JsonNumber(r.out, "frames"), 399u);
}

TEST_F(KvxTool, CorruptedObjectIsNamedByFrameAndStream) {
  Gen("a.kxf", "--frames 12 --streams 3 --object-size 2000 --plain");
  Placed p = FindObject(Path("a.kxf"), 7, 1);
  ASSERT_GT(p.length, 100u);
  {
    std::fstream f(Path("a.kxf"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(p.position + 100));
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5A);
    f.seekp(static_cast<std::streamoff>(p.position + 100));
    f.write(&c, 1);
  }
  Result r = Kvx("read --verify " + Quote(Path("a.kxf")));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(Path("a.kxf")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("frame 7 stream 1"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  // Without --verify the same file streams through.
  EXPECT_EQ(Kvx("read " + Quote(Path("a.kxf"))).status, 0);
}

TEST_F(KvxTool, ErrorsNameTheFileAndWhatFailed) {
  Gen("a.kxf", "--frames 3 --streams 1 --object-size 1000 --plain");
  {
    std::ofstream raw(Path("raw.bin"), std::ios::binary);
    raw << std::string(10000, 'x');
  }
  struct Case {
    std::string args;
    std::string file;
    std::string what;
  } cases[] = {
      {"info " + Quote(Path("missing.kxf")), Path("missing.kxf"), "does not open"},
      {"read " + Quote(Path("missing.kxf")), Path("missing.kxf"), "does not open"},
      {"read --verify " + Quote(Path("raw.bin")), Path("raw.bin"), "needs a kxf file"},
      {"copy " + Quote(Path("raw.bin")) + " " + Quote(Path("c.kxf")), Path("raw.bin"),
       "not a kxf file"},
      {"gen " + Quote(Path("no/such/dir/x.kxf")) + " --plain", Path("no/such/dir/x.kxf"),
       "cannot create a file in " + Path("no/such/dir") + ": No such file or directory"},
      {"play " + Quote(Path("a.kxf")) + " " + Quote(Path("missing.kxf")), Path("missing.kxf"),
       "does not open: No such file or directory"},
  };
  for (const Case& c : cases) {
    Result r = Kvx(c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.err.find(c.file), std::string::npos) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << c.args << ": " << r.err;
    // The last line is kvx's one-line reason.
    EXPECT_EQ(r.err.back(), '\n');
  }
  // A raw file without --verify streams through as raw objects.
  Result raw = Kvx("read --json " + Quote(Path("raw.bin")));
  EXPECT_EQ(raw.status, 0) << raw.err;
  EXPECT_EQ(Json(raw.out, "format"), "raw");
}

// kvx beside a library whose kxf module is missing names the provider.
TEST_F(KvxTool, MissingPluginIsNamed) {
  std::string bin = Path("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  DIR* d = opendir(kBinDir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    bool wanted = name == "kvx" || name.rfind("lib", 0) == 0 ||
                  (name.size() > 4 && name.substr(name.size() - 4) == ".kvx" && name != "kxf.kvx");
    if (!wanted) continue;
    std::string command = "cp -P " + Quote(kBinDir + "/" + name) + " " + Quote(bin);
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  closedir(d);
  Result r = Kvx("gen " + Quote(Path("a.kxf")), bin + "/kvx");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(Path("a.kxf")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kxf"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not registered"), std::string::npos) << r.err;
}

TEST_F(KvxTool, PlayReportsWhereEachFileStarts) {
  Gen("a.kxf", "--frames 10 --streams 2 --object-size 3000 --seed 1 --plain");
  Gen("b.kxf", "--frames 20 --streams 2 --object-size 3000 --seed 2 --plain");
  Gen("c.kxf", "--frames 15 --streams 2 --object-size 3000 --seed 3 --plain");
  Result r = Kvx("play --json --ring-size 262144 " + Quote(Path("a.kxf")) + " " +
                 Quote(Path("b.kxf")) + " " + Quote(Path("c.kxf")));
  ASSERT_EQ(r.status, 0) << r.err;
  ExpectOneJsonObject(r.out);
  EXPECT_EQ(JsonNumber(r.out, "frames"), 45u);
  EXPECT_EQ(JsonNumber(r.out, "bytes"), 45u * 2 * 3000);
  EXPECT_EQ(JsonNumber(r.out, "gaps"), 0u);
  EXPECT_EQ(JsonNumber(r.out, "alternates"), 0u);
  for (auto [name, start] : {std::pair{"a.kxf", 0}, {"b.kxf", 10}, {"c.kxf", 30}}) {
    std::string entry = "\"file\":\"" + Path(name) + "\",\"start\":" + std::to_string(start);
    EXPECT_NE(r.out.find(entry), std::string::npos) << entry << " in " << r.out;
  }
}

TEST_F(KvxTool, PlayUsesTheAlternateForAFileThatIsGone) {
  Gen("a.kxf", "--frames 10 --streams 1 --object-size 3000 --seed 1 --plain");
  Gen("b.kxf", "--frames 12 --streams 1 --object-size 3000 --seed 2 --plain");
  Gen("alt.kxf", "--frames 8 --streams 1 --object-size 3000 --seed 9 --plain");
  Result r = Kvx("play --json --ring-size 262144 --alternate " + Quote(Path("alt.kxf")) + " " +
                 Quote(Path("a.kxf")) + " " + Quote(Path("gone.kxf")) + " " + Quote(Path("b.kxf")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(JsonNumber(r.out, "frames"), 10u + 8u + 12u);
  EXPECT_EQ(JsonNumber(r.out, "gaps"), 0u);
  EXPECT_EQ(JsonNumber(r.out, "alternates"), 1u);
  std::string gone = "\"file\":\"" + Path("gone.kxf") + "\",\"start\":10,\"frames\":8";
  EXPECT_NE(r.out.find(gone), std::string::npos) << r.out;
  std::string b = "\"file\":\"" + Path("b.kxf") + "\",\"start\":18";
  EXPECT_NE(r.out.find(b), std::string::npos) << r.out;
}

// Runs kvx with standard error on a terminal (standard output to a file) and
// returns what the terminal received.
std::string OnTerminal(const std::vector<std::string>& args, const std::string& outPath,
                       const std::vector<std::string>& env) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, 1) < 0) _exit(126);
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    std::vector<std::string> argv = {kBinDir + "/kvx"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  std::string seen;
  if (pid < 0) return seen;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    seen.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  return seen;
}

// On a terminal the progress line ends before a message is shown, so that the
// message starts a line of its own; --quiet shows neither.
TEST_F(KvxTool, TheProgressLineEndsBeforeMessagesAndQuietSilencesBoth) {
  Gen("a.kxf", "--frames 30 --streams 2 --object-size 4096 --plain");
  // An unknown engine name: posixio warns once, and the read still succeeds.
  const std::vector<std::string> warned = {"KVX_POSIXIO_ASYNC=bogus"};
  std::string shown = OnTerminal({"read", Path("a.kxf")}, Path(".out"), warned);
  size_t bar = shown.find("\rread [");
  ASSERT_NE(bar, std::string::npos) << shown;
  size_t warning = shown.find("posixio: unknown");
  ASSERT_NE(warning, std::string::npos) << shown;
  EXPECT_LT(bar, warning);
  // The terminal turns "\n" into "\r\n".
  EXPECT_EQ(shown.substr(warning - 2, 2), "\r\n") << shown;
  EXPECT_NE(ReadAll(Path(".out")).find("frames:"), std::string::npos);

  std::string quiet = OnTerminal({"read", "--quiet", Path("a.kxf")}, Path(".out"), warned);
  EXPECT_EQ(quiet, "");
}

}  // namespace
