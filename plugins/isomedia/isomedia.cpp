/*
 * isomedia.cpp - the isomedia FORMAT provider: MP4 and QuickTime files
 * (.mp4, .m4a, .m4v, .mov, .3gp). Reading: Open walks the top-level boxes,
 * parses moov and every moof once into compact per-track arrays and builds
 * the frames (frames.cpp); GetObjects then lists a frame's objects from
 * those arrays. All file access goes through the adaptor record given to
 * Open. GetObjects, GetInfo and Reopen are called by one thread at a time;
 * the extension's operations only read what Open built and may be called
 * from any thread while the instance is open. An instance opened for
 * writing is served by writer.cpp.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "boxes.h"
#include "instance.h"
#include "korvex.h"
#include "korvex_plugins.h"
#include "module_entry.h"
#include "movie.h"
#include "pellax.h"

namespace isomedia {

namespace {

// Following a growing fragmented file: the shortest time between two looks
// at the file, and the default time-out after which a writer that published
// nothing more is taken as gone.
constexpr uint64_t kPollMs = 5;
constexpr uint32_t kDefaultFollowTimeoutMs = 10000;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct Instance : InstanceHead {
  const IoProvider* io = nullptr;  // the adaptor record and its instance
  KVX_INST ioInst = 0;
  std::wstring path;     // for messages
  bool growing = false;  // opened with KVX_SHW: another writer may extend the file
  uint32_t pcmFrames = 0;
  // Guarded by lock while following (Refresh changes the movie; the
  // extension's operations may come from any thread): everything below.
  std::mutex lock;
  uint64_t fileSize = 0;  // as last seen; only grows (GetObjects thread)
  Movie movie;
  bool haveMoov = false;
  // Following: set while the file may still grow (its media data runs to
  // the end of the file, or a box is not whole yet). The walk of the
  // top-level boxes goes on from nextBox; frames below settled are final.
  bool following = false;
  uint64_t nextBox = 0;
  uint32_t settled = 0;
  uint32_t followTimeoutMs = kDefaultFollowTimeoutMs;
  uint64_t lastPollMs = 0, lastArrivalMs = 0;
};

// Frames a host may read now.
uint32_t Frames(const Instance* inst) {
  return inst->following ? inst->settled : inst->movie.frameCount;
}

// The reading instance, or null for a null or a writing one.
Instance* FromInst(KVX_INST inst) {
  InstanceHead* head = HeadOf(inst);
  return head && !head->writer ? static_cast<Instance*>(head) : nullptr;
}

// ---------------------------------------------------------------------------
// Keys of open instances, for hosts that hold only a handle
// ---------------------------------------------------------------------------

// Guarded by gKeysLock: the open instances by key; the last key handed out.
std::mutex gKeysLock;
std::map<uint32_t, InstanceHead*> gKeys;
uint32_t gLastKey = 0;

}  // namespace

uint32_t AddKey(InstanceHead* inst) {
  std::lock_guard<std::mutex> lock(gKeysLock);
  do {
    ++gLastKey;
  } while (gLastKey == 0 || gKeys.count(gLastKey) != 0);
  gKeys[gLastKey] = inst;
  return gLastKey;
}

void RemoveKey(uint32_t key) {
  std::lock_guard<std::mutex> lock(gKeysLock);
  gKeys.erase(key);
}

namespace {

KVX_INST Find(uint32_t key) {
  std::lock_guard<std::mutex> lock(gKeysLock);
  auto it = gKeys.find(key);
  return it == gKeys.end() ? 0 : reinterpret_cast<KVX_INST>(it->second);
}

// ---------------------------------------------------------------------------
// Open: the top-level boxes
// ---------------------------------------------------------------------------

bool ReadAt(Instance* inst, uint64_t position, void* buffer, uint32_t length) {
  if (inst->io->Seek(inst->ioInst, static_cast<uint32_t>(position),
                     static_cast<int32_t>(position >> 32)) != 0)
    return false;
  return inst->io->Read(inst->ioInst, buffer, length) == 0;
}

// Loads a whole box (moov, moof) into memory.
std::vector<uint8_t> LoadBody(Instance* inst, uint32_t type, uint64_t bodyPosition,
                              uint64_t bodySize) {
  if (bodySize > kMaxLoadedBox)
    Refuse(type, "too large to load (" + std::to_string(bodySize) + " bytes)");
  std::vector<uint8_t> body;
  try {
    body.resize(static_cast<size_t>(bodySize));
  } catch (const std::bad_alloc&) {
    Refuse(type, "no memory to load it");
  }
  if (bodySize != 0 && !ReadAt(inst, bodyPosition, body.data(), static_cast<uint32_t>(bodySize)))
    Refuse(type, "cannot be read");
  return body;
}

// Walks the top-level boxes from inst->nextBox to the end of the file,
// loading moov and every moof. A growing file (KVX_SHW) may end inside a
// box, and its mdat may run to the end (size 0) or past it: the walk stops
// there. A free box may still become a moof (a fragmented recording writes
// its next fragment over the free rest of its area), so the next walk starts
// at the first free box behind the last moov, moof or mdat with its size
// (written at the writer's close). Returns true when the file, as far as its
// boxes tell, is complete.
bool Walk(Instance* inst) {
  IoInfo info;
  std::memset(&info, 0, sizeof info);
  inst->io->GetInfo(inst->ioInst, &info);
  const uint64_t fileSize = std::max<uint64_t>(
      inst->fileSize, static_cast<uint64_t>(std::max<int64_t>(info.fileSize, 0)));
  if (!inst->growing && fileSize < 8) Refuse("file", "too short for a box");
  inst->fileSize = fileSize;
  Movie& movie = inst->movie;
  constexpr uint64_t kNone = UINT64_MAX;
  uint64_t freeAt = kNone;  // first free box not known to stay one
  uint64_t position = inst->nextBox;
  bool whole = true, added = !inst->haveMoov;
  while (position < fileSize) {
    uint8_t header[16];
    const uint64_t left = fileSize - position;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof header, left));
    uint32_t type = 0;
    uint64_t size = 0, headerSize = 0;
    if (want < 8 || !ReadAt(inst, position, header, want) ||
        !DecodeBoxHeader(header, want, &type, &size, &headerSize)) {
      if (!inst->growing)
        Refuse("file", "ends inside a box header at offset " + std::to_string(position));
      whole = false;  // its header is still being written
      break;
    }
    const bool toEnd = size == 0;
    if (toEnd) size = left;  // the last box runs to the end of the file
    if (type == Fourcc("uuid")) headerSize += 16;
    if (size < headerSize) Refuse(type, "size smaller than its header");
    if (size > left && !inst->growing) Refuse(type, "size past the end of the file");
    if (inst->growing && (size > left || (toEnd && type == Fourcc("mdat")))) {
      // Not whole yet (media data of a file being written may run to or
      // past its end): looked at again at the next walk.
      whole = false;
      break;
    }
    if (type == Fourcc("moov")) {
      if (inst->haveMoov) Refuse(type, "a second moov");
      std::vector<uint8_t> body = LoadBody(inst, type, position + headerSize, size - headerSize);
      ParseMoov(body.data(), body.size(), fileSize, inst->growing, &movie);
      inst->haveMoov = true;
      freeAt = kNone;
    } else if (type == Fourcc("moof")) {
      if (!inst->haveMoov) Refuse(type, "before the moov");
      std::vector<uint8_t> body = LoadBody(inst, type, position + headerSize, size - headerSize);
      ParseMoof(body.data(), body.size(), position, fileSize, inst->growing, &movie);
      freeAt = kNone;
      added = true;
    } else if (type == Fourcc("free") || type == Fourcc("skip")) {
      if (freeAt == kNone) freeAt = position;
    } else if (type == Fourcc("mdat")) {
      freeAt = kNone;  // what lies before an mdat with its size stays as it is
    }
    position += size;
    if (freeAt == kNone) inst->nextBox = position;
  }
  if (freeAt != kNone) inst->nextBox = freeAt;
  if (!inst->haveMoov) Refuse("file", inst->growing ? "no moov yet" : "no moov");
  // Frames are built again only when samples came (or the file is complete:
  // its last frame takes the samples after the master's last).
  if (added || (whole && freeAt == kNone)) BuildFrames(&movie, inst->pcmFrames);
  return whole && freeAt == kNone;
}

KVX_INST Open(const wchar_t* path, uint32_t flags, const IoProvider* adaptor,
              KVX_INST adaptorInstance, uint32_t formatOption) {
  if (flags & KVX_WR) return WriterOpen(path, flags, adaptor, adaptorInstance, formatOption);
  if (!adaptor || !adaptor->Seek || !adaptor->Read || !adaptor->GetInfo) return 0;
  Instance* inst = new (std::nothrow) Instance;
  if (!inst) return 0;
  try {
    inst->io = adaptor;
    inst->ioInst = adaptorInstance;
    inst->path = path ? path : L"";
    inst->growing = (flags & KVX_SHW) != 0;
    inst->pcmFrames = KVX_ISOMEDIA_OPTION_PCM_FRAMES(formatOption);
    const bool complete = Walk(inst);
    if (inst->growing && inst->movie.fragmented && !complete) {
      // A fragmented recording still being written: followed.
      const uint32_t timeout = KVX_ISOMEDIA_OPTION_FOLLOW_TIMEOUT_MS_OF(formatOption);
      inst->followTimeoutMs = timeout ? timeout : kDefaultFollowTimeoutMs;
      inst->following = true;
      inst->settled = SettledFrames(inst->movie, 0);
      inst->lastPollMs = inst->lastArrivalMs = NowMs();
    }
    if (inst->movie.leftOut != 0)
      wPrintf(KVX_LOG_ISOMEDIA, 1, L"isomedia: %s: %u tracks beyond the tenth are left out\n\r",
              inst->path.c_str(), inst->movie.leftOut);
  } catch (const BadFile& bad) {
    std::wstring box(bad.box.begin(), bad.box.end()), why(bad.why.begin(), bad.why.end());
    wPrintf(KVX_LOG_ISOMEDIA, 1, L"isomedia: cannot read %s: %s: %s\n\r", inst->path.c_str(),
            box.c_str(), why.c_str());
    delete inst;
    return 0;
  } catch (...) {
    wPrintf(KVX_LOG_ISOMEDIA, 1, L"isomedia: cannot read %s: file: no memory\n\r",
            inst->path.c_str());
    delete inst;
    return 0;
  }
  inst->key = AddKey(inst);
  return reinterpret_cast<KVX_INST>(static_cast<InstanceHead*>(inst));
}

int32_t Close(KVX_INST handle) {
  if (HeadOf(handle) && HeadOf(handle)->writer) return WriterClose(handle);
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  RemoveKey(inst->key);
  delete inst;
  return 0;
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

uint32_t FirstFrame(const void* request) {
  return request ? static_cast<const KvxFrameRequest*>(request)->firstFrame : 0;
}

// REQUIRES: inst->lock held, following. At most every kPollMs, walks the
// boxes the writer added since the last look. Following ends once the file
// is complete, once no frame has come for the time-out (its writer is gone),
// or when what came cannot be read; the file is then read as it stands.
void Refresh(Instance* inst) {
  const uint64_t now = NowMs();
  if (now - inst->lastPollMs < kPollMs) return;
  inst->lastPollMs = now;
  // The adaptor keeps the blocks of its last read (with an IO boundary) and
  // would serve the boxes seen at the last look again: a read of a byte far
  // from them (the file's first or last, whichever lies further) makes the
  // next reads come from the file.
  IoInfo info;
  std::memset(&info, 0, sizeof info);
  inst->io->GetInfo(inst->ioInst, &info);
  uint8_t byte = 0;
  if (info.fileSize > 0) {
    const uint64_t last = static_cast<uint64_t>(info.fileSize) - 1;
    ReadAt(inst, last > inst->nextBox && last - inst->nextBox > inst->nextBox ? last : 0, &byte, 1);
  }
  const uint32_t before = inst->settled;
  bool complete = false;
  try {
    complete = Walk(inst);
  } catch (const BadFile& bad) {
    std::wstring box(bad.box.begin(), bad.box.end()), why(bad.why.begin(), bad.why.end());
    wPrintf(KVX_LOG_ISOMEDIA, 1, L"isomedia: %s stops growing: %s: %s; read as it stands\n\r",
            inst->path.c_str(), box.c_str(), why.c_str());
    inst->following = false;
    return;
  }
  if (complete) {
    inst->following = false;
    return;
  }
  inst->settled = SettledFrames(inst->movie, inst->settled);
  if (inst->settled > before) {
    inst->lastArrivalMs = now;
  } else if (now - inst->lastArrivalMs >= inst->followTimeoutMs) {
    wPrintf(KVX_LOG_ISOMEDIA, 7,
            L"isomedia: %s: no frame for %u ms, its writer is gone; read as it stands\n\r",
            inst->path.c_str(), inst->followTimeoutMs);
    inst->following = false;
  }
}

// True when the file now reaches end; asks the adaptor again when it did not
// at the last look.
bool Reaches(Instance* inst, uint64_t end) {
  if (end <= inst->fileSize) return true;
  IoInfo info;
  std::memset(&info, 0, sizeof info);
  inst->io->GetInfo(inst->ioInst, &info);
  if (info.fileSize > 0 && static_cast<uint64_t>(info.fileSize) > inst->fileSize)
    inst->fileSize = static_cast<uint64_t>(info.fileSize);
  return end <= inst->fileSize;
}

int32_t GetObjects(KVX_INST handle, const void* request, uint32_t frame, ObjectEntry* objects) {
  Instance* inst = FromInst(handle);
  if (!inst || !objects) return -1;
  objects[0].stream = -1;
  const uint64_t f = static_cast<uint64_t>(FirstFrame(request)) + frame;
  std::lock_guard<std::mutex> guard(inst->lock);
  if (f >= Frames(inst) && inst->following) {
    try {
      Refresh(inst);
    } catch (...) {
      return -1;  // no memory
    }
    if (f >= Frames(inst) && inst->following) return KVX_ERR_NOT_AVAILABLE;
  }
  const Movie& movie = inst->movie;
  if (f >= Frames(inst)) return -1;
  int n = 0;
  uint64_t end = 0;
  for (size_t s = 0; s < movie.tracks.size(); ++s) {
    const Track& t = movie.tracks[s];
    for (uint32_t k = t.frameStart[f]; k < t.frameStart[f + 1] && n < KVX_OBJECT_LIST - 1;
         ++k, ++n) {
      const uint64_t position = t.objectPosition(k);
      const uint64_t size = t.objectSize(k);
      end = std::max(end, position + size);
      ObjectEntry& e = objects[n];
      e.stream = static_cast<int32_t>(s);
      e.positionLow = static_cast<uint32_t>(position);
      e.positionHigh = static_cast<int32_t>(position >> 32);
      e.ringOffset = 0;
      e.length = static_cast<uint32_t>(size);
      e.tag = static_cast<uint32_t>(f);
      e.user = k;
    }
  }
  objects[n].stream = -1;
  if (inst->growing && !Reaches(inst, end)) {
    objects[0].stream = -1;
    return KVX_ERR_NOT_AVAILABLE;
  }
  return 0;
}

int32_t PutObjects(KVX_INST handle, const void* request, uint32_t frame, const ObjectEntry* objects,
                   const void* /*memory*/, uint32_t /*size*/, uint32_t /*boundary*/) {
  return WriterPutObjects(handle, request, frame, objects);
}

