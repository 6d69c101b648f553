// stress_test.cpp - a bounded stress run of the public interface: threads
// with their own seeds open read rings of random sizes over three kxf files,
// with asynchronous or synchronous reads, and consume, abort, drop or close in
// the middle of a request; others read the same files plainly, with and
// without the open-file cache; two record files through write rings, closing
// some in the middle of the request, and read them back; one thread calls on
// handles it does not own.
// Every byte handed out is compared with what was written. After
// KVX_Shutdown the process has the descriptors and threads it had before
// KVX_Initialize. A watchdog fails the run with every thread's stack when
// nothing progresses for 30 s.
//
// KVX_STRESS_SECONDS sets the length of the run (default 3; `make soak
// SECONDS=N` runs it for N seconds).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvex.h"
#include "korvex_event.h"
#include "korvex_plugins.h"
#include "stress/watchdog.h"

namespace {

constexpr ProviderId kNone{};
constexpr uint32_t kFiles = 3;
constexpr uint32_t kFrames = 160;
constexpr uint32_t kMaxObject = 24000;
constexpr int kWatchdogSeconds = 30;
// How long a request may take to signal its event once the consumer has
// taken everything; generous, for a loaded machine under ThreadSanitizer.
constexpr uint32_t kEndWaitMs = 60000;
// The seeds of the threads, fixed so that each thread's sequence of
// operations repeats from run to run.
constexpr uint32_t kRingSeeds[] = {20261218, 1, 2, 3, 5, 8, 13, 21};
constexpr uint32_t kPlainSeeds[] = {34, 55};
constexpr uint32_t kRecordSeeds[] = {144, 233};
constexpr uint32_t kForeignSeed = 89;

// The posixio record under another identifier, without asynchronous
// operations: rings over it read synchronously.
ProviderId SyncIoId() {
  ProviderId id = KVX_ID_POSIXIO;
  id.data4[7] = 0x5A;
  return id;
}

struct Object {
  uint32_t file;
  uint32_t frame;
  uint32_t stream;
  std::vector<uint8_t> data;
};

// What every file holds; written once before the threads start, read only
// afterwards. The user word of an object is its index in objects.
struct Model {
  std::vector<Object> objects;
  std::vector<std::wstring> paths;
  uint32_t streams[kFiles] = {};
  // objectsOf[file][frame]: the indices of the frame's objects.
  std::vector<std::vector<std::vector<uint32_t>>> objectsOf;
};

// Counters of the run, shared by every thread.
struct RunState {
  std::atomic<uint64_t> progress{0};  // operations and buffers done; the watchdog's clock
  std::atomic<uint64_t> buffers{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> ringOps{0};
  std::atomic<uint64_t> plainReads{0};
  std::atomic<uint64_t> recordings{0};
  std::atomic<uint64_t> foreignCalls{0};
  std::atomic<bool> stop{false};
  // Handles the ring threads have open, for the foreign thread to use;
  // a slot is 0 when its thread has none.
  std::atomic<uint32_t> published[std::size(kRingSeeds)] = {};
};

class Stress : public ::testing::Test {
 protected:
  static uint32_t Seconds() {
    const char* s = getenv("KVX_STRESS_SECONDS");
    const long v = s != nullptr ? strtol(s, nullptr, 10) : 0;
    return v > 0 ? static_cast<uint32_t>(v) : 3;
  }

