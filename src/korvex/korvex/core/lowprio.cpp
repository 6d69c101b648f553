// lowprio.cpp - the low-priority gate (lowprio.h): accesses of handles opened
// with Lop give way, at most for the given time, to normal rings that closed
// the "KVX_LOW_PRIO" event. Any thread, no lock: the event is the only shared
// state. (The fill-state display lives in ring/fill_display.cpp.)
#include "core/lowprio.h"

#include <atomic>

#include "core/common.h"

namespace kvx {

namespace {

// The event while the library runs. Written under csecFuncs at start and
// stop; read by the low-priority waits of API and ring threads without a
// lock. Release on store / acquire on load so that a reader that sees the
// pointer sees the opened event behind it.
std::atomic<platform::NamedEvent*> lowPrioEvent{nullptr};

}  // namespace

void LowPrioOpen() {
  if (lowPrioEvent.load(std::memory_order_relaxed) == nullptr)
    lowPrioEvent.store(platform::NamedEventOpen(L"KVX_LOW_PRIO", true), std::memory_order_release);
}

void LowPrioClose() {
  platform::NamedEvent* event = lowPrioEvent.exchange(nullptr, std::memory_order_acq_rel);
  if (event != nullptr) platform::NamedEventClose(event);
}

platform::NamedEvent* LowPrioEvent() { return lowPrioEvent.load(std::memory_order_acquire); }

void LowPrioCloseGate() {
  if (platform::NamedEvent* gate = LowPrioEvent()) platform::NamedEventReset(gate);
}

void LowPrioWait(uint32_t ms) {
  platform::NamedEvent* event = LowPrioEvent();
  if (event == nullptr) return;
  if (platform::NamedEventWait(event, ms) == platform::kWaitTimeout) {
    platform::NamedEventSet(event);
    wPrintf(kLogModule, 7, L"KVX: low prio access was blocked for %ld ms\n",
            static_cast<int32_t>(ms));
  }
}

}  // namespace kvx
