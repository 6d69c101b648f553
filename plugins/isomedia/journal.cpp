// journal.cpp - writing and reading the isomedia writer's recording journal
// (see journal.h). Every field is big-endian; a record starts with one tag
// byte: 'H' header, 'S' stream, 'O' object.
#include "journal.h"

#include <cstring>

namespace isomedia {

namespace {

constexpr uint8_t kTagHeader = 'H', kTagStream = 'S', kTagObject = 'O';
constexpr uint32_t kJournalVersion = 1;
// 33 bytes, the sum of the fields in JournalHeader. ParseJournal checks for this many once and
// then reads the whole header, so the sum must follow a change of the layout.
constexpr size_t kHeaderBytes = 1 + 4 + 4 + 4 + 8 + 8 + 4;
// 69 bytes up to and including the length of the sample entry. The entry itself comes on top and
// has its own check.
constexpr size_t kStreamFixedBytes = 1 + 4 * 10 + 8 * 3 + 4;
constexpr size_t kObjectBytes = 1 + 1 + 1 + 4 + 4 + 4 + 8;
// Sample entries larger than this are not believed.
constexpr uint32_t kMaxEntryBytes = 1u << 20;
// JournalObject stores the stream index in one byte, so this must not grow past 256.
constexpr uint32_t kMaxStreams = 10;

// Writes the low `bytes` bytes of v, highest first: Put(out, 0x1234, 2) appends 0x12, then 0x34.
// Higher bits are dropped.
void Put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A forward reader over bytes it does not own. get and take do not check the range: the caller
// compares left() with what it is about to read, as ParseJournal does before each record.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  size_t left() const { return n_ - at_; }
  uint64_t get(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p_[at_++];
    return v;
  }
  const uint8_t* take(size_t n) {
    const uint8_t* here = p_ + at_;
    at_ += n;
    return here;
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
};

}  // namespace

void JournalHeader(std::vector<uint8_t>& out, bool quickTime, uint64_t freePosition,
                   uint64_t dataStart, uint32_t movieTimescale) {
  Put(out, kTagHeader, 1);
  Put(out, kJournalMagic, 4);
  Put(out, kJournalVersion, 4);
  Put(out, quickTime ? 1 : 0, 4);
  Put(out, freePosition, 8);
  Put(out, dataStart, 8);
  Put(out, movieTimescale, 4);
}

void JournalStream(std::vector<uint8_t>& out, uint32_t index, const WriteStream& s) {
  Put(out, kTagStream, 1);
  // The order here is the file format. ParseJournal reads the ten fields back in the same order,
  // so both must change together.
  for (uint32_t v : {index, s.handler, s.codec, s.timescale, s.width, s.height, s.sampleRate,
                     s.channels, s.pcmFrameBytes, s.edit ? 1u : 0u})
    Put(out, v, 4);
  Put(out, static_cast<uint64_t>(s.editMediaTime), 8);
  Put(out, static_cast<uint64_t>(s.editEmptyTime), 8);
  Put(out, static_cast<uint64_t>(s.editDuration), 8);
  Put(out, s.entry.size(), 4);
  out.insert(out.end(), s.entry.begin(), s.entry.end());
}

void JournalObject(std::vector<uint8_t>& out, uint32_t index, const WrittenObject& o) {
  Put(out, kTagObject, 1);
  Put(out, index, 1);
  Put(out, o.sync ? 1 : 0, 1);
  Put(out, o.size, 4);
  Put(out, o.duration, 4);
  // A negative offset travels as its 32-bit pattern: -2 becomes 0xFFFFFFFE, and ParseJournal casts
  // it back to int32_t.
  Put(out, static_cast<uint32_t>(o.compositionOffset), 4);
  Put(out, o.position, 8);
}

bool ParseJournal(const uint8_t* data, size_t size, uint64_t dataEnd, Journal* j,
                  std::string* why) {
  Reader r(data, size);
  if (r.left() < kHeaderBytes || r.get(1) != kTagHeader || r.get(4) != kJournalMagic) {
    *why = "not a recording journal";
    return false;
  }
  if (r.get(4) != kJournalVersion) {
    *why = "a journal of another version";
    return false;
  }
  // From here on *j is filled as the bytes are read, so after a false return it may hold part of a
  // journal. It should come in empty, because tracks.size() serves as the next expected stream
  // index.
  j->quickTime = r.get(4) != 0;
  j->freePosition = r.get(8);
  j->dataStart = r.get(8);
  j->movieTimescale = static_cast<uint32_t>(r.get(4));
  // Exactly 16 bytes lie between the start of the free box and the first data byte. A freePosition
  // of 32 needs a dataStart of 48.
  if (j->dataStart != j->freePosition + 16 || j->dataStart > dataEnd) {
    *why = "its mdat header is not where the file has it";
    return false;
  }
  bool ended = false;  // an object past the data's end: nothing later counts
  while (r.left() > 0) {
    // Taken before the tag is read, because the record sizes count the tag byte.
    const size_t left = r.left();
    const uint8_t tag = static_cast<uint8_t>(r.get(1));
    if (tag == kTagStream) {
      if (left < kStreamFixedBytes) {
        j->cutShort = true;
        break;
      }
      WriteStream s;
      const uint32_t index = static_cast<uint32_t>(r.get(4));
      s.handler = static_cast<uint32_t>(r.get(4));
      s.codec = static_cast<uint32_t>(r.get(4));
      s.timescale = static_cast<uint32_t>(r.get(4));
      s.width = static_cast<uint32_t>(r.get(4));
      s.height = static_cast<uint32_t>(r.get(4));
      s.sampleRate = static_cast<uint32_t>(r.get(4));
      s.channels = static_cast<uint32_t>(r.get(4));
      s.pcmFrameBytes = static_cast<uint32_t>(r.get(4));
      s.edit = r.get(4) != 0;
      s.editMediaTime = static_cast<int64_t>(r.get(8));
      s.editEmptyTime = static_cast<int64_t>(r.get(8));
      s.editDuration = static_cast<int64_t>(r.get(8));
      const uint32_t entryBytes = static_cast<uint32_t>(r.get(4));
      // Eight bytes are the least a box header takes. The upper limit is tested before the length
      // is compared with what is left, so an absurd length is an error and not a cut record.
      if (entryBytes > kMaxEntryBytes || entryBytes < 8) {
        *why = "a sample entry of " + std::to_string(entryBytes) + " bytes";
        return false;
      }
      if (r.left() < entryBytes) {
        j->cutShort = true;
        break;
      }
      const uint8_t* e = r.take(entryBytes);
      s.entry.assign(e, e + entryBytes);
      // Streams must come as 0, 1, 2 and so on, all before the first object that is kept, so that
      // an object's index can address tracks directly.
      if (index != j->tracks.size() || index >= kMaxStreams || s.timescale == 0 ||
          j->objects != 0) {
        *why = "stream " + std::to_string(index) + " out of order";
        return false;
      }
      j->tracks.push_back({s, {}});
    } else if (tag == kTagObject) {
      if (left < kObjectBytes) {
        j->cutShort = true;
        break;
      }
      const uint32_t index = static_cast<uint32_t>(r.get(1));
      WrittenObject o;
      o.sync = r.get(1) != 0;
      o.size = static_cast<uint32_t>(r.get(4));
      o.duration = static_cast<uint32_t>(r.get(4));
      o.compositionOffset = static_cast<int32_t>(static_cast<uint32_t>(r.get(4)));
      o.position = r.get(8);
      if (index >= j->tracks.size()) {
        *why = "an object of stream " + std::to_string(index) + ", not described";
        return false;
      }
      // Testing position against dataEnd first keeps the unsigned subtraction from wrapping. With
      // dataEnd 1000, an object of 100 bytes at 900 is kept and one at 901 ends the list.
      if (o.position < j->dataStart || o.position > dataEnd || dataEnd - o.position < o.size)
        ended = true;
      // Later records are still parsed, so a malformed one still fails the journal.
      if (ended) continue;
      j->tracks[index].objects.push_back(o);
      ++j->objects;
    } else {
      *why = "an unknown record";
      return false;
    }
  }
  if (j->tracks.empty()) {
    *why = "no stream described";
    return false;
  }
  return true;
}

}  // namespace isomedia
