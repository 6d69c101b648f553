// moi_fakes.h - small counted providers for the multi-file ring tests: an
// IO provider over named files whose every open is an instance of the shared
// boundary-enforcing in-memory file (support/memio.h), a FORMAT provider that
// lays every file out as frames of equal objects, and the shared MEM provider
// over the heap and COM provider with a locked queue (support/memcom.h).
// Each records its calls; failures are injected through the file table and
// the COM entries limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvex.h"
#include "support/memcom.h"
#include "support/memio.h"
#include "support/position.h"

namespace moifake {

// The byte at file position p of a file made with seed.
inline uint8_t ByteAt(uint32_t seed, int64_t p) {
  return static_cast<uint8_t>((p * 7 + (p >> 9) * 13 + seed * 31) & 0xFF);
}

struct File {
  uint32_t seed = 0;
  uint32_t streams = 1;
  uint32_t objectSize = 4096;
  uint32_t frames = 0;  // frames the FORMAT provider describes
  // Non-zero: GetObjects fails for frames brokenFrom .. frames - 2, as for a
  // damaged index whose last frame is still described.
  uint32_t brokenFrom = 0;
  uint32_t memBoundary = 512;
  uint32_t ioBoundary = 512;
  uint32_t optReadSize = 65536;
  bool openable = true;
  std::vector<uint8_t> data;
};

struct State {
  std::mutex mutex;
  std::map<std::wstring, File> files;
  std::atomic<int> ioOpens{0}, ioCloses{0}, formatOpens{0}, formatCloses{0}, formatReleases{0};
  // The shared MEM/COM pair's state (support/memcom.h), under the names the
  // tests use: a MEM address a page-multiple plus memMisalign, with boundary
  // 4096; a COM queue that refuses a buffer beyond the entries it was opened
  // with, and an Open that refuses more entries than comMaxEntries.
  kvxtest::MemState mem;
  kvxtest::ComState com;
  std::atomic<int>& memOpens = mem.opens;
  std::atomic<int>& memCloses = mem.closes;
  std::atomic<int>& comOpens = com.opens;
  std::atomic<int>& comCloses = com.closes;
  std::vector<uint32_t>& memOpenSizes = mem.openSizes;
  std::vector<uint32_t>& comOpenEntries = com.openEntries;
  uint32_t& comMaxEntries = com.maxEntries;
  uint32_t& memMisalign = mem.misalign;
  // While set, GetObjects blocks (a provider that hangs inside a call).
  std::atomic<bool> blockGetObjects{false};
  std::atomic<int> blockedCalls{0};

