// stopwaits.h - how long a close waits for a ring or loader thread to end,
// and for a write ring's producer to stop delivering before the close aborts
// the request; and how long the stop waits for the idle thread. Both are 10000 ms as the library is
// designed; the tests of its internals shorten them through SetStopWaitsForTesting so that the
// suite does not sit out real time-outs. Any thread; hosts cannot change them.
#pragma once

#include <cstdint>

namespace kvx {

constexpr uint32_t kDesignedStopWaitMs = 10000;

// The wait of a close for a ring or loader thread to end.
uint32_t ThreadStopWaitMs();
// The longest a write ring's close waits for its producer to stop.
uint32_t DrainWaitMs();
// Sets both waits; 0 restores the designed value of that wait. For tests of
// the library's internals only.
void SetStopWaitsForTesting(uint32_t threadStopMs, uint32_t drainMs);

// The wait of the library's stop for its idle thread: 2000 ms as designed. A
// thread that does not end in time ends by itself later (its stop flag is
// its own).
constexpr uint32_t kDesignedIdleStopWaitMs = 2000;
uint32_t IdleStopWaitMs();
// Sets it, 0 included (the stop then gives up at once); tests of the
// library's internals only, which restore kDesignedIdleStopWaitMs.
void SetIdleStopWaitForTesting(uint32_t ms);

}  // namespace kvx
