// Tests of the queuecom COM provider through its registered record: queue
// semantics, the span GetPending reports, resets, the wait operation, and a
// two-thread stress of add, get and release with the span checked from both
// sides.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "plugin_loader.h"

namespace {

using plugtest::Capture;
using plugtest::Module;

constexpr uint32_t kRing = 1000;

class QueueComTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.Load());
    com_ = Capture().com;
    wait_ = KVX_QueueComWaitOf(&com_);
  }
  KVX_INST OpenQueue(uint32_t entries, uint32_t ringSize = kRing) {
    return com_.Open(entries, ring_, ringSize, 16, 0);
  }
  int32_t Add(KVX_INST q, uint32_t offset, uint32_t length, uint32_t user = 0) {
    BufferDesc b{offset, length, 7, user};
    return com_.AddBuffer(q, &b);
  }
  void ExpectPending(KVX_INST q, uint32_t offset, uint32_t length) {
    uint32_t o = 0xdead, n = 0xdead;
    ASSERT_EQ(0, com_.GetPending(q, &o, &n));
    EXPECT_EQ(offset, o);
    EXPECT_EQ(length, n);
  }
  KvxQueueComStreamInfo Info(KVX_INST q) {
    KvxQueueComStreamInfo info;
    memset(&info, 0xFF, sizeof info);
    EXPECT_EQ(0, com_.GetStreamInfo(q, &info));
    return info;
  }

  Module module_{"queuecom"};
  ComProvider com_;
  KVX_QUEUECOM_WAITPROC wait_ = nullptr;
  char ring_[kRing];
};

TEST_F(QueueComTest, RecordCarriesTheWaitOperationInItsReservedSlot) {
  EXPECT_EQ(0, memcmp(&com_.id, &KVX_ID_QUEUECOM, sizeof(ProviderId)));
  EXPECT_STREQ(KVX_NAME_QUEUECOM, com_.name);
  EXPECT_TRUE(com_.Open && com_.Close && com_.Reset && com_.AddBuffer && com_.GetBuffer &&
              com_.ReleaseBuffer && com_.SetRingPosition && com_.GetRingPosition &&
              com_.GetPending && com_.GetStreamInfo);
  ASSERT_NE(nullptr, wait_);
  EXPECT_EQ(0u, OpenQueue(0));
  EXPECT_EQ(0u, OpenQueue(4, 0));
}

TEST_F(QueueComTest, FifoWithIndexedPeekReleaseOfTheOldestAndRefusalWhenFull) {
  KVX_INST q = OpenQueue(3);
  ASSERT_NE(0u, q);
  BufferDesc b;
  EXPECT_NE(0, com_.GetBuffer(q, 0, &b));
  EXPECT_NE(0, com_.ReleaseBuffer(q));
  ASSERT_EQ(0, Add(q, 0, 10, 100));
  ASSERT_EQ(0, Add(q, 10, 20, 101));
  ASSERT_EQ(0, Add(q, 30, 30, 102));
  EXPECT_NE(0, Add(q, 60, 5, 103));  // three entries: full
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(0, com_.GetBuffer(q, i, &b));
    EXPECT_EQ(100 + i, b.user);
    EXPECT_EQ(7u, b.tag);
  }
  EXPECT_NE(0, com_.GetBuffer(q, 3, &b));
  ASSERT_EQ(0, com_.ReleaseBuffer(q));
  ASSERT_EQ(0, com_.GetBuffer(q, 0, &b));
  EXPECT_EQ(101u, b.user);
  ASSERT_EQ(0, Add(q, 60, 5, 103));  // room again, and the slots wrap
  ASSERT_EQ(0, com_.GetBuffer(q, 2, &b));
  EXPECT_EQ(103u, b.user);
  KvxQueueComStreamInfo info = Info(q);
  EXPECT_EQ(4u, info.added);
  EXPECT_EQ(1u, info.released);
  EXPECT_EQ(1u, info.refused);
  EXPECT_EQ(3u, info.queued);
  EXPECT_EQ(3u, info.entries);
  EXPECT_EQ(0u, info.resets);
  com_.Close(q);
}

