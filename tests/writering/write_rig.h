// write_rig.h - a write ring's file instance filled by hand, with small fake
// providers: an in-memory IO provider that enforces its boundaries, counts
// and can fail writes (and completes asynchronous writes later, on a thread
// of its own); a COM provider with one queue per stream that checks, at every
// release, that the buffer's bytes are already in the file; the shared FORMAT
// provider that records PutObjects. WriteWorker runs on a thread of the rig
// with a watchdog that aborts a request that hangs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvex.h"
#include "korvex/korvex/core/common.h"
#include "korvex/korvex/core/locks.h"
#include "korvex/korvex/files/fileinst.h"
#include "korvex/korvex/files/handles.h"
#include "korvex/korvex/multi/moi.h"
#include "korvex/korvex/ring/ring.h"
#include "pellax.h"
#include "platform/platform.h"
#include "support/counted_format.h"
#include "support/log_capture.h"

namespace wrtest {

// Messages of module 2 up to level 7, as the library formatted them.
class LogCapture : public kvxtest::LogCapture {
 public:
  LogCapture() : kvxtest::LogCapture(kvx::kLogModule) {
    Pellax_SetLevel(-1, 1);
    Pellax_SetLevel(kvx::kLogModule, 7);
    Install();
  }
  ~LogCapture() {
    Uninstall();
    Pellax_SetLevel(-1, 1);
  }
  std::vector<std::wstring> Lines() { return Texts(); }
};

// Payload byte i of the object with this user value.
inline uint8_t PayloadByte(uint32_t user, uint32_t i) {
  return static_cast<uint8_t>(user * 131u + i * 7u + (i >> 8) + 1u);
}

// ---------------------------------------------------------------------------
// IO provider: a file in memory.
// ---------------------------------------------------------------------------

struct WriteRecord {
  uint32_t ringOffset;  // of the buffer, relative to the ring base
  uint32_t length;
  int64_t position;  // file position the write started at
  bool async;
  bool failed;
};

struct FakeIo {
  std::mutex mu;
  std::vector<uint8_t> file;
  int64_t position = 0;
  uint32_t ioBoundary = 512;
  uint32_t memBoundary = 512;
  const uint8_t* ringBase = nullptr;
  std::vector<WriteRecord> writes;  // every Write / WriteAsync call, in order
  std::set<uint32_t> failCalls;     // indices into writes that fail
  int boundaryViolations = 0;
  int seeks = 0;

  // Asynchronous writes complete on this thread, after the call returned;
  // the data is taken from ring memory only when the write completes.
  struct Job {
    int64_t position;
    const uint8_t* data;
    uint32_t length;
    KVX_EVENT event;
  };
  std::deque<Job> jobs;
  std::condition_variable jobsChanged;
  bool stopping = false;
  std::thread completer;

  FakeIo() {
    completer = std::thread([this] { Complete(); });
  }
  ~FakeIo() {
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
    }
    jobsChanged.notify_all();
    completer.join();
  }

  void Apply(int64_t at, const uint8_t* data, uint32_t length) {
    if (file.size() < static_cast<size_t>(at) + length)
      file.resize(static_cast<size_t>(at) + length);
    std::memcpy(file.data() + at, data, length);
  }

  void Complete() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      jobsChanged.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      Job job = jobs.front();
      jobs.pop_front();
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      lock.lock();
      Apply(job.position, job.data, job.length);
      platform::EventSet(job.event);
    }
  }

  // Checks the boundaries and registers the call; true when it is to fail.
  bool Register(const void* buffer, uint32_t length, bool async) {
    const auto* data = static_cast<const uint8_t*>(buffer);
    if (length % ioBoundary != 0 || position % ioBoundary != 0 ||
        reinterpret_cast<uintptr_t>(data) % memBoundary != 0) {
      ++boundaryViolations;
    }
    const bool fail = failCalls.count(static_cast<uint32_t>(writes.size())) != 0;
    writes.push_back({static_cast<uint32_t>(data - ringBase), length, position, async, fail});
    return fail;
  }

  static FakeIo* Of(KVX_INST inst) { return reinterpret_cast<FakeIo*>(inst); }

  static int32_t Write(KVX_INST inst, const void* buffer, uint32_t length) {
    FakeIo* io = Of(inst);
    std::lock_guard<std::mutex> lock(io->mu);
    if (io->Register(buffer, length, false)) return -1;
    io->Apply(io->position, static_cast<const uint8_t*>(buffer), length);
    io->position += length;
    return 0;
  }
  static int32_t WriteAsync(KVX_INST inst, const void* buffer, uint32_t length, KVX_EVENT event) {
    FakeIo* io = Of(inst);
    {
      std::lock_guard<std::mutex> lock(io->mu);
      if (io->Register(buffer, length, true)) return -1;
      io->jobs.push_back({io->position, static_cast<const uint8_t*>(buffer), length, event});
      io->position += length;
    }
    io->jobsChanged.notify_all();
    return 0;
  }
  static int32_t Seek(KVX_INST inst, uint32_t low, int32_t high) {
    FakeIo* io = Of(inst);
    std::lock_guard<std::mutex> lock(io->mu);
    ++io->seeks;
    io->position = kvx::JoinPosition(low, high);
    return 0;
  }
  static int32_t GetPosition(KVX_INST inst, uint32_t* low, int32_t* high) {
    FakeIo* io = Of(inst);
    std::lock_guard<std::mutex> lock(io->mu);
    kvx::SplitPosition(io->position, low, high);
    return 0;
  }

  static IoProvider Record(bool withAsync) {
    IoProvider p{};
    p.id.data1 = 0x77720001u;
    p.Write = &Write;
    p.Seek = &Seek;
    p.GetPosition = &GetPosition;
    if (withAsync) p.WriteAsync = &WriteAsync;
    return p;
  }
};

