// movie.h - what the isomedia provider keeps of an opened file: its tracks
// as compact arrays parsed once at open, and the frames built over them.
// Written by the thread that opens the file; read-only afterwards, so any
// thread may read it while the instance is open.
#pragma once

#include <cstdint>
#include <vector>

#include "korvex_plugins.h"

namespace isomedia {

// Largest box the provider loads into memory (moov, moof): never more than the
// file holds, and never more than this.
constexpr uint64_t kMaxLoadedBox = sizeof(void*) == 4 ? (256u << 20) : (1ull << 30);
// Times and positions stay below this, so that sums and the cross products of
// the frame model never overflow.
constexpr int64_t kMaxTime = int64_t(1) << 62;
constexpr uint64_t kMaxPosition = uint64_t(1) << 62;

// A run of uncompressed audio samples that follow each other in the file:
// sample k of the run lies at position + k * sample size and decodes at
// decodeTime + k (one tick each).
struct PcmRun {
  uint64_t position;
  int64_t decodeTime;
  uint32_t firstSample;  // index of the run's first sample in the track
  uint32_t count;
};

struct Track {
  // From the boxes of the trak.
  uint32_t trackId = 0;
  uint32_t handler = 0;
  uint32_t codec = 0;
  uint32_t timescale = 0;
  uint32_t width = 0, height = 0;
  uint32_t sampleRate = 0, channels = 0;
  std::vector<uint8_t> sampleEntry;  // the first stsd entry, header included
  bool hasEdit = false;
  int64_t editMediaTime = -1;
  int64_t editEmptyTime = 0;
  int64_t editDuration = 0;
  // trex defaults for fragments.
  uint32_t trexDuration = 0, trexSize = 0, trexFlags = 0;

  // Uncompressed audio: constant size, one tick per sample (pcmSize != 0).
  // Its samples are kept as runs, its objects as runs cut at frame bounds.
  uint32_t pcmSize = 0;
  std::vector<PcmRun> runs;

  // Every other track: one entry per sample, decode order. Invariant: all
  // six arrays have sampleCount entries; decodeTime never decreases.
  std::vector<uint64_t> position;
  std::vector<uint32_t> size;
  std::vector<int64_t> decodeTime;
  std::vector<int32_t> compositionOffset;
  std::vector<uint32_t> duration;
  std::vector<uint8_t> sync;

  uint64_t sampleCount = 0;
  int64_t endTime = 0;      // decode time after the last sample
  uint64_t maxDataEnd = 0;  // end of the furthest sample in the file

  // Objects of the stream, decode order. For a sample track object k is
  // sample k; for a PCM track object k is pcmObjects[k].
  std::vector<PcmRun> pcmObjects;
  // Objects of frame f are [frameStart[f], frameStart[f + 1]).
  std::vector<uint32_t> frameStart;

  bool pcm() const { return pcmSize != 0; }
  uint64_t objectCount() const { return pcm() ? pcmObjects.size() : sampleCount; }
  uint64_t objectPosition(uint64_t k) const { return pcm() ? pcmObjects[k].position : position[k]; }
  uint64_t objectSize(uint64_t k) const {
    return pcm() ? uint64_t(pcmObjects[k].count) * pcmSize : size[k];
  }
  int64_t objectTime(uint64_t k) const { return pcm() ? pcmObjects[k].decodeTime : decodeTime[k]; }
};

struct Movie {
  uint32_t movieTimescale = 0;
  std::vector<Track> tracks;  // at most KVX_MAX_STREAMS, file order
  uint32_t leftOut = 0;       // tracks beyond the tenth
  int master = -1;            // track whose samples make the frames; -1 none
  uint32_t frameCount = 0;
  uint64_t objectBytes = 0;
  uint64_t objectTotal = 0;
  uint64_t dataEnd = 0;     // end of the furthest sample of any track
  bool fragmented = false;  // the moov has mvex: moofs may add samples
};

// Parses the body of a moov box: mvhd, trak (up to ten), mvex/trex. The
// sample tables of moov become the tracks' arrays. fileSize bounds every
// count and position unless growing (data may lie past the end then).
void ParseMoov(const uint8_t* body, size_t size, uint64_t fileSize, bool growing, Movie* movie);

// Appends the samples of one moof box (its body; moofPosition is the file
// position of its header) to the tracks.
void ParseMoof(const uint8_t* body, size_t size, uint64_t moofPosition, uint64_t fileSize,
               bool growing, Movie* movie);

// After the last box: chooses the master track, builds the objects of PCM
// tracks and the frames. pcmFrames: sample frames a frame when the master
// track is uncompressed audio.
void BuildFrames(Movie* movie, uint32_t pcmFrames);

// A file still growing: the frames, from the first, that samples added
// later cannot change (the master's next frame has begun and every other
// track reaches its start). Frames below `from` are known to be settled.
uint32_t SettledFrames(const Movie& movie, uint32_t from);

// Adds one sample to a track's arrays (or its PCM runs); checks its size,
// times and position. box names the table it came from.
void AddSample(Track& t, uint32_t box, uint64_t position, uint32_t size, int64_t decodeTime,
               uint32_t duration, int32_t compositionOffset, bool sync, uint64_t fileSize,
               bool growing);

}  // namespace isomedia
