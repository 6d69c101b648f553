// media_fixtures.h - what the isomedia tests share: media files made with
// ffmpeg at test time, ffprobe's packet list, the provider's listing read
// through the library (KVX_Read and a read ring), and a walker over the boxes
// of a file held in memory. Used from the test's main thread.
#pragma once

#include <korvex.h>
#include <korvex_plugins.h>

#include <cstdint>
#include <string>
#include <vector>

namespace isotest {

// Whether ffmpeg and ffprobe run, and whether CI is set to true.
bool HaveFfmpeg();
bool InCi();

// Skips the test when ffmpeg or ffprobe is missing, and fails it (fatally,
// so that nothing else runs) when CI is set.
#define ISO_REQUIRE_FFMPEG()                                               \
  do {                                                                     \
    if (!isotest::HaveFfmpeg()) {                                          \
      if (isotest::InCi())                                                 \
        FAIL() << "ffmpeg and ffprobe are needed (Debian package ffmpeg, " \
                  "scripts/install-deps.sh installs it)";                  \
      GTEST_SKIP() << "ffmpeg/ffprobe not installed";                      \
    }                                                                      \
  } while (0)

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// Runs a shell command; its standard output, and its exit status in *status.
std::string Run(const std::string& command, int* status);
std::string Quote(const std::string& text);

// Makes file with "ffmpeg -v error -y <args> file"; false on failure.
bool MakeMedia(const std::string& args, const std::string& file);

struct ProbePacket {
  int stream = -1;
  bool hasPts = false, hasDts = false;
  int64_t pts = 0, dts = 0, duration = 0;
  uint64_t size = 0;
  int64_t pos = -1;
  bool key = false;
  std::string sha256;  // lower-case hex
};

struct ProbeStream {
  int index = -1;
  std::string codecTag, codecType;
  uint32_t width = 0, height = 0, sampleRate = 0, channels = 0;
  uint32_t timebaseDen = 0;
};

// ffprobe's packet list (JSON), with the raw table times when ignoreEditList.
std::vector<ProbePacket> ProbePackets(const std::string& file, bool ignoreEditList);
std::vector<ProbeStream> ProbeStreams(const std::string& file);

// One object as the provider lists it, with the SHA-256 of its bytes as
// KVX_Read delivers them.
struct ListedObject {
  KvxIsoObjectInfo info{};
  std::string sha256;
  uint32_t selector = 0;  // its place in its frame's list
};

// The library session and an isomedia file opened plainly, with the
// extension's operations.
class IsoOpen {
 public:
  explicit IsoOpen(const std::string& file, uint32_t flags = KVX_RD);
  ~IsoOpen();
  bool ok() const { return handle_ != 0 && inst_ != 0; }
  KVX_HANDLE handle() const { return handle_; }
  const RingInfo& info() const { return info_; }
  KvxIsoStreamInfo stream(uint32_t s) const;
  // Every object of every stream, decode order per stream, bytes read with
  // KVX_Read frame by frame. Adds a failure on any disagreement between the
  // frame lists and the extension.
  std::vector<std::vector<ListedObject>> list() const;
  std::vector<uint8_t> sampleEntry(uint32_t s) const;

 private:
  KVX_HANDLE handle_ = 0;
  RingInfo info_{};
  KVX_INST inst_ = 0;
  const FormatProvider* record_ = nullptr;
};

// Reads every frame through a read ring; the SHA-256 of each buffer by
// stream and object index (BufferDesc.user). Adds a failure on a ring error.
std::vector<std::vector<std::string>> RingHashes(const std::string& file, uint32_t ringSize);

// Bytes of a file, and a file from bytes.
std::vector<uint8_t> ReadFile(const std::string& file);
void WriteFile(const std::string& file, const std::vector<uint8_t>& bytes);

// A box found in a file held in memory: where its header starts, its size,
// type and the path of types that leads to it ("moov/trak/mdia").
struct FoundBox {
  uint64_t offset = 0, size = 0, header = 0;
  uint32_t type = 0;
  std::string path;
};

// Every box the provider descends into: the top level, the children of
// moov, trak, mdia, minf, stbl, edts, mvex, moof, traf, and the sample
// entries of stsd; in file order.
std::vector<FoundBox> WalkBoxes(const std::vector<uint8_t>& bytes);
// The first box whose path ends with suffix ("stbl/stsz"), or null.
const FoundBox* FindBox(const std::vector<FoundBox>& boxes, const std::string& suffix);

uint32_t Get32(const std::vector<uint8_t>& b, uint64_t at);
void Put32(std::vector<uint8_t>& b, uint64_t at, uint32_t v);
void Put64(std::vector<uint8_t>& b, uint64_t at, uint64_t v);
std::string TypeText(uint32_t type);

}  // namespace isotest
