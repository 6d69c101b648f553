// media_fixtures.cpp - the shared pieces of the isomedia tests (see
// media_fixtures.h).
#include "media_fixtures.h"

#include <gtest/gtest.h>
#include <korvex_event.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "sha256.h"

namespace isotest {

namespace {

// The library runs for the whole test program.
class LibraryEnvironment : public ::testing::Environment {
 public:
  // A fatal failure in an environment's SetUp makes GoogleTest skip the tests, so nothing runs
  // against a library that did not start.
  void SetUp() override { ASSERT_EQ(KVX_Initialize(), 0); }
  void TearDown() override { KVX_Shutdown(); }
};
// Registered during static initialization, before RUN_ALL_TESTS. GoogleTest takes ownership of the
// object and deletes it, so nothing here may.
const ::testing::Environment* const gLibrary =
    ::testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// Each byte becomes one wide character with no decoding, so paths must be ASCII to keep their
// meaning.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The "key": value pairs of each object of the array named key in a JSON
// text as ffprobe writes it (flat objects of numbers and strings).
std::vector<std::map<std::string, std::string>> JsonObjects(const std::string& json,
                                                            const std::string& key) {
  std::vector<std::map<std::string, std::string>> out;
  size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) return out;
  at = json.find('[', at);
  // Group 3 is the inside of a quoted value, group 4 a bare integer. Both end up as plain text in
  // the map, so Number reads "size": "123" and "pts": 123 alike.
  const std::regex pair("\"([a-z_]+)\"\\s*:\\s*(\"([^\"]*)\"|(-?[0-9]+))");
  while (at != std::string::npos) {
    // Whichever comes first decides: a brace opens the next object, a bracket ends the array.
    size_t open = json.find_first_of("{]", at);
    if (open == std::string::npos || json[open] == ']') break;
    int depth = 0;
    // Finds the brace that closes this object, past the nested ones. In truncated text close stops
    // at json.size(), and the next search from beyond the end finds nothing and ends the loop.
    size_t close = open;
    for (; close < json.size(); ++close) {
      if (json[close] == '{') ++depth;
      if (json[close] == '}' && --depth == 0) break;
    }
    std::string body = json.substr(open + 1, close - open - 1);
    // Nested objects (tags, disposition) are left out.
    std::string flat;
    // The depth rises before the copy and falls after it, so both braces of a nested object are
    // dropped with its content. "a":1,"tags":{"b":2},"c":3 becomes "a":1,"tags":,"c":3, in which
    // the pattern finds only a and c.
    for (size_t i = 0, d = 0; i < body.size(); ++i) {
      if (body[i] == '{') ++d;
      if (d == 0) flat += body[i];
      if (body[i] == '}') --d;
    }
    std::map<std::string, std::string> fields;
    for (auto it = std::sregex_iterator(flat.begin(), flat.end(), pair);
         it != std::sregex_iterator(); ++it)
      fields[(*it)[1]] = (*it)[3].matched ? (*it)[3].str() : (*it)[4].str();
    out.push_back(fields);
    at = close + 1;
  }
  return out;
}

// A value must start with a digit or a minus sign; a missing field or text such as N/A gives 0
// with *has false. Callers for which 0 is a real value have to pass has, the others pass null.
int64_t Number(const std::map<std::string, std::string>& m, const std::string& key, bool* has) {
  auto it = m.find(key);
  bool ok = it != m.end() && !it->second.empty() &&
            (std::isdigit(static_cast<unsigned char>(it->second[0])) || it->second[0] == '-');
  if (has) *has = ok;
  return ok ? std::strtoll(it->second.c_str(), nullptr, 10) : 0;
}

}  // namespace

// The shell exits with a nonzero status when it cannot find a program, so a missing tool needs no
// case of its own.
bool HaveFfmpeg() {
  int a = 0, b = 0;
  Run("ffmpeg -version >/dev/null 2>&1", &a);
  Run("ffprobe -version >/dev/null 2>&1", &b);
  return a == 0 && b == 0;
}

