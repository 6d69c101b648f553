// Ring state bookkeeping: chunk size, read history, Asy Ring retirement and
// time-out, held span, request end, and the ring-memory layout.
#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <thread>
#include <vector>

#include "korvex/korvex/core/locks.h"
#include "korvex/korvex/files/fileinst.h"
#include "korvex/korvex/files/handles.h"
#include "korvex/korvex/multi/moi.h"
#include "korvex/korvex/ring/asy.h"
#include "korvex/korvex/ring/ring_internal.h"
#include "korvex/korvex/ring/ring_memory.h"
#include "pellax.h"
#include "ring/fakes.h"

namespace {

using namespace kvx;

TEST(ChunkSize, PowerOfTwoNotAboveSizeButAtLeastGranule) {
  struct Case {
    uint32_t size;
    uint64_t granule;
    uint32_t chunk;
  } cases[] = {
      {0, 4096, 1},
      {3000, 4096, 4096},
      {70000, 512, 65536},
      {65536, 512, 65536},
      {65535, 512, 32768},
      {1, 1, 1},
      {0x7FFFFFFF, 512, 1u << 30},
      {0xFFFFFFFF, 512, 1u << 31},
      {4096, 4096, 4096},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChunkSize(c.size, c.granule), c.chunk) << c.size << " / " << c.granule;
  }
}

TEST(ReadHistory, OverlapsOnlyRangesThatShareBytes) {
  ReadHistory h;
  HistoryInit(&h);
  EXPECT_FALSE(HistoryOverlaps(&h, 0, 100000));
  HistoryAdd(&h, 1000, 500);
  EXPECT_TRUE(HistoryOverlaps(&h, 1400, 200));
  EXPECT_FALSE(HistoryOverlaps(&h, 1500, 10));  // starts where the entry ends
  EXPECT_FALSE(HistoryOverlaps(&h, 0, 1000));   // ends where the entry starts
  EXPECT_TRUE(HistoryOverlaps(&h, 0, 1001));
  // Older entries are found behind newer ones that lie past the range.
  HistoryAdd(&h, 5000, 100);
  HistoryAdd(&h, 9000, 100);
  EXPECT_TRUE(HistoryOverlaps(&h, 1200, 10));
  EXPECT_TRUE(HistoryOverlaps(&h, 5099, 1));
  EXPECT_FALSE(HistoryOverlaps(&h, 5100, 3900));
  // Positions above 4 GiB.
  HistoryAdd(&h, (int64_t{1} << 33), 4096);
  EXPECT_TRUE(HistoryOverlaps(&h, (int64_t{1} << 33) + 4095, 1));
  EXPECT_FALSE(HistoryOverlaps(&h, (int64_t{1} << 33) + 4096, 1));
}

TEST(ReadHistory, WrapsAfter200EntriesAndForgetsTheOldest) {
  ReadHistory h;
  HistoryInit(&h);
  for (int64_t i = 0; i < 201; ++i) HistoryAdd(&h, i * 100, 10);
  EXPECT_EQ(h.next, 1u);
  EXPECT_TRUE(HistoryOverlaps(&h, 20000, 5));  // entry 200, the newest
  EXPECT_TRUE(HistoryOverlaps(&h, 100, 5));    // entry 1, the oldest kept
  EXPECT_FALSE(HistoryOverlaps(&h, 0, 5));     // entry 0 was overwritten
}

class AsyRingTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(AsyInit(&ring)); }
  void TearDown() override {
    for (uint32_t i = 0; i < kAsySlots; ++i) platform::EventSet(ring.events[i]);
    for (auto& s : ring.slots) s.busy = 0;
    AsyClose(&ring);
  }
  AsyRing ring;
};

