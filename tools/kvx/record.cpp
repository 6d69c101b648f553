// kvx record: records a growing kxf file at a frame rate through a write
// ring, so that `kvx read --follow` can read it while it is written. Objects
// are kvx gen's (or another file's with --from), their CRC-32 in the user
// word; every generated object of 16 bytes or more starts with a clock stamp
// that lets a follower measure how far it is behind the recorder.
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "follow.h"
#include "progress.h"
#include "remux.h"

namespace kvxtool {

namespace {

struct RecordOptions {
  std::string out;
  uint32_t frames = 500;
  double rate = 25;
  uint32_t streams = 3;
  uint32_t objectSize = 64 * 1024;
  std::string from;
  uint32_t everyFrames = 0;
  uint32_t everyMs = 0;
  uint32_t journalMiB = 0;
  uint64_t seed = 1;
  uint32_t ringSize = 16u << 20;
  bool json = false;
};

// The objects of one frame: generated, or read from --from.
class FrameSource {
 public:
  FrameSource(const RecordOptions& o) : o_(o) {
    if (o.from.empty()) return;
    FileFacts facts = ExamineFile(o.from, FormatChoice::kKxf);
    frames_ = facts.frames;
    streams_ = RegularStreams(o.from, facts);
    Providers p = DefaultProviders();
    std::wstring path = Widen(o.from);
    RingInfo info{};
    source_ = Handle(KVX_Open(path.c_str(), KVX_RD, p.format, p.io, p.mem, p.com, &info, nullptr));
    if (!source_) throw Failure(WithReason(o.from + ": does not open", TakeReason(o.from)));
  }
  uint32_t streams() const {
    return o_.from.empty() ? o_.streams : static_cast<uint32_t>(streams_.size());
  }
  uint32_t frames() const { return o_.from.empty() ? o_.frames : std::min(o_.frames, frames_); }
  // The object of stream s (0..streams()-1) in frame f, with its user word.
  const std::vector<uint8_t>& object(uint32_t f, uint32_t s, double stamp, uint32_t* user) {
    if (o_.from.empty()) {
      object_.resize(o_.objectSize);
      FillObject(object_.data(), o_.objectSize, o_.seed, f, s);
      StampObject(object_.data(), o_.objectSize, stamp);
      *user = Crc32(object_.data(), object_.size());
      return object_;
    }
    KvxFrameRequest request{f, 0};
    uint32_t length = 0;
    object_.resize(object_.capacity() > 4096 ? object_.capacity() : 4096);
    for (;;) {
      int32_t r =
          KVX_Read(source_.get(), &request, object_.data(), static_cast<uint32_t>(object_.size()),
                   &length, nullptr, user, static_cast<uint32_t>(s));
      if (r == KVX_ERR_BUFFER_SMALL) {
        object_.resize(length);
        continue;
      }
      if (r != 0) {
        throw Failure(Format("%s: frame %u stream %u cannot be read: %s", o_.from.c_str(), f, s,
                             ResultText(r)));
      }
      break;
    }
    object_.resize(length);
    return object_;
  }

