// wave_fixtures.h - what the wave tests share: a WAV file opened through the
// library with the extension's operations, every frame read through a read
// ring, files written plainly (KVX_Write) and through write rings, and
// ffmpeg's decoding and ffprobe's view of a file as the ground truth. Used
// from the test's main thread; the library runs for the whole program
// (media_fixtures.cpp).
#pragma once

#include <korvex.h>
#include <korvex_plugins.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wavetest {

// A file opened plainly with the wave provider.
class WaveOpen {
 public:
  explicit WaveOpen(const std::string& file, uint32_t formatOption = 0);
  ~WaveOpen();
  bool ok() const { return handle_ != 0 && inst_ != 0; }
  KVX_HANDLE handle() const { return handle_; }
  const RingInfo& info() const { return info_; }
  KvxIsoStreamInfo stream() const;
  std::vector<uint8_t> fmt() const;  // the sample entry: the fmt chunk's body
  const FormatProvider* record() const { return record_; }
  KVX_INST inst() const { return inst_; }

 private:
  KVX_HANDLE handle_ = 0;
  RingInfo info_{};
  KVX_INST inst_ = 0;
  const FormatProvider* record_ = nullptr;
};

// Every frame's bytes through a read ring (one buffer a frame, in frame
// order). Adds a failure on a ring error or a buffer out of order.
std::vector<std::vector<uint8_t>> RingFrames(const std::string& file, uint32_t formatOption,
                                             uint32_t ringSize);

// kRingBoundary: an asynchronous write ring over posixio with an emulated
// 4 KiB IO access boundary.
enum class WriteMode { kPlain, kRingSync, kRingAsync, kRingBoundary };
const char* NameOf(WriteMode mode);

// Fills n bytes of the data chunk from byte offset on.
using Source = std::function<void(uint64_t offset, uint8_t* out, uint32_t n)>;

// Writes a WAV file of `total` data bytes from source in objects of
// objectBytes: describes the stream with fmt (AddStream), then writes
// plainly or through a write ring of ringSize bytes. Returns the close's
// result; adds a failure on any other refusal.
int32_t WriteWave(const std::string& file, WriteMode mode, const std::vector<uint8_t>& fmt,
                  uint64_t total, uint32_t objectBytes, const Source& source,
                  uint32_t ringSize = 4u << 20);

// ffmpeg's decoding of a file's samples as raw bytes in their own format
// (s16le, s24le, f32le, ...), with the exit status in *status (its messages
// are dropped: a cut sample frame makes it complain).
std::string Decode(const std::string& file, const std::string& raw, int* status,
                   const std::string& inputArgs = "");

// ffprobe's view of the first audio stream, and what it prints on stderr.
struct Probe {
  std::string codec;
  uint32_t sampleRate = 0, channels = 0;
  uint64_t durationTs = 0;  // samples
  std::string errors;
};
Probe ProbeAudio(const std::string& file);

}  // namespace wavetest