int32_t PutObjectsDone(KVX_INST handle, const void* request, uint32_t frame,
                       const ObjectEntry* /*objects*/, const void* /*memory*/, uint32_t /*size*/,
                       uint32_t /*boundary*/) {
  return WriterPutObjectsDone(handle, request, frame);
}

int32_t GetInfo(KVX_INST handle, FormatInfo* info) {
  if (HeadOf(handle) && HeadOf(handle)->writer) return WriterGetInfo(handle, info);
  Instance* inst = FromInst(handle);
  if (!inst || !info) return -1;
  std::memset(info, 0, sizeof *info);
  std::lock_guard<std::mutex> guard(inst->lock);
  const Movie& movie = inst->movie;
  info->word0 = Frames(inst);
  info->word1 = inst->key;
  info->objectSize = movie.objectTotal ? static_cast<uint32_t>(std::min<uint64_t>(
                                             movie.objectBytes / movie.objectTotal, UINT32_MAX))
                                       : 0;
  info->streamCount = static_cast<uint32_t>(movie.tracks.size());
  for (size_t s = 0; s < movie.tracks.size(); ++s)
    info->streamWords[s] = static_cast<uint32_t>(movie.tracks[s].objectCount());
  return 0;
}

int32_t Reopen(KVX_INST handle, uint32_t formatOption) {
  // The tables are kept; every access seeks for itself. A recording still
  // followed is followed with this open's time-out.
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  std::lock_guard<std::mutex> guard(inst->lock);
  if (inst->following) {
    const uint32_t timeout = KVX_ISOMEDIA_OPTION_FOLLOW_TIMEOUT_MS_OF(formatOption);
    inst->followTimeoutMs = timeout ? timeout : kDefaultFollowTimeoutMs;
    inst->lastArrivalMs = NowMs();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The extension: stream and object metadata
// ---------------------------------------------------------------------------

const Track* TrackOf(KVX_INST handle, uint32_t stream) {
  Instance* inst = FromInst(handle);
  if (!inst || stream >= inst->movie.tracks.size()) return nullptr;
  return &inst->movie.tracks[stream];
}

int32_t GetStream(KVX_INST handle, uint32_t stream, KvxIsoStreamInfo* info) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  std::lock_guard<std::mutex> guard(inst->lock);
  const Track* t = TrackOf(handle, stream);
  if (!t || !info) return -1;
  const Movie& movie = inst->movie;
  std::memset(info, 0, sizeof *info);
  info->trackId = t->trackId;
  info->handler = t->handler;
  info->codec = t->codec;
  info->timescale = t->timescale;
  info->width = t->width;
  info->height = t->height;
  info->sampleRate = t->sampleRate;
  info->channels = t->channels;
  info->sampleCount = static_cast<uint32_t>(t->sampleCount);
  info->objectCount = static_cast<uint32_t>(t->objectCount());
  info->sampleEntrySize = static_cast<uint32_t>(t->sampleEntry.size());
  info->flags = (t->pcm() ? KVX_ISOMEDIA_STREAM_PCM : 0) |
                (movie.master == static_cast<int>(stream) ? KVX_ISOMEDIA_STREAM_MASTER : 0) |
                (t->hasEdit ? KVX_ISOMEDIA_STREAM_EDITLIST : 0);
  info->duration = t->sampleCount ? t->endTime - t->objectTime(0) : 0;
  info->movieTimescale = movie.movieTimescale;
  info->editMediaTime = t->editMediaTime;
  info->editEmptyTime = t->editEmptyTime;
  info->editDuration = t->editDuration;
  return 0;
}

int32_t GetObject(KVX_INST handle, uint32_t stream, uint32_t object, KvxIsoObjectInfo* info) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  std::lock_guard<std::mutex> guard(inst->lock);
  const Track* t = TrackOf(handle, stream);
  if (!t || !info || object >= t->objectCount()) return -1;
  std::memset(info, 0, sizeof *info);
  info->position = t->objectPosition(object);
  info->size = static_cast<uint32_t>(t->objectSize(object));
  if (t->pcm()) {
    const PcmRun& o = t->pcmObjects[object];
    info->decodeTime = o.decodeTime;
    info->presentationTime = o.decodeTime;
    info->duration = o.count;
    info->firstSample = o.firstSample;
    info->sampleCount = o.count;
    info->flags = KVX_ISOMEDIA_OBJECT_SYNC;
  } else {
    info->decodeTime = t->decodeTime[object];
    info->presentationTime = t->decodeTime[object] + t->compositionOffset[object];
    info->duration = t->duration[object];
    info->firstSample = object;
    info->sampleCount = 1;
    info->flags = t->sync[object] ? KVX_ISOMEDIA_OBJECT_SYNC : 0;
  }
  // The frame that lists it: the last frame whose first object is at or
  // before it.
  const auto& starts = t->frameStart;
  auto it = std::upper_bound(starts.begin(), starts.end() - 1, object);
  info->frame = static_cast<uint32_t>(it - starts.begin()) - 1;
  return 0;
}

