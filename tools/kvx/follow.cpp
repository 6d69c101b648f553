// kvx read --follow: a consumer thread takes every frame of a kxf file from
// a read ring while the file is recorded, and reports how far behind the
// recorder it was. The ring's request asks for more frames than any file
// holds; it ends at the first frame past the recording's end, which the
// closed (or abandoned) file's own frame count then confirms.
#include "follow.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "isofile.h"
#include "progress.h"

extern char** environ;

namespace kvxtool {

namespace {

// More frames than a kxf file holds: the request runs until the recording ends.
constexpr uint32_t kFollowFrames = 0xFFFFFFF0u;

// What the follower's consumer found; written by the consumer thread, read
// after it ended (latencies also while it runs, under no lock: only sizes).
struct Followed {
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> finished{false};
  std::string fault;            // the first CRC mismatch or frame out of order
  std::vector<double> latency;  // seconds behind the recorder, per stamped frame
  uint32_t digest = Crc32(nullptr, 0);
  bool partial = false;
  int32_t result = 0;  // of the last KVX_ReadRing
  int32_t last = 0;    // the ring's last error after the last request
};

// Takes the frames of one request until it ends.
void ConsumeRequest(const FollowOptions& o, RingReader& reader, Event& done, Followed& out) {
  std::vector<TakenBuffer> frame;
  uint64_t frames = out.frames.load(std::memory_order_relaxed);
  uint64_t bytes = out.bytes.load(std::memory_order_relaxed);
  auto ended = [&] { return done.signalled(); };
  for (;;) {
    int got = reader.next(frame, ended);
    if (got != 1) {
      out.partial = got < 0;
      if (out.partial) reader.release(frame);
      break;
    }
    const double arrived = WallClock();
    double stamp = 0;
    if (!frame.empty() && ObjectStamp(frame[0], &stamp)) out.latency.push_back(arrived - stamp);
    for (const TakenBuffer& b : frame) {
      bytes += b.desc.length;
      // Every frame once and in order: the recorder tags frame f with f.
      if (b.desc.tag != frames && out.fault.empty())
        out.fault = Format("frame %llu arrived with the tag %u (lost or repeated frames)",
                           static_cast<unsigned long long>(frames), b.desc.tag);
      if (!o.verify) continue;
      const uint32_t crc = Crc32(b);
      if (crc != b.desc.user && out.fault.empty()) {
        out.fault = Format("frame %llu stream %d: CRC-32 %08x does not match the user word %08x",
                           static_cast<unsigned long long>(frames), b.stream, crc, b.desc.user);
      }
      out.digest =
          static_cast<uint32_t>(crc32(out.digest, reinterpret_cast<const Bytef*>(&crc), 4));
    }
    reader.release(frame);
    ++frames;
    out.frames.store(frames, std::memory_order_relaxed);
    out.bytes.store(bytes, std::memory_order_relaxed);
    if (!out.fault.empty()) break;
  }
}

// Takes the frames of one request of an MP4 until it ends. Its frames hold
// any number of objects of each stream, each buffer tagged with its frame:
// the worker queues a frame whole before the next, so a buffer of a later
// frame (or the request's end) closes the frame. The streams' queues are
// looked at one after the other, and the look at stream 0 may pass by a
// buffer that was queued just before the later frame's buffer the look at
// stream 1 finds: a frame counts as closed by what one look saw only after
// a second look has taken every buffer queued before it. Each frame's
// buffers are given back once it is whole.
void ConsumeIsoRequest(const RingInfo& info, Event& done, Followed& out) {
  std::vector<std::deque<BufferDesc>> held(info.streamCount);
  uint64_t frames = out.frames.load(std::memory_order_relaxed);
  uint64_t bytes = out.bytes.load(std::memory_order_relaxed);
  auto look = [&] {
    bool took = false;
    for (uint32_t s = 0; s < info.streamCount; ++s) {
      BufferDesc d;
      // Buffers taken and not yet given back stay at the queue's head.
      while (info.getBuffer(info.comInstance[s], static_cast<uint32_t>(held[s].size()), &d) == 0) {
        held[s].push_back(d);
        took = true;
      }
    }
    return took;
  };
  for (bool ended = false;;) {
    bool took = look();
    // The latest frame of a buffer seen so far: every frame before it is
    // whole once the second look has taken what was queued before.
    uint64_t closedBelow = 0;
    for (const auto& h : held)
      if (!h.empty()) closedBelow = std::max<uint64_t>(closedBelow, h.back().tag);
    took = look() || took;
    for (;;) {
      bool any = false;
      for (const auto& h : held) any = any || !h.empty();
      if (!any || !(closedBelow > frames || ended)) break;
      uint32_t taken = 0;
      for (uint32_t s = 0; s < info.streamCount; ++s) {
        if (!held[s].empty() && held[s].front().tag < frames && out.fault.empty())
          out.fault = Format("frame %u of stream %u arrived again after frame %llu",
                             held[s].front().tag, s, static_cast<unsigned long long>(frames));
        while (!held[s].empty() && held[s].front().tag <= frames) {
          bytes += held[s].front().length;
          held[s].pop_front();
          info.releaseBuffer(info.comInstance[s]);
          ++taken;
        }
      }
      if (taken == 0 && out.fault.empty())
        out.fault = Format("frame %llu did not arrive (lost frames)",
                           static_cast<unsigned long long>(frames));
      if (!out.fault.empty()) break;
      ++frames;
      out.frames.store(frames, std::memory_order_relaxed);
      out.bytes.store(bytes, std::memory_order_relaxed);
    }
    if (!out.fault.empty()) break;
    if (took) continue;
    bool left = false;
    for (const auto& h : held) left = left || !h.empty();
    if (ended && !left) break;
    if (kvx_event_wait(done.get(), 5) == 1) ended = true;
  }
  // After a fault: what is still held goes back.
  for (uint32_t s = 0; s < info.streamCount; ++s)
    for (; !held[s].empty(); held[s].pop_front()) info.releaseBuffer(info.comInstance[s]);
}

// kxf, or an MP4 (a fragmented recording of the isomedia provider).
FormatChoice FollowedFormat(const std::string& file) {
  return LooksLikeIsoMedia(file) ? FormatChoice::kAuto : FormatChoice::kKxf;
}

// An MP4 whose writer never closed it: a top-level mdat still runs to the
// end of the file (size 0); the close gives it its size.
bool IsoStillGrowing(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  bool open = false;
  uint64_t at = 0;
  for (int boxes = 0; boxes < 100000; ++boxes) {
    uint8_t h[16];
    if (::fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(h, 1, 8, f) != 8) break;
    uint64_t size = uint64_t(h[0]) << 24 | uint64_t(h[1]) << 16 | uint64_t(h[2]) << 8 | h[3];
    if (size == 1) {
      if (std::fread(h + 8, 1, 8, f) != 8) break;
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | h[i];
    }
    if (size == 0) {
      open = std::memcmp(h + 4, "mdat", 4) == 0;
      break;
    }
    if (size < 8) break;
    at += size;
  }
  std::fclose(f);
  return open;
}

// True when the file's header still says "open for writing": its writer
// never closed it.
bool StillGrowing(const std::string& file) {
  if (LooksLikeIsoMedia(file)) return IsoStillGrowing(file);
  uint8_t head[6] = {};
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n == sizeof head && (head[4] | head[5] << 8) == KVX_KXF_VERSION_GROWING;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t i = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(i, values.size() - 1)];
}

// The consumer thread: a request for every frame to come, and when it ends
// short of the frames the file holds by then (it met the recording's end
// before it had listed the frames before it), one for the rest.
void Follow(const FollowOptions& o, KVX_HANDLE h, RingReader& reader, const RingInfo* iso,
            Event& done, Followed& out) {
  uint32_t first = 0;
  uint32_t count = kFollowFrames;
  for (;;) {
    KvxFrameRequest request{first, 0};
    out.result = KVX_ReadRing(h, &request, count, done.get());
    if (out.result != 0) break;
    if (iso)
      ConsumeIsoRequest(*iso, done, out);
    else
      ConsumeRequest(o, reader, done, out);
    if (!done.signalled()) KVX_Abort(h);
    out.last = KVX_GetRingLastError(h);
    const uint64_t frames = out.frames.load(std::memory_order_relaxed);
    if (!out.fault.empty() || out.partial || count != kFollowFrames) break;
    FileFacts now = ExamineFile(o.file, FollowedFormat(o.file));
    if (now.frames <= frames) break;
    first = static_cast<uint32_t>(frames);
    count = now.frames - first;
  }
  out.finished.store(true, std::memory_order_release);
}

}  // namespace