TEST_F(AsyRingTest, OutOfOrderCompletionsRetireInRegistrationOrder) {
  EXPECT_EQ(AsyAdd(&ring, 0, 100), 0u);
  EXPECT_EQ(AsyAdd(&ring, 100, 100), 1u);
  EXPECT_EQ(AsyAdd(&ring, 200, 100), 2u);
  platform::EventSet(ring.events[1]);
  EXPECT_TRUE(AsyCheck4Finished(&ring, false));
  EXPECT_EQ(ring.head, 0u);
  EXPECT_EQ(ring.count, 3u);
  EXPECT_EQ(ring.pending, 2u);
  EXPECT_FALSE(platform::EventIsSet(ring.events[1]));  // collected and reset
  EXPECT_EQ(AsyReadyBytes(&ring, 0, 1000, 300), 0u);

  platform::EventSet(ring.events[0]);
  AsyCheck4Finished(&ring, false);
  EXPECT_EQ(ring.head, 2u);
  EXPECT_EQ(ring.count, 1u);
  EXPECT_EQ(ring.pending, 1u);
  EXPECT_EQ(AsyReadyBytes(&ring, 0, 1000, 300), 200u);

  platform::EventSet(ring.events[2]);
  EXPECT_TRUE(AsyCheck4Finished(&ring, true));
  EXPECT_EQ(ring.count, 0u);
  EXPECT_EQ(ring.pending, 0u);
  EXPECT_EQ(AsyReadyBytes(&ring, 0, 1000, 300), 300u);
}

TEST_F(AsyRingTest, ReadyBytesCountForwardAcrossTheRingEnd) {
  ring.head = 5;
  ring.count = 1;
  ring.slots[5] = AsySlot{1, 100, 50, 0};
  EXPECT_EQ(AsyReadyBytes(&ring, 900, 1000, 300), 200u);  // 900 -> 1100 (= 100)
  ring.slots[5].busy = 0;
  ring.count = 0;
  ring.head = 0;
}

TEST_F(AsyRingTest, FullRingWaitsUntilTheHeadCompletes) {
  for (uint32_t i = 0; i < kAsySlots; ++i) EXPECT_EQ(AsyAdd(&ring, i * 10, 10), i);
  platform::EventSet(ring.events[3]);  // a younger one first: not enough
  std::thread completer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    platform::EventSet(ring.events[0]);
  });
  EXPECT_EQ(AsyAdd(&ring, 1000, 10), 0u);  // slot 0 retired and reused
  completer.join();
  EXPECT_EQ(ring.head, 1u);
  EXPECT_EQ(ring.count, kAsySlots);
}

// Overflow warnings of module 2 logged while the object lives.
struct OverflowWarnings {
  OverflowWarnings() { Pellax_SetSink(&Sink, this); }
  ~OverflowWarnings() { Pellax_SetSink(nullptr, nullptr); }
  static void Sink(int module, int level, const wchar_t* text, void* user) {
    if (module == 2 && level == 1 && std::wcsstr(text, L"Asy Ring overflow") != nullptr) {
      static_cast<OverflowWarnings*>(user)->count.fetch_add(1);
    }
  }
  std::atomic<uint32_t> count{0};
};

// A full ring whose oldest request has completed (or completes within a few
// wait steps) is normal back-pressure: no warning. One whose oldest request
// stays out for more than 100 ms is reported.
TEST_F(AsyRingTest, OverflowIsReportedOnlyWhenTheOldestRequestStaysOut) {
  for (uint32_t i = 0; i < kAsySlots; ++i) ASSERT_EQ(AsyAdd(&ring, i * 10, 10), i);
  {
    OverflowWarnings warnings;
    platform::EventSet(ring.events[0]);
    EXPECT_EQ(AsyAdd(&ring, 1000, 10), 0u);
    EXPECT_EQ(warnings.count.load(), 0u);
  }
  OverflowWarnings warnings;
  std::thread completer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    platform::EventSet(ring.events[1]);
  });
  EXPECT_EQ(AsyAdd(&ring, 1010, 10), 1u);
  completer.join();
  EXPECT_GE(warnings.count.load(), 1u);
}

