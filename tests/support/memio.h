// memio.h - an in-memory IO provider for unit tests (the adaptor's first). It behaves as
// a file on a device with an IO access boundary and a mem access boundary:
// a Read or Write whose position, length or memory address breaks them is
// refused and counted as a violation. A Read that starts at or past the end
// fails; one that crosses the end returns the bytes and zeros behind them.
// Every call is counted and logged, and the k-th Read or Write (or the k-th
// Seek) can be made to fail. One test thread uses an instance at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "korvex.h"
#include "pellax.h"
#include "support/log_capture.h"
#include "support/position.h"

namespace memio {

constexpr int32_t kInjected = -77;  // the result of an injected failure
constexpr int32_t kRefused = -66;   // the result of an access that breaks a boundary

enum Op : uint32_t { kRead, kWrite, kSeek, kGetPosition, kGetInfo, kOpCount };

struct Call {
  Op op;
  int64_t position;  // the file position the call started at (Seek: its target)
  uint32_t length;   // Read and Write
  int32_t result;
  const void* address;  // Read and Write: the memory given
};

struct File {
  std::vector<uint8_t> bytes;
  int64_t position = 0;
  uint32_t ioBoundary = 1;
  uint32_t memBoundary = 1;
  uint32_t optReadSize = 65536;
  bool readable = true;  // false: a write-only file, every Read fails
  uint32_t calls[kOpCount] = {};
  uint32_t violations = 0;
  std::vector<Call> log;
  // Fault injection: the failDataCall-th Read or Write (counted from 1 over
  // both) fails, as does the failSeekCall-th Seek; 0 = never.
  uint32_t failDataCall = 0;
  uint32_t failSeekCall = 0;
  uint32_t dataCalls = 0;
  bool injectedFired = false;
  Op injectedOp = kOpCount;

  int64_t size() const { return static_cast<int64_t>(bytes.size()); }
  uint32_t DataCalls() const { return calls[kRead] + calls[kWrite]; }
  void ResetCounts() {
    for (auto& c : calls) c = 0;
    log.clear();
  }
  // Calls of one kind in the log since the last ResetCounts.
  std::vector<Call> CallsOf(Op op) const {
    std::vector<Call> out;
    for (const Call& c : log)
      if (c.op == op) out.push_back(c);
    return out;
  }

  // A boundary of 0 asks for no alignment.
  bool Aligned(const void* buffer, uint32_t length) const {
    const uint32_t io = ioBoundary != 0 ? ioBoundary : 1;
    const uint32_t mem = memBoundary != 0 ? memBoundary : 1;
    return position % io == 0 && length % io == 0 && reinterpret_cast<uintptr_t>(buffer) % mem == 0;
  }
  bool InjectData() {
    ++dataCalls;
    return failDataCall != 0 && dataCalls == failDataCall;
  }

  int32_t Read(void* buffer, uint32_t length) {
    ++calls[kRead];
    Call call{kRead, position, length, 0, buffer};
    int32_t result = 0;
    if (InjectData()) {
      result = kInjected;
      injectedFired = true;
      injectedOp = kRead;
    } else if (!Aligned(buffer, length)) {
      ++violations;
      ADD_FAILURE() << "Read of " << length << " bytes at " << position << " into address "
                    << reinterpret_cast<uintptr_t>(buffer) % 65536 << " (mod 65536) breaks "
                    << ioBoundary << "/" << memBoundary;
      result = kRefused;
    } else if (!readable || position >= size()) {
      result = -1;
    }
    if (result != 0) {
      // What a failed read leaves in memory is undefined: make it visible.
      if (buffer != nullptr && result != kRefused) std::memset(buffer, 0xEE, length);
    } else {
      const int64_t have = size() - position;
      const uint32_t copied = have < length ? static_cast<uint32_t>(have) : length;
      std::memcpy(buffer, bytes.data() + position, copied);
      std::memset(static_cast<uint8_t*>(buffer) + copied, 0, length - copied);
      position += length;
    }
    call.result = result;
    log.push_back(call);
    return result;
  }

