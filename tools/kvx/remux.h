// remux.h - kvx copy between media files: MP4 and QuickTime (isomedia) or
// WAV (wave) in, the provider the destination's extension names out.
#ifndef KVX_TOOL_REMUX_H
#define KVX_TOOL_REMUX_H

#include <string>

#include "common.h"

namespace kvxtool {

struct MediaCopyOptions {
  std::string src, dst;
  uint32_t ringSize = 64u << 20;
  bool sync = false;
  bool durable = false;
  bool json = false;
};

// True for a destination a media copy writes: .mp4, .m4a, .m4v, .mov, .3gp
// (isomedia) and .wav (wave), in any case.
bool IsMediaOutput(const std::string& path);

// Copies a media file's streams and objects into a new file through a read
// and a write ring; the destination is replaced only once it is complete
// and reads back with every sample. Fails in one line naming the file.
void RunMediaCopy(const MediaCopyOptions& options);

}  // namespace kvxtool

#endif  // KVX_TOOL_REMUX_H
