/*
 * queuecom.cpp - the queuecom COM provider: one bounded single-producer
 * single-consumer queue of BufferDesc per stream instance, without a lock.
 * The producer side (AddBuffer, Reset, SetRingPosition) and the consumer side
 * (GetBuffer, ReleaseBuffer) are each used by one thread at a time: in a
 * reading ring the library's ring thread produces and the host consumes, in
 * a writing ring the host produces and the ring thread consumes. GetPending,
 * GetRingPosition, GetStreamInfo and the wait operation may be called from
 * either side.
 */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include "korvex.h"
#include "korvex_plugins.h"
#include "module_entry.h"
#include "pellax.h"

namespace {

constexpr uint32_t kMaxEntries = 1u << 22;
// How long a waiter spins before it sleeps in the kernel (a wake-up through
// the kernel costs about 10 us, a spinning hand-off well under 1 us).
constexpr int64_t kSpinNs = 20000;

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

// A queued descriptor. Its words are atomics so that a consumer that reads a
// slot while a reset lets the producer refill it sees a torn copy it then
// discards (seqlock on resetGen), never a data race. All accesses relaxed.
struct Slot {
  std::atomic<uint32_t> ringOffset;
  std::atomic<uint32_t> length;
  std::atomic<uint32_t> tag;
  std::atomic<uint32_t> user;
};

// A futex word that waiters of one kind sleep on. A side that changed the
// queue bumps it only when someone sleeps: the common hand-off touches no
// shared word but the index it publishes.
struct Signal {
  std::atomic<uint32_t> seq{0};
  // Threads asleep (or about to sleep) on seq.
  std::atomic<uint32_t> waiters{0};
};

struct Queue {
  uint32_t capacity = 0;  // entries + 1: one slot stays free to tell full from empty
  uint32_t entries = 0;
  uint32_t ringSize = 0;
  uint32_t boundary = 0;
  void* ringAddress = nullptr;
  Slot* slots = nullptr;

  // Consumer's line. Index of the oldest queued slot. Written by the
  // consumer only.
  alignas(64) std::atomic<uint32_t> readIndex{0};
  // Reset generation the consumer has applied. Written by the consumer only.
  std::atomic<uint32_t> appliedGen{0};
  std::atomic<uint32_t> released{0};  // consumer's counter
  // A value writeIndex had when the consumer last loaded it (acquire), so
  // the slots before it are visible; the consumer reloads it only when the
  // queue looks empty. Consumer only.
  uint32_t cachedWrite = 0;

  // Producer's line. Index of the next free slot. Written by the producer
  // only; the queued slots are [readIndex, writeIndex) modulo capacity.
  alignas(64) std::atomic<uint32_t> writeIndex{0};
  // A Reset stores writeIndex here and then bumps resetGen; the consumer
  // moves readIndex to resetPoint when it sees a new generation. Until then
  // the producer counts the queue from resetPoint. Written by the producer.
  std::atomic<uint32_t> resetPoint{0};
  std::atomic<uint32_t> resetGen{0};
  std::atomic<uint32_t> added{0};  // producer's counters
  std::atomic<uint32_t> refused{0};
  std::atomic<uint32_t> resets{0};
  // A value the first queued slot (EffectiveRead) had; it lags behind, so
  // the queue looks at least as full as it is. The producer reloads it only
  // when the queue looks full. Producer only.
  uint32_t cachedRead = 0;