// Only the exact text true counts; an unset variable or a value such as 1 does not.
bool InCi() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array and holds the
  // real name afterwards.
  char pattern[] = "/tmp/kvx_iso_XXXXXX";
  dir_ = mkdtemp(pattern) ? pattern : "/tmp";
}

TempDir::~TempDir() {
  // /tmp is the fallback when mkdtemp failed. It is shared with other programs and must not be
  // removed.
  if (dir_ != "/tmp") std::system(("rm -rf " + Quote(dir_)).c_str());
}

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns standard output only; a command that wants standard error as well redirects it itself,
// which works because popen goes through the shell. *status is the exit status, or -1 if the
// command could not be started or did not exit normally, for instance when a signal ended it.
std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // Called after the pipe is read to its end, so the child cannot be stuck writing to a full pipe
  // while pclose waits for it.
  int r = pclose(p);
  *status = WIFEXITED(r) ? WEXITSTATUS(r) : -1;
  return out;
}

// Failure is recorded here with ffmpeg's own message, but it does not stop the test: callers
// assert the result.
bool MakeMedia(const std::string& args, const std::string& file) {
  int status = 0;
  std::string err =
      Run("ffmpeg -nostdin -v error -y " + args + " " + Quote(file) + " 2>&1", &status);
  if (status != 0) ADD_FAILURE() << "ffmpeg " << args << " failed: " << err;
  return status == 0;
}

