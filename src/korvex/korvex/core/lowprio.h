// lowprio.h - the low-priority gate: the named event "KVX_LOW_PRIO", shared
// by every process that uses the library. Normal rings that run short of
// data close it; accesses of handles opened with Lop wait for it. Any thread,
// no lock: the event is the only shared state.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kvx {

constexpr uint32_t kLowPrioWaitMs = 300;

// Opens the event (signalled) unless it is open; the library's start, under
// csecFuncs.
void LowPrioOpen();
// Closes the event; the library's stop, under csecFuncs.
void LowPrioClose();
// The event while the library runs, else null.
platform::NamedEvent* LowPrioEvent();
// Closes the gate (resets the event) while the library runs: low-priority
// accesses wait until it is set again or their wait runs out.
void LowPrioCloseGate();
// Waits up to ms for the event (callers pass kLowPrioWaitMs); the first wait
// that runs out opens the gate for the others.
void LowPrioWait(uint32_t ms);

}  // namespace kvx
