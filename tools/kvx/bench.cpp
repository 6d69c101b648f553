// kvx bench: measures the library against plain system calls doing the same
// job on the same memory, side by side. Each figure compares a baseline (A)
// with the library (B): a reader that preads the file into ring memory of the
// MEM provider and hands every object to a consumer thread through a queuecom
// instance, exactly as a read ring hands them, against the ring itself. Runs
// alternate A B, B A after a warm-up and last at least --run-seconds each; a
// figure is the median of the per-round ratios, with their min and max.
// Samples are written only into a folder bench creates and removes again. A
// user's MP4 or QuickTime file (--mp4) is only ever read: its packets through
// a read ring against ffmpeg -c copy, and its opens.
#include <fcntl.h>
#include <pellax.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "commands.h"
#include "common.h"
#include "follow.h"
#include "isofile.h"

extern char** environ;

namespace kvxtool {

namespace {

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * 1024;
constexpr uint32_t kMinRing = 1 * kMiB;
constexpr uint32_t kMaxRing = 256 * kMiB;
// The large-object sample: three streams of 256 KiB objects.
constexpr uint32_t kLargeObject = 256 * kKiB;
constexpr uint32_t kLargeStreams = 3;
constexpr uint32_t kSmallObject = 4 * kKiB;
// The small-object sample is this many times the ring, so that a run cannot
// be served from data a previous request left in the ring.
constexpr uint32_t kSmallFileRings = 4;
// posixio serves the reads of a buffered file on a pool of this many
// threads: the asynchronous baseline reads with as many.
constexpr uint32_t kPoolThreads = 8;
// Reads in flight at most, on both sides: the library keeps up to 20
// asynchronous requests per ring.
constexpr uint32_t kMaxInFlight = 20;
// queuecom entries per object of ring capacity, as the library opens them.
constexpr uint32_t kComEntriesPerObject = 16;
constexpr uint32_t kMaxComEntries = 1u << 22;
// Rings of the ring-size rows.
constexpr uint32_t kRingRows[] = {1 * kMiB, 4 * kMiB, 16 * kMiB};

struct BenchOptions {
  std::string sample;  // folder to create for the samples; empty: a temporary one
  std::string mp4;     // a user's MP4 or QuickTime file to read; empty: none
  uint32_t sizeMiB = 512;
  uint32_t rounds = 7;
  uint32_t ringSize = 64 * kMiB;
  double runSeconds = 0.5;
  std::vector<std::string> only;
  bool direct = false;
  bool json = false;
  bool follow = false;  // the play-while-recording latencies instead of the figures
};

// ---------------------------------------------------------------------------
// The rows: every figure bench can measure, by key (the JSON key and what
// --only takes) and by the name the table prints (--only takes it too).
// ---------------------------------------------------------------------------

enum class Kind {
  kReadAsync,     // read ring with ReadAsync / pool of kPoolThreads readers
  kReadSync,      // synchronous read ring / one reader
  kDirectAsync,   // as kReadAsync, O_DIRECT on both sides (--direct)
  kPlainRead,     // KVX_Read / pread of the same ranges
  kWriteSync,     // synchronous write ring / pwrite loop
  kWriteAsync,    // write ring with WriteAsync / pwrite loop
  kWriteDurable,  // durable write ring / dd conv=fsync
  kOpen,          // open taken back from the cache / fresh open
  kMp4Packets,    // every packet of --mp4 through a read ring / ffmpeg -c copy
  kMp4Open,       // --mp4 opened from the cache / fresh open
};

// kMp4: the user's --mp4 file, never written.
enum class Sample { kLarge, kSmall, kIndex, kNone, kMp4 };

struct RowSpec {
  const char* key;
  const char* name;
  Kind kind;
  Sample sample;
  uint32_t ring;  // bytes of ring memory; 0: --ring-size
  double goalRatio;
  double goalFramesPerSecond;  // 0: none
};

const RowSpec kRows[] = {
    {"read_async_256k_x3", "read ring async / pool8 (256 KiB x 3)", Kind::kReadAsync,
     Sample::kLarge, 0, 0.9, 0},
    {"read_sync_256k_x3", "read ring sync / hand1 (256 KiB x 3)", Kind::kReadSync, Sample::kLarge,
     0, 0.95, 0},
    {"read_async_4k", "read ring async / pool8 (4 KiB x 1)", Kind::kReadAsync, Sample::kSmall, 0,
     0.6, 2e6},
    {"read_sync_4k", "read ring sync / hand1 (4 KiB x 1)", Kind::kReadSync, Sample::kSmall, 0, 0.95,
     0},
    {"ring_1m_async", "ring of 1 MiB async / pool8", Kind::kReadAsync, Sample::kLarge, kRingRows[0],
     0.5, 0},
    {"ring_4m_async", "ring of 4 MiB async / pool8", Kind::kReadAsync, Sample::kLarge, kRingRows[1],
     0.8, 0},
    {"ring_16m_async", "ring of 16 MiB async / pool8", Kind::kReadAsync, Sample::kLarge,
     kRingRows[2], 0.8, 0},
    {"ring_1m_sync", "ring of 1 MiB sync / hand1", Kind::kReadSync, Sample::kLarge, kRingRows[0],
     0.5, 0},
    {"direct_async", "direct read ring async / O_DIRECT pool8", Kind::kDirectAsync, Sample::kLarge,
     0, 0.95, 0},
    {"plain_read", "KVX_Read / pread of the same ranges", Kind::kPlainRead, Sample::kLarge, 0, 0.8,
     0},
    {"write_sync", "write ring sync / pwrite loop", Kind::kWriteSync, Sample::kNone, 0, 0.95, 0},
    {"write_async", "write ring async / pwrite loop", Kind::kWriteAsync, Sample::kNone, 0, 0.95, 0},
    {"write_durable", "durable write ring / dd conv=fsync", Kind::kWriteDurable, Sample::kNone, 0,
     0.95, 0},
    {"open_cache", "open from the cache / fresh open", Kind::kOpen, Sample::kIndex, 0, 10, 0},
    {"mp4_packets", "mp4 packets: read ring / ffmpeg -c copy", Kind::kMp4Packets, Sample::kMp4, 0,
     3, 0},
    {"mp4_open_cache", "mp4 open from the cache / fresh open", Kind::kMp4Open, Sample::kMp4, 0, 10,
     0},
};

// --only mp4 selects every figure on the --mp4 file.
constexpr const char* kMp4Group = "mp4";

bool Selects(const std::string& text, const RowSpec& r) {
  return text == r.key || text == r.name || (text == kMp4Group && r.sample == Sample::kMp4);
}

const RowSpec* FindRow(const std::string& text) {
  for (const RowSpec& r : kRows)
    if (Selects(text, r)) return &r;
  return nullptr;
}

std::string RowList() {
  std::string out;
  for (const RowSpec& r : kRows) out += std::string(out.empty() ? "" : ", ") + r.key;
  return out + " (" + kMp4Group + ": the mp4 figures)";
}

// ---------------------------------------------------------------------------
// The sample folder
// ---------------------------------------------------------------------------

// A folder bench creates for its samples (a fresh one under $TMPDIR, or the
// path the user names, which must not exist); the files bench made in it and
// the folder are removed with the object, whatever the outcome. Nothing else
// is ever written or removed.
class SampleFolder {
 public:
  explicit SampleFolder(const std::string& named) {
    if (named.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvx-bench-XXXXXX";
      std::vector<char> buffer(pattern.begin(), pattern.end());
      buffer.push_back(0);
      if (::mkdtemp(buffer.data()) == nullptr) {
        throw Failure(Format("%s: cannot create a folder for the samples: %s", pattern.c_str(),
                             std::strerror(errno)));
      }
      dir_ = buffer.data();
    } else {
      if (::mkdir(named.c_str(), 0700) != 0) {
        throw Failure(Format("%s: cannot create the sample folder: %s%s", named.c_str(),
                             std::strerror(errno),
                             errno == EEXIST ? " (--sample names a folder bench creates)" : ""));
      }
      dir_ = named;
    }
  }
  ~SampleFolder() {
    for (const std::string& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  SampleFolder(const SampleFolder&) = delete;
  SampleFolder& operator=(const SampleFolder&) = delete;

  // Path of a file of the folder; it is removed with the folder.
  std::string file(const std::string& name) {
    std::string path = dir_ + "/" + name;
    if (std::find(files_.begin(), files_.end(), path) == files_.end()) files_.push_back(path);
    return path;
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// Runs a program with its arguments, without a shell; its standard output is
// discarded. Fails naming what when it cannot start or does not exit with 0.
void RunProgram(const std::string& program, const std::vector<std::string>& args,
                const std::string& what) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int e = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0)
    throw Failure(
        Format("%s: %s does not start: %s", what.c_str(), program.c_str(), std::strerror(e)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      throw Failure(Format("%s: waitpid: %s", what.c_str(), std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Failure(Format("%s: %s failed", what.c_str(), program.c_str()));
  }
}

// Writes a sample with kvx gen's own code path (a child kvx process), so that
// bench files are ordinary kxf files.
void WriteSample(const std::string& file, uint32_t frames, uint32_t streams, uint32_t objectSize,
                 bool plain) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) throw Failure("cannot find the kvx binary to write samples");
  self[n] = 0;
  std::vector<std::string> args = {"gen",           file,
                                   "--frames",      std::to_string(frames),
                                   "--streams",     std::to_string(streams),
                                   "--object-size", std::to_string(objectSize)};
  if (plain) args.push_back("--plain");
  std::fprintf(stderr, "bench: writing %s (%u frames of %u x %u bytes)\n", file.c_str(), frames,
               streams, objectSize);
  RunProgram(self, args, file);
}

// ---------------------------------------------------------------------------
// Ring memory and the objects of a sample
// ---------------------------------------------------------------------------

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
  MemBlock(const MemBlock&) = delete;
  MemBlock& operator=(const MemBlock&) = delete;
  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  const MemProvider* mem_ = nullptr;
  KVX_INST inst_ = 0;
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};

// One object of a kxf file, from its index.
struct Placed {
  uint64_t position;
  uint32_t length;
  uint32_t stream;
};

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Get64(const uint8_t* p) { return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32; }

// The objects of a kxf file in file order, read with POSIX calls; every
// frame holds one object of each of `streams` streams.
std::vector<Placed> KxfObjects(const std::string& file, uint32_t* streams) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(Format("%s: does not open: %s", file.c_str(), std::strerror(errno)));
  uint8_t header[KVX_KXF_HEADER_SIZE];
  std::vector<Placed> objects;
  if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      Get32(header) == KVX_KXF_MAGIC) {
    uint32_t frames = Get32(header + 16), count = Get32(header + 20);
    uint64_t at = Get64(header + 24) + static_cast<uint64_t>(frames) * 4;
    std::vector<uint8_t> raw(static_cast<size_t>(count) * KVX_KXF_INDEX_ENTRY_SIZE);
    if (frames != 0 && ::pread(fd, raw.data(), raw.size(), static_cast<off_t>(at)) ==
                           static_cast<ssize_t>(raw.size())) {
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = raw.data() + static_cast<size_t>(i) * KVX_KXF_INDEX_ENTRY_SIZE;
        objects.push_back({Get64(e), Get32(e + 12), Get32(e + 8)});
      }
      *streams = count / frames;
    }
  }
  ::close(fd);
  if (objects.empty() || *streams == 0 || objects.size() % *streams != 0) {
    throw Failure(Format("%s: no regular kxf index to take objects from", file.c_str()));
  }
  // In file order, as a ring reads them.
  std::sort(objects.begin(), objects.end(),
            [](const Placed& a, const Placed& b) { return a.position < b.position; });
  for (size_t i = 1; i < objects.size(); ++i) {
    if (objects[i].position < objects[i - 1].position + objects[i - 1].length) {
      throw Failure(Format("%s: objects overlap in the file", file.c_str()));
    }
  }
  return objects;
}

// ---------------------------------------------------------------------------
// What one run measured
// ---------------------------------------------------------------------------

struct Run {
  uint64_t bytes = 0;   // payload bytes handed to the consumer (or written)
  uint64_t frames = 0;  // frames handed (or written)
  double seconds = 0;
  double cpuSeconds = 0;  // user + system CPU time of the process and its children
};

// CPU seconds of this process and of the children it waited for (dd).
double CpuNow() {
  double seconds = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    ::getrusage(who, &u);
    seconds += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  return seconds;
}

// Repeats pass (which adds bytes and frames) until at least minSeconds have
// passed; times the passes and the process's CPU time over them.
template <typename Pass>
Run Repeat(double minSeconds, Pass&& pass) {
  Run run;
  double cpu = CpuNow();
  double start = Now();
  do {
    pass(run);
    run.seconds = Now() - start;
  } while (run.seconds < minSeconds);
  run.cpuSeconds = CpuNow() - cpu;
  return run;
}

// Warnings (level 0 and 1) the library and its plug-ins printed while the
// sink was installed; they still reach standard error.
std::atomic<uint32_t> g_warnings{0};

void CountingSink(int /*module*/, int level, const wchar_t* text, void* /*user*/) {
  if (level <= 1) g_warnings.fetch_add(1, std::memory_order_relaxed);
  std::fprintf(stderr, "%ls", text);
}

// The chunk a ring reads with: the IO provider's read size, or for a ring
// below three of those the largest power of two not above a third of it.
uint32_t RingChunk(uint32_t ringSize) {
  uint32_t chunk = KVX_POSIXIO_DEFAULT_READ_SIZE;
  if (ringSize / 3 < chunk) {
    uint32_t third = ringSize / 3;
    chunk = 4096;
    while (chunk * 2 <= third) chunk *= 2;
  }
  return chunk;
}

// ---------------------------------------------------------------------------
// Baseline of the read rings: pread into ring memory, hand-off through queuecom
// ---------------------------------------------------------------------------

// Reads the objects of a file into ring memory with pread, in chunks as a
// ring reads them, never overwriting an object the consumer still holds, and
// hands every object to a consumer through one queuecom instance per stream
// as soon as its bytes are in. With threads 0 the producer thread reads
// itself (one reader, "hand1"); otherwise it keeps up to kMaxInFlight chunks
// in flight on a pool of that many reader threads and hands objects in file
// order ("pool8"). The consumer is the caller's thread, with the same
// RingReader a ring's consumer uses.
class PreadRing {
 public:
  PreadRing(const std::string& file, const std::vector<Placed>& objects, uint32_t streams,
            MemBlock& memory, uint32_t threads, bool direct)
      : objects_(objects), streams_(streams), memory_(memory), chunk_(RingChunk(memory.size())) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | (direct ? O_DIRECT : 0));
    if (fd_ < 0) throw Failure(Format("%s: does not open: %s", file.c_str(), std::strerror(errno)));
    com_ = DefaultComProvider();
    if (com_ == nullptr || KVX_QueueComWaitOf(com_) == nullptr) {
      ::close(fd_);
      throw Failure("COM provider queuecom (queuecom.kvx) is not registered");
    }
    uint32_t largest = 0;
    std::vector<uint32_t> ids;  // the file's stream numbers, in order of first use
    byStream_.resize(streams);
    for (size_t i = 0; i < objects_.size(); ++i) {
      const Placed& p = objects_[i];
      largest = std::max(largest, p.length);
      auto it = std::find(ids.begin(), ids.end(), p.stream);
      if (it == ids.end()) {
        if (ids.size() == streams) throw Failure("the sample has more streams than its frames");
        it = ids.insert(ids.end(), p.stream);
      }
      streamOf_.push_back(static_cast<uint32_t>(it - ids.begin()));
      byStream_[streamOf_.back()].push_back(i);
    }
    uint64_t entries =
        static_cast<uint64_t>(memory.size() / std::max(largest, 1u) + 1) * kComEntriesPerObject;
    info_.ringAddress = memory.data();
    info_.ringSize = memory.size();
    info_.streamCount = streams;
    info_.getBuffer = com_->GetBuffer;
    info_.releaseBuffer = com_->ReleaseBuffer;
    info_.reset = com_->Reset;
    info_.addBuffer = com_->AddBuffer;
    info_.setRingPosition = com_->SetRingPosition;
    info_.getPending = com_->GetPending;
    entries_ = static_cast<uint32_t>(std::min<uint64_t>(entries, kMaxComEntries));
    for (uint32_t s = 0; s < streams; ++s) {
      info_.comInstance[s] = com_->Open(entries_, memory.data(), memory.size(), 4096, 0);
      if (info_.comInstance[s] == 0) throw Failure("queuecom does not open its queues");
    }
    wait_ = KVX_QueueComWaitOf(com_);
    for (uint32_t i = 0; i < threads; ++i) pool_.emplace_back([this] { Worker(); });
  }
  ~PreadRing() {
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : pool_) t.join();
    for (uint32_t s = 0; s < streams_; ++s)
      if (info_.comInstance[s] != 0) com_->Close(info_.comInstance[s]);
    ::close(fd_);
  }
  PreadRing(const PreadRing&) = delete;
  PreadRing& operator=(const PreadRing&) = delete;

  // One pass over every object: the producer runs on its own thread, the
  // consumer on this one. Adds the bytes and frames the consumer took.
  void pass(Run& run) {
    for (uint32_t s = 0; s < streams_; ++s) com_->Reset(info_.comInstance[s]);
    finished_.store(false, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    std::thread producer([this] { Produce(); });
    std::vector<int> streams;
    for (uint32_t s = 0; s < streams_; ++s) streams.push_back(static_cast<int>(s));
    RingReader reader(info_, com_, streams);
    std::vector<TakenBuffer> frame;
    // Acquire: pairs with the producer's release store once it has queued
    // its last buffer.
    auto ended = [&] { return finished_.load(std::memory_order_acquire); };
    uint64_t frames = 0;
    while (reader.next(frame, ended) == 1) {
      for (const TakenBuffer& b : frame) run.bytes += b.desc.length;
      reader.release(frame);
      ++frames;
    }
    producer.join();
    if (failed_.load(std::memory_order_relaxed) || frames * streams_ != objects_.size()) {
      throw Failure("the pread baseline did not read the whole file");
    }
    run.frames += frames;
  }

 private:
  struct Chunk {
    uint64_t position = 0;
    uint32_t length = 0;
    uint8_t* memory = nullptr;
    bool done = false;  // guarded by lock_
  };

  uint8_t* At(uint64_t position) const {
    return memory_.data() + (position - start_) % memory_.size();
  }

  void Worker() {
    for (;;) {
      Chunk* c;
      {
        std::unique_lock<std::mutex> g(lock_);
        wake_.wait(g, [this] { return stop_ || !todo_.empty(); });
        if (todo_.empty()) return;
        c = todo_.front();
        todo_.pop_front();
      }
      bool ok = ReadChunk(*c);
      {
        std::lock_guard<std::mutex> g(lock_);
        c->done = true;
        if (!ok) failed_.store(true, std::memory_order_relaxed);
      }
      completed_.notify_one();
    }
  }

  bool ReadChunk(const Chunk& c) const {
    for (uint32_t done = 0; done < c.length;) {
      ssize_t n =
          ::pread(fd_, c.memory + done, c.length - done, static_cast<off_t>(c.position + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return done != 0;  // the end of the file (a direct read's last block)
      done += static_cast<uint32_t>(n);
    }
    return true;
  }

  // The object the consumer of stream s holds longest, given the buffers
  // handed to the stream so far; null when it holds none.
  const Placed* Oldest(uint32_t s, size_t handedToStream, uint32_t* queued) const {
    KvxQueueComStreamInfo si{};
    com_->GetStreamInfo(info_.comInstance[s], &si);
    *queued = si.queued;
    if (si.queued == 0) return nullptr;
    return &objects_[byStream_[s][handedToStream - si.queued]];
  }

  // File position below which the consumer holds nothing and nothing is
  // waiting to be handed: ring space before it may be read into again.
  uint64_t Freed(size_t handed, const std::vector<size_t>& perStream) const {
    uint64_t freed = handed < objects_.size() ? objects_[handed].position : end_;
    for (uint32_t s = 0; s < streams_; ++s) {
      uint32_t queued = 0;
      if (const Placed* p = Oldest(s, perStream[s], &queued)) freed = std::min(freed, p->position);
    }
    return freed;
  }

  // Waits (10 ms at most) until the consumer has released every object that
  // starts below need on one stream that holds such an object.
  void WaitFreed(uint64_t need, const std::vector<size_t>& perStream) const {
    for (uint32_t s = 0; s < streams_; ++s) {
      uint32_t queued = 0;
      const Placed* p = Oldest(s, perStream[s], &queued);
      if (p == nullptr || p->position >= need) continue;
      uint32_t below = 0;
      for (size_t j = perStream[s] - queued; j < perStream[s]; ++j) {
        if (objects_[byStream_[s][j]].position >= need) break;
        ++below;
      }
      wait_(info_.comInstance[s], KVX_QUEUECOM_WAIT_AT_MOST, queued - below, 10);
      return;
    }
  }

  void Produce() {
    const size_t n = objects_.size();
    start_ = objects_.front().position & ~static_cast<uint64_t>(4095);
    end_ =
        (objects_.back().position + objects_.back().length + 4095) & ~static_cast<uint64_t>(4095);
    const uint64_t size = memory_.size();
    uint64_t readPos = start_, completePos = start_;
    size_t handed = 0;
    std::vector<size_t> perStream(streams_, 0);
    std::deque<Chunk> inFlight;  // oldest first
    while (handed < n) {
      if (failed_.load(std::memory_order_relaxed)) break;
      // Start reads while ring space and slots allow.
      uint64_t freed = Freed(handed, perStream);
      uint64_t need = 0;  // freed position the next read waits for (0: none)
      bool started = false;
      while (readPos < end_ && inFlight.size() < (pool_.empty() ? 1 : kMaxInFlight)) {
        uint64_t ringOffset = (readPos - start_) % size;
        uint64_t length = std::min<uint64_t>({chunk_, end_ - readPos, size - ringOffset});
        if (readPos + length - freed > size) {
          need = readPos + length - size;
          break;
        }
        Chunk c;
        c.position = readPos;
        c.length = static_cast<uint32_t>(length);
        c.memory = At(readPos);
        readPos += length;
        if (pool_.empty()) {
          if (!ReadChunk(c)) failed_.store(true, std::memory_order_relaxed);
          completePos = readPos;
          break;
        }
        {
          std::lock_guard<std::mutex> g(lock_);
          inFlight.push_back(c);
          todo_.push_back(&inFlight.back());
        }
        wake_.notify_one();
        started = true;
      }
      // Collect the reads that finished, in order; when no read could be
      // started, wait for the oldest.
      if (!inFlight.empty()) {
        std::unique_lock<std::mutex> g(lock_);
        if (!inFlight.front().done && !started) {
          completed_.wait(g, [&] { return inFlight.front().done || failed_.load(); });
        }
        while (!inFlight.empty() && inFlight.front().done) {
          completePos = inFlight.front().position + inFlight.front().length;
          inFlight.pop_front();
        }
      }
      // Hand every frame whose bytes are all in, as a ring hands them: the
      // objects of a frame follow one another in the file.
      size_t before = handed;
      while (handed < n) {
        const size_t frameEnd = std::min(n, handed - handed % streams_ + streams_);
        const Placed& last = objects_[frameEnd - 1];
        if (handed % streams_ == 0 && last.position + last.length > completePos) break;
        const Placed& p = objects_[handed];
        BufferDesc d{static_cast<uint32_t>((p.position - start_) % size), p.length,
                     static_cast<uint32_t>(handed / streams_), 0};
        KVX_INST q = info_.comInstance[streamOf_[handed]];
        while (com_->AddBuffer(q, &d) != 0) {
          wait_(q, KVX_QUEUECOM_WAIT_AT_MOST, entries_ - 1, 10);
        }
        ++perStream[streamOf_[handed]];
        ++handed;
      }
      // Nothing to read, hand or collect: wait until the consumer has
      // released enough for the next read.
      if (handed == before && inFlight.empty() && need != 0) WaitFreed(need, perStream);
    }
    // Release: every buffer is queued before the consumer sees the end.
    finished_.store(true, std::memory_order_release);
  }

  const std::vector<Placed>& objects_;
  const uint32_t streams_;
  MemBlock& memory_;
  const uint32_t chunk_;
  int fd_ = -1;
  const ComProvider* com_ = nullptr;
  KVX_QUEUECOM_WAITPROC wait_ = nullptr;
  uint32_t entries_ = 0;  // of each queue
  // The consumer's stream of each object (its place among the streams that
  // the file's frames hold), and the objects of each stream in file order.
  std::vector<uint32_t> streamOf_;
  std::vector<std::vector<size_t>> byStream_;
  RingInfo info_{};
  uint64_t start_ = 0, end_ = 0;  // file range read: written by the producer before it reads
  std::atomic<bool> finished_{false};
  std::atomic<bool> failed_{false};
  // The reader pool's queue and its completions, guarded by lock_.
  std::mutex lock_;
  std::condition_variable wake_, completed_;
  std::deque<Chunk*> todo_;
  bool stop_ = false;
  std::vector<std::thread> pool_;
};

// ---------------------------------------------------------------------------
// The library's side of each row
// ---------------------------------------------------------------------------

// A read ring over the whole file, one request per pass; the consumer takes
// and releases every buffer without touching the data, as the baseline's
// does. `sync`: a synchronous ring (kvx's copy of posixio without ReadAsync).
class RingSide {
 public:
  RingSide(const std::string& file, bool sync, uint32_t ioOption, uint32_t ringSize)
      : file_(file), facts_(ExamineFile(file, false)) {
    streams_ = RegularStreams(file, facts_);
    Providers p = DefaultProviders(sync);
    std::wstring path = Widen(file);
    RingOptions options{0, ioOption, 0, 0};
    handle_ = Handle(KVX_OpenRing(path.c_str(), KVX_RD, ringSize, p.format, p.io, p.mem, p.com,
                                  &info_, &options));
    if (!handle_) throw Failure(Format("%s: does not open as a read ring", file.c_str()));
  }

  void pass(Run& run) {
    RingReader reader(info_, DefaultComProvider(), streams_);
    done_.reset();
    KvxFrameRequest request{0, 0};
    if (KVX_ReadRing(handle_.get(), &request, facts_.frames, done_.get()) != 0) {
      throw Failure(Format("%s: KVX_ReadRing failed", file_.c_str()));
    }
    auto ended = [&] { return done_.signalled(); };
    std::vector<TakenBuffer> frame;
    uint64_t frames = 0;
    while (frames < facts_.frames && reader.next(frame, ended) == 1) {
      for (const TakenBuffer& b : frame) run.bytes += b.desc.length;
      reader.release(frame);
      ++frames;
    }
    kvx_event_wait(done_.get(), KVX_WAIT_INFINITE);
    int32_t last = KVX_GetRingLastError(handle_.get());
    if (last != 0 || frames != facts_.frames) {
      throw Failure(Format("%s: the ring delivered %llu of %u frames (last error %d)",
                           file_.c_str(), static_cast<unsigned long long>(frames), facts_.frames,
                           last));
    }
    run.frames += frames;
  }

 private:
  std::string file_;
  FileFacts facts_;
  std::vector<int> streams_;
  RingInfo info_{};
  Handle handle_;
  Event done_;
};

// KVX_Read of every object.
void PlainRead(const std::string& file, const std::vector<Placed>& objects, uint32_t streams,
               MemBlock& memory, Run& run) {
  Providers p = DefaultProviders();
  std::wstring path = Widen(file);
  RingInfo info{};
  Handle h(KVX_Open(path.c_str(), KVX_RD, p.format, p.io, p.mem, p.com, &info, nullptr));
  if (!h) throw Failure(Format("%s: does not open", file.c_str()));
  uint32_t frames = static_cast<uint32_t>(objects.size() / streams);
  for (uint32_t f = 0; f < frames; ++f) {
    KvxFrameRequest request{f, 0};
    for (uint32_t k = 0; k < streams; ++k) {
      uint32_t length = 0, offset = 0;
      int32_t r =
          KVX_Read(h.get(), &request, memory.data(), memory.size(), &length, &offset, nullptr, k);
      if (r != 0) throw Failure(Format("%s: KVX_Read of frame %u failed: %d", file.c_str(), f, r));
      run.bytes += length;
    }
    ++run.frames;
  }
}

// pread of the same ranges.
void PreadRanges(const std::string& file, const std::vector<Placed>& objects, uint32_t streams,
                 MemBlock& memory, Run& run) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(Format("%s: does not open: %s", file.c_str(), std::strerror(errno)));
  for (const Placed& r : objects) {
    ssize_t n = ::pread(fd, memory.data(), r.length, static_cast<off_t>(r.position));
    if (n != static_cast<ssize_t>(r.length)) {
      ::close(fd);
      throw Failure(Format("%s: pread failed", file.c_str()));
    }
    run.bytes += static_cast<uint64_t>(n);
  }
  run.frames += objects.size() / streams;
  ::close(fd);
}

// Creates the file, writes total bytes in chunks from memory with pwrite and
// closes it: the open and the close are timed, as on the ring's side.
void PwriteLoop(const std::string& file, uint64_t total, uint32_t chunk, MemBlock& memory,
                Run& run) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw Failure(Format("%s: does not open for writing: %s", file.c_str(), std::strerror(errno)));
  uint32_t slots = std::max(memory.size() / chunk, 1u);
  for (uint64_t offset = 0, slot = 0; offset < total; offset += chunk, ++slot) {
    uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(chunk, total - offset));
    ssize_t n =
        ::pwrite(fd, memory.data() + (slot % slots) * chunk, length, static_cast<off_t>(offset));
    if (n != static_cast<ssize_t>(length)) {
      ::close(fd);
      throw Failure(Format("%s: pwrite failed: %s", file.c_str(), std::strerror(errno)));
    }
  }
  if (::close(fd) != 0) throw Failure(Format("%s: close: %s", file.c_str(), std::strerror(errno)));
  run.bytes += total;
  run.frames += total / kLargeObject;
}

