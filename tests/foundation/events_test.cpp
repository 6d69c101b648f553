// events_test.cpp - unnamed events across threads, waiting on any of up to
// twenty, and the named event shared between processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using platform::Event;
using platform::kInfinite;
using platform::kWaitFailed;
using platform::kWaitTimeout;

// Events that close themselves.
class Events {
 public:
  explicit Events(size_t count) {
    for (size_t i = 0; i < count; ++i) events_.push_back(platform::EventCreate(false));
  }
  ~Events() {
    for (Event e : events_) platform::EventClose(e);
  }
  Event operator[](size_t i) const { return events_[i]; }
  const Event* data() const { return events_.data(); }
  size_t size() const { return events_.size(); }

 private:
  std::vector<Event> events_;
};

TEST(Event, ManualResetStates) {
  Event on = platform::EventCreate(true);
  Event off = platform::EventCreate(false);
  ASSERT_GT(on, 0);
  ASSERT_GT(off, 0);
  EXPECT_TRUE(platform::EventIsSet(on));
  EXPECT_FALSE(platform::EventIsSet(off));
  EXPECT_EQ(platform::EventWait(off, 20), kWaitTimeout);

  // Set twice, waited on twice: it stays signalled until one reset clears it.
  EXPECT_TRUE(platform::EventSet(off));
  EXPECT_TRUE(platform::EventSet(off));
  EXPECT_EQ(platform::EventWait(off, 0), 0);
  EXPECT_EQ(platform::EventWait(off, kInfinite), 0);
  EXPECT_TRUE(platform::EventReset(off));
  EXPECT_FALSE(platform::EventIsSet(off));
  EXPECT_TRUE(platform::EventReset(off));  // resetting a clear event is fine
  EXPECT_FALSE(platform::EventIsSet(off));

  platform::EventClose(on);
  platform::EventClose(off);
}

TEST(Event, WaitOnAClosedOrInvalidEventFails) {
  Event e = platform::EventCreate(false);
  platform::EventClose(e);
  EXPECT_EQ(platform::EventWait(e, 10), kWaitFailed);
  EXPECT_EQ(platform::EventWait(0, 10), kWaitFailed);
  EXPECT_FALSE(platform::EventSet(0));
}

TEST(Event, CrossThreadSetAndWait) {
  Events e(2);
  std::thread worker([&] {
    // Waits without limit for the request, answers on the second event.
    if (platform::EventWait(e[0], kInfinite) == 0) platform::EventSet(e[1]);
  });
  EXPECT_FALSE(platform::EventIsSet(e[1]));
  EXPECT_TRUE(platform::EventSet(e[0]));
  EXPECT_EQ(platform::EventWait(e[1], kInfinite), 0);
  worker.join();
}

TEST(Event, SignalledReportsEverySetEventAtOnceWithoutClearing) {
  Events e(platform::kMaxWaitEvents);
  const uint32_t n = static_cast<uint32_t>(e.size());
  EXPECT_EQ(platform::EventsSignalled(e.data(), n), 0u);
  for (uint32_t i : {0u, 3u, 19u}) platform::EventSet(e[i]);
  const uint32_t expected = 1u << 0 | 1u << 3 | 1u << 19;
  EXPECT_EQ(platform::EventsSignalled(e.data(), n), expected);
  EXPECT_EQ(platform::EventsSignalled(e.data(), n), expected);           // not consumed
  EXPECT_EQ(platform::EventsSignalled(e.data(), 4), 1u << 0 | 1u << 3);  // only the first count
  platform::EventReset(e[3]);
  EXPECT_EQ(platform::EventsSignalled(e.data(), n), 1u << 0 | 1u << 19);
  EXPECT_EQ(platform::EventsSignalled(e.data(), 0), 0u);
  EXPECT_EQ(platform::EventsSignalled(nullptr, n), 0u);
}

TEST(Event, WaitAnyReportsTheLowestSignalled) {
  Events e(platform::kMaxWaitEvents);
  const uint32_t n = static_cast<uint32_t>(e.size());
  EXPECT_EQ(platform::EventWaitAny(e.data(), n, 20), kWaitTimeout);

  platform::EventSet(e[19]);
  EXPECT_EQ(platform::EventWaitAny(e.data(), n, 0), 19);
  platform::EventSet(e[7]);
  platform::EventSet(e[3]);
  EXPECT_EQ(platform::EventWaitAny(e.data(), n, kInfinite), 3);
  EXPECT_EQ(platform::EventWaitAny(e.data(), n, 0), 3);  // not consumed
  platform::EventReset(e[3]);
  EXPECT_EQ(platform::EventWaitAny(e.data(), n, 0), 7);
  platform::EventReset(e[7]);
  platform::EventReset(e[19]);
  EXPECT_EQ(platform::EventWaitAny(e.data(), n, 10), kWaitTimeout);
  // Only the first count events take part.
  platform::EventSet(e[5]);
  EXPECT_EQ(platform::EventWaitAny(e.data(), 5, 10), kWaitTimeout);
  EXPECT_EQ(platform::EventWaitAny(e.data(), 6, 10), 5);
}

TEST(Event, WaitAnyWakesOnASetFromAnotherThread) {
  Events e(4);
  std::thread setter([&] { platform::EventSet(e[2]); });
  EXPECT_EQ(platform::EventWaitAny(e.data(), 4, kInfinite), 2);
  setter.join();
}

