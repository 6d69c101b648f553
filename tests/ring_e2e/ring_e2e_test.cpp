// A multi-stream kxf file written with KVX_Write and read back through rings
// with the reference plug-ins (posixio, heapmem, queuecom, kxf), with and
// without asynchronous reads, ring sizes from just above the minimum to large,
// and consumers that are quick, slow or hold buffers. Every buffer's bytes are
// compared with the object written for its frame and stream.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvex.h"
#include "korvex_event.h"
#include "korvex_plugins.h"

namespace {

constexpr uint32_t kStreams = 3;
constexpr uint32_t kFrames = 150;
constexpr ProviderId kNone{};

// The posixio record under another identifier and without ReadAsync: rings
// over it read synchronously.
ProviderId SyncIoId() {
  ProviderId id = KVX_ID_POSIXIO;
  id.data4[7] = 0x53;
  return id;
}

struct Written {
  uint32_t frame;
  uint32_t stream;
  std::vector<uint8_t> data;
};

class RingEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(KVX_Initialize(), 0);
    ProviderSet set{};
    ASSERT_EQ(KVX_GetProvider(kNone, KVX_ID_POSIXIO, kNone, kNone, &set, 0), 0);
    ASSERT_NE(set.io, nullptr) << "posixio.kvx not loaded";
    syncIo = *set.io;
    syncIo.id = SyncIoId();
    syncIo.ReadAsync = nullptr;
    syncIo.WriteAsync = nullptr;
    ASSERT_EQ(KVX_GetServiceProc()(KVX_REG_IO, &syncIo, 0, 0), 0);