// With ignoreEditList the times are those of the sample tables, which is what IsoOpen::list()
// reports; without it ffprobe moves them by the edit list.
std::vector<ProbePacket> ProbePackets(const std::string& file, bool ignoreEditList) {
  int status = 0;
  std::string json =
      Run(std::string("ffprobe -v error ") + (ignoreEditList ? "-ignore_editlist 1 " : "") +
              "-show_entries packet=stream_index,pts,dts,duration,size,pos,flags,"
              "data_hash -show_data_hash sha256 -of json " +
              Quote(file),
          &status);
  EXPECT_EQ(status, 0) << "ffprobe failed on " << file;
  std::vector<ProbePacket> out;
  for (const auto& m : JsonObjects(json, "packets")) {
    ProbePacket p;
    p.stream = static_cast<int>(Number(m, "stream_index", nullptr));
    p.pts = Number(m, "pts", &p.hasPts);
    p.dts = Number(m, "dts", &p.hasDts);
    p.duration = Number(m, "duration", nullptr);
    p.size = static_cast<uint64_t>(Number(m, "size", nullptr));
    bool hasPos = false;
    p.pos = Number(m, "pos", &hasPos);
    // -1 cannot be mistaken for a packet at the start of the file, as Number's 0 could.
    if (!hasPos) p.pos = -1;
    auto flags = m.find("flags");
    p.key = flags != m.end() && !flags->second.empty() && flags->second[0] == 'K';
    auto hash = m.find("data_hash");
    if (hash != m.end()) {
      // The hash comes with its algorithm in front, as in SHA256:ab12. The prefix is cut and the
      // digits made lower case, so that the text can be compared with Sha256Hex.
      std::string h = hash->second;
      size_t colon = h.find(':');
      p.sha256 = colon == std::string::npos ? h : h.substr(colon + 1);
      for (char& c : p.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out.push_back(p);
  }
  return out;
}

std::vector<ProbeStream> ProbeStreams(const std::string& file) {
  int status = 0;
  std::string json =
      Run("ffprobe -v error -show_entries stream=index,codec_type,codec_tag_string,"
          "width,height,sample_rate,channels,time_base -of json " +
              Quote(file),
          &status);
  std::vector<ProbeStream> out;
  for (const auto& m : JsonObjects(json, "streams")) {
    ProbeStream s;
    s.index = static_cast<int>(Number(m, "index", nullptr));
    s.codecType = m.count("codec_type") ? m.at("codec_type") : "";
    s.codecTag = m.count("codec_tag_string") ? m.at("codec_tag_string") : "";
    s.width = static_cast<uint32_t>(Number(m, "width", nullptr));
    s.height = static_cast<uint32_t>(Number(m, "height", nullptr));
    s.sampleRate = m.count("sample_rate") ? std::stoul(m.at("sample_rate")) : 0;
    s.channels = static_cast<uint32_t>(Number(m, "channels", nullptr));
    if (m.count("time_base")) {
      // Only the denominator is kept: 1/12800 gives 12800, which the tests compare with the
      // track's timescale.
      const std::string& tb = m.at("time_base");
      size_t slash = tb.find('/');
      if (slash != std::string::npos) s.timebaseDen = std::stoul(tb.substr(slash + 1));
    }
    out.push_back(s);
  }
  return out;
}

IsoOpen::IsoOpen(const std::string& file, uint32_t flags) {
  std::wstring path = Widen(file);
  handle_ = KVX_Open(path.c_str(), flags, KVX_ID_ISOMEDIA, KVX_ID_POSIXIO, KVX_ID_HEAPMEM,
                     KVX_ID_QUEUECOM, &info_, nullptr);
  if (handle_ == 0) return;
  ProviderSet set{};
  // The extension calls are looked up through the provider's format record and take the provider's
  // instance, not the KVX handle. The find call gets that instance from info_.word1, so it has to
  // follow a successful KVX_Open.
  KVX_GetProvider(KVX_ID_ISOMEDIA, KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &set, 0);
  record_ = set.format;
  KVX_ISOMEDIA_FINDPROC find = KVX_IsoMediaFind(record_);
  inst_ = find ? find(info_.word1) : 0;
}

IsoOpen::~IsoOpen() {
  if (handle_) KVX_Close(handle_);
}

KvxIsoStreamInfo IsoOpen::stream(uint32_t s) const {
  KvxIsoStreamInfo si{};
  // The ASSERT macros return without a value and cannot be used in a function that returns one.
  // After a failure the caller goes on with si, which is why it starts zeroed.
  EXPECT_EQ(KVX_IsoMediaGetStream(record_)(inst_, s, &si), 0) << "stream " << s;
  return si;
}

// Asks twice: a null buffer of size 0 must fail with KVX_ERR_BUFFER_SMALL and still tell the
// length, unless the entry is empty; the second call fills a buffer of exactly that length.
std::vector<uint8_t> IsoOpen::sampleEntry(uint32_t s) const {
  uint32_t length = 0;
  KVX_ISOMEDIA_ENTRYPROC get = KVX_IsoMediaGetSampleEntry(record_);
  const int32_t probe = get(inst_, s, nullptr, 0, &length);
  EXPECT_EQ(probe, length == 0 ? 0 : KVX_ERR_BUFFER_SMALL);
  std::vector<uint8_t> out(length);
  EXPECT_EQ(get(inst_, s, out.data(), length, &length), 0);
  return out;
}

// Goes through the frames in order with one cursor per stream, while selector numbers the objects
// of a frame across all streams. If frame 0 holds one video and two audio objects, they are
// selectors 0, 1 and 2, and the cursors move on to 1 and 2. This needs frame numbers that do not
// fall within a stream.
std::vector<std::vector<ListedObject>> IsoOpen::list() const {
  const uint32_t streams = info_.streamCount;
  std::vector<std::vector<ListedObject>> out(streams);
  KVX_ISOMEDIA_OBJECTPROC getObject = KVX_IsoMediaGetObject(record_);
  std::vector<uint32_t> next(streams, 0);
  std::vector<uint8_t> buffer;
  for (uint32_t f = 0; f < info_.word0; ++f) {
    KvxFrameRequest request{f, 0};
    uint32_t selector = 0;
    for (uint32_t s = 0; s < streams; ++s) {
      for (; next[s] < info_.streamWords[s]; ++next[s], ++selector) {
        ListedObject o;
        EXPECT_EQ(getObject(inst_, s, next[s], &o.info), 0);
        // Leaving the loop skips its increments, so this object is looked at again for the next
        // frame and its selector goes to the next stream.
        if (o.info.frame != f) break;
        // The spare byte keeps the buffer non-empty for an object of size 0.
        buffer.resize(o.info.size + 1);
        uint32_t length = 0, user = 0;
        int32_t r = KVX_Read(handle_, &request, buffer.data(), static_cast<uint32_t>(buffer.size()),
                             &length, nullptr, &user, selector);
        EXPECT_EQ(r, 0) << "frame " << f << " object " << selector;
        EXPECT_EQ(length, o.info.size);
        // The user value is the object's index in its stream, the same number by which RingHashes
        // sorts its buffers.
        EXPECT_EQ(user, next[s]) << "frame " << f << " lists its objects stream by stream";
        o.sha256 = kvxtool::Sha256Hex(buffer.data(), length);
        o.selector = selector;
        out[s].push_back(o);
      }
    }
    EXPECT_LE(selector, KVX_ISOMEDIA_MAX_OBJECTS_PER_FRAME) << "frame " << f;
    // Nothing follows the frame's objects in its list.
    uint32_t length = 0;
    // Asks for one selector past the last. The return value is not looked at; the length that
    // stays 0 is the check.
    KVX_Read(handle_, &request, buffer.data(), static_cast<uint32_t>(buffer.size()), &length,
             nullptr, nullptr, selector);
    EXPECT_EQ(length, 0u) << "frame " << f
                          << " lists more objects than the extension assigns to it";
  }
  // A cursor short of its count stopped at an object whose frame number was already passed or lies
  // beyond the last frame.
  for (uint32_t s = 0; s < streams; ++s)
    EXPECT_EQ(next[s], info_.streamWords[s]) << "stream " << s << ": objects in no frame";
  return out;
}

// The result is indexed by stream and object, not by order of arrival. It is empty if the ring
// does not open, which callers notice by its size.
std::vector<std::vector<std::string>> RingHashes(const std::string& file, uint32_t ringSize) {
  std::wstring path = Widen(file);
  RingInfo info{};
  KVX_HANDLE h = KVX_OpenRing(path.c_str(), KVX_RD, ringSize, KVX_ID_ISOMEDIA, KVX_ID_POSIXIO,
                              KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, nullptr);
  std::vector<std::vector<std::string>> out;
  if (h == 0) {
    ADD_FAILURE() << "no read ring on " << file;
    return out;
  }
  out.resize(info.streamCount);
  for (uint32_t s = 0; s < info.streamCount; ++s) out[s].resize(info.streamWords[s]);
  KVX_EVENT done = kvx_event_create();
  KvxFrameRequest request{0, 0};
  // One request covers all frames of the file, and its end is signalled through done.
  EXPECT_EQ(KVX_ReadRing(h, &request, info.word0, done), 0);
  const uint8_t* base = static_cast<const uint8_t*>(info.ringAddress);
  uint64_t taken = 0, expected = 0;
  for (uint32_t s = 0; s < info.streamCount; ++s) expected += info.streamWords[s];
  // Buffers may arrive between an empty pass and the end of the request, so the end does not leave
  // the loop at once: the streams are searched again until a pass after it takes nothing.
  for (bool ended = false;;) {
    bool took = false;
    for (uint32_t s = 0; s < info.streamCount; ++s) {
      BufferDesc d;
      while (info.getBuffer(info.comInstance[s], 0, &d) == 0) {
        kvxtool::Sha256 sha;
        // A buffer may run over the end of the ring and go on at its start. With a ring of 4194304
        // bytes, offset 4194000 and length 1000, first becomes 304 and the other 696 bytes come
        // from base. Without a wrap the second update gets 0 bytes. The sum is taken in 64 bits so
        // that it cannot overflow.
        uint32_t offset = d.ringOffset % info.ringSize, first = d.length;
        if (offset + static_cast<uint64_t>(first) > info.ringSize) first = info.ringSize - offset;
        sha.update(base + offset, first);
        sha.update(base, d.length - first);
        // A finished hash is never empty, so a filled slot means that the same object was
        // delivered twice.
        if (d.user < out[s].size() && out[s][d.user].empty())
          out[s][d.user] = sha.hex();
        else
          ADD_FAILURE() << "stream " << s << ": buffer with object index " << d.user;
        // Comes after the hash, which reads the bytes in place: once released, their space in the
        // ring can be filled again.
        info.releaseBuffer(info.comInstance[s]);
        ++taken;
        took = true;
      }
    }
    if (took) continue;
    if (ended) break;
    if (kvx_event_wait(done, 1) == 1) ended = true;
  }
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(KVX_GetRingLastError(h), 0);
  KVX_Close(h);
  // The request refers to this event, so it outlives the ring handle.
  kvx_event_close(done);
  return out;
}

// A file that cannot be opened gives an empty vector, the same as an empty file; the kvx copy test
// relies on this for an output that was not created.
std::vector<uint8_t> ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& file, const std::vector<uint8_t>& bytes) {
  // A new file each time: rewriting one in place waits for its old pages.
  ::unlink(file.c_str());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Big-endian, as MP4 boxes store their numbers: 00 00 01 0A is 266. There is no bounds check, so
// the caller makes sure that four bytes follow.
uint32_t Get32(const std::vector<uint8_t>& b, uint64_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
         b[at + 3];
}

// Overwrites four existing bytes, high byte first; the vector does not grow.
void Put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void Put64(std::vector<uint8_t>& b, uint64_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v >> 32));
  Put32(b, at + 4, static_cast<uint32_t>(v));
}

