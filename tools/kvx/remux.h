// remux.h - kvx copy between media files: MP4 and QuickTime (isomedia) or
// WAV (wave) in, the provider the destination's extension names out.
#ifndef KVX_TOOL_REMUX_H
#define KVX_TOOL_REMUX_H

#include <string>

#include "common.h"
#include "progress.h"

namespace kvxtool {

struct MediaCopyOptions {
  std::string src, dst;
  uint32_t ringSize = 64u << 20;
  bool sync = false;
  bool durable = false;
  bool json = false;
  // A live recording (kvx record OUT.mp4 --from SRC): written under its own
  // name from the start as a fragmented MP4 that `kvx read --follow` reads
  // while it grows, at `rate` source frames a second (0: as fast as it goes),
  // a fragment every fragmentFrames frames or fragmentMs ms (0: the
  // provider's defaults).
  bool live = false;
  double rate = 0;
  uint32_t fragmentFrames = 0, fragmentMs = 0;
};

// True for a destination a media copy writes: .mp4, .m4a, .m4v, .mov, .3gp
// (isomedia) and .wav (wave), in any case.
bool IsMediaOutput(const std::string& path);

// Copies a media file's streams and objects into a new file through a read
// and a write ring; the destination is replaced only once it is complete
// and reads back with every sample. Fails in one line naming the file.
void RunMediaCopy(const MediaCopyOptions& options);

// The summary of a finished copy (kxf or media): source, destination, IO
// mode, frames, bytes, seconds and throughput.
void PrintCopySummary(const std::string& src, const std::string& dst, bool sync,
                      const ProgressState& state, double seconds, bool json);

}  // namespace kvxtool

#endif  // KVX_TOOL_REMUX_H