  void SetUp() override {
    char pattern[] = "/tmp/kvx-stress-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  // Files of 1, 2 and 3 streams; each frame holds one to three objects of
  // random streams and sizes.
  void WriteFiles() {
    std::mt19937 rng(4242);
    model_.objectsOf.assign(kFiles, std::vector<std::vector<uint32_t>>(kFrames));
    for (uint32_t file = 0; file < kFiles; ++file) {
      const uint32_t streams = file + 1;
      model_.streams[file] = streams;
      const std::string narrow = directory_ + "/s" + std::to_string(streams) + ".kxf";
      model_.paths.emplace_back(narrow.begin(), narrow.end());
      RingOptions options{KVX_KXF_OPTION_STREAMS(streams), 0, 0, 0};
      RingInfo info;
      const KVX_HANDLE h = KVX_Open(model_.paths[file].c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO,
                                    kNone, kNone, &info, &options);
      ASSERT_NE(h, 0u);
      for (uint32_t f = 0; f < kFrames; ++f) {
        const uint32_t n = 1 + rng() % 3;
        for (uint32_t k = 0; k < n; ++k) {
          Object o{file, f, static_cast<uint32_t>(rng() % streams), {}};
          o.data.resize(1 + rng() % kMaxObject);
          for (auto& b : o.data) b = static_cast<uint8_t>(rng());
          const uint32_t user = static_cast<uint32_t>(model_.objects.size());
          const KvxFrameRequest request{f, 0};
          ASSERT_EQ(KVX_Write(h, &request, o.data.data(), static_cast<uint32_t>(o.data.size()),
                              user, static_cast<int32_t>(o.stream), f),
                    0);
          model_.objectsOf[file][f].push_back(user);
          model_.objects.push_back(std::move(o));
        }
      }
      ASSERT_EQ(KVX_Close(h), 0);
    }
  }

  // A failure found by a thread: recorded, and the run goes on to its end so
  // that the counts after the stop are still checked.
  void Report(const std::string& what) {
    std::lock_guard<std::mutex> guard(failuresLock_);
    if (failures_.size() < 20) failures_.push_back(what);
  }

  // Whether buffer d of stream s of file holds the bytes of the object its
  // user word names. With frame set, the tag must be that frame.
  bool Check(const RingInfo& info, uint32_t file, uint32_t s, const BufferDesc& d) {
    if (d.user >= model_.objects.size()) return false;
    const Object& o = model_.objects[d.user];
    if (o.file != file || o.stream != s || d.length != o.data.size() ||
        d.ringOffset >= info.ringSize)
      return false;
    const uint8_t* base = static_cast<const uint8_t*>(info.ringAddress);
    const uint32_t first = std::min(d.length, info.ringSize - d.ringOffset);
    return memcmp(base + d.ringOffset, o.data.data(), first) == 0 &&
           memcmp(base, o.data.data() + first, d.length - first) == 0;
  }

  enum class Ending : uint32_t { kConsumeAll, kAbort, kAbortThenMore, kDrop, kClose };

  // One ring from open to close. Returns false after a failure (reported).
  bool RingOperation(std::mt19937& rng, uint32_t slot) {
    const uint32_t file = rng() % kFiles;
    const uint32_t streams = model_.streams[file];
    // From a little above what a frame of the largest objects needs to 4 MiB.
    const uint32_t ringSize = (streams * 3 * kMaxObject + 65536) + rng() % (4u << 20);
    const bool async = rng() % 2 == 0;
    const Ending ending = static_cast<Ending>(rng() % 5);
    RingInfo info;
    const KVX_HANDLE ring = KVX_OpenRing(model_.paths[file].c_str(), KVX_RD, ringSize, KVX_ID_KXF,
                                         async ? KVX_ID_POSIXIO : SyncIoId(), KVX_ID_HEAPMEM,
                                         KVX_ID_QUEUECOM, &info, nullptr);
    if (ring == 0) {
      Report("KVX_OpenRing failed, ring of " + std::to_string(ringSize) + " bytes");
      return false;
    }
    run_.published[slot].store(ring, std::memory_order_relaxed);
    const KVX_EVENT done = kvx_event_create();
    bool ok = true;
    for (int request = 0; ok && request < (ending == Ending::kAbortThenMore ? 2 : 1); ++request) {
      const uint32_t first = rng() % kFrames;
      const uint32_t count = 1 + rng() % (kFrames - first);
      uint32_t expected = 0;
      for (uint32_t f = first; f < first + count; ++f)
        expected += static_cast<uint32_t>(model_.objectsOf[file][f].size());
      // Where the ending happens: after this many buffers.
      const uint32_t cut = rng() % (expected + 1);
      const bool last = request == (ending == Ending::kAbortThenMore ? 1 : 0);
      const Ending now = last ? ending : Ending::kAbort;
      kvx_event_reset(done);
      const KvxFrameRequest record{first, 0};
      if (KVX_ReadRing(ring, &record, count, done) != 0) {
        Report("KVX_ReadRing refused a request");
        ok = false;
        break;
      }
      uint32_t taken = 0;
      uint32_t idleAfterEnd = 0;
      bool dropped = false;
      bool ended = false;
      std::vector<uint32_t> lastTag(streams, first);
      while (!ended) {
        if (taken == cut && now != Ending::kConsumeAll && now != Ending::kDrop) break;
        if (taken == cut && now == Ending::kDrop && !dropped) {
          if (KVX_Drop(ring) != 0) Report("KVX_Drop refused its own ring");
          dropped = true;
        }
        bool any = false;
        for (uint32_t s = 0; s < streams; ++s) {
          BufferDesc d;
          if (info.getBuffer(info.comInstance[s], 0, &d) != 0) continue;
          any = true;
          ++taken;
          if (!Check(info, file, s, d)) {
            Report("wrong buffer: file " + std::to_string(file) + " stream " + std::to_string(s) +
                   " user " + std::to_string(d.user) + " tag " + std::to_string(d.tag));
            ok = false;
          } else if (!dropped && (d.tag != model_.objects[d.user].frame || d.tag < lastTag[s])) {
            Report("buffer out of order: tag " + std::to_string(d.tag));
            ok = false;
          }
          lastTag[s] = d.tag;
          run_.buffers.fetch_add(1, std::memory_order_relaxed);
          run_.bytes.fetch_add(d.length, std::memory_order_relaxed);
          run_.progress.fetch_add(1, std::memory_order_relaxed);
          info.releaseBuffer(info.comInstance[s]);
        }
        if (!ok) break;
        if (!any) {
          // The request has ended once its event is set and nothing more
          // comes for a few polls.
          if (kvx_event_wait(done, 1) == 1 && ++idleAfterEnd > 3) ended = true;
        } else {
          idleAfterEnd = 0;
        }
      }
      if (!ok) break;
      if (ended) {
        if (!dropped && taken != expected) {
          Report("request ended after " + std::to_string(taken) + " of " +
                 std::to_string(expected) + " buffers");
          ok = false;
        }
        const int32_t error = KVX_GetRingLastError(ring);
        if (error != 0) {
          Report("last error " + std::to_string(error) + " after a whole request");
          ok = false;
        }
        continue;
      }
      if (now == Ending::kClose) break;
      // Abort: the request ends and signals its event.
      if (KVX_Abort(ring) != 0) Report("KVX_Abort refused its own ring");
      if (kvx_event_wait(done, kEndWaitMs) != 1) {
        Report("an aborted request never signalled its event");
        ok = false;
      }
      // Buffers handed over before the abort are given back.
      for (uint32_t s = 0; s < streams; ++s) {
        BufferDesc d;
        while (info.getBuffer(info.comInstance[s], 0, &d) == 0) {
          if (!Check(info, file, s, d)) Report("wrong buffer after abort");
          info.releaseBuffer(info.comInstance[s]);
        }
      }
    }
    run_.published[slot].store(0, std::memory_order_relaxed);
    if (KVX_Close(ring) != 0) {
      Report("KVX_Close of a ring failed");
      ok = false;
    }
    kvx_event_close(done);
    run_.ringOps.fetch_add(1, std::memory_order_relaxed);
    run_.progress.fetch_add(1, std::memory_order_relaxed);
    return ok;
  }

  // One plain open, a few reads of random frames' objects, and the close.
  bool PlainOperation(std::mt19937& rng, std::vector<uint8_t>& buffer) {
    const uint32_t file = rng() % kFiles;
    const uint32_t flags = KVX_RD | (rng() % 2 == 0 ? KVX_CACHE : 0);
    RingInfo info;
    const KVX_HANDLE h = KVX_Open(model_.paths[file].c_str(), flags, KVX_ID_KXF, KVX_ID_POSIXIO,
                                  kNone, kNone, &info, nullptr);
    if (h == 0) {
      Report("KVX_Open of a file failed");
      return false;
    }
    bool ok = true;
    for (int i = 0; ok && i < 8; ++i) {
      const uint32_t frame = rng() % kFrames;
      const auto& list = model_.objectsOf[file][frame];
      const uint32_t k = rng() % list.size();
      const KvxFrameRequest request{frame, 0};
      uint32_t length = 0;
      uint32_t offset = 0;
      uint32_t user = 0;
      const int32_t r = KVX_Read(h, &request, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                 &length, &offset, &user, k);
      if (r != 0 || user >= model_.objects.size()) {
        Report("KVX_Read failed: " + std::to_string(r));
        ok = false;
        break;
      }
      const Object& o = model_.objects[user];
      if (o.file != file || o.frame != frame || length != o.data.size() ||
          std::find(list.begin(), list.end(), user) == list.end() ||
          offset + static_cast<size_t>(length) > buffer.size() ||
          memcmp(buffer.data() + offset, o.data.data(), length) != 0) {
        Report("KVX_Read gave wrong bytes: frame " + std::to_string(frame));
        ok = false;
      }
      run_.plainReads.fetch_add(1, std::memory_order_relaxed);
      run_.bytes.fetch_add(length, std::memory_order_relaxed);
      run_.progress.fetch_add(1, std::memory_order_relaxed);
    }
    if (KVX_Close(h) != 0) {
      Report("KVX_Close of a file failed");
      ok = false;
    }
    return ok;
  }

  // Waits until length bytes at head are free in a write ring: behind the
  // oldest buffer some stream still holds. False when they never come.
  static bool WaitForSpace(const RingInfo& info, uint32_t streams, uint64_t head, uint32_t length) {
    const uint32_t size = info.ringSize;
    for (int spin = 0; spin < 400000; ++spin) {
      uint64_t used = 0;
      for (uint32_t s = 0; s < streams; ++s) {
        uint32_t offset = 0;
        uint32_t extent = 0;
        info.getPending(info.comInstance[s], &offset, &extent);
        if (extent == 0) continue;
        uint64_t back = (head % size + size - offset) % size;
        if (back == 0) back = size;
        used = std::max(used, back);
      }
      if (used + length < size) return true;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  }

  // Records a file through a write ring (asynchronous or synchronous
  // writes), all its frames or, closing in the middle of the request, the
  // first ones, and reads it back with KVX_Read: the file holds exactly the
  // frames the producer delivered whole, byte for byte.
  bool RecordOperation(std::mt19937& rng, uint32_t seed, uint32_t n) {
    const uint32_t streams = 1 + rng() % 3;
    const uint32_t frames = 10 + rng() % 30;
    const bool async = rng() % 2 == 0;
    // Where the producer stops: after every frame, or after the first ones,
    // with a close in the middle of the request.
    const uint32_t delivered = rng() % 3 == 0 ? 1 + rng() % (frames - 1) : frames;
    const std::string narrow =
        directory_ + "/rec-" + std::to_string(seed) + "-" + std::to_string(n) + ".kxf";
    const std::wstring path(narrow.begin(), narrow.end());
    RingOptions options{KVX_KXF_OPTION_STREAMS(streams), 0, 0, 0};
    RingInfo info;
    const KVX_HANDLE ring = KVX_OpenRing(path.c_str(), KVX_WR, 1u << 20, KVX_ID_KXF,
                                         async ? KVX_ID_POSIXIO : SyncIoId(), KVX_ID_HEAPMEM,
                                         KVX_ID_QUEUECOM, &info, &options);
    if (ring == 0) {
      Report("KVX_OpenRing of a write ring failed");
      return false;
    }
    // objects[f]: the frame's objects in the order the worker gathers them
    // (stream by stream). The last stream gives one object per frame, as do
    // all streams in the request's last frame.
    std::vector<std::vector<Object>> objects(frames);
    for (uint32_t f = 0; f < frames; ++f) {
      for (uint32_t st = 0; st < streams; ++st) {
        const uint32_t k = f + 1 == frames || st + 1 == streams ? 1 : 1 + rng() % 2;
        for (uint32_t i = 0; i < k; ++i) {
          Object o{0, f, st, std::vector<uint8_t>(1 + rng() % 8000)};
          for (auto& b : o.data) b = static_cast<uint8_t>(rng());
          objects[f].push_back(std::move(o));
        }
      }
    }
    bool ok = info.setRingPosition(info.comInstance[0], 0) == 0;
    const KVX_EVENT done = kvx_event_create();
    const KvxFrameRequest request{0, 0};
    ok = ok && KVX_WriteRing(ring, &request, frames, done) == 0;
    auto* memory = static_cast<uint8_t*>(info.ringAddress);
    uint64_t head = 0;
    for (uint32_t f = 0; ok && f < delivered; ++f) {
      // From the last stream to stream 0: the worker gathers from stream 0
      // on and finds the later streams complete.
      for (uint32_t st = streams; ok && st-- > 0;) {
        for (uint32_t i = 0; ok && i < objects[f].size(); ++i) {
          const Object& o = objects[f][i];
          if (o.stream != st) continue;
          const uint32_t length = static_cast<uint32_t>(o.data.size());
          if (!WaitForSpace(info, streams, head, length)) {
            Report("a write ring never gave its space back");
            ok = false;
            break;
          }
          for (uint32_t b = 0; b < length; ++b) memory[(head + b) % info.ringSize] = o.data[b];
          BufferDesc d{static_cast<uint32_t>(head % info.ringSize), length, f, f * 16 + i};
          ok = info.addBuffer(info.comInstance[st], &d) == 0;
          head += length;
        }
      }
      run_.progress.fetch_add(1, std::memory_order_relaxed);
    }
    if (ok && delivered == frames && kvx_event_wait(done, kEndWaitMs) != 1) {
      Report("a write request never ended");
      ok = false;
    }
    if (KVX_Close(ring) != 0) {
      Report("KVX_Close of a write ring failed");
      ok = false;
    }
    kvx_event_close(done);
    if (!ok) return false;

    const KVX_HANDLE file =
        KVX_Open(path.c_str(), KVX_RD, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &info, nullptr);
    if (file == 0) {
      Report("a recorded file does not open");
      return false;
    }
    if (info.word0 != delivered) {  // kxf: the frame count
      Report("a recording holds " + std::to_string(info.word0) + " frames, " +
             std::to_string(delivered) + " were delivered");
      ok = false;
    }
    std::vector<uint8_t> buffer(8000 + 3 * 65536);
    for (uint32_t f = 0; ok && f < delivered; ++f) {
      const KvxFrameRequest frame{f, 0};
      for (uint32_t i = 0; ok && i < objects[f].size(); ++i) {
        const Object& o = objects[f][i];
        uint32_t length = 0;
        uint32_t offset = 0;
        uint32_t user = 0;
        const int32_t r =
            KVX_Read(file, &frame, buffer.data(), static_cast<uint32_t>(buffer.size()), &length,
                     &offset, &user, i);
        if (r != 0 || user != f * 16 + i || length != o.data.size() ||
            memcmp(buffer.data() + offset, o.data.data(), length) != 0) {
          Report("a recording reads back wrong: frame " + std::to_string(f) + " object " +
                 std::to_string(i) + " of " + std::to_string(objects[f].size()) + " (result " +
                 std::to_string(r) + ", user " + std::to_string(user) + ", " +
                 std::to_string(length) + " bytes)");
          ok = false;
        }
        run_.bytes.fetch_add(length, std::memory_order_relaxed);
      }
    }
    KVX_Close(file);
    std::filesystem::remove(narrow);
    run_.recordings.fetch_add(1, std::memory_order_relaxed);
    run_.progress.fetch_add(1, std::memory_order_relaxed);
    return ok;
  }

  // Calls that inspect other threads' rings, or values that name nothing.
  void ForeignCalls(std::mt19937& rng) {
    const uint32_t slot = rng() % std::size(kRingSeeds);
    KVX_HANDLE h = run_.published[slot].load(std::memory_order_relaxed);
    if (rng() % 4 == 0) h = rng() % 1200;  // any value, mostly not open
    HandleInfo hi;
    const int32_t info = KVX_GetInfo(h, &hi);
    const int32_t error = KVX_GetRingLastError(h);
    if (info > 0 || info < KVX_ERR_NOT_OPEN)
      Report("KVX_GetInfo on a foreign handle returned " + std::to_string(info));
    if (error > 0 || error < KVX_ERR_WRITE)
      Report("KVX_GetRingLastError on a foreign handle returned " + std::to_string(error));
    run_.foreignCalls.fetch_add(1, std::memory_order_relaxed);
    run_.progress.fetch_add(1, std::memory_order_relaxed);
  }

  std::string directory_;
  Model model_;
  RunState run_;
  std::mutex failuresLock_;
  std::vector<std::string> failures_;
};

TEST_F(Stress, RandomOperationsOfManyThreadsHandOutOnlyTheFilesBytes) {
  // Runtimes start helper threads of their own with the process's first
  // thread (ThreadSanitizer does): one started and ended before the
  // baseline leaves only the library's threads to count.
  std::thread([] {}).join();
  const int descriptors = stress::OpenDescriptors();
  const int threads = stress::Threads();
  ASSERT_GT(descriptors, 0);
  ASSERT_GT(threads, 0);
  ASSERT_EQ(KVX_Initialize(), 0);
  ProviderSet set{};
  ASSERT_EQ(KVX_GetProvider(kNone, KVX_ID_POSIXIO, kNone, kNone, &set, 0), 0);
  ASSERT_NE(set.io, nullptr) << "posixio.kvx not loaded";
  IoProvider syncIo = *set.io;
  syncIo.id = SyncIoId();
  syncIo.ReadAsync = nullptr;
  syncIo.WriteAsync = nullptr;
  ASSERT_EQ(KVX_GetServiceProc()(KVX_REG_IO, &syncIo, 0, 0), 0);
  WriteFiles();
  if (HasFatalFailure()) return;

  const uint32_t seconds = Seconds();
  {
    stress::Watchdog watchdog(run_.progress, kWatchdogSeconds);
    std::vector<std::thread> workers;
    for (uint32_t i = 0; i < std::size(kRingSeeds); ++i) {
      workers.emplace_back([this, i] {
        std::mt19937 rng(kRingSeeds[i]);
        while (!run_.stop.load(std::memory_order_relaxed)) RingOperation(rng, i);
      });
    }
    for (uint32_t seed : kPlainSeeds) {
      workers.emplace_back([this, seed] {
        std::mt19937 rng(seed);
        std::vector<uint8_t> buffer(kMaxObject + 3 * 65536);
        while (!run_.stop.load(std::memory_order_relaxed)) PlainOperation(rng, buffer);
      });
    }
    for (uint32_t seed : kRecordSeeds) {
      workers.emplace_back([this, seed] {
        std::mt19937 rng(seed);
        for (uint32_t n = 0; !run_.stop.load(std::memory_order_relaxed); ++n)
          RecordOperation(rng, seed, n);
      });
    }
    workers.emplace_back([this] {
      std::mt19937 rng(kForeignSeed);
      while (!run_.stop.load(std::memory_order_relaxed)) {
        ForeignCalls(rng);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    run_.stop.store(true, std::memory_order_relaxed);
    for (std::thread& t : workers) t.join();
    watchdog.Stop();
  }
  printf(
      "stress: %u s, %llu ring operations, %llu buffers, %llu plain reads, %llu recordings, "
      "%llu MiB checked, %llu foreign calls\n",
      seconds, static_cast<unsigned long long>(run_.ringOps.load()),
      static_cast<unsigned long long>(run_.buffers.load()),
      static_cast<unsigned long long>(run_.plainReads.load()),
      static_cast<unsigned long long>(run_.recordings.load()),
      static_cast<unsigned long long>(run_.bytes.load() >> 20),
      static_cast<unsigned long long>(run_.foreignCalls.load()));
  for (const std::string& f : failures_) ADD_FAILURE() << f;
  EXPECT_GT(run_.ringOps.load(), 0u);
  EXPECT_GT(run_.plainReads.load(), 0u);
  EXPECT_GT(run_.recordings.load(), 0u);

  KVX_GetServiceProc()(KVX_UNREG_IO, &syncIo, 0, 0);
  ASSERT_EQ(KVX_Shutdown(), 0);
  // Threads that were told to end may still be on their way out.
  int nowDescriptors = 0;
  int nowThreads = 0;
  for (int i = 0; i < 100; ++i) {
    nowDescriptors = stress::OpenDescriptors();
    nowThreads = stress::Threads();
    if (nowDescriptors == descriptors && nowThreads == threads) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(nowDescriptors, descriptors) << "descriptors left open after KVX_Shutdown";
  EXPECT_EQ(nowThreads, threads) << "threads left running after KVX_Shutdown";
}

}  // namespace
