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
// Sends KVX_NOTIFY_OPEN for an open call: callbacks may change *flags, the
// four identifiers at ids (FORMAT, IO, MEM, COM) and the call's copy of its
// options before the call goes on with them.
void NotifyOpen(const wchar_t* path, uint32_t* flags, ProviderId* ids, RingOptions* options);

}  // namespace kvx
