// failing_calls_test.cpp - the k-th-call wrapper of the test support: it
// passes calls and results on, counts over every record that shares a plan,
// fails exactly the chosen call, and leaves absent operations absent.
#include "support/failing_calls.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int ioCalls = 0;
int memCalls = 0;

KVX_INST IoOpen(const wchar_t*, uint32_t, uint32_t ioOption) {
  ++ioCalls;
  return 100 + ioOption;
}
int32_t IoRead(KVX_INST inst, void*, uint32_t length) {
  ++ioCalls;
  return static_cast<int32_t>(inst + length);
}
KVX_INST MemOpen(uint32_t size, uint32_t) {
  ++memCalls;
  return size;
}
int32_t MemClose(KVX_INST) {
  ++memCalls;
  return 0;
}

TEST(FailingCalls, FailsTheChosenCallOverEveryRecordOfThePlan) {
  IoProvider io{};
  io.Open = IoOpen;
  io.Read = IoRead;
  MemProvider mem{};
  mem.Open = MemOpen;
  mem.Close = MemClose;
  kvxtest::FaultPlan plan;
  const IoProvider wio = kvxtest::WrapFailing(io, &plan);
  const MemProvider wmem = kvxtest::WrapFailing(mem, &plan);
  EXPECT_EQ(wio.Write, nullptr) << "an operation the provider lacks stays absent";
  EXPECT_EQ(wmem.GetInfo, nullptr);

  struct Case {
    uint32_t failCall;
    KVX_INST ioOpen;
    int32_t read;
    KVX_INST memOpen;
    int32_t memClose;
    const char* failed;
  } cases[] = {
      {0, 107, 12, 64, 0, nullptr},
      {1, 0, 12, 64, 0, "Open"},
      {2, 107, kvxtest::kInjectedFailure, 64, 0, "Read"},
      {3, 107, 12, 0, 0, "Open"},
      {4, 107, 12, 64, kvxtest::kInjectedFailure, "Close"},
      {5, 107, 12, 64, 0, nullptr},
  };
  for (const Case& c : cases) {
    plan.Reset(c.failCall);
    ioCalls = 0;
    memCalls = 0;
    EXPECT_EQ(wio.Open(L"/f", 0, 7), c.ioOpen) << c.failCall;
    EXPECT_EQ(wio.Read(5, nullptr, 7), c.read) << c.failCall;
    EXPECT_EQ(wmem.Open(64, 0), c.memOpen) << c.failCall;
    EXPECT_EQ(wmem.Close(64), c.memClose) << c.failCall;
    EXPECT_EQ(plan.calls.load(), 4u);
    EXPECT_EQ(plan.fired.load(), c.failed != nullptr) << c.failCall;
    if (c.failed != nullptr) {
      EXPECT_EQ(std::string(plan.firedOp.load()), c.failed);
    }
    // A failed call never reached the provider, but a failed Close did.
    const bool reached = c.failed == nullptr || std::string(c.failed) == "Close";
    EXPECT_EQ(ioCalls + memCalls, reached ? 4 : 3) << c.failCall;
  }
}

}  // namespace