 private:
  const RecordOptions& o_;
  uint32_t frames_ = 0;
  std::vector<int> streams_;
  Handle source_;
  std::vector<uint8_t> object_;
};

void AddRecordOptions(CLI::App* sub, RecordOptions& o) {
  sub->add_option("OUT", o.out,
                  "kxf file to record (readable while it grows); OUT.mp4 or .mov: a fragmented MP4 "
                  "of the frames of --from")
      ->required();
  sub->add_option("--frames", o.frames, "Number of frames")
      ->capture_default_str()
      ->check(WholeNumber(1, 0xFFFFFFF0u));
  sub->add_option("--rate", o.rate, "Frames per second (0: as fast as the ring takes them)")
      ->capture_default_str()
      ->check(CLI::Range(0.0, 100000.0));
  sub->add_option("--streams", o.streams, "Streams (one object of each in every frame)")
      ->capture_default_str()
      ->check(WholeNumber(1, KVX_KXF_MAX_STREAMS));
  sub->add_option("--object-size", o.objectSize, "Bytes of every generated object")
      ->capture_default_str()
      ->check(WholeNumber(1, 64u << 20));
  sub->add_option("--from", o.from,
                  "Record the frames of this kxf file instead of generated ones (for OUT.mp4: an "
                  "MP4 or QuickTime file, every frame of it)");
  sub->add_option("--every-frames", o.everyFrames,
                  "Publish the frames written every N frames (0: the default, kxf 25, MP4 25)")
      ->capture_default_str()
      ->check(WholeNumber(0, 255));
  sub->add_option(
         "--every-ms", o.everyMs,
         "... or every T milliseconds, whichever comes first (0: the default, kxf 500, MP4 1000)")
      ->capture_default_str()
      ->check(WholeNumber(0, 2550));
  sub->add_option("--journal-mib", o.journalMiB,
                  "MiB reserved for the journal of the growing file (0: kxf's default, 4)")
      ->capture_default_str()
      ->check(WholeNumber(0, 255));
  sub->add_option("--seed", o.seed, "Seed of the random data")
      ->capture_default_str()
      ->check(WholeNumber(0, UINT64_MAX));
  sub->add_option("--ring-size", o.ringSize, "Bytes of the write ring")
      ->capture_default_str()
      ->check(WholeNumber(1u << 16, 0x7FFFFFFFu));
  sub->add_flag("--json", o.json, "Print the summary as one JSON object");
}

// OUT.mp4 (or .mov, .m4v, ...): the frames of --from, an MP4 or QuickTime
// file, recorded at the rate as a fragmented file followers read as it grows.
void RunRecordMedia(const RecordOptions& o) {
  if (o.from.empty())
    throw UsageError(o.out +
                     ": an MP4 recording takes its streams and frames from --from FILE "
                     "(an MP4 or QuickTime file)");
  MediaCopyOptions m;
  m.src = o.from;
  m.dst = o.out;
  m.ringSize = o.ringSize;
  m.json = o.json;
  m.live = true;
  m.rate = o.rate;
  m.fragmentFrames = o.everyFrames;
  m.fragmentMs = o.everyMs;
  RunMediaCopy(m);
}

void RunRecord(const RecordOptions& o) {
  if (IsMediaOutput(o.out)) {
    RunRecordMedia(o);
    return;
  }
  LibrarySession library;
  Providers p = DefaultProviders();
  RequireProviders(p, o.out);
  FrameSource source(o);
  const uint32_t streams = source.streams();
  const uint32_t frames = source.frames();
  std::wstring path = Widen(o.out);
  RingInfo info{};
  RingOptions options{KVX_KXF_OPTION_STREAMS(streams) | KVX_KXF_OPTION_GROWING |
                          KVX_KXF_OPTION_EVERY_FRAMES(o.everyFrames) |
                          KVX_KXF_OPTION_EVERY_MS(o.everyMs) |
                          KVX_KXF_OPTION_JOURNAL_MIB(o.journalMiB),
                      0, 0, 0};
  // The file keeps its name from the start: a follower opens it while it grows.
  ::unlink(o.out.c_str());
  Handle h(KVX_OpenRing(path.c_str(), KVX_WR, o.ringSize, p.format, p.io, p.mem, p.com, &info,
                        &options));
  if (!h) {
    throw Failure(WithReason(
        Format("%s: does not open as a write ring of %u bytes", o.out.c_str(), o.ringSize),
        TakeReason(o.out)));
  }
  RingWriter writer(o.out, info, DefaultComProvider(), streams);
  Event done;
  Progress progress("record");
  ProgressState state;
  state.totalFrames = frames;
  auto failed = [&] { return done.signalled(); };
  const double start = Now();
  uint64_t bytes = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    if (o.rate > 0) {
      const double due = start + f / o.rate;
      const double wait = due - Now();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
    }
    // One request a frame: the worker writes the frame's data at the request's
    // end, and the FORMAT provider publishes it at its rhythm. The request
    // before has released every buffer: the frame starts at the ring's start.
    writer.start();
    const double stamp = WallClock();
    for (uint32_t s = streams; s-- > 0;) {
      uint32_t user = 0;
      const std::vector<uint8_t>& object = source.object(f, s, stamp, &user);
      writer.put(static_cast<int>(s), object.data(), static_cast<uint32_t>(object.size()), f, user,
                 [] { return false; });
      bytes += object.size();
    }
    done.reset();
    KvxFrameRequest request{f, 0};
    int32_t r = KVX_WriteRing(h.get(), &request, 1, done.get());
    if (r != 0) {
      throw Failure(WithReason(o.out + ": the write request is refused", RingReason(o.out, r)));
    }
    while (kvx_event_wait(done.get(), 100) == 0) progress.update(state);
    int32_t last = KVX_GetRingLastError(h.get());
    if (last != 0) {
      throw Failure(WithReason(Format("%s: write failure in frame %u", o.out.c_str(), f),
                               RingReason(o.out, last)));
    }
    state.frames = f + 1;
    state.bytes = bytes;
    state.fillPercent = writer.fillPercent();
    progress.update(state);
  }
  writer.drain(failed);
  progress.finish(state);
  int32_t r = h.close();
  if (r != 0) {
    throw Failure(o.out + ": write failure at the end (index and header)");
  }
  const double seconds = Now() - start;
  struct stat st {};
  Summary s;
  s.add("file", o.out);
  s.add("frames", frames);
  s.add("streams", streams);
  s.add("bytes", bytes);
  s.add("file_size", ::stat(o.out.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0);
  s.add("seconds", seconds);
  s.add("rate", o.rate);
  s.print(o.json);
}

}  // namespace

Action AddRecord(CLI::App& root) {
  auto o = std::make_shared<RecordOptions>();
  CLI::App* sub = root.add_subcommand(
      "record",
      "Record a kxf file at a frame rate through a write ring; `kvx read --follow` reads it "
      "while it grows");
  AddRecordOptions(sub, *o);
  return [o] { RunRecord(*o); };
}

}  // namespace kvxtool
