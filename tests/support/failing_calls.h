// failing_calls.h - a wrapper that makes any provider record (IO, FORMAT, MEM
// or COM) fail the k-th call of any of its operations. The wrapped record
// counts every call in a FaultPlan, which several wrapped records may share
// so that the count runs over all of them. The k-th call fails: an Open
// returns 0 without reaching the provider; a Close or a FORMAT Release
// reaches the provider (the instance is gone, as after any close) and
// returns the failure; any other operation returns the failure without
// reaching the provider. Every other call is passed on. Operations the
// provider does not offer stay absent. A wrapped record is called from any
// thread; the plan is a set of atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>

#include "korvex.h"

namespace kvxtest {

// What an injected failure returns: 0 from an Open (no instance), this from
// every operation with a status result.
constexpr int32_t kInjectedFailure = -77;

struct FaultPlan {
  std::atomic<uint32_t> failCall{0};          // the call (from 1) that fails; 0: none
  std::atomic<uint32_t> calls{0};             // calls so far, over every wrapped record
  std::atomic<bool> fired{false};             // the failure was injected
  std::atomic<const char*> firedOp{nullptr};  // the operation that failed

  // Counts a call; true when it is the one to fail.
  bool Take(const char* op) {
    const uint32_t n = calls.fetch_add(1) + 1;
    if (n != failCall.load()) return false;
    fired = true;
    firedOp = op;
    return true;
  }
  // Starts a new run in which call k fails (0: none).
  void Reset(uint32_t k) {
    failCall = k;
    calls = 0;
    fired = false;
    firedOp = nullptr;
  }
};

namespace detail {

template <typename Member>
struct MemberOf;
template <typename Record, typename Function>
struct MemberOf<Function Record::*> {
  using type = Function;
};

template <typename Record, int Slot>
struct Target {
  static inline Record inner{};
  static inline FaultPlan* plan = nullptr;
};

template <typename Record, int Slot, auto Member, typename Name,
          typename Function = typename MemberOf<decltype(Member)>::type>
struct Trampoline;
template <typename Record, int Slot, auto Member, typename Name, typename Result, typename... Args>
struct Trampoline<Record, Slot, Member, Name, Result (*)(Args...)> {
  static Result Call(Args... args) {
    using T = Target<Record, Slot>;
    if (T::plan == nullptr || !T::plan->Take(Name::Text())) return (T::inner.*Member)(args...);
    if constexpr (std::is_same_v<Result, int32_t>) {
      const std::string op = Name::Text();
      if (op == "Close" || op == "Release") (T::inner.*Member)(args...);
      return kInjectedFailure;
    } else {
      return Result{};
    }
  }
};

}  // namespace detail

// Wraps record: the result is a copy whose offered operations go through the
// plan. Slot tells apart wraps of the same record type that live at the same
// time; a later Wrap of the same type and slot replaces the earlier one.
template <int Slot = 0, typename Record>
Record WrapFailing(const Record& record, FaultPlan* plan);

#define KVXTEST_WRAP_OP(op)                                              \
  if (out.op != nullptr) {                                               \
    struct Name {                                                        \
      static constexpr const char* Text() { return #op; }                \
    };                                                                   \
    out.op = &detail::Trampoline<Record, Slot, &Record::op, Name>::Call; \
  }

template <int Slot, typename Record>
Record WrapFailing(const Record& record, FaultPlan* plan) {
  detail::Target<Record, Slot>::inner = record;
  detail::Target<Record, Slot>::plan = plan;
  Record out = record;
  if constexpr (std::is_same_v<Record, IoProvider>) {
    KVXTEST_WRAP_OP(Open)
    KVXTEST_WRAP_OP(Close)
    KVXTEST_WRAP_OP(Read)
    KVXTEST_WRAP_OP(Write)
    KVXTEST_WRAP_OP(Seek)
    KVXTEST_WRAP_OP(GetPosition)
    KVXTEST_WRAP_OP(GetInfo)
    KVXTEST_WRAP_OP(ReadAsync)
    KVXTEST_WRAP_OP(WriteAsync)
    KVXTEST_WRAP_OP(Reopen)
    KVXTEST_WRAP_OP(DeleteFile)
    KVXTEST_WRAP_OP(RenameFile)
    KVXTEST_WRAP_OP(GetFileAttributes)
  } else if constexpr (std::is_same_v<Record, FormatProvider>) {
    KVXTEST_WRAP_OP(Open)
    KVXTEST_WRAP_OP(Close)
    KVXTEST_WRAP_OP(GetObjects)
    KVXTEST_WRAP_OP(PutObjects)
    KVXTEST_WRAP_OP(GetInfo)
    KVXTEST_WRAP_OP(Reopen)
    KVXTEST_WRAP_OP(DeleteFile)
    KVXTEST_WRAP_OP(RenameFile)
    KVXTEST_WRAP_OP(Release)
    KVXTEST_WRAP_OP(PutObjectsDone)
  } else if constexpr (std::is_same_v<Record, MemProvider>) {
    KVXTEST_WRAP_OP(Open)
    KVXTEST_WRAP_OP(Close)
    KVXTEST_WRAP_OP(GetInfo)
    KVXTEST_WRAP_OP(SetRegion)
  } else {
    static_assert(std::is_same_v<Record, ComProvider>, "a provider record");
    KVXTEST_WRAP_OP(Open)
    KVXTEST_WRAP_OP(Close)
    KVXTEST_WRAP_OP(Reset)
    KVXTEST_WRAP_OP(AddBuffer)
    KVXTEST_WRAP_OP(GetBuffer)
    KVXTEST_WRAP_OP(ReleaseBuffer)
    KVXTEST_WRAP_OP(SetRingPosition)
    KVXTEST_WRAP_OP(GetRingPosition)
    KVXTEST_WRAP_OP(GetPending)
    KVXTEST_WRAP_OP(GetStreamInfo)
  }
  return out;
}

#undef KVXTEST_WRAP_OP

}  // namespace kvxtest
