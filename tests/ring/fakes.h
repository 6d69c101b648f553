// fakes.h - small counted fake providers for the ring tests: an in-memory IO
// provider that enforces its boundaries and completes asynchronous reads at
// once, on its own thread in order or out of order, or never; and, shared
// with other tests, the FORMAT provider over a table of frames that can
// answer -14 or fail (support/counted_format.h) and the MEM/COM pair of support/memcom.h (a MEM
// provider with a chosen misalignment, a COM provider with a buffer queue that can refuse buffers
// and counts what it is given).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "korvex.h"
#include "korvex_event.h"
#include "support/counted_format.h"
#include "support/memcom.h"
#include "support/position.h"

namespace fake {

// ---------------------------------------------------------------------------
// IO
// ---------------------------------------------------------------------------

enum class AsyncMode { kInline, kInOrder, kOutOfOrder, kNever };

struct IoState {
  std::vector<uint8_t> file;
  uint32_t memBoundary = 512;
  uint32_t ioBoundary = 512;
  uint32_t optReadSize = 65536;
  AsyncMode mode = AsyncMode::kInline;
  bool offerAsync = false;
  int64_t failAt = -1;  // a read covering this file position fails
  // counters
  std::atomic<uint32_t> reads{0};
  std::atomic<uint64_t> bytesRead{0};
  std::atomic<uint32_t> violations{0};  // position/length/buffer off their boundaries
  std::atomic<uint32_t> openCount{0};
  std::atomic<uint32_t> neverCompleted{0};
  int64_t position = 0;  // used by the reading thread only

  struct Pending {
    uint8_t* buffer;
    int64_t position;
    uint32_t length;
    KVX_EVENT event;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Pending> queue;
  std::vector<Pending> never;
  bool stopping = false;
  std::thread completer;

  void CopyOut(uint8_t* buffer, int64_t pos, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
      const uint64_t p = static_cast<uint64_t>(pos) + i;
      buffer[i] = p < file.size() ? file[p] : 0;
    }
  }
  bool Check(const void* buffer, int64_t pos, uint32_t length) {
    const bool ok = reinterpret_cast<uintptr_t>(buffer) % memBoundary == 0 &&
                    pos % ioBoundary == 0 && length % ioBoundary == 0;
    if (!ok) violations++;
    return failAt < 0 || !(failAt >= pos && failAt < pos + length);
  }
  void Complete(const Pending& p) {
    CopyOut(p.buffer, p.position, p.length);
    kvx_event_set(p.event);
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    uint32_t turn = 0;
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty() && stopping) return;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      lock.lock();
      if (queue.empty()) continue;
      Pending p;
      if (mode == AsyncMode::kOutOfOrder && queue.size() >= 2 && (++turn % 3) != 0) {
        p = queue.back();  // newest first, most of the time
        queue.pop_back();
      } else {
        p = queue.front();
        queue.pop_front();
      }
      lock.unlock();
      Complete(p);
      lock.lock();
    }
  }
  void StartThread() {
    completer = std::thread([this] { Run(); });
  }
  void StopThread() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    if (completer.joinable()) completer.join();
  }
  // Completes the reads that were never completed (so their memory may go).
  void ReleaseNever() {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Pending& p : never) Complete(p);
    never.clear();
  }
};

inline IoState* io;  // the state behind the fake IO provider's instance