TEST_F(QueueComTest, PendingSpanFromTheOldestToTheFurthestEndAcrossTheRingEnd) {
  struct Case {
    const char* label;
    std::vector<std::pair<uint32_t, uint32_t>> buffers;  // offset, length
    uint32_t offset, length;
  } cases[] = {
      {"empty", {}, 0, 0},
      {"one", {{100, 50}}, 100, 50},
      {"contiguous", {{100, 50}, {150, 25}}, 100, 75},
      {"gap", {{100, 50}, {400, 10}}, 100, 310},
      {"a later buffer ends first", {{100, 500}, {200, 10}}, 100, 500},
      {"wrapping", {{900, 80}, {980, 40}, {20, 30}}, 900, 150},
      {"into the no-wrap area", {{950, 200}}, 950, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KVX_INST q = OpenQueue(8);
    ASSERT_NE(0u, q);
    for (auto [o, n] : c.buffers) ASSERT_EQ(0, Add(q, o, n));
    ExpectPending(q, c.offset, c.length);
    com_.Close(q);
  }
  // Releasing moves the span's start to the next oldest buffer.
  KVX_INST q = OpenQueue(8);
  Add(q, 900, 80);
  Add(q, 20, 30);
  ASSERT_EQ(0, com_.ReleaseBuffer(q));
  ExpectPending(q, 20, 30);
  ASSERT_EQ(0, com_.ReleaseBuffer(q));
  ExpectPending(q, 0, 0);
  com_.Close(q);
}

TEST_F(QueueComTest, ResetForgetsQueuedBuffersAndAStaleReleaseKeepsNewOnes) {
  KVX_INST q = OpenQueue(4);
  ASSERT_NE(0u, q);
  for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(0, Add(q, i * 10, 10, i));
  BufferDesc b;
  ASSERT_EQ(0, com_.GetBuffer(q, 0, &b));  // the consumer holds buffer 0
  ASSERT_EQ(0, com_.Reset(q));
  ExpectPending(q, 0, 0);
  // The producer has room at once, before the consumer looks again.
  for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(0, Add(q, 500 + i * 10, 10, 10 + i));
  EXPECT_NE(0, Add(q, 600, 10));
  ExpectPending(q, 500, 40);
  // The consumer's release of the buffer it took before the reset removes
  // nothing that was queued after it.
  EXPECT_NE(0, com_.ReleaseBuffer(q));
  ASSERT_EQ(0, com_.GetBuffer(q, 0, &b));
  EXPECT_EQ(10u, b.user);
  ASSERT_EQ(0, com_.ReleaseBuffer(q));
  ASSERT_EQ(0, com_.GetBuffer(q, 0, &b));
  EXPECT_EQ(11u, b.user);
  KvxQueueComStreamInfo info = Info(q);
  EXPECT_EQ(1u, info.resets);
  EXPECT_EQ(3u, info.queued);
  // The ring position is kept by Reset and reported as stored.
  uint32_t pos = 1;
  ASSERT_EQ(0, com_.GetRingPosition(q, &pos));
  EXPECT_EQ(0u, pos);
  ASSERT_EQ(0, com_.SetRingPosition(q, 640));
  com_.Reset(q);
  ASSERT_EQ(0, com_.GetRingPosition(q, &pos));
  EXPECT_EQ(640u, pos);
  com_.Close(q);
}

TEST_F(QueueComTest, WaitReturnsWhenThePartnerActsOrTimesOut) {
  KVX_INST q = OpenQueue(2);
  ASSERT_NE(0u, q);
  EXPECT_EQ(-1, wait_(q, 0, 1, 0));  // unknown mode
  EXPECT_EQ(KVX_QUEUECOM_TIMEOUT, wait_(q, KVX_QUEUECOM_WAIT_AT_LEAST, 1, 0));
  EXPECT_EQ(KVX_QUEUECOM_TIMEOUT, wait_(q, KVX_QUEUECOM_WAIT_AT_LEAST, 1, 30));
  EXPECT_EQ(0, wait_(q, KVX_QUEUECOM_WAIT_AT_MOST, 1, 0));
  // A consumer sleeping for a buffer wakes when the producer adds it, long
  // after its spin ended.
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Add(q, 0, 10, 42);
  });
  EXPECT_EQ(0, wait_(q, KVX_QUEUECOM_WAIT_AT_LEAST, 1, KVX_QUEUECOM_INFINITE));
  BufferDesc b;
  ASSERT_EQ(0, com_.GetBuffer(q, 0, &b));
  EXPECT_EQ(42u, b.user);
  producer.join();
  // A producer waiting for room wakes when the consumer releases.
  ASSERT_EQ(0, Add(q, 10, 10));
  std::thread consumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    com_.ReleaseBuffer(q);
  });
  EXPECT_EQ(0, wait_(q, KVX_QUEUECOM_WAIT_AT_MOST, 1, 10000));
  consumer.join();
  EXPECT_EQ(1u, Info(q).queued);
  com_.Close(q);
}

