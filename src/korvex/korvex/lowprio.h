// lowprio.h - low-priority arbitration between rings and the fill-state
// display.
#pragma once

#include <cstdint>

namespace kvx {

constexpr uint32_t kLowPrioWaitMs = 300;

// Waits up to ms for the "KVX_LOW_PRIO" event (callers pass 300).
void LowPrioWait(uint32_t ms);
// The level-10 listing of every ring's fill state (ring workers).
void ShowFillStates();

}  // namespace kvx
