// isofile.h - kvx's side of MP4 and QuickTime files (the isomedia provider):
// the provider's stream and object metadata through its extension, the
// streams kvx info shows, and a read ring drained stream by stream as the
// objects of a frame arrive in any number per stream. Used from the command's
// thread (the ring consumer from one thread).
#ifndef KVX_TOOL_ISOFILE_H
#define KVX_TOOL_ISOFILE_H

#include <functional>
#include <string>
#include <vector>

#include "common.h"

namespace kvxtool {

// A file opened plainly through the isomedia provider, with the extension's
// view of its streams. Fails naming the file when it does not open.
class IsoFile {
 public:
  explicit IsoFile(const std::string& file);
  KVX_HANDLE handle() const { return handle_.get(); }
  const RingInfo& info() const { return info_; }
  uint32_t frames() const { return info_.word0; }
  uint32_t streams() const { return info_.streamCount; }
  KvxIsoStreamInfo stream(uint32_t s) const;
  KvxIsoObjectInfo object(uint32_t s, uint32_t k) const;

 private:
  std::string file_;
  Handle handle_;
  RingInfo info_{};
  KVX_INST inst_ = 0;
  KVX_ISOMEDIA_STREAMPROC getStream_ = nullptr;
  KVX_ISOMEDIA_OBJECTPROC getObject_ = nullptr;
};

// "video", "audio", "text", ... for a handler code; else its four characters.
std::string HandlerName(uint32_t handler);
std::string FourccString(uint32_t code);

// Adds the streams of an isomedia file to kvx info's summary.
void AddIsoStreams(const std::string& file, Summary& summary);

// One buffer as the ring handed it: its stream, descriptor and bytes (two
// pieces when it wraps around the ring's end).
using IsoBufferSink = std::function<void(const TakenBuffer&)>;

struct IsoRingResult {
  uint32_t requests = 0;  // requests of frames in file order (see isofile.cpp)
  uint64_t buffers = 0;
  uint64_t bytes = 0;
  double seconds = 0;
};

// Reads every frame of the file through a read ring, in requests of frames
// that lie in file order, and hands each buffer to sink (may be empty) before
// releasing it. Fails naming the file
// on a ring error or when fewer buffers than objects arrive.
// ioOption: posixio's option word (direct IO, read size).
IsoRingResult ReadIsoRing(const std::string& file, uint32_t ringSize, bool sync, uint32_t ioOption,
                          const IsoBufferSink& sink);

// True when the file begins with a box of an MP4 or QuickTime file (ftyp,
// moov, mdat, ...): kvx bench then measures it as one.
bool LooksLikeIsoMedia(const std::string& file);

// kvx bench's figures on an MP4 or QuickTime file, each one run: every
// packet through a read ring (bytes of all packets per second), the same file
// through "ffmpeg -v error -i FILE -map 0 -c copy -f null -" (the same bytes
// per second of its run), and plain opens per second (fresh, or taken back
// from the open-file cache with cached). Fail naming the file.
double IsoRingBytesPerSecond(const std::string& file, uint32_t ringSize);
double FfmpegCopyBytesPerSecond(const std::string& file);
double IsoOpensPerSecond(const std::string& file, bool cached, uint32_t opens);

}  // namespace kvxtool

#endif  // KVX_TOOL_ISOFILE_H