TEST_F(AsyRingTest, FullRingGivesUpOnAbort) {
  std::atomic<uint32_t> abort{1};
  ring.abort = &abort;
  for (uint32_t i = 0; i < kAsySlots; ++i) AsyAdd(&ring, i * 10, 10);
  EXPECT_EQ(AsyAdd(&ring, 1000, 10), kAsyNoSlot);
  EXPECT_EQ(ring.count, kAsySlots);
}

TEST_F(AsyRingTest, WaitAllTimeOutKeepsTheUnfinishedRequestRegistered) {
  AsyAdd(&ring, 0, 100);
  AsyAdd(&ring, 100, 100);
  platform::EventSet(ring.events[1]);
  EXPECT_FALSE(AsyCheck4Finished(&ring, true));  // slot 0 never completes: 2000 ms
  EXPECT_EQ(ring.timedOut, 1u);
  EXPECT_EQ(ring.head, 0u);
  EXPECT_EQ(ring.pending, 1u);
  EXPECT_EQ(ring.slots[0].busy, 1u);
  // Nothing of the unfinished request counts as read.
  EXPECT_EQ(AsyReadyBytes(&ring, 0, 1000, 200), 0u);
}

TEST_F(AsyRingTest, CloseHandsOutstandingEventsToTheFileInstance) {
  const uint32_t owner = 17;
  ring.owner = owner;
  AsyAdd(&ring, 0, 100);
  const platform::Event event = ring.events[0];
  AsyClose(&ring);
  EXPECT_EQ(AsyOutstanding(owner), 1u);
  EXPECT_FALSE(platform::EventIsSet(event));  // still open and usable
  platform::EventSet(event);                  // the provider completes late
  EXPECT_EQ(AsyOutstanding(owner), 0u);
  ASSERT_TRUE(AsyInit(&ring));  // for TearDown
}

// A file instance with fake COM and FORMAT providers, filled by hand.
class RingRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::com = &comState;
    fake::format = &formatState;
    comProvider = fake::MakeCom();
    formatProvider = fake::MakeFormat();
    FileInstance& f = FIArr[kIndex];
    f.comProvider = &comProvider;
    f.formatProvider = &formatProvider;
    f.formatInstance = 7;
    f.formatInfo.streamCount = 3;
    for (uint32_t i = 0; i < 3; ++i) {
      f.comInstance[i] = i + 1;
      comState.queues[i].ringSize = kSize;
    }
    f.ringGranule = 4096;
  }
  void TearDown() override {
    FileInstance& f = FIArr[kIndex];
    f.comProvider = nullptr;
    f.formatProvider = nullptr;
    f.formatInfo = FormatInfo{};
    for (auto& c : f.comInstance) c = 0;
  }
  static constexpr uint32_t kIndex = 900;
  static constexpr uint32_t kSize = 1000;
  fake::ComState comState;
  fake::FormatState formatState;
  ComProvider comProvider;
  FormatProvider formatProvider;
};

TEST_F(RingRecordTest, HeldSpanIsMeasuredForwardFromTheRingPosition) {
  uint32_t oldest = 0;
  uint32_t extent = 0;
  HeldSpan(kIndex, 800, kSize, &oldest, &extent);
  EXPECT_EQ(oldest, 0xFFFFFFFFu);
  EXPECT_EQ(extent, 0u);

  // Stream 0 holds 900..950, stream 2 holds 20..120 (behind the ring end).
  comState.queues[0].queue.push_back(BufferDesc{900, 50, 0, 0});
  comState.queues[2].queue.push_back(BufferDesc{20, 100, 0, 0});
  HeldSpan(kIndex, 800, kSize, &oldest, &extent);
  EXPECT_EQ(oldest, 900u);
  EXPECT_EQ(extent, 220u);  // 900 .. 1120

  // Stream 1 holds something older: the span grows at its front.
  comState.queues[1].queue.push_back(BufferDesc{850, 10, 0, 0});
  HeldSpan(kIndex, 800, kSize, &oldest, &extent);
  EXPECT_EQ(oldest, 850u);
  EXPECT_EQ(extent, 270u);
}

