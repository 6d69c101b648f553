// Multi-file ring regressions and the choices the library makes where a
// multi-file ring could otherwise fault: a skipped file's count of open
// files, files and alternates that do not fit the ring, the ring memory of a
// ring whose asynchronous reads never completed, a path above the platform's
// limit, a second completion, and the resident span of another file.
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "korvex/korvex/core/locks.h"
#include "korvex/korvex/files/fileinst.h"
#include "korvex/korvex/files/handles.h"
#include "korvex/korvex/multi/moi.h"
#include "korvex_event.h"
#include "moi_fixture.h"
#include "pellax.h"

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

TEST_F(MoiRegressionTest, OwnPathAboveThePathLimitIsRefusedWithAMessage) {
  static std::atomic<int> refusals{0};
  refusals = 0;
  Pellax_SetSink(
      [](int module, int level, const wchar_t* text, void*) {
        if (module == 2 && level == 1 && std::wcsstr(text, L"KVX: path too long") == text) {
          ++refusals;
        }
      },
      nullptr);
  const std::wstring path = L"/r/" + std::wstring(4090, L'd') + L"/a.kxf";
  MakeFile(path);
  EXPECT_EQ(0, Add(0, path));
  Pellax_SetSink(nullptr, nullptr);
  EXPECT_EQ(1, refusals.load());
  EXPECT_EQ(0, S().ioOpens.load());
}

TEST_F(MoiRegressionTest, SecondCompletionIsRefusedAndChangesNothing) {
  MakeFile(L"/r/a");
  const int32_t ring = Add(0, L"/r/a");
  ASSERT_EQ(0, Complete(ring));
  const RingInfo first = info_;
  EXPECT_EQ(KVX_ERR_FAILED, Complete(ring));
  EXPECT_EQ(1, S().memOpens.load());
  EXPECT_EQ(1, S().comOpens.load());
  EXPECT_EQ(0, std::memcmp(&first, &info_, sizeof first));
}

// A deferred file is examined only at its turn: more streams than the ring's
// COM instances refuse it there like a file that does not open, and the next
// request is served.
TEST_F(MoiRegressionTest, DeferredFileWiderThanTheRingIsRefusedAtItsTurn) {
  for (int i = 0; i < 3; ++i) MakeFile(L"/r/f" + std::to_wstring(i), 1, 4096, 8, i + 1);
  MakeFile(L"/r/wide", 3, 4096, 8, 9);
  const uint32_t flags = KVX_RD | KVX_DEFER;
  const int32_t ring = Add(0, L"/r/f0", flags, 0);
  ASSERT_NE(0, Add(ring, L"/r/f1", flags, 0));
  ASSERT_NE(0, Add(ring, L"/r/f2", flags, 0));
  ASSERT_NE(0, Add(ring, L"/r/wide", flags, 0));
  ASSERT_EQ(3, S().ioOpens.load()) << "the fourth file is deferred";
  ASSERT_EQ(0, Complete(ring));
  ASSERT_EQ(1u, info_.streamCount);
  KVX_EVENT skipped = kvx_event_create();
  const Request request{0, 0};
  ASSERT_EQ(0, KVX_ReadRing((ring & 0xFFFF) | (4 << 16), &request, 8, skipped));
  ASSERT_EQ(0, Queue(ring, 1, 8));
  EXPECT_EQ(1, kvx_event_wait(skipped, 10000));
  ASSERT_EQ(1, kvx_event_wait(event_, 10000));
  ASSERT_TRUE(WaitLoaderIdle(ring, 2));
  EXPECT_EQ(KVX_ERR_MOI_OPEN, KVX_GetRingLastError(ring & 0xFFFF));
  BufferDesc b;
  for (uint32_t i = 0; i < 8; ++i) {
    ASSERT_EQ(0, info_.getBuffer(info_.comInstance[0], i, &b));
    EXPECT_EQ(1u, b.user) << "frame " << i << " comes from the first file";
    EXPECT_EQ(i, b.tag);
  }
  EXPECT_NE(0, info_.getBuffer(info_.comInstance[0], 8, &b));
  EXPECT_EQ(0, S().OpenPairs()) << "the refused file is closed again";
  kvx_event_close(skipped);
}

