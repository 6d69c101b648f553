// Multi-file ring regressions: a skipped file's count of open files, an
// alternate with more streams than the ring, and the ring memory of a ring
// whose asynchronous reads never completed.
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "korvex/korvex/state.h"
#include "korvex_event.h"
#include "moi_fixture.h"

namespace {

using namespace moifake;

class MoiRegressionTest : public MoiTest {
 protected:
  void SetUp() override {
    MoiTest::SetUp();
    event_ = kvx_event_create();
  }
  void TearDown() override {
    kvx_event_close(event_);
    MoiTest::TearDown();
  }
  int32_t Complete(int32_t ring) {
    return KVX_OpenRingMultipleComplete(ring, 1 << 20, kFormatId, kIoId, kMemId, kComId, &info_,
                                        nullptr);
  }
  int32_t Queue(int32_t ring, uint32_t file, uint32_t count) {
    const Request request{0, 0};
    return KVX_ReadRing((ring & 0xFFFF) | (file << 16), &request, count, event_);
  }
  // Waits until the loader has served `served` requests and waits again.
  static bool WaitLoaderIdle(int32_t ring, uint32_t served) {
    for (int i = 0; i < 5000; ++i) {
      if (Entry(ring).queueNext.load() == served && Entry(ring).loaderIdle.load() == 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  KVX_EVENT event_ = 0;
};

TEST_F(MoiRegressionTest, SkippedFileThatNeverOpenedKeepsTheCountOfOpenFiles) {
  MakeFile(L"/r/kept");
  MakeFile(L"/r/gone");
  const int32_t ring = Add(0, L"/r/kept", KVX_RD, 1);
  ASSERT_NE(0, Add(ring, L"/r/gone", KVX_RD, 1));
  ASSERT_EQ(1u, Entry(ring).openMoiCount.load()) << "the first file stays open";
  S().files[L"/r/gone"].openable = false;
  ASSERT_EQ(0, Complete(ring));
  ASSERT_EQ(0, Queue(ring, 2, 4));
  ASSERT_EQ(1, kvx_event_wait(event_, 10000));
  ASSERT_TRUE(WaitLoaderIdle(ring, 1));
  EXPECT_EQ(KVX_ERR_MOI_OPEN, KVX_GetRingLastError(ring & 0xFFFF));
  EXPECT_EQ(1, S().OpenPairs());
  EXPECT_EQ(1u, Entry(ring).openMoiCount.load()) << "only the pair that is still open is counted";
}

TEST_F(MoiRegressionTest, AlternateWithMoreStreamsThanTheRingIsRefused) {
  MakeFile(L"/r/short", 2, 4096, 10, 1);
  S().files[L"/r/short"].brokenFrom = 6;
  MakeFile(L"/r/wide", 4, 4096, 10, 2);
  const int32_t ring = Add(0, L"/r/short", KVX_RD, 1, L"/r/wide");
  ASSERT_EQ(0, Complete(ring));
  ASSERT_EQ(2u, info_.streamCount);
  ASSERT_EQ(0, Queue(ring, 1, 10));
  ASSERT_EQ(1, kvx_event_wait(event_, 10000));
  ASSERT_TRUE(WaitLoaderIdle(ring, 1));
  EXPECT_EQ(KVX_ERR_MOI_OPEN, KVX_GetRingLastError(ring & 0xFFFF))
      << "the alternate cannot be played through two COM instances";
  for (uint32_t s = 0; s < 2; ++s) {
    BufferDesc b;
    EXPECT_EQ(0, info_.getBuffer(info_.comInstance[s], 5, &b)) << "frames 0 to 5 were handed";
    EXPECT_NE(0, info_.getBuffer(info_.comInstance[s], 6, &b)) << "nothing of the alternate";
  }
}

// An IO provider whose asynchronous reads are accepted and never complete.
std::mutex stuckMutex;
std::vector<KVX_EVENT> stuckEvents;
int32_t StuckReadAsync(KVX_INST, void*, uint32_t, KVX_EVENT event) {
  std::lock_guard<std::mutex> lock(stuckMutex);
  stuckEvents.push_back(event);
  return 0;
}
constexpr ProviderId kStuckIoId = {0x4d4f4905, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};

TEST_F(MoiRegressionTest, RingMemoryIsKeptWhileAsynchronousReadsAreOutstanding) {
  IoProvider stuck = MakeIo();
  stuck.id = kStuckIoId;
  stuck.ReadAsync = StuckReadAsync;
  ASSERT_EQ(0, service_(KVX_REG_IO, &stuck, 0, 0));
  MakeFile(L"/r/stuck");
  const int32_t ring = KVX_OpenRingMultiple(0, L"/r/stuck", KVX_RD, kFormatId, kStuckIoId, kMemId,
                                            kComId, &info_, nullptr, 1, nullptr, nullptr);
  ASSERT_NE(0, ring);
  ASSERT_EQ(0, Complete(ring));
  const KVX_INST memory = kvx::FIArr[Entry(ring).fileInstance.load()].memInstance;
  ASSERT_NE(0u, memory);
  ASSERT_EQ(0, Queue(ring, 1, 8));
  // The worker gives the reads up after 2000 ms and ends the request.
  ASSERT_EQ(1, kvx_event_wait(event_, 10000));
  ASSERT_TRUE(WaitLoaderIdle(ring, 1));
  EXPECT_FALSE(stuckEvents.empty());
  EXPECT_EQ(0, KVX_Close(ring & 0xFFFF));
  EXPECT_EQ(0, S().memCloses.load()) << "the provider may still write into the ring memory";
  if (S().memCloses.load() == 0) MemCloseFn(memory);
  service_(KVX_UNREG_IO, &stuck, 0, 0);
}

}  // namespace