TEST_F(RingRecordTest, HeldSpanOfBuffersOutOfRingOrderStartsAtTheRingPosition) {
  // Stream 1 was handed 600 before 550 (an interleaved file): measured from
  // its oldest buffer its span runs past a whole ring from 500, and what it
  // holds may begin anywhere from the ring position on.
  comState.queues[1].queue.push_back(BufferDesc{600, 50, 0, 0});
  comState.queues[1].queue.push_back(BufferDesc{550, 20, 0, 0});
  uint32_t oldest = 0;
  uint32_t extent = 0;
  HeldSpan(kIndex, 500, kSize, &oldest, &extent);
  EXPECT_EQ(oldest, 500u);
  EXPECT_EQ(extent, kSize);
  // The same buffers in ring order from 580 on: 600 .. 1570 is a plain span.
  HeldSpan(kIndex, 580, kSize, &oldest, &extent);
  EXPECT_EQ(oldest, 600u);
  EXPECT_EQ(extent, 970u);
}

TEST_F(RingRecordTest, RequestEndRoundsTheLastFrameEndUpToTheGranule) {
  formatState.frames = {{{0, 0, 100}}, {{1, 4000, 1000}}, {{0, 8000, 192}}};
  fake::Request r{0};
  bool available = false;
  EXPECT_EQ(RequestEnd(kIndex, &r, 2, &available), 8192);  // end 5000
  EXPECT_TRUE(available);
  EXPECT_EQ(RequestEnd(kIndex, &r, 3, &available), 8192);  // end 8192 exactly
  formatState.available = 2;
  EXPECT_EQ(RequestEnd(kIndex, &r, 3, &available), 0);
  EXPECT_FALSE(available);
  // Above 4 GiB.
  formatState.available = 0xFFFFFFFFu;
  formatState.frames[2] = {{0, (int64_t{1} << 32) + 1, 10}};
  EXPECT_EQ(RequestEnd(kIndex, &r, 3, &available), (int64_t{1} << 32) + 4096);
}

// More outstanding reads than the instance's table holds: the ones beyond
// it still keep the instance reading, so its ring memory is never freed
// under them, even when every tracked read has completed.
TEST(AsyOutstandingReads, ReadsBeyondTheTableStillCount) {
  constexpr uint32_t kOwner = 7;
  std::vector<platform::Event> tracked;
  for (int round = 0; round < 5; ++round) {
    AsyRing r;
    ASSERT_TRUE(AsyInit(&r));
    r.owner = kOwner;
    for (uint32_t i = 0; i < kAsySlots; ++i) ASSERT_EQ(AsyAdd(&r, i * 10, 10), i);
    if (round < 4) tracked.insert(tracked.end(), r.events, r.events + kAsySlots);
    AsyClose(&r);
  }
  for (platform::Event e : tracked) platform::EventSet(e);  // the first 80 complete
  EXPECT_GT(AsyOutstanding(kOwner), 0u);
  AsyForgetOutstanding(kOwner);
  EXPECT_EQ(AsyOutstanding(kOwner), 0u);
}

TEST(RingLayout, AlignsAddressAndSizeToEveryBoundary) {
  MemInfo mem{reinterpret_cast<void*>(uintptr_t{5000}), 1000000, 512};
  IoInfo io{};
  io.memBoundary = 512;
  io.ioBoundary = 2048;
  io.optReadSize = 65536;
  uint32_t granule = 0;
  uint32_t memBoundary = 0;
  ASSERT_TRUE(LayoutRing(&mem, 0, io, 65536, &granule, &memBoundary));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(mem.address), 5120u);
  EXPECT_EQ(mem.size, 999424u);
  EXPECT_EQ(granule, 2048u);
  EXPECT_EQ(memBoundary, 512u);
  EXPECT_EQ(ComEntries(mem.size, 65536), 60u);
  EXPECT_EQ(ComEntries(40960, 0), 40u);  // object size 0 counts as 4096
}