// The high byte comes first, so 0x6D6F6F76 gives moov. Bytes are copied as they are, printable or
// not.
std::string TypeText(uint32_t type) {
  std::string s(4, '?');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(type >> (24 - 8 * i));
  return s;
}

namespace {

// Lists a box before its children, so the result is in file order. A box that does not fit ends
// its own level only; what was found before stays in the list.
void Walk(const std::vector<uint8_t>& b, uint64_t start, uint64_t end, const std::string& path,
          std::vector<FoundBox>* out) {
  // The spaces around each name let the search below match whole names only.
  static const std::string kContainers = " moov trak mdia minf stbl edts mvex moof traf ";
  uint64_t at = start;
  while (at + 8 <= end) {
    FoundBox box;
    box.offset = at;
    box.size = Get32(b, at);
    box.type = Get32(b, at + 4);
    box.header = 8;
    if (box.size == 1) {
      // Size 1 means that the real size follows the type as a 64-bit number, which makes the
      // header 16 bytes long.
      box.size = (uint64_t(Get32(b, at + 8)) << 32) | Get32(b, at + 12);
      box.header = 16;
    } else if (box.size == 0) {
      // Size 0 means up to the end, here that of the enclosing range.
      box.size = end - at;
    }
    // A size below the header's could leave at where it is and the loop without an end; one past
    // the range would lead the walk out of its parent.
    if (box.size < box.header || at + box.size > end) return;
    const std::string name = TypeText(box.type);
    box.path = path.empty() ? name : path + "/" + name;
    out->push_back(box);
    if (kContainers.find(" " + name + " ") != std::string::npos)
      Walk(b, at + box.header, at + box.size, box.path, out);
    // Version, flags and the entry count take 8 bytes before the sample entries, which are boxes
    // themselves and get paths such as stbl/stsd/avc1.
    if (name == "stsd") Walk(b, at + box.header + 8, at + box.size, box.path, out);
    at += box.size;
  }
}

}  // namespace

std::vector<FoundBox> WalkBoxes(const std::vector<uint8_t>& bytes) {
  std::vector<FoundBox> out;
  Walk(bytes, 0, bytes.size(), "", &out);
  return out;
}

// Returns the first match in file order, so with several tracks stbl/stsz is that of the first.
// The pointer leads into the caller's vector and holds only while that lives unchanged; null means
// no match.
const FoundBox* FindBox(const std::vector<FoundBox>& boxes, const std::string& suffix) {
  for (const FoundBox& b : boxes)
    if (b.path.size() >= suffix.size() &&
        b.path.compare(b.path.size() - suffix.size(), suffix.size(), suffix) == 0)
      return &b;
  return nullptr;
}

}  // namespace isotest
