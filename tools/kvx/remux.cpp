// kvx copy between media files (MP4, QuickTime, WAV): the source's stream
// and object descriptions go from the reading provider's extension to the
// writing provider's (AddStream, SetObject), and the objects from a read
// ring to a write ring, frame by frame. Runs on the command's thread.
#include "remux.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

#include "console.h"
#include "files.h"
#include "isofile.h"
#include "progress.h"

namespace kvxtool {

namespace {

constexpr uint32_t kRemuxMaxFrameObjects = KVX_OBJECT_LIST - 1;

// The text after the last dot of the file name, in lower case. A dot in a directory name does not
// count: "takes.v2/clip" gives an empty string, "takes.v2/clip.MOV" gives "mov".
std::string LowerExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string e = path.substr(dot + 1);
  // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
  // bytes, hence the cast to unsigned char first.
  for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// One frame of the write ring: how many objects each stream gives it.
using WriteFrame = std::vector<uint32_t>;

// Splits the objects of one source frame (counts per stream) into frames of
// a write ring. The write worker gathers a frame stream by stream: every
// stream must give it a buffer (an empty one when it has no object there),
// the last stream exactly one, and a frame lists at most 39.
std::vector<WriteFrame> SplitForWriteRing(const uint8_t* counts, uint32_t streams) {
  // Fills frames greedily in stream order, so the objects of one stream keep their order across
  // the frames returned. There must be at least one stream; counts that are all zero give no frame
  // at all. RunMediaCopy calls this twice on each source frame, to plan and to write, and both
  // calls must split alike.
  std::vector<WriteFrame> frames;
  const uint32_t last = streams - 1;
  WriteFrame current(streams, 0);
  uint32_t objects = 0;
  // Streams still without an object in f; each will need an empty buffer, which takes a place in
  // the frame's list too.
  auto missing = [&](const WriteFrame& f) {
    return static_cast<uint32_t>(std::count(f.begin(), f.end(), 0u));
  };
  auto close = [&] {
    frames.push_back(current);
    current.assign(streams, 0);
    objects = 0;
  };
  for (uint32_t s = 0; s < streams; ++s) {
    for (uint32_t i = 0; i < counts[s]; ++i) {
      WriteFrame next = current;
      ++next[s];
      // A frame is closed before the object that would give the last stream a second buffer, or
      // that would leave no room for the empty ones. Counts {2,2} become {2,1} and {0,1}. Counts
      // {40,1} become {38,0} and {2,1}: the 39th object of stream 0 would need 39 places plus one
      // for the empty buffer of stream 1.
      if ((s == last && current[s] != 0) || objects + 1 + missing(next) > kRemuxMaxFrameObjects) {
        close();
        next = current;
        ++next[s];
      }
      current = next;
      ++objects;
    }
  }
  // The frame still being filled; without objects it is dropped, so a source frame with no objects
  // adds nothing to the output.
  if (objects != 0) close();
  return frames;
}

}  // namespace

bool IsMediaOutput(const std::string& path) {
  const std::string e = LowerExtension(path);
  return e == "mp4" || e == "m4a" || e == "m4v" || e == "mov" || e == "3gp" || e == "wav";
}

// Works in two passes over the source: the first only counts objects, to learn how many write
// frames there will be, and the second moves the data. In between, the writer is opened, told of
// every stream and object, and given one request for the whole file.
void RunMediaCopy(const MediaCopyOptions& o) {
  LibrarySession library;
  RequireRegularFile(o.src);
  ProviderId inFormat;
  // The extension decides only when LooksLikeIsoMedia says no, so an MP4 file named .wav is still
  // read as isomedia.
  if (LooksLikeIsoMedia(o.src)) {
    inFormat = KVX_ID_ISOMEDIA;
  } else if (LowerExtension(o.src) == "wav") {
    inFormat = KVX_ID_WAVE;
  } else {
    throw Failure(o.src + ": not an MP4, QuickTime or WAV file; a media file is copied into " +
                  o.dst);
  }
  const ProviderId outFormat = LowerExtension(o.dst) == "wav" ? KVX_ID_WAVE : KVX_ID_ISOMEDIA;
  const bool toIso = LowerExtension(o.dst) != "wav";
  // Refused here, before the live branch below removes the file already at the destination.
  if (o.live && !toIso)
    throw Failure(o.dst + ": a live recording is an MP4 or QuickTime file, not a WAV file");

  IsoFile iso(o.src, inFormat);
  const uint32_t streams = iso.streams();
  // SplitForWriteRing needs a last stream, and the count table needs at least one row.
  if (streams == 0 || iso.frames() == 0)
    throw Failure(Format("%s: the file holds no frames", o.src.c_str()));
  // One row per frame, one count per stream: with 3 streams the counts of frame 2 start at index
  // 6. The total has to be known now because the write request states its number of frames up
  // front.
  const std::vector<uint8_t> counts = FrameObjectCounts(iso);
  uint64_t writeFrames = 0;
  for (uint32_t f = 0; f < iso.frames(); ++f)
    writeFrames += SplitForWriteRing(&counts[static_cast<size_t>(f) * streams], streams).size();
  // The request's frame count and the tag of each buffer are 32 bits wide.
  if (writeFrames > UINT32_MAX)
    throw Failure(Format("%s: too many frames to record", o.src.c_str()));

  Providers p = DefaultProviders(o.sync);
  p.format = outFormat;
  RequireProviders(p, o.dst);
  // A copy is written beside the destination and renamed over it once
  // complete; a live recording keeps its name from the start, for its
  // followers.
  std::unique_ptr<OutputFile> out;
  if (o.live) {
    RequireRegularFile(o.src);
    ::unlink(o.dst.c_str());
  } else {
    out = std::make_unique<OutputFile>(o.dst, std::vector<std::string>{o.src});
  }
  // The name the library really opens. Reasons for failures are looked up under it, while the
  // messages name o.dst, the file the user asked for.
  const std::string written = o.live ? o.dst : out->temp();
  // A live recording has no OutputFile, so out is null there and must not be dereferenced.
  auto failureReason = [&](int32_t error) {
    return o.live ? RingReason(written, error) : WriteReason(*out, error);
  };
  std::wstring dstPath = Widen(written);
  uint32_t formatOption = toIso ? KVX_ISOMEDIA_OPTION_WRITE_STREAMS(streams) : 0u;
  // Both values are held to the ranges that kvx record accepts for its options; 0 passes through
  // and leaves the choice to the provider.
  if (o.live)
    formatOption |= KVX_ISOMEDIA_OPTION_FRAGMENTED |
                    KVX_ISOMEDIA_OPTION_FRAGMENT_FRAMES(std::min(o.fragmentFrames, 255u)) |
                    KVX_ISOMEDIA_OPTION_FRAGMENT_MS(std::min(o.fragmentMs, 2550u));
  RingOptions dstOptions{formatOption, o.durable ? KVX_POSIXIO_DURABLE : 0u, 0, 0};
  RingInfo outInfo{};
  Handle writing(KVX_OpenRing(dstPath.c_str(), KVX_WR, o.ringSize, p.format, p.io, p.mem, p.com,
                              &outInfo, &dstOptions));
  if (!writing) {
    throw Failure(WithReason(
        Format("%s: does not open as a write ring of %u bytes", o.dst.c_str(), o.ringSize),
        TakeReason(written)));
  }
  // The loops below use the source's stream numbers for the writer as well, so both sides must
  // agree on how many there are.
  if (outInfo.streamCount != streams)
    throw Failure(Format("%s: the writer takes %u streams, the source has %u", o.dst.c_str(),
                         outInfo.streamCount, streams));

  // The writer learns every stream and object before the first is written.
  ProviderSet set{};
  // The same provider ids as in the open call, so that the extension procedures belong to the
  // format provider that runs this ring. outInfo.word1 then leads to the writer of this file.
  KVX_GetProvider(p.format, p.io, p.mem, p.com, &set, 0);
  KVX_ISOMEDIA_FINDPROC find = KVX_IsoMediaFind(set.format);
  KVX_ISOMEDIA_ADDSTREAMPROC addStream = KVX_IsoMediaAddStream(set.format);
  KVX_ISOMEDIA_SETOBJECTPROC setObject = KVX_IsoMediaSetObject(set.format);
  KVX_INST writer = find ? find(outInfo.word1) : 0;
  if (!writer || !addStream || !setObject)
    throw Failure(o.dst + ": the writing provider takes no stream descriptions");
  for (uint32_t s = 0; s < streams; ++s) {
    KvxIsoStreamInfo si = iso.stream(s);
    std::vector<uint8_t> entry = iso.sampleEntry(s);
    if (addStream(writer, s, &si, entry.data(), static_cast<uint32_t>(entry.size())) != 0) {
      throw Failure(
          WithReason(Format("%s: stream %u is refused", o.dst.c_str(), s), TakeReason(written)));
    }
    for (uint32_t k = 0; k < si.objectCount; ++k) {
      KvxIsoObjectInfo oi = iso.object(s, k);
      if (setObject(writer, s, k, &oi) != 0)
        throw Failure(Format("%s: object %u of stream %u is refused", o.dst.c_str(), k, s));
    }
  }

  const ComProvider* com = DefaultComProvider();
  RingWriter ring(o.dst, outInfo, com, streams);
  ring.start();
  Event writeDone;
  KvxFrameRequest request{0, 0};
  const double start = Now();
  // One request covers the whole copy, unlike kvx record, which issues one per frame. It is issued
  // before any object is queued, and the callback below then has to supply exactly writeFrames
  // frames.
  int32_t r =
      KVX_WriteRing(writing.get(), &request, static_cast<uint32_t>(writeFrames), writeDone.get());
  if (r != 0) {
    throw Failure(WithReason(o.dst + ": the write request is refused", RingReason(written, r)));
  }
  // The request needs its last frame to complete, so an event signalled while frames are still to
  // be put means that writing ended early.
  auto writeFailed = [&] { return writeDone.signalled(); };
  Progress progress("copy");
  ProgressState state;
  state.totalFrames = iso.frames();
  // Number of the write frame, counted across the whole copy. It runs ahead of the source frame
  // number once a source frame has been split.
  uint32_t tag = 0;
  std::vector<uint8_t> unwrapped;
  // Holds pointers into the buffers of the current callback, so it is cleared at the start of each
  // call and not used after the last.
  std::vector<std::vector<const TakenBuffer*>> byStream(streams);
  ReadIsoRingFrames(o.src, inFormat, o.ringSize, o.sync,
                    [&](uint32_t frame, const std::vector<TakenBuffer>& buffers) {
                      if (o.rate > 0) {
                        // Due times count from the common start, not from the frame before, so one
                        // late frame does not delay the rest: at 25 frames a second, frame 50 is
                        // due 2 seconds after the start.
                        const double wait = start + frame / o.rate - Now();
                        if (wait > 0)
                          std::this_thread::sleep_for(std::chrono::duration<double>(wait));
                      }
                      for (auto& v : byStream) v.clear();
                      for (const TakenBuffer& b : buffers) byStream[b.stream].push_back(&b);
                      uint8_t frameCounts[KVX_MAX_STREAMS] = {};
                      for (uint32_t s = 0; s < streams; ++s)
                        frameCounts[s] = static_cast<uint8_t>(byStream[s].size());
                      // Next object to send of each stream. It lives across the write frames of
                      // one source frame: after a split into {2,1} and {0,1}, the second frame
                      // takes stream 1's object 1.
                      std::vector<size_t> next(streams, 0);
                      for (const WriteFrame& wf : SplitForWriteRing(frameCounts, streams)) {
                        // The last stream first: the worker gathers from stream 0 on, and on
                        // the request's last frame a stream with nothing queued yet would
                        // end its part; stream 0 queued last, the frame is whole by then.
                        for (uint32_t s = streams; s-- > 0;) {
                          if (wf[s] == 0) {
                            ring.put(static_cast<int>(s), nullptr, 0, tag, 0, writeFailed);
                            continue;
                          }
                          for (uint32_t i = 0; i < wf[s]; ++i) {
                            const TakenBuffer& b = *byStream[s][next[s]++];
                            const void* data = b.data[0];
                            // An object that runs over the end of the read ring arrives in two
                            // pieces; put takes one pointer, so they are joined first.
                            if (b.length[1] != 0) {
                              unwrapped.assign(b.data[0], b.data[0] + b.length[0]);
                              unwrapped.insert(unwrapped.end(), b.data[1], b.data[1] + b.length[1]);
                              data = unwrapped.data();
                            }
                            ring.put(static_cast<int>(s), data, b.desc.length, tag, b.desc.user,
                                     writeFailed);
                            state.bytes += b.desc.length;
                          }
                        }
                        ++tag;
                      }
                      state.frames = frame + 1;
                      if (progress.enabled()) progress.update(state);
                    });
  // The last frames may still be in the ring when reading ends. The wait is cut into short steps
  // so that the progress display keeps moving.
  while (!writeDone.signalled()) {
    kvx_event_wait(writeDone.get(), 100);
    progress.update(state);
  }
  progress.finish(state);
  // Taken before the close, the read-back and the rename, so the throughput covers the transfer
  // alone.
  const double seconds = Now() - start;
  // The event is signalled on failure as well as on success; only the ring's last error tells them
  // apart.
  int32_t writeError = KVX_GetRingLastError(writing.get());
  if (writeError != 0) {
    throw Failure(WithReason(Format("%s: write failure after %u of %llu frames", o.dst.c_str(), tag,
                                    static_cast<unsigned long long>(writeFrames)),
                             failureReason(writeError)));
  }
  // Catches a source whose second pass gave other object counts than the first.
  if (tag != writeFrames)
    throw Failure(Format("%s: %u of %llu frames recorded", o.dst.c_str(), tag,
                         static_cast<unsigned long long>(writeFrames)));
  // Closing completes the file, so it must come before the read-back and the commit, and its
  // result has to be checked.
  r = writing.close();
  if (r != 0)
    throw Failure(WithReason(o.dst + ": write failure at the end (moov)", failureReason(0)));
  if (toIso) {
    // What the new file holds, read back by the provider.
    IsoFile copied(written, outFormat);
    for (uint32_t s = 0; s < streams; ++s) {
      // Compares the number of samples, not their bytes.
      const uint32_t want = iso.stream(s).sampleCount, got = copied.stream(s).sampleCount;
      if (copied.streams() != streams || want != got)
        throw Failure(
            Format("%s: stream %u holds %u samples, the source %u", o.dst.c_str(), s, got, want));
    }
  }
  // Last of all, so that a failure above leaves the existing destination in place.
  if (out) out->commit(o.durable);

  PrintCopySummary(o.src, o.dst, o.sync, state, seconds, o.json);
}

void PrintCopySummary(const std::string& src, const std::string& dst, bool sync,
                      const ProgressState& state, double seconds, bool json) {
  Summary summary;
  summary.add("source", src);
  summary.add("destination", dst);
  summary.add("io", sync ? "sync" : "async");
  summary.add("frames", state.frames);
  summary.add("bytes", state.bytes);
  summary.add("seconds", seconds);
  AddThroughput(summary, static_cast<double>(state.bytes), seconds);
  // Constant, because RunMediaCopy throws on a failure and never gets as far as the summary.
  summary.add("errors", 0);
  summary.print(json);
}

}  // namespace kvxtool