TEST(RingLayout, NowrapAreaStaysBehindTheUsableRing) {
  const uint32_t nowrap = NowrapBytes(100000, 2048);
  EXPECT_EQ(nowrap, 151552u);
  MemInfo mem{reinterpret_cast<void*>(uintptr_t{1} << 20), 1000000 + nowrap, 512};
  IoInfo io{};
  io.memBoundary = 512;
  io.ioBoundary = 2048;
  uint32_t granule = 0;
  uint32_t memBoundary = 0;
  ASSERT_TRUE(LayoutRing(&mem, nowrap, io, 100000, &granule, &memBoundary));
  EXPECT_EQ(mem.size, 1000000u / 2048 * 2048);
}

TEST(RingLayout, RefusesRingsTooSmallForTheBoundaries) {
  IoInfo io{};
  io.memBoundary = 4096;
  io.ioBoundary = 512;
  uint32_t granule = 0;
  uint32_t memBoundary = 0;
  struct Case {
    uintptr_t address;
    uint32_t size;
    uint32_t objectSize;
  } cases[] = {
      {4097, 100, 10},     // the alignment takes all of it
      {4097, 4095, 10},    // exactly all of it
      {4096, 4095, 10},    // rounds down to 0
      {4096, 8192, 4096},  // below three objects
  };
  for (const Case& c : cases) {
    MemInfo mem{reinterpret_cast<void*>(c.address), c.size, 512};
    EXPECT_FALSE(LayoutRing(&mem, 0, io, c.objectSize, &granule, &memBoundary))
        << c.address << " " << c.size;
  }
  MemInfo fits{reinterpret_cast<void*>(uintptr_t{4096}), 4096, 512};
  EXPECT_TRUE(LayoutRing(&fits, 0, io, 10, &granule, &memBoundary));
  EXPECT_EQ(granule, 4096u);
  io.ioBoundary = 4096;  // one granule is below two IO blocks
  EXPECT_FALSE(LayoutRing(&fits, 0, io, 10, &granule, &memBoundary));
}

// The one layout serves multi-file rings too, whose bounds come from the
// largest boundaries of their files: memory with no usable byte is refused
// even when no other bound would catch it, as is a boundary that is not a
// power of two; the memory record then stays as it was.
TEST(RingLayout, RefusesMemoryWithoutAUsableByteAndBoundariesNotPowersOfTwo) {
  struct Case {
    const char* what;
    uintptr_t address;
    uint32_t size;
    RingBounds bounds;
    bool fits;
  } cases[] = {
      {"alignment takes exactly all", 4097, 4095, {1, 4096, 0, 0, 0}, false},
      {"rounds down to nothing", 4096, 4095, {4096, 1, 0, 0, 0}, false},
      {"size boundary of three", 4096, 65536, {3, 1, 0, 0, 0}, false},
      {"address boundary of twelve", 4096, 65536, {1, 12, 0, 0, 0}, false},
      {"one byte left, no other bound", 4095, 2, {1, 4096, 0, 0, 0}, true},
      {"multi-file bounds", 4096 + 100, 3 * 8192 + 4096, {8192, 4096, 8192, 100, 0}, true},
  };
  for (const Case& c : cases) {
    MemInfo mem{reinterpret_cast<void*>(c.address), c.size, 1};
    EXPECT_EQ(LayOutRingMemory(&mem, 0, c.bounds), c.fits) << c.what;
    if (!c.fits) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(mem.address), c.address) << c.what;
      EXPECT_EQ(mem.size, c.size) << c.what;
      continue;
    }
    const uintptr_t address = reinterpret_cast<uintptr_t>(mem.address);
    EXPECT_EQ(address % c.bounds.addressBoundary, 0u) << c.what;
    EXPECT_GE(address, c.address) << c.what;
    EXPECT_NE(mem.size, 0u) << c.what;
    EXPECT_EQ(mem.size % c.bounds.sizeBoundary, 0u) << c.what;
    EXPECT_LE(address + mem.size, c.address + c.size) << c.what;
  }
}

}  // namespace
