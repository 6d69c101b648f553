/*
 * kxf_layout.cpp - encoding and checking of the kxf header and index.
 */
#include "kxf_layout.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "korvex_plugins.h"

namespace kxf {
namespace {

// EncodeHeader leaves bytes 48 to 59 zero and HeaderReservedClear checks them; DecodeHeader
// ignores them.
constexpr uint32_t kReservedOffset = 48;
constexpr uint32_t kHeaderCrcOffset = 60;

// Values are stored lowest byte first whatever the host's byte order: 0x1234 becomes 34 12.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Passing the CRC of earlier bytes continues it, so the journal's CRC grows by its new entries
// alone, without reading the old ones again.
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc) {
  while (length > 0) {
    // zlib takes the length as uInt, which can be narrower than size_t, so long input goes in
    // pieces of at most 1 GiB.
    const uInt piece = length > 0x40000000u ? 0x40000000u : static_cast<uInt>(length);
    crc = static_cast<uint32_t>(crc32(crc, data, piece));
    data += piece;
    length -= piece;
  }
  return crc;
}

void EncodeHeader(const Header& h, uint8_t* out) {
  memset(out, 0, KVX_KXF_HEADER_SIZE);
  Put32(out + 0, KVX_KXF_MAGIC);
  Put16(out + 4, static_cast<uint16_t>(h.version));
  Put16(out + 6, KVX_KXF_HEADER_SIZE);
  Put32(out + 8, h.streamCount);
  Put32(out + 12, h.averageObjectSize);
  Put32(out + 16, h.frameCount);
  Put32(out + 20, h.objectCount);
  Put64(out + 24, h.indexPosition);
  Put64(out + 32, h.indexLength);
  Put32(out + 40, h.flags);
  Put32(out + 44, h.indexCrc);
  // Computed last, because it covers the 60 bytes before it, reserved ones included.
  Put32(out + kHeaderCrcOffset, Crc32(out, kHeaderCrcOffset));
}

// Leaves h untouched on failure. Flags, counts and positions are not judged here; LoadFinal and
// TakeJournal check them, each by its own rules.
bool DecodeHeader(const uint8_t* in, Header* h) {
  const uint16_t version = Get16(in + 4);
  if (Get32(in) != KVX_KXF_MAGIC ||
      (version != KVX_KXF_VERSION && version != KVX_KXF_VERSION_GROWING) ||
      Get16(in + 6) != KVX_KXF_HEADER_SIZE)
    return false;
  if (Get32(in + kHeaderCrcOffset) != Crc32(in, kHeaderCrcOffset)) return false;
  h->version = version;
  h->streamCount = Get32(in + 8);
  h->averageObjectSize = Get32(in + 12);
  h->frameCount = Get32(in + 16);
  h->objectCount = Get32(in + 20);
  h->indexPosition = Get64(in + 24);
  h->indexLength = Get64(in + 32);
  h->flags = Get32(in + 40);
  h->indexCrc = Get32(in + 44);
  return true;
}

bool HeaderReservedClear(const uint8_t* in) {
  for (uint32_t i = kReservedOffset; i < kHeaderCrcOffset; ++i)
    if (in[i] != 0) return false;
  return true;
}

// The 64-bit parameters keep the sum from wrapping even for the largest 32-bit counts a header can
// claim.
uint64_t IndexBytes(uint64_t frames, uint64_t objects) {
  return frames * 4 + objects * KVX_KXF_INDEX_ENTRY_SIZE;
}

// The frame table comes first, then the objects in index order. Frames holding 2, 0 and 1 objects
// give the table 0, 2, 2.
void EncodeIndex(const Index& index, std::vector<uint8_t>* out) {
  out->assign(IndexBytes(index.firstObject.size(), index.objects.size()), 0);
  uint8_t* p = out->data();
  for (uint32_t first : index.firstObject) {
    Put32(p, first);
    p += 4;
  }
  for (const Object& o : index.objects) {
    Put64(p + 0, o.position);
    Put32(p + 8, o.stream);
    Put32(p + 12, o.length);
    Put32(p + 16, o.tag);
    Put32(p + 20, o.user);
    p += KVX_KXF_INDEX_ENTRY_SIZE;
  }
}

// The journal has no frame table, so each entry carries its frame number. DecodeJournalEntry
// rejects an entry whose last four bytes are not zero.
void EncodeJournalEntry(const JournalEntry& entry, uint8_t* out) {
  const Object& o = entry.object;
  Put64(out + 0, o.position);
  Put32(out + 8, o.stream);
  Put32(out + 12, o.length);
  Put32(out + 16, o.tag);
  Put32(out + 20, o.user);
  Put32(out + 24, entry.frame);
  Put32(out + 28, 0);
}

bool DecodeJournalEntry(const uint8_t* in, JournalEntry* entry) {
  Object& o = entry->object;
  o.position = Get64(in + 0);
  o.stream = Get32(in + 8);
  o.length = Get32(in + 12);
  o.tag = Get32(in + 16);
  o.user = Get32(in + 20);
  entry->frame = Get32(in + 24);
  return Get32(in + 28) == 0;
}

namespace {

// True when two objects (none empty) have a byte in common. Writers place
// objects in ascending order, which one pass confirms; any other order is
// sorted first.
bool ObjectsShareBytes(const std::vector<Object>& objects) {
  uint64_t end = 0;
  bool ascending = true;
  for (const Object& o : objects) {
    // Touching objects pass, as the end is exclusive. A smaller start may mean an overlap or
    // merely another order, which only the sort below can tell.
    if (o.position < end) {
      ascending = false;
      break;
    }
    // Cannot wrap: DecodeIndex has already checked that each object ends at or before
    // indexPosition.
    end = o.position + o.length;
  }
  if (ascending) return false;
  std::vector<uint32_t> order(objects.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  // Sorts numbers, not the objects themselves, since their order in the index decides which frame
  // they belong to.
  std::sort(order.begin(), order.end(), [&objects](uint32_t a, uint32_t b) {
    return objects[a].position < objects[b].position;
  });
  // Sorted by start, any overlap shows between neighbours.
  for (size_t i = 1; i < order.size(); ++i) {
    const Object& previous = objects[order[i - 1]];
    if (objects[order[i]].position < previous.position + previous.length) return true;
  }
  return false;
}

}  // namespace

// The caller must supply IndexBytes(frameCount, objectCount) bytes, as LoadFinal verifies
// beforehand. On failure index is left partly filled and must not be used.
bool DecodeIndex(const Header& h, const uint8_t* in, Index* index, const wchar_t** why) {
  index->firstObject.resize(h.frameCount);
  index->objects.resize(h.objectCount);
  const uint8_t* p = in;
  uint32_t previous = 0;
  for (uint32_t f = 0; f < h.frameCount; ++f, p += 4) {
    uint32_t first = Get32(p);
    // Equal neighbours are valid and mark an empty frame. The first frame must start at object 0,
    // or the objects before it would belong to no frame.
    if (first < previous || first > h.objectCount || (f == 0 && first != 0)) {
      *why = L"frame table out of order";
      return false;
    }
    // Each start closes the frame before it, so this checks frame f - 1.
    if (f > 0 && first - previous > KVX_KXF_MAX_OBJECTS_PER_FRAME) {
      *why = L"frame with more than 39 objects";
      return false;
    }
    index->firstObject[f] = first;
    previous = first;
  }
  if (h.frameCount == 0 && h.objectCount != 0) {
    *why = L"objects without frames";
    return false;
  }
  // The last frame has no successor in the table; its objects run to objectCount.
  if (h.frameCount > 0 && h.objectCount - previous > KVX_KXF_MAX_OBJECTS_PER_FRAME) {
    *why = L"frame with more than 39 objects";
    return false;
  }
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < h.objectCount; ++i, p += KVX_KXF_INDEX_ENTRY_SIZE) {
    Object& o = index->objects[i];
    o.position = Get64(p + 0);
    o.stream = Get32(p + 8);
    o.length = Get32(p + 12);
    o.tag = Get32(p + 16);
    o.user = Get32(p + 20);
    if (o.stream >= h.streamCount) {
      *why = L"object of a stream the file does not have";
      return false;
    }
    // Subtracting instead of adding avoids overflow from a damaged position. With the index at
    // 1000, an object at 900 may have 100 bytes but not 101.
    if (o.position < KVX_KXF_HEADER_SIZE || o.position > h.indexPosition ||
        h.indexPosition - o.position < o.length) {
      *why = L"object outside the data area";
      return false;
    }
    if (o.length == 0) {
      *why = L"empty object";
      return false;
    }
    bytes += o.length;
  }
  // Both sides round down alike: 1000 bytes in 3 objects give 333.
  if (AverageObjectSize(bytes, h.objectCount) != h.averageObjectSize) {
    *why = L"average object size does not match the index";
    return false;
  }
  // Comes last because it relies on the range and length checks above.
  if (ObjectsShareBytes(index->objects)) {
    *why = L"objects share bytes";
    return false;
  }
  return true;
}

uint32_t AverageObjectSize(uint64_t objectBytes, uint64_t objectCount) {
  // Every object is shorter than 4 GiB, so the quotient fits 32 bits.
  return objectCount == 0 ? 0 : static_cast<uint32_t>(objectBytes / objectCount);
}

}  // namespace kxf
