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
  explicit IsoFile(const std::string& file, const ProviderId& format = KVX_ID_ISOMEDIA);
  KVX_HANDLE handle() const { return handle_.get(); }
  const RingInfo& info() const { return info_; }
  uint32_t frames() const { return info_.word0; }
  uint32_t streams() const { return info_.streamCount; }
  KvxIsoStreamInfo stream(uint32_t s) const;
  KvxIsoObjectInfo object(uint32_t s, uint32_t k) const;
  // The sample entry of stream s (header included), as the provider keeps it.
  std::vector<uint8_t> sampleEntry(uint32_t s) const;

 private:
  std::string file_;
  Handle handle_;
  RingInfo info_{};
  KVX_INST inst_ = 0;
  KVX_ISOMEDIA_STREAMPROC getStream_ = nullptr;
  KVX_ISOMEDIA_OBJECTPROC getObject_ = nullptr;
  KVX_ISOMEDIA_ENTRYPROC getEntry_ = nullptr;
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

// The buffers of one whole frame, stream by stream and each stream's in
// decode order; valid until the sink returns.
using IsoFrameSink = std::function<void(uint32_t frame, const std::vector<TakenBuffer>&)>;

// As ReadIsoRing, handing each frame, in frame order, to frameSink once all
// its buffers are there (format: the FORMAT provider that reads the file).
IsoRingResult ReadIsoRingFrames(const std::string& file, const ProviderId& format,
                                uint32_t ringSize, bool sync, const IsoFrameSink& frameSink);

// Per frame and stream, the objects the frame lists (frames x streams).
std::vector<uint8_t> FrameObjectCounts(const IsoFile& iso);

// True when the file begins with a box of an MP4 or QuickTime file (ftyp,
// moov, mdat, ...).
bool LooksLikeIsoMedia(const std::string& file);

// Empty when file is a regular, readable file that begins as an MP4 or
// QuickTime file; else one line naming the file and why it is refused.
std::string CheckIsoMediaFile(const std::string& file);

// The packets of an MP4 or QuickTime file as the provider lists them.
struct IsoPackets {
  uint32_t frames = 0;
  uint64_t count = 0;
  uint64_t bytes = 0;
};
IsoPackets CountIsoPackets(const std::string& file);

// kvx bench's baseline on such a file: one run of
// "ffmpeg -nostdin -v error -i file:FILE -map 0 -c copy -f null -", started
// without a shell, its output and messages to /dev/null. Fails in one line
// naming the file when ffmpeg does not start or does not exit with 0.
void FfmpegCopy(const std::string& file);

// Opens and closes the file opens times through the isomedia provider,
// fresh or (cached) through the open-file cache. Fails naming the file.
void IsoOpens(const std::string& file, bool cached, uint32_t opens);

}  // namespace kvxtool

#endif  // KVX_TOOL_ISOFILE_H
