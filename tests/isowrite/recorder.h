// recorder.h - a small recording host for the isomedia writer's tests: it
// describes streams and objects through the provider's extension and writes
// the objects frame by frame, plainly (KVX_Write) or as the producer of a
// write ring. Used from one thread.
#pragma once

#include <korvex.h>
#include <korvex_plugins.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace isowrite {

struct RecStream {
  KvxIsoStreamInfo info{};
  std::vector<uint8_t> entry;                 // sample entry, header included
  std::vector<std::vector<uint8_t>> objects;  // decode order
  std::vector<KvxIsoObjectInfo> described;    // duration, times, flags per object
  // Without objects: makes object k on demand (a recording too large to hold).
  std::function<void(uint32_t k, std::vector<uint8_t>& bytes)> generate;
};

enum class RecMode { kPlain, kRing };

struct RecOptions {
  RecMode mode = RecMode::kRing;
  uint32_t formatOption = 0;  // the stream count is added for a ring
  uint32_t ringSize = 4u << 20;
  // Frames to record (frame i holds object i of every stream that has one).
  uint32_t frames = 0;
  // Objects left without a description: (stream, object) pairs.
  std::vector<std::pair<uint32_t, uint32_t>> undescribed;
  int delayMs = 0;  // pause after each frame
  // Plain mode: after the first frame, tries to add one more stream.
  bool tryLateStream = false;
  std::function<void(uint32_t frame)> afterFrame;
};

struct RecResult {
  bool opened = false;
  std::vector<int32_t> addStream;  // AddStream's result per stream
  int32_t lateAddStream = 0;       // AddStream after the first object
  int32_t lastError = 0;           // the write ring's last error
  int32_t close = 0;               // KVX_Close's result
  uint32_t refusedWrites = 0;      // plain mode: KVX_Write calls that failed
  int firstRefusedFrame = -1;      // and the first frame of one
};

// Records streams into path (isomedia writer). Adds a failure when the
// library refuses what a correct host does.
RecResult Record(const std::string& path, const std::vector<RecStream>& streams,
                 const RecOptions& options);

// A visual sample entry of type codec (jpeg, ...) without extensions.
std::vector<uint8_t> VisualEntry(const char* codec, uint16_t width, uint16_t height);
// A QuickTime sound sample entry, version 0, of 16-bit samples.
std::vector<uint8_t> SoundEntry(const char* codec, uint16_t channels, uint32_t rate);

}  // namespace isowrite
