// moi_fakes.h - small counted providers for the multi-file ring tests: an
// in-memory IO provider over named files, a FORMAT provider that lays every
// file out as frames of equal objects, a MEM provider over the heap and a COM
// provider with a locked queue. Each records its calls; failures are injected
// through the file table and the COM entries limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvex.h"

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
  std::atomic<int> memOpens{0}, memCloses{0}, comOpens{0}, comCloses{0};
  std::vector<uint32_t> memOpenSizes;
  std::vector<uint32_t> comOpenEntries;
  uint32_t comMaxEntries = 0xFFFFFFFFu;  // Open refuses more entries than this
  uint32_t memMisalign = 0;              // bytes the MEM address is off a page
  // While set, GetObjects blocks (a provider that hangs inside a call).
  std::atomic<bool> blockGetObjects{false};
  std::atomic<int> blockedCalls{0};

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

struct IoInst {
  File* file;
  int64_t position;
};

inline KVX_INST IoOpen(const wchar_t* path, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> lock(S().mutex);
  auto it = S().files.find(path);
  if (it == S().files.end() || !it->second.openable) return 0;
  S().ioOpens++;
  return reinterpret_cast<KVX_INST>(new IoInst{&it->second, 0});
}
inline int32_t IoClose(KVX_INST inst) {
  S().ioCloses++;
  delete reinterpret_cast<IoInst*>(inst);
  return 0;
}
inline int32_t IoRead(KVX_INST inst, void* buffer, uint32_t length) {
  auto* io = reinterpret_cast<IoInst*>(inst);
  const int64_t size = static_cast<int64_t>(io->file->data.size());
  if (io->position >= size) return -1;
  for (uint32_t i = 0; i < length; ++i) {
    const int64_t p = io->position + i;
    static_cast<uint8_t*>(buffer)[i] = p < size ? io->file->data[p] : 0;
  }
  io->position += length;
  return 0;
}
inline int32_t IoWrite(KVX_INST, const void*, uint32_t) { return -1; }
inline int32_t IoSeek(KVX_INST inst, uint32_t low, int32_t high) {
  reinterpret_cast<IoInst*>(inst)->position =
      static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
  return 0;
}
inline int32_t IoGetPosition(KVX_INST inst, uint32_t* low, int32_t* high) {
  const int64_t p = reinterpret_cast<IoInst*>(inst)->position;
  *low = static_cast<uint32_t>(p);
  *high = static_cast<int32_t>(p >> 32);
  return 0;
}
inline int32_t IoGetInfo(KVX_INST inst, IoInfo* info) {
  const File& f = *reinterpret_cast<IoInst*>(inst)->file;
  std::memset(info, 0, sizeof *info);
  info->memBoundary = f.memBoundary;
  info->ioBoundary = f.ioBoundary;
  info->optReadSize = f.optReadSize;
  info->fileSize = static_cast<int64_t>(f.data.size());
  return 0;
}
inline int32_t IoReopen(KVX_INST inst, uint32_t) {
  reinterpret_cast<IoInst*>(inst)->position = 0;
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
                             static_cast<int32_t>(position >> 32),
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

// --- MEM ------------------------------------------------------------------

struct MemInst {
  void* block;
  MemInfo info;
};

inline KVX_INST MemOpenFn(uint32_t size, uint32_t) {
  S().memOpens++;
  S().memOpenSizes.push_back(size);
  void* block = std::aligned_alloc(4096, (size_t{size} + 2 * 4096) & ~size_t{4095});
  if (block == nullptr) return 0;
  auto* m = new MemInst{block, {static_cast<uint8_t*>(block) + S().memMisalign, size, 4096}};
  return reinterpret_cast<KVX_INST>(m);
}
inline int32_t MemCloseFn(KVX_INST inst) {
  S().memCloses++;
  auto* m = reinterpret_cast<MemInst*>(inst);
  std::free(m->block);
  delete m;
  return 0;
}
inline int32_t MemGetInfoFn(KVX_INST inst, MemInfo* info) {
  *info = reinterpret_cast<MemInst*>(inst)->info;
  return 0;
}

// --- COM ------------------------------------------------------------------

struct ComInst {
  std::mutex mutex;
  uint32_t entries;
  uint32_t ringSize;
  uint32_t position = 0;
  std::deque<BufferDesc> queue;
};

inline KVX_INST ComOpenFn(uint32_t entries, void*, uint32_t ringSize, uint32_t, uint32_t) {
  S().comOpenEntries.push_back(entries);
  if (entries > S().comMaxEntries) return 0;
  S().comOpens++;
  auto* c = new ComInst;
  c->entries = entries;
  c->ringSize = ringSize;
  return reinterpret_cast<KVX_INST>(c);
}
inline int32_t ComCloseFn(KVX_INST inst) {
  S().comCloses++;
  delete reinterpret_cast<ComInst*>(inst);
  return 0;
}
inline int32_t ComReset(KVX_INST inst) {
  auto* c = reinterpret_cast<ComInst*>(inst);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->queue.clear();
  return 0;
}
inline int32_t ComAddBuffer(KVX_INST inst, const BufferDesc* b) {
  auto* c = reinterpret_cast<ComInst*>(inst);
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->entries != 0 && c->queue.size() >= c->entries) return -1;
  c->queue.push_back(*b);
  return 0;
}
inline int32_t ComGetBuffer(KVX_INST inst, uint32_t index, BufferDesc* b) {
  auto* c = reinterpret_cast<ComInst*>(inst);
  std::lock_guard<std::mutex> lock(c->mutex);
  if (index >= c->queue.size()) return -1;
  *b = c->queue[index];
  return 0;
}
inline int32_t ComReleaseBuffer(KVX_INST inst) {
  auto* c = reinterpret_cast<ComInst*>(inst);
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->queue.empty()) return -1;
  c->queue.pop_front();
  return 0;
}
inline int32_t ComSetRingPosition(KVX_INST inst, uint32_t offset) {
  auto* c = reinterpret_cast<ComInst*>(inst);
  std::lock_guard<std::mutex> lock(c->mutex);
  c->position = offset;
  return 0;
}
inline int32_t ComGetRingPosition(KVX_INST inst, uint32_t* offset) {
  auto* c = reinterpret_cast<ComInst*>(inst);
  std::lock_guard<std::mutex> lock(c->mutex);
  *offset = c->position;
  return 0;
}
inline int32_t ComGetPending(KVX_INST inst, uint32_t* offset, uint32_t* length) {
  auto* c = reinterpret_cast<ComInst*>(inst);
  std::lock_guard<std::mutex> lock(c->mutex);
  if (c->queue.empty()) {
    *offset = 0;
    *length = 0;
    return 0;
  }
  const uint32_t first = c->queue.front().ringOffset;
  uint64_t extent = 0;
  for (const BufferDesc& b : c->queue) {
    const uint64_t start = (uint64_t{b.ringOffset} + c->ringSize - first) % c->ringSize;
    if (start + b.length > extent) extent = start + b.length;
  }
  *offset = first;
  *length = static_cast<uint32_t>(extent);
  return 0;
}
inline int32_t ComGetStreamInfo(KVX_INST, void* info) {
  std::memset(info, 0, 24);
  return 0;
}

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
  p.Read = IoRead;
  p.Write = IoWrite;
  p.Seek = IoSeek;
  p.GetPosition = IoGetPosition;
  p.GetInfo = IoGetInfo;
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
inline MemProvider MakeMem() {
  MemProvider p{};
  p.id = kMemId;
  std::wcscpy(p.name, L"moi fake mem");
  p.Open = MemOpenFn;
  p.Close = MemCloseFn;
  p.GetInfo = MemGetInfoFn;
  return p;
}
inline ComProvider MakeCom() {
  ComProvider p{};
  p.id = kComId;
  std::wcscpy(p.name, L"moi fake com");
  p.Open = ComOpenFn;
  p.Close = ComCloseFn;
  p.Reset = ComReset;
  p.AddBuffer = ComAddBuffer;
  p.GetBuffer = ComGetBuffer;
  p.ReleaseBuffer = ComReleaseBuffer;
  p.SetRingPosition = ComSetRingPosition;
  p.GetRingPosition = ComGetRingPosition;
  p.GetPending = ComGetPending;
  p.GetStreamInfo = ComGetStreamInfo;
  return p;
}

}  // namespace moifake