// After an abort the next request starts afresh; the bytes still in the ring
// from another file at the same file positions are not taken for its own.
TEST_F(MoiRegressionTest, RequestAfterAbortNeverTakesAnotherFilesBytes) {
  MakeFile(L"/r/a", 1, 4096, 8, 1);
  MakeFile(L"/r/b", 1, 4096, 8, 2);
  const int32_t ring = Add(0, L"/r/a");
  ASSERT_NE(0, Add(ring, L"/r/b"));
  ASSERT_EQ(0, Complete(ring));
  ASSERT_EQ(0, Queue(ring, 1, 8));
  ASSERT_EQ(1, kvx_event_wait(event_, 10000));
  ASSERT_TRUE(WaitLoaderIdle(ring, 1));
  ASSERT_EQ(0, KVX_Abort(ring & 0xFFFF));
  kvx_event_reset(event_);
  ASSERT_EQ(0, Queue(ring, 2, 8));
  ASSERT_EQ(1, kvx_event_wait(event_, 10000));
  ASSERT_TRUE(WaitLoaderIdle(ring, 1));
  const auto* ring0 = static_cast<const uint8_t*>(info_.ringAddress);
  for (uint32_t i = 0; i < 8; ++i) {
    BufferDesc b;
    ASSERT_EQ(0, info_.getBuffer(info_.comInstance[0], i, &b));
    EXPECT_EQ(2u, b.user);
    uint32_t wrong = 0;
    for (uint32_t k = 0; k < b.length; ++k) {
      const uint8_t got = ring0[(uint64_t{b.ringOffset} + k) % info_.ringSize];
      wrong += got != ByteAt(2, int64_t{i} * 4096 + k) ? 1 : 0;
    }
    EXPECT_EQ(0u, wrong) << "frame " << i << " holds the second file's bytes";
  }
}

// A FORMAT provider that throws from GetObjects ends the loader through its
// guard; KVX_Abort then does not wait for a loader that is gone, and the ring
// still closes.
int32_t ThrowingGetObjects(KVX_INST, const void*, uint32_t, ObjectEntry*) {
  throw std::runtime_error("provider fault");
}
constexpr ProviderId kThrowingFormatId = {0x4d4f4906, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};

TEST_F(MoiRegressionTest, AbortReturnsAfterTheLoaderEndedOnAnException) {
  FormatProvider throwing = MakeFormat();
  throwing.id = kThrowingFormatId;
  throwing.GetObjects = ThrowingGetObjects;
  ASSERT_EQ(0, service_(KVX_REG_FORMAT, &throwing, 0, 0));
  MakeFile(L"/r/faulty");
  const int32_t ring = KVX_OpenRingMultiple(0, L"/r/faulty", KVX_RD, kThrowingFormatId, kIoId,
                                            kMemId, kComId, &info_, nullptr, 1, nullptr, nullptr);
  ASSERT_NE(0, ring);
  ASSERT_EQ(0, Complete(ring));
  ASSERT_EQ(0, Queue(ring, 1, 8));
  for (int i = 0; i < 5000 && Entry(ring).threadState.load() != kvx::kLoaderEnded; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(kvx::kLoaderEnded, Entry(ring).threadState.load());
  EXPECT_EQ(0, KVX_Abort(ring & 0xFFFF)) << "returns although the loader never waits again";
  EXPECT_EQ(1, kvx_event_wait(event_, 0)) << "the abort signals the queued request";
  EXPECT_EQ(0, KVX_Close(ring & 0xFFFF));
  EXPECT_EQ(S().memOpens.load(), S().memCloses.load());
  service_(KVX_UNREG_FORMAT, &throwing, 0, 0);
}

}  // namespace
