// threads_test.cpp - starting threads, timed joins, priorities and closing a
// handle of a thread that goes on running.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>

#include "korvex.h"
#include "platform/platform.h"

namespace {

using platform::kInfinite;

// Shared with a test thread: it records its id, waits for release and
// signals its end.
struct Gate {
  platform::Event release = platform::EventCreate(false);
  platform::Event finished = platform::EventCreate(false);
  std::atomic<uint32_t> ownId{0};
  ~Gate() {
    platform::EventClose(release);
    platform::EventClose(finished);
  }
};

uint32_t GatedThread(void* parameter) {
  auto* gate = static_cast<Gate*>(parameter);
  gate->ownId.store(platform::CurrentThreadId());
  platform::EventWait(gate->release, kInfinite);
  platform::EventSet(gate->finished);
  return 0;
}

TEST(Thread, StartPublishesTheKernelId) {
  Gate gate;
  uint32_t id = 0;
  platform::Thread* t = platform::ThreadStart(GatedThread, &gate, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, platform::CurrentThreadId());
  platform::EventSet(gate.release);
  ASSERT_TRUE(platform::ThreadJoin(t, kInfinite));
  EXPECT_EQ(gate.ownId.load(), id);
  platform::ThreadClose(t);
}

TEST(Thread, TimedJoinOfAThreadThatHasNotEnded) {
  Gate gate;
  platform::Thread* t = platform::ThreadStart(GatedThread, &gate, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(platform::ThreadJoin(t, 0));
  EXPECT_FALSE(platform::ThreadJoin(t, 30));
  EXPECT_FALSE(platform::EventIsSet(gate.finished));

  platform::EventSet(gate.release);
  EXPECT_TRUE(platform::ThreadJoin(t, kInfinite));
  // Joining again after the end answers at once.
  EXPECT_TRUE(platform::ThreadJoin(t, 0));
  EXPECT_TRUE(platform::ThreadJoin(t, kInfinite));
  platform::ThreadClose(t);
}

TEST(Thread, JoinWithTimeOutAfterTheThreadEnded) {
  Gate gate;
  platform::EventSet(gate.release);
  platform::Thread* t = platform::ThreadStart(GatedThread, &gate, nullptr);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(platform::EventWait(gate.finished, kInfinite), 0);
  EXPECT_TRUE(platform::ThreadJoin(t, 5000));
  platform::ThreadClose(t);
}

TEST(Thread, PriorityChangesAndRefusals) {
  Gate gate;
  uint32_t id = 0;
  platform::Thread* t = platform::ThreadStart(GatedThread, &gate, &id);
  ASSERT_NE(t, nullptr);
  const pid_t tid = static_cast<pid_t>(id);

  auto niceOf = [tid] { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); };

  const int callerNice = getpriority(PRIO_PROCESS, 0);

  // Lowering needs no privilege.
  EXPECT_TRUE(platform::ThreadSetPriority(t, KVX_PRIORITY_BELOW_NORMAL));
  EXPECT_EQ(niceOf(), 5);
  EXPECT_TRUE(platform::ThreadSetPriority(t, KVX_PRIORITY_LOWEST));
  EXPECT_EQ(niceOf(), 10);
  // Only this thread changed, not the calling one.
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), callerNice);

  EXPECT_TRUE(platform::ThreadSetPriority(t, KVX_PRIORITY_IDLE));
  EXPECT_EQ(sched_getscheduler(tid), SCHED_IDLE);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);

  for (int32_t unknown : {-16, -3, 3, 14, 16, 100}) {
    SCOPED_TRACE(unknown);
    EXPECT_FALSE(platform::ThreadSetPriority(t, unknown));
  }
  EXPECT_EQ(sched_getscheduler(tid), SCHED_IDLE);

  // Leaving the idle class and raising may be refused without privilege
  // (RLIMIT_NICE, CAP_SYS_NICE); the answer tells which happened.
  if (platform::ThreadSetPriority(t, KVX_PRIORITY_LOWEST)) {
    EXPECT_EQ(sched_getscheduler(tid), SCHED_OTHER);
    EXPECT_EQ(niceOf(), 10);
  } else {
    EXPECT_EQ(sched_getscheduler(tid), SCHED_IDLE);
  }
  const int before = niceOf();
  const bool raised = platform::ThreadSetPriority(t, KVX_PRIORITY_HIGHEST);
  EXPECT_EQ(niceOf(), raised ? -10 : before);
  if (raised) {
    EXPECT_TRUE(platform::ThreadSetPriority(t, KVX_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(niceOf(), -15);
    EXPECT_TRUE(platform::ThreadSetPriority(t, KVX_PRIORITY_ABOVE_NORMAL));
    EXPECT_EQ(niceOf(), -5);
    EXPECT_TRUE(platform::ThreadSetPriority(t, KVX_PRIORITY_NORMAL));
    EXPECT_EQ(niceOf(), 0);
  }

  platform::EventSet(gate.release);
  ASSERT_TRUE(platform::ThreadJoin(t, kInfinite));
  // A thread that has ended is not changed.
  EXPECT_FALSE(platform::ThreadSetPriority(t, KVX_PRIORITY_NORMAL));
  platform::ThreadClose(t);
}

// Closing the handle of a running thread lets it run on; it frees its own
// bookkeeping when it ends (the sanitizer build checks that nothing leaks).
TEST(Thread, CloseWhileRunning) {
  Gate gate;
  platform::Thread* t = platform::ThreadStart(GatedThread, &gate, nullptr);
  ASSERT_NE(t, nullptr);
  platform::ThreadClose(t);
  EXPECT_FALSE(platform::EventIsSet(gate.finished));
  platform::EventSet(gate.release);
  // The routine touches nothing of gate after it set finished.
  EXPECT_EQ(platform::EventWait(gate.finished, kInfinite), 0);
}

TEST(Thread, StartRefusesANullRoutine) {
  EXPECT_EQ(platform::ThreadStart(nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