// dd writing total bytes of zeros in 1 MiB blocks and fsync before it ends.
void DdFsync(const std::string& file, uint64_t total, Run& run) {
  RunProgram("dd",
             {"if=/dev/zero", "of=" + file, "bs=1M", "count=" + std::to_string(total / kMiB),
              "conv=fsync", "status=none"},
             file);
  run.bytes += total;
  run.frames += total / kLargeObject;
}

// Frames a recording queues before it posts its write request.
constexpr uint32_t kFramesQueuedAhead = 4;

// A write ring recording frames of one 256 KiB object each, in place from
// ring memory as a producer that fills the ring itself (the pwrite loop does
// not copy its data either); open and close (drain, index, header, and with
// KVX_POSIXIO_DURABLE the fsync) are timed. `sync`: a synchronous ring.
void RingWrite(const std::string& file, uint32_t frames, uint32_t ringSize, bool sync,
               uint32_t ioOption, Run& run) {
  Providers p = DefaultProviders(sync);
  std::wstring path = Widen(file);
  RingInfo info{};
  RingOptions options{KVX_KXF_OPTION_STREAMS(1), ioOption, 0, 0};
  Handle h(
      KVX_OpenRing(path.c_str(), KVX_WR, ringSize, p.format, p.io, p.mem, p.com, &info, &options));
  if (!h) throw Failure(Format("%s: does not open as a write ring", file.c_str()));
  RingWriter writer(file, info, DefaultComProvider(), 1);
  writer.start();
  Event done;
  KvxFrameRequest request{0, 0};
  auto failed = [&] { return done.signalled(); };
  // As a recorder does, a few frames are queued before the request is posted,
  // so that the ring thread finds data when it starts.
  const uint32_t ahead = std::min<uint32_t>(frames, kFramesQueuedAhead);
  for (uint32_t f = 0; f < ahead; ++f) writer.put(0, nullptr, kLargeObject, f, 0, failed);
  if (KVX_WriteRing(h.get(), &request, frames, done.get()) != 0) {
    throw Failure(Format("%s: KVX_WriteRing failed", file.c_str()));
  }
  for (uint32_t f = ahead; f < frames && !failed(); ++f) {
    writer.put(0, nullptr, kLargeObject, f, 0, failed);
  }
  kvx_event_wait(done.get(), KVX_WAIT_INFINITE);
  int32_t last = KVX_GetRingLastError(h.get());
  int32_t closed = h.close();
  if (last != 0 || closed != 0) {
    throw Failure(Format("%s: write ring failed: %d, close %d", file.c_str(), last, closed));
  }
  run.bytes += static_cast<uint64_t>(frames) * kLargeObject;
  run.frames += frames;
}

