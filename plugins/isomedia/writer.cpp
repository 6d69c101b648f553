/*
 * writer.cpp - the writing side of the isomedia provider: MP4 and QuickTime
 * files recorded plainly (KVX_Write) or through write rings. Open writes
 * ftyp, an 8-byte free box and an mdat header; the objects follow as they
 * come; Close writes the moov behind them and patches the mdat size (the
 * free box and the mdat header become one 64-bit header past 4 GiB, without
 * moving the data). The host describes streams and objects through the
 * extension (AddStream, SetObject) from its own thread while the ring
 * thread calls PutObjects: the instance's lock guards what both touch.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "instance.h"
#include "journal.h"
#include "korvex.h"
#include "korvex_plugins.h"
#include "moov_writer.h"
#include "path_utf8.h"
#include "pellax.h"

namespace isomedia {

namespace {

constexpr uint32_t kMdat = 0x6D646174;  // 'mdat'
constexpr uint64_t kNoFrame = UINT64_MAX;
// Objects of one stream the writer indexes (32-bit sample numbers).
constexpr uint64_t kMaxObjects = UINT32_MAX / 2;
// How far past the objects described so far SetObject may name one: a host
// describes them about in order, and a wild index must not allocate
// gigabytes.
constexpr uint64_t kMaxDescribedAhead = 1u << 20;

// What the host said of one object before it was written.
struct Description {
  uint32_t duration = 0;
  int32_t compositionOffset = 0;
  bool sync = false;
  bool set = false;
};

struct StreamState {
  WriteTrack track;                    // description and objects written
  std::vector<Description> described;  // by object index (SetObject)
  std::vector<uint64_t> frames;        // frame of each object written
  // Fragmented recording: objects in fragments written so far, and the
  // decode time after them.
  size_t published = 0;
  int64_t publishedTime = 0;
};

// Fragmented recording: defaults of the rhythm and of the fragment area.
constexpr uint32_t kDefaultFragmentFrames = 25;
constexpr uint32_t kDefaultFragmentMs = 1000;
constexpr uint32_t kDefaultFragmentAreaMiB = 4;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct Writer : InstanceHead {
  const IoProvider* io = nullptr;  // the adaptor record and its instance
  KVX_INST ioInst = 0;
  std::wstring path;  // for messages
  bool quickTime = false;
  bool ringMode = false;         // opened for a ring: PutObjects numbers frames
  uint32_t optionStreams = 0;    // streams the formatOption announced
  uint64_t freePosition = 0;     // the free box; the mdat header follows it
  uint64_t dataStart = 0;        // first byte after the mdat header
  std::FILE* journal = nullptr;  // the recording journal, or null
  std::string journalPath;
  // Fragmented recording: the moov and the moofs go one after another into
  // the area [areaStart, areaEnd), whose unused rest is one free box from
  // areaNext; the 8-byte free box and the mdat header follow it.
  bool fragmented = false;
  uint32_t everyFrames = kDefaultFragmentFrames;
  uint32_t everyMs = kDefaultFragmentMs;
  uint64_t areaStart = 0, areaEnd = 0;

  // Guarded by lock: everything below (host thread and ring thread).
  std::mutex lock;
  std::vector<StreamState> streams;
  uint32_t movieTimescale = 0;
  bool started = false;              // an object has been written
  uint64_t lastFrame = 0;            // frame of the last PutObjects
  uint64_t refusedFrame = kNoFrame;  // first frame with an object refused
  bool journalFailed = false;
  std::vector<uint8_t> journalBytes;  // records not yet handed to the journal
  // Fragmented recording.
  uint64_t areaNext = 0;
  bool moovWritten = false;
  bool areaFull = false;         // later fragments go behind the data at the close
  bool fragmentsFailed = false;  // a write failed: nothing more is published
  uint32_t sequence = 0;         // of the last moof
  uint64_t writtenFrames = 0;    // frames below have their data in the file
  uint64_t publishedFrames = 0;  // frames below are in fragments
  uint64_t lastPublishMs = 0;
};

Writer* WriterOf(KVX_INST inst) {
  InstanceHead* head = HeadOf(inst);
  return head && head->writer ? static_cast<Writer*>(head) : nullptr;
}

int32_t WriteAt(Writer* w, uint64_t position, const void* data, uint32_t length) {
  if (int32_t r = w->io->Seek(w->ioInst, static_cast<uint32_t>(position),
                              static_cast<int32_t>(position >> 32)))
    return r;
  return w->io->Write(w->ioInst, data, length);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// REQUIRES: w->lock held. Hands the pending records to the journal and
// flushes them to the kernel, so that a killed writer leaves them behind.
void FlushJournal(Writer* w) {
  if (!w->journal || w->journalBytes.empty() || w->journalFailed) return;
  if (std::fwrite(w->journalBytes.data(), 1, w->journalBytes.size(), w->journal) !=
          w->journalBytes.size() ||
      std::fflush(w->journal) != 0) {
    w->journalFailed = true;
    wPrintf(KVX_LOG_ISOMEDIA, 1, L"isomedia: %s: the recording journal cannot be written\n\r",
            w->path.c_str());
  }
  w->journalBytes.clear();
}

// REQUIRES: w->lock held. Refuses the object and every later one: the moov
// written at the close ends before the frame that held it.
void RefuseObject(Writer* w, uint64_t frame, int32_t stream, uint64_t object, const char* why) {
  if (w->refusedFrame == kNoFrame || frame < w->refusedFrame) w->refusedFrame = frame;
  wPrintf(KVX_LOG_ISOMEDIA, 1,
          L"isomedia: %s: object %llu of stream %d in frame %llu refused: %hs; the file ends "
          L"before that frame\n\r",
          w->path.c_str(), static_cast<unsigned long long>(object), stream,
          static_cast<unsigned long long>(frame), why);
}

// ---------------------------------------------------------------------------
// Fragmented recording
// ---------------------------------------------------------------------------

// REQUIRES: w->lock held. Writes box (moov or moof) at the start of the
// area's free rest so that a reader walking the boxes meets, at every moment,
// either the free box or the whole new box followed by a free box: first the
// free header behind the new box, then its body, then its size (a free box of
// that size until) its type. False when it does not fit (room for the free
// header behind it stays) or a write failed. The adaptor's position is kept
// for the data that follows (an adaptor that cannot tell it gets its
// fragments at the close).
bool WriteIntoArea(Writer* w, const std::vector<uint8_t>& box, bool closing) {
  const uint64_t room = w->areaEnd - w->areaNext;
  if (box.size() + 8 > room) return false;
  uint32_t low = 0;
  int32_t high = 0;
  const bool keep = w->io->GetPosition && w->io->GetPosition(w->ioInst, &low, &high) == 0;
  if (!keep && !closing) return false;
  const uint64_t rest = room - box.size();
  uint8_t free[8];
  Put32(free, static_cast<uint32_t>(rest));
  std::memcpy(free + 4, "free", 4);
  const uint64_t at = w->areaNext;
  if (WriteAt(w, at + box.size(), free, 8) != 0 ||
      WriteAt(w, at + 8, box.data() + 8, static_cast<uint32_t>(box.size() - 8)) != 0 ||
      WriteAt(w, at, box.data(), 4) != 0 || WriteAt(w, at + 4, box.data() + 4, 4) != 0 ||
      (keep && w->io->Seek(w->ioInst, low, high) != 0)) {
    w->fragmentsFailed = true;
    wPrintf(KVX_LOG_ISOMEDIA, 1,
            L"isomedia: %s: a fragment cannot be written; the rest is written at the close\n\r",
            w->path.c_str());
    return false;
  }
  w->areaNext += box.size();
  return true;
}

// REQUIRES: w->lock held. The moof of the objects of frames below `frames`
// not in a fragment yet, or an empty vector when there are none; with
// `take`, they count as published.
std::vector<uint8_t> NextMoof(Writer* w, uint64_t frames, bool take) {
  std::vector<FragmentRun> runs;
  std::vector<size_t> ends(w->streams.size());
  for (size_t s = 0; s < w->streams.size(); ++s) {
    StreamState& st = w->streams[s];
    size_t end = st.published;
    while (end < st.frames.size() && st.frames[end] < frames) ++end;
    ends[s] = end;
    int64_t time = st.publishedTime;
    for (size_t k = st.published; k < end; ++k) {
      const WrittenObject& o = st.track.objects[k];
      const bool follows =
          k > st.published &&
          runs.back().objects.back().position + runs.back().objects.back().size == o.position;
      if (!follows) runs.push_back(FragmentRun{static_cast<uint32_t>(s), time, {}});
      runs.back().objects.push_back(o);
      time += o.duration;
    }
  }
  if (runs.empty()) return {};
  std::vector<uint8_t> moof = BuildMoof(w->sequence + 1, runs);
  if (take) {
    ++w->sequence;
    for (size_t s = 0; s < w->streams.size(); ++s) {
      StreamState& st = w->streams[s];
      for (size_t k = st.published; k < ends[s]; ++k)
        st.publishedTime += st.track.objects[k].duration;
      st.published = ends[s];
    }
  }
  return moof;
}

// REQUIRES: w->lock held. Writes the moov when the first object comes (the
// streams are known from then on).
void WriteFragmentedMoov(Writer* w, bool closing) {
  if (w->moovWritten) return;
  std::vector<WriteTrack> tracks;
  for (const StreamState& s : w->streams) tracks.push_back(s.track);
  w->moovWritten =
      WriteIntoArea(w, BuildFragmentedMoov(tracks, w->movieTimescale, w->quickTime), closing);
  if (!w->moovWritten && !w->fragmentsFailed) {
    w->fragmentsFailed = true;
    wPrintf(KVX_LOG_ISOMEDIA, 1,
            L"isomedia: %s: the moov cannot go into the fragment area; the file is readable "
            L"from its close\n\r",
            w->path.c_str());
  }
}

// REQUIRES: w->lock held. Frames below `frames` have their data in the file:
// writes them as one fragment when the rhythm says so.
void FramesWritten(Writer* w, uint64_t frames) {
  if (!w->fragmented || frames <= w->writtenFrames) return;
  w->writtenFrames = frames;
  const uint64_t until = std::min(frames, w->refusedFrame);
  if (w->areaFull || w->fragmentsFailed || !w->moovWritten || until <= w->publishedFrames) return;
  if (until - w->publishedFrames < w->everyFrames && NowMs() - w->lastPublishMs < w->everyMs)
    return;
  std::vector<uint8_t> moof = NextMoof(w, until, false);
  if (!moof.empty()) {
    if (!WriteIntoArea(w, moof, false)) {
      w->areaFull = true;  // kept for the close
      return;
    }
    NextMoof(w, until, true);
  }
  w->publishedFrames = until;
  w->lastPublishMs = NowMs();
}

}  // namespace

KVX_INST WriterOpen(const wchar_t* path, uint32_t flags, const IoProvider* adaptor,
                    KVX_INST adaptorInstance, uint32_t formatOption) {
  if (!adaptor || !adaptor->Seek || !adaptor->Write || !adaptor->GetInfo) return 0;
  if (flags & KVX_RD) {
    wPrintf(KVX_LOG_ISOMEDIA, 1, L"isomedia: %s: an MP4 file is read or written, not updated\n\r",
            path ? path : L"");
    return 0;
  }
  if ((formatOption & KVX_ISOMEDIA_OPTION_FRAGMENTED) &&
      (formatOption & KVX_ISOMEDIA_OPTION_JOURNAL)) {
    // A killed fragmented recording is readable up to its last fragment; a
    // repair from a journal would add a second moov.
    wPrintf(KVX_LOG_ISOMEDIA, 1,
            L"isomedia: %s: a fragmented recording keeps no journal (its fragments are what a "
            L"killed recording leaves)\n\r",
            path ? path : L"");
    return 0;
  }
  Writer* w = new (std::nothrow) Writer;
  if (!w) return 0;
  try {
    w->writer = true;
    w->io = adaptor;
    w->ioInst = adaptorInstance;
    w->path = path ? path : L"";
    w->quickTime = IsQuickTimePath(w->path);
    w->ringMode = (flags & KVX_RNG) != 0;
    w->optionStreams = KVX_ISOMEDIA_OPTION_WRITE_STREAMS_OF(formatOption);
    std::vector<uint8_t> head = BuildFtyp(w->quickTime);
    if (formatOption & KVX_ISOMEDIA_OPTION_FRAGMENTED) {
      // ftyp, the fragment area as one free box, then the free box and mdat
      // header every file has.
      w->fragmented = true;
      const uint32_t frames = KVX_ISOMEDIA_OPTION_FRAGMENT_FRAMES_OF(formatOption);
      const uint32_t ms = KVX_ISOMEDIA_OPTION_FRAGMENT_MS_OF(formatOption);
      const uint32_t mib = KVX_ISOMEDIA_OPTION_FRAGMENT_AREA_MIB_OF(formatOption);
      w->everyFrames = frames ? frames : kDefaultFragmentFrames;
      w->everyMs = ms ? ms : kDefaultFragmentMs;
      const uint64_t area = uint64_t{mib ? mib : kDefaultFragmentAreaMiB} << 20;
      w->areaStart = w->areaNext = head.size();
      w->areaEnd = w->areaStart + area;
      const uint8_t free[8] = {uint8_t(area >> 24),
                               uint8_t(area >> 16),
                               uint8_t(area >> 8),
                               uint8_t(area),
                               'f',
                               'r',
                               'e',
                               'e'};
      head.insert(head.end(), free, free + sizeof free);
      if (WriteAt(w, 0, head.data(), static_cast<uint32_t>(head.size())) != 0) {
        wPrintf(KVX_LOG_ISOMEDIA, 1, L"isomedia: cannot write the header of %s\n\r",
                w->path.c_str());
        delete w;
        return 0;
      }
      head.clear();
    }
    w->freePosition = w->fragmented ? w->areaEnd : head.size();
    const uint8_t boxes[16] = {0, 0, 0, 8, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 'm', 'd', 'a', 't'};
    head.insert(head.end(), boxes, boxes + sizeof boxes);  // mdat size 0: to the end
    w->dataStart = w->freePosition + 16;
    if (WriteAt(w, w->fragmented ? w->freePosition : 0, head.data(),
                static_cast<uint32_t>(head.size())) != 0) {
      wPrintf(KVX_LOG_ISOMEDIA, 1, L"isomedia: cannot write the header of %s\n\r", w->path.c_str());
      delete w;
      return 0;
    }
    if (formatOption & KVX_ISOMEDIA_OPTION_JOURNAL) {
      std::string utf8;
      if (kvxmodule::PathToUtf8(w->path.c_str(), &utf8)) w->journalPath = utf8 + kJournalSuffix;
      w->journal = w->journalPath.empty() ? nullptr : std::fopen(w->journalPath.c_str(), "wb");
      if (!w->journal) {
        wPrintf(KVX_LOG_ISOMEDIA, 1, L"isomedia: %s: cannot create the recording journal\n\r",
                w->path.c_str());
        delete w;
        return 0;
      }
    }
  } catch (...) {
    if (w->journal) std::fclose(w->journal);
    delete w;
    return 0;
  }
  w->key = AddKey(w);
  return reinterpret_cast<KVX_INST>(static_cast<InstanceHead*>(w));
}

int32_t WriterAddStream(KVX_INST inst, uint32_t stream, const KvxIsoStreamInfo* info,
                        const void* entry, uint32_t size) {
  Writer* w = WriterOf(inst);
  if (!w || !info) return KVX_ERR_FAILED;
  std::lock_guard<std::mutex> guard(w->lock);
  const wchar_t* why = nullptr;
  int32_t result = KVX_ERR_FAILED;
  const uint8_t* e = static_cast<const uint8_t*>(entry);
  uint32_t boxSize = 0;
  if (e && size >= 8) boxSize = uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | e[2] << 8 | e[3];
  if (w->started) {
    why = L"added after the first object was written";
    result = KVX_ERR_NOT_OPEN;
  } else if (stream != w->streams.size() || stream >= KVX_MAX_STREAMS) {
    why = L"not the next stream number";
  } else if (info->timescale == 0) {
    why = L"a timescale of 0";
  } else if (!e || size < 8 || boxSize != size) {
    why = L"its sample entry is not one box";
  }
  if (why) {
    wPrintf(KVX_LOG_ISOMEDIA, 1, L"isomedia: %s: stream %u refused: %s\n\r", w->path.c_str(),
            stream, why);
    return result;
  }
  try {
    StreamState s;
    WriteStream& d = s.track.stream;
    d.handler = info->handler;
    d.codec = uint32_t(e[4]) << 24 | uint32_t(e[5]) << 16 | e[6] << 8 | e[7];
    d.timescale = info->timescale;
    d.width = info->width;
    d.height = info->height;
    d.sampleRate = info->sampleRate;
    d.channels = info->channels;
    d.entry.assign(e, e + size);
    if (d.handler == KVX_FOURCC('s', 'o', 'u', 'n')) d.pcmFrameBytes = PcmFrameBytes(d.entry);
    if (info->flags & KVX_ISOMEDIA_STREAM_EDITLIST) {
      d.edit = true;
      d.editMediaTime = info->editMediaTime;
      d.editEmptyTime = info->editEmptyTime;
      d.editDuration = info->editDuration;
      if (w->movieTimescale == 0) w->movieTimescale = info->movieTimescale;
    }
    if (w->journal) {
      if (w->streams.empty())
        JournalHeader(w->journalBytes, w->quickTime, w->freePosition, w->dataStart,
                      w->movieTimescale);
      JournalStream(w->journalBytes, stream, d);
      FlushJournal(w);
    }
    w->streams.push_back(std::move(s));
  } catch (...) {
    return KVX_ERR_FAILED;
  }
  return 0;
}

int32_t WriterSetObject(KVX_INST inst, uint32_t stream, uint32_t object,
                        const KvxIsoObjectInfo* info) {
  Writer* w = WriterOf(inst);
  if (!w || !info) return KVX_ERR_FAILED;
  std::lock_guard<std::mutex> guard(w->lock);
  if (stream >= w->streams.size() || object >= kMaxObjects) return KVX_ERR_FAILED;
  const int64_t offset = info->presentationTime - info->decodeTime;
  if (offset < INT32_MIN || offset > INT32_MAX) return KVX_ERR_FAILED;
  std::vector<Description>& d = w->streams[stream].described;
  if (object > d.size() + kMaxDescribedAhead) return KVX_ERR_FAILED;
  try {
    if (d.size() <= object) d.resize(static_cast<size_t>(object) + 1);
  } catch (...) {
    return KVX_ERR_FAILED;
  }
  d[object] = {info->duration, static_cast<int32_t>(offset),
               (info->flags & KVX_ISOMEDIA_OBJECT_SYNC) != 0, true};
  return 0;
}

int32_t WriterPutObjects(KVX_INST inst, const void* request, uint32_t frame,
                         const ObjectEntry* objects) {
  Writer* w = WriterOf(inst);
  if (!w || !objects) return KVX_ERR_FAILED;
  std::lock_guard<std::mutex> guard(w->lock);
  const uint32_t first = request ? static_cast<const KvxFrameRequest*>(request)->firstFrame : 0;
  uint64_t f;
  if (w->ringMode)
    f = uint64_t{first} + frame;
  else
    f = request ? first : w->lastFrame;
  w->lastFrame = f;
  int32_t result = 0;
  try {
    for (int i = 0; i < KVX_OBJECT_LIST && objects[i].stream != -1; ++i) {
      const ObjectEntry& e = objects[i];
      // A ring host gives a stream without data in a frame an empty buffer:
      // it holds no sample.
      if (e.length == 0) continue;
      w->started = true;
      if (w->fragmented) WriteFragmentedMoov(w, false);
      if (w->refusedFrame != kNoFrame && f >= w->refusedFrame) {
        result = KVX_ERR_FAILED;  // already reported: the file ends before
        continue;
      }
      const uint64_t position =
          (uint64_t{static_cast<uint32_t>(e.positionHigh)} << 32) | e.positionLow;
      if (e.stream < 0 || static_cast<uint32_t>(e.stream) >= w->streams.size()) {
        RefuseObject(w, f, e.stream, 0, "a stream that was not added");
        result = KVX_ERR_FAILED;
        continue;
      }
      StreamState& s = w->streams[e.stream];
      const uint64_t k = s.track.objects.size();
      const uint32_t pcm = s.track.stream.pcmFrameBytes;
      const char* why = nullptr;
      if (k >= s.described.size() || !s.described[k].set)
        why = "no description (SetObject)";
      else if (e.positionHigh < 0 || position < w->dataStart)
        why = "a position before the media data";
      else if (pcm && e.length % pcm != 0)
        why = "not whole sample frames of its uncompressed audio";
      else if (k >= kMaxObjects)
        why = "too many objects in the stream";
      if (why) {
        RefuseObject(w, f, e.stream, k, why);
        result = KVX_ERR_FAILED;
        continue;
      }
      const Description& d = s.described[k];
      WrittenObject o;
      o.position = position;
      o.size = e.length;
      o.duration = pcm ? e.length / pcm : d.duration;
      o.compositionOffset = pcm ? 0 : d.compositionOffset;
      o.sync = pcm ? true : d.sync;
      s.track.objects.push_back(o);
      s.frames.push_back(f);
      if (w->journal) JournalObject(w->journalBytes, static_cast<uint32_t>(e.stream), o);
    }
    FlushJournal(w);
  } catch (...) {
    if (w->refusedFrame == kNoFrame || f < w->refusedFrame) w->refusedFrame = f;
    return KVX_ERR_FAILED;
  }
  return result;
}

namespace {

// REQUIRES: w->lock held. Leaves out the objects of every frame from `cut`
// on.
void CutFrom(Writer* w, uint64_t cut) {
  for (StreamState& s : w->streams) {
    size_t keep = 0;
    while (keep < s.frames.size() && s.frames[keep] < cut) ++keep;
    s.track.objects.resize(keep);
    s.frames.resize(keep);
  }
}

// REQUIRES: w->lock held. Writes the moov behind the file's last byte and
// patches the mdat header; 0 or -1.
int32_t Finish(Writer* w) {
  IoInfo info;
  std::memset(&info, 0, sizeof info);
  if (w->io->GetInfo(w->ioInst, &info) != 0 || info.fileSize < 0) return KVX_ERR_FAILED;
  const uint64_t fileSize = std::max<uint64_t>(static_cast<uint64_t>(info.fileSize), w->dataStart);
  // The file holds whole frames only: a frame with an object refused, or
  // with an object whose bytes never reached the file, ends it.
  uint64_t cut = w->refusedFrame;
  for (StreamState& s : w->streams) {
    for (size_t k = 0; k < s.track.objects.size(); ++k) {
      const WrittenObject& o = s.track.objects[k];
      if (o.position + o.size > fileSize) {
        cut = std::min(cut, s.frames[k]);
        break;
      }
    }
  }
  if (cut != kNoFrame) CutFrom(w, cut);
  // What goes behind the data: the moov, or in a fragmented recording the
  // boxes that did not go into the fragment area.
  std::vector<uint8_t> tail;
  if (w->fragmented) {
    if (!w->moovWritten && !w->fragmentsFailed) WriteFragmentedMoov(w, true);
    if (!w->moovWritten) {
      std::vector<WriteTrack> tracks;
      for (const StreamState& s : w->streams) tracks.push_back(s.track);
      tail = BuildFragmentedMoov(tracks, w->movieTimescale, w->quickTime);
    }
    const std::vector<uint8_t> moof = NextMoof(w, kNoFrame, true);
    if (!moof.empty() &&
        (!w->moovWritten || w->areaFull || w->fragmentsFailed || !WriteIntoArea(w, moof, true)))
      tail.insert(tail.end(), moof.begin(), moof.end());
  } else {
    std::vector<WriteTrack> tracks;
    for (const StreamState& s : w->streams) tracks.push_back(s.track);
    tail = BuildMoov(tracks, w->movieTimescale, w->quickTime);
  }
  // The tail first: a reader takes the file as final once the mdat has its
  // size.
  if (tail.size() > UINT32_MAX ||
      (!tail.empty() && WriteAt(w, fileSize, tail.data(), static_cast<uint32_t>(tail.size())) != 0))
    return KVX_ERR_FAILED;
  const uint64_t mdatSize = fileSize - (w->dataStart - 8);
  if (mdatSize <= UINT32_MAX) {
    uint8_t size[4];
    Put32(size, static_cast<uint32_t>(mdatSize));
    if (WriteAt(w, w->dataStart - 8, size, 4) != 0) return KVX_ERR_FAILED;
  } else {
    // The free box and the mdat header become one header with a largesize.
    const uint64_t large = fileSize - w->freePosition;
    uint8_t header[16];
    Put32(header, 1);
    Put32(header + 4, kMdat);
    Put32(header + 8, static_cast<uint32_t>(large >> 32));
    Put32(header + 12, static_cast<uint32_t>(large));
    if (WriteAt(w, w->freePosition, header, sizeof header) != 0) return KVX_ERR_FAILED;
  }
  return 0;
}

}  // namespace

int32_t WriterClose(KVX_INST inst) {
  Writer* w = WriterOf(inst);
  if (!w) return KVX_ERR_FAILED;
  RemoveKey(w->key);
  int32_t r;
  {
    std::lock_guard<std::mutex> guard(w->lock);
    try {
      r = Finish(w);
    } catch (...) {
      r = KVX_ERR_FAILED;
    }
  }
  if (r != 0)
    wPrintf(KVX_LOG_ISOMEDIA, 1, L"isomedia: %s is incomplete: its moov could not be written\n\r",
            w->path.c_str());
  if (w->journal) {
    std::fclose(w->journal);
    // A finished file needs no journal; an unfinished one keeps it for repair.
    if (r == 0) std::remove(w->journalPath.c_str());
  }
  delete w;
  return r;
}

int32_t WriterPutObjectsDone(KVX_INST inst, const void* request, uint32_t frame) {
  Writer* w = WriterOf(inst);
  if (!w) return KVX_ERR_FAILED;
  if (!w->fragmented) return 0;
  std::lock_guard<std::mutex> guard(w->lock);
  const uint32_t first = request ? static_cast<const KvxFrameRequest*>(request)->firstFrame : 0;
  try {
    // A ring reports a frame once its data and every earlier frame's are
    // written; KVX_Write each object, so the frames before its frame are whole.
    FramesWritten(w, w->ringMode ? uint64_t{first} + frame + 1 : w->lastFrame);
  } catch (...) {
    w->fragmentsFailed = true;  // the rest is written at the close
  }
  return 0;
}

int32_t WriterGetInfo(KVX_INST inst, FormatInfo* info) {
  Writer* w = WriterOf(inst);
  if (!w || !info) return KVX_ERR_FAILED;
  std::lock_guard<std::mutex> guard(w->lock);
  std::memset(info, 0, sizeof *info);
  uint64_t bytes = 0, count = 0;
  for (size_t s = 0; s < w->streams.size(); ++s) {
    const StreamState& st = w->streams[s];
    info->streamWords[s] = static_cast<uint32_t>(st.track.objects.size());
    count += st.track.objects.size();
    for (const WrittenObject& o : st.track.objects) bytes += o.size;
  }
  info->word0 = w->started ? static_cast<uint32_t>(w->lastFrame + 1) : 0;
  info->word1 = w->key;
  info->objectSize =
      count ? static_cast<uint32_t>(std::min<uint64_t>(bytes / count, UINT32_MAX)) : 4096;
  uint32_t streams = std::max<uint32_t>(w->optionStreams, static_cast<uint32_t>(w->streams.size()));
  info->streamCount = streams == 0 ? 1 : std::min<uint32_t>(streams, KVX_MAX_STREAMS);
  return 0;
}

}  // namespace isomedia
