// notify.cpp - the table of the host's notification callbacks, their
// registration (KVX_RegisterNotify) and their delivery (Notify). No lock of
// its own: hosts register from their threads, and the senders deliver from
// theirs (codes 1 and 2 under csecFuncs, code 3 without a lock).
#include "core/notify.h"

#include <atomic>

#include "core/common.h"

namespace kvx {

namespace {

// One registered callback. A slot is free while callback is null.
struct NotifyEntry {
  // Written by RegisterNotify, read by Notify on any thread without a lock.
  // Release on store / acquire on load: a delivery that sees the callback
  // also sees the userValue stored before it.
  std::atomic<NotifyProc> callback;
  // Written by RegisterNotify before the callback is published; left as it
  // was when the callback is removed. Relaxed: ordered by callback.
  std::atomic<uintptr_t> userValue;
};

// The notification table: zero at load, searched from slot 0, never grown.
// A delivery on another thread may or may not see a registration or a
// removal made while it runs. Two registrations made at the same time on
// different threads may pick the same free slot; hosts that register from
// several threads at once must serialise their registrations themselves.
NotifyEntry notifyTable[kNotifySlots];

}  // namespace

int32_t RegisterNotify(NotifyProc callback, uintptr_t userValue, uint32_t remove) {
  if (remove != 0) {
    for (NotifyEntry& entry : notifyTable) {
      // Relaxed: the removal publishes nothing; a delivery either still
      // calls the callback once more or no longer sees it.
      if (entry.callback.load(std::memory_order_relaxed) == callback)
        entry.callback.store(nullptr, std::memory_order_relaxed);
    }
    return KVX_OK;
  }
  for (NotifyEntry& entry : notifyTable) {
    if (entry.callback.load(std::memory_order_relaxed) == nullptr) {
      entry.userValue.store(userValue, std::memory_order_relaxed);
      // Release: makes the userValue above visible to the delivery that
      // loads this callback.
      entry.callback.store(callback, std::memory_order_release);
      return KVX_OK;
    }
  }
  wPrintf(kLogModule, 1, L"KVX: too many notifies registered!\n");
  return KVX_ERR_FAILED;
}

void Notify(uint32_t code, uintptr_t payload) {
  for (NotifyEntry& entry : notifyTable) {
    // Acquire: pairs with the release in RegisterNotify, so userValue is the
    // one registered with this callback.
    const NotifyProc callback = entry.callback.load(std::memory_order_acquire);
    if (callback == nullptr) continue;
    const uintptr_t userValue = entry.userValue.load(std::memory_order_relaxed);
    try {
      callback(code, userValue, payload);
    } catch (...) {
      // A callback cannot make the sending call fail: log and go on.
      wPrintf(kLogModule, 0, L"KVX: Notify call caused exception!\n");
    }
  }
}

void NotifyOpen(const wchar_t* path, uint32_t* flags, ProviderId* ids, RingOptions* options) {
  OpenNotifyPayload payload{};
  payload.path = path;
  payload.flags = flags;
  payload.providerIds = ids;
  payload.options = options;
  Notify(KVX_NOTIFY_OPEN, reinterpret_cast<uintptr_t>(&payload));
}

}  // namespace kvx
