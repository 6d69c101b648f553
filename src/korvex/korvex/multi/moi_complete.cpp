// moi_complete.cpp - KVX_OpenRingMultipleComplete: ring memory and COM
// instances sized for every file listed, then the loader may serve requests.
// Runs on a host thread under csecFuncs.
#include <cstring>
#include <cwchar>

#include "core/common.h"
#include "core/locks.h"
#include "core/providers.h"
#include "core/registry.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "multi/moi.h"

namespace kvx {
namespace {

constexpr uint32_t kComEntriesFactor = 16;
constexpr uint32_t kAddressBoundaryWarning = 4096;

// The provider's name, bounded to its record's name field.
struct ProviderName {
  wchar_t text[KVX_PROVIDER_NAME_CHARS];
  explicit ProviderName(const wchar_t* name) {
    std::wmemcpy(text, name, KVX_PROVIDER_NAME_CHARS);
    text[KVX_PROVIDER_NAME_CHARS - 1] = 0;
  }
};

// Closes what a failed completion opened; the ring stays collecting.
int32_t FailCompletion(FileInstance& f, uint32_t streams) {
  if (f.memInstance != 0) {
    MemClose(f.memProvider, f.memInstance);
    f.memInstance = 0;
  }
  for (uint32_t i = 0; i < streams && i < KVX_MAX_STREAMS; ++i) {
    if (f.comInstance[i] != 0) ComClose(f.comProvider, f.comInstance[i]);
    f.comInstance[i] = 0;
  }
  return KVX_ERR_FAILED;
}

// Aligns the ring memory in f.memInfo to the ring's boundaries; false (with
// the message) when what is left cannot carry the ring's files.
bool LayOutRing(const HandleEntry& h, FileInstance& f) {
  uint32_t size = f.memInfo.size;
  if (size > f.nowrapExtra) size -= f.nowrapExtra;
  const uint32_t memBoundary = f.memInfo.boundary > 0 ? f.memInfo.boundary : 1;
  const uint32_t sizeBoundary = h.maxIoBoundary > memBoundary ? h.maxIoBoundary : memBoundary;
  const uint32_t addressBoundary = h.maxMemBoundary > memBoundary ? h.maxMemBoundary : memBoundary;
  if (!IsPowerOfTwo(sizeBoundary) || !IsPowerOfTwo(addressBoundary)) {
    wPrintf(kLogModule, 1, L"KVX: Ring too small!\n\r");
    return false;
  }
  if (addressBoundary > kAddressBoundaryWarning) {
    wPrintf(kLogModule, 1, L"KVX Warning: mem access boundary (%ld) > 4 kB\n\r", addressBoundary);
  }
  const auto base = reinterpret_cast<uintptr_t>(f.memInfo.address);
  const uintptr_t aligned = (base + addressBoundary - 1) & ~uintptr_t(addressBoundary - 1);
  if (aligned - base > size) {
    wPrintf(kLogModule, 1, L"KVX: Ring too small!\n\r");
    return false;
  }
  size -= static_cast<uint32_t>(aligned - base);
  size = RoundDown32(size, sizeBoundary);
  if (static_cast<uint64_t>(size) < 2ull * h.maxIoBoundary) {
    wPrintf(kLogModule, 1, L"KVX: memsize (%ld) < IO access boundary (%ld) * 2\n\r", size,
            h.maxIoBoundary);
    return false;
  }
  if (static_cast<uint64_t>(size) < 3ull * h.maxObjectSize) {
    wPrintf(kLogModule, 1, L"KVX: memsize (%ld) < object size (%ld) * 3\n\r", size,
            h.maxObjectSize);
    return false;
  }
  if (static_cast<uint64_t>(size) < 3ull * h.maxOptReadSize) {
    wPrintf(kLogModule, 7, L"KVX Warning: memsize (%ld) < 3 * IO opt. read size (%ld)\n\r", size,
            h.maxOptReadSize);
  }
  f.memInfo.address = reinterpret_cast<void*>(aligned);
  f.memInfo.size = size;
  return true;
}

// Opens one COM instance per stream, halving the entries factor from 16 down
// to 1 while the provider refuses.
bool OpenComInstances(const HandleEntry& h, FileInstance& f, uint32_t comOption) {
  const uint32_t objects = h.minObjectSize != 0 ? f.memInfo.size / h.minObjectSize : 0;
  for (uint32_t i = 0; i < h.maxStreamCount; ++i) {
    KVX_INST com = 0;
    for (uint32_t factor = kComEntriesFactor; factor >= 1 && com == 0; factor /= 2) {
      com = ComOpen(f.comProvider, objects * factor, f.memInfo.address, f.memInfo.size,
                    f.memInfo.boundary, comOption);
    }
    if (com == 0) {
      wPrintf(kLogModule, 1, L"KVX: COM provider '%s' OPEN %ld failed\n\r",
              ProviderName(f.comProvider->name).text, objects);
      return false;
    }
    f.comInstance[i] = com;
    ComGetStreamInfo(f.comProvider, com, f.streamInfo[i]);
  }
  return true;
}

}  // namespace

int32_t OpenRingMultipleComplete(KVX_HANDLE handle, uint32_t ringSize,
                                 const ProviderId* /*formatId*/, const ProviderId* /*ioId*/,
                                 const ProviderId* memId, const ProviderId* comId, RingInfo* info,
                                 const RingOptions* options) {
  KVX_LOCK(csecFuncs);
  const uint32_t index = (handle & 0xFFFFu) - 1;
  if (index >= kMaxHandles) return KVX_ERR_RANGE;
  HandleEntry& h = handles[index];
  if (h.kind != kKindMulti || h.open.load(std::memory_order_relaxed) == 0) return KVX_ERR_RANGE;
  const uint32_t fi = h.fileInstance.load(std::memory_order_relaxed);
  if (fi >= kMaxFileInstances || FIArr[fi].open.load(std::memory_order_relaxed) == 0) {
    return KVX_ERR_FAILED;
  }
  // A complete ring keeps the memory and COM instances its loader uses.
  if (h.complete.load(std::memory_order_relaxed) != 0 || info == nullptr) return KVX_ERR_FAILED;
  FileInstance& f = FIArr[fi];
  f.memInstance = 0;
  std::memset(f.comInstance, 0, sizeof f.comInstance);
  const uint32_t memOption = options != nullptr ? options->memOption : 0;
  const uint32_t comOption = options != nullptr ? options->comOption : 0;
  f.memProvider = FindMemProvider(memId);
  f.comProvider = FindComProvider(comId);
  if (f.memProvider == nullptr) wPrintf(kLogModule, 1, L"KVX: could not find MEM provider\n\r");
  if (f.comProvider == nullptr) wPrintf(kLogModule, 1, L"KVX: could not find COM provider\n\r");
  if (f.memProvider == nullptr || f.comProvider == nullptr) return KVX_ERR_FAILED;

  if (f.nowrapExtra != 0) {
    const uint32_t extra = (h.maxObjectSize * 3) / 2;
    f.nowrapExtra = static_cast<uint32_t>(RoundUp(uint64_t{extra}, h.maxIoBoundary));
  }
  const uint64_t total = uint64_t{ringSize} + f.nowrapExtra;
  f.memInstance =
      total <= 0xFFFFFFFFull ? MemOpen(f.memProvider, static_cast<uint32_t>(total), memOption) : 0;
  if (f.memInstance == 0) {
    wPrintf(kLogModule, 1, L"KVX: MEM provider '%s' OPEN failed (%ld + %ld nowrap)\n\r",
            ProviderName(f.memProvider->name).text, ringSize, f.nowrapExtra);
    return FailCompletion(f, h.maxStreamCount);
  }
  MemGetInfo(f.memProvider, f.memInstance, &f.memInfo);
  if (!LayOutRing(h, f) || !OpenComInstances(h, f, comOption)) {
    return FailCompletion(f, h.maxStreamCount);
  }

  info->streamCount = h.maxStreamCount;
  info->ringAddress = f.memInfo.address;
  info->ringSize = f.memInfo.size;
  info->getBuffer = f.comProvider->GetBuffer;
  info->releaseBuffer = f.comProvider->ReleaseBuffer;
  info->reset = nullptr;
  info->addBuffer = nullptr;
  info->setRingPosition = nullptr;
  info->getPending = f.comProvider->GetPending;
  for (uint32_t i = 0; i < KVX_MAX_STREAMS; ++i) {
    info->comInstance[i] = i < h.maxStreamCount ? f.comInstance[i] : 0;
  }
  // Release: the loader, woken below, sees the ring memory and COM instances.
  h.complete.store(1, std::memory_order_release);
  platform::EventSet(h.ringEvent);
  return KVX_OK;
}

}  // namespace kvx
