// kvx copy: reads SRC through a read ring and records it into DST through a
// write ring, frame by frame, keeping streams, user words and frame order.
#include <memory>
#include <thread>

#include "commands.h"
#include "common.h"
#include "progress.h"

namespace kvxtool {

namespace {

struct CopyOptions {
  std::string src;
  std::string dst;
  uint32_t ringSize = 64u << 20;
  bool sync = false;
  bool json = false;
};

}  // namespace

Action AddCopy(CLI::App& root) {
  auto o = std::make_shared<CopyOptions>();
  CLI::App* sub = root.add_subcommand(
      "copy", "Read SRC through a read ring and record it into DST through a write ring");
  sub->add_option("SRC", o->src, "kxf file to read")->required();
  sub->add_option("DST", o->dst, "kxf file to write (replaced when it exists)")->required();
  sub->add_option("--ring-size", o->ringSize, "Bytes of each of the two rings")
      ->capture_default_str()
      ->check(CLI::Range(1u << 16, 0x7FFFFFFFu));
  sub->add_flag("--sync", o->sync,
                "Synchronous rings: each ring's thread reads or writes one request at a time "
                "(a copy of posixio without ReadAsync and WriteAsync)");
  sub->add_flag("--json", o->json, "Print the summary as one JSON object");
  return [o] {
    LibrarySession library;
    FileFacts facts = ExamineFile(o->src, false);
    std::vector<int> streams = RegularStreams(o->src, facts);
    if (streams.size() != facts.info.streamCount) {
      throw Failure(Format("%s: a stream without objects cannot be recorded by a write ring",
                           o->src.c_str()));
    }
    uint32_t count = facts.frames;
    if (count == 0) throw Failure(Format("%s: the file holds no frames", o->src.c_str()));
    Providers p = DefaultProviders(o->sync);
    RequireProviders(p, o->dst);

    std::wstring srcPath = Widen(o->src), dstPath = Widen(o->dst);
    RingInfo in{}, out{};
    Handle reading(KVX_OpenRing(srcPath.c_str(), KVX_RD, o->ringSize, p.format, p.io, p.mem, p.com,
                                &in, nullptr));
    if (!reading) {
      throw Failure(
          Format("%s: does not open as a read ring of %u bytes", o->src.c_str(), o->ringSize));
    }
    RingOptions dstOptions{KVX_KXF_OPTION_STREAMS(facts.info.streamCount), 0, 0, 0};
    Handle writing(KVX_OpenRing(dstPath.c_str(), KVX_WR, o->ringSize, p.format, p.io, p.mem, p.com,
                                &out, &dstOptions));
    if (!writing) {
      throw Failure(
          Format("%s: does not open as a write ring of %u bytes", o->dst.c_str(), o->ringSize));
    }
    const ComProvider* com = DefaultComProvider();
    RingReader reader(in, com, streams);
    RingWriter writer(o->dst, out, com, facts.info.streamCount);
    writer.start();
    Event readDone, writeDone;
    KvxFrameRequest request{0, 0};
    double start = Now();
    int32_t r = KVX_WriteRing(writing.get(), &request, count, writeDone.get());
    if (r != 0) {
      throw Failure(Format("%s: KVX_WriteRing failed: %d (%s)", o->dst.c_str(), r, ResultText(r)));
    }
    r = KVX_ReadRing(reading.get(), &request, count, readDone.get());
    if (r != 0) {
      throw Failure(Format("%s: KVX_ReadRing failed: %d (%s)", o->src.c_str(), r, ResultText(r)));
    }

    Progress progress("copy");
    ProgressState state;
    state.totalFrames = count;
    std::vector<TakenBuffer> frame;
    std::vector<uint8_t> unwrapped;
    auto readEnded = [&] { return readDone.signalled(); };
    auto writeFailed = [&] { return writeDone.signalled(); };
    int got = 0;
    while (state.frames < count && (got = reader.next(frame, readEnded)) == 1) {
      // The last stream first, as the write worker gathers a frame (see gen).
      for (size_t i = frame.size(); i-- > 0;) {
        const TakenBuffer& b = frame[i];
        const void* data = b.data[0];
        if (b.length[1] != 0) {
          unwrapped.assign(b.data[0], b.data[0] + b.length[0]);
          unwrapped.insert(unwrapped.end(), b.data[1], b.data[1] + b.length[1]);
          data = unwrapped.data();
        }
        writer.put(b.stream, data, b.desc.length, static_cast<uint32_t>(state.frames), b.desc.user,
                   writeFailed);
        state.bytes += b.desc.length;
      }
      reader.release(frame);
      ++state.frames;
      if (progress.enabled()) {
        state.fillPercent = reader.fillPercent();
        progress.update(state);
      }
      if (writeFailed()) break;
    }
    if (got < 0) reader.release(frame);
    while (!writeDone.signalled() && state.frames == count) {
      kvx_event_wait(writeDone.get(), 100);
      progress.update(state);
    }
    progress.finish(state);
    double seconds = Now() - start;
    int32_t readError = KVX_GetRingLastError(reading.get());
    int32_t writeError = KVX_GetRingLastError(writing.get());
    if (readError != 0) {
      throw Failure(Format("%s: read failure after %llu of %u frames: ring last error %d (%s)",
                           o->src.c_str(), static_cast<unsigned long long>(state.frames), count,
                           readError, ResultText(readError)));
    }
    if (writeError != 0) {
      throw Failure(Format("%s: write failure: ring last error %d (%s)", o->dst.c_str(), writeError,
                           ResultText(writeError)));
    }
    if (state.frames < count) {
      throw Failure(Format("%s: the read ring delivered %llu of %u frames", o->src.c_str(),
                           static_cast<unsigned long long>(state.frames), count));
    }
    reading.close();
    r = writing.close();
    if (r != 0)
      throw Failure(Format("%s: close failed: %d (%s)", o->dst.c_str(), r, ResultText(r)));
    FileFacts copied = ExamineFile(o->dst, false);
    if (copied.frames != count) {
      throw Failure(Format("%s: %u frames copied, but the file holds %u", o->dst.c_str(), count,
                           copied.frames));
    }

    Summary s;
    s.add("source", o->src);
    s.add("destination", o->dst);
    s.add("io", o->sync ? "sync" : "async");
    s.add("frames", state.frames);
    s.add("bytes", state.bytes);
    s.add("seconds", seconds);
    s.addRaw("throughput_bytes_per_second",
             Format("%.0f", seconds > 0 ? static_cast<double>(state.bytes) / seconds : 0.0),
             Rate(static_cast<double>(state.bytes), seconds));
    s.add("errors", 0);
    s.print(o->json);
  };
}

}  // namespace kvxtool