  State() {
    mem.boundary = 4096;
    com.limitToEntries = true;
    com.streamInfoFill = 0;
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void AddFile(const std::wstring& path, File file) {
    const uint64_t bytes = uint64_t{file.frames} * file.streams * file.objectSize;
    file.data.resize(bytes);
    for (uint64_t i = 0; i < bytes; ++i) file.data[i] = ByteAt(file.seed, static_cast<int64_t>(i));
    std::lock_guard<std::mutex> lock(mutex);
    files[path] = std::move(file);
  }
  int OpenPairs() const { return ioOpens - ioCloses; }
};

State& S();

// --- IO -------------------------------------------------------------------

// An open of a listed file: a memio file over a copy of its bytes, with its
// boundaries, so that every open has a position of its own and a read that
// breaks a boundary fails the test. Writes are refused: the files are read
// only.
inline KVX_INST IoOpen(const wchar_t* path, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().files.find(path);
  if (it == S().files.end() || !it->second.openable) return 0;
  S().ioOpens++;
  const File& f = it->second;
  auto* io = new memio::File;
  io->bytes = f.data;
  io->ioBoundary = f.ioBoundary;
  io->memBoundary = f.memBoundary;
  io->optReadSize = f.optReadSize;
  return memio::InstOf(io);
}
inline int32_t IoClose(KVX_INST inst) {
  S().ioCloses++;
  delete memio::Of(inst);
  return 0;
}
inline int32_t IoWrite(KVX_INST, const void*, uint32_t) { return -1; }
inline int32_t IoReopen(KVX_INST inst, uint32_t) {
  memio::Of(inst)->position = 0;
  return 0;
}

// --- FORMAT ---------------------------------------------------------------

struct Request {
  uint32_t firstFrame;
  uint32_t reserved;
};

struct FormatInst {
  File* file;
};

inline KVX_INST FormatOpen(const wchar_t* path, uint32_t, const IoProvider*, KVX_INST, uint32_t) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().files.find(path);
  if (it == S().files.end()) return 0;
  S().formatOpens++;
  return reinterpret_cast<KVX_INST>(new FormatInst{&it->second});
}
inline int32_t FormatClose(KVX_INST) {
  S().formatCloses++;
  return 0;
}
inline int32_t FormatRelease(KVX_INST inst) {
  S().formatReleases++;
  delete reinterpret_cast<FormatInst*>(inst);
  return 0;
}
inline int32_t FormatGetObjects(KVX_INST inst, const void* request, uint32_t frame,
                                ObjectEntry* objects) {
  if (S().blockGetObjects) {
    S().blockedCalls++;
    while (S().blockGetObjects) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const File& f = *reinterpret_cast<FormatInst*>(inst)->file;
  const uint32_t index = static_cast<const Request*>(request)->firstFrame + frame;
  if (index >= f.frames) return -1;
  if (f.brokenFrom != 0 && index >= f.brokenFrom && index + 1 < f.frames) return -1;
  for (uint32_t s = 0; s < f.streams; ++s) {
    const int64_t position = (int64_t{index} * f.streams + s) * f.objectSize;
    objects[s] = ObjectEntry{static_cast<int32_t>(s),
                             static_cast<uint32_t>(position),
                             kvxtest::PositionHigh(position),
                             0,
                             f.objectSize,
                             index,
                             f.seed};
  }
  objects[f.streams].stream = -1;
  return 0;
}
inline int32_t FormatGetInfo(KVX_INST inst, FormatInfo* info) {
  const File& f = *reinterpret_cast<FormatInst*>(inst)->file;
  std::memset(info, 0, sizeof *info);
  info->word0 = f.frames;
  info->objectSize = f.objectSize;
  info->streamCount = f.streams;
  return 0;
}
inline int32_t FormatReopen(KVX_INST, uint32_t) { return 0; }

// --- records --------------------------------------------------------------

constexpr ProviderId kIoId = {0x4d4f4901, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr ProviderId kFormatId = {0x4d4f4902, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr ProviderId kMemId = {0x4d4f4903, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr ProviderId kComId = {0x4d4f4904, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};

inline IoProvider MakeIo() {
  IoProvider p{};
  p.id = kIoId;
  std::wcscpy(p.name, L"moi fake io");
  p.Open = IoOpen;
  p.Close = IoClose;
  p.Read = memio::ReadOp;
  p.Write = IoWrite;
  p.Seek = memio::SeekOp;
  p.GetPosition = memio::GetPositionOp;
  p.GetInfo = memio::GetInfoOp;
  p.Reopen = IoReopen;
  return p;
}
inline FormatProvider MakeFormat() {
  FormatProvider p{};
  p.id = kFormatId;
  std::wcscpy(p.name, L"moi fake format");
  p.Open = FormatOpen;
  p.Close = FormatClose;
  p.GetObjects = FormatGetObjects;
  p.GetInfo = FormatGetInfo;
  p.requestSize = sizeof(Request);
  p.Reopen = FormatReopen;
  p.Release = FormatRelease;
  return p;
}
// The operations under the names the tests use.
inline constexpr auto& MemOpenFn = kvxtest::MemOpen;
inline constexpr auto& MemCloseFn = kvxtest::MemClose;
inline constexpr auto& MemGetInfoFn = kvxtest::MemGetInfo;
inline constexpr auto& ComOpenFn = kvxtest::ComOpen;
inline constexpr auto& ComCloseFn = kvxtest::ComClose;
using kvxtest::ComAddBuffer;
using kvxtest::ComGetBuffer;
using kvxtest::ComGetPending;
using kvxtest::ComGetRingPosition;
using kvxtest::ComGetStreamInfo;
using kvxtest::ComReleaseBuffer;
using kvxtest::ComReset;
using kvxtest::ComSetRingPosition;

// MEM without SetRegion, COM with every operation; the records' state is S().
inline MemProvider MakeMem() {
  kvxtest::mem = &S().mem;
  MemProvider p = kvxtest::MakeMemProvider(kMemId, L"moi fake mem");
  p.SetRegion = nullptr;
  return p;
}
inline ComProvider MakeCom() {
  kvxtest::com = &S().com;
  return kvxtest::MakeComProvider(kComId, L"moi fake com");
}

}  // namespace moifake