int32_t GetSampleEntry(KVX_INST handle, uint32_t stream, void* buffer, uint32_t size,
                       uint32_t* length) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  std::lock_guard<std::mutex> guard(inst->lock);
  const Track* t = TrackOf(handle, stream);
  if (!t) return -1;
  const uint32_t n = static_cast<uint32_t>(t->sampleEntry.size());
  if (length) *length = n;
  if (size < n || (n != 0 && !buffer)) return KVX_ERR_BUFFER_SMALL;
  if (n != 0) std::memcpy(buffer, t->sampleEntry.data(), n);
  return 0;
}

extern const FormatProvider kIsoMedia;
kvxmodule::Registration g_registration = {KVX_REG_FORMAT, KVX_UNREG_FORMAT, &kIsoMedia, nullptr};

}  // namespace

}  // namespace isomedia

extern "C" KVX_EXPORT int32_t KVX_GetSet(uint32_t code, uintptr_t argument) {
  return kvxmodule::GetSet(isomedia::g_registration, code, argument);
}

namespace isomedia {

namespace {

const FormatProvider kIsoMedia = {
    .id = KVX_ID_ISOMEDIA_INIT,
    .name = KVX_NAME_ISOMEDIA,
    .reserved0 = nullptr,
    .Open = Open,
    .Close = Close,
    .GetObjects = GetObjects,
    .PutObjects = PutObjects,
    .GetInfo = GetInfo,
    .requestSize = sizeof(KvxFrameRequest),
    .Reopen = Reopen,
    .DeleteFile = nullptr,
    .RenameFile = nullptr,
    .Release = nullptr,
    .PutObjectsDone = PutObjectsDone,
    .reserved1 = {reinterpret_cast<KVX_RESERVED_PROC>(Find),
                  reinterpret_cast<KVX_RESERVED_PROC>(GetStream),
                  reinterpret_cast<KVX_RESERVED_PROC>(GetObject),
                  reinterpret_cast<KVX_RESERVED_PROC>(GetSampleEntry),
                  reinterpret_cast<KVX_RESERVED_PROC>(WriterAddStream),
                  reinterpret_cast<KVX_RESERVED_PROC>(WriterSetObject)},
};

}  // namespace

}  // namespace isomedia
