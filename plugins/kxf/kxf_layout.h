/*
 * kxf_layout.h - the on-disk layout of kxf files (see README.md): the
 * 64-byte header and the index, little-endian, and their CRC-32. Pure
 * functions, any thread.
 */
#ifndef KVX_PLUGINS_KXF_LAYOUT_H
#define KVX_PLUGINS_KXF_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "korvex_plugins.h"

namespace kxf {

constexpr uint32_t kFlagFinal = 0x1;          // the index and the final header are written
constexpr uint32_t kKnownFlags = kFlagFinal;  // a reader refuses any other flag bit
// Growing header (version 2): the writer is still recording; the journal has
// no room for more entries.
constexpr uint32_t kFlagOpen = 0x2;
constexpr uint32_t kFlagJournalFull = 0x4;
constexpr uint32_t kKnownGrowingFlags = kFlagOpen | kFlagJournalFull;

// Version 1 (final): the fields as named. Version 2 (growing): frameCount and
// objectCount are what the journal publishes, indexPosition and indexLength
// the journal's place and capacity, indexCrc the CRC-32 of the published
// journal entries.
struct Header {
  uint32_t version = KVX_KXF_VERSION;
  uint32_t streamCount = 0;
  uint32_t averageObjectSize = 0;
  uint32_t frameCount = 0;
  uint32_t objectCount = 0;
  uint64_t indexPosition = 0;
  uint64_t indexLength = 0;
  uint32_t flags = 0;
  uint32_t indexCrc = 0;
};

struct Object {
  uint64_t position = 0;
  uint32_t stream = 0;
  uint32_t length = 0;
  uint32_t tag = 0;
  uint32_t user = 0;
};

// A journal entry of a growing file: an object and the frame it belongs to.
struct JournalEntry {
  Object object;
  uint32_t frame = 0;
};

// The index in memory: frame f holds objects [firstObject[f], firstObject[f+1])
// (the last frame up to objects.size()).
struct Index {
  std::vector<uint32_t> firstObject;
  std::vector<Object> objects;
};

// CRC-32 (zlib's) of data, continuing from crc.
uint32_t Crc32(const uint8_t* data, size_t length, uint32_t crc = 0);

// Writes the 64 header bytes, header CRC included.
void EncodeHeader(const Header& header, uint8_t* out);
// Parses 64 header bytes, of version 1 or 2. False when the magic, version,
// size or CRC is wrong (a header read while its writer rewrote it, too).
bool DecodeHeader(const uint8_t* in, Header* header);
// True when the reserved header bytes (48..59) are all zero.
bool HeaderReservedClear(const uint8_t* in);

uint64_t IndexBytes(uint64_t frames, uint64_t objects);
void EncodeIndex(const Index& index, std::vector<uint8_t>* out);
// Parses and checks an index against its header (frame table ascending,
// at most 39 objects a frame, streams below the stream count, objects before
// the index, no object empty, no two objects sharing a byte, the header's
// average object size that of the index). False, with `why` naming the fault,
// for a bad index.
bool DecodeIndex(const Header& header, const uint8_t* in, Index* index, const wchar_t** why);

// Journal entries (KVX_KXF_JOURNAL_ENTRY_SIZE bytes each).
void EncodeJournalEntry(const JournalEntry& entry, uint8_t* out);
// False when the entry's reserved word is not zero.
bool DecodeJournalEntry(const uint8_t* in, JournalEntry* entry);

// The average object size a header records for these objects: all object
// bytes divided by their number (computed in 64 bits), 0 without objects.
uint32_t AverageObjectSize(uint64_t objectBytes, uint64_t objectCount);

}  // namespace kxf

#endif  // KVX_PLUGINS_KXF_LAYOUT_H
