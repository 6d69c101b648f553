// drain_test.cpp - the drain that closing a write ring runs before it stops
// the ring thread: it waits while the producer still delivers, not at all
// when no write request runs, and gives up after its wait (10000 ms as
// designed, shortened for the test).
#include <chrono>

#include "support/stop_waits.h"
#include "writering/write_rig.h"

namespace wrtest {
namespace {

const std::wstring kAbortingHard = L"KVX: close write-ring: aborting hard!\n\r";
constexpr uint32_t kHandleIndex = 0;

// Handle entry kHandleIndex as a ring handle over the rig's file instance.
class RingHandle {
 public:
  explicit RingHandle(uint32_t fileInstance) {
    kvx::HandleEntry& h = kvx::handles[kHandleIndex];
    h.inUse = 1;
    h.kind = kvx::kKindRing;
    h.fileInstance.store(fileInstance);
    h.open.store(1);
  }
  ~RingHandle() {
    kvx::HandleEntry& h = kvx::handles[kHandleIndex];
    h.open.store(0);
    h.fileInstance.store(0);
    h.kind = 0;
    h.inUse = 0;
  }
};

TEST(DrainWriteRing, WaitsUntilTheProducerHasStoppedDelivering) {
  LogCapture log;
  RigOptions options;
  WriteRig rig(options);
  RingHandle handle(WriteRig::kNumber);
  // The producer delivers one buffer every fifth empty poll, 20 times, then
  // stops. Ten empty polls in a row come only after the last delivery.
  constexpr uint32_t kDeliveries = 20;
  std::atomic<uint32_t> delivered{0};
  std::atomic<bool> drainStarted{false};
  uint32_t offset = 0;
  rig.onEmptyPoll = [&](uint32_t, uint32_t polls) -> std::vector<Planned> {
    if (!drainStarted.load() || polls % 5 != 0 || delivered.load() == kDeliveries) return {};
    const uint32_t at = offset;
    offset += 64;
    ++delivered;
    return {Planned{0, at, 64, delivered.load()}};
  };
  rig.Queue(0, 0, 64, 0);
  offset = 64;
  std::thread worker([&] { rig.Run(1000, &WriteRig::request_, 60000); });
  while (rig.fi().emptyPolls.load() == kvx::kNoWriteRequest) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  drainStarted.store(true);
  kvx::DrainWriteRing(kHandleIndex);
  const uint32_t deliveredAtReturn = delivered.load();
  const uint32_t pollsAtReturn = rig.fi().emptyPolls.load();
  // What the close does next: abort the request.
  rig.fi().abortRequest.store(1);
  worker.join();

  EXPECT_EQ(deliveredAtReturn, kDeliveries) << "the drain ended while the producer delivered";
  EXPECT_GE(pollsAtReturn, 10u);
  EXPECT_EQ(log.Count(kAbortingHard), 0);
  EXPECT_FALSE(rig.watchdogFired);
  // The aborted request still wrote and gave back all it had gathered.
  EXPECT_EQ(rig.Released(), kDeliveries + 1);
  EXPECT_EQ(rig.fi().emptyPolls.load(), kvx::kNoWriteRequest);
  EXPECT_EQ(rig.ReleaseViolations(), 0);
}

// KVX_Close right after KVX_WriteRing: the request is posted, but the ring
// thread has not begun it yet, so emptyPolls still says 11111. The drain
// waits for the worker to begin it and for the producer to have stopped; the
// queued buffers are written, not dropped.
TEST(DrainWriteRing, WaitsForAPostedRequestThatHasNotBegun) {
  LogCapture log;
  RigOptions options;
  WriteRig rig(options);
  RingHandle handle(WriteRig::kNumber);
  std::vector<uint32_t> users;
  for (uint32_t i = 0; i < 3; ++i) users.push_back(rig.Queue(0, i * 1000, 1000, i));
  kvx::handles[kHandleIndex].request.store(1000);
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the thread wakes late
    rig.Run(1000, &WriteRig::request_, 60000);
  });
  kvx::DrainWriteRing(kHandleIndex);
  rig.fi().abortRequest.store(1);  // what the close does next
  worker.join();
  kvx::handles[kHandleIndex].request.store(0);
  EXPECT_EQ(log.Count(kAbortingHard), 0);
  EXPECT_FALSE(rig.watchdogFired);
  EXPECT_EQ(rig.Released(), 3u);
  for (uint32_t u : users) EXPECT_TRUE(rig.FileHolds(u));
}

struct NoWaitCase {
  const char* name;
  uint32_t flags;         // of the file instance
  uint32_t emptyPolls;    // as the worker left it
  bool open;              // the file instance
  uint32_t fileInstance;  // in the handle
};

const NoWaitCase kNoWaitCases[] = {
    {"WriteRingWithoutRequest", KVX_WR, kvx::kNoWriteRequest, true, WriteRig::kNumber},
    {"ReadRing", KVX_RD, 0, true, WriteRig::kNumber},
    {"FileInstanceNotOpen", KVX_WR, 0, false, WriteRig::kNumber},
    {"HandleWithoutFileInstance", KVX_WR, 0, true, 0},
};

class DrainWithoutRequest : public ::testing::TestWithParam<NoWaitCase> {};

// A drain that waited would end after ten seconds with the hard-abort
// message and would have restarted the count.
TEST_P(DrainWithoutRequest, DoesNotWaitAndChangesNothing) {
  const NoWaitCase& c = GetParam();
  LogCapture log;
  RigOptions options;
  WriteRig rig(options);
  rig.fi().flags = c.flags;
  rig.fi().emptyPolls.store(c.emptyPolls);
  if (!c.open) rig.fi().open.store(0);
  RingHandle handle(c.fileInstance);
  kvx::DrainWriteRing(kHandleIndex);
  EXPECT_EQ(rig.fi().emptyPolls.load(), c.emptyPolls);
  EXPECT_EQ(log.Count(kAbortingHard), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DrainWithoutRequest, ::testing::ValuesIn(kNoWaitCases),
                         [](const ::testing::TestParamInfo<NoWaitCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(DrainWriteRing, OutOfRangeHandleIndexIsIgnored) {
  LogCapture log;
  kvx::DrainWriteRing(kvx::kMaxHandles);
  EXPECT_EQ(log.Count(kAbortingHard), 0);
}

// Slow by nature: the drain's full ten seconds.
TEST(DrainWriteRing, GivesUpAfterItsWaitWithTheHardAbortMessage) {
  const kvxtest::ScopedStopWaits waits(kvxtest::kShortStopWaitMs);
  LogCapture log;
  RigOptions options;
  WriteRig rig(options);
  RingHandle handle(WriteRig::kNumber);
  // A request runs, but its worker does not poll (it is busy elsewhere).
  rig.fi().emptyPolls.store(3);
  const auto start = std::chrono::steady_clock::now();
  kvx::DrainWriteRing(kHandleIndex);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kvxtest::kShortStopWaitMs))
      << "the drain waited for the producer";
  EXPECT_EQ(log.Count(kAbortingHard), 1);
  EXPECT_EQ(rig.fi().emptyPolls.load(), 0u);  // the drain restarted the count
}

}  // namespace
}  // namespace wrtest
