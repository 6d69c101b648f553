// fault.cpp - the fault-injection seam of the provider-call wrappers (see
// fault.h). Any thread.
#include "core/fault.h"

namespace kvx {

std::atomic<FaultPlan*> faultPlan{nullptr};

void SetFaultPlan(FaultPlan* plan) {
  // Release: the plan's fields, written before, are seen by every wrapper
  // that loads the pointer.
  faultPlan.store(plan, std::memory_order_release);
}

namespace {

// The late-error table is tiny and used by tests only: a spin lock keeps it
// free of the library's locks. Acquire/release order the table's accesses.
void LockLate(FaultPlan* plan) {
  while (plan->lateLock.exchange(1, std::memory_order_acquire) != 0) {
  }
}
void UnlockLate(FaultPlan* plan) { plan->lateLock.store(0, std::memory_order_release); }

}  // namespace

bool FaultCall(FaultPlan* plan, FaultOp op, const void* provider, int32_t* code) {
  if (plan->provider != nullptr && provider != plan->provider) return false;
  const uint32_t n =
      plan->calls[static_cast<uint32_t>(op)].fetch_add(1, std::memory_order_relaxed) + 1;
  if (op != plan->op || plan->k == 0) return false;
  const bool hit = plan->mode == FaultMode::kFromKOn ? n >= plan->k : n == plan->k;
  if (!hit) return false;
  plan->injected.fetch_add(1, std::memory_order_relaxed);
  *code = plan->code;
  return true;
}

bool FaultTakeLate(FaultPlan* plan, const void* provider, KVX_INST inst, int32_t* code) {
  // Relaxed peek: a late error held by another thread's call is not this
  // instance's to take; the table is read again under the lock.
  if (plan->lateCount.load(std::memory_order_relaxed) == 0) return false;
  LockLate(plan);
  bool found = false;
  const uint32_t count = plan->lateCount.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < count; ++i) {
    if (plan->late[i].provider == provider && plan->late[i].inst == inst) {
      *code = plan->late[i].code;
      plan->late[i] = plan->late[count - 1];
      plan->lateCount.store(count - 1, std::memory_order_relaxed);
      found = true;
      break;
    }
  }
  UnlockLate(plan);
  return found;
}

void FaultHoldLate(FaultPlan* plan, const void* provider, KVX_INST inst, int32_t code) {
  LockLate(plan);
  const uint32_t count = plan->lateCount.load(std::memory_order_relaxed);
  if (count < kMaxLateFaults) {
    plan->late[count] = {provider, inst, code};
    plan->lateCount.store(count + 1, std::memory_order_relaxed);
  }
  UnlockLate(plan);
}

}  // namespace kvx
