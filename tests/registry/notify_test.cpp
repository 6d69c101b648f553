// Notification callbacks through the exported interface: KVX_RegisterNotify,
// and their delivery as KVX_GetProvider sends notification 3 (which needs no
// started library). Every test removes the callbacks it registered.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "korvex.h"
#include "log_capture.h"

namespace {

using regtest::LogCapture;

// The calls the callbacks received, in order: which callback and its value.
struct Call {
  int callback;
  uintptr_t userValue;
};
// The callbacks are plain functions with no object behind them, so they report through this
// global. It keeps its contents until a test or SetUp clears it.
std::vector<Call> calls;

// Other notification codes are ignored, so the expected lists count provider notifications alone.
int32_t First(uint32_t code, uintptr_t userValue, uintptr_t /*payload*/) {
  if (code == KVX_NOTIFY_PROVIDERS) calls.push_back({1, userValue});
  return 0;
}
int32_t Second(uint32_t code, uintptr_t userValue, uintptr_t /*payload*/) {
  if (code == KVX_NOTIFY_PROVIDERS) calls.push_back({2, userValue});
  return 0;
}
// The call is recorded before the throw, so a test can tell that the callback ran. There is no
// filter on the code here.
int32_t ThrowsStd(uint32_t /*code*/, uintptr_t userValue, uintptr_t /*payload*/) {
  calls.push_back({3, userValue});
  throw std::runtime_error("host callback failed");
}
// An int is not a std::exception, so a sender that caught only that type would let this one
// through.
int32_t ThrowsInt(uint32_t /*code*/, uintptr_t userValue, uintptr_t /*payload*/) {
  calls.push_back({4, userValue});
  throw 42;
}
// Only its address matters, as a callback the table does not hold.
int32_t NeverRegistered(uint32_t, uintptr_t, uintptr_t) { return 0; }

// Comparing vectors of Call in EXPECT_EQ needs this operator.
bool operator==(const Call& a, const Call& b) {
  return a.callback == b.callback && a.userValue == b.userValue;
}
// GoogleTest finds this by argument-dependent lookup and prints {1,10} in a failure instead of raw
// bytes.
void PrintTo(const Call& c, std::ostream* os) {
  *os << "{" << c.callback << "," << c.userValue << "}";
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override { calls.clear(); }
  void TearDown() override {
    // A third argument of 1 removes and 0 registers. Removing an absent callback succeeds, so the
    // four can be removed without knowing which a test used. The table outlives the fixture, and a
    // callback left in it would be called in later tests.
    for (NotifyProc p : {&First, &Second, &ThrowsStd, &ThrowsInt}) KVX_RegisterNotify(p, 0, 1);
  }
  // Sends notification 3 once.
  static void Send() {
    // The set is only a place for the output; the call is made for the notification it sends.
    ProviderSet set;
    KVX_GetProvider(ProviderId{}, ProviderId{}, ProviderId{}, ProviderId{}, &set, 0);
  }
};

TEST_F(NotifyTest, SameCallbackTwiceIsCalledTwiceAndOneRemovalClearsBoth) {
  ASSERT_EQ(0, KVX_RegisterNotify(&First, 10, 0));
  ASSERT_EQ(0, KVX_RegisterNotify(&Second, 20, 0));
  ASSERT_EQ(0, KVX_RegisterNotify(&First, 11, 0));
  Send();
  EXPECT_EQ((std::vector<Call>{{1, 10}, {2, 20}, {1, 11}}), calls);

  // Removal goes by the callback alone: the value 0 matches neither 10 nor 11, yet both entries
  // go.
  EXPECT_EQ(0, KVX_RegisterNotify(&First, 0, 1));
  calls.clear();
  Send();
  EXPECT_EQ((std::vector<Call>{{2, 20}}), calls);
}

TEST_F(NotifyTest, RemovingAnUnknownCallbackSucceedsAndChangesNothing) {
  ASSERT_EQ(0, KVX_RegisterNotify(&First, 1, 0));
  EXPECT_EQ(0, KVX_RegisterNotify(&NeverRegistered, 0, 1));
  Send();
  EXPECT_EQ((std::vector<Call>{{1, 1}}), calls);
}

TEST_F(NotifyTest, FreedSlotIsTheFirstTheNextRegistrationTakes) {
  ASSERT_EQ(0, KVX_RegisterNotify(&First, 1, 0));
  ASSERT_EQ(0, KVX_RegisterNotify(&Second, 2, 0));
  ASSERT_EQ(0, KVX_RegisterNotify(&ThrowsInt, 3, 0));
  // Slots 1 and 2 are freed while First keeps slot 0. ThrowsInt is gone before Send, so it only
  // served to hold a slot.
  ASSERT_EQ(0, KVX_RegisterNotify(&Second, 0, 1));
  ASSERT_EQ(0, KVX_RegisterNotify(&ThrowsInt, 0, 1));
  ASSERT_EQ(0, KVX_RegisterNotify(&Second, 4, 0));
  ASSERT_EQ(0, KVX_RegisterNotify(&First, 5, 0));
  // Delivery runs from slot 0 up: slot 1 got Second again, slot 2 First.
  Send();
  EXPECT_EQ((std::vector<Call>{{1, 1}, {2, 4}, {1, 5}}), calls);
}

TEST_F(NotifyTest, FullTableRefusesTheNextCallbackAndKeepsCallingTheOthers) {
  // The table takes 200 entries, so this loop succeeds only if earlier tests left it empty. The
  // index as user value later shows which slot made each call.
  for (uintptr_t i = 0; i < 200; ++i) ASSERT_EQ(0, KVX_RegisterNotify(&First, i, 0)) << i;
  LogCapture log;
  EXPECT_EQ(-1, KVX_RegisterNotify(&Second, 999, 0));
  EXPECT_EQ(1, log.Count(1, L"KVX: too many notifies registered!\n"));

  Send();
  // The size is asserted first because the loop below indexes calls up to 199.
  ASSERT_EQ(200u, calls.size());
  for (uintptr_t i = 0; i < 200; ++i) EXPECT_EQ((Call{1, i}), calls[i]);
}

TEST_F(NotifyTest, ThrowingCallbackIsLoggedOncePerNotificationAndLaterSlotsStillRun) {
  ASSERT_EQ(0, KVX_RegisterNotify(&First, 1, 0));
  ASSERT_EQ(0, KVX_RegisterNotify(&ThrowsStd, 2, 0));
  ASSERT_EQ(0, KVX_RegisterNotify(&ThrowsInt, 3, 0));
  // Second sits behind both throwing callbacks, so its call shows that delivery goes on after each
  // exception.
  ASSERT_EQ(0, KVX_RegisterNotify(&Second, 4, 0));
  LogCapture log;
  ProviderSet set;
  // This call sends the first notification itself, and the Send below the second, which is why the
  // expected calls appear twice.
  EXPECT_EQ(0, KVX_GetProvider(ProviderId{}, ProviderId{}, ProviderId{}, ProviderId{}, &set, 0))
      << "a callback cannot make the sending call fail";
  Send();
  const std::vector<Call> once = {{1, 1}, {3, 2}, {4, 3}, {2, 4}};
  std::vector<Call> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(twice, calls);
  // Two throwing callbacks in two notifications give four messages; the total of four below shows
  // that nothing else was logged.
  EXPECT_EQ(4, log.Count(0, L"KVX: Notify call caused exception!\n"));
  EXPECT_EQ(4u, log.messages().size());
}

}  // namespace