// The sleepers of each side wake on the other side's change: a waiter for
// the consumer's next release wakes on it (and at once when nothing is
// queued), and a producer waiting for room wakes on a Reset as well.
TEST_F(QueueComTest, ReleaseWaitAndResetWakeTheirSleepers) {
  KVX_INST q = OpenQueue(2);
  ASSERT_NE(0u, q);
  EXPECT_EQ(0, wait_(q, KVX_QUEUECOM_WAIT_RELEASE, 0, 0));  // nothing held
  ASSERT_EQ(0, Add(q, 0, 10));
  ASSERT_EQ(0, Add(q, 10, 10));
  EXPECT_EQ(KVX_QUEUECOM_TIMEOUT, wait_(q, KVX_QUEUECOM_WAIT_RELEASE, 0, 0));
  EXPECT_EQ(KVX_QUEUECOM_TIMEOUT, wait_(q, KVX_QUEUECOM_WAIT_RELEASE, 0, 30));
  std::thread consumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    com_.ReleaseBuffer(q);
  });
  EXPECT_EQ(0, wait_(q, KVX_QUEUECOM_WAIT_RELEASE, 0, 10000));
  consumer.join();
  EXPECT_EQ(1u, Info(q).queued);

  ASSERT_EQ(0, Add(q, 20, 10));  // full again
  std::thread resetter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    com_.Reset(q);
  });
  EXPECT_EQ(0, wait_(q, KVX_QUEUECOM_WAIT_AT_MOST, 0, 10000));
  resetter.join();
  EXPECT_EQ(0u, Info(q).queued);
  com_.Close(q);
}

// One producer and one consumer thread hand 200000 buffers through a small
// queue. Buffer i lies at (i * 10) mod S with length 10, so the queued
// buffers are contiguous in the ring and the exact span is known on each
// side: the consumer sees its oldest buffer at the span's start, the
// producer a span that ends at its last buffer and starts no earlier than
// the first buffer not yet released.
TEST_F(QueueComTest, TwoThreadStressKeepsOrderAndSpan) {
  constexpr uint32_t kEntries = 64;
  constexpr uint32_t kLen = 10;
  constexpr uint32_t kRingSize = 10000;  // 1000 buffers, more than the queue holds
  constexpr uint32_t kCount = 200000;
  KVX_INST q = com_.Open(kEntries, ring_, kRingSize, 1, 0);
  ASSERT_NE(0u, q);
  std::atomic<uint32_t> producerErrors{0};
  std::atomic<uint32_t> released{0};

  std::thread producer([&] {
    for (uint32_t i = 0; i < kCount; ++i) {
      BufferDesc b{(i * kLen) % kRingSize, kLen, i / 3, i};
      while (com_.AddBuffer(q, &b) != 0) {
        if (wait_(q, KVX_QUEUECOM_WAIT_AT_MOST, kEntries - 1, 10000) != 0) ++producerErrors;
      }
      if (i % 7 == 0) {
        // Released before the look: the span can only be shorter than from there.
        uint32_t rel = released.load(std::memory_order_acquire);
        uint32_t o, n;
        com_.GetPending(q, &o, &n);
        // Empty once the consumer took everything; otherwise the span ends
        // at buffer i (the furthest queued) and starts at a whole buffer.
        if (n != 0 && (n % kLen != 0 || o % kLen != 0 || n > (i - rel + 1) * kLen ||
                       n > kEntries * kLen || (o + n) % kRingSize != ((i + 1) * kLen) % kRingSize))
          ++producerErrors;
      }
    }
  });

  uint32_t consumerErrors = 0;
  for (uint32_t i = 0; i < kCount; ++i) {
    if (wait_(q, KVX_QUEUECOM_WAIT_AT_LEAST, 1, 10000) != 0) {
      ++consumerErrors;
      break;
    }
    BufferDesc b;
    if (com_.GetBuffer(q, 0, &b) != 0 || b.user != i || b.tag != i / 3 ||
        b.ringOffset != (i * kLen) % kRingSize || b.length != kLen) {
      ++consumerErrors;
      break;
    }
    if (i % 5 == 0) {
      uint32_t o, n;
      com_.GetPending(q, &o, &n);
      if (o != b.ringOffset || n < kLen || n % kLen != 0 || n > kEntries * kLen) ++consumerErrors;
    }
    if (com_.ReleaseBuffer(q) != 0) ++consumerErrors;
    released.store(i + 1, std::memory_order_release);
  }
  producer.join();
  EXPECT_EQ(0u, consumerErrors);
  EXPECT_EQ(0u, producerErrors.load());
  KvxQueueComStreamInfo info = Info(q);
  EXPECT_EQ(kCount, info.added);
  EXPECT_EQ(kCount, info.released);
  EXPECT_EQ(0u, info.queued);
  com_.Close(q);
}

}  // namespace
