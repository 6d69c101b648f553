// frames.cpp - the isomedia provider's frame model. Frame i is the i-th
// sample of the master track (the first video track with samples, else the
// first audio track, else the first track with samples); every sample of the
// other tracks belongs to the frame whose decode-time interval holds its
// decode time, compared exactly across timescales. Runs once at open.
#include <algorithm>
#include <new>

#include "boxes.h"
#include "movie.h"

namespace isomedia {

namespace {

// a * b as hi * 2^32 + lo, exact for |a| < 2^62.
struct Wide {
  int64_t hi;
  uint32_t lo;
};

Wide Mul(int64_t a, uint32_t b) {
  const int64_t ah = a >> 32;  // arithmetic: floor(a / 2^32)
  const uint64_t al = static_cast<uint32_t>(a);
  const uint64_t low = al * b;
  return Wide{ah * static_cast<int64_t>(b) + static_cast<int64_t>(low >> 32),
              static_cast<uint32_t>(low)};
}

// t1 / s1 < t2 / s2, without rounding.
bool TimeBefore(int64_t t1, uint32_t s1, int64_t t2, uint32_t s2) {
  const Wide x = Mul(t1, s2), y = Mul(t2, s1);
  return x.hi < y.hi || (x.hi == y.hi && x.lo < y.lo);
}

// The frames' start times, in master ticks: frame f covers
// [start[f], start[f + 1]), the last one everything after it.
struct Frames {
  std::vector<int64_t> start;
  uint32_t timescale = 1;

  // The frame whose interval holds time t (in ticks of scale), from hint on
  // (times are asked in increasing order).
  uint32_t frameOf(int64_t t, uint32_t scale, uint32_t hint) const {
    uint32_t f = hint;
    while (f + 1 < start.size() && !TimeBefore(t, scale, start[f + 1], timescale)) ++f;
    return f;
  }
};

// Cuts a PCM track's runs into objects at frame bounds: the master's every
// pcmFrames samples, another track's at the frames' start times. natural gets
// each object's frame.
void CutPcm(Track& t, const Frames& frames, bool master, uint32_t pcmFrames,
            std::vector<uint32_t>* natural) {
  t.pcmObjects.clear();
  uint32_t hint = 0;
  for (const PcmRun& run : t.runs) {
    uint32_t done = 0;
    while (done < run.count) {
      const int64_t time = run.decodeTime + done;
      const uint32_t sample = run.firstSample + done;
      uint32_t frame, take;
      if (master) {
        frame = sample / pcmFrames;
        const uint32_t frameEnd = (frame + 1) * pcmFrames;
        take = std::min(run.count - done, frameEnd - sample);
      } else {
        frame = frames.frameOf(time, t.timescale, hint);
        hint = frame;
        take = run.count - done;
        if (frame + 1 < frames.start.size()) {
          // Samples before the next frame's start: binary search in the run.
          uint32_t lo = 1, hi = take;  // the first sample at or after the start
          while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            if (TimeBefore(time + mid, t.timescale, frames.start[frame + 1], frames.timescale))
              lo = mid + 1;
            else
              hi = mid;
          }
          take = lo;
        }
      }
      t.pcmObjects.push_back(PcmRun{run.position + uint64_t(done) * t.pcmSize, time, sample, take});
      natural->push_back(frame);
      done += take;
    }
  }
}

}  // namespace