// ---------------------------------------------------------------------------
// FORMAT provider: the shared counted one (support/counted_format.h), of
// which the rig offers PutObjects only.
// ---------------------------------------------------------------------------

using kvxtest::PutCall;
using FakeFormat = kvxtest::FormatState;

inline FormatProvider FormatRecord() {
  FormatProvider p{};
  p.id.data1 = 0x77720002u;
  p.PutObjects = &kvxtest::FormatPutObjects;
  p.requestSize = 8;
  return p;
}

// ---------------------------------------------------------------------------
// COM provider: one queue per stream, all under one lock so that a producer
// can queue a whole frame at once.
// ---------------------------------------------------------------------------

class WriteRig;

struct FakeStream {
  WriteRig* rig = nullptr;
  uint32_t index = 0;
  std::deque<BufferDesc> queue;
};

// ---------------------------------------------------------------------------
// The rig
// ---------------------------------------------------------------------------

struct RigOptions {
  uint32_t size = 16384;        // S
  uint32_t granule = 512;       // G, also the IO access boundary
  uint32_t optReadSize = 4096;  // IO opt. read size
  uint32_t streams = 1;
  bool asy = false;
  int64_t startPosition = 8192;       // the IO provider's position at the start
  uint32_t ringPosition = 0;          // the producer's ring position
  uint32_t ringPositionFailures = 0;  // GetRingPosition fails this often first
  uint32_t flags = 0;                 // more open flags (Lop)
};

struct Planned {
  uint32_t stream;
  uint32_t ringOffset;
  uint32_t length;
  uint32_t tag;
};

class WriteRig {
 public:
  static constexpr uint32_t kNumber = 1;  // file instance number used
  static constexpr uint32_t kIndex = 0;

  explicit WriteRig(const RigOptions& options) : options_(options) {
    ringMemory_ = static_cast<uint8_t*>(std::aligned_alloc(4096, options.size + 4096));
    std::memset(ringMemory_, 0xEE, options.size + 4096);
    io_.ringBase = ringMemory_;
    io_.ioBoundary = options.granule;
    io_.memBoundary = options.granule;
    io_.position = options.startPosition;
    ioRecord_ = FakeIo::Record(options.asy);
    kvxtest::format = &format_;
    formatRecord_ = FormatRecord();
    comRecord_ = ComRecord();
    for (uint32_t i = 0; i < KVX_MAX_STREAMS; ++i) {
      streams_[i].rig = this;
      streams_[i].index = i;
    }
    ringPositionFailuresLeft_ = options.ringPositionFailures;

    kvx::FileInstance& fi = kvx::FIArr[kIndex];
    fi.inUse = 1;
    fi.abortRequest.store(0);
    fi.dropRequest.store(0);
    fi.flags = KVX_WR | (options.asy ? KVX_ASY : 0u) | options.flags;
    fi.ringGranule = options.granule;
    fi.memBoundary = options.granule;
    fi.ioProvider = &ioRecord_;
    fi.comProvider = &comRecord_;
    fi.formatProvider = &formatRecord_;
    fi.memProvider = nullptr;
    fi.ioInstance = reinterpret_cast<KVX_INST>(&io_);
    fi.formatInstance = reinterpret_cast<KVX_INST>(&format_);
    for (uint32_t i = 0; i < KVX_MAX_STREAMS; ++i) {
      fi.comInstance[i] = i < options.streams ? reinterpret_cast<KVX_INST>(&streams_[i]) : 0;
    }
    fi.ioInfo = IoInfo{};
    fi.ioInfo.memBoundary = options.granule;
    fi.ioInfo.ioBoundary = options.granule;
    fi.ioInfo.optReadSize = options.optReadSize;
    fi.memInfo = MemInfo{ringMemory_, options.size, 4096};
    fi.formatInfo = FormatInfo{};
    fi.formatInfo.streamCount = options.streams;
    fi.bufferCount.store(0);
    fi.lastError.store(0);
    fi.emptyPolls.store(kvx::kNoWriteRequest);
    fi.fillState.store(0);
    fi.nowrapExtra = 0;
    fi.open.store(1, std::memory_order_release);
  }

