// kvx copy: reads SRC through a read ring and records it into DST through a
// write ring, frame by frame, keeping streams, user words and frame order.
// A media destination (.mp4, .mov, .wav, ...) is a remux (remux.cpp).
#include <memory>
#include <thread>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "files.h"
#include "progress.h"
#include "remux.h"

namespace kvxtool {

namespace {

struct CopyOptions {
  std::string src;
  std::string dst;
  // 64 << 20 is 67,108,864 bytes (64 MiB). The size applies to the read ring and the write ring
  // separately, so a default copy asks for twice that.
  uint32_t ringSize = 64u << 20;
  bool sync = false;
  bool durable = false;
  bool json = false;
};

// Moves count frames from the reading ring to the writing ring, frame by
// frame; returns the frames moved. Ends early when either ring's request ends.
uint64_t Pump(RingReader& reader, RingWriter& writer, Event& readDone, Event& writeDone,
              uint32_t count, ProgressState& state, Progress& progress) {
  std::vector<TakenBuffer> frame;
  std::vector<uint8_t> unwrapped;
  // Both events mark the end of a request, whether it succeeded or not. They serve as stop
  // conditions, so a wait inside next or put does not outlast the ring it depends on.
  auto readEnded = [&] { return readDone.signalled(); };
  auto writeFailed = [&] { return writeDone.signalled(); };
  int got = 0;
  // The count is tested before next is called, so no wait follows the last frame. A result of 1 is
  // a whole frame; a negative one leaves part of a frame in the vector.
  while (state.frames < count && (got = reader.next(frame, readEnded)) == 1) {
    // The last stream first, as the write worker gathers a frame (see gen).
    for (size_t i = frame.size(); i-- > 0;) {
      const TakenBuffer& b = frame[i];
      const void* data = b.data[0];
      // An object that wraps past the end of the ring arrives in two pieces, while put takes one
      // pointer. With pieces of 700 and 300 bytes, unwrapped holds 1000 contiguous bytes. The
      // vector is reused for the next object, so put must be finished with the data when it
      // returns.
      if (b.length[1] != 0) {
        unwrapped.assign(b.data[0], b.data[0] + b.length[0]);
        unwrapped.insert(unwrapped.end(), b.data[1], b.data[1] + b.length[1]);
        data = unwrapped.data();
      }
      writer.put(b.stream, data, b.desc.length, static_cast<uint32_t>(state.frames), b.desc.user,
                 writeFailed);
      state.bytes += b.desc.length;
    }
    // The buffers go back only after every stream has been put, because data may point straight
    // into the read ring.
    reader.release(frame);
    ++state.frames;
    if (progress.enabled()) {
      state.fillPercent = reader.fillPercent();
      progress.update(state);
    }
    // The frame just put is already counted here, so after a failed write state.frames can include
    // a frame that never reached the file. RunCopy therefore asks the ring for its error and does
    // not rely on the count alone.
    if (writeFailed()) break;
  }
  // Whole frames were released inside the loop; only the buffers of a partial frame are still held
  // here.
  if (got < 0) reader.release(frame);
  return state.frames;
}

// The parser keeps references into o, so o must outlive parsing.
void AddCopyOptions(CLI::App* sub, CopyOptions& o) {
  sub->add_option("SRC", o.src, "kxf, MP4, QuickTime or WAV file to read")->required();
  sub->add_option("DST", o.dst,
                  "kxf file to write, or a media file (.mp4, .m4a, .m4v, .mov, .3gp, .wav) "
                  "that a media SRC is remuxed into; an existing file is replaced only once the "
                  "copy is complete, and never by SRC itself")
      ->required();
  sub->add_option("--ring-size", o.ringSize, "Bytes of each of the two rings")
      ->capture_default_str()
      ->check(WholeNumber(1u << 16, 0x7FFFFFFFu));
  sub->add_flag("--sync", o.sync,
                "Synchronous rings: each ring's thread reads or writes one request at a time "
                "(a copy of posixio without ReadAsync and WriteAsync)");
  sub->add_flag("--durable", o.durable,
                "The IO provider flushes DST to the device at its close, and a failed flush "
                "fails the copy (posixio's KVX_POSIXIO_DURABLE)");
  sub->add_flag("--json", o.json, "Print the summary as one JSON object");
}

void RunCopy(const CopyOptions& o) {
  if (IsMediaOutput(o.dst)) {
    RunMediaCopy({o.src, o.dst, o.ringSize, o.sync, o.durable, o.json});
    return;
  }
  LibrarySession library;
  FileFacts facts = ExamineFile(o.src, FormatChoice::kKxf);
  std::vector<int> streams = RegularStreams(o.src, facts);
  // Pump passes stream numbers through unchanged and the writer is set up for streamCount streams,
  // so each source stream has to be among the regular ones. Three streams with two regular ones
  // are refused.
  if (streams.size() != facts.info.streamCount) {
    throw Failure(
        Format("%s: a stream without objects cannot be recorded by a write ring", o.src.c_str()));
  }
  uint32_t count = facts.frames;
  if (count == 0) throw Failure(Format("%s: the file holds no frames", o.src.c_str()));
  Providers p = DefaultProviders(o.sync);
  RequireProviders(p, o.dst);
  // The source checks come first, so a rejected SRC creates no temporary file. From here on, a
  // throw removes the temporary through the destructor and leaves DST as it was.
  OutputFile out(o.dst, {o.src});

  std::wstring srcPath = Widen(o.src), dstPath = Widen(out.temp());
  RingInfo in{}, outInfo{};
  Handle reading(KVX_OpenRing(srcPath.c_str(), KVX_RD, o.ringSize, p.format, p.io, p.mem, p.com,
                              &in, nullptr));
  if (!reading) {
    throw Failure(WithReason(
        Format("%s: does not open as a read ring of %u bytes", o.src.c_str(), o.ringSize),
        TakeReason(o.src)));
  }
  RingOptions dstOptions{KVX_KXF_OPTION_STREAMS(facts.info.streamCount),
                         o.durable ? KVX_POSIXIO_DURABLE : 0u, 0, 0};
  Handle writing(KVX_OpenRing(dstPath.c_str(), KVX_WR, o.ringSize, p.format, p.io, p.mem, p.com,
                              &outInfo, &dstOptions));
  if (!writing) {
    // The message names DST, but the reason is looked up under the temporary path, the one the
    // library was given.
    throw Failure(WithReason(
        Format("%s: does not open as a write ring of %u bytes", o.dst.c_str(), o.ringSize),
        TakeReason(out.temp())));
  }
  const ComProvider* com = DefaultComProvider();
  RingReader reader(in, com, streams);
  RingWriter writer(o.dst, outInfo, com, facts.info.streamCount);
  writer.start();
  Event readDone, writeDone;
  // Both requests start at frame 0 and cover count frames, so a 250-frame file is asked for as
  // frames 0 to 249.
  KvxFrameRequest request{0, 0};
  double start = Now();
  int32_t r = KVX_WriteRing(writing.get(), &request, count, writeDone.get());
  if (r != 0) {
    throw Failure(WithReason(o.dst + ": the write request is refused", RingReason(out.temp(), r)));
  }
  r = KVX_ReadRing(reading.get(), &request, count, readDone.get());
  if (r != 0) {
    throw Failure(WithReason(o.src + ": the read request is refused", RingReason(o.src, r)));
  }

  Progress progress("copy");
  ProgressState state;
  state.totalFrames = count;
  Pump(reader, writer, readDone, writeDone, count, state, progress);
  // Once all frames are put, the write request may still be running. The wait is cut into 100 ms
  // steps to keep the progress line moving. After a short read it is skipped, since the write
  // request would wait for frames that never come.
  while (!writeDone.signalled() && state.frames == count) {
    kvx_event_wait(writeDone.get(), 100);
    progress.update(state);
  }
  progress.finish(state);
  double seconds = Now() - start;
  // Both errors are fetched while the handles are still open. A read error is reported ahead of a
  // write error.
  int32_t readError = KVX_GetRingLastError(reading.get());
  int32_t writeError = KVX_GetRingLastError(writing.get());
  if (readError != 0) {
    throw Failure(WithReason(Format("%s: read failure after %llu of %u frames", o.src.c_str(),
                                    static_cast<unsigned long long>(state.frames), count),
                             RingReason(o.src, readError)));
  }
  if (writeError != 0) {
    throw Failure(WithReason(Format("%s: write failure after %llu of %u frames", o.dst.c_str(),
                                    static_cast<unsigned long long>(state.frames), count),
                             WriteReason(out, writeError)));
  }
  // Neither ring reported an error, yet the read request ended early; without this check a
  // truncated copy would go on to the close.
  if (state.frames < count) {
    throw Failure(Format("%s: the read ring delivered %llu of %u frames", o.src.c_str(),
                         static_cast<unsigned long long>(state.frames), count));
  }
  reading.close();
  // The close writes the index and header, so its result decides whether the file is complete. The
  // handle is gone afterwards, so WriteReason gets 0 and relies on logged messages or the probe
  // write.
  r = writing.close();
  if (r != 0) {
    throw Failure(
        WithReason(o.dst + ": write failure at the end (index and header)", WriteReason(out, 0)));
  }
  // The temporary is read back before the rename, so a file with the wrong frame count does not
  // replace DST.
  FileFacts copied = out.examine();
  if (copied.frames != count) {
    throw Failure(
        Format("%s: %u frames copied, but the file holds %u", o.dst.c_str(), count, copied.frames));
  }
  out.commit(o.durable);

  PrintCopySummary(o.src, o.dst, o.sync, state, seconds, o.json);
}

}  // namespace

// The returned action shares ownership of the options, which the parser fills after this function
// has returned. The caller must keep the action until parsing is done.
Action AddCopy(CLI::App& root) {
  auto o = std::make_shared<CopyOptions>();
  CLI::App* sub = root.add_subcommand(
      "copy", "Read SRC through a read ring and record it into DST through a write ring");
  AddCopyOptions(sub, *o);
  return [o] { RunCopy(*o); };
}

}  // namespace kvxtool
