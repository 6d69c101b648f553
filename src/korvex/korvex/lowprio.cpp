// lowprio.cpp - the low-priority wait: accesses of handles opened with Lop
// give way, at most for the given time, to normal rings that closed the
// "KVX_LOW_PRIO" event. Any thread, no lock: the event is the only shared
// state. (The fill-state display lives in fillstate.cpp.)
#include "lowprio.h"

#include "common.h"
#include "lifecycle.h"
#include "platform/platform.h"

namespace kvx {

void LowPrioWait(uint32_t ms) {
  platform::NamedEvent* event = LowPrioEvent();
  if (event == nullptr) return;
  if (platform::NamedEventWait(event, ms) == platform::kWaitTimeout) {
    // The first access whose wait runs out opens the gate for the others.
    platform::NamedEventSet(event);
    wPrintf(kLogModule, 7, L"KVX: low prio access was blocked for %ld ms\n",
            static_cast<int32_t>(ms));
  }
}

}  // namespace kvx
