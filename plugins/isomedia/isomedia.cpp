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

struct Instance : InstanceHead {
  const IoProvider* io = nullptr;  // the adaptor record and its instance
  KVX_INST ioInst = 0;
  std::wstring path;      // for messages
  bool growing = false;   // opened with KVX_SHW: another writer may extend the file
  uint64_t fileSize = 0;  // as last seen; only grows (GetObjects thread)
  Movie movie;
};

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

void ParseFile(Instance* inst, uint32_t formatOption) {
  IoInfo info;
  std::memset(&info, 0, sizeof info);
  inst->io->GetInfo(inst->ioInst, &info);
  if (info.fileSize < 8) Refuse("file", "too short for a box");
  const uint64_t fileSize = static_cast<uint64_t>(info.fileSize);
  inst->fileSize = fileSize;
  Movie& movie = inst->movie;
  bool haveMoov = false;
  uint64_t position = 0;
  while (position < fileSize) {
    uint8_t header[16];
    const uint64_t left = fileSize - position;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(sizeof header, left));
    if (want < 8 || !ReadAt(inst, position, header, want))
      Refuse("file", "ends inside a box header at offset " + std::to_string(position));
    uint32_t type;
    uint64_t size, headerSize;
    if (!DecodeBoxHeader(header, want, &type, &size, &headerSize))
      Refuse("file", "ends inside a box header at offset " + std::to_string(position));
    if (size == 0) size = left;  // the last box runs to the end of the file
    if (type == Fourcc("uuid")) headerSize += 16;
    if (size < headerSize) Refuse(type, "size smaller than its header");
    if (size > left) {
      // Media data of a file still being written may run past its end.
      if (!(inst->growing && type == Fourcc("mdat"))) Refuse(type, "size past the end of the file");
      size = left;
    }
    if (type == Fourcc("moov")) {
      if (haveMoov) Refuse(type, "a second moov");
      std::vector<uint8_t> body = LoadBody(inst, type, position + headerSize, size - headerSize);
      ParseMoov(body.data(), body.size(), fileSize, inst->growing, &movie);
      haveMoov = true;
    } else if (type == Fourcc("moof")) {
      if (!haveMoov) Refuse(type, "before the moov");
      std::vector<uint8_t> body = LoadBody(inst, type, position + headerSize, size - headerSize);
      ParseMoof(body.data(), body.size(), position, fileSize, inst->growing, &movie);
    }
    position += size;
  }
  if (!haveMoov) Refuse("file", "no moov");
  BuildFrames(&movie, KVX_ISOMEDIA_OPTION_PCM_FRAMES(formatOption));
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
    ParseFile(inst, formatOption);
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
  const Movie& movie = inst->movie;
  if (f >= movie.frameCount) return -1;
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

int32_t GetInfo(KVX_INST handle, FormatInfo* info) {
  if (HeadOf(handle) && HeadOf(handle)->writer) return WriterGetInfo(handle, info);
  Instance* inst = FromInst(handle);
  if (!inst || !info) return -1;
  std::memset(info, 0, sizeof *info);
  const Movie& movie = inst->movie;
  info->word0 = movie.frameCount;
  info->word1 = inst->key;
  info->objectSize = movie.objectTotal ? static_cast<uint32_t>(std::min<uint64_t>(
                                             movie.objectBytes / movie.objectTotal, UINT32_MAX))
                                       : 0;
  info->streamCount = static_cast<uint32_t>(movie.tracks.size());
  for (size_t s = 0; s < movie.tracks.size(); ++s)
    info->streamWords[s] = static_cast<uint32_t>(movie.tracks[s].objectCount());
  return 0;
}

int32_t Reopen(KVX_INST handle, uint32_t /*formatOption*/) {
  // The tables are kept; every access seeks for itself.
  return FromInst(handle) ? 0 : -1;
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
  const Track* t = TrackOf(handle, stream);
  if (!t || !info) return -1;
  const Movie& movie = FromInst(handle)->movie;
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
    .PutObjectsDone = nullptr,
    .reserved1 = {reinterpret_cast<KVX_RESERVED_PROC>(Find),
                  reinterpret_cast<KVX_RESERVED_PROC>(GetStream),
                  reinterpret_cast<KVX_RESERVED_PROC>(GetObject),
                  reinterpret_cast<KVX_RESERVED_PROC>(GetSampleEntry),
                  reinterpret_cast<KVX_RESERVED_PROC>(WriterAddStream),
                  reinterpret_cast<KVX_RESERVED_PROC>(WriterSetObject)},
};

}  // namespace

}  // namespace isomedia
