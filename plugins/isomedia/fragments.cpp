// fragments.cpp - the isomedia provider's parser of movie fragments: moof,
// traf with tfhd defaults, tfdt and trun with all of its optional fields.
// Runs on the thread that opens a file, once per moof in file order.
#include "boxes.h"
#include "movie.h"

namespace isomedia {

namespace {

// tfhd flags.
constexpr uint32_t kBaseDataOffset = 0x000001;
constexpr uint32_t kDescriptionIndex = 0x000002;
constexpr uint32_t kDefaultDuration = 0x000008;
constexpr uint32_t kDefaultSize = 0x000010;
constexpr uint32_t kDefaultFlags = 0x000020;
constexpr uint32_t kDefaultBaseIsMoof = 0x020000;
// trun flags.
constexpr uint32_t kDataOffset = 0x000001;
constexpr uint32_t kFirstSampleFlags = 0x000004;
constexpr uint32_t kSampleDuration = 0x000100;
constexpr uint32_t kSampleSize = 0x000200;
constexpr uint32_t kSampleFlags = 0x000400;
constexpr uint32_t kSampleCompositionOffset = 0x000800;
// Sample flags: sample_is_non_sync_sample.
constexpr uint32_t kNonSync = 0x10000;

// What a sample gets for a field its trun does not carry: the track's trex values, replaced one by
// one by those in tfhd.
struct FragmentDefaults {
  uint32_t duration, size, flags;
};

// The pointer leads into movie->tracks, so it holds only while no track is added or removed.
Track* FindTrack(Movie* movie, uint32_t id) {
  for (Track& t : movie->tracks)
    if (t.trackId == id) return &t;
  return nullptr;
}

// The samples of one trun, placed from *position (advanced past them).
void ParseTrun(const Box& b, const FragmentDefaults& d, uint64_t base, uint64_t fileSize,
               bool growing, uint64_t* position, int64_t* time, Track* t) {
  Cursor c(b.body, b.bodySize, b.type);
  uint32_t version, flags;
  c.fullHeader(&version, &flags);
  const uint32_t count = c.u32();
  // Without a data offset the samples follow those of the previous trun, as *position is left
  // alone.
  if (flags & kDataOffset) {
    // The field is signed: 0xFFFFFFF0 means 16 bytes before base, which is refused when base is
    // below 16.
    const int64_t offset = static_cast<int32_t>(c.u32());
    if (offset < 0 && static_cast<uint64_t>(-offset) > base)
      Refuse(b.type, "data offset before the start of the file");
    *position = base + offset;
  }
  uint32_t firstFlags = d.flags;
  const bool hasFirst = (flags & kFirstSampleFlags) != 0;
  if (hasFirst) firstFlags = c.u32();
  size_t perSample = 0;
  for (uint32_t bit : {kSampleDuration, kSampleSize, kSampleFlags, kSampleCompositionOffset})
    if (flags & bit) perSample += 4;
  // Dividing keeps a large count from overflowing a product. With duration and size present a
  // sample takes 8 bytes, so 80 bytes left allow 10 samples.
  if (perSample != 0 && count > c.remaining() / perSample)
    Refuse(b.type, "sample count larger than the box");
  // With no fields per sample the box itself does not limit count, so the file size does: a
  // default size of 1000 in a file of 1000000 bytes allows 1000 samples. A default size of 0
  // counts as 1, which also avoids dividing by zero.
  if (perSample == 0 && count > fileSize / (d.size ? d.size : 1))
    Refuse(b.type, "sample count too large for the file");
  for (uint32_t i = 0; i < count; ++i) {
    // The fields of a sample are stored in the order of these reads, so the reads must not be
    // swapped.
    const uint32_t duration = (flags & kSampleDuration) ? c.u32() : d.duration;
    const uint32_t size = (flags & kSampleSize) ? c.u32() : d.size;
    uint32_t sampleFlags = (flags & kSampleFlags) ? c.u32() : d.flags;
    // The first-sample flags replace the default for sample 0 only, and give way to flags stored
    // per sample.
    if (i == 0 && hasFirst && !(flags & kSampleFlags)) sampleFlags = firstFlags;
    const int32_t offset = (flags & kSampleCompositionOffset) ? static_cast<int32_t>(c.u32()) : 0;
    AddSample(*t, b.type, *position, size, *time, duration, offset, !(sampleFlags & kNonSync),
              fileSize, growing);
    *position += size;
    *time += duration;
  }
}

}  // namespace

void ParseMoof(const uint8_t* body, size_t size, uint64_t moofPosition, uint64_t fileSize,
               bool growing, Movie* movie) {
  Cursor c(body, size, Fourcc("moof"));
  Box traf;
  // Starting at the moof makes it the base of the first traf when tfhd names none.
  uint64_t previousEnd = moofPosition;  // end of the data of the previous traf
  while (NextBox(c, &traf)) {
    if (traf.type != Fourcc("traf")) continue;
    Cursor tc(traf.body, traf.bodySize, traf.type);
    Box b;
    if (!NextBox(tc, &b) || b.type != Fourcc("tfhd")) Refuse(traf.type, "does not start with tfhd");
    Cursor h(b.body, b.bodySize, b.type);
    uint32_t version, flags;
    h.fullHeader(&version, &flags);
    const uint32_t id = h.u32();
    Track* t = FindTrack(movie, id);
    if (!t) {
      if (movie->leftOut != 0) continue;  // a track beyond the tenth
      Refuse(b.type, "names a track the movie does not hold");
    }
    FragmentDefaults d{t->trexDuration, t->trexSize, t->trexFlags};
    // An explicit offset in tfhd wins over the moof flag; with neither, the data goes on where the
    // previous traf's ended.
    uint64_t base = previousEnd;
    if (flags & kBaseDataOffset) {
      base = h.u64();
      // The limit leaves room to add a 32-bit data offset without wrapping.
      if (base > kMaxPosition) Refuse(b.type, "base data offset beyond 2^62");
    } else if (flags & kDefaultBaseIsMoof) {
      base = moofPosition;
    }
    // The optional fields lie one behind the other in this order, so even the unused description
    // index must be stepped over.
    if (flags & kDescriptionIndex) h.skip(4);
    if (flags & kDefaultDuration) d.duration = h.u32();
    if (flags & kDefaultSize) d.size = h.u32();
    if (flags & kDefaultFlags) d.flags = h.u32();

    // Decode time goes on from the track's end unless a tfdt sets it; that affects only the truns
    // after it. Time and position both run on from one trun to the next.
    int64_t time = t->endTime;
    uint64_t position = base;
    while (NextBox(tc, &b)) {
      if (b.type == Fourcc("tfdt")) {
        Cursor dt(b.body, b.bodySize, b.type);
        // This overwrites the version and flags of tfhd, so they must be evaluated before this
        // loop.
        dt.fullHeader(&version, &flags);
        const uint64_t start = version == 1 ? dt.u64() : dt.u32();
        // Checked while still unsigned, since a value of 2^63 or more would turn negative in the
        // cast.
        if (start >= static_cast<uint64_t>(kMaxTime)) Refuse(b.type, "decode time out of range");
        time = static_cast<int64_t>(start);
      } else if (b.type == Fourcc("trun")) {
        ParseTrun(b, d, base, fileSize, growing, &position, &time, t);
      }
    }
    // Keeps the later end: a fragment that ends at 6000 leaves an end time of 9000 as it is.
    t->endTime = time > t->endTime ? time : t->endTime;
    previousEnd = position;
  }
}

}  // namespace isomedia
