// ring_memory.cpp - the ring memory of a ring's file instance (ring_memory.h):
// its layout to the providers' boundaries, for single and multi-file rings
// alike, the COM instances' entries, and the release of memory and COM
// instances. Open and close calls under csecFuncs.
#include "ring/ring_memory.h"

#include "core/common.h"
#include "core/providers.h"
#include "ring/asy.h"

namespace kvx {

namespace {

constexpr uint32_t kComEntriesPerObject = 4;

uint32_t Largest(uint32_t a, uint32_t b) { return a > b ? a : b; }

// A boundary of 0 asks for no alignment.
uint32_t Boundary(uint32_t value) { return value != 0 ? value : 1; }

bool TooSmall() {
  wPrintf(kLogModule, 1, L"KVX: Ring too small!\n\r");
  return false;
}

}  // namespace

// Works on local copies and writes *mem only at the end. Example: address 0x10010, size 0x10000,
// nowrapExtra 0x1800, both boundaries 0x1000. The size drops to 0xE800, the start moves up 0xFF0
// bytes to 0x11000, and the remaining 0xD810 bytes round down to a ring of 0xD000.
bool LayOutRingMemory(MemInfo* mem, uint32_t nowrapExtra, const RingBounds& bounds) {
  if (!IsPowerOfTwo(bounds.sizeBoundary) || !IsPowerOfTwo(bounds.addressBoundary)) {
    return TooSmall();
  }
  uint32_t size = mem->size;
  // Taken off before the alignment, so the moved start and the rounding shrink the ring and not
  // the area behind it.
  if (size > nowrapExtra) size -= nowrapExtra;
  const uint32_t alignment = bounds.addressBoundary;
  if (alignment > kMemBoundaryWarning) {
    wPrintf(kLogModule, 1, L"KVX Warning: mem access boundary (%ld) > 4 kB\n\r", alignment);
  }
  const uintptr_t address = reinterpret_cast<uintptr_t>(mem->address);
  // Rounds the address up; the mask works only for a power of two, hence the check at the top.
  const uintptr_t aligned = (address + (alignment - 1)) & ~static_cast<uintptr_t>(alignment - 1);
  const uintptr_t moved = aligned - address;
  // A ring without one usable byte is refused here, whatever the other
  // bounds say.
  if (moved >= size) return TooSmall();
  // moved is below size here, so the cast loses nothing and the subtraction cannot wrap.
  size = RoundDown32(size - static_cast<uint32_t>(moved), bounds.sizeBoundary);
  if (size == 0) return TooSmall();
  // The 2ull keeps the product in 64 bits: a boundary of 0x80000000 doubled in 32 bits would
  // become 0 and pass.
  if (size < 2ull * bounds.ioBoundary) {
    wPrintf(kLogModule, 1, L"KVX: memsize (%ld) < IO access boundary (%ld) * 2\n\r", size,
            bounds.ioBoundary);
    return false;
  }
  if (size < 3ull * bounds.objectSize) {
    wPrintf(kLogModule, 1, L"KVX: memsize (%ld) < object size (%ld) * 3\n\r", size,
            bounds.objectSize);
    return false;
  }
  if (size < 3ull * bounds.optReadSize) {
    wPrintf(kLogModule, 7, L"KVX Warning: memsize (%ld) < 3 * IO opt. read size (%ld)\n\r", size,
            bounds.optReadSize);
  }
  mem->address = reinterpret_cast<void*>(aligned);
  mem->size = size;
  return true;
}

// Among powers of two the largest is a multiple of the others, so one maximum serves them all. IO
// 4096, mem 512 and ring memory 64 give a granule of 4096 but an address boundary of 512, as the
// IO boundary binds only the size.
bool LayoutRing(MemInfo* mem, uint32_t nowrapExtra, const IoInfo& io, uint32_t objectSize,
                uint32_t* granule, uint32_t* memBoundary) {
  RingBounds bounds{};
  bounds.sizeBoundary = Boundary(Largest(io.ioBoundary, Largest(io.memBoundary, mem->boundary)));
  bounds.addressBoundary = Boundary(Largest(io.memBoundary, mem->boundary));
  bounds.ioBoundary = io.ioBoundary;
  bounds.objectSize = objectSize;
  bounds.optReadSize = io.optReadSize;
  if (!LayOutRingMemory(mem, nowrapExtra, bounds)) return false;
  mem->boundary = bounds.addressBoundary;
  *granule = bounds.sizeBoundary;
  *memBoundary = bounds.addressBoundary;
  return true;
}

// An object size of 4096 with an IO boundary of 4096 gives 6144, rounded up to 8192; an object
// size of 0 gives 0.
uint64_t NowrapBytes(uint32_t objectSize, uint32_t ioBoundary) {
  const uint64_t bytes = uint64_t{objectSize} * 3u / 2u;
  return RoundUp(bytes, uint64_t{Boundary(ioBoundary)});
}

bool RingCanHold(uint32_t ringSize, uint32_t objectSize, uint32_t ioBoundary) {
  if (uint64_t{ringSize} < 2ull * ioBoundary) {
    wPrintf(kLogModule, 1, L"KVX: memsize (%ld) < IO access boundary (%ld) * 2\n\r", ringSize,
            ioBoundary);
    return false;
  }
  // Exactly three objects pass: 12288 bytes hold three of 4096. An object size of 0 passes too.
  if (uint64_t{ringSize} < 3ull * objectSize) {
    wPrintf(kLogModule, 1, L"KVX: memsize (%ld) < object size (%ld) * 3\n\r", ringSize, objectSize);
    return false;
  }
  return true;
}

// A ring of 1 MiB with 4096-byte objects gives 256 * 4 = 1024 entries; a partial object at the end
// counts for nothing.
uint32_t ComEntries(uint32_t ringSize, uint32_t objectSize) {
  return (ringSize / ObjectSizeOrDefault(objectSize)) * kComEntriesPerObject;
}

void CloseComInstances(FileInstance& f, uint32_t streams) {
  if (streams > KVX_MAX_STREAMS) streams = KVX_MAX_STREAMS;
  for (uint32_t i = 0; i < streams; ++i) {
    // Words that are 0 are skipped, so a partly opened set of streams can be closed as well.
    if (f.comInstance[i] != 0 && f.comProvider != nullptr)
      ComClose(f.comProvider, f.comInstance[i]);
    f.comInstance[i] = 0;
  }
}

void ReleaseRingMemory(uint32_t fileInstanceIndex) {
  FileInstance& f = FIArr[fileInstanceIndex];
  if (f.memInstance != 0 && f.memProvider != nullptr) {
    const uint32_t stillReading = AsyOutstanding(fileInstanceIndex);
    if (stillReading == 0) {
      MemClose(f.memProvider, f.memInstance);
    } else {
      wPrintf(kLogModule, 1, L"KVX: ring memory kept: %ld asynchronous reads never completed\n\r",
              stillReading);
      // The count is kept by file instance index, so it is dropped before another open reuses the
      // record.
      AsyForgetOutstanding(fileInstanceIndex);
    }
  }
  f.memInstance = 0;
}

}  // namespace kvx
