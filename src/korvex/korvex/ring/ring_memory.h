// ring_memory.h - the ring memory of a ring's file instance and what lives
// in it: the layout of the memory to every provider's boundaries (one
// function for single and multi-file rings), the COM instances' entries, the
// no-wrap area, and giving memory and COM instances back. Open and close
// calls under csecFuncs; pure functions where they say so.
#pragma once

#include <cstdint>

#include "files/fileinst.h"
#include "korvex.h"

namespace kvx {

// The object size a ring is laid out and read for when the FORMAT provider
// gives none.
constexpr uint32_t kDefaultObjectSize = 4096;
// The FORMAT provider's object size, or kDefaultObjectSize for 0.
constexpr uint32_t ObjectSizeOrDefault(uint32_t objectSize) {
  return objectSize != 0 ? objectSize : kDefaultObjectSize;
}

// What a ring's memory must satisfy once laid out.
struct RingBounds {
  uint32_t sizeBoundary;     // the ring size becomes a multiple of it; a power of two
  uint32_t addressBoundary;  // the ring starts on a multiple of it; a power of two
  uint32_t ioBoundary;       // the ring holds at least two IO blocks
  uint32_t objectSize;       // the ring holds at least three objects
  uint32_t optReadSize;      // below three preferred reads the ring is only warned about
};

// Lays the ring memory *mem out to bounds, leaving nowrapExtra bytes behind
// the ring: on success the address and size are adjusted and true is
// returned; false (logged, *mem unchanged) when a boundary is not a power of
// two or the memory is too small for the ring. Pure but for the messages.
bool LayOutRingMemory(MemInfo* mem, uint32_t nowrapExtra, const RingBounds& bounds);
// The layout of a single ring over one IO provider: as LayOutRingMemory with
// the granule (the largest of the IO, mem and ring-memory boundaries) as size
// boundary; on success mem->boundary, *granule and *memBoundary hold the
// address boundary and the granule.
bool LayoutRing(MemInfo* mem, uint32_t nowrapExtra, const IoInfo& io, uint32_t objectSize,
                uint32_t* granule, uint32_t* memBoundary);
// Number of buffer entries of each COM instance for a ring of ringSize bytes.
uint32_t ComEntries(uint32_t ringSize, uint32_t objectSize);
// Bytes of no-wrap area for the FORMAT provider's object size, in 64 bits
// (1.5 objects of up to 4 GiB).
uint64_t NowrapBytes(uint32_t objectSize, uint32_t ioBoundary);
// Whether a ring of ringSize bytes can hold two IO blocks and three objects
// (computed in 64 bits), with a level-1 message when not. Checked before the
// ring memory is opened, so that a file claiming huge objects never has
// memory mapped for it; the layout checks again after alignment.
bool RingCanHold(uint32_t ringSize, uint32_t objectSize, uint32_t ioBoundary);

// Closes the COM instances of the first streams streams (at most
// KVX_MAX_STREAMS) and zeroes their words.
void CloseComInstances(FileInstance& f, uint32_t streams);
// Gives the ring memory of file instance index back to its MEM provider,
// unless asynchronous reads of earlier worker runs never completed: the IO
// provider may still write into it, so it is then kept for good (logged).
// memInstance is 0 afterwards. The ring's closer, once its worker has ended.
void ReleaseRingMemory(uint32_t fileInstanceIndex);

}  // namespace kvx
