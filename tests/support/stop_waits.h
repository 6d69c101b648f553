// stop_waits.h - shortens the library's close waits (a thread that does not
// end, a producer that does not stop) for one test, so that tests of those
// time-outs do not sit out the designed 10000 ms. For tests that link the
// library's internals (korvexu_static).
#pragma once

#include <cstdint>

#include "korvex/korvex/core/stopwaits.h"

namespace kvxtest {

// While it lives, a close waits waitMs for a thread and for a producer.
class ScopedStopWaits {
 public:
  explicit ScopedStopWaits(uint32_t waitMs) { kvx::SetStopWaitsForTesting(waitMs, waitMs); }
  ~ScopedStopWaits() { kvx::SetStopWaitsForTesting(0, 0); }
  ScopedStopWaits(const ScopedStopWaits&) = delete;
  ScopedStopWaits& operator=(const ScopedStopWaits&) = delete;
};

// While it lives, the library's stop waits waitMs (0 included) for the idle
// thread.
class ScopedIdleStopWait {
 public:
  explicit ScopedIdleStopWait(uint32_t waitMs) { kvx::SetIdleStopWaitForTesting(waitMs); }
  ~ScopedIdleStopWait() { kvx::SetIdleStopWaitForTesting(kvx::kDesignedIdleStopWaitMs); }
  ScopedIdleStopWait(const ScopedIdleStopWait&) = delete;
  ScopedIdleStopWait& operator=(const ScopedIdleStopWait&) = delete;
};

// Short enough to keep the suite fast, long enough for a loaded machine to
// let a thread that does end reach its end first.
constexpr uint32_t kShortStopWaitMs = 300;

}  // namespace kvxtest
