// kvx bench: measures the library against the plain system calls it competes
// with, side by side on the same files in the page cache. Baseline (A) and
// candidate (B) runs alternate A B A B after a warm-up; each figure is the
// median of the per-round ratios, with their min and max. The baselines use
// POSIX calls directly (pread, pwrite); the candidates only the public
// interface of the library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "commands.h"
#include "common.h"
#include "isofile.h"

namespace kvxtool {

namespace {

struct BenchOptions {
  std::string file;
  uint32_t sizeMiB = 512;
  uint32_t rounds = 7;
  uint32_t ringSize = 64u << 20;
  std::string only;
  bool direct = false;
  bool json = false;
};

// Memory of the MEM provider, as a ring gets it: both sides of a comparison
// read into the same kind of memory.
class MemBlock {
 public:
  explicit MemBlock(uint32_t size) {
    Providers p = DefaultProviders();
    ProviderSet set{};
    KVX_GetProvider(p.format, p.io, p.mem, p.com, &set, 0);
    mem_ = set.mem;
    if (mem_ == nullptr) throw Failure("MEM provider heapmem (heapmem.kvx) is not registered");
    inst_ = mem_->Open(size + 4096, 0);
    if (inst_ == 0) throw Failure(Format("the MEM provider gives no %u bytes", size));
    MemInfo info{};
    mem_->GetInfo(inst_, &info);
    uintptr_t a = reinterpret_cast<uintptr_t>(info.address);
    data_ = reinterpret_cast<uint8_t*>((a + 4095) & ~static_cast<uintptr_t>(4095));
    size_ = size;
  }
  ~MemBlock() { mem_->Close(inst_); }
  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  const MemProvider* mem_ = nullptr;
  KVX_INST inst_ = 0;
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

// Index of a kxf file, read with POSIX calls for the baselines' ranges.
struct KxfRange {
  uint64_t position;
  uint32_t length;
};

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

std::vector<KxfRange> KxfRanges(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(Format("%s: does not open: %s", file.c_str(), std::strerror(errno)));
  uint8_t header[KVX_KXF_HEADER_SIZE];
  std::vector<KxfRange> ranges;
  if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      Get32(header) == KVX_KXF_MAGIC) {
    uint32_t frames = Get32(header + 16), objects = Get32(header + 20);
    uint64_t at = Get64(header + 24) + static_cast<uint64_t>(frames) * 4;
    std::vector<uint8_t> raw(static_cast<size_t>(objects) * KVX_KXF_INDEX_ENTRY_SIZE);
    if (::pread(fd, raw.data(), raw.size(), static_cast<off_t>(at)) ==
        static_cast<ssize_t>(raw.size())) {
      for (uint32_t i = 0; i < objects; ++i) {
        const uint8_t* e = raw.data() + static_cast<size_t>(i) * KVX_KXF_INDEX_ENTRY_SIZE;
        ranges.push_back({Get64(e), Get32(e + 12)});
      }
    }
  }
  ::close(fd);
  if (ranges.empty()) throw Failure(Format("%s: no kxf index to take ranges from", file.c_str()));
  return ranges;
}

uint64_t FileSize(const std::string& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Writes a sample with kvx gen's own code path (a child kvx process), so that
// bench files are ordinary kxf files.
void EnsureSample(const std::string& file, uint32_t frames, uint32_t streams, uint32_t objectSize,
                  bool plain) {
  if (FileSize(file) != 0) {
    try {
      FileFacts f = ExamineFile(file, false);
      if (f.frames == frames && f.info.streamCount == streams) return;
    } catch (const Failure&) {
    }
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw Failure("cannot find the kvx binary to write samples");
  self[n] = 0;
  std::string command =
      Format("'%s' gen '%s' --frames %u --streams %u --object-size %u %s >/dev/null", self,
             file.c_str(), frames, streams, objectSize, plain ? "--plain" : "");
  std::fprintf(stderr, "bench: writing %s (%u frames of %u x %u bytes)\n", file.c_str(), frames,
               streams, objectSize);
  if (std::system(command.c_str()) != 0) {
    throw Failure(Format("%s: writing the sample failed", file.c_str()));
  }
}

// ---------------------------------------------------------------------------
// The measured runs; each returns its figure (bytes or frames per second, or
// seconds per open), higher meaning better unless noted.
// ---------------------------------------------------------------------------

// pread loop with chunk bytes at a time into a ring-sized block of memory.
double PreadLoop(const std::string& file, uint32_t chunk, MemBlock& memory, uint64_t* bytesOut,
                 bool direct = false) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
  if (fd < 0) throw Failure(Format("%s: does not open: %s", file.c_str(), std::strerror(errno)));
  uint64_t size = FileSize(file);
  uint32_t slots = memory.size() / chunk;
  double start = Now();
  uint64_t done = 0;
  for (uint64_t offset = 0, slot = 0; offset < size; offset += chunk, ++slot) {
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(chunk, size - offset));
    // Direct IO reads whole blocks; the last one comes back short.
    if (direct) length = (length + 4095) & ~4095u;
    ssize_t n =
        ::pread(fd, memory.data() + (slot % slots) * chunk, length, static_cast<off_t>(offset));
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  double seconds = Now() - start;
  ::close(fd);
  *bytesOut = done;
  return static_cast<double>(done) / seconds;
}

// One read ring request over all frames; the consumer takes and releases
// every buffer without touching the data, as the pread loop does not.
// `sync`: a synchronous ring (kvx's copy of posixio without ReadAsync).
// Returns bytes per second; frames per second in *fps.
double RingRead(const std::string& file, bool sync, uint32_t ioOption, uint32_t ringSize,
                double* fps) {
  FileFacts facts = ExamineFile(file, false);
  std::vector<int> streams = RegularStreams(file, facts);
  Providers p = DefaultProviders(sync);
  std::wstring path = Widen(file);
  RingInfo info{};
  RingOptions options{0, ioOption, 0, 0};
  Handle h(
      KVX_OpenRing(path.c_str(), KVX_RD, ringSize, p.format, p.io, p.mem, p.com, &info, &options));
  if (!h) throw Failure(Format("%s: does not open as a read ring", file.c_str()));
  RingReader reader(info, DefaultComProvider(), streams);
  Event done;
  KvxFrameRequest request{0, 0};
  std::vector<TakenBuffer> frame;
  uint64_t bytes = 0, frames = 0;
  double start = Now();
  if (KVX_ReadRing(h.get(), &request, facts.frames, done.get()) != 0) {
    throw Failure(Format("%s: KVX_ReadRing failed", file.c_str()));
  }
  auto ended = [&] { return done.signalled(); };
  while (frames < facts.frames && reader.next(frame, ended) == 1) {
    for (const TakenBuffer& b : frame) bytes += b.desc.length;
    reader.release(frame);
    ++frames;
  }
  double seconds = Now() - start;
  int32_t last = KVX_GetRingLastError(h.get());
  if (last != 0 || frames != facts.frames) {
    throw Failure(Format("%s: the ring delivered %llu of %u frames (last error %d)", file.c_str(),
                         static_cast<unsigned long long>(frames), facts.frames, last));
  }
  *fps = static_cast<double>(frames) / seconds;
  return static_cast<double>(bytes) / seconds;
}

// KVX_Read of every object; returns bytes per second.
double PlainRead(const std::string& file, const std::vector<KxfRange>& ranges, MemBlock& memory) {
  Providers p = DefaultProviders();
  std::wstring path = Widen(file);
  RingInfo info{};
  Handle h(KVX_Open(path.c_str(), KVX_RD, p.format, p.io, p.mem, p.com, &info, nullptr));
  if (!h) throw Failure(Format("%s: does not open", file.c_str()));
  uint32_t frames = info.word0;
  uint32_t perFrame = frames ? static_cast<uint32_t>(ranges.size() / frames) : 0;
  uint64_t bytes = 0;
  double start = Now();
  for (uint32_t f = 0; f < frames; ++f) {
    KvxFrameRequest request{f, 0};
    for (uint32_t k = 0; k < perFrame; ++k) {
      uint32_t length = 0, offset = 0;
      int32_t r =
          KVX_Read(h.get(), &request, memory.data(), memory.size(), &length, &offset, nullptr, k);
      if (r != 0) throw Failure(Format("%s: KVX_Read of frame %u failed: %d", file.c_str(), f, r));
      bytes += length;
    }
  }
  double seconds = Now() - start;
  return static_cast<double>(bytes) / seconds;
}

// pread of the same ranges; returns bytes per second.
double PreadRanges(const std::string& file, const std::vector<KxfRange>& ranges, MemBlock& memory) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(Format("%s: does not open", file.c_str()));
  uint64_t bytes = 0;
  double start = Now();
  for (const KxfRange& r : ranges) {
    ssize_t n = ::pread(fd, memory.data(), r.length, static_cast<off_t>(r.position));
    if (n > 0) bytes += static_cast<uint64_t>(n);
  }
  double seconds = Now() - start;
  ::close(fd);
  return static_cast<double>(bytes) / seconds;
}

// pwrite loop of total bytes in chunks from memory; returns bytes per second.
double PwriteLoop(const std::string& file, uint64_t total, uint32_t chunk, MemBlock& memory) {
  ::unlink(file.c_str());
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure(Format("%s: does not open for writing", file.c_str()));
  uint32_t slots = memory.size() / chunk;
  double start = Now();
  uint64_t done = 0;
  for (uint64_t offset = 0, slot = 0; offset < total; offset += chunk, ++slot) {
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(chunk, total - offset));
    ssize_t n =
        ::pwrite(fd, memory.data() + (slot % slots) * chunk, length, static_cast<off_t>(offset));
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
  double seconds = Now() - start;
  return static_cast<double>(done) / seconds;
}

// Frames a recording queues before it posts its write request.
constexpr uint32_t kFramesQueuedAhead = 4;

// A write ring recording frames of one object each from memory; returns bytes
// per second, close (drain and index) included. `sync`: a synchronous ring
// (kvx's copy of posixio without WriteAsync).
double RingWrite(const std::string& file, uint32_t frames, uint32_t objectSize, uint32_t ringSize,
                 bool sync) {
  ::unlink(file.c_str());
  Providers p = DefaultProviders(sync);
  std::wstring path = Widen(file);
  RingInfo info{};
  RingOptions options{KVX_KXF_OPTION_STREAMS(1), 0, 0, 0};
  Handle h(
      KVX_OpenRing(path.c_str(), KVX_WR, ringSize, p.format, p.io, p.mem, p.com, &info, &options));
  if (!h) throw Failure(Format("%s: does not open as a write ring", file.c_str()));
  RingWriter writer(file, info, DefaultComProvider(), 1);
  writer.start();
  Event done;
  KvxFrameRequest request{0, 0};
  auto failed = [&] { return done.signalled(); };
  double start = Now();
  // As a recorder does, a few frames are queued before the request is posted,
  // so that the ring thread finds data when it starts (it ends a frame when it
  // sees the next one's buffer). In place, as a producer that fills ring
  // memory itself: the pwrite loop does not copy its data either.
  const uint32_t ahead = std::min<uint32_t>(frames, kFramesQueuedAhead);
  for (uint32_t f = 0; f < ahead; ++f) writer.put(0, nullptr, objectSize, f, 0, failed);
  if (KVX_WriteRing(h.get(), &request, frames, done.get()) != 0) {
    throw Failure(Format("%s: KVX_WriteRing failed", file.c_str()));
  }
  for (uint32_t f = ahead; f < frames && !failed(); ++f) {
    writer.put(0, nullptr, objectSize, f, 0, failed);
  }
  kvx_event_wait(done.get(), KVX_WAIT_INFINITE);
  int32_t last = KVX_GetRingLastError(h.get());
  h.close();
  double seconds = Now() - start;
  if (last != 0) throw Failure(Format("%s: write ring failed: %d", file.c_str(), last));
  return static_cast<double>(frames) * objectSize / seconds;
}

// Opens and closes the file n times; returns opens per second.
double Opens(const std::string& file, uint32_t flags, uint32_t n) {
  Providers p = DefaultProviders();
  std::wstring path = Widen(file);
  double start = Now();
  for (uint32_t i = 0; i < n; ++i) {
    RingInfo info{};
    KVX_HANDLE h = KVX_Open(path.c_str(), flags, p.format, p.io, p.mem, p.com, &info, nullptr);
    if (h == 0) throw Failure(Format("%s: does not open", file.c_str()));
    KVX_Close(h);
  }
  return n / (Now() - start);
}

// ---------------------------------------------------------------------------
// Alternation and the table
// ---------------------------------------------------------------------------

struct Row {
  std::string name;
  std::string unit;
  double baseline = 0;   // median figure of the baseline
  double candidate = 0;  // median figure of the candidate
  double ratio = 0, minRatio = 0, maxRatio = 0;
  std::string goal;
  double goalRatio = 0;     // ratio the goal asks for (0: none)
  double goalAbsolute = 0;  // candidate figure the goal asks for (0: none)
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A B A B ...: one warm-up of each, then rounds pairs; ratio = B / A.
Row Alternate(const std::string& name, const std::string& unit, uint32_t rounds,
              const std::function<double()>& a, const std::function<double()>& b) {
  a();
  b();
  std::vector<double> as, bs, ratios;
  for (uint32_t i = 0; i < rounds; ++i) {
    double x = a();
    double y = b();
    as.push_back(x);
    bs.push_back(y);
    ratios.push_back(y / x);
  }
  Row row;
  row.name = name;
  row.unit = unit;
  row.baseline = Median(as);
  row.candidate = Median(bs);
  row.ratio = Median(ratios);
  row.minRatio = *std::min_element(ratios.begin(), ratios.end());
  row.maxRatio = *std::max_element(ratios.begin(), ratios.end());
  std::fprintf(stderr, "bench: %-34s ratio %.3f [%.3f .. %.3f]\n", name.c_str(), row.ratio,
               row.minRatio, row.maxRatio);
  return row;
}

std::string Figure(double value, const std::string& unit) {
  if (unit == "B/s") return Rate(value, 1.0);
  return Format("%.0f %s", value, unit.c_str());
}

}  // namespace

Action AddBench(CLI::App& root) {
  auto o = std::make_shared<BenchOptions>();
  CLI::App* sub = root.add_subcommand(
      "bench", "Measure the library against pread/pwrite, side by side (A B A B rounds)");
  sub->add_option("FILE", o->file,
                  "kxf file of 256 KiB objects to read (written when missing); samples for the "
                  "other figures are written beside it. An MP4 or QuickTime file is read "
                  "through a ring against ffmpeg -c copy")
      ->required();
  sub->add_option("--size-mib", o->sizeMiB, "MiB of the file when it is written")
      ->capture_default_str()
      ->check(CLI::Range(16u, 8192u));
  sub->add_option("--rounds", o->rounds, "Rounds of each side after the warm-up")
      ->capture_default_str()
      ->check(CLI::Range(7u, 1000u));
  sub->add_option("--ring-size", o->ringSize, "Bytes of ring memory")->capture_default_str();
  sub->add_option("--only", o->only, "Run only the figures whose name contains this text");
  sub->add_flag("--direct", o->direct,
                "Also compare direct IO: O_DIRECT pread loop against rings with direct IO");
  sub->add_flag("--json", o->json, "Print the table as one JSON object");
  return [o] {
    LibrarySession library;
    RequireProviders(DefaultProviders(), o->file);
    RequireProviders(DefaultProviders(true), o->file);
    // An MP4 or QuickTime file is measured against ffmpeg's demuxer instead.
    const bool mp4 = LooksLikeIsoMedia(o->file);
    const uint32_t objectSize = 256 * 1024;
    uint32_t frames = static_cast<uint32_t>((static_cast<uint64_t>(o->sizeMiB) << 20) / objectSize);
    std::string small = o->file + ".small.kxf";
    std::string index = o->file + ".index.kxf";
    std::string written = o->file + ".write.tmp";
    if (!mp4) {
      EnsureSample(o->file, frames, 1, objectSize, false);
      // 4 KiB objects, one stream: 64 MiB of them.
      EnsureSample(small, 16384, 1, 4096, false);
      // A large index: 200000 objects of 64 bytes.
      EnsureSample(index, 200000, 1, 64, true);
    }

    auto want = [&](const char* name) {
      return !mp4 && (o->only.empty() || std::string(name).find(o->only) != std::string::npos);
    };
    MemBlock memory(o->ringSize);
    uint32_t chunk = KVX_POSIXIO_DEFAULT_READ_SIZE;
    std::vector<Row> rows;
    uint64_t bytes = 0;
    double fps = 0;
    if (want("read sync")) {
      Row r = Alternate(
          "read ring sync / pread loop", "B/s", o->rounds,
          [&] { return PreadLoop(o->file, chunk, memory, &bytes); },
          [&] { return RingRead(o->file, true, 0, o->ringSize, &fps); });
      r.goal = ">= 0.9";
      r.goalRatio = 0.9;
      rows.push_back(r);
    }
    if (want("read async")) {
      Row r = Alternate(
          "read ring async / pread loop", "B/s", o->rounds,
          [&] { return PreadLoop(o->file, chunk, memory, &bytes); },
          [&] { return RingRead(o->file, false, 0, o->ringSize, &fps); });
      r.goal = ">= 1.0";
      r.goalRatio = 1.0;
      rows.push_back(r);
    }
    if (o->direct) {
      for (bool sync : {true, false}) {
        const char* name =
            sync ? "direct read ring sync / pread loop" : "direct read ring async / pread loop";
        if (!want(name)) continue;
        Row r = Alternate(
            name, "B/s", o->rounds, [&] { return PreadLoop(o->file, chunk, memory, &bytes, true); },
            [&] { return RingRead(o->file, sync, KVX_POSIXIO_DIRECT, o->ringSize, &fps); });
        r.goal = sync ? ">= 0.9" : ">= 1.0";
        r.goalRatio = sync ? 0.9 : 1.0;
        rows.push_back(r);
      }
    }
    for (bool sync : {true, false}) {
      const char* name = sync ? "small objects sync (frames/s)" : "small objects async (frames/s)";
      if (!want(name)) continue;
      // Baseline: the pread loop over the same file, in frames of 4 KiB per second.
      Row r = Alternate(
          name, "frames/s", o->rounds,
          [&] { return PreadLoop(small, chunk, memory, &bytes) / 4096.0; },
          [&] {
            RingRead(small, sync, 0, o->ringSize, &fps);
            return fps;
          });
      r.goal = ">= 200000 frames/s";
      r.goalAbsolute = 200000;
      rows.push_back(r);
    }
    if (want("plain read")) {
      std::vector<KxfRange> ranges = KxfRanges(o->file);
      Row r = Alternate(
          "KVX_Read / pread of the same ranges", "B/s", o->rounds,
          [&] { return PreadRanges(o->file, ranges, memory); },
          [&] { return PlainRead(o->file, ranges, memory); });
      r.goal = ">= 0.8";
      r.goalRatio = 0.8;
      rows.push_back(r);
    }
    for (bool sync : {true, false}) {
      const char* name = sync ? "write ring sync / pwrite loop" : "write ring async / pwrite loop";
      if (!want(name)) continue;
      uint64_t total = static_cast<uint64_t>(frames) * objectSize;
      Row r = Alternate(
          name, "B/s", o->rounds, [&] { return PwriteLoop(written, total, chunk, memory); },
          [&] { return RingWrite(written, frames, objectSize, o->ringSize, sync); });
      ::unlink(written.c_str());
      r.goal = ">= 0.9";
      r.goalRatio = 0.9;
      rows.push_back(r);
    }
    if (want("open")) {
      // Park the pair once, so that every cached open takes it back.
      Opens(index, KVX_RD | KVX_CACHE, 1);
      Row r = Alternate(
          "open from the cache / fresh open", "opens/s", o->rounds,
          [&] { return Opens(index, KVX_RD, 5); },
          [&] { return Opens(index, KVX_RD | KVX_CACHE, 50); });
      KVX_FlushCache();
      r.goal = ">= 10";
      r.goalRatio = 10;
      rows.push_back(r);
    }

    if (mp4) {
      Row r = Alternate(
          "mp4 packets: read ring / ffmpeg -c copy", "B/s", o->rounds,
          [&] { return FfmpegCopyBytesPerSecond(o->file); },
          [&] { return IsoRingBytesPerSecond(o->file, o->ringSize); });
      r.goal = ">= 3";
      r.goalRatio = 3;
      rows.push_back(r);
      Row opens = Alternate(
          "mp4 open from the cache / fresh open", "opens/s", o->rounds,
          [&] { return IsoOpensPerSecond(o->file, false, 5); },
          [&] { return IsoOpensPerSecond(o->file, true, 50); });
      opens.goal = ">= 10";
      opens.goalRatio = 10;
      rows.push_back(opens);
    }

    if (o->json) {
      std::string out = "{\"rounds\":" + Format("%u", o->rounds) + ",\"results\":[";
      for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        bool met = r.goalRatio ? r.ratio >= r.goalRatio : r.candidate >= r.goalAbsolute;
        out +=
            (i ? "," : "") + Format(
                                 "{\"name\":%s,\"unit\":%s,\"baseline\":%.6g,\"candidate\":%.6g,"
                                 "\"ratio\":%.4f,\"min\":%.4f,\"max\":%.4f,\"goal\":%s,\"met\":%s}",
                                 JsonString(r.name).c_str(), JsonString(r.unit).c_str(), r.baseline,
                                 r.candidate, r.ratio, r.minRatio, r.maxRatio,
                                 JsonString(r.goal).c_str(), met ? "true" : "false");
      }
      std::printf("%s]}\n", out.c_str());
      return;
    }
    std::printf("%-38s %16s %16s %8s %17s  %-20s %s\n", "figure", "baseline", "candidate", "ratio",
                "[min .. max]", "goal", "met");
    for (const Row& r : rows) {
      bool met = r.goalRatio ? r.ratio >= r.goalRatio : r.candidate >= r.goalAbsolute;
      std::printf("%-38s %16s %16s %8.3f [%6.3f .. %6.3f]  %-20s %s\n", r.name.c_str(),
                  Figure(r.baseline, r.unit).c_str(), Figure(r.candidate, r.unit).c_str(), r.ratio,
                  r.minRatio, r.maxRatio, r.goal.c_str(), met ? "yes" : "no");
    }
    std::printf(
        "(%u rounds each after a warm-up; ratio = candidate / baseline, median of the "
        "per-round ratios)\n",
        o->rounds);
  };
}

}  // namespace kvxtool
