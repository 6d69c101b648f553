// moov.cpp - the isomedia provider's parser of the movie box: mvhd, the
// tracks with their edit lists, handlers, sample entries and sample tables,
// and the fragment defaults of mvex. Runs on the thread that opens a file.
#include <algorithm>
#include <cstring>
#include <new>

#include "boxes.h"
#include "movie.h"

namespace isomedia {

namespace {

// Where the sample tables of one stbl lie; null when absent.
struct Tables {
  Box stsd, stts, ctts, stsc, stsz, stz2, stco, co64, stss;
};

std::string Count(const char* what, uint64_t n) { return std::string(what) + std::to_string(n); }

// Version 1 stores creation and modification time in 8 bytes each, version 0 in 4 each. The skip
// of 16 or 8 passes both and lands on the timescale; ParseMdhd does the same.
void ParseMvhd(const Box& b, Movie* movie) {
  Cursor c(b.body, b.bodySize, b.type);
  uint32_t version, flags;
  c.fullHeader(&version, &flags);
  c.skip(version == 1 ? 16 : 8);
  movie->movieTimescale = c.u32();
  if (movie->movieTimescale == 0) Refuse(b.type, "zero timescale");
}

void ParseTkhd(const Box& b, Track* t) {
  Cursor c(b.body, b.bodySize, b.type);
  uint32_t version, flags;
  c.fullHeader(&version, &flags);
  // The two time fields again come first, but here the track ID follows them. ParseMvex later
  // matches trex boxes by this ID.
  c.skip(version == 1 ? 16 : 8);
  t->trackId = c.u32();
}

// Reduces the edit list to a start delay and one edit. Empty edits before the first real one add
// up in editEmptyTime, the first real one sets editMediaTime and editDuration, and the rest is not
// read. Entries (500, -1) and (3000, 1024) give a delay of 500, media time 1024 and duration 3000.
void ParseElst(const Box& b, Track* t) {
  Cursor c(b.body, b.bodySize, b.type);
  uint32_t version, flags;
  c.fullHeader(&version, &flags);
  uint32_t count = c.u32();
  const size_t entry = version == 1 ? 20 : 12;
  // Dividing the bytes left, instead of multiplying the count, cannot overflow.
  if (count > c.remaining() / entry) Refuse(b.type, "entry count larger than the box");
  t->hasEdit = true;
  for (uint32_t i = 0; i < count; ++i) {
    int64_t duration, mediaTime;
    if (version == 1) {
      // The mask clears the top bits, so the cast cannot yield a negative duration.
      duration = static_cast<int64_t>(c.u64() & (kMaxPosition - 1));
      mediaTime = static_cast<int64_t>(c.u64());
    } else {
      duration = c.u32();
      // The cast through int32_t extends the sign, so 0xFFFFFFFF becomes -1, the mark of an empty
      // edit. Read as unsigned it would never match.
      mediaTime = static_cast<int32_t>(c.u32());
    }
    c.skip(4);  // media rate
    if (mediaTime == -1) {
      t->editEmptyTime += duration;
      if (t->editEmptyTime >= kMaxTime) Refuse(b.type, "empty edits too long");
      continue;
    }
    if (mediaTime < 0 || mediaTime >= kMaxTime) Refuse(b.type, "media time out of range");
    t->editMediaTime = mediaTime;
    t->editDuration = duration;
    break;
  }
}

void ParseMdhd(const Box& b, Track* t) {
  Cursor c(b.body, b.bodySize, b.type);
  uint32_t version, flags;
  c.fullHeader(&version, &flags);
  c.skip(version == 1 ? 16 : 8);
  t->timescale = c.u32();
  if (t->timescale == 0) Refuse(b.type, "zero timescale");
}

void ParseHdlr(const Box& b, Track* t) {
  Cursor c(b.body, b.bodySize, b.type);
  uint32_t version, flags;
  c.fullHeader(&version, &flags);
  c.skip(4);  // pre_defined (QuickTime: component type)
  t->handler = c.u32();
}

// The first sample entry, kept verbatim, and what it says about the picture
// or the sound.
void ParseStsd(const Box& b, Track* t) {
  Cursor c(b.body, b.bodySize, b.type);
  uint32_t version, flags;
  c.fullHeader(&version, &flags);
  uint32_t count = c.u32();
  Box entry;
  if (count == 0 || !NextBox(c, &entry)) Refuse(b.type, "no sample entry");
  t->codec = entry.type;
  // Steps back over the box header, so that the stored entry is a complete box with its size and
  // type.
  const uint8_t* start = entry.body - entry.headerSize;
  t->sampleEntry.assign(start, start + entry.size);
  // The other entries must fill the box exactly.
  Box other;
  for (uint32_t i = 1; i < count; ++i)
    if (!NextBox(c, &other)) Refuse(b.type, "fewer sample entries than its count");
  if (c.remaining() != 0) Refuse(b.type, "bytes after its sample entries");
  Cursor e(entry.body, entry.bodySize, entry.type);
  // Both branches need 28 bytes: 24 skipped plus two 16-bit sizes here, and 8 + 2 + 6 + 2 + 6 + 4
  // for sound. A shorter entry is kept, but these fields stay as they were. The handler must be
  // known by now, which is why ParseTrak reads hdlr before stbl.
  if (t->handler == Fourcc("vide") && e.remaining() >= 28) {
    e.skip(24);  // reserved, data reference, pre_defined and reserved words
    t->width = e.u16();
    t->height = e.u16();
  } else if (t->handler == Fourcc("soun") && e.remaining() >= 28) {
    e.skip(8);  // reserved, data reference index
    uint16_t soundVersion = e.u16();
    e.skip(6);  // revision, vendor
    t->channels = e.u16();
    e.skip(6);  // sample size, compression id, packet size
    // The rate is 16.16 fixed point: 0xBB800000 shifted right by 16 gives 48000.
    t->sampleRate = e.u32() >> 16;
    if (soundVersion == 2 && e.remaining() >= 16) {
      // QuickTime sound description version 2: a 64-bit float rate and a
      // 32-bit channel count follow the size of the structure.
      e.skip(4);
      uint64_t bits = e.u64();
      double rate;
      std::memcpy(&rate, &bits, sizeof rate);
      // The range test comes before the cast because converting a double that does not fit is
      // undefined. NaN fails the first comparison and gives 0 as well.
      t->sampleRate = rate > 0 && rate < 4e9 ? static_cast<uint32_t>(rate) : 0;
      t->channels = e.u32();
    }
  }
}

// Fills the track's arrays from the tables of its stbl.
constexpr uint64_t kMaxTableSamples = uint64_t(1) << 25;

// Works in two passes. The first checks that stts, ctts and stsc each describe exactly n samples,
// using copies of the cursors; the second walks the chunks with the originals and relies on those
// sums to stay inside the tables. Uncompressed sound becomes runs, other tracks get one array
// element per sample through AddSample.
void BuildSamples(const Tables& tb, uint64_t fileSize, bool growing, Track* t) {
  const bool hasStsz = tb.stsz.type != 0, hasStz2 = tb.stz2.type != 0;
  if (!hasStsz && !hasStz2) Refuse("stbl", "no stsz or stz2");
  const Box& sz = hasStsz ? tb.stsz : tb.stz2;
  Cursor csz(sz.body, sz.bodySize, sz.type);
  uint32_t version, flags;
  csz.fullHeader(&version, &flags);
  // 32 is the field width of stsz; only stz2 changes it. A nonzero constantSize means that no size
  // table follows.
  uint32_t constantSize = 0, fieldBits = 32;
  if (hasStsz) {
    constantSize = csz.u32();
  } else {
    csz.skip(3);
    fieldBits = csz.u8();
    if (fieldBits != 4 && fieldBits != 8 && fieldBits != 16) Refuse(sz.type, "bad field size");
  }
  const uint64_t n = csz.u32();
  // Counts in bits because stz2 may pack two sizes into a byte: 3 bytes left with 4-bit fields
  // hold at most 6 samples. This check also bounds the raw pointer `sizes` in the walk below.
  if (constantSize == 0 && n > (uint64_t(csz.remaining()) * 8) / fieldBits)
    Refuse(sz.type, Count("sample count larger than the table: ", n));
  const uint8_t* sizes = csz.here();

  // stts: the counts must add up to the sample count.
  if (tb.stts.type == 0) {
    // A track without samples may lack its tables, as is usual when the samples come in movie
    // fragments.
    if (n != 0) Refuse("stbl", "no stts");
  }
  Cursor ctts_(tb.stts.body, tb.stts.bodySize, Fourcc("stts"));
  uint32_t sttsEntries = 0;
  bool allOneTick = true;
  if (tb.stts.type != 0) {
    ctts_.fullHeader(&version, &flags);
    sttsEntries = ctts_.u32();
    if (sttsEntries > ctts_.remaining() / 8)
      Refuse(Fourcc("stts"), "entry count larger than the box");
    // A copy, so that ctts_ still stands at the first entry when the walk starts. Despite its
    // name, ctts_ reads stts; cc is the one for ctts.
    Cursor scan = ctts_;
    uint64_t total = 0;
    for (uint32_t i = 0; i < sttsEntries; ++i) {
      uint32_t cnt = scan.u32(), delta = scan.u32();
      total += cnt;
      // Entries with a count of zero cover no sample and so do not spoil the one-tick test.
      if (cnt != 0 && delta != 1) allOneTick = false;
      // The sum can only grow, so the mismatch is already certain.
      if (total > n) break;
    }
    if (total != n)
      Refuse(Fourcc("stts"), "sample counts disagree with stsz (" + std::to_string(total) +
                                 " for " + std::to_string(n) + ")");
  }

  // ctts: counts add up to the sample count as well.
  Cursor cc(tb.ctts.body, tb.ctts.bodySize, Fourcc("ctts"));
  uint32_t cttsEntries = 0;
  if (tb.ctts.type != 0) {
    cc.fullHeader(&version, &flags);
    cttsEntries = cc.u32();
    if (cttsEntries > cc.remaining() / 8) Refuse(Fourcc("ctts"), "entry count larger than the box");
    Cursor scan = cc;
    uint64_t total = 0;
    for (uint32_t i = 0; i < cttsEntries && total <= n; ++i) {
      total += scan.u32();
      scan.skip(4);
    }
    if (total != n) Refuse(Fourcc("ctts"), "sample counts disagree with stsz");
  }

  // Chunk offsets.
  const bool hasStco = tb.stco.type != 0, hasCo64 = tb.co64.type != 0;
  if (!hasStco && !hasCo64) {
    if (n != 0) Refuse("stbl", "no stco or co64");
    return;
  }
  const Box& co = hasStco ? tb.stco : tb.co64;
  Cursor cco(co.body, co.bodySize, co.type);
  cco.fullHeader(&version, &flags);
  const uint32_t chunks = cco.u32();
  const size_t offsetBytes = hasStco ? 4 : 8;
  if (chunks > cco.remaining() / offsetBytes) Refuse(co.type, "entry count larger than the box");

  // stsc: runs of chunks with the same sample count.
  if (tb.stsc.type == 0) {
    if (n != 0) Refuse("stbl", "no stsc");
    return;
  }
  Cursor csc(tb.stsc.body, tb.stsc.bodySize, Fourcc("stsc"));
  csc.fullHeader(&version, &flags);
  const uint32_t runs = csc.u32();
  if (runs > csc.remaining() / 12) Refuse(Fourcc("stsc"), "entry count larger than the box");
  {
    Cursor scan = csc;
    uint64_t total = 0;
    uint32_t previous = 0;
    for (uint32_t i = 0; i < runs; ++i) {
      uint32_t first = scan.u32(), perChunk = scan.u32();
      scan.skip(4);
      if (first <= previous || first > chunks)
        Refuse(Fourcc("stsc"), "first chunk numbers out of order or past stco");
      // A run lasts until the chunk before the next run's first chunk, or through the last chunk.
      // With 10 chunks, runs (1, 4) and (9, 2) hold 8 * 4 + 2 * 2 = 36 samples.
      uint32_t next = chunks + 1;
      if (i + 1 < runs) {
        Cursor peek = scan;
        next = peek.u32();
        if (next <= first || next > chunks + 1)
          Refuse(Fourcc("stsc"), "first chunk numbers out of order or past stco");
      }
      // Widened before multiplying, since the product of two 32-bit values can exceed 32 bits.
      total += uint64_t(next - first) * perChunk;
      if (total > n) break;
      previous = first;
    }
    if (total != n) Refuse(Fourcc("stsc"), "sample count disagrees with stsz");
  }

  // stss: sync samples, 1-based; absent = every sample.
  std::vector<uint8_t> syncMark;
  Cursor cs(tb.stss.body, tb.stss.bodySize, Fourcc("stss"));
  uint32_t syncEntries = 0;
  if (tb.stss.type != 0) {
    cs.fullHeader(&version, &flags);
    syncEntries = cs.u32();
    if (syncEntries > cs.remaining() / 4) Refuse(Fourcc("stss"), "entry count larger than the box");
  }

  // Sound qualifies for runs when samples share one size, last one tick and have no composition
  // offsets. Decode time then equals the sample number, and a few runs replace the per-sample
  // arrays. The choice must be made before the arrays are reserved.
  t->pcmSize = (t->handler == Fourcc("soun") && constantSize != 0 && allOneTick &&
                tb.ctts.type == 0 && n != 0)
                   ? constantSize
                   : 0;
  if (!t->pcm()) {
    // With a constant size no table backs the count, so the file's length has to bound it: 1000
    // bytes at 300 per sample allow 3.
    if (constantSize != 0 && n > fileSize / constantSize)
      Refuse(sz.type, Count("sample count too large for the file: ", n));
    // Each sample of a track kept sample by sample costs about 30 bytes of
    // tables: a track of more than kMaxTableSamples (six days at 60 frames a
    // second) is refused before they are allocated.
    if (n > kMaxTableSamples)
      Refuse(sz.type, Count("more samples than the reader keeps (33554432): ", n));
    try {
      t->position.reserve(n);
      t->size.reserve(n);
      t->decodeTime.reserve(n);
      t->compositionOffset.reserve(n);
      t->duration.reserve(n);
      t->sync.reserve(n);
      // An stss without entries leaves all marks at 0, so no sample is sync. Without stss the
      // vector stays empty, which the walk takes as all sync.
      if (tb.stss.type != 0) syncMark.assign(n, 0);
    } catch (const std::bad_alloc&) {
      Refuse(sz.type, "no memory for the sample table");
    }
    for (uint32_t i = 0; i < syncEntries; ++i) {
      uint32_t s = cs.u32();
      if (s == 0 || s > n) Refuse(Fourcc("stss"), "sample number past the sample count");
      // Sample numbers start at 1, the marks at 0.
      syncMark[s - 1] = 1;
    }
  }

  // Walk chunks, stts and ctts together.
  uint64_t sample = 0;
  int64_t time = 0;
  uint32_t sttsLeft = 0, delta = 0, cttsLeft = 0;
  int32_t offset = 0;
  uint32_t runFirst = 0, perChunk = 0, nextFirst = 0, runIndex = 0;
  // Loads the next stsc run and peeks at the one after it to learn where this one ends. For the
  // last run nextFirst is chunks + 1, which no chunk number reaches, so the loop that calls this
  // stops there.
  auto nextRun = [&] {
    runFirst = csc.u32();
    perChunk = csc.u32();
    csc.skip(4);
    ++runIndex;
    if (runIndex < runs) {
      Cursor peek = csc;
      nextFirst = peek.u32();
    } else {
      nextFirst = chunks + 1;
    }
  };
  // Without runs the check above has forced n to 0, so the chunk loop below does not start.
  if (runs > 0) nextRun();
  for (uint32_t chunk = 1; chunk <= chunks && sample < n; ++chunk) {
    while (chunk >= nextFirst) nextRun();
    // Read before any `continue`, so that the offset table stays in step with the chunk number.
    uint64_t position = hasStco ? cco.u32() : cco.u64();
    if (chunk < runFirst) continue;  // chunks before the first run hold no samples
    if (t->pcm()) {
      // One tick a sample: the chunk is one run of perChunk samples.
      if (position > kMaxPosition) Refuse(co.type, "chunk offset beyond 2^62");
      uint64_t end = position + uint64_t(perChunk) * constantSize;
      // While the file is still growing, its tables may point past the current end.
      if (!growing && end > fileSize) Refuse(co.type, "sample data past the end of the file");
      if (perChunk == 0) continue;
      // A chunk that starts where the last run ends extends it, as long as the count fits 32 bits.
      // With 4-byte samples, 256 of them at 1000 end at 2024, so a chunk at 2024 makes it one run
      // of 512.
      if (!t->runs.empty() &&
          t->runs.back().position + uint64_t(t->runs.back().count) * constantSize == position &&
          uint64_t(t->runs.back().count) + perChunk <= UINT32_MAX) {
        t->runs.back().count += perChunk;
      } else {
        t->runs.push_back(PcmRun{position, static_cast<int64_t>(sample),
                                 static_cast<uint32_t>(sample), perChunk});
      }
      sample += perChunk;
      t->sampleCount = sample;
      t->endTime = static_cast<int64_t>(sample);
      t->maxDataEnd = std::max(t->maxDataEnd, end);
      continue;
    }
    for (uint32_t k = 0; k < perChunk; ++k, ++sample) {
      uint32_t size = constantSize;
      if (constantSize == 0) {
        if (fieldBits == 32) {
          size = (uint32_t(sizes[0]) << 24) | (uint32_t(sizes[1]) << 16) |
                 (uint32_t(sizes[2]) << 8) | sizes[3];
          sizes += 4;
        } else if (fieldBits == 16) {
          size = (uint32_t(sizes[0]) << 8) | sizes[1];
          sizes += 2;
        } else if (fieldBits == 8) {
          size = *sizes++;
        } else {
          // Even samples take the high half of the byte and leave the pointer, odd ones take the
          // low half and advance. The byte 0x5A gives sizes 5 and 10.
          size = (sample & 1) ? (*sizes++ & 0xF) : (*sizes >> 4);
        }
      }
      // A loop and not a test, because entries may have a count of zero. It ends inside the table
      // since the counts were found to add up to n.
      while (sttsLeft == 0) {
        sttsLeft = ctts_.u32();
        delta = ctts_.u32();
      }
      --sttsLeft;
      // Without ctts the offset stays 0. The stored value is read as signed whatever the box
      // version.
      if (cttsEntries != 0) {
        while (cttsLeft == 0) {
          cttsLeft = cc.u32();
          offset = static_cast<int32_t>(cc.u32());
        }
        --cttsLeft;
      }
      bool sync = syncMark.empty() || syncMark[sample];
      AddSample(*t, co.type, position, size, time, delta, offset, sync, fileSize, growing);
      // Samples of a chunk lie back to back, so only the first position comes from the table.
      position += size;
      time += delta;
    }
  }
}

void ParseStbl(const Box& stbl, uint64_t fileSize, bool growing, Track* t) {
  Cursor c(stbl.body, stbl.bodySize, stbl.type);
  // Zeroed, because a type of 0 is how an absent table is recognized here and in BuildSamples.
  Tables tb{};
  Box b;
  while (NextBox(c, &b)) {
    Box* slot = nullptr;
    switch (b.type) {
      case Fourcc("stsd"):
        slot = &tb.stsd;
        break;
      case Fourcc("stts"):
        slot = &tb.stts;
        break;
      case Fourcc("ctts"):
        slot = &tb.ctts;
        break;
      case Fourcc("stsc"):
        slot = &tb.stsc;
        break;
      case Fourcc("stsz"):
        slot = &tb.stsz;
        break;
      case Fourcc("stz2"):
        slot = &tb.stz2;
        break;
      case Fourcc("stco"):
        slot = &tb.stco;
        break;
      case Fourcc("co64"):
        slot = &tb.co64;
        break;
      case Fourcc("stss"):
        slot = &tb.stss;
        break;
      default:
        break;
    }
    // The first box of a type wins. Boxes are gathered before any is parsed because the tables
    // depend on each other and may come in any order.
    if (slot && slot->type == 0) *slot = b;
  }
  if (tb.stsd.type == 0) Refuse(stbl.type, "no stsd");
  ParseStsd(tb.stsd, t);
  BuildSamples(tb, fileSize, growing, t);
}

// Reads tkhd and edts as they come, but holds mdia back until the children are listed. Inside
// mdia, the timescale and handler are set before the sample tables, since ParseStsd and
// BuildSamples choose their path by handler.
void ParseTrak(const Box& trak, uint64_t fileSize, bool growing, Track* t) {
  Cursor c(trak.body, trak.bodySize, trak.type);
  Box b, mdia{};
  while (NextBox(c, &b)) {
    if (b.type == Fourcc("tkhd")) ParseTkhd(b, t);
    if (b.type == Fourcc("mdia") && mdia.type == 0) mdia = b;
    if (b.type == Fourcc("edts")) {
      Cursor e(b.body, b.bodySize, b.type);
      Box elst;
      while (NextBox(e, &elst))
        if (elst.type == Fourcc("elst")) ParseElst(elst, t);
    }
  }
  // A missing mdia, mdhd, minf or stbl refuses the track; a missing hdlr or edts does not.
  if (mdia.type == 0) Refuse(trak.type, "no mdia");
  Cursor m(mdia.body, mdia.bodySize, mdia.type);
  Box mdhd{}, hdlr{}, minf{};
  while (NextBox(m, &b)) {
    // Only the first of each counts: QuickTime puts a second hdlr into minf.
    if (b.type == Fourcc("mdhd") && mdhd.type == 0) mdhd = b;
    if (b.type == Fourcc("hdlr") && hdlr.type == 0) hdlr = b;
    if (b.type == Fourcc("minf") && minf.type == 0) minf = b;
  }
  if (mdhd.type == 0) Refuse(mdia.type, "no mdhd");
  if (minf.type == 0) Refuse(mdia.type, "no minf");
  ParseMdhd(mdhd, t);
  if (hdlr.type != 0) ParseHdlr(hdlr, t);
  Cursor mi(minf.body, minf.bodySize, minf.type);
  Box stbl{};
  while (NextBox(mi, &b))
    if (b.type == Fourcc("stbl") && stbl.type == 0) stbl = b;
  if (stbl.type == 0) Refuse(minf.type, "no stbl");
  ParseStbl(stbl, fileSize, growing, t);
}

// Copies the fragment defaults of each trex to the tracks with its ID. An ID that matches no
// track, such as that of a track left out by ParseMoov, is passed over.
void ParseMvex(const Box& mvex, std::vector<Track>& all) {
  Cursor c(mvex.body, mvex.bodySize, mvex.type);
  Box b;
  while (NextBox(c, &b)) {
    if (b.type != Fourcc("trex")) continue;
    Cursor t(b.body, b.bodySize, b.type);
    uint32_t version, flags;
    t.fullHeader(&version, &flags);
    uint32_t id = t.u32();
    t.skip(4);  // default sample description index
    uint32_t duration = t.u32(), size = t.u32(), sampleFlags = t.u32();
    for (Track& track : all) {
      if (track.trackId != id) continue;
      track.trexDuration = duration;
      track.trexSize = size;
      track.trexFlags = sampleFlags;
    }
  }
}

}  // namespace

// Appends one sample after checking its place and time. BuildSamples comes here only when pcm() is
// false, as it joins whole chunks itself. The checks come before the first change, so a refused
// sample leaves the track as it was.
void AddSample(Track& t, uint32_t box, uint64_t position, uint32_t size, int64_t decodeTime,
               uint32_t duration, int32_t compositionOffset, bool sync, uint64_t fileSize,
               bool growing) {
  if (position > kMaxPosition) Refuse(box, "sample position beyond 2^62");
  // Cannot wrap, because position was just limited to 2^62 and size has 32 bits.
  const uint64_t end = position + size;
  if (!growing && end > fileSize) Refuse(box, "sample data past the end of the file");
  if (decodeTime >= kMaxTime || decodeTime < -kMaxTime || decodeTime + duration >= kMaxTime)
    Refuse(box, "decode time out of range");
  if (t.sampleCount != 0) {
    // A run stores only its first decode time, so the last one is computed: a run from 100 with 50
    // samples ends at 149. Equal times are accepted, which a duration of 0 produces.
    const int64_t last =
        t.pcm() ? t.runs.back().decodeTime + t.runs.back().count - 1 : t.decodeTime.back();
    if (decodeTime < last) Refuse(box, "decode times go back");
  }
  // Also keeps the cast of sampleCount to 32 bits below from losing bits.
  if (t.sampleCount >= UINT32_MAX) Refuse(box, "more than 2^32 - 1 samples in a track");
  if (t.pcm()) {
    if (size != t.pcmSize || duration != 1)
      Refuse(box, "uncompressed audio sample of another size or duration");
    // The sample joins the last run only if it follows on both in the file and in time. A gap in
    // either starts a new run, since a run can express neither.
    PcmRun* last = t.runs.empty() ? nullptr : &t.runs.back();
    if (last && last->position + uint64_t(last->count) * t.pcmSize == position &&
        last->decodeTime + last->count == decodeTime && last->count < UINT32_MAX) {
      ++last->count;
    } else {
      t.runs.push_back(PcmRun{position, decodeTime, static_cast<uint32_t>(t.sampleCount), 1});
    }
  } else {
    t.position.push_back(position);
    t.size.push_back(size);
    t.decodeTime.push_back(decodeTime);
    t.compositionOffset.push_back(compositionOffset);
    t.duration.push_back(duration);
    t.sync.push_back(sync ? 1 : 0);
  }
  ++t.sampleCount;
  t.endTime = decodeTime + duration;
  // A maximum, because chunks need not lie in the file in sample order.
  t.maxDataEnd = std::max(t.maxDataEnd, end);
}

// Goes through the children of moov once. Tracks are parsed on the spot, while mvex boxes wait
// until the track list is complete.
void ParseMoov(const uint8_t* body, size_t size, uint64_t fileSize, bool growing, Movie* movie) {
  Cursor c(body, size, Fourcc("moov"));
  Box b;
  bool mvhd = false;
  std::vector<Box> mvex;
  while (NextBox(c, &b)) {
    if (b.type == Fourcc("mvhd") && !mvhd) {
      ParseMvhd(b, movie);
      mvhd = true;
    } else if (b.type == Fourcc("trak")) {
      // Tracks beyond the limit are counted but not parsed, so errors inside them do not refuse
      // the file.
      if (movie->tracks.size() >= KVX_MAX_STREAMS) {
        ++movie->leftOut;
        continue;
      }
      movie->tracks.emplace_back();
      ParseTrak(b, fileSize, growing, &movie->tracks.back());
    } else if (b.type == Fourcc("mvex")) {
      mvex.push_back(b);
    }
  }
  if (!mvhd) Refuse("moov", "no mvhd");
  // A file has at least one stream: a moov without a trak holds nothing to read.
  if (movie->tracks.empty()) Refuse("moov", "no trak");
  // Done last because mvex may precede a trak, whose ID would not be known yet.
  for (const Box& m : mvex) ParseMvex(m, movie->tracks);
  // The mere presence of mvex decides, even if it holds no trex.
  movie->fragmented = !mvex.empty();
}

}  // namespace isomedia
