// moov_writer.h - what the isomedia writer knows of a file it records, and
// the movie box built from it at the close. Plain data and one pure
// function, so that `kvx repair` can build the same box from a journal.
// Used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace isomedia {

// A stream as the host described it (AddStream).
struct WriteStream {
  uint32_t handler = 0;  // 'vide', 'soun', ...
  uint32_t codec = 0;    // type of the sample entry
  uint32_t timescale = 0;
  uint32_t width = 0, height = 0;
  uint32_t sampleRate = 0, channels = 0;
  std::vector<uint8_t> entry;  // the sample entry, header included
  // Uncompressed audio: bytes of one sample frame; an object of n frames
  // becomes n samples of one tick each, as QuickTime stores them. 0 otherwise.
  uint32_t pcmFrameBytes = 0;
  // The edit the host asked for (copied from a file read), in movie ticks;
  // without it an edit is written where the first presentation time is not 0.
  bool edit = false;
  int64_t editMediaTime = -1;
  int64_t editEmptyTime = 0;
  int64_t editDuration = 0;
};

// One object written: where it lies and how it is presented.
struct WrittenObject {
  uint64_t position = 0;
  uint32_t size = 0;
  uint32_t duration = 0;
  int32_t compositionOffset = 0;
  bool sync = true;
};

struct WriteTrack {
  WriteStream stream;
  std::vector<WrittenObject> objects;  // decode order
};

// The movie box of tracks (at least one), with chunk offsets in co64 when
// any chunk starts at or past 4 GiB. movieTimescale: ticks of the edit list
// durations (0 = 1000). quickTime: the handler boxes name QuickTime's
// component types.
std::vector<uint8_t> BuildMoov(const std::vector<WriteTrack>& tracks, uint32_t movieTimescale,
                               bool quickTime);

// Fragmented recording: the movie box of tracks without samples, with an
// mvex box holding a trex per track (track id = stream + 1).
std::vector<uint8_t> BuildFragmentedMoov(const std::vector<WriteTrack>& tracks,
                                         uint32_t movieTimescale, bool quickTime);

// Objects of one stream that follow each other in the file, decode order;
// decodeTime is the first one's.
struct FragmentRun {
  uint32_t stream = 0;
  int64_t decodeTime = 0;
  std::vector<WrittenObject> objects;  // at least one
};

// A movie fragment box (mfhd with sequence, then per stream a traf with
// tfhd holding an explicit 64-bit base data offset, tfdt and one trun per
// run). runs: stream by stream, each stream's in decode order, the runs of a
// stream with ascending positions.
std::vector<uint8_t> BuildMoof(uint32_t sequence, const std::vector<FragmentRun>& runs);

// The file type box of an MP4 (isom brands) or a QuickTime (qt) file.
std::vector<uint8_t> BuildFtyp(bool quickTime);

// Bytes of one sample frame of an uncompressed audio sample entry (sowt,
// twos, raw, in24, in32, fl32, fl64, lpcm); 0 for any other entry.
uint32_t PcmFrameBytes(const std::vector<uint8_t>& entry);

// True when path ends in .mov (any case).
bool IsQuickTimePath(const std::wstring& path);

}  // namespace isomedia