TEST(Event, WaitAnyRefusesBadCounts) {
  Events e(platform::kMaxWaitEvents + 1);
  EXPECT_EQ(platform::EventWaitAny(e.data(), 0, 0), kWaitFailed);
  EXPECT_EQ(platform::EventWaitAny(e.data(), platform::kMaxWaitEvents + 1, 0), kWaitFailed);
  EXPECT_EQ(platform::EventWaitAny(nullptr, 1, 0), kWaitFailed);
}

// ---------------------------------------------------------------------------
// Named events
// ---------------------------------------------------------------------------

// A name of its own for each test, and removal of the shared object after it.
class NamedEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = L"KVX_TEST_" + std::to_wstring(getpid()) + L"_" +
            std::to_wstring(reinterpret_cast<uintptr_t>(this) & 0xFFFF);
    std::string narrow(name_.begin(), name_.end());
    shmPath_ = "/dev/shm/" + narrow + "." + std::to_string(geteuid());
  }
  void TearDown() override { unlink(shmPath_.c_str()); }

  std::wstring name_;
  std::string shmPath_;
};

TEST_F(NamedEventTest, SignalledAtCreationOnlyWhenNew) {
  platform::NamedEvent* first = platform::NamedEventOpen(name_.c_str(), true);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(platform::NamedEventIsSet(first));

  // Owned by this user alone.
  struct stat st;
  ASSERT_EQ(stat(shmPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());

  // An existing object keeps its state whatever the opener asks for.
  EXPECT_TRUE(platform::NamedEventReset(first));
  platform::NamedEvent* second = platform::NamedEventOpen(name_.c_str(), true);
  ASSERT_NE(second, nullptr);
  EXPECT_FALSE(platform::NamedEventIsSet(second));
  EXPECT_EQ(platform::NamedEventWait(second, 20), kWaitTimeout);

  // Both views share the word.
  EXPECT_TRUE(platform::NamedEventSet(second));
  EXPECT_TRUE(platform::NamedEventIsSet(first));
  EXPECT_EQ(platform::NamedEventWait(first, kInfinite), 0);
  platform::NamedEventClose(second);
  platform::NamedEventClose(first);

  // With the last holder gone the event is gone: the next opener creates it
  // afresh, whatever state it was left in.
  platform::NamedEvent* third = platform::NamedEventOpen(name_.c_str(), false);
  ASSERT_NE(third, nullptr);
  EXPECT_FALSE(platform::NamedEventIsSet(third));
  platform::NamedEventClose(third);
  platform::NamedEvent* fourth = platform::NamedEventOpen(name_.c_str(), true);
  ASSERT_NE(fourth, nullptr);
  EXPECT_TRUE(platform::NamedEventIsSet(fourth));
  platform::NamedEventClose(fourth);
}

// A process that reset the event and ended without closing it does not leave
// later openers with a stale state; while it still runs, it is a holder.
TEST_F(NamedEventTest, AnEventLeftByAnEndedProcessStartsAfresh) {
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::NamedEvent* e = platform::NamedEventOpen(name_.c_str(), true);
    if (e == nullptr || !platform::NamedEventReset(e)) _exit(1);
    char c = 1;
    if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(2);
    _exit(0);  // ends without closing
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // The child holds it: this open shares its state.
  platform::NamedEvent* shared = platform::NamedEventOpen(name_.c_str(), true);
  ASSERT_NE(shared, nullptr);
  EXPECT_FALSE(platform::NamedEventIsSet(shared));
  platform::NamedEventClose(shared);

  ASSERT_EQ(write(release[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

  platform::NamedEvent* fresh = platform::NamedEventOpen(name_.c_str(), true);
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(platform::NamedEventIsSet(fresh));
  platform::NamedEventClose(fresh);
}

TEST_F(NamedEventTest, NewObjectNotSignalledWhenAskedSo) {
  platform::NamedEvent* e = platform::NamedEventOpen(name_.c_str(), false);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(platform::NamedEventIsSet(e));
  platform::NamedEventClose(e);
}

TEST_F(NamedEventTest, RefusesAnEmptyName) {
  EXPECT_EQ(platform::NamedEventOpen(L"", true), nullptr);
  EXPECT_EQ(platform::NamedEventOpen(nullptr, true), nullptr);
}

// The child opens the event the parent created, reports that it saw it
// clear, and waits without limit; the parent's set wakes it.
TEST_F(NamedEventTest, SetInOneProcessWakesAWaiterInAnother) {
  platform::NamedEvent* parent = platform::NamedEventOpen(name_.c_str(), false);
  ASSERT_NE(parent, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    platform::NamedEvent* e = platform::NamedEventOpen(name_.c_str(), true);
    char seenClear = (e != nullptr && !platform::NamedEventIsSet(e)) ? 1 : 0;
    if (write(ready[1], &seenClear, 1) != 1) _exit(3);
    if (e == nullptr) _exit(2);
    int r = platform::NamedEventWait(e, kInfinite);
    // The child clears it again to show the parent that it ran.
    platform::NamedEventReset(e);
    _exit(r == 0 && seenClear ? 0 : 1);
  }
  close(ready[1]);
  char seenClear = 0;
  ASSERT_EQ(read(ready[0], &seenClear, 1), 1);
  close(ready[0]);
  EXPECT_EQ(seenClear, 1);
  EXPECT_TRUE(platform::NamedEventSet(parent));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(platform::NamedEventIsSet(parent));
  platform::NamedEventClose(parent);
}

}  // namespace