    char pattern[] = "/tmp/kvx-ring-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    path = std::filesystem::path(directory) / "streams.kxf";
    WriteFile();
  }
  static void TearDownTestSuite() {
    KVX_GetServiceProc()(KVX_UNREG_IO, &syncIo, 0, 0);
    KVX_Shutdown();
    std::filesystem::remove_all(directory);
  }

  // Frames of one or two objects of the three streams, 4 to 12 KiB each.
  static void WriteFile() {
    std::mt19937 rng(20261218);
    uint64_t bytes = 0;
    for (uint32_t f = 0; f < kFrames; ++f) {
      const uint32_t first = rng() % kStreams;
      const uint32_t n = 1 + rng() % 2;
      for (uint32_t k = 0; k < n; ++k) {
        Written w{f, (first + k) % kStreams, {}};
        w.data.resize(4096 + rng() % 8193);
        for (auto& b : w.data) b = static_cast<uint8_t>(rng());
        bytes += w.data.size();
        objects.push_back(std::move(w));
      }
    }
    averageObject = static_cast<uint32_t>(bytes / objects.size());

    RingOptions options{KVX_KXF_OPTION_STREAMS(kStreams), 0, 0, 0};
    RingInfo info;
    const KVX_HANDLE h = KVX_Open(path.wstring().c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO, kNone,
                                  kNone, &info, &options);
    ASSERT_NE(h, 0u);
    for (size_t i = 0; i < objects.size(); ++i) {
      const Written& w = objects[i];
      const KvxFrameRequest request{w.frame, 0};
      ASSERT_EQ(KVX_Write(h, &request, w.data.data(), static_cast<uint32_t>(w.data.size()),
                          static_cast<uint32_t>(i), static_cast<int32_t>(w.stream), w.frame),
                0);
    }
    ASSERT_EQ(KVX_Close(h), 0);
  }

  struct Consumer {
    uint32_t hold = 0;       // buffers kept per stream before the oldest is released
    uint32_t slowEvery = 0;  // sleep 2 ms after every n-th buffer
  };

  // Reads frames first .. first + count - 1 through a ring of ringSize bytes.
  void ReadThroughRing(uint32_t ringSize, bool async, const Consumer& consumer, uint32_t first,
                       uint32_t count) {
    RingInfo info;
    const ProviderId io = async ? KVX_ID_POSIXIO : SyncIoId();
    const KVX_HANDLE ring = KVX_OpenRing(path.wstring().c_str(), KVX_RD, ringSize, KVX_ID_KXF, io,
                                         KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, nullptr);
    ASSERT_NE(ring, 0u) << ringSize;
    ASSERT_EQ(info.streamCount, kStreams);
    const uint8_t* base = static_cast<const uint8_t*>(info.ringAddress);

    size_t expected = 0;
    for (const Written& w : objects) expected += w.frame >= first && w.frame < first + count;
    const KVX_EVENT done = kvx_event_create();
    const KvxFrameRequest request{first, 0};
    ASSERT_EQ(KVX_ReadRing(ring, &request, count, done), 0);

    std::vector<uint32_t> held(kStreams, 0);
    std::vector<bool> seen(objects.size(), false);
    size_t taken = 0;
    size_t wrong = 0;
    size_t outOfOrder = 0;
    std::vector<uint32_t> lastFrame(kStreams, 0);
    uint32_t idleAfterEnd = 0;
    while (taken < expected) {
      bool any = false;
      for (uint32_t s = 0; s < kStreams; ++s) {
        BufferDesc d;
        if (info.getBuffer(info.comInstance[s], held[s], &d) != 0) continue;
        any = true;
        ++taken;
        ASSERT_LT(d.user, objects.size());
        const Written& w = objects[d.user];
        const bool ok = w.stream == s && w.frame == d.tag && d.length == w.data.size() &&
                        d.ringOffset < info.ringSize && !seen[d.user];
        seen[d.user] = true;
        bool same = ok;
        for (uint32_t i = 0; same && i < d.length; ++i) {
          const uint64_t at = (static_cast<uint64_t>(d.ringOffset) + i) % info.ringSize;
          same = base[at] == w.data[i];
        }
        wrong += !same;
        outOfOrder += d.tag < lastFrame[s];  // each stream's frames come in order
        lastFrame[s] = d.tag;
        if (++held[s] > consumer.hold) {
          info.releaseBuffer(info.comInstance[s]);
          --held[s];
        }
        if (consumer.slowEvery != 0 && taken % consumer.slowEvery == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      if (!any) {
        if (kvx_event_wait(done, 0) == 1 && ++idleAfterEnd > 3) {
          FAIL() << "request ended with " << taken << " of " << expected << " buffers";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(outOfOrder, 0u);
    EXPECT_EQ(kvx_event_wait(done, 30000), 1);
    EXPECT_EQ(KVX_GetRingLastError(ring), 0);
    HandleInfo handleInfo;
    ASSERT_EQ(KVX_GetInfo(ring, &handleInfo), 0);
    EXPECT_GE(handleInfo.bufferCount, expected);
    for (uint32_t s = 0; s < kStreams; ++s) {
      while (held[s]-- > 0) info.releaseBuffer(info.comInstance[s]);
    }
    EXPECT_EQ(KVX_Close(ring), 0);
    kvx_event_close(done);
  }

  // The smallest ring the open accepts for this file, plus room for the
  // largest frame's alignment.
  static uint32_t JustAboveMinimum() { return (3 * averageObject + 3 * 4096 + 4095) & ~4095u; }

  static inline IoProvider syncIo;
  static inline std::string directory;
  static inline std::filesystem::path path;
  static inline std::vector<Written> objects;
  static inline uint32_t averageObject = 0;
};

TEST_F(RingEndToEnd, RingTooSmallIsRefused) {
  RingInfo info;
  EXPECT_EQ(KVX_OpenRing(path.wstring().c_str(), KVX_RD, 3 * averageObject - 8192, KVX_ID_KXF,
                         KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, nullptr),
            0u);
}

TEST_F(RingEndToEnd, SynchronousReadsFromTheMinimumToLargeRings) {
  for (uint32_t size :
       {JustAboveMinimum(), JustAboveMinimum() + 4096, 65536u, 1u << 20, 8u << 20}) {
    SCOPED_TRACE(size);
    ReadThroughRing(size, false, Consumer{}, 0, kFrames);
  }
}

TEST_F(RingEndToEnd, AsynchronousReadsFromTheMinimumToLargeRings) {
  for (uint32_t size :
       {JustAboveMinimum(), JustAboveMinimum() + 4096, 65536u, 1u << 20, 8u << 20}) {
    SCOPED_TRACE(size);
    ReadThroughRing(size, true, Consumer{}, 0, kFrames);
  }
}

TEST_F(RingEndToEnd, SlowConsumer) {
  ReadThroughRing(65536, true, Consumer{0, 3}, 0, kFrames);
  ReadThroughRing(65536, false, Consumer{0, 3}, 0, kFrames);
}

// A consumer that keeps its last buffers of every stream pins the ring span
// from the oldest of them on; the ring must hold that span and a frame more.
TEST_F(RingEndToEnd, ConsumerThatHoldsBuffers) {
  ReadThroughRing(1u << 20, true, Consumer{4, 0}, 0, kFrames);
  ReadThroughRing(1u << 19, false, Consumer{4, 7}, 0, kFrames);
}

TEST_F(RingEndToEnd, RequestsThatStartInTheMiddle) {
  ReadThroughRing(1u << 20, true, Consumer{}, 40, 60);
  ReadThroughRing(JustAboveMinimum(), false, Consumer{1, 0}, 149, 1);
}

}  // namespace
