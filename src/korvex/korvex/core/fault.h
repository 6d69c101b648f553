// fault.h - the fault-injection seam of the provider-call wrappers
// (providers.h), for tests: a plan makes the k-th call of one operation (or
// every call from the k-th on) fail with a chosen code, or makes the k-th
// asynchronous read or write complete with a late error, as an IO provider
// that signals the request's event and reports the failure on the
// instance's next call. Without a plan the wrappers pay one load.
//
// A test installs a plan before it starts the calls it wants to count and
// removes it after they ended; the counters are shared by every thread that
// calls providers.
#pragma once

#include <atomic>
#include <cstdint>

#include "korvex.h"

namespace kvx {

// The operations a plan counts, one per wrapper of providers.h.
enum class FaultOp : uint32_t {
  kIoOpen,
  kIoClose,
  kIoRead,
  kIoWrite,
  kIoSeek,
  kIoGetPosition,
  kIoGetInfo,
  kIoReadAsync,
  kIoWriteAsync,
  kIoReopen,
  kFormatOpen,
  kFormatClose,
  kFormatGetObjects,
  kFormatPutObjects,
  kFormatGetInfo,
  kFormatReopen,
  kMemOpen,
  kMemClose,
  kMemGetInfo,
  kComOpen,
  kComClose,
  kComReset,
  kComAddBuffer,
  kCount
};
constexpr uint32_t kFaultOps = static_cast<uint32_t>(FaultOp::kCount);

// How the chosen call fails.
enum class FaultMode : uint32_t {
  kOnce,      // the k-th call only
  kFromKOn,   // the k-th call and every later one
  kLateAsync  // ReadAsync/WriteAsync: the k-th request is not started, its
              // event is signalled, and the instance's next call (Read, Write,
              // ReadAsync, WriteAsync or Close) returns the code
};

constexpr uint32_t kMaxLateFaults = 8;

struct FaultPlan {
  // What to fail. provider: only calls through this record count (null:
  // every record of the operation's kind, the adaptor's included).
  FaultOp op = FaultOp::kCount;
  const void* provider = nullptr;
  uint32_t k = 0;  // 1-based; 0 fails nothing and only counts
  FaultMode mode = FaultMode::kOnce;
  int32_t code = KVX_ERR_FAILED;

  // Calls seen per operation (of the counted provider), and the failures
  // injected. Relaxed: they are read after the calls ended.
  std::atomic<uint32_t> calls[kFaultOps] = {};
  std::atomic<uint32_t> injected{0};

  // Late errors held for instances: written and taken under lateLock.
  std::atomic<uint32_t> lateLock{0};
  struct Late {
    const void* provider;
    KVX_INST inst;
    int32_t code;
  } late[kMaxLateFaults] = {};
  std::atomic<uint32_t> lateCount{0};  // written under lateLock; peeked without it
};

// Installs plan (null removes it). The caller keeps the plan alive until it
// has removed it and every counted call has returned.
void SetFaultPlan(FaultPlan* plan);

// The installed plan. Acquire: pairs with SetFaultPlan's release store, so
// the plan's fields written before it was installed are seen.
extern std::atomic<FaultPlan*> faultPlan;

// Counts a call of op through provider; true with *code set when the plan
// fails this call.
bool FaultCall(FaultPlan* plan, FaultOp op, const void* provider, int32_t* code);
// A late error held for (provider, inst), taken once.
bool FaultTakeLate(FaultPlan* plan, const void* provider, KVX_INST inst, int32_t* code);
// Holds a late error for (provider, inst).
void FaultHoldLate(FaultPlan* plan, const void* provider, KVX_INST inst, int32_t code);

inline bool InjectFault(FaultOp op, const void* provider, int32_t* code) {
  FaultPlan* plan = faultPlan.load(std::memory_order_acquire);
  return plan != nullptr && FaultCall(plan, op, provider, code);
}
inline bool TakeLateFault(const void* provider, KVX_INST inst, int32_t* code) {
  FaultPlan* plan = faultPlan.load(std::memory_order_acquire);
  return plan != nullptr && FaultTakeLate(plan, provider, inst, code);
}

}  // namespace kvx
