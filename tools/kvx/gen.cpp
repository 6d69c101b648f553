// kvx gen: writes a multi-stream kxf sample file of random objects through a
// write ring (or KVX_Write with --plain), each object's CRC-32 in its user word.
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <thread>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "files.h"
#include "progress.h"

namespace kvxtool {

namespace {

// Generates reproducible random objects, writes them as a kxf file and reports size and speed.
// RunGen checks the ring size, then sends the options down one of two paths, GenPlain or GenRing,
// which take their data from FillObject and write to the temporary file of the same OutputFile.
// The result is examined there, and only a file with the expected frame and stream counts is
// committed to its final name. The summary comes after the commit. Failures travel as exceptions,
// so a throw on the way skips both commit and summary.
struct GenOptions {
  std::string out;
  uint32_t frames = 1000;
  uint32_t streams = 3;
  uint32_t objectSize = 256 * 1024;
  uint64_t seed = 1;
  bool plain = false;
  bool durable = false;
  uint32_t ringSize = 64u << 20;
  bool json = false;
};

void Summarize(const GenOptions& o, double seconds, const char* mode) {
  // The cast makes the whole product 64-bit. 10000 frames of 3 streams with 262144 bytes each give
  // 7864320000, which 32 bits cannot hold.
  uint64_t bytes = static_cast<uint64_t>(o.frames) * o.streams * o.objectSize;
  struct stat st {};
  // Looks at the final name, so it has to run after the commit. If stat fails, the size is
  // reported as 0 and the run still succeeds.
  uint64_t fileSize = ::stat(o.out.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  Summary s;
  s.add("file", o.out);
  s.add("mode", mode);
  s.add("frames", o.frames);
  s.add("streams", o.streams);
  s.add("object_size", o.objectSize);
  s.add("bytes", bytes);
  s.add("file_size", fileSize);
  s.add("seconds", seconds);
  AddThroughput(s, static_cast<double>(bytes), seconds);
  s.print(o.json);
}

// Writes the objects into out's temporary file with KVX_Write; returns the
// seconds it took.
double GenPlain(const GenOptions& o, OutputFile& out) {
  Providers p = DefaultProviders();
  std::wstring path = Widen(out.temp());
  RingInfo info{};
  RingOptions options{KVX_KXF_OPTION_STREAMS(o.streams), o.durable ? KVX_POSIXIO_DURABLE : 0u, 0,
                      0};
  Handle h(KVX_Open(path.c_str(), KVX_WR, p.format, p.io, p.mem, p.com, &info, &options));
  if (!h) {
    // The message names the file the user asked for, while the reason is looked up under the
    // temporary path that was really opened.
    throw Failure(
        WithReason(o.out + ": does not open for writing as a kxf file", TakeReason(out.temp())));
  }
  std::vector<uint8_t> object(o.objectSize);
  Progress progress("gen");
  ProgressState state;
  state.totalFrames = o.frames;
  double start = Now();
  for (uint32_t f = 0; f < o.frames; ++f) {
    KvxFrameRequest request{f, 0};
    for (uint32_t s = 0; s < o.streams; ++s) {
      FillObject(object.data(), o.objectSize, o.seed, f, s);
      uint32_t crc = Crc32(object.data(), object.size());
      int32_t r = KVX_Write(h.get(), &request, object.data(), o.objectSize, crc,
                            static_cast<int32_t>(s), f);
      if (r != 0) {
        throw Failure(
            WithReason(Format("%s: write failure in frame %u of %u", o.out.c_str(), f, o.frames),
                       WriteReason(out, 0)));
      }
      state.bytes += o.objectSize;
    }
    state.frames = f + 1;
    progress.update(state);
  }
  // Closed by hand because the end of the file is written here and its result must be checked. The
  // clock stops afterwards, so the seconds include this step as well as filling the objects and
  // computing their CRCs.
  int32_t r = h.close();
  if (r != 0) {
    throw Failure(
        WithReason(o.out + ": write failure at the end (index and header)", WriteReason(out, 0)));
  }
  double seconds = Now() - start;
  progress.finish(state);
  return seconds;
}

// Writes the objects into out's temporary file through a write ring; returns
// the seconds it took.
double GenRing(const GenOptions& o, OutputFile& out) {
  Providers p = DefaultProviders();
  std::wstring path = Widen(out.temp());
  RingInfo info{};
  RingOptions options{KVX_KXF_OPTION_STREAMS(o.streams), o.durable ? KVX_POSIXIO_DURABLE : 0u, 0,
                      0};
  Handle h(KVX_OpenRing(path.c_str(), KVX_WR, o.ringSize, p.format, p.io, p.mem, p.com, &info,
                        &options));
  if (!h) {
    throw Failure(WithReason(
        Format("%s: does not open as a write ring of %u bytes", o.out.c_str(), o.ringSize),
        TakeReason(out.temp())));
  }
  RingWriter writer(o.out, info, DefaultComProvider(), o.streams);
  writer.start();
  Event done;
  KvxFrameRequest request{0, 0};
  double start = Now();
  // One request covers all frames from 0 on and is placed before any object exists. The loop below
  // then feeds it, and the event is signalled when the request ends.
  int32_t r = KVX_WriteRing(h.get(), &request, o.frames, done.get());
  if (r != 0) {
    throw Failure(WithReason(o.out + ": the write request is refused", RingReason(out.temp(), r)));
  }
  std::vector<uint8_t> object(o.objectSize);
  Progress progress("gen");
  ProgressState state;
  state.totalFrames = o.frames;
  // While frames are still to be put, a signalled event means the request ended early. The loop
  // then stops feeding the ring, and the ring's last error is checked further down.
  auto failed = [&] { return done.signalled(); };
  for (uint32_t f = 0; f < o.frames && !failed(); ++f) {
    // The last stream first: the worker gathers a frame from stream 0 on and
    // takes a frame's buffers as complete once the streams behind it hold theirs.
    for (uint32_t s = o.streams; s-- > 0;) {
      FillObject(object.data(), o.objectSize, o.seed, f, s);
      uint32_t crc = Crc32(object.data(), object.size());
      writer.put(static_cast<int>(s), object.data(), o.objectSize, f, crc, failed);
      // Counts bytes handed to the ring, which may not be written yet, so the wait after the loop
      // is still needed.
      state.bytes += o.objectSize;
    }
    state.frames = f + 1;
    state.fillPercent = writer.fillPercent();
    progress.update(state);
  }
  // The worker ends the request once it has written every frame.
  while (kvx_event_wait(done.get(), 100) == 0) progress.update(state);
  progress.finish(state);
  // The event tells only that the request ended, not how, so the error is read here, while the
  // handle is still open.
  int32_t last = KVX_GetRingLastError(h.get());
  if (last != 0) {
    throw Failure(WithReason(o.out + ": write failure", WriteReason(out, last)));
  }
  r = h.close();
  if (r != 0) {
    throw Failure(
        WithReason(o.out + ": write failure at the end (index and header)", WriteReason(out, 0)));
  }
  return Now() - start;
}

void AddGenOptions(CLI::App* sub, GenOptions& o) {
  sub->add_option("OUT", o.out,
                  "File to write; an existing file is replaced only once the new one is complete")
      ->required();
  sub->add_option("--frames", o.frames, "Number of frames")
      ->capture_default_str()
      ->check(WholeNumber(1, 0xFFFFFFF0u));
  sub->add_option("--streams", o.streams, "Streams (one object of each in every frame)")
      ->capture_default_str()
      ->check(WholeNumber(1, KVX_KXF_MAX_STREAMS));
  sub->add_option("--object-size", o.objectSize, "Bytes of every object")
      ->capture_default_str()
      ->check(WholeNumber(1, 256u << 20));
  sub->add_option("--seed", o.seed, "Seed of the random data")
      ->capture_default_str()
      ->check(WholeNumber(0, UINT64_MAX));
  sub->add_flag("--plain", o.plain, "Write with KVX_Write instead of a write ring");
  sub->add_option("--ring-size", o.ringSize, "Bytes of the write ring")
      ->capture_default_str()
      ->check(WholeNumber(1u << 16, 0x7FFFFFFFu));
  sub->add_flag("--durable", o.durable,
                "The IO provider flushes the file to the device at its close, and a failed "
                "flush fails the write (posixio's KVX_POSIXIO_DURABLE)");
  sub->add_flag("--json", o.json, "Print the summary as one JSON object");
}

void RunGen(const GenOptions& o) {
  // The ring must hold at least three whole frames. With the default 64 MiB and 3 streams, objects
  // of 8 MiB need 72 MiB and are refused, while the default objects need only 2359296 bytes. The
  // plain path uses no ring and skips the test.
  if (!o.plain && static_cast<uint64_t>(o.objectSize) * o.streams * 3 > o.ringSize) {
    throw UsageError(
        Format("%s: a ring of %u bytes is too small for frames of %u x %u bytes; "
               "give --ring-size",
               o.out.c_str(), o.ringSize, o.streams, o.objectSize));
  }
  LibrarySession library;
  RequireProviders(DefaultProviders(), o.out);
  OutputFile out(o.out);
  double seconds = o.plain ? GenPlain(o, out) : GenRing(o, out);
  // The file must read back as what was written before it takes the name.
  FileFacts facts = out.examine();
  if (facts.frames != o.frames || facts.info.streamCount != o.streams) {
    throw Failure(
        Format("%s: written %u frames of %u streams, but the file holds %u frames "
               "of %u streams",
               o.out.c_str(), o.frames, o.streams, facts.frames, facts.info.streamCount));
  }
  out.commit();
  Summarize(o, seconds, o.plain ? "plain" : "ring");
}

}  // namespace

// Advances the caller's state by a fixed step and returns a scrambled copy of it, so successive
// calls on one state give different values.
static uint64_t GenSplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The bytes depend only on the arguments, so an object can be produced again from its seed, frame
// and stream. The frame is shifted by 8 to leave the low byte to the stream: frame 1, stream 2
// contributes 0x102. Stream numbers from 256 on would overlap with later frames.
void FillObject(uint8_t* data, uint32_t length, uint64_t seed, uint32_t frame, uint32_t stream) {
  uint64_t state = seed * 0x100000001B3ull ^ (static_cast<uint64_t>(frame) << 8) ^ stream;
  // The generator would give nothing but zeros from an all-zero state; setting the lowest bit of x
  // rules that out.
  uint64_t x = GenSplitMix(state) | 1, y = GenSplitMix(state);
  uint32_t i = 0;
  for (; i + 8 <= length; i += 8) {
    // xorshift128+
    uint64_t s1 = x;
    const uint64_t s0 = y;
    x = s0;
    s1 ^= s1 << 23;
    y = s1 ^ s0 ^ (s1 >> 17) ^ (s0 >> 26);
    uint64_t v = y + s0;
    std::memcpy(data + i, &v, 8);
  }
  // Covers the last 1 to 7 bytes when the length is no multiple of 8. For 20 bytes the loop writes
  // 16 and stops with i at 16, and 4 bytes of this value fill the rest.
  uint64_t tail = GenSplitMix(state);
  if (i < length) std::memcpy(data + i, &tail, length - i);
}

Action AddGen(CLI::App& root) {
  // The options are shared because the parser fills them through references and the returned
  // action reads them after this function has ended; the captured pointer keeps them alive.
  auto o = std::make_shared<GenOptions>();
  CLI::App* sub = root.add_subcommand(
      "gen",
      "Write a multi-stream kxf sample file of random objects, with the CRC-32 of "
      "every object in its user word");
  AddGenOptions(sub, *o);
  return [o] { RunGen(*o); };
}

}  // namespace kvxtool
