// notify.h - the host's notification callbacks.
// RegisterNotify and Notify take no lock; the senders of codes 1 and 2 hold
// csecFuncs.
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

constexpr uint32_t kNotifySlots = 200;

// KVX_RegisterNotify.
int32_t RegisterNotify(NotifyProc callback, uintptr_t userValue, uint32_t remove);
// Calls every registered callback with code and payload, each under an
// exception guard.
void Notify(uint32_t code, uintptr_t payload);

}  // namespace kvx