void BuildFrames(Movie* movie, uint32_t pcmFrames) {
  std::vector<Track>& tracks = movie->tracks;
  const int n = static_cast<int>(tracks.size());
  int master = -1;
  for (uint32_t kind : {Fourcc("vide"), Fourcc("soun"), 0u}) {
    for (int i = 0; i < n && master < 0; ++i)
      if (tracks[i].sampleCount != 0 && (kind == 0 || tracks[i].handler == kind)) master = i;
    if (master >= 0) break;
  }
  movie->master = master;
  for (Track& t : tracks) t.frameStart.clear();
  movie->frameCount = 0;
  if (master < 0) {
    for (Track& t : tracks) t.frameStart.push_back(0);
    return;
  }
  if (pcmFrames == 0) pcmFrames = KVX_ISOMEDIA_DEFAULT_PCM_FRAMES;

  try {
    // Start times of the master's frames.
    Track& m = tracks[master];
    Frames frames;
    frames.timescale = m.timescale;
    if (m.pcm()) {
      for (const PcmRun& run : m.runs)
        for (uint64_t s = (uint64_t(run.firstSample) + pcmFrames - 1) / pcmFrames * pcmFrames;
             s < uint64_t(run.firstSample) + run.count; s += pcmFrames)
          frames.start.push_back(run.decodeTime + static_cast<int64_t>(s - run.firstSample));
    } else {
      frames.start = m.decodeTime;
    }

    // The frame each object would belong to, track by track.
    std::vector<std::vector<uint32_t>> natural(n);
    for (int i = 0; i < n; ++i) {
      Track& t = tracks[i];
      if (t.pcm()) {
        CutPcm(t, frames, i == master, pcmFrames, &natural[i]);
      } else if (i == master) {
        natural[i].resize(t.sampleCount);
        for (uint32_t k = 0; k < t.sampleCount; ++k) natural[i][k] = k;
      } else {
        natural[i].resize(t.sampleCount);
        uint32_t hint = 0;
        for (uint64_t k = 0; k < t.sampleCount; ++k) {
          hint = frames.frameOf(t.decodeTime[k], t.timescale, hint);
          natural[i][k] = hint;
        }
      }
    }

    // Frames of at most 39 objects: the master's objects first, then each
    // other track's in track order; an object that does not fit moves on to
    // the next frame, and frames without a master object follow the last
    // one until every object is listed.
    std::vector<uint64_t> next(n, 0);
    const uint64_t masterFrames = frames.start.size();
    for (uint64_t f = 0;; ++f) {
      bool pending = f < masterFrames;
      for (int i = 0; i < n && !pending; ++i) pending = next[i] < natural[i].size();
      if (!pending) break;
      if (f >= UINT32_MAX) Refuse("file", "more than 2^32 - 1 frames");
      uint32_t listed = 0;
      auto take = [&](int i) {
        tracks[i].frameStart.push_back(static_cast<uint32_t>(next[i]));
        while (next[i] < natural[i].size() && natural[i][next[i]] <= f &&
               listed < KVX_ISOMEDIA_MAX_OBJECTS_PER_FRAME) {
          ++next[i];
          ++listed;
        }
      };
      take(master);
      for (int i = 0; i < n; ++i)
        if (i != master) take(i);
      ++movie->frameCount;
    }
    for (int i = 0; i < n; ++i) tracks[i].frameStart.push_back(static_cast<uint32_t>(next[i]));
  } catch (const std::bad_alloc&) {
    Refuse("file", "no memory for the frames");
  }

  movie->objectBytes = 0;
  movie->objectTotal = 0;
  for (const Track& t : tracks) {
    movie->objectTotal += t.objectCount();
    for (uint64_t k = 0; k < t.objectCount(); ++k) movie->objectBytes += t.objectSize(k);
  }
}

uint32_t SettledFrames(const Movie& movie, uint32_t from) {
  if (movie.master < 0) return 0;
  const Track& m = movie.tracks[movie.master];
  uint32_t f = from;
  // Frame f is settled when the master's next frame has begun and every
  // other track's samples reach its start: later samples cannot fall into f.
  while (f + 1 < movie.frameCount) {
    const uint32_t next = m.frameStart[f + 1];
    if (next >= m.objectCount()) break;
    const int64_t end = m.objectTime(next);
    bool covered = true;
    for (size_t i = 0; i < movie.tracks.size() && covered; ++i) {
      const Track& t = movie.tracks[i];
      if (static_cast<int>(i) == movie.master) continue;
      covered = !TimeBefore(t.endTime, t.timescale, end, m.timescale);
    }
    if (!covered) break;
    ++f;
  }
  return f;
}

}  // namespace isomedia
