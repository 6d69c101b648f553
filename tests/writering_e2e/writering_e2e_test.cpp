// writering_e2e_test.cpp - recording a multi-stream kxf file through a write
// ring with the reference plug-ins (posixio, heapmem, queuecom, kxf), with
// synchronous and asynchronous writes, then reading it back through a read
// ring and through KVX_Read and comparing every object byte for byte with
// what the producer wrote. Also the close of a write ring whose producer has
// stopped in the middle of a request.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include "pellax.h"

namespace {

constexpr ProviderId kNone{};
constexpr uint32_t kStreams = 3;
constexpr uint32_t kRequests = 5;
constexpr uint32_t kFramesPerRequest = 40;
constexpr uint32_t kFrames = kRequests * kFramesPerRequest;
constexpr uint32_t kWaitMs = 20000;

// The posixio record under another identifier and without the asynchronous
// operations: rings over it write synchronously.
ProviderId SyncIoId() {
  ProviderId id = KVX_ID_POSIXIO;
  id.data4[7] = 0x57;
  return id;
}

// Emulated 4 KiB IO boundary and 16 KiB writes, so that a request is written
// in many chunks and every access is checked against the boundary.
constexpr uint32_t kIoOption = KVX_POSIXIO_BOUNDARY(12) | KVX_POSIXIO_READ_SIZE(14);

struct Object {
  uint32_t id;  // the user word
  uint32_t frame;
  uint32_t stream;
  std::vector<uint8_t> data;
};

// Messages of the library (module 2) up to level 7.
class LogCapture {
 public:
  LogCapture() {
    Pellax_SetLevel(2, 7);
    Pellax_SetSink(&Sink, this);
  }
  ~LogCapture() {
    Pellax_SetSink(nullptr, nullptr);
    Pellax_SetLevel(-1, 1);
  }
  int Count(const std::wstring& text) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), text));
  }

 private:
  static void Sink(int module, int, const wchar_t* text, void* user) {
    if (module != 2) return;
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->lines_.emplace_back(text);
  }
  std::mutex mu_;
  std::vector<std::wstring> lines_;
};

class WriteRingEndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(KVX_Initialize(), 0);
    ProviderSet set{};
    ASSERT_EQ(KVX_GetProvider(KVX_ID_KXF, KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &set, 0),
              0);
    ASSERT_NE(set.io, nullptr) << "posixio.kvx not loaded";
    ASSERT_NE(set.format, nullptr) << "kxf.kvx not loaded";
    ASSERT_NE(set.mem, nullptr) << "heapmem.kvx not loaded";
    ASSERT_NE(set.com, nullptr) << "queuecom.kvx not loaded";
    ASSERT_NE(set.io->WriteAsync, nullptr);
    wait = KVX_QueueComWaitOf(set.com);
    ASSERT_NE(wait, nullptr);
    syncIo = *set.io;
    syncIo.id = SyncIoId();
    syncIo.ReadAsync = nullptr;
    syncIo.WriteAsync = nullptr;
    ASSERT_EQ(KVX_GetServiceProc()(KVX_REG_IO, &syncIo, 0, 0), 0);
    char pattern[] = "/tmp/kvx-writering-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
  }
  static void TearDownTestSuite() {
    KVX_GetServiceProc()(KVX_UNREG_IO, &syncIo, 0, 0);
    KVX_Shutdown();
    std::filesystem::remove_all(directory);
  }

  ProviderId IoId() const { return GetParam() ? KVX_ID_POSIXIO : SyncIoId(); }

  // Frames of the three streams: one to three objects of stream 0, one or
  // two of stream 1, one of stream 2 (one or two with lastStreamPairs); the
  // last frame of each request holds one object of each stream (see
  // Produce).
  static std::vector<std::vector<Object>> Plan(uint32_t seed, bool lastStreamPairs = false) {
    std::mt19937 rng(seed);
    std::vector<std::vector<Object>> frames(kFrames);
    uint32_t id = 1;
    for (uint32_t f = 0; f < kFrames; ++f) {
      const bool last = f % kFramesPerRequest == kFramesPerRequest - 1;
      for (uint32_t s = 0; s < kStreams; ++s) {
        uint32_t n = last || s == kStreams - 1 ? 1 : 1 + rng() % (s == 0 ? 3 : 2);
        if (lastStreamPairs && !last && s == kStreams - 1) n = 1 + rng() % 2;
        for (uint32_t k = 0; k < n; ++k) {
          Object o{id++, f, s, {}};
          o.data.resize(1 + rng() % 12000);
          for (auto& b : o.data) b = static_cast<uint8_t>(rng());
          frames[f].push_back(std::move(o));
        }
      }
    }
    return frames;
  }

  // The producer: copies each object into ring memory behind the previous
  // one (wrapping at the ring end), waiting for the space the ring thread
  // gives back, and queues it with AddBuffer. A frame's buffers are queued
  // from the last stream to stream 0, so that the worker, which gathers from
  // stream 0 on, finds the later streams complete. Requests are posted one
  // after the other, each starting at the granule-aligned ring offset behind
  // the previous request's data (its flush padded the file to the granule).
  static void Produce(KVX_HANDLE ring, const RingInfo& info,
                      const std::vector<std::vector<Object>>& frames, uint32_t granule) {
    auto* memory = static_cast<uint8_t*>(info.ringAddress);
    const uint32_t size = info.ringSize;
    uint64_t head = 0;
    KVX_EVENT done = kvx_event_create();
    ASSERT_NE(done, 0);
    for (uint32_t r = 0; r < kRequests; ++r) {
      head = (head + granule - 1) / granule * granule;
      ASSERT_EQ(info.setRingPosition(info.comInstance[0], static_cast<uint32_t>(head % size)), 0);
      KvxFrameRequest request{r * kFramesPerRequest, 0};
      ASSERT_EQ(KVX_WriteRing(ring, &request, kFramesPerRequest, done), 0);
      for (uint32_t f = r * kFramesPerRequest; f < (r + 1) * kFramesPerRequest; ++f) {
        for (uint32_t s = kStreams; s-- > 0;) {
          for (const Object& o : frames[f]) {
            if (o.stream != s) continue;
            const uint32_t length = static_cast<uint32_t>(o.data.size());
            ASSERT_TRUE(WaitForSpace(info, head, length)) << "frame " << f;
            for (uint32_t i = 0; i < length; ++i) memory[(head + i) % size] = o.data[i];
            BufferDesc d{static_cast<uint32_t>(head % size), length, f, o.id};
            ASSERT_EQ(info.addBuffer(info.comInstance[s], &d), 0);
            head += length;
          }
        }
      }
      ASSERT_EQ(kvx_event_wait(done, 60000), 1) << "request " << r << " did not end";
      for (uint32_t s = 0; s < kStreams; ++s) {
        uint32_t offset = 0;
        uint32_t extent = 0;
        info.getPending(info.comInstance[s], &offset, &extent);
        EXPECT_EQ(extent, 0u) << "request " << r << " left buffers of stream " << s;
      }
    }
    kvx_event_close(done);
  }

  // Waits until length bytes at head are free: behind the oldest buffer that
  // some stream still holds.
  static bool WaitForSpace(const RingInfo& info, uint64_t head, uint32_t length) {
    const uint32_t size = info.ringSize;
    for (int spin = 0; spin < 200000; ++spin) {
      uint64_t used = 0;
      for (uint32_t s = 0; s < kStreams; ++s) {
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

  static bool SameBytes(const uint8_t* ring, uint32_t size, const BufferDesc& d,
                        const std::vector<uint8_t>& expected) {
    if (d.length != expected.size()) return false;
    for (uint32_t i = 0; i < d.length; ++i) {
      if (ring[(uint64_t{d.ringOffset} + i) % size] != expected[i]) return false;
    }
    return true;
  }

  void Record(const std::wstring& path, const std::vector<std::vector<Object>>& frames) {
    RingInfo info{};
    RingOptions options{KVX_KXF_OPTION_STREAMS(kStreams), kIoOption, 0, 0};
    const KVX_HANDLE ring = KVX_OpenRing(path.c_str(), KVX_WR, 256 * 1024, KVX_ID_KXF, IoId(),
                                         KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, &options);
    ASSERT_NE(ring, 0u);
    ASSERT_EQ(info.streamCount, kStreams);
    ASSERT_NE(info.addBuffer, nullptr);
    ASSERT_EQ(info.getBuffer, nullptr);
    Produce(ring, info, frames, 4096);
    EXPECT_EQ(KVX_GetRingLastError(ring), 0);
    HandleInfo handleInfo{};
    ASSERT_EQ(KVX_GetInfo(ring, &handleInfo), 0);
    uint32_t objects = 0;
    for (const auto& f : frames) objects += static_cast<uint32_t>(f.size());
    EXPECT_EQ(handleInfo.bufferCount, objects);
    ASSERT_EQ(KVX_Close(ring), 0);
  }

  // Every object through KVX_Read, in the order the worker gathered it:
  // stream 0's objects, then stream 1's, then stream 2's.
  void CheckWithPlainRead(const std::wstring& path, const std::vector<std::vector<Object>>& frames,
                          uint32_t streams = kStreams) {
    RingInfo info{};
    const KVX_HANDLE file =
        KVX_Open(path.c_str(), KVX_RD, KVX_ID_KXF, IoId(), kNone, kNone, &info, nullptr);
    ASSERT_NE(file, 0u);
    EXPECT_EQ(info.word0, frames.size());  // kxf: the frame count
    EXPECT_EQ(info.streamCount, streams);
    std::vector<uint8_t> buffer(64 * 1024);
    for (uint32_t f = 0; f < frames.size(); ++f) {
      KvxFrameRequest request{f, 0};
      for (uint32_t k = 0; k < frames[f].size(); ++k) {
        const Object& o = frames[f][k];
        uint32_t length = 0;
        uint32_t offset = 0;
        uint32_t user = 0;
        ASSERT_EQ(KVX_Read(file, &request, buffer.data(), static_cast<uint32_t>(buffer.size()),
                           &length, &offset, &user, k),
                  0)
            << "frame " << f << " object " << k;
        EXPECT_EQ(user, o.id) << "frame " << f << " object " << k;
        ASSERT_EQ(length, o.data.size()) << "frame " << f << " object " << k;
        EXPECT_EQ(std::memcmp(buffer.data() + offset, o.data.data(), length), 0)
            << "frame " << f << " object " << k;
      }
    }
    EXPECT_EQ(KVX_Close(file), 0);
  }

  // Every object through a read ring: buffers per stream, compared with
  // the objects of that stream in frame order.
  void CheckWithReadRing(const std::wstring& path, const std::vector<std::vector<Object>>& frames) {
    RingInfo info{};
    RingOptions options{0, kIoOption, 0, 0};
    const KVX_HANDLE ring = KVX_OpenRing(path.c_str(), KVX_RD, 512 * 1024, KVX_ID_KXF, IoId(),
                                         KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, &options);
    ASSERT_NE(ring, 0u);
    KVX_EVENT done = kvx_event_create();
    KvxFrameRequest request{0, 0};
    ASSERT_EQ(KVX_ReadRing(ring, &request, static_cast<uint32_t>(frames.size()), done), 0);
    const auto* memory = static_cast<const uint8_t*>(info.ringAddress);
    for (uint32_t f = 0; f < frames.size(); ++f) {
      for (uint32_t s = 0; s < kStreams; ++s) {
        for (const Object& o : frames[f]) {
          if (o.stream != s) continue;
          ASSERT_EQ(wait(info.comInstance[s], KVX_QUEUECOM_WAIT_AT_LEAST, 1, kWaitMs), 0)
              << "no buffer for frame " << f << " stream " << s;
          BufferDesc d{};
          ASSERT_EQ(info.getBuffer(info.comInstance[s], 0, &d), 0);
          EXPECT_EQ(d.user, o.id) << "frame " << f << " stream " << s;
          EXPECT_EQ(d.tag, f);
          EXPECT_TRUE(SameBytes(memory, info.ringSize, d, o.data))
              << "frame " << f << " stream " << s << " object " << o.id;
          ASSERT_EQ(info.releaseBuffer(info.comInstance[s]), 0);
        }
      }
    }
    EXPECT_EQ(kvx_event_wait(done, 60000), 1);
    EXPECT_EQ(KVX_GetRingLastError(ring), 0);
    EXPECT_EQ(KVX_Close(ring), 0);
    kvx_event_close(done);
  }

  static inline std::string directory;
  static inline IoProvider syncIo{};
  static inline KVX_QUEUECOM_WAITPROC wait = nullptr;
};

TEST_P(WriteRingEndToEnd, RecordedFileReadsBackByteForByte) {
  LogCapture log;
  const std::wstring path =
      (std::filesystem::path(directory) / (GetParam() ? L"asy.kxf" : L"sync.kxf")).wstring();
  const auto frames = Plan(GetParam() ? 7 : 11);
  ASSERT_NO_FATAL_FAILURE(Record(path, frames));
  EXPECT_EQ(log.Count(L"KVX: file write failure!\n\r"), 0);
  EXPECT_EQ(log.Count(L"KVX: WriteRing, internal error 1!\n\r"), 0);
  EXPECT_EQ(log.Count(L"KVX: WriteRing, internal error 2!\n\r"), 0);
  EXPECT_EQ(log.Count(L"KVX: close write-ring: aborting hard!\n\r"), 0);
  ASSERT_NO_FATAL_FAILURE(CheckWithPlainRead(path, frames));
  ASSERT_NO_FATAL_FAILURE(CheckWithReadRing(path, frames));
}

// Frames whose last stream carries two objects: the worker takes every
// buffer of the frame the producer has queued on that stream, so both are
// indexed under their frame and no buffer is left behind.
TEST_P(WriteRingEndToEnd, TwoObjectsOfTheLastStreamInAFrameAreBothRecorded) {
  LogCapture log;
  const std::wstring path =
      (std::filesystem::path(directory) / (GetParam() ? L"pairs-asy.kxf" : L"pairs-sync.kxf"))
          .wstring();
  const auto frames = Plan(GetParam() ? 17 : 19, true);
  ASSERT_NO_FATAL_FAILURE(Record(path, frames));
  EXPECT_EQ(log.Count(L"KVX: WriteRing, internal error 2!\n\r"), 0);
  ASSERT_NO_FATAL_FAILURE(CheckWithPlainRead(path, frames));
  ASSERT_NO_FATAL_FAILURE(CheckWithReadRing(path, frames));
}

// A buffer queued after the worker has gathered its frame (the producer
// queued it behind its frame's last stream, or in a one-stream ring as a
// second object of a frame already written) cannot be listed in its frame
// any more: the recording reports it (last error -9), gives it back, and
// the frames before and after it are recorded as they came. Objects of one
// 4 KiB block and 4 KiB writes make every gathered frame reach the file, so
// that the test knows when the worker has passed the frame.
TEST_P(WriteRingEndToEnd, ABufferQueuedAfterItsFrameIsReportedAndTheRestRecorded) {
  for (const uint32_t streams : {1u, 3u}) {
    SCOPED_TRACE(streams);
    const std::wstring path =
        (std::filesystem::path(directory) /
         ((GetParam() ? L"late-asy-" : L"late-sync-") + std::to_wstring(streams) + L".kxf"))
            .wstring();
    RingInfo info{};
    const RingOptions options{KVX_KXF_OPTION_STREAMS(streams),
                              KVX_POSIXIO_BOUNDARY(12) | KVX_POSIXIO_READ_SIZE(12), 0, 0};
    const KVX_HANDLE ring = KVX_OpenRing(path.c_str(), KVX_WR, 256 * 1024, KVX_ID_KXF, IoId(),
                                         KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, &options);
    ASSERT_NE(ring, 0u);
    ASSERT_EQ(info.setRingPosition(info.comInstance[0], 0), 0);
    KVX_EVENT done = kvx_event_create();
    const KvxFrameRequest request{0, 0};
    ASSERT_EQ(KVX_WriteRing(ring, &request, 3, done), 0);
    auto* memory = static_cast<uint8_t*>(info.ringAddress);
    uint64_t head = 0;
    uint32_t id = 1;
    std::vector<std::vector<Object>> frames(3);
    auto queue = [&](uint32_t f, uint32_t s, bool kept) {
      Object o{id++, f, s, std::vector<uint8_t>(4096)};
      for (auto& b : o.data) b = static_cast<uint8_t>(o.id * 37 + (&b - o.data.data()));
      std::memcpy(memory + head, o.data.data(), 4096);
      BufferDesc d{static_cast<uint32_t>(head), 4096, f, o.id};
      ASSERT_EQ(info.addBuffer(info.comInstance[s], &d), 0);
      head += 4096;
      // frames[f] in stream order, whatever order the streams are queued in
      if (kept) {
        auto at = std::find_if(frames[f].begin(), frames[f].end(),
                               [s](const Object& x) { return x.stream > s; });
        frames[f].insert(at, std::move(o));
      }
    };
    auto released = [&] {
      HandleInfo h{};
      KVX_GetInfo(ring, &h);
      return h.bufferCount;
    };
    // Frame 0 whole, and of frame 1 every stream but the last, so that the
    // worker can gather frame 0; then wait until frame 0 is in the file.
    for (uint32_t s = 0; s < streams; ++s) ASSERT_NO_FATAL_FAILURE(queue(0, s, true));
    for (uint32_t s = 0; s + 1 < streams; ++s) ASSERT_NO_FATAL_FAILURE(queue(1, s, true));
    for (int i = 0; i < 1000 && released() < streams; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(released(), streams) << "frame 0 did not reach the file";
    ASSERT_NO_FATAL_FAILURE(queue(0, streams - 1, false));  // late
    ASSERT_NO_FATAL_FAILURE(queue(1, streams - 1, true));
    // The request's last frame from the last stream on, so that the worker,
    // which ends a stream's part of the last frame when it has no further
    // buffer, finds every stream's.
    for (uint32_t s = streams; s-- > 0;) ASSERT_NO_FATAL_FAILURE(queue(2, s, true));
    ASSERT_EQ(kvx_event_wait(done, kWaitMs), 1) << "the request did not end";
    kvx_event_close(done);
    EXPECT_EQ(KVX_GetRingLastError(ring), KVX_ERR_WRITE);
    for (uint32_t s = 0; s < streams; ++s) {
      uint32_t offset = 0, extent = 0;
      info.getPending(info.comInstance[s], &offset, &extent);
      EXPECT_EQ(extent, 0u) << "stream " << s << " kept buffers";
    }
    EXPECT_EQ(released(), 3 * streams + 1);
    ASSERT_EQ(KVX_Close(ring), 0);
    ASSERT_NO_FATAL_FAILURE(CheckWithPlainRead(path, frames, streams));
  }
}

// KVX_Close while a request of 1000 frames runs and the producer has
// stopped after ten: the close waits for ten empty polls (not the full ten
// seconds), aborts, and the ten frames are in the file.
TEST_P(WriteRingEndToEnd, CloseDrainsAStoppedProducerAndKeepsWhatItDelivered) {
  LogCapture log;
  const std::wstring path =
      (std::filesystem::path(directory) / (GetParam() ? L"drain-asy.kxf" : L"drain-sync.kxf"))
          .wstring();
  RingInfo info{};
  RingOptions options{KVX_KXF_OPTION_STREAMS(1), kIoOption, 0, 0};
  const KVX_HANDLE ring = KVX_OpenRing(path.c_str(), KVX_WR, 256 * 1024, KVX_ID_KXF, IoId(),
                                       KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, &options);
  ASSERT_NE(ring, 0u);
  KVX_EVENT done = kvx_event_create();
  KvxFrameRequest request{0, 0};
  ASSERT_EQ(KVX_WriteRing(ring, &request, 1000, done), 0);
  std::mt19937 rng(5);
  std::vector<std::vector<Object>> frames(10);
  uint64_t head = 0;
  auto* memory = static_cast<uint8_t*>(info.ringAddress);
  for (uint32_t f = 0; f < 10; ++f) {
    Object o{100 + f, f, 0, std::vector<uint8_t>(1 + rng() % 9000)};
    for (auto& b : o.data) b = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < o.data.size(); ++i) memory[(head + i) % info.ringSize] = o.data[i];
    BufferDesc d{static_cast<uint32_t>(head % info.ringSize), static_cast<uint32_t>(o.data.size()),
                 f, o.id};
    ASSERT_EQ(info.addBuffer(info.comInstance[0], &d), 0);
    head += o.data.size();
    frames[f].push_back(std::move(o));
  }
  ASSERT_EQ(KVX_Close(ring), 0);
  EXPECT_EQ(log.Count(L"KVX: close write-ring: aborting hard!\n\r"), 0);
  EXPECT_EQ(kvx_event_wait(done, 0), 1) << "the aborted request signals its event";
  kvx_event_close(done);
  ASSERT_NO_FATAL_FAILURE(CheckWithPlainRead(path, frames, 1));
}

// The producer of three streams stops in the middle of frame 8, after its
// object of stream 0 or of streams 0 and 1: the close's drain aborts while a
// frame is gathered in part. Either way the file holds frames 0 to 7 whole
// (frame 7, whose last streams were gathered after the abort, included) and
// nothing of frame 8: a frame with streams missing makes the file
// inconsistent.
TEST_P(WriteRingEndToEnd, CloseInTheMiddleOfAFrameWritesOnlyWholeFrames) {
  for (uint32_t partial : {1u, 2u}) {
    SCOPED_TRACE(partial);
    const std::wstring path =
        (std::filesystem::path(directory) /
         ((GetParam() ? L"part-asy-" : L"part-sync-") + std::to_wstring(partial) + L".kxf"))
            .wstring();
    RingInfo info{};
    RingOptions options{KVX_KXF_OPTION_STREAMS(kStreams), kIoOption, 0, 0};
    const KVX_HANDLE ring = KVX_OpenRing(path.c_str(), KVX_WR, 256 * 1024, KVX_ID_KXF, IoId(),
                                         KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, &options);
    ASSERT_NE(ring, 0u);
    KVX_EVENT done = kvx_event_create();
    KvxFrameRequest request{0, 0};
    ASSERT_EQ(KVX_WriteRing(ring, &request, 1000, done), 0);
    std::mt19937 rng(11);
    constexpr uint32_t kWhole = 8;
    std::vector<std::vector<Object>> frames(kWhole);
    uint64_t head = 0;
    auto* memory = static_cast<uint8_t*>(info.ringAddress);
    uint32_t id = 1;
    // Queues one object of stream s in frame f; only whole frames are kept
    // in frames, in stream order.
    auto queue = [&](uint32_t f, uint32_t s) {
      Object o{id++, f, s, std::vector<uint8_t>(1 + rng() % 6000)};
      for (auto& b : o.data) b = static_cast<uint8_t>(rng());
      for (size_t i = 0; i < o.data.size(); ++i) memory[(head + i) % info.ringSize] = o.data[i];
      BufferDesc d{static_cast<uint32_t>(head % info.ringSize),
                   static_cast<uint32_t>(o.data.size()), f, o.id};
      ASSERT_EQ(info.addBuffer(info.comInstance[s], &d), 0);
      head += o.data.size();
      if (f < kWhole) frames[f].insert(frames[f].begin(), std::move(o));
    };
    for (uint32_t f = 0; f < kWhole; ++f) {
      for (uint32_t s = kStreams; s-- > 0;) ASSERT_NO_FATAL_FAILURE(queue(f, s));
    }
    for (uint32_t s = partial; s-- > 0;) ASSERT_NO_FATAL_FAILURE(queue(kWhole, s));
    ASSERT_EQ(KVX_Close(ring), 0);
    EXPECT_EQ(kvx_event_wait(done, 0), 1) << "the aborted request signals its event";
    kvx_event_close(done);
    ASSERT_NO_FATAL_FAILURE(CheckWithPlainRead(path, frames, kStreams));
  }
}

INSTANTIATE_TEST_SUITE_P(IoModes, WriteRingEndToEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Asy") : std::string("Sync");
                         });

}  // namespace
