// moi_complete.cpp - KVX_OpenRingMultipleComplete: ring memory and COM
// instances sized for every file listed, then the loader may serve requests.
// Runs on a host thread under csecFuncs.
#include <cstring>
#include <cwchar>

#include "core/common.h"
#include "core/locks.h"
#include "core/providers.h"
#include "core/provname.h"
#include "core/registry.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "multi/moi.h"
#include "ring/ring_memory.h"

namespace kvx {
namespace {

constexpr uint32_t kComEntriesFactor = 16;

// Closes what a failed completion opened; the ring stays collecting.
int32_t FailCompletion(FileInstance& f, uint32_t streams) {
  if (f.memInstance != 0) {
    MemClose(f.memProvider, f.memInstance);
    f.memInstance = 0;
  }
  CloseComInstances(f, streams);
  return KVX_ERR_FAILED;
}

// Aligns the ring memory in f.memInfo to the boundaries of every file of the
// ring; false (with the message) when what is left cannot carry them. The
// loader sets the granule for each file it switches to.
bool LayOutRing(const HandleEntry& h, FileInstance& f) {
  const uint32_t memBoundary = f.memInfo.boundary > 0 ? f.memInfo.boundary : 1;
  RingBounds bounds{};
  bounds.sizeBoundary = h.maxIoBoundary > memBoundary ? h.maxIoBoundary : memBoundary;
  bounds.addressBoundary = h.maxMemBoundary > memBoundary ? h.maxMemBoundary : memBoundary;
  bounds.ioBoundary = h.maxIoBoundary;
  bounds.objectSize = h.maxObjectSize;
  bounds.optReadSize = h.maxOptReadSize;
  return LayOutRingMemory(&f.memInfo, f.nowrapExtra, bounds);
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
              NameOf(f.comProvider).text, objects);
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
  const uint32_t index = HandleIndexLow(handle);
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
  OpenProviders p;
  const bool found = FindOpenProviders(nullptr, nullptr, memId, comId, &p);
  f.memProvider = p.mem;
  f.comProvider = p.com;
  if (!found) return KVX_ERR_FAILED;

  if (f.nowrapExtra != 0) {
    const uint64_t extra = uint64_t{h.maxObjectSize} * 3 / 2;
    const uint64_t rounded =
        static_cast<uint64_t>(RoundUp(static_cast<int64_t>(extra), h.maxIoBoundary));
    f.nowrapExtra = rounded <= UINT32_MAX ? static_cast<uint32_t>(rounded) : 0xFFFFFFFFu;
  }
  const uint64_t total = uint64_t{ringSize} + f.nowrapExtra;
  f.memInstance =
      total <= 0xFFFFFFFFull ? MemOpen(f.memProvider, static_cast<uint32_t>(total), memOption) : 0;
  if (f.memInstance == 0) {
    wPrintf(kLogModule, 1, L"KVX: MEM provider '%s' OPEN failed (%ld + %ld nowrap)\n\r",
            NameOf(f.memProvider).text, ringSize, f.nowrapExtra);
    return FailCompletion(f, h.maxStreamCount);
  }
  if (MemGetInfo(f.memProvider, f.memInstance, &f.memInfo) != 0) {
    wPrintf(kLogModule, 1, L"KVX: MEM provider '%s' GetInfo failed\n\r",
            NameOf(f.memProvider).text);
    return FailCompletion(f, h.maxStreamCount);
  }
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
