// Multi-file rings playing: the loader serves queued requests file after
// file through one ring, retries, falls back to alternates and is closed
// while busy. A consumer thread takes every buffer the way a player would
// and checks its bytes against the file it came from.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "korvex_event.h"
#include "moi_fixture.h"
#include "pellax.h"
#include "support/stop_waits.h"

namespace {

using namespace moifake;

constexpr uint32_t kStreams = 2;
// Files made with a seed of kWideSeed or above have three streams, from
// kNarrowSeed on one.
constexpr uint32_t kWideSeed = 100;
constexpr uint32_t kNarrowSeed = 200;

uint32_t StreamsOf(uint32_t seed) {
  return seed >= kNarrowSeed ? 1 : seed >= kWideSeed ? 3 : kStreams;
}
constexpr uint32_t kObject = 4096;

struct Taken {
  uint32_t seed;
  uint32_t tag;
};

// Takes the buffers of every stream in turn, checks each against the bytes
// of its file (ByteAt with the seed the FORMAT provider put in `user`) and
// releases it, unless told to hold.
class Consumer {
 public:
  explicit Consumer(const RingInfo& info) : info_(info) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Consumer() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Hold(bool hold) { hold_ = hold; }
  void ReleaseHeld() { releaseHeld_ = true; }
  std::vector<Taken> Stream(uint32_t s) {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_[s];
  }
  int BadBytes() const { return bad_; }

