// kvx read: streams a file through a read ring. A consumer thread takes and
// releases the buffers of every frame as a player would; --verify checks each
// object's CRC-32 against its user word.
#include <zlib.h>

#include <atomic>
#include <memory>
#include <thread>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "follow.h"
#include "isofile.h"
#include "progress.h"

namespace kvxtool {

namespace {

struct ReadOptions {
  std::string file;
  FormatChoice format = FormatChoice::kAuto;
  uint32_t ringSize = 64u << 20;
  bool sync = false;
  bool async = false;
  bool direct = false;
  // An exponent, so 20 means reads of 1 MiB; 0 leaves the size to posixio.
  uint32_t readSizeLog2 = 0;
  uint32_t frames = 0;
  bool verify = false;
  // 0 asks for no drops.
  uint32_t dropEvery = 0;
  bool json = false;
  bool follow = false;
  uint32_t followTimeoutMs = 10000;
};

// Shared between the consumer thread and the main thread.
struct ReadProgress {
  // The counters feed the display while the thread runs, so relaxed order is enough for them; only
  // finished publishes other data.
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> finished{false};
  // Not atomic, so the main thread may read it only once finished is seen or the thread is joined.
  // It stays 0 when no frame was taken.
  double first = 0;  // when the first frame was taken; written by the consumer
  double end = 0;    // written by the consumer before finished is set
};

// What the consumer found; written by the consumer thread, read after it ended.
struct Consumed {
  std::string mismatch;  // the first object whose CRC-32 differs from its user word
  // Starts as the CRC-32 of no data and is extended with each object's CRC when verifying.
  uint32_t digest = Crc32(nullptr, 0);
  bool partial = false;  // the last frame lacked objects of some streams
};

// The consumer thread: takes and releases count frames as a player does,
// checking every object with --verify, and asks for drops with --drop-every.
void Consume(const ReadOptions& o, KVX_HANDLE h, RingReader& reader, Event& done, uint32_t count,
             ReadProgress& shared, Consumed& result) {
  std::vector<TakenBuffer> frame;
  uint64_t frames = 0, bytes = 0;
  // Lets the reader notice that the request has ended, so that it does not wait for frames that
  // will not come.
  auto ended = [&] { return done.signalled(); };
  while (frames < count) {
    int got = reader.next(frame, ended);
    // Only 1 means a complete frame. A negative result leaves some buffers of an incomplete one in
    // frame, and these still have to be released; any other result ends the loop with nothing to
    // hand back.
    if (got != 1) {
      result.partial = got < 0;
      if (result.partial) reader.release(frame);
      break;
    }
    for (const TakenBuffer& b : frame) {
      bytes += b.desc.length;
      if (!o.verify) continue;
      uint32_t crc = Crc32(b);
      // Only the first mismatch is kept. The loop still goes through the rest of the frame, and
      // the frame is released before the thread stops.
      if (crc != b.desc.user && result.mismatch.empty()) {
        result.mismatch = Format(
            "frame %llu stream %d: CRC-32 %08x does not match the user word "
            "%08x (tag %u, %u bytes)",
            static_cast<unsigned long long>(frames), b.stream, crc, b.desc.user, b.desc.tag,
            b.desc.length);
      }
      // Chains the four bytes of each object's CRC, as they lie in memory, into one value. It
      // therefore depends on the order of the objects as well as on their contents.
      result.digest =
          static_cast<uint32_t>(crc32(result.digest, reinterpret_cast<const Bytef*>(&crc), 4));
    }
    // Comes before the mismatch check below, so the buffers go back to the ring on that path too.
    reader.release(frame);
    // The time is taken after the first frame was processed and released, so with --verify it
    // includes that frame's CRC work.
    if (frames++ == 0) shared.first = Now();
    shared.frames.store(frames, std::memory_order_relaxed);
    shared.bytes.store(bytes, std::memory_order_relaxed);
    if (!result.mismatch.empty()) break;
    // With --drop-every 100 the request is made after frames 100, 200 and so on, counted as taken
    // by this thread.
    if (o.dropEvery != 0 && frames % o.dropEvery == 0) KVX_Drop(h);
  }
  shared.end = Now();
  // Release: the main thread reads end after it sees finished.
  shared.finished.store(true, std::memory_order_release);
}

// An MP4 or QuickTime file: every frame through the ring, each stream's
// buffers taken as they come. Fails naming the file.
void ReadIsoFile(const ReadOptions& o) {
  // This path hands neither option to ReadIsoRing, so they are refused instead of being ignored.
  if (o.frames != 0 || o.dropEvery != 0) {
    throw UsageError(Format("%s: --frames and --drop-every take kxf files", o.file.c_str()));
  }
  const uint32_t ioOption =
      (o.direct ? KVX_POSIXIO_DIRECT : 0u) | KVX_POSIXIO_READ_SIZE(o.readSizeLog2);
  IsoRingResult r = ReadIsoRing(o.file, o.ringSize, o.sync, ioOption, {});
  Summary s;
  s.add("file", o.file);
  s.add("format", "isomedia");
  s.add("io", o.sync ? "sync" : "async");
  s.add("direct", o.direct);
  s.add("requests", r.requests);
  s.add("objects", r.buffers);
  s.add("bytes", r.bytes);
  s.add("seconds", r.seconds);
  AddThroughput(s, static_cast<double>(r.bytes), r.seconds);
  s.add("errors", 0);
  s.print(o.json);
}

// The parser keeps references to the fields of o, so o must outlive the parsing; AddRead sees to
// that.
void AddReadOptions(CLI::App* sub, ReadOptions& o) {
  sub->add_option("FILE", o.file, "kxf, MP4 or QuickTime file (or any file, read as raw objects)")
      ->required();
  AddFormatOption(sub, o.format);
  sub->add_option("--ring-size", o.ringSize, "Bytes of ring memory")
      ->capture_default_str()
      ->check(WholeNumber(1u << 16, 0x7FFFFFFFu));
  CLI::Option* sync =
      sub->add_flag("--sync", o.sync,
                    "Synchronous ring: reads one at a time with Read on the ring's own thread "
                    "(a copy of posixio without ReadAsync)");
  CLI::Option* async = sub->add_flag(
      "--async", o.async, "Asynchronous reads (the default; engine from KVX_POSIXIO_ASYNC)");
  // Giving both flags is a parse error.
  sync->excludes(async);
  sub->add_flag("--direct", o.direct, "Direct IO (O_DIRECT), bypassing the page cache");
  sub->add_option("--read-size-log2", o.readSizeLog2,
                  "Bytes of one read of the ring, as a power of two (12..30; 0: posixio's 1 MiB)")
      ->capture_default_str()
      ->check(WholeNumber(0, 30));
  sub->add_option("--frames", o.frames, "Frames to read from the start (0: all)")
      ->capture_default_str()
      ->check(WholeNumber(0, UINT32_MAX));
  sub->add_flag("--verify", o.verify,
                "Check every object's CRC-32 against its user word; fail on the first mismatch");
  sub->add_option("--drop-every", o.dropEvery, "Ask the ring to drop frames every N frames")
      ->capture_default_str()
      ->check(WholeNumber(0, UINT32_MAX));
  sub->add_flag("--json", o.json, "Print the summary as one JSON object");
  sub->add_flag("--follow", o.follow,
                "Read a kxf file or a fragmented MP4 while it is recorded (kvx record): every "
                "frame as it arrives, "
                "until the recording ends; reports the latency behind the recorder");
  sub->add_option("--follow-timeout", o.followTimeoutMs,
                  "With --follow: milliseconds without a new frame after which the recorder "
                  "counts as gone and the file is read as it stands")
      ->capture_default_str()
      ->check(WholeNumber(10, 655350));
}

// Checks the options and the file first, then opens the ring, issues one request for all frames
// and starts the consumer. This thread meanwhile only polls and draws. Once the consumer has
// ended, the outcome is checked, and a summary is printed only if every check passes.
void RunRead(const ReadOptions& o) {
  // Following is handed over whole, before this function opens a library session or examines the
  // file.
  if (o.follow) {
    if (o.frames != 0 || o.dropEvery != 0 || o.sync || o.direct || o.format == FormatChoice::kRaw)
      throw UsageError(o.file + ": --follow reads kxf and MP4 files whole, with the default ring");
    FollowOptions f;
    f.file = o.file;
    f.ringSize = o.ringSize;
    f.timeoutMs = o.followTimeoutMs;
    f.verify = o.verify;
    f.json = o.json;
    FollowFile(f);
    return;
  }
  // Declared before the ring handle, so it is destroyed after it, also when a Failure unwinds the
  // function.
  LibrarySession library;
  FileFacts facts = ExamineFile(o.file, o.format);
  // Stands before the isomedia branch, so --verify on an MP4 file is refused here and not silently
  // skipped.
  if (o.verify && facts.formatName != "kxf") {
    throw UsageError(
        Format("%s: --verify needs a kxf file (CRC-32 in the user words)", o.file.c_str()));
  }
  if (facts.formatName == "isomedia") {
    ReadIsoFile(o);
    return;
  }
  std::vector<int> streams = RegularStreams(o.file, facts);
  if (o.frames > facts.frames) {
    throw UsageError(Format("%s: --frames %u asks for more than the %u frames the file holds",
                            o.file.c_str(), o.frames, facts.frames));
  }
  uint32_t count = o.frames == 0 ? facts.frames : o.frames;
  // From here on count is at least 1. That also matters to the bar, where a total of 0 means
  // unknown.
  if (count == 0) throw Failure(Format("%s: the file holds no frames", o.file.c_str()));

  Providers p = DefaultProviders(o.sync);
  RequireProviders(p, o.file);
  RingOptions options{};
  if (o.direct) options.ioOption |= KVX_POSIXIO_DIRECT;
  options.ioOption |= KVX_POSIXIO_READ_SIZE(o.readSizeLog2);
  std::wstring path = Widen(o.file);
  RingInfo info{};
  Handle h(KVX_OpenRing(path.c_str(), KVX_RD, o.ringSize, facts.formatId, p.io, p.mem, p.com, &info,
                        &options));
  if (!h) {
    throw Failure(WithReason(
        Format("%s: does not open as a read ring of %u bytes", o.file.c_str(), o.ringSize),
        TakeReason(o.file)));
  }
  Event done;
  KvxFrameRequest request{0, 0};
  // Taken after the ring is open, so the reported times leave out examining and opening the file.
  double start = Now();
  int32_t r = KVX_ReadRing(h.get(), &request, count, done.get());
  if (r != 0) {
    throw Failure(WithReason(o.file + ": the read request is refused", RingReason(o.file, r)));
  }

  RingReader reader(info, DefaultComProvider(), streams);
  ReadProgress shared;
  Consumed result;
  // The thread works on this function's locals by reference, so it has to be joined before any of
  // them goes away.
  std::thread consumer([&] { Consume(o, h.get(), reader, done, count, shared, result); });

  Progress progress("read");
  ProgressState state;
  state.totalFrames = count;
  // Copies the shared counters and the ring's figures into state. If KVX_GetInfo fails, the
  // dropped count keeps its previous value.
  auto snapshot = [&] {
    state.frames = shared.frames.load(std::memory_order_relaxed);
    state.bytes = shared.bytes.load(std::memory_order_relaxed);
    state.fillPercent = reader.fillPercent();
    HandleInfo hi{};
    if (KVX_GetInfo(h.get(), &hi) == 0) state.dropped = hi.droppedRequest;
  };
  // The acquire load pairs with the consumer's release store. The 10 ms sleep may delay noticing
  // the end, but not the measured time, which the consumer stamps itself.
  while (!shared.finished.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (progress.enabled()) {
      snapshot();
      progress.update(state);
    }
  }
  // After the join result can be read without locking, as its only writer has ended.
  consumer.join();
  double seconds = shared.end - start;
  // The worker ends the request right after its last frame; a consumer that
  // stopped early leaves it waiting for room, and is aborted.
  if (result.mismatch.empty() && shared.frames.load() == count) kvx_event_wait(done.get(), 5000);
  // Also reached when the wait above ran out, so a request that is still open is aborted in either
  // case.
  if (!done.signalled()) KVX_Abort(h.get());
  // Taken once more because the last poll may predate the final frames. The checks and the summary
  // below use these values, and the handle must still be open for them.
  snapshot();
  progress.finish(state);
  int32_t last = KVX_GetRingLastError(h.get());
  // Reported ahead of the ring's error: a mismatch stops the consumer early and can lead to the
  // abort above, so it is the earlier cause.
  if (!result.mismatch.empty()) throw Failure(o.file + ": " + result.mismatch);
  if (last != 0) {
    throw Failure(WithReason(Format("%s: read failure after %llu of %u frames", o.file.c_str(),
                                    static_cast<unsigned long long>(state.frames), count),
                             RingReason(o.file, last)));
  }
  // An incomplete frame is not counted, so state.frames is its zero-based number: after 7 whole
  // frames the message names frame 7.
  if (result.partial) {
    throw Failure(Format("%s: frame %llu arrived incomplete (not every stream's object)",
                         o.file.c_str(), static_cast<unsigned long long>(state.frames)));
  }
  // A dropped first frame of a request hands nothing, so one frame may be missing then.
  bool shortAllowed = o.dropEvery != 0 && state.frames + 1 >= count;
  // With 100 frames requested and --drop-every given, 99 delivered pass and 98 fail; without the
  // option, 99 fail as well.
  if (state.frames < count && !shortAllowed) {
    throw Failure(Format("%s: the ring delivered %llu of %u frames", o.file.c_str(),
                         static_cast<unsigned long long>(state.frames), count));
  }
  // The last error and the dropped count were read before this; the summary needs nothing more
  // from the ring.
  h.close();

  Summary s;
  s.add("file", o.file);
  s.add("format", facts.formatName);
  s.add("io", o.sync ? "sync" : "async");
  s.add("direct", o.direct);
  s.add("ring_size", info.ringSize);
  s.add("streams", static_cast<uint32_t>(streams.size()));
  s.add("frames", state.frames);
  s.add("bytes", state.bytes);
  s.add("seconds", seconds);
  AddThroughput(s, static_cast<double>(state.bytes), seconds);
  std::string fps = Format("%.0f", seconds > 0 ? static_cast<double>(state.frames) / seconds : 0.0);
  s.addRaw("frames_per_second", fps, fps);
  // first is still 0 if no frame was taken, which can pass the checks when a single frame is
  // requested with --drop-every. The test then reports 0 and not a negative time.
  s.add("first_frame_seconds", shared.first > 0 ? shared.first - start : 0.0);
  s.add("dropped", state.dropped);
  s.add("verified", o.verify);
  // Constant because the failures checked above throw before a summary is built.
  s.add("errors", 0);
  // Without --verify the digest would only be its starting value, so it is left out.
  if (o.verify) s.add("digest", Format("%08x", result.digest));
  s.print(o.json);
}

}  // namespace

Action AddRead(CLI::App& root) {
  // Shared with the returned action, because parsing fills the options after this function returns
  // and the action reads them later still.
  auto o = std::make_shared<ReadOptions>();
  CLI::App* sub = root.add_subcommand(
      "read", "Stream every frame of a file through a read ring to a consumer thread");
  AddReadOptions(sub, *o);
  return [o] { RunRead(*o); };
}

}  // namespace kvxtool