  ~WriteRig() {
    kvx::FileInstance& fi = kvx::FIArr[kIndex];
    fi.open.store(0);
    fi.inUse = 0;
    fi.ioProvider = nullptr;
    fi.comProvider = nullptr;
    fi.formatProvider = nullptr;
    if (producer_.joinable()) producer_.join();
    std::free(ringMemory_);
  }

  kvx::FileInstance& fi() { return kvx::FIArr[kIndex]; }
  FakeIo& io() { return io_; }
  FakeFormat& format() { return format_; }
  uint8_t* ring() { return ringMemory_; }

  // Fills the ring (wrapping at S) with the object's payload and queues its
  // buffers at once; returns the user values given to them.
  std::vector<uint32_t> Queue(const std::vector<Planned>& frame) {
    std::lock_guard<std::mutex> lock(mu_);
    return QueueLocked(frame);
  }
  uint32_t Queue(uint32_t stream, uint32_t ringOffset, uint32_t length, uint32_t tag) {
    return Queue({Planned{stream, ringOffset, length, tag}})[0];
  }

  // Buffers queued and not released, over all streams.
  size_t Queued() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (auto& s : streams_) n += s.queue.size();
    return n;
  }
  uint32_t Released() { return released_.load(); }
  int ReleaseViolations() { return releaseViolations_.load(); }
  // Buffers of a stream given back, in order (user values).
  std::vector<uint32_t> ReleasedUsers() {
    std::lock_guard<std::mutex> lock(mu_);
    return releasedUsers_;
  }
  // Ring offset of the oldest queued buffer over all streams, or none.
  bool OldestQueued(uint32_t* user) {
    std::lock_guard<std::mutex> lock(mu_);
    bool any = false;
    for (auto& s : streams_) {
      if (s.queue.empty()) continue;
      if (!any || s.queue.front().user < *user) *user = s.queue.front().user;
      any = true;
    }
    return any;
  }

  // Whether the file holds the object's payload where it was announced.
  bool FileHolds(uint32_t user) {
    int64_t position;
    {
      std::lock_guard<std::mutex> lock(format_.mu);
      auto it = format_.positionOfUser.find(user);
      if (it == format_.positionOfUser.end()) return false;
      position = it->second;
    }
    uint32_t length;
    {
      std::lock_guard<std::mutex> lock(mu_);
      length = lengthOfUser_.at(user);
    }
    std::lock_guard<std::mutex> lock(io_.mu);
    if (io_.file.size() < static_cast<size_t>(position) + length) return false;
    for (uint32_t i = 0; i < length; ++i) {
      if (io_.file[static_cast<size_t>(position) + i] != PayloadByte(user, i)) return false;
    }
    return true;
  }
  // Whether the file's bytes [position, position + length) are all zero
  // (never written) or lie beyond its end.
  bool FileHole(int64_t position, uint32_t length) {
    std::lock_guard<std::mutex> lock(io_.mu);
    for (uint32_t i = 0; i < length; ++i) {
      const size_t at = static_cast<size_t>(position) + i;
      if (at < io_.file.size() && io_.file[at] != 0) return false;
    }
    return true;
  }
  int64_t AnnouncedPosition(uint32_t user) {
    std::lock_guard<std::mutex> lock(format_.mu);
    auto it = format_.positionOfUser.find(user);
    return it == format_.positionOfUser.end() ? -1 : it->second;
  }
  // Release checks skip this user (its write was made to fail).
  void ExpectLost(uint32_t user) {
    std::lock_guard<std::mutex> lock(mu_);
    lost_.insert(user);
  }

  // Runs WriteWorker for count frames on a thread of its own. If it has not
  // returned after watchdogMs, the request is aborted and watchdogFired set.
  int32_t Run(uint32_t count, const void* request = &request_, uint32_t watchdogMs = 30000) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int32_t result = 0;
    std::thread worker([&] {
      const int32_t r = kvx::WriteWorker(kNumber, request, count);
      std::lock_guard<std::mutex> lock(m);
      result = r;
      done = true;
      cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::milliseconds(watchdogMs), [&] { return done; })) {
        watchdogFired = true;
        fi().abortRequest.store(1);
      }
    }
    worker.join();
    fi().abortRequest.store(0);
    return result;
  }

  // Starts a producer thread (joined by the destructor or JoinProducer).
  void StartProducer(std::function<void(WriteRig&)> body) {
    producer_ = std::thread([this, body] { body(*this); });
  }
  void JoinProducer() {
    if (producer_.joinable()) producer_.join();
  }

  // GetBuffer hook: called on each empty poll of a stream with the number of
  // empty polls so far (under the queue lock); may queue buffers.
  // returns buffers to queue (in place of a producer thread).
  std::function<std::vector<Planned>(uint32_t stream, uint32_t emptyPolls)> onEmptyPoll;

  bool watchdogFired = false;
  static constexpr uint64_t request_ = 0x5245515545535431ull;

 private:
  // REQUIRES: mu_ held.
  std::vector<uint32_t> QueueLocked(const std::vector<Planned>& frame) {
    std::vector<uint32_t> users;
    for (const Planned& p : frame) {
      const uint32_t user = nextUser_++;
      for (uint32_t i = 0; i < p.length; ++i) {
        ringMemory_[(uint64_t{p.ringOffset} + i) % options_.size] = PayloadByte(user, i);
      }
      users.push_back(user);
      lengthOfUser_[user] = p.length;
      streams_[p.stream].queue.push_back(BufferDesc{p.ringOffset, p.length, p.tag, user});
    }
    return users;
  }

  static FakeStream* Of(KVX_INST inst) { return reinterpret_cast<FakeStream*>(inst); }

  static int32_t GetBuffer(KVX_INST inst, uint32_t index, BufferDesc* buffer) {
    FakeStream* s = Of(inst);
    WriteRig* rig = s->rig;
    std::lock_guard<std::mutex> lock(rig->mu_);
    if (index >= s->queue.size()) {
      ++rig->emptyPolls_;
      if (rig->onEmptyPoll) rig->QueueLocked(rig->onEmptyPoll(s->index, rig->emptyPolls_));
      if (index >= s->queue.size()) return -1;
    }
    *buffer = s->queue[index];
    return 0;
  }
  static int32_t ReleaseBuffer(KVX_INST inst) {
    FakeStream* s = Of(inst);
    WriteRig* rig = s->rig;
    BufferDesc oldest;
    {
      std::lock_guard<std::mutex> lock(rig->mu_);
      if (s->queue.empty()) return -1;
      oldest = s->queue.front();
      s->queue.pop_front();
      rig->releasedUsers_.push_back(oldest.user);
    }
    bool lost;
    {
      std::lock_guard<std::mutex> lock(rig->mu_);
      lost = rig->lost_.count(oldest.user) != 0;
    }
    // The buffer's bytes must be in the file before it is given back.
    if (oldest.length != 0 && !lost && !rig->FileHolds(oldest.user)) ++rig->releaseViolations_;
    ++rig->released_;
    return 0;
  }
  static int32_t GetRingPosition(KVX_INST inst, uint32_t* offset) {
    WriteRig* rig = Of(inst)->rig;
    std::lock_guard<std::mutex> lock(rig->mu_);
    if (rig->ringPositionFailuresLeft_ != 0) {
      if (rig->ringPositionFailuresLeft_ != 0xFFFFFFFFu) --rig->ringPositionFailuresLeft_;
      return -1;
    }
    *offset = rig->options_.ringPosition;
    return 0;
  }
  static ComProvider ComRecord() {
    ComProvider p{};
    p.id.data1 = 0x77720003u;
    p.GetBuffer = &GetBuffer;
    p.ReleaseBuffer = &ReleaseBuffer;
    p.GetRingPosition = &GetRingPosition;
    return p;
  }

  RigOptions options_;
  uint8_t* ringMemory_ = nullptr;
  FakeIo io_;
  FakeFormat format_;
  IoProvider ioRecord_;
  FormatProvider formatRecord_;
  ComProvider comRecord_;
  FakeStream streams_[KVX_MAX_STREAMS];
  std::mutex mu_;  // the queues, the release bookkeeping
  std::map<uint32_t, uint32_t> lengthOfUser_;
  std::set<uint32_t> lost_;
  std::vector<uint32_t> releasedUsers_;
  std::atomic<uint32_t> released_{0};
  std::atomic<int> releaseViolations_{0};
  uint32_t emptyPolls_ = 0;
  uint32_t ringPositionFailuresLeft_ = 0;
  uint32_t nextUser_ = 1;
  std::thread producer_;
};

}  // namespace wrtest