inline KVX_INST IoOpen(const wchar_t*, uint32_t, uint32_t) {
  io->openCount++;
  io->position = 0;
  return 1;
}
inline int32_t IoClose(KVX_INST) {
  io->openCount--;
  return 0;
}
inline int32_t IoRead(KVX_INST, void* buffer, uint32_t length) {
  io->reads++;
  io->bytesRead += length;
  if (!io->Check(buffer, io->position, length)) return -1;
  io->CopyOut(static_cast<uint8_t*>(buffer), io->position, length);
  io->position += length;
  return 0;
}
inline int32_t IoSeek(KVX_INST, uint32_t low, int32_t high) {
  io->position = kvxtest::JoinPosition(low, high);
  if (io->position % io->ioBoundary != 0) io->violations++;
  return 0;
}
inline int32_t IoGetPosition(KVX_INST, uint32_t* low, int32_t* high) {
  *low = static_cast<uint32_t>(io->position);
  *high = kvxtest::PositionHigh(io->position);
  return 0;
}
inline int32_t IoGetInfo(KVX_INST, IoInfo* info) {
  std::memset(info, 0, sizeof(*info));
  info->memBoundary = io->memBoundary;
  info->ioBoundary = io->ioBoundary;
  info->optReadSize = io->optReadSize;
  info->fileSize = static_cast<int64_t>(io->file.size());
  return 0;
}
inline int32_t IoReadAsync(KVX_INST, void* buffer, uint32_t length, KVX_EVENT event) {
  io->reads++;
  io->bytesRead += length;
  if (!io->Check(buffer, io->position, length)) return -1;
  IoState::Pending p{static_cast<uint8_t*>(buffer), io->position, length, event};
  io->position += length;
  switch (io->mode) {
    case AsyncMode::kInline:
      io->Complete(p);
      break;
    case AsyncMode::kNever: {
      std::lock_guard<std::mutex> lock(io->mutex);
      io->never.push_back(p);
      io->neverCompleted++;
      break;
    }
    default: {
      std::lock_guard<std::mutex> lock(io->mutex);
      io->queue.push_back(p);
      io->wake.notify_one();
    }
  }
  return 0;
}

inline IoProvider MakeIo(bool async) {
  IoProvider p{};
  p.id.data1 = 0x10101010;
  std::wcscpy(p.name, L"fake io");
  p.Open = IoOpen;
  p.Close = IoClose;
  p.Read = IoRead;
  p.Seek = IoSeek;
  p.GetPosition = IoGetPosition;
  p.GetInfo = IoGetInfo;
  if (async) p.ReadAsync = IoReadAsync;
  return p;
}

// ---------------------------------------------------------------------------
// FORMAT
// ---------------------------------------------------------------------------

// The shared counted FORMAT provider (support/counted_format.h).
using Object = kvxtest::FrameObject;
using Request = kvxtest::FrameRequest;
using kvxtest::format;
using kvxtest::FormatClose;
using kvxtest::FormatGetInfo;
using kvxtest::FormatGetObjects;
using kvxtest::FormatOpen;
using kvxtest::FormatState;
using kvxtest::TagOf;
using kvxtest::UserOf;

inline FormatProvider MakeFormat() {
  FormatProvider p{};
  p.id.data1 = 0x20202020;
  std::wcscpy(p.name, L"fake format");
  p.Open = FormatOpen;
  p.Close = FormatClose;
  p.GetObjects = FormatGetObjects;
  p.GetInfo = FormatGetInfo;
  p.requestSize = sizeof(Request);
  return p;
}

// ---------------------------------------------------------------------------
// MEM and COM: the shared pair (support/memcom.h), all operations offered
// ---------------------------------------------------------------------------

using kvxtest::com;
using kvxtest::ComAddBuffer;
using kvxtest::ComClose;
using kvxtest::ComGetBuffer;
using kvxtest::ComGetPending;
using kvxtest::ComGetRingPosition;
using kvxtest::ComGetStreamInfo;
using kvxtest::ComOpen;
using kvxtest::ComQueue;
using kvxtest::ComReleaseBuffer;
using kvxtest::ComReset;
using kvxtest::ComSetRingPosition;
using kvxtest::ComState;
using kvxtest::mem;
using kvxtest::MemClose;
using kvxtest::MemGetInfo;
using kvxtest::MemOpen;
using kvxtest::MemSetRegion;
using kvxtest::MemState;
using kvxtest::Queue;

inline MemProvider MakeMem() {
  ProviderId id{};
  id.data1 = 0x30303030;
  return kvxtest::MakeMemProvider(id, L"fake mem");
}

inline ComProvider MakeCom() {
  ProviderId id{};
  id.data1 = 0x40404040;
  return kvxtest::MakeComProvider(id, L"fake com");
}

// The bytes of buffer d of a ring at base with size S and no-wrap area:
// contiguous up to S + nowrap, wrapped beyond.
inline std::vector<uint8_t> BufferBytes(const uint8_t* base, uint32_t size, uint32_t nowrap,
                                        const BufferDesc& d) {
  std::vector<uint8_t> out(d.length);
  for (uint32_t i = 0; i < d.length; ++i) {
    uint64_t p = static_cast<uint64_t>(d.ringOffset) + i;
    if (p >= static_cast<uint64_t>(size) + nowrap) p -= size;
    out[i] = base[p % (static_cast<uint64_t>(size) + nowrap)];
  }
  return out;
}

}  // namespace fake