  int32_t Write(const void* buffer, uint32_t length) {
    ++calls[kWrite];
    Call call{kWrite, position, length, 0, buffer};
    int32_t result = 0;
    if (InjectData()) {
      result = kInjected;
      injectedFired = true;
      injectedOp = kWrite;
    } else if (!Aligned(buffer, length)) {
      ++violations;
      ADD_FAILURE() << "Write of " << length << " bytes at " << position << " from address "
                    << reinterpret_cast<uintptr_t>(buffer) % 65536 << " (mod 65536) breaks "
                    << ioBoundary << "/" << memBoundary;
      result = kRefused;
    } else {
      const uint64_t end = static_cast<uint64_t>(position) + length;
      if (end > bytes.size()) bytes.resize(end, 0);
      std::memcpy(bytes.data() + position, buffer, length);
      position += length;
    }
    call.result = result;
    log.push_back(call);
    return result;
  }

  int32_t Seek(uint32_t low, int32_t high) {
    ++calls[kSeek];
    const int64_t target = kvxtest::JoinPosition(low, high);
    int32_t result = 0;
    if (failSeekCall != 0 && calls[kSeek] == failSeekCall) {
      result = kInjected;
      injectedFired = true;
      injectedOp = kSeek;
    } else if (target < 0) {
      result = -1;
    } else {
      position = target;
    }
    log.push_back(Call{kSeek, target, 0, result, nullptr});
    return result;
  }

  int32_t GetPosition(uint32_t* low, int32_t* high) {
    ++calls[kGetPosition];
    *low = static_cast<uint32_t>(static_cast<uint64_t>(position));
    *high = kvxtest::PositionHigh(position);
    log.push_back(Call{kGetPosition, position, 0, 0, nullptr});
    return 0;
  }

  int32_t GetInfo(IoInfo* info) {
    ++calls[kGetInfo];
    std::memset(info, 0, sizeof *info);
    info->memBoundary = memBoundary;
    info->ioBoundary = ioBoundary;
    info->optReadSize = optReadSize;
    info->fileSize = size();
    log.push_back(Call{kGetInfo, position, 0, 0, nullptr});
    return 0;
  }
};

inline File* Of(KVX_INST inst) { return reinterpret_cast<File*>(inst); }
inline KVX_INST InstOf(File* file) { return reinterpret_cast<KVX_INST>(file); }

inline int32_t ReadOp(KVX_INST i, void* b, uint32_t n) { return Of(i)->Read(b, n); }
inline int32_t WriteOp(KVX_INST i, const void* b, uint32_t n) { return Of(i)->Write(b, n); }
inline int32_t SeekOp(KVX_INST i, uint32_t l, int32_t h) { return Of(i)->Seek(l, h); }
inline int32_t GetPositionOp(KVX_INST i, uint32_t* l, int32_t* h) {
  return Of(i)->GetPosition(l, h);
}
inline int32_t GetInfoOp(KVX_INST i, IoInfo* info) { return Of(i)->GetInfo(info); }

// The provider record; the instance value is the File's address.
inline IoProvider MakeProvider() {
  IoProvider p{};
  p.id.data1 = 0x4D454D31;
  const wchar_t name[] = L"memio";
  std::memcpy(p.name, name, sizeof name);
  p.Read = &ReadOp;
  p.Write = &WriteOp;
  p.Seek = &SeekOp;
  p.GetPosition = &GetPositionOp;
  p.GetInfo = &GetInfoOp;
  return p;
}

// Messages of module 2 up to level 7 while alive, as the library formatted
// them.
class LogCapture : public kvxtest::LogCapture {
 public:
  using Line = kvxtest::LogMessage;
  LogCapture() {
    Pellax_SetLevel(2, 7);
    Install();
  }
  ~LogCapture() {
    Uninstall();
    Pellax_SetLevel(-1, 1);
  }
  size_t Count(const std::wstring& text) {
    return static_cast<size_t>(kvxtest::LogCapture::Count(text));
  }
};

}  // namespace memio