void FollowFile(const FollowOptions& o) {
  LibrarySession library;
  FileFacts facts;
  for (const double since = Now();;) {
    // An MP4 recording opens from its first frame on (its moov comes with
    // it): until then, and until the time-out, it is asked again.
    try {
      facts = ExamineFile(o.file, FollowedFormat(o.file));
      break;
    } catch (const Failure&) {
      const std::string e = LowerExtension(o.file);
      const bool mp4Name = e == "mp4" || e == "m4v" || e == "m4a" || e == "mov" || e == "3gp";
      if (!(mp4Name || LooksLikeIsoMedia(o.file)) || Now() - since > o.timeoutMs / 1e3) throw;
      TakeReason(o.file);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const bool iso = facts.formatName == "isomedia";
  if (iso && o.verify)
    throw UsageError(o.file +
                     ": --verify checks the CRC-32 kvx record keeps in the user words of kxf "
                     "objects; an MP4 has none");
  Providers p = DefaultProviders();
  p.format = facts.formatId;
  RequireProviders(p, o.file);
  // An MP4 is followed when opened as shared with its writer (KVX_SHW).
  // isomedia takes a time-out of at most 40.95 s.
  RingOptions options{iso ? KVX_ISOMEDIA_OPTION_FOLLOW_TIMEOUT_MS(std::min(o.timeoutMs, 40950u))
                          : KVX_KXF_OPTION_FOLLOW_TIMEOUT_MS(o.timeoutMs),
                      0, 0, 0};
  std::wstring path = Widen(o.file);
  RingInfo info{};
  Handle h(KVX_OpenRing(path.c_str(), iso ? KVX_RD | KVX_SHW : KVX_RD, o.ringSize, facts.formatId,
                        p.io, p.mem, p.com, &info, &options));
  if (!h) {
    throw Failure(WithReason(
        Format("%s: does not open as a read ring of %u bytes", o.file.c_str(), o.ringSize),
        TakeReason(o.file)));
  }
  std::vector<int> streams;
  for (uint32_t s = 0; s < info.streamCount; ++s) streams.push_back(static_cast<int>(s));
  Event done;
  const double start = Now();
  RingReader reader(info, DefaultComProvider(), streams);
  Followed result;
  std::thread consumer([&] { Follow(o, h.get(), reader, iso ? &info : nullptr, done, result); });
  Progress progress(o.command);
  ProgressState state;
  while (!result.finished.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (progress.enabled()) {
      state.frames = result.frames.load(std::memory_order_relaxed);
      state.bytes = result.bytes.load(std::memory_order_relaxed);
      state.fillPercent = reader.fillPercent();
      progress.update(state);
    }
  }
  consumer.join();
  const double seconds = Now() - start;
  state.frames = result.frames.load();
  state.bytes = result.bytes.load();
  progress.finish(state);
  const int32_t last = result.last;
  h.close();
  if (result.result != 0) {
    throw Failure(
        WithReason(o.file + ": the read request is refused", RingReason(o.file, result.result)));
  }
  TakeReason(o.file);  // the request's end at the frame past the recording is no failure
  if (!result.fault.empty()) throw Failure(o.file + ": " + result.fault);
  if (result.partial) {
    throw Failure(Format("%s: frame %llu arrived incomplete (not every stream's object)",
                         o.file.c_str(), static_cast<unsigned long long>(state.frames)));
  }
  // The request ends at the first frame past the recording (a read error of
  // the ring): the file, closed or abandoned, must hold exactly the frames
  // that came.
  const bool unfinished = StillGrowing(o.file);
  FileFacts after = ExamineFile(o.file, FollowedFormat(o.file));
  if ((last != 0 && last != KVX_ERR_READ) || after.frames != state.frames) {
    throw Failure(
        WithReason(Format("%s: the ring delivered %llu frames, the file holds %u", o.file.c_str(),
                          static_cast<unsigned long long>(state.frames), after.frames),
                   last != 0 ? ResultText(last) : ""));
  }
  Summary s;
  s.add("file", o.file);
  s.add("format", iso ? "isomedia" : "kxf");
  s.add("recording", unfinished ? "unfinished (no frame for the time-out)" : "closed");
  s.add("streams", static_cast<uint32_t>(streams.size()));
  s.add("frames", state.frames);
  s.add("bytes", state.bytes);
  s.add("seconds", seconds);
  s.add("stamped_frames", static_cast<uint64_t>(result.latency.size()));
  s.add("latency_median_ms", Percentile(result.latency, 0.5) * 1e3);
  s.add("latency_max_ms", Percentile(result.latency, 1.0) * 1e3);
  s.add("verified", o.verify);
  s.add("errors", 0);
  if (o.verify) s.add("digest", Format("%08x", result.digest));
  s.print(o.json);
}

// ---------------------------------------------------------------------------
// kvx bench --follow
// ---------------------------------------------------------------------------

namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts this kvx with args, its standard output into outPath (or
// /dev/null); the child's pid, or -1.
pid_t SpawnSelf(const std::vector<std::string>& args, const std::string& outPath) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  std::vector<std::string> all = {self};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int e = ::posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return e == 0 ? pid : -1;
}

bool WaitChild(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The number after "key": in a one-line JSON summary; negative when missing.
double JsonFigure(const std::string& json, const std::string& key) {
  const std::string quoted = "\"" + key + "\":";
  const size_t at = json.find(quoted);
  return at == std::string::npos ? -1 : std::atof(json.c_str() + at + quoted.size());
}

}  // namespace

void BenchFollow(bool json) {
  const char* base = std::getenv("TMPDIR");
  std::string folder = std::string(base && *base ? base : "/tmp") + "/kvx-follow-XXXXXX";
  if (!::mkdtemp(folder.data())) throw Failure(folder + ": cannot create a folder for the sample");
  const std::string file = folder + "/live.kxf", out = folder + "/follow.json";
  struct Rhythm {
    const char* key;
    const char* frames;
    double goalMs;
  };
  const Rhythm rhythms[] = {{"follow_defaults", "0", 1000}, {"follow_rhythm2", "2", 100}};
  Summary s;
  std::string failure;
  for (const Rhythm& r : rhythms) {
    ::unlink(file.c_str());
    pid_t recorder = SpawnSelf({"record", file, "--frames", "250", "--rate", "50", "--streams", "3",
                                "--every-frames", r.frames, "-q"},
                               "");
    struct stat st {};
    for (int i = 0; i < 2500 && ::stat(file.c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pid_t follower = SpawnSelf({"read", file, "--follow", "--verify", "--json", "-q"}, out);
    const bool recorded = WaitChild(recorder);
    const bool followed = WaitChild(follower);
    const std::string summary = ReadText(out);
    if (!recorded || !followed) {
      failure = Format("the %s run failed (recorder %s, follower %s)", r.key,
                       recorded ? "ok" : "failed", followed ? "ok" : "failed");
      break;
    }
    const double median = JsonFigure(summary, "latency_median_ms");
    const double max = JsonFigure(summary, "latency_max_ms");
    s.add(std::string(r.key) + "_median_ms", median);
    s.add(std::string(r.key) + "_max_ms", max);
    s.add(std::string(r.key) + "_goal_ms", r.goalMs);
    s.add(std::string(r.key) + "_frames", static_cast<uint64_t>(JsonFigure(summary, "frames")));
  }
  ::unlink(file.c_str());
  ::unlink(out.c_str());
  ::rmdir(folder.c_str());
  if (!failure.empty()) throw Failure("bench --follow: " + failure);
  s.print(json);
}

}  // namespace kvxtool
