/*
 * heapmem.cpp - the heapmem MEM provider: ring memory from anonymous
 * mappings, by default aligned to 2 MiB, advised for transparent huge pages
 * and touched once at Open. An instance is used by one thread at a time.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "korvex.h"
#include "korvex_plugins.h"
#include "module_entry.h"
#include "pellax.h"

namespace {

constexpr uintptr_t kHugeAlign = 2u << 20;
constexpr size_t kPage = 4096;

struct Instance {
  void* mapping = nullptr;  // start of the mapping, munmap'ed at Close
  size_t mappingSize = 0;
  void* address = nullptr;  // the memory handed out: aligned as memOption asks
  uint32_t size = 0;        // bytes asked for at Open
  uint32_t option = 0;
  // The region the library laid its ring out in (SetRegion).
  void* regionAddress = nullptr;
  uint32_t regionSize = 0;
  uint32_t regionBoundary = 0;
};

Instance* FromInst(KVX_INST inst) { return reinterpret_cast<Instance*>(inst); }

KVX_INST Open(uint32_t size, uint32_t memOption) {
  if (size == 0) return 0;
  bool align = !(memOption & KVX_HEAPMEM_NO_ALIGN_2M);
  size_t extra = align ? kHugeAlign : 0;
  // Whole pages plus the alignment slack must fit the address space (a
  // 32-bit build cannot map close to 4 GiB).
  uint64_t whole = (static_cast<uint64_t>(size) + kPage - 1) & ~static_cast<uint64_t>(kPage - 1);
  if (whole + extra > SIZE_MAX) {
    wPrintf(KVX_LOG_HEAPMEM, 1, L"heapmem: cannot map %u bytes\n\r", size);
    return 0;
  }
  size_t length = static_cast<size_t>(whole);
  void* map =
      mmap(nullptr, length + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    wPrintf(KVX_LOG_HEAPMEM, 1, L"heapmem: cannot map %u bytes\n\r", size);
    return 0;
  }
  char* start = static_cast<char*>(map);
  if (align) {
    // Trim the mapping to a 2 MiB-aligned window of `length` bytes.
    uintptr_t a = (reinterpret_cast<uintptr_t>(start) + kHugeAlign - 1) & ~(kHugeAlign - 1);
    char* aligned = reinterpret_cast<char*>(a);
    size_t head = static_cast<size_t>(aligned - start);
    size_t tail = extra - head;
    if (head) munmap(start, head);
    if (tail) munmap(aligned + length, tail);
    start = aligned;
  }
  if (!(memOption & KVX_HEAPMEM_NO_THP)) {
#ifdef MADV_HUGEPAGE
    madvise(start, length, MADV_HUGEPAGE);  // advice only: refused advice changes nothing
#endif
  }
  if (!(memOption & KVX_HEAPMEM_NO_PRETOUCH)) {
    // One write per page, so that a ring's first pass meets no page faults.
    for (size_t off = 0; off < length; off += kPage) static_cast<volatile char*>(start)[off] = 0;
  }
  Instance* inst = new (std::nothrow) Instance;
  if (!inst) {
    munmap(start, length);
    return 0;
  }
  inst->mapping = start;
  inst->mappingSize = length;
  inst->address = start;
  inst->size = size;
  inst->option = memOption;
  return reinterpret_cast<KVX_INST>(inst);
}

int32_t Close(KVX_INST handle) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  int r = munmap(inst->mapping, inst->mappingSize);
  delete inst;
  return r == 0 ? 0 : -1;
}

int32_t GetInfo(KVX_INST handle, MemInfo* info) {
  Instance* inst = FromInst(handle);
  if (!inst || !info) return -1;
  info->address = inst->address;
  info->size = inst->size;
  info->boundary = KVX_HEAPMEM_BOUNDARY;
  return 0;
}

int32_t SetRegion(KVX_INST handle, void* address, uint32_t size, uint32_t boundary) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  inst->regionAddress = address;
  inst->regionSize = size;
  inst->regionBoundary = boundary;
  return 0;
}

const MemProvider kHeapMem = {
    .id = KVX_ID_HEAPMEM_INIT,
    .name = KVX_NAME_HEAPMEM,
    .reserved0 = nullptr,
    .Open = Open,
    .Close = Close,
    .reserved1 = {},
    .GetInfo = GetInfo,
    .SetRegion = SetRegion,
    .reserved2 = {},
};

}  // namespace

KVX_MODULE_REGISTERS(kHeapMem)
