// zemaru.cpp - the re-entrant lock, its scoped holder and the entry list.
//
// CCritSec and CLock may be used from any thread; a CList is guarded by its
// owner.
#include "zemaru/zemaru.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// What a CCritSec keeps in its storage.
struct CritSecState {
  pthread_mutex_t mutex;  // recursive
  // The holder's marker (the address of its thread_local tag) or null.
  // Written only by the holder while it holds mutex; read by any thread
  // without the lock, which can only ever see its own tag when it holds it.
  std::atomic<const void*> owner;
  uint32_t depth;  // guarded by mutex: how often the holder has taken it
};

static_assert(sizeof(CritSecState) <= 64, "CCritSec storage too small");
static_assert(alignof(CritSecState) <= 8, "CCritSec storage under-aligned");

thread_local char tThreadTag;

CritSecState* State(unsigned char* storage) {
  return std::launder(reinterpret_cast<CritSecState*>(storage));
}
const CritSecState* State(const unsigned char* storage) {
  return std::launder(reinterpret_cast<const CritSecState*>(storage));
}

}  // namespace

// ---------------------------------------------------------------------------
// CCritSec
// ---------------------------------------------------------------------------

CCritSec::CCritSec() {
  auto* state = new (storage_) CritSecState;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&state->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  state->owner.store(nullptr, std::memory_order_relaxed);
  state->depth = 0;
}

CCritSec::~CCritSec() {
  CritSecState* state = State(storage_);
  pthread_mutex_destroy(&state->mutex);
  state->~CritSecState();
}

void CCritSec::Lock() {
  CritSecState* state = State(storage_);
  pthread_mutex_lock(&state->mutex);
  if (state->depth++ == 0) state->owner.store(&tThreadTag, std::memory_order_relaxed);
}

void CCritSec::Unlock() {
  CritSecState* state = State(storage_);
  if (--state->depth == 0) state->owner.store(nullptr, std::memory_order_relaxed);
  pthread_mutex_unlock(&state->mutex);
}

bool CCritSec::IsHeldByCurrentThread() const {
  return State(storage_)->owner.load(std::memory_order_relaxed) == &tThreadTag;
}

// ---------------------------------------------------------------------------
// CLock
// ---------------------------------------------------------------------------

CLock::CLock(CCritSec& lock, const char* /*name*/, int /*line*/, const char* /*file*/)
    : lock_(lock) {
  lock_.Lock();
}

CLock::~CLock() { lock_.Unlock(); }

// ---------------------------------------------------------------------------
// CList
// ---------------------------------------------------------------------------

CList::CList(uint32_t entrySize, uint32_t growBy)
    : entrySize_(entrySize),
      growBy_(growBy == 0 ? 1 : growBy),
      count_(0),
      capacity_(0),
      data_(nullptr) {}

CList::~CList() { free(data_); }

uint32_t CList::AppendEntry(const void* entry) {
  if (entry == nullptr || entrySize_ == 0 || count_ >= kInvalidIndex - 1) return kInvalidIndex;
  if (count_ == capacity_) {
    uint64_t wanted = static_cast<uint64_t>(capacity_) + growBy_;
    if (wanted >= kInvalidIndex) wanted = kInvalidIndex - 1;
    const uint64_t bytes = wanted * entrySize_;
    if (bytes > SIZE_MAX) return kInvalidIndex;
    auto* grown = static_cast<unsigned char*>(realloc(data_, static_cast<size_t>(bytes)));
    if (grown == nullptr) return kInvalidIndex;
    data_ = grown;
    capacity_ = static_cast<uint32_t>(wanted);
  }
  memcpy(data_ + static_cast<size_t>(count_) * entrySize_, entry, entrySize_);
  return count_++;
}

void* CList::GetEntry(uint32_t index) {
  if (index >= count_) return nullptr;
  return data_ + static_cast<size_t>(index) * entrySize_;
}

bool CList::DelEntry(uint32_t index) {
  if (index >= count_) return false;
  unsigned char* at = data_ + static_cast<size_t>(index) * entrySize_;
  memmove(at, at + entrySize_, static_cast<size_t>(count_ - index - 1) * entrySize_);
  --count_;
  return true;
}

uint32_t CList::GetNrOfEntries() const { return count_; }
