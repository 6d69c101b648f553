// journal.h - the recording journal of the isomedia writer: a side file
// (PATH.kvxjournal) that holds, as they are written, the stream
// descriptions and every object's place and timing, so that `kvx repair`
// can rebuild the movie box of a recording whose writer never closed it.
// Records are appended and flushed to the kernel after each frame; a record
// cut short by the writer's end is ignored. Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "moov_writer.h"

namespace isomedia {

constexpr uint32_t kJournalMagic = 0x4B564A31;  // "KVJ1"
constexpr const char* kJournalSuffix = ".kvxjournal";

// Appends the journal's header: the layout of the file's first bytes.
void JournalHeader(std::vector<uint8_t>& out, bool quickTime, uint64_t freePosition,
                   uint64_t dataStart, uint32_t movieTimescale);
// Appends the description of stream `index`.
void JournalStream(std::vector<uint8_t>& out, uint32_t index, const WriteStream& s);
// Appends one object of stream `index`.
void JournalObject(std::vector<uint8_t>& out, uint32_t index, const WrittenObject& o);

// A journal read back.
struct Journal {
  bool quickTime = false;
  uint64_t freePosition = 0;  // the free box before the mdat header
  uint64_t dataStart = 0;     // first byte after the mdat header
  uint32_t movieTimescale = 0;
  std::vector<WriteTrack> tracks;
  uint64_t objects = 0;
  bool cutShort = false;  // the last record was incomplete (and is left out)
};

// Parses journal bytes. False with why set when they are not a journal or a
// record contradicts the ones before it (a stream out of order, an object of
// a stream not described, a sample entry larger than the record). Objects
// whose bytes end past dataEnd are left out, with every later one.
bool ParseJournal(const uint8_t* data, size_t size, uint64_t dataEnd, Journal* journal,
                  std::string* why);

}  // namespace isomedia
