// moov_writer.cpp - builds the movie box of a file the isomedia writer
// recorded (see moov_writer.h): mvhd, and per track tkhd, edts/elst, mdhd,
// hdlr, the media header, dinf/dref and the sample tables, with chunks made
// of runs of adjacent objects. A pure function of its input.
#include "moov_writer.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

namespace isomedia {

namespace {

// Turns recorded object positions, sizes and timings into big-endian box bytes for MP4 and
// QuickTime files. BuildMoov makes two passes: the first derives sample tables, edits and a
// duration per track, because the movie header comes before the tracks and needs the longest
// duration; the second writes each track through WriteTrak and WriteStbl. Output goes through a
// local Out, whose begin and end calls must nest like the boxes themselves. BuildFragmentedMoov
// reuses BuildMoov on tracks stripped of their objects and appends the mvex box, while BuildMoof
// describes later runs of objects on its own.
constexpr uint32_t Code(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

constexpr uint32_t kDefaultMovieTimescale = 1000;
// Three 5-bit letters, each less 0x60: u=21, n=14, d=4, so 21<<10 | 14<<5 | 4 = 0x55C4.
constexpr uint16_t kLanguageUndetermined = 0x55C4;  // "und", packed
// Bit 0 marks the track enabled, bit 1 marks it used in the movie.
constexpr uint32_t kTrackEnabledInMovie = 0x3;
// 1.0 in 16.16 fixed point, used for rates and the matrix.
constexpr uint32_t kFixedOne = 0x00010000;

// Box bytes in file order; Begin/End patch each box's 32-bit size.
class Out {
 public:
  // Keeps only the low byte, which is why u16 can pass its value unmasked; u32 relies on the same
  // truncation.
  void u8(uint32_t v) { bytes_.push_back(static_cast<uint8_t>(v)); }
  void u16(uint32_t v) {
    u8(v >> 8);
    u8(v);
  }
  void u32(uint32_t v) {
    u16(v >> 16);
    u16(v);
  }
  void u64(uint64_t v) {
    u32(static_cast<uint32_t>(v >> 32));
    u32(static_cast<uint32_t>(v));
  }
  void zeros(size_t n) { bytes_.insert(bytes_.end(), n, 0); }
  void raw(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
  }
  // Remembers where the size field lies and writes 0 there until end() knows the length. The
  // position is kept as an index because the vector may move its storage while the box grows.
  void begin(uint32_t type) {
    open_.push_back(bytes_.size());
    u32(0);
    u32(type);
  }
  // Version goes in the top byte, flags in the lower 24 bits: version 1 with flags 3 gives
  // 0x01000003.
  void beginFull(uint32_t type, uint32_t version, uint32_t flags) {
    begin(type);
    u32((version << 24) | (flags & 0xFFFFFF));
  }
  // Closes the innermost open box, so a matching begin() must come first. The size is counted from
  // the size field itself and includes the header: a box with no content gets 8.
  void end() {
    const size_t at = open_.back();
    open_.pop_back();
    const uint32_t size = static_cast<uint32_t>(bytes_.size() - at);
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  }
  // The identity matrix. Its last element is 2.30 fixed point, so 1.0 is 0x40000000 there and not
  // kFixedOne.
  void matrix() {
    const uint32_t m[9] = {kFixedOne, 0, 0, 0, kFixedOne, 0, 0, 0, 0x40000000};
    for (uint32_t v : m) u32(v);
  }
  // Mutable so that WriteStbl can patch a count already written and the builders can move the
  // result out.
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> open_;
};

// a * b / c without overflow for a below 2^62 and 32-bit b and c (c != 0).
uint64_t Scale(uint64_t a, uint32_t b, uint32_t c) { return a / c * b + (a % c) * b / c; }

bool Fits32(uint64_t v) { return v <= UINT32_MAX; }

// The sample tables of one track, as runs.
struct Tables {
  std::vector<std::pair<uint32_t, uint32_t>> stts;  // count, delta
  std::vector<std::pair<uint32_t, int32_t>> ctts;   // count, offset
  // anyOffset decides whether a ctts box is written at all, negativeOffset whether it needs the
  // version with signed offsets.
  bool anyOffset = false, negativeOffset = false;
  std::vector<uint32_t> sizes;  // per sample; empty for PCM (constant size)
  std::vector<uint32_t> syncSamples;
  // Stays true for a track without samples, so that track gets no stss box.
  bool allSync = true;
  struct Chunk {
    uint64_t offset;
    uint32_t samples;
  };
  std::vector<Chunk> chunks;
  uint64_t sampleCount = 0;
  uint64_t mediaDuration = 0;
  // In media ticks. EditsOf derives an edit from it only when it is above 0.
  int64_t firstPresentation = 0;  // lowest presentation time
};

// Extends the last run when the value repeats: three samples of 1024 ticks become the single entry
// {3, 1024}. A new run also starts when the sum would pass 32 bits, since the count is stored in
// 32 bits.
template <typename T>
void AddRun(std::vector<std::pair<uint32_t, T>>& runs, uint32_t count, T value) {
  if (count == 0) return;
  if (!runs.empty() && runs.back().second == value && runs.back().first <= UINT32_MAX - count) {
    runs.back().first += count;
  } else {
    runs.emplace_back(count, value);
  }
}

// One pass in decode order fills every table. Objects that touch in the file share a chunk: 50
// bytes at 100 and 30 bytes at 150 give one chunk at 100 with two samples, while an object at 200
// opens the next.
Tables TablesOf(const WriteTrack& t) {
  Tables tb;
  const uint32_t pcm = t.stream.pcmFrameBytes;
  uint64_t end = 0;
  int64_t decode = 0;
  bool first = true;
  for (const WrittenObject& o : t.objects) {
    // A PCM object of 4096 bytes with 4-byte frames counts as 1024 samples; any other object is
    // one sample whatever its size. An object shorter than one frame gives none and is skipped
    // before it touches a table.
    const uint32_t samples = pcm ? o.size / pcm : 1;
    if (samples == 0) continue;
    // PCM samples last one tick each and take neither offset nor sync flag from the object, so
    // anyOffset stays false and allSync true.
    if (pcm) {
      AddRun<uint32_t>(tb.stts, samples, 1);
    } else {
      AddRun<uint32_t>(tb.stts, 1, o.duration);
      // Zero offsets are recorded too, because a ctts box, once needed, has to cover the samples
      // from the first one on.
      AddRun<int32_t>(tb.ctts, 1, o.compositionOffset);
      tb.sizes.push_back(o.size);
      if (o.compositionOffset != 0) tb.anyOffset = true;
      if (o.compositionOffset < 0) tb.negativeOffset = true;
      // Sample numbers start at 1, and sampleCount still excludes this sample here.
      if (o.sync)
        tb.syncSamples.push_back(static_cast<uint32_t>(tb.sampleCount + 1));
      else
        tb.allSync = false;
    }
    // Uses the decode time before this sample's duration is added. With durations of 1 and offsets
    // 1, 2, 0 the presentation times are 1, 3, 2, so the lowest is 1.
    const int64_t presentation = decode + (pcm ? 0 : o.compositionOffset);
    if (first || presentation < tb.firstPresentation) tb.firstPresentation = presentation;
    // The test of first must come before chunks.back(), as no chunk exists until the first
    // accepted object has pushed one.
    if (!first && o.position == end && tb.chunks.back().samples <= UINT32_MAX - samples) {
      tb.chunks.back().samples += samples;
    } else {
      tb.chunks.push_back({o.position, samples});
    }
    first = false;
    end = o.position + o.size;
    tb.sampleCount += samples;
    const uint64_t duration = pcm ? samples : o.duration;
    tb.mediaDuration += duration;
    decode += static_cast<int64_t>(duration);
  }
  return tb;
}

// The two fields use different clocks: duration counts movie ticks, mediaTime counts ticks of the
// track's own timescale.
struct Edit {
  int64_t duration;   // movie ticks
  int64_t mediaTime;  // -1: empty
};

// An edit asked for by the host takes precedence, even if it yields no entry. Otherwise a track
// whose first presentation is late gets one edit that starts there, and a track starting at or
// below 0 gets none.
std::vector<Edit> EditsOf(const WriteStream& s, const Tables& tb, uint32_t movieTimescale) {
  std::vector<Edit> edits;
  if (s.edit) {
    // The empty edit goes first because it delays the media that follows it.
    if (s.editEmptyTime > 0) edits.push_back({s.editEmptyTime, -1});
    if (s.editMediaTime >= 0) {
      int64_t duration = s.editDuration;
      // No duration given means the rest of the media. With 90000 ticks at timescale 90000, media
      // time 9000 and 1000 movie ticks per second, 81000 ticks remain and become 900. A track
      // without samples gets 0.
      if (duration <= 0) {
        const uint64_t left = tb.mediaDuration > static_cast<uint64_t>(s.editMediaTime)
                                  ? tb.mediaDuration - static_cast<uint64_t>(s.editMediaTime)
                                  : 0;
        duration = static_cast<int64_t>(Scale(left, movieTimescale, s.timescale));
      }
      edits.push_back({duration, s.editMediaTime});
    }
  } else if (tb.firstPresentation > 0) {
    // The min keeps the unsigned subtraction from wrapping when the first presentation lies past
    // the media duration.
    const uint64_t left =
        tb.mediaDuration - std::min<uint64_t>(tb.mediaDuration, tb.firstPresentation);
    edits.push_back(
        {static_cast<int64_t>(Scale(left, movieTimescale, s.timescale)), tb.firstPresentation});
  }
  return edits;
}

// component is 0 in MP4 files and a QuickTime component type otherwise. The name is written with
// its terminating zero.
void WriteHandler(Out& o, uint32_t component, uint32_t handler, const char* name) {
  o.beginFull(Code("hdlr"), 0, 0);
  o.u32(component);
  o.u32(handler);
  o.zeros(12);
  o.raw(name, std::strlen(name) + 1);
  o.end();
}

const char* HandlerName(uint32_t handler) {
  switch (handler) {
    case Code("vide"):
      return "VideoHandler";
    case Code("soun"):
      return "SoundHandler";
    case Code("text"):
    case Code("sbtl"):
    case Code("subt"):
      return "TextHandler";
    default:
      return "DataHandler";
  }
}

void WriteStbl(Out& o, const WriteTrack& t, const Tables& tb) {
  o.begin(Code("stbl"));
  o.beginFull(Code("stsd"), 0, 0);
  o.u32(1);
  // Copied verbatim: the entry brings its own size and type, so no begin/end pair surrounds it.
  o.raw(t.stream.entry.data(), t.stream.entry.size());
  o.end();

  o.beginFull(Code("stts"), 0, 0);
  o.u32(static_cast<uint32_t>(tb.stts.size()));
  for (const auto& r : tb.stts) {
    o.u32(r.first);
    o.u32(r.second);
  }
  o.end();

  // Version 1 makes readers take the offsets as signed; version 0 defines them as unsigned.
  if (tb.anyOffset) {
    o.beginFull(Code("ctts"), tb.negativeOffset ? 1 : 0, 0);
    o.u32(static_cast<uint32_t>(tb.ctts.size()));
    for (const auto& r : tb.ctts) {
      o.u32(r.first);
      o.u32(static_cast<uint32_t>(r.second));
    }
    o.end();
  }

  // A missing stss box means that all samples are sync samples. A track with none at all must
  // therefore still write the box, with a count of 0.
  if (!tb.allSync) {
    o.beginFull(Code("stss"), 0, 0);
    o.u32(static_cast<uint32_t>(tb.syncSamples.size()));
    for (uint32_t n : tb.syncSamples) o.u32(n);
    o.end();
  }

  o.beginFull(Code("stsc"), 0, 0);
  // The number of runs is known only after the loop, so its place is kept and patched below.
  const size_t stscCount = o.bytes().size();
  o.u32(0);
  uint32_t runs = 0, last = 0;
  for (size_t c = 0; c < tb.chunks.size(); ++c) {
    // An entry holds until the next one, so only changes are written: chunks of 4, 4, 4 and 2
    // samples give {1, 4} and {4, 2}, chunk numbers starting at 1.
    if (c != 0 && tb.chunks[c].samples == last) continue;
    last = tb.chunks[c].samples;
    o.u32(static_cast<uint32_t>(c + 1));
    o.u32(last);
    // Sample description index, matching the single entry in stsd.
    o.u32(1);
    ++runs;
  }
  for (int i = 0; i < 4; ++i) o.bytes()[stscCount + i] = static_cast<uint8_t>(runs >> (24 - 8 * i));
  o.end();

  o.beginFull(Code("stsz"), 0, 0);
  // A nonzero common size replaces the per-sample list; 0 announces that the list follows.
  if (t.stream.pcmFrameBytes) {
    o.u32(t.stream.pcmFrameBytes);
    o.u32(static_cast<uint32_t>(tb.sampleCount));
  } else {
    o.u32(0);
    o.u32(static_cast<uint32_t>(tb.sizes.size()));
    for (uint32_t s : tb.sizes) o.u32(s);
  }
  o.end();

  // Entries of one table share a width, so a single chunk starting past 32 bits moves the whole
  // track to co64. Only chunk starts count, not where a chunk ends.
  const bool large = std::any_of(tb.chunks.begin(), tb.chunks.end(),
                                 [](const Tables::Chunk& c) { return !Fits32(c.offset); });
  o.beginFull(Code(large ? "co64" : "stco"), 0, 0);
  o.u32(static_cast<uint32_t>(tb.chunks.size()));
  for (const auto& c : tb.chunks) {
    if (large)
      o.u64(c.offset);
    else
      o.u32(static_cast<uint32_t>(c.offset));
  }
  o.end();
  o.end();  // stbl
}

// Movie ticks a track lasts: its edits, or its media duration.
uint64_t TrackDuration(const std::vector<Edit>& edits, const Tables& tb, uint32_t timescale,
                       uint32_t movieTimescale) {
  // Without edits the media ticks are converted by dividing by the stream's timescale, which must
  // not be 0 even for a track without samples.
  if (edits.empty()) return Scale(tb.mediaDuration, movieTimescale, timescale);
  uint64_t sum = 0;
  for (const Edit& e : edits) sum += static_cast<uint64_t>(std::max<int64_t>(e.duration, 0));
  return sum;
}

void WriteTrak(Out& o, const WriteTrack& t, uint32_t trackId, bool quickTime, const Tables& tb,
               const std::vector<Edit>& edits, uint64_t duration) {
  const WriteStream& s = t.stream;
  o.begin(Code("trak"));
  // Version 1 widens the two leading times and the duration to 64 bits. This duration is in movie
  // ticks, the one in mdhd in media ticks, so each box picks its version separately.
  const bool tkhdLong = !Fits32(duration);
  o.beginFull(Code("tkhd"), tkhdLong ? 1 : 0, kTrackEnabledInMovie);
  if (tkhdLong) {
    o.u64(0);
    o.u64(0);
    o.u32(trackId);
    o.u32(0);
    o.u64(duration);
  } else {
    o.u32(0);
    o.u32(0);
    o.u32(trackId);
    o.u32(0);
    o.u32(static_cast<uint32_t>(duration));
  }
  o.zeros(8);
  o.u16(0);  // layer
  o.u16(0);  // alternate group
  // Volume in 8.8 fixed point: 1.0 for sound, 0 for others.
  o.u16(s.handler == Code("soun") ? 0x0100 : 0);
  o.u16(0);
  o.matrix();
  const bool visual = s.handler == Code("vide");
  // 16.16 fixed point, so a width of 1920 is written as 0x07800000.
  o.u32(visual ? (s.width & 0xFFFF) << 16 : 0);
  o.u32(visual ? (s.height & 0xFFFF) << 16 : 0);
  o.end();

  if (!edits.empty()) {
    // One large entry switches the whole list to 64 bits. The limits differ because duration is
    // unsigned while media time is signed, -1 being stored as all ones in either width.
    bool long64 = false;
    for (const Edit& e : edits)
      if (!Fits32(static_cast<uint64_t>(e.duration)) || e.mediaTime > INT32_MAX) long64 = true;
    o.begin(Code("edts"));
    o.beginFull(Code("elst"), long64 ? 1 : 0, 0);
    o.u32(static_cast<uint32_t>(edits.size()));
    for (const Edit& e : edits) {
      if (long64) {
        o.u64(static_cast<uint64_t>(e.duration));
        o.u64(static_cast<uint64_t>(e.mediaTime));
      } else {
        o.u32(static_cast<uint32_t>(e.duration));
        o.u32(static_cast<uint32_t>(e.mediaTime));
      }
      o.u32(kFixedOne);  // media rate 1.0
    }
    o.end();
    o.end();
  }

  o.begin(Code("mdia"));
  const bool mdhdLong = !Fits32(tb.mediaDuration);
  o.beginFull(Code("mdhd"), mdhdLong ? 1 : 0, 0);
  if (mdhdLong) {
    o.u64(0);
    o.u64(0);
    o.u32(s.timescale);
    o.u64(tb.mediaDuration);
  } else {
    o.u32(0);
    o.u32(0);
    o.u32(s.timescale);
    o.u32(static_cast<uint32_t>(tb.mediaDuration));
  }
  o.u16(kLanguageUndetermined);
  o.u16(0);
  o.end();
  WriteHandler(o, quickTime ? Code("mhlr") : 0, s.handler, HandlerName(s.handler));

  o.begin(Code("minf"));
  // The media header depends on the handler. Types other than video and sound get gmhd in
  // QuickTime files and the empty nmhd in MP4.
  if (s.handler == Code("vide")) {
    o.beginFull(Code("vmhd"), 0, 1);
    o.zeros(8);
    o.end();
  } else if (s.handler == Code("soun")) {
    o.beginFull(Code("smhd"), 0, 0);
    o.zeros(4);
    o.end();
  } else if (quickTime) {
    o.begin(Code("gmhd"));
    o.beginFull(Code("gmin"), 0, 0);
    o.u16(0x40);  // graphics mode: copy
    o.zeros(6);   // opcolor
    o.zeros(4);   // balance, reserved
    o.end();
    o.end();
  } else {
    o.beginFull(Code("nmhd"), 0, 0);
    o.end();
  }
  if (quickTime) WriteHandler(o, Code("dhlr"), Code("url "), "DataHandler");
  o.begin(Code("dinf"));
  o.beginFull(Code("dref"), 0, 0);
  o.u32(1);
  o.beginFull(Code("url "), 0, 1);  // the data is in this file
  o.end();
  o.end();
  o.end();
  WriteStbl(o, t, tb);
  o.end();  // minf
  o.end();  // mdia
  o.end();  // trak
}

}  // namespace

std::vector<uint8_t> BuildMoov(const std::vector<WriteTrack>& tracks, uint32_t movieTimescale,
                               bool quickTime) {
  // Has to happen before the first pass, which multiplies by this value: a 0 would turn every
  // converted duration into 0.
  if (movieTimescale == 0) movieTimescale = kDefaultMovieTimescale;
  std::vector<Tables> tables;
  std::vector<std::vector<Edit>> edits;
  std::vector<uint64_t> durations;
  uint64_t movieDuration = 0;
  for (const WriteTrack& t : tracks) {
    tables.push_back(TablesOf(t));
    edits.push_back(EditsOf(t.stream, tables.back(), movieTimescale));
    durations.push_back(
        TrackDuration(edits.back(), tables.back(), t.stream.timescale, movieTimescale));
    // The movie lasts as long as its longest track.
    movieDuration = std::max(movieDuration, durations.back());
  }
  Out o;
  o.begin(Code("moov"));
  const bool mvhdLong = !Fits32(movieDuration);
  o.beginFull(Code("mvhd"), mvhdLong ? 1 : 0, 0);
  if (mvhdLong) {
    o.u64(0);
    o.u64(0);
    o.u32(movieTimescale);
    o.u64(movieDuration);
  } else {
    o.u32(0);
    o.u32(0);
    o.u32(movieTimescale);
    o.u32(static_cast<uint32_t>(movieDuration));
  }
  o.u32(kFixedOne);  // rate 1.0
  o.u16(0x0100);     // volume 1.0
  o.zeros(10);
  o.matrix();
  o.zeros(24);
  // Tracks are numbered from 1 to tracks.size(), so this is the first free id.
  o.u32(static_cast<uint32_t>(tracks.size() + 1));  // next track id
  o.end();
  for (size_t i = 0; i < tracks.size(); ++i)
    WriteTrak(o, tracks[i], static_cast<uint32_t>(i + 1), quickTime, tables[i], edits[i],
              durations[i]);
  o.end();
  // bytes() returns a reference, so without the move the whole buffer would be copied.
  return std::move(o.bytes());
}

// Major brand, minor version, then the compatible brands, where the major brand is listed again.
std::vector<uint8_t> BuildFtyp(bool quickTime) {
  Out o;
  o.begin(Code("ftyp"));
  if (quickTime) {
    o.u32(Code("qt  "));
    o.u32(0x200);
    o.u32(Code("qt  "));
  } else {
    o.u32(Code("isom"));
    o.u32(0x200);
    o.u32(Code("isom"));
    o.u32(Code("iso2"));
    o.u32(Code("mp41"));
  }
  o.end();
  return std::move(o.bytes());
}

// 36 bytes is a full version 0 sound entry and covers the fixed reads up to offset 27. A result of
// 0 makes TablesOf treat each object as one sample.
uint32_t PcmFrameBytes(const std::vector<uint8_t>& e) {
  // A sound sample entry: 8 header bytes, 6 reserved, the data reference
  // index, then version (at 16), revision, vendor, channels (24), sample
  // size in bits (26); version 2 keeps its own fields further on.
  if (e.size() < 36) return 0;
  auto be16 = [&](size_t at) { return uint32_t(e[at]) << 8 | e[at + 1]; };
  auto be32 = [&](size_t at) { return be16(at) << 16 | be16(at + 2); };
  const uint32_t type = be32(4);
  const uint32_t version = be16(16);
  // Version 2 reads up to byte 71, so the size is checked before the field at 68. Only one frame
  // per packet is accepted, because then the packet size is the frame size.
  if (version == 2) {
    // constBytesPerAudioPacket at 64 and constLPCMFramesPerAudioPacket at 68.
    if (type != Code("lpcm") || e.size() < 72 || be32(68) != 1) return 0;
    return be32(64);
  }
  const uint32_t channels = be16(24), bits = be16(26);
  switch (type) {
    case Code("sowt"):
    case Code("twos"):
    case Code("raw "):
    case Code("in24"):
    case Code("in32"):
    case Code("fl32"):
    case Code("fl64"):
    case Code("lpcm"):
      break;
    default:
      return 0;
  }
  // These types imply their sample width, so the size field is overridden: stereo in24 gives 6
  // bytes even if the field says 16 bits. The remaining types use the field, so 16-bit stereo twos
  // gives 4.
  uint32_t bytes = bits / 8;
  if (type == Code("in24")) bytes = 3;
  if (type == Code("in32") || type == Code("fl32")) bytes = 4;
  if (type == Code("fl64")) bytes = 8;
  return channels * bytes;
}

std::vector<uint8_t> BuildFragmentedMoov(const std::vector<WriteTrack>& tracks,
                                         uint32_t movieTimescale, bool quickTime) {
  std::vector<WriteTrack> empty;
  // Keeps the stream description and drops the objects, so BuildMoov writes sample tables without
  // samples.
  for (const WriteTrack& t : tracks) empty.push_back(WriteTrack{t.stream, {}});
  std::vector<uint8_t> moov = BuildMoov(empty, movieTimescale, quickTime);
  Out o;
  o.begin(Code("mvex"));
  for (size_t s = 0; s < tracks.size(); ++s) {
    o.beginFull(Code("trex"), 0, 0);
    o.u32(static_cast<uint32_t>(s + 1));  // track id
    o.u32(1);                             // sample description index
    o.u32(0);                             // default duration, size and flags: every
    o.u32(0);                             // trun gives its own
    o.u32(0);
    o.end();
  }
  o.end();
  // Appending after the last byte puts mvex inside moov only once the outer size, the first four
  // bytes, is rewritten to include it.
  moov.insert(moov.end(), o.bytes().begin(), o.bytes().end());
  const uint32_t size = static_cast<uint32_t>(moov.size());
  for (int i = 0; i < 4; ++i) moov[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
  return moov;
}

std::vector<uint8_t> BuildMoof(uint32_t sequence, const std::vector<FragmentRun>& runs) {
  Out o;
  o.begin(Code("moof"));
  o.beginFull(Code("mfhd"), 0, 0);
  o.u32(sequence);
  o.end();
  // No increment here: the inner loop advances r. It always accepts the first run of a traf, so
  // every pass makes progress.
  for (size_t r = 0; r < runs.size();) {
    // One traf per stream and base offset: the objects of a trun follow each
    // other in the file, and each trun's data offset from the base fits 31 bits.
    const FragmentRun& first = runs[r];
    // Needs at least one object in the run, as front() on an empty vector is undefined.
    const uint64_t base = first.objects.front().position;
    o.begin(Code("traf"));
    o.beginFull(Code("tfhd"), 0, 0x000001);  // base data offset present
    // The same numbering as the track ids in moov and trex.
    o.u32(first.stream + 1);
    o.u64(base);
    o.end();
    // Version 1 holds a 64-bit decode time. It is given once per traf; readers find the times of
    // later truns by adding up sample durations, so the runs of a stream must continue without
    // gaps.
    o.beginFull(Code("tfdt"), 1, 0);
    o.u64(static_cast<uint64_t>(first.decodeTime));
    o.end();
    for (; r < runs.size() && runs[r].stream == first.stream; ++r) {
      const FragmentRun& run = runs[r];
      const uint64_t at = run.objects.front().position;
      // A run before the base or too far past it ends this traf and opens another with its own
      // base and decode time. With base 1000, a run at 5000 stays and gets data offset 4000.
      if (&run != &first && (at < base || at - base > INT32_MAX)) break;
      // Decided per trun: the offset column is left out when every offset is 0, and version 1
      // marks signed offsets.
      bool offsets = false, negative = false;
      for (const WrittenObject& w : run.objects) {
        offsets = offsets || w.compositionOffset != 0;
        negative = negative || w.compositionOffset < 0;
      }
      // data offset, and per sample duration, size, flags (and composition offset).
      const uint32_t flags = 0x000001 | 0x000100 | 0x000200 | 0x000400 | (offsets ? 0x000800 : 0);
      o.beginFull(Code("trun"), negative ? 1 : 0, flags);
      o.u32(static_cast<uint32_t>(run.objects.size()));
      o.u32(static_cast<uint32_t>(at - base));
      for (const WrittenObject& w : run.objects) {
        // The field order is fixed by the format and must agree with the flags announced above.
        o.u32(w.duration);
        o.u32(w.size);
        // A sync sample depends on no other; any other is a non-sync sample
        // that depends on others.
        o.u32(w.sync ? 0x02000000u : 0x01010000u);
        if (offsets) o.u32(static_cast<uint32_t>(w.compositionOffset));
      }
      o.end();
    }
    o.end();
  }
  o.end();
  return std::move(o.bytes());
}

bool IsQuickTimePath(const std::wstring& path) {
  // For a shorter path size() - 4 would wrap around and substr would throw.
  if (path.size() < 4) return false;
  std::wstring tail = path.substr(path.size() - 4);
  for (wchar_t& c : tail) c = static_cast<wchar_t>(std::towlower(c));
  return tail == L".mov";
}

}  // namespace isomedia