// Opens and closes the file n times.
void Opens(const std::string& file, uint32_t flags, uint32_t n, Run& run) {
  Providers p = DefaultProviders();
  std::wstring path = Widen(file);
  for (uint32_t i = 0; i < n; ++i) {
    RingInfo info{};
    KVX_HANDLE h = KVX_Open(path.c_str(), flags, p.format, p.io, p.mem, p.com, &info, nullptr);
    if (h == 0) throw Failure(Format("%s: does not open", file.c_str()));
    KVX_Close(h);
  }
  run.frames += n;
}

// ---------------------------------------------------------------------------
// Alternation and the table
// ---------------------------------------------------------------------------

struct Row {
  const RowSpec* spec = nullptr;
  uint32_t ring = 0;
  bool perOpen = false;                // figures in opens per second, not bytes
  double baseline = 0, candidate = 0;  // median bytes (or opens) per second
  double baselineFps = 0, candidateFps = 0;
  double ratio = 0, minRatio = 0, maxRatio = 0;
  double cpuRatio = 0;  // CPU seconds per byte, candidate / baseline (median)
  uint32_t warnings = 0;
  bool met = false;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One warm-up of each, then rounds pairs, A B in even rounds and B A in odd
// ones; ratio = B / A of each round.
Row Alternate(const RowSpec& spec, uint32_t rounds, const std::function<Run()>& a,
              const std::function<Run()>& b, bool perOpen) {
  a();
  b();
  std::vector<double> as, bs, afps, bfps, ratios, cpu;
  uint32_t warnings = 0;
  // Warnings printed while the library's side runs.
  auto measured = [&] {
    uint32_t before = g_warnings.load(std::memory_order_relaxed);
    Run y = b();
    warnings += g_warnings.load(std::memory_order_relaxed) - before;
    return y;
  };
  for (uint32_t i = 0; i < rounds; ++i) {
    Run x, y;
    if (i % 2 == 0) {
      x = a();
      y = measured();
    } else {
      y = measured();
      x = a();
    }
    double xs = (perOpen ? x.frames : x.bytes) / x.seconds;
    double ys = (perOpen ? y.frames : y.bytes) / y.seconds;
    as.push_back(xs);
    bs.push_back(ys);
    afps.push_back(x.frames / x.seconds);
    bfps.push_back(y.frames / y.seconds);
    ratios.push_back(ys / xs);
    if (x.bytes != 0 && y.bytes != 0 && x.cpuSeconds > 0) {
      cpu.push_back((y.cpuSeconds / y.bytes) / (x.cpuSeconds / x.bytes));
    }
  }
  Row row;
  row.spec = &spec;
  row.perOpen = perOpen;
  row.baseline = Median(as);
  row.candidate = Median(bs);
  row.baselineFps = Median(afps);
  row.candidateFps = Median(bfps);
  row.ratio = Median(ratios);
  row.minRatio = *std::min_element(ratios.begin(), ratios.end());
  row.maxRatio = *std::max_element(ratios.begin(), ratios.end());
  row.cpuRatio = cpu.empty() ? 0 : Median(cpu);
  row.warnings = warnings;
  row.met = row.ratio >= spec.goalRatio &&
            (spec.goalFramesPerSecond == 0 || row.candidateFps >= spec.goalFramesPerSecond);
  std::fprintf(stderr, "bench: %-44s ratio %.3f [%.3f .. %.3f]\n", spec.name, row.ratio,
               row.minRatio, row.maxRatio);
  return row;
}

std::string Gbps(double bytesPerSecond) { return Format("%.2f GB/s", bytesPerSecond / 1e9); }

std::string Goal(const RowSpec& spec) {
  std::string g = Format(">= %.2f", spec.goalRatio);
  if (spec.goalFramesPerSecond != 0) g += Format(", %.0fM fr/s", spec.goalFramesPerSecond / 1e6);
  return g;
}

std::string LoadAverage() {
  int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unknown";
  char text[128] = {0};
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  std::string s(text, n > 0 ? static_cast<size_t>(n) : 0);
  // The three load averages only.
  size_t cut = 0;
  for (int spaces = 0; cut < s.size() && spaces < 3; ++cut)
    if (s[cut] == ' ') ++spaces;
  return s.substr(0, cut > 0 ? cut - 1 : 0);
}

void PrintTable(const std::vector<Row>& rows, const BenchOptions& o, const std::string& loadBefore,
                const std::string& loadAfter) {
  if (o.json) {
    std::string out = Format("{\"rounds\":%u,\"run_seconds\":%.3f,\"pool_threads\":%u,", o.rounds,
                             o.runSeconds, kPoolThreads);
    out += "\"load_before\":" + JsonString(loadBefore) +
           ",\"load_after\":" + JsonString(loadAfter) + ",\"rows\":{";
    for (size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      out += (i ? "," : "") + JsonString(r.spec->key) + ":" +
             Format(
                 "{\"name\":%s,\"ring_size\":%u,\"unit\":%s,\"baseline\":%.6g,\"candidate\":%.6g,"
                 "\"baseline_frames_per_second\":%.6g,\"candidate_frames_per_second\":%.6g,"
                 "\"ratio\":%.4f,\"min\":%.4f,\"max\":%.4f,\"cpu_ratio\":%.4f,\"warnings\":%u,"
                 "\"goal\":%s,\"met\":%s}",
                 JsonString(r.spec->name).c_str(), r.ring, r.perOpen ? "\"opens/s\"" : "\"B/s\"",
                 r.baseline, r.candidate, r.baselineFps, r.candidateFps, r.ratio, r.minRatio,
                 r.maxRatio, r.cpuRatio, r.warnings, JsonString(Goal(*r.spec)).c_str(),
                 r.met ? "true" : "false");
    }
    std::printf("%s}}\n", out.c_str());
    return;
  }
  std::printf("%-44s %12s %12s %7s %17s %6s %5s  %-18s %s\n", "figure", "baseline", "kvx", "ratio",
              "[min .. max]", "cpu", "warn", "goal", "met");
  for (const Row& r : rows) {
    std::string a = r.perOpen ? Format("%.0f /s", r.baseline) : Gbps(r.baseline);
    std::string b = r.perOpen ? Format("%.0f /s", r.candidate) : Gbps(r.candidate);
    std::printf("%-44s %12s %12s %7.3f [%6.3f .. %6.3f] %6.2f %5u  %-18s %s\n", r.spec->name,
                a.c_str(), b.c_str(), r.ratio, r.minRatio, r.maxRatio, r.cpuRatio, r.warnings,
                Goal(*r.spec).c_str(), r.met ? "yes" : "no");
    if (r.spec->goalFramesPerSecond != 0) {
      std::printf("%-44s %12s %12s\n", "  frames per second",
                  Format("%.2fM", r.baselineFps / 1e6).c_str(),
                  Format("%.2fM", r.candidateFps / 1e6).c_str());
    }
  }
  std::printf(
      "(%u rounds of each side after a warm-up, A B then B A, runs of at least %.2f s; ratio = "
      "kvx / baseline, median of the per-round ratios; cpu = CPU seconds per byte, kvx / "
      "baseline; pool8 = %u pread threads, hand1 = one; load %s before, %s after)\n",
      o.rounds, o.runSeconds, kPoolThreads, loadBefore.c_str(), loadAfter.c_str());
}

// Runs the figures the options select.
void RunBench(const BenchOptions& o) {
  if (o.follow) {
    BenchFollow(o.json);
    return;
  }
  std::vector<const RowSpec*> selected;
  for (const RowSpec& r : kRows) {
    bool wanted = o.only.empty()
                      ? (r.kind != Kind::kDirectAsync || o.direct) &&
                            (r.sample != Sample::kMp4 || !o.mp4.empty())
                      : std::find_if(o.only.begin(), o.only.end(), [&](const std::string& s) {
                          return Selects(s, r);
                        }) != o.only.end();
    if (wanted && r.sample == Sample::kMp4 && o.mp4.empty()) {
      throw Failure(Format("--only %s: the mp4 figures need --mp4 FILE", r.key));
    }
    if (wanted) selected.push_back(&r);
  }

  LibrarySession library;
  RequireProviders(DefaultProviders(), "bench");
  RequireProviders(DefaultProviders(true), "bench");
  SampleFolder folder(o.sample);
  const std::string loadBefore = LoadAverage();

  // The samples, each written when a selected row first needs it.
  const uint64_t largeBytes = std::max<uint64_t>(static_cast<uint64_t>(o.sizeMiB) * kMiB,
                                                 static_cast<uint64_t>(o.ringSize) * 4);
  const uint32_t largeFrames =
      static_cast<uint32_t>(largeBytes / (static_cast<uint64_t>(kLargeObject) * kLargeStreams));
  std::string large, small, index;
  auto sample = [&](Sample s) -> const std::string& {
    switch (s) {
      case Sample::kLarge:
        if (large.empty()) {
          large = folder.file("large.kxf");
          WriteSample(large, largeFrames, kLargeStreams, kLargeObject, false);
        }
        return large;
      case Sample::kSmall:
        if (small.empty()) {
          small = folder.file("small.kxf");
          WriteSample(small, o.ringSize / kSmallObject * kSmallFileRings, 1, kSmallObject, false);
        }
        return small;
      case Sample::kIndex:
        if (index.empty()) {
          // A large index: 200000 objects of 64 bytes.
          index = folder.file("index.kxf");
          WriteSample(index, 200000, 1, 64, true);
        }
        return index;
      case Sample::kMp4:
        return o.mp4;
      case Sample::kNone:
        break;
    }
    static const std::string none;
    return none;
  };

  Pellax_SetSink(CountingSink, nullptr);
  struct SinkGuard {
    ~SinkGuard() { Pellax_SetSink(nullptr, nullptr); }
  } sinkGuard;

  std::vector<Row> rows;
  const double t = o.runSeconds;
  for (const RowSpec* spec : selected) {
    const uint32_t ring = spec->ring != 0 ? spec->ring : o.ringSize;
    const std::string& file = sample(spec->sample);
    Row row;
    switch (spec->kind) {
      case Kind::kReadAsync:
      case Kind::kReadSync:
      case Kind::kDirectAsync: {
        const bool sync = spec->kind == Kind::kReadSync;
        const bool direct = spec->kind == Kind::kDirectAsync;
        uint32_t streams = 0;
        std::vector<Placed> objects = KxfObjects(file, &streams);
        MemBlock memory(ring);
        PreadRing baseline(file, objects, streams, memory, sync ? 0 : kPoolThreads, direct);
        RingSide candidate(file, sync, direct ? KVX_POSIXIO_DIRECT : 0, ring);
        row = Alternate(
            *spec, o.rounds, [&] { return Repeat(t, [&](Run& r) { baseline.pass(r); }); },
            [&] { return Repeat(t, [&](Run& r) { candidate.pass(r); }); }, false);
        break;
      }
      case Kind::kPlainRead: {
        uint32_t streams = 0;
        std::vector<Placed> objects = KxfObjects(file, &streams);
        MemBlock memory(ring);
        row = Alternate(
            *spec, o.rounds,
            [&] {
              return Repeat(t, [&](Run& r) { PreadRanges(file, objects, streams, memory, r); });
            },
            [&] {
              return Repeat(t, [&](Run& r) { PlainRead(file, objects, streams, memory, r); });
            },
            false);
        break;
      }
      case Kind::kWriteSync:
      case Kind::kWriteAsync:
      case Kind::kWriteDurable: {
        const bool durable = spec->kind == Kind::kWriteDurable;
        const std::string target = folder.file("written.kxf");
        // Whole MiB, as dd writes them.
        const uint32_t frames = static_cast<uint32_t>(largeBytes / kMiB) * (kMiB / kLargeObject);
        const uint64_t total = static_cast<uint64_t>(frames) * kLargeObject;
        MemBlock memory(ring);
        std::function<Run()> a = [&] {
          return Repeat(t, [&](Run& r) {
            if (durable) {
              DdFsync(target, total, r);
            } else {
              PwriteLoop(target, total, KVX_POSIXIO_DEFAULT_READ_SIZE, memory, r);
            }
          });
        };
        std::function<Run()> b = [&] {
          return Repeat(t, [&](Run& r) {
            RingWrite(target, frames, ring, spec->kind == Kind::kWriteSync,
                      durable ? KVX_POSIXIO_DURABLE : 0, r);
          });
        };
        row = Alternate(*spec, o.rounds, a, b, false);
        ::unlink(target.c_str());
        break;
      }
      case Kind::kOpen: {
        // Park the pair once, so that every cached open takes it back.
        Run parked;
        Opens(file, KVX_RD | KVX_CACHE, 1, parked);
        row = Alternate(
            *spec, o.rounds, [&] { return Repeat(t, [&](Run& r) { Opens(file, KVX_RD, 5, r); }); },
            [&] { return Repeat(t, [&](Run& r) { Opens(file, KVX_RD | KVX_CACHE, 50, r); }); },
            true);
        KVX_FlushCache();
        break;
      }
      case Kind::kMp4Packets: {
        // Both sides carry every packet of the file; ffmpeg's bytes per
        // second are the same packet bytes over its run.
        const IsoPackets packets = CountIsoPackets(file);
        row = Alternate(
            *spec, o.rounds,
            [&] {
              return Repeat(t, [&](Run& r) {
                FfmpegCopy(file);
                r.bytes += packets.bytes;
                r.frames += packets.frames;
              });
            },
            [&] {
              return Repeat(t, [&](Run& r) {
                IsoRingResult got = ReadIsoRing(file, ring, false, 0, {});
                if (got.bytes != packets.bytes) {
                  throw Failure(Format("%s: the ring handed %llu bytes of %llu packet bytes",
                                       file.c_str(), static_cast<unsigned long long>(got.bytes),
                                       static_cast<unsigned long long>(packets.bytes)));
                }
                r.bytes += got.bytes;
                r.frames += packets.frames;
              });
            },
            false);
        break;
      }
      case Kind::kMp4Open: {
        // Park the pair once, so that every cached open takes it back.
        IsoOpens(file, true, 1);
        row = Alternate(
            *spec, o.rounds,
            [&] {
              return Repeat(t, [&](Run& r) {
                IsoOpens(file, false, 5);
                r.frames += 5;
              });
            },
            [&] {
              return Repeat(t, [&](Run& r) {
                IsoOpens(file, true, 50);
                r.frames += 50;
              });
            },
            true);
        KVX_FlushCache();
        break;
      }
    }
    row.ring = ring;
    rows.push_back(row);
  }
  PrintTable(rows, o, loadBefore, LoadAverage());
}

// Checks that --only names figures bench knows.
std::string CheckRowName(const std::string& text) {
  return FindRow(text) || text == kMp4Group
             ? std::string()
             : "no figure named '" + text + "'; figures: " + RowList();
}

std::string CheckRingSize(const std::string& text) {
  uint64_t value = std::strtoull(text.c_str(), nullptr, 10);
  if (value % 4096 != 0) return "--ring-size must be a multiple of 4096";
  return std::string();
}

void RegisterBenchOptions(CLI::App* sub, BenchOptions& o) {
  sub->add_option("--sample", o.sample,
                  "Folder to create for the sample files (must not exist; removed at the end); "
                  "default: a new folder under $TMPDIR or /tmp");
  sub->add_option("--mp4", o.mp4,
                  "An MP4 or QuickTime file, only read: its packets through a read ring against "
                  "ffmpeg -c copy, and its opens with and without the cache (mp4_packets, "
                  "mp4_open_cache)")
      ->check(CLI::Validator(CheckIsoMediaFile, "MP4 FILE"));
  sub->add_option("--size-mib", o.sizeMiB,
                  "MiB of the 256 KiB x 3 sample (at least four rings); the 4 KiB sample is four "
                  "rings")
      ->capture_default_str()
      ->check(CLI::Range(16u, 8192u));
  sub->add_option("--rounds", o.rounds, "Rounds of each side after the warm-up")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1000u));
  sub->add_option("--run-seconds", o.runSeconds,
                  "Shortest run of each side; figures want the default or more")
      ->capture_default_str()
      ->check(CLI::Range(0.001, 60.0));
  sub->add_option("--ring-size", o.ringSize, "Bytes of ring memory of the main figures")
      ->capture_default_str()
      ->check(CLI::Range(kMinRing, kMaxRing))
      ->check(CLI::Validator(CheckRingSize, "MULTIPLE OF 4096"));
  sub->add_option("--only", o.only,
                  "Run only these figures (keys or names as printed; repeat or separate with "
                  "commas): " +
                      RowList())
      ->delimiter(',')
      ->check(CLI::Validator(CheckRowName, "FIGURE"));
  sub->add_flag("--direct", o.direct,
                "Also compare direct IO: rings with direct IO against an O_DIRECT pread pool");
  sub->add_flag("--json", o.json, "Print the table as one JSON object, one key per figure");
  sub->add_flag("--follow", o.follow,
                "Instead: record a kxf file at 50 fps while another kvx follows it, at the "
                "default rhythm and at a rhythm of 2 frames; the latency behind the recorder");
}

}  // namespace

Action AddBench(CLI::App& root) {
  auto o = std::make_shared<BenchOptions>();
  CLI::App* sub = root.add_subcommand(
      "bench", "Measure the library against pread/pwrite doing the same job (A B, B A rounds)");
  RegisterBenchOptions(sub, *o);
  return [o] { RunBench(*o); };
}

}  // namespace kvxtool