 private:
  void Run() {
    uint32_t held[KVX_MAX_STREAMS] = {};
    while (!stop_) {
      bool any = false;
      for (uint32_t s = 0; s < info_.streamCount; ++s) {
        BufferDesc b;
        if (info_.getBuffer(info_.comInstance[s], held[s], &b) != 0) continue;
        any = true;
        Check(s, b);
        if (hold_ || s == holdStream_) {
          held[s]++;
        } else {
          info_.releaseBuffer(info_.comInstance[s]);
        }
      }
      if (releaseHeld_) {
        for (uint32_t s = 0; s < info_.streamCount; ++s) {
          for (; held[s] > 0; --held[s]) info_.releaseBuffer(info_.comInstance[s]);
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          for (auto& h : heldBuffers_) h.clear();
        }
        releaseHeld_ = false;
      }
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  void Check(uint32_t s, const BufferDesc& b) {
    if (!Intact(s, b)) bad_++;
    std::lock_guard<std::mutex> lock(mutex_);
    taken_[s].push_back({b.user, b.tag});
    if (hold_ || s == holdStream_) heldBuffers_[s].push_back(b);
  }

 public:
  // Whether buffer b of stream s holds the bytes of its file.
  bool Intact(uint32_t s, const BufferDesc& b) const {
    const auto* ring = static_cast<const uint8_t*>(info_.ringAddress);
    const int64_t position = (int64_t{b.tag} * StreamsOf(b.user) + s) * kObject;
    for (uint32_t i = 0; i < b.length; ++i) {
      const uint8_t got = ring[(uint64_t{b.ringOffset} + i) % info_.ringSize];
      if (got != ByteAt(b.user, position + i)) return false;
    }
    return true;
  }
  // Held buffers whose bytes have been overwritten since they were taken.
  int DamagedHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    int damaged = 0;
    for (uint32_t s = 0; s < KVX_MAX_STREAMS; ++s) {
      for (const BufferDesc& b : heldBuffers_[s]) damaged += Intact(s, b) ? 0 : 1;
    }
    return damaged;
  }
  // Holds every buffer of stream s (the others are released as they come).
  void HoldStream(uint32_t s) { holdStream_ = s; }
  void ReleaseStream() {
    holdStream_ = KVX_MAX_STREAMS;
    releaseHeld_ = true;
  }

 private:
  RingInfo info_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, hold_{false}, releaseHeld_{false};
  std::atomic<uint32_t> holdStream_{KVX_MAX_STREAMS};
  std::vector<BufferDesc> heldBuffers_[KVX_MAX_STREAMS];
  std::atomic<int> bad_{0};
  std::mutex mutex_;
  std::vector<Taken> taken_[KVX_MAX_STREAMS];
};

class LoaderTest : public MoiTest {
 protected:
  void SetUp() override {
    MoiTest::SetUp();
    event_ = kvx_event_create();
  }
  void TearDown() override {
    kvx_event_close(event_);
    MoiTest::TearDown();
  }
  void File2(const std::wstring& path, uint32_t frames, uint32_t seed) {
    MakeFile(path, kStreams, kObject, frames, seed);
  }
  int32_t Complete(int32_t ring, uint32_t size = 1 << 20) {
    return KVX_OpenRingMultipleComplete(ring, size, kFormatId, kIoId, kMemId, kComId, &info_,
                                        nullptr);
  }
  // Queues frames first .. first + count - 1 of file `file` (1-based) of ring.
  int32_t Queue(int32_t ring, uint32_t file, uint32_t first, uint32_t count, KVX_EVENT event = 0) {
    const Request request{first, 0};
    return KVX_ReadRing((ring & 0xFFFF) | (file << 16), &request, count, event);
  }
  // Waits until the consumer has taken `frames` frames on stream 0.
  static bool WaitFrames(Consumer& c, size_t frames, uint32_t streams = 1) {
    auto taken = [&] {
      size_t least = c.Stream(0).size();
      for (uint32_t s = 1; s < streams; ++s) least = std::min(least, c.Stream(s).size());
      return least;
    };
    for (int i = 0; i < 5000 && taken() < frames; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return taken() >= frames;
  }

  KVX_EVENT event_ = 0;
};

TEST_F(LoaderTest, PlaysQueuedFilesInOrderWithoutAGap) {
  File2(L"/p/a", 10, 1);
  File2(L"/p/b", 7, 2);
  File2(L"/p/c", 12, 3);
  const int32_t ring = Add(0, L"/p/a");
  ASSERT_NE(0, Add(ring, L"/p/b"));
  ASSERT_NE(0, Add(ring, L"/p/c"));
  // Requests queued before the completion are served right after it.
  ASSERT_EQ(0, Queue(ring, 1, 0, 10));
  ASSERT_EQ(0, Queue(ring, 2, 0, 7));
  ASSERT_EQ(0, Queue(ring, 3, 0, 12, event_));
  ASSERT_EQ(0, Complete(ring, 64 * 1024));
  Consumer consumer(info_);
  ASSERT_EQ(1, kvx_event_wait(event_, 10000));
  ASSERT_TRUE(WaitFrames(consumer, 29, kStreams));
  consumer.Stop();
  for (uint32_t s = 0; s < kStreams; ++s) {
    const std::vector<Taken> taken = consumer.Stream(s);
    ASSERT_EQ(29u, taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
      const uint32_t seed = i < 10 ? 1 : i < 17 ? 2 : 3;
      const uint32_t tag = static_cast<uint32_t>(i < 10 ? i : i < 17 ? i - 10 : i - 17);
      EXPECT_EQ(seed, taken[i].seed) << "stream " << s << " buffer " << i;
      EXPECT_EQ(tag, taken[i].tag) << "stream " << s << " buffer " << i;
    }
  }
  EXPECT_EQ(0, consumer.BadBytes());
  EXPECT_EQ(0, KVX_GetRingLastError(ring & 0xFFFF));
}

TEST_F(LoaderTest, TwoRequestsForOneFileOpenItOnceAndCloseItAfterTheSecond) {
  File2(L"/p/a", 12, 4);
  const int32_t ring = Add(0, L"/p/a", KVX_RD, 0);
  EXPECT_EQ(0, S().OpenPairs()) << "preloadCount 0 keeps nothing open";
  const int opensBefore = S().ioOpens;
  ASSERT_EQ(0, Queue(ring, 1, 0, 5));
  ASSERT_EQ(0, Queue(ring, 1, 5, 7, event_));
  ASSERT_EQ(0, Complete(ring));
  Consumer consumer(info_);
  ASSERT_EQ(1, kvx_event_wait(event_, 10000));
  ASSERT_TRUE(WaitFrames(consumer, 12, kStreams));
  const std::vector<Taken> taken = consumer.Stream(1);
  ASSERT_EQ(12u, taken.size());
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(i, taken[i].tag);
  EXPECT_EQ(1, S().ioOpens - opensBefore);
  // The loader signals the request before it closes the file.
  for (int i = 0; i < 1000 && S().OpenPairs() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(0, S().OpenPairs()) << "closed once no queued request needs it";
  EXPECT_EQ(0, consumer.BadBytes());
}

TEST_F(LoaderTest, FileThatNoLongerOpensIsRetriedWhileTheRingIsFullThenSkipped) {
  File2(L"/p/a", 7, 1);  // 56 KiB in a 64 KiB ring: about 87 % held
  File2(L"/p/gone", 4, 2);
  File2(L"/p/c", 3, 3);
  const int32_t ring = Add(0, L"/p/a", KVX_RD, 0);
  ASSERT_NE(0, Add(ring, L"/p/gone", KVX_RD, 0, L"/p/also-gone"));
  ASSERT_NE(0, Add(ring, L"/p/c", KVX_RD, 0));
  S().files[L"/p/gone"].openable = false;
  ASSERT_EQ(0, Complete(ring, 64 * 1024));
  std::atomic<int> retries{0};
  Pellax_SetLevel(2, 7);
  Pellax_SetSink(
      [](int, int, const wchar_t* text, void* user) {
        if (std::wcsstr(text, L"KVX: Load failed. Retrying") == text) {
          ++*static_cast<std::atomic<int>*>(user);
        }
      },
      &retries);
  Consumer consumer(info_);
  consumer.Hold(true);
  KVX_EVENT skipped = kvx_event_create();
  ASSERT_EQ(0, Queue(ring, 1, 0, 7));
  ASSERT_EQ(0, Queue(ring, 2, 0, 4, skipped));
  ASSERT_EQ(0, Queue(ring, 3, 0, 3, event_));
  ASSERT_TRUE(WaitFrames(consumer, 7));
  for (int i = 0; i < 2000 && retries < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(retries.load(), 3) << "retried while the ring is held";
  EXPECT_EQ(0, kvx_event_wait(skipped, 0)) << "not skipped while retrying";
  consumer.Hold(false);
  consumer.ReleaseHeld();
  EXPECT_EQ(1, kvx_event_wait(skipped, 10000)) << "skipped once the ring drains";
  ASSERT_EQ(1, kvx_event_wait(event_, 10000)) << "the next request is served";
  ASSERT_TRUE(WaitFrames(consumer, 10));
  Pellax_SetSink(nullptr, nullptr);
  Pellax_SetLevel(2, 1);
  EXPECT_EQ(KVX_ERR_MOI_OPEN, KVX_GetRingLastError(ring & 0xFFFF));
  const std::vector<Taken> taken = consumer.Stream(0);
  ASSERT_EQ(10u, taken.size());
  EXPECT_EQ(3u, taken[7].seed);
  EXPECT_EQ(0, consumer.BadBytes());
  kvx_event_close(skipped);
}

TEST_F(LoaderTest, FileThatEndsEarlyContinuesFromItsAlternate) {
  File2(L"/p/short", 10, 1);
  S().files[L"/p/short"].brokenFrom = 6;
  File2(L"/p/full", 10, 9);
  const int32_t ring = Add(0, L"/p/short", KVX_RD, 1, L"/p/full");
  ASSERT_EQ(0, Complete(ring));
  Consumer consumer(info_);
  ASSERT_EQ(0, Queue(ring, 1, 0, 10, event_));
  ASSERT_EQ(1, kvx_event_wait(event_, 10000));
  ASSERT_TRUE(WaitFrames(consumer, 10));
  const std::vector<Taken> taken = consumer.Stream(0);
  ASSERT_EQ(10u, taken.size());
  for (uint32_t i = 0; i < 10; ++i) {
    EXPECT_EQ(i, taken[i].tag) << "the alternate goes on with frame 6, not frame 0";
    EXPECT_EQ(i < 6 ? 1u : 9u, taken[i].seed) << i;
  }
  EXPECT_EQ(0, consumer.BadBytes());
}

TEST_F(LoaderTest, NarrowerFileNeverOverwritesBuffersOfTheWiderFileBeforeIt) {
  MakeFile(L"/p/wide", 3, kObject, 4, kWideSeed);       // 48 KiB in a 64 KiB ring
  MakeFile(L"/p/narrow", 1, kObject, 10, kNarrowSeed);  // 40 KiB behind it
  const int32_t ring = Add(0, L"/p/wide");
  ASSERT_NE(0, Add(ring, L"/p/narrow"));
  ASSERT_EQ(0, Complete(ring, 64 * 1024));
  Consumer consumer(info_);
  consumer.HoldStream(2);  // only the wide file has a stream 2
  ASSERT_EQ(0, Queue(ring, 1, 0, 4));
  ASSERT_EQ(0, Queue(ring, 2, 0, 10, event_));
  // The narrow file fits behind the wide one and into some of the space
  // before the held buffers, then has to wait for them.
  ASSERT_TRUE(WaitFrames(consumer, 4 + 4));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(4u, consumer.Stream(2).size());
  EXPECT_LT(consumer.Stream(0).size(), 4u + 10u);
  EXPECT_EQ(0, consumer.DamagedHeld()) << "held buffers of stream 2 were overwritten";
  EXPECT_EQ(0, kvx_event_wait(event_, 0)) << "the narrow file waits for the held space";
  consumer.ReleaseStream();
  ASSERT_EQ(1, kvx_event_wait(event_, 10000));
  ASSERT_TRUE(WaitFrames(consumer, 14));
  EXPECT_EQ(0, consumer.BadBytes());
}

TEST_F(LoaderTest, CloseOfABusyLoaderStopsIt) {
  File2(L"/p/long", 400, 1);
  const int32_t ring = Add(0, L"/p/long");
  ASSERT_EQ(0, Complete(ring, 64 * 1024));
  Consumer consumer(info_);
  consumer.Hold(true);  // the ring fills and the worker waits for room
  ASSERT_EQ(0, Queue(ring, 1, 0, 400, event_));
  ASSERT_TRUE(WaitFrames(consumer, 5));
  consumer.Stop();
  EXPECT_EQ(0, KVX_Close(ring & 0xFFFF));
  open_.clear();
  EXPECT_EQ(1, kvx_event_wait(event_, 0)) << "the close signals the pending request";
  EXPECT_EQ(S().memOpens.load(), S().memCloses.load());
  EXPECT_EQ(S().comOpens.load(), S().comCloses.load());
}

// Opens when the close of `handle` has begun (its close notification).
struct CloseBegun {
  std::atomic<uint32_t> handle{0};
  std::atomic<bool> seen{false};
  static int32_t Proc(uint32_t code, uintptr_t user, uintptr_t payload) {
    auto* self = reinterpret_cast<CloseBegun*>(user);
    if (code == KVX_NOTIFY_CLOSE && payload == self->handle.load()) self->seen = true;
    return 0;
  }
};

// The close waits for a busy loader (up to 10 s) without the library lock:
// other calls go on meanwhile, and calls on the closing ring find it closed.
TEST_F(LoaderTest, CloseWaitsForTheLoaderWithoutTheLibraryLock) {
  File2(L"/p/a", 8, 1);
  const int32_t ring = Add(0, L"/p/a");
  ASSERT_EQ(0, Complete(ring));
  S().blockGetObjects = true;
  ASSERT_EQ(0, Queue(ring, 1, 0, 8, event_));
  for (int i = 0; i < 1000 && S().blockedCalls == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(1, S().blockedCalls.load());
  const uint32_t handle = static_cast<uint32_t>(ring) & 0xFFFF;
  CloseBegun begun;
  begun.handle = handle;
  ASSERT_EQ(0, KVX_RegisterNotify(&CloseBegun::Proc, reinterpret_cast<uintptr_t>(&begun), 0));
  std::atomic<int32_t> closed{99};
  std::thread closer([&] { closed = KVX_Close(handle); });
  while (!begun.seen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Every call takes the library lock first, the dummy handle's too.
  HandleInfo handleInfo;
  EXPECT_EQ(0, KVX_GetInfo(KVX_DUMMY_HANDLE, &handleInfo));
  EXPECT_EQ(99, closed.load()) << "the loader is still blocked";
  EXPECT_EQ(KVX_ERR_NOT_OPEN, Queue(ring, 1, 0, 1));
  EXPECT_EQ(KVX_ERR_NOT_OPEN, KVX_Abort(handle));
  EXPECT_EQ(KVX_ERR_NOT_OPEN, KVX_Close(handle));
  EXPECT_EQ(99, closed.load());

  S().blockGetObjects = false;  // the loader ends at its next look at the stop
  closer.join();
  open_.clear();
  EXPECT_EQ(0, closed.load());
  EXPECT_EQ(1, kvx_event_wait(event_, 0)) << "the close signals the pending request";
  EXPECT_EQ(0u, Entry(ring).inUse) << "the loader ended in time: the close freed the entry";
  EXPECT_EQ(S().memOpens.load(), S().memCloses.load());
  EXPECT_EQ(0, KVX_RegisterNotify(&CloseBegun::Proc, reinterpret_cast<uintptr_t>(&begun), 1));
}

// The loader hangs inside its FORMAT provider past the close's 10 s: the
// close returns, and the ring (entry, file instance, memory, COM instances)
// stays with the loader until it ends, which then releases it.
TEST_F(LoaderTest, LoaderThatOutlivesTheCloseReleasesTheRingWhenItEnds) {
  const kvxtest::ScopedStopWaits waits(kvxtest::kShortStopWaitMs);
  File2(L"/p/a", 8, 1);
  const int32_t ring = Add(0, L"/p/a");
  ASSERT_EQ(0, Complete(ring));
  S().blockGetObjects = true;
  ASSERT_EQ(0, Queue(ring, 1, 0, 8, event_));
  const KVX_EVENT queued = kvx_event_create();
  ASSERT_EQ(0, Queue(ring, 1, 0, 4, queued));
  for (int i = 0; i < 1000 && S().blockedCalls == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(1, S().blockedCalls.load());
  EXPECT_EQ(0, KVX_Close(ring & 0xFFFF));
  open_.clear();
  // The close signalled both requests; the events are the host's again (it
  // may close them, and their numbers may name other files): the late
  // loader must not write to them.
  EXPECT_EQ(1, kvx_event_wait(event_, 0)) << "the request being served is signalled";
  EXPECT_EQ(1, kvx_event_wait(queued, 0)) << "the queued request is signalled";
  kvx_event_reset(event_);
  kvx_event_reset(queued);
  kvx::HandleEntry& h = Entry(ring);
  EXPECT_EQ(0u, h.open.load()) << "the handle is gone for the host";
  EXPECT_EQ(1u, h.inUse) << "the entry stays reserved for the late loader";
  EXPECT_EQ(0, S().memCloses.load()) << "nothing the loader uses is closed yet";
  EXPECT_EQ(KVX_ERR_NOT_OPEN, KVX_Close(ring & 0xFFFF));
  S().blockGetObjects = false;
  // The late loader frees the entry under the library lock.
  auto inUse = [&h] {
    using kvx::csecFuncs;
    KVX_LOCK(csecFuncs);
    return h.inUse;
  };
  for (int i = 0; i < 2500 && inUse() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(0u, inUse()) << "the loader released the ring when it ended";
  EXPECT_EQ(1, S().memCloses.load());
  EXPECT_EQ(S().comOpens.load(), S().comCloses.load());
  EXPECT_EQ(0, kvx_event_wait(event_, 0)) << "the late loader signalled a host event";
  EXPECT_EQ(0, kvx_event_wait(queued, 0)) << "the late loader signalled a host event";
  kvx_event_close(queued);
}

}  // namespace