  // Ring offset stored by SetRingPosition, from either side.
  alignas(64) std::atomic<uint32_t> ringPosition{0};
  // Woken by the producer (AddBuffer, Reset): consumers waiting for buffers.
  alignas(64) Signal added_;
  // Woken by the consumer (ReleaseBuffer) and by Reset: producers waiting
  // for room.
  alignas(64) Signal freed_;
};

Queue* FromInst(KVX_INST inst) { return reinterpret_cast<Queue*>(inst); }

uint32_t Distance(const Queue* q, uint32_t from, uint32_t to) {
  return to >= from ? to - from : to + q->capacity - from;
}

// First queued slot as seen from either side without changing anything.
uint32_t EffectiveRead(const Queue* q) {
  uint32_t gen = q->resetGen.load(std::memory_order_acquire);
  // Acquire: a consumer that applied the generation stored readIndex first.
  if (q->appliedGen.load(std::memory_order_acquire) != gen)
    return q->resetPoint.load(std::memory_order_relaxed);
  return q->readIndex.load(std::memory_order_acquire);
}

uint32_t QueuedCount(const Queue* q) {
  uint32_t r = EffectiveRead(q);
  // Acquire: the slots before writeIndex are written before it is published.
  uint32_t w = q->writeIndex.load(std::memory_order_acquire);
  return Distance(q, r, w);
}

// Consumer side: moves readIndex past a Reset. True when a Reset was applied.
bool ApplyReset(Queue* q) {
  // Acquire: pairs with the release increment in Reset, so resetPoint is at
  // least the value that Reset stored.
  uint32_t gen = q->resetGen.load(std::memory_order_acquire);
  if (gen == q->appliedGen.load(std::memory_order_relaxed)) return false;
  q->readIndex.store(q->resetPoint.load(std::memory_order_relaxed), std::memory_order_release);
  // Release: readIndex is stored before the producer sees the generation
  // applied and counts from readIndex again.
  q->appliedGen.store(gen, std::memory_order_release);
  return true;
}

// Wakes the threads asleep on signal after the caller changed the queue (its
// change is published before the call).
void Notify(Signal& signal) {
  // Sequentially consistent fence, paired with the waiter's seq_cst
  // increment of `waiters` before it looks at the queue: either this side
  // sees the waiter, or the waiter sees the change and does not sleep. The
  // fence costs no shared cache line: `waiters` stays read-only while nobody
  // sleeps.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (signal.waiters.load(std::memory_order_relaxed) == 0) return;
  // Release: a waiter that loads the new seq (acquire) sees the change. A
  // read-modify-write, as both sides may bump freed_ (Reset and
  // ReleaseBuffer); it runs only when a wake-up follows anyway.
  signal.seq.fetch_add(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&signal.seq), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

KVX_INST Open(uint32_t entries, void* ringAddress, uint32_t ringSize, uint32_t boundary,
              uint32_t /*comOption*/) {
  if (entries == 0 || entries > kMaxEntries || ringSize == 0) {
    wPrintf(KVX_LOG_QUEUECOM, 1, L"queuecom: cannot open %u entries over a ring of %u bytes\n\r",
            entries, ringSize);
    return 0;
  }
  Queue* q = new (std::nothrow) Queue;
  if (!q) return 0;
  q->slots = new (std::nothrow) Slot[entries + 1];
  if (!q->slots) {
    delete q;
    return 0;
  }
  q->capacity = entries + 1;
  q->entries = entries;
  q->ringAddress = ringAddress;
  q->ringSize = ringSize;
  q->boundary = boundary;
  return reinterpret_cast<KVX_INST>(q);
}

int32_t Close(KVX_INST inst) {
  Queue* q = FromInst(inst);
  if (!q) return -1;
  delete[] q->slots;
  delete q;
  return 0;
}

int32_t Reset(KVX_INST inst) {
  Queue* q = FromInst(inst);
  if (!q) return -1;
  q->resetPoint.store(q->writeIndex.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // Release: resetPoint is stored before the consumer sees the generation.
  q->resetGen.fetch_add(1, std::memory_order_release);
  // Release fence: the generation changes before any later refill of the
  // discarded slots, so a consumer still copying one of them sees the change
  // after its acquire fence and retries.
  std::atomic_thread_fence(std::memory_order_release);
  q->resets.store(q->resets.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  Notify(q->added_);
  Notify(q->freed_);  // a reset frees room too
  return 0;
}

int32_t AddBuffer(KVX_INST inst, const BufferDesc* buffer) {
  Queue* q = FromInst(inst);
  if (!q || !buffer) return -1;
  uint32_t w = q->writeIndex.load(std::memory_order_relaxed);
  uint32_t next = w + 1 == q->capacity ? 0 : w + 1;
  if (next == q->cachedRead) {
    // Looks full: look at the consumer's index again.
    q->cachedRead = EffectiveRead(q);
    if (next == q->cachedRead) {
      q->refused.store(q->refused.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
      return -1;
    }
  }
  Slot& s = q->slots[w];
  s.ringOffset.store(buffer->ringOffset, std::memory_order_relaxed);
  s.length.store(buffer->length, std::memory_order_relaxed);
  s.tag.store(buffer->tag, std::memory_order_relaxed);
  s.user.store(buffer->user, std::memory_order_relaxed);
  // Release: the slot's words are written before the consumer sees it queued.
  q->writeIndex.store(next, std::memory_order_release);
  q->added.store(q->added.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  Notify(q->added_);
  return 0;
}

int32_t GetBuffer(KVX_INST inst, uint32_t index, BufferDesc* buffer) {
  Queue* q = FromInst(inst);
  if (!q || !buffer) return -1;
  for (;;) {
    // Acquire: the slots before writeIndex are written before it is
    // published (and after a reset, writeIndex is at least resetPoint).
    if (ApplyReset(q)) q->cachedWrite = q->writeIndex.load(std::memory_order_acquire);
    uint32_t gen = q->appliedGen.load(std::memory_order_relaxed);
    uint32_t r = q->readIndex.load(std::memory_order_relaxed);
    if (index >= Distance(q, r, q->cachedWrite)) {
      q->cachedWrite = q->writeIndex.load(std::memory_order_acquire);
      if (index >= Distance(q, r, q->cachedWrite)) return -1;
    }
    uint32_t i = r + index;
    if (i >= q->capacity) i -= q->capacity;
    const Slot& s = q->slots[i];
    BufferDesc copy;
    copy.ringOffset = s.ringOffset.load(std::memory_order_relaxed);
    copy.length = s.length.load(std::memory_order_relaxed);
    copy.tag = s.tag.load(std::memory_order_relaxed);
    copy.user = s.user.load(std::memory_order_relaxed);
    // Acquire fence: the copy is read before the generation is checked
    // again; a Reset meanwhile (which may let the slot be refilled) retries.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (q->resetGen.load(std::memory_order_relaxed) != gen) continue;
    *buffer = copy;
    return 0;
  }
}

int32_t ReleaseBuffer(KVX_INST inst) {
  Queue* q = FromInst(inst);
  if (!q) return -1;
  // A buffer taken before a Reset is gone; releasing now would remove a
  // buffer queued after it.
  if (ApplyReset(q)) {
    q->cachedWrite = q->writeIndex.load(std::memory_order_acquire);
    return -1;
  }
  uint32_t r = q->readIndex.load(std::memory_order_relaxed);
  if (r == q->cachedWrite) {
    q->cachedWrite = q->writeIndex.load(std::memory_order_acquire);
    if (r == q->cachedWrite) return -1;
  }
  // Release: the consumer's reads of the slot happen before the producer
  // sees it free and refills it.
  q->readIndex.store(r + 1 == q->capacity ? 0 : r + 1, std::memory_order_release);
  q->released.store(q->released.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  Notify(q->freed_);
  return 0;
}

int32_t SetRingPosition(KVX_INST inst, uint32_t ringOffset) {
  Queue* q = FromInst(inst);
  if (!q) return -1;
  // Release/acquire with GetRingPosition: what the setter did to the ring
  // before naming the position is visible to a reader of the position.
  q->ringPosition.store(ringOffset, std::memory_order_release);
  return 0;
}

int32_t GetRingPosition(KVX_INST inst, uint32_t* ringOffset) {
  Queue* q = FromInst(inst);
  if (!q || !ringOffset) return -1;
  *ringOffset = q->ringPosition.load(std::memory_order_acquire);
  return 0;
}

int32_t GetPending(KVX_INST inst, uint32_t* ringOffset, uint32_t* length) {
  Queue* q = FromInst(inst);
  if (!q || !ringOffset || !length) return -1;
  for (;;) {
    uint32_t gen = q->resetGen.load(std::memory_order_acquire);
    uint32_t r = EffectiveRead(q);
    uint32_t w = q->writeIndex.load(std::memory_order_acquire);
    uint32_t oldest = 0;
    uint64_t extent = 0;
    for (uint32_t i = r, k = 0; i != w; i = i + 1 == q->capacity ? 0 : i + 1, ++k) {
      uint32_t o = q->slots[i].ringOffset.load(std::memory_order_relaxed);
      uint32_t n = q->slots[i].length.load(std::memory_order_relaxed);
      if (k == 0) oldest = o;
      // Distance forward from the oldest buffer, modulo the ring size.
      uint64_t d = o >= oldest ? o - oldest : static_cast<uint64_t>(o) + q->ringSize - oldest;
      if (d + n > extent) extent = d + n;
    }
    // Acquire fence: the slots are read before the generation is checked
    // again (see GetBuffer).
    std::atomic_thread_fence(std::memory_order_acquire);
    if (q->resetGen.load(std::memory_order_relaxed) != gen) continue;
    if (extent > UINT32_MAX) extent = UINT32_MAX;
    *ringOffset = r == w ? 0 : oldest;
    *length = static_cast<uint32_t>(extent);
    return 0;
  }
}

int32_t GetStreamInfo(KVX_INST inst, void* info24) {
  Queue* q = FromInst(inst);
  if (!q || !info24) return -1;
  KvxQueueComStreamInfo* info = static_cast<KvxQueueComStreamInfo*>(info24);
  info->added = q->added.load(std::memory_order_relaxed);
  info->released = q->released.load(std::memory_order_relaxed);
  info->refused = q->refused.load(std::memory_order_relaxed);
  info->queued = QueuedCount(q);
  info->entries = q->entries;
  info->resets = q->resets.load(std::memory_order_relaxed);
  return 0;
}

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ __volatile__("rep; nop" ::: "memory");
#else
  __asm__ __volatile__("" ::: "memory");
#endif
}

// The condition a waiter waits for; `released` is the consumer's counter
// when a KVX_COM_WAIT_RELEASE wait began.
bool Holds(const Queue* q, uint32_t mode, uint32_t count, uint32_t released) {
  uint32_t n = QueuedCount(q);
  if (mode == KVX_COM_WAIT_AT_LEAST) return n >= count;
  if (mode == KVX_COM_WAIT_AT_MOST) return n <= count;
  return n == 0 || q->released.load(std::memory_order_relaxed) != released;
}

int32_t Wait(KVX_INST inst, uint32_t mode, uint32_t count, uint32_t timeoutMs) {
  Queue* q = FromInst(inst);
  if (!q || (mode != KVX_COM_WAIT_AT_LEAST && mode != KVX_COM_WAIT_AT_MOST &&
             mode != KVX_COM_WAIT_RELEASE))
    return -1;
  const uint32_t released = q->released.load(std::memory_order_relaxed);
  if (Holds(q, mode, count, released)) return 0;
  if (timeoutMs == 0) return KVX_COM_WAIT_TIMEOUT;
  // Buffers come from the producer; room and releases from the consumer.
  Signal& signal = mode == KVX_COM_WAIT_AT_LEAST ? q->added_ : q->freed_;
  const int64_t start = NowNs();
  const bool forever = timeoutMs == KVX_COM_WAIT_INFINITE;
  const int64_t deadline = start + static_cast<int64_t>(timeoutMs) * 1000000;
  // Spin first: a partner that is about to hand over is faster to wait for
  // than a trip through the kernel.
  for (int i = 1;; ++i) {
    CpuRelax();
    if (Holds(q, mode, count, released)) return 0;
    if ((i & 63) == 0 && NowNs() - start >= kSpinNs) break;
  }
  for (;;) {
    // seq_cst: see Notify.
    signal.waiters.fetch_add(1, std::memory_order_seq_cst);
    // Acquire: pairs with Notify's release store of seq.
    uint32_t s = signal.seq.load(std::memory_order_acquire);
    if (Holds(q, mode, count, released)) {
      signal.waiters.fetch_sub(1, std::memory_order_relaxed);
      return 0;
    }
    timespec rel;
    timespec* timeout = nullptr;
    if (!forever) {
      int64_t left = deadline - NowNs();
      if (left <= 0) {
        signal.waiters.fetch_sub(1, std::memory_order_relaxed);
        return KVX_COM_WAIT_TIMEOUT;
      }
      rel.tv_sec = static_cast<time_t>(left / 1000000000);
      rel.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &rel;
    }
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&signal.seq), FUTEX_WAIT_PRIVATE, s, timeout,
            nullptr, 0);
    signal.waiters.fetch_sub(1, std::memory_order_relaxed);
    if (Holds(q, mode, count, released)) return 0;
  }
}

const ComProvider kQueueCom = {
    .id = KVX_ID_QUEUECOM_INIT,
    .name = KVX_NAME_QUEUECOM,
    .reserved0 = nullptr,
    .Open = Open,
    .Close = Close,
    .Reset = Reset,
    .AddBuffer = AddBuffer,
    .GetBuffer = GetBuffer,
    .ReleaseBuffer = ReleaseBuffer,
    .SetRingPosition = SetRingPosition,
    .GetRingPosition = GetRingPosition,
    .GetPending = GetPending,
    .GetStreamInfo = GetStreamInfo,
    // The wait operation, in the slot KVX_COM_WAIT_SLOT.
    .reserved1 = {reinterpret_cast<KVX_RESERVED_PROC>(Wait)},
};

}  // namespace

KVX_MODULE_REGISTERS(kQueueCom)
