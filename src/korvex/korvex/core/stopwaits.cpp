// stopwaits.cpp - the close's waits for threads and producers (stopwaits.h).
// Relaxed atomics: each wait reads its value once and orders nothing else.
#include "core/stopwaits.h"

#include <atomic>

namespace kvx {

namespace {

std::atomic<uint32_t> threadStopWaitMs{kDesignedStopWaitMs};
std::atomic<uint32_t> drainWaitMs{kDesignedStopWaitMs};
std::atomic<uint32_t> idleStopWaitMs{kDesignedIdleStopWaitMs};

}  // namespace

uint32_t ThreadStopWaitMs() { return threadStopWaitMs.load(std::memory_order_relaxed); }

uint32_t DrainWaitMs() { return drainWaitMs.load(std::memory_order_relaxed); }

void SetStopWaitsForTesting(uint32_t threadStopMs, uint32_t drainMs) {
  threadStopWaitMs.store(threadStopMs != 0 ? threadStopMs : kDesignedStopWaitMs,
                         std::memory_order_relaxed);
  drainWaitMs.store(drainMs != 0 ? drainMs : kDesignedStopWaitMs, std::memory_order_relaxed);
}

uint32_t IdleStopWaitMs() { return idleStopWaitMs.load(std::memory_order_relaxed); }

void SetIdleStopWaitForTesting(uint32_t ms) { idleStopWaitMs.store(ms, std::memory_order_relaxed); }

}  // namespace kvx
