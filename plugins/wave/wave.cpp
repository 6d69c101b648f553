/*
 * wave.cpp - the wave FORMAT provider: WAV and RF64 files (.wav), read and
 * written (layout and frame model in README.md). Reading walks the chunks at
 * Open (riff.cpp); a frame is then computed from its number. Writing puts a
 * provisional header at Open, the fmt chunk at AddStream, takes the objects
 * as PutObjects announces them and patches the sizes at Close. All file
 * access goes through the adaptor record given to Open. Open, Close,
 * GetObjects, PutObjects, GetInfo and Reopen are called by one thread at a
 * time; the extension's operations may be called from any thread while the
 * instance is open (a writer's state is guarded by Instance::lock).
 */
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "korvex.h"
#include "korvex_plugins.h"
#include "module_entry.h"
#include "pellax.h"
#include "riff.h"

namespace wave {

namespace {

// Bytes a frame holds by default, rounded down to whole sample frames.
constexpr uint32_t kDefaultFrameBytes = 4096;
// Where a writer's data may start at the latest: the header and its filler
// are written whole, and an IO access boundary moves the data to the next
// block at most.
constexpr uint64_t kMaxDataStart = 1u << 20;

struct Instance {
  const IoProvider* io = nullptr;  // the adaptor record and its instance
  KVX_INST ioInst = 0;
  std::wstring path;  // for messages
  uint32_t key = 0;   // FormatInfo.word1, for KVX_IsoMediaFind
  bool writing = false;
  uint32_t optionSamples = 0;  // formatOption's sample frames a frame (0: by block_align)

  // Reading: set by Open, then only read.
  Layout layout;
  uint32_t frameSamples = 0;  // N, at least 1
  uint32_t frameCount = 0;

  // Writing: guarded by lock (PutObjects runs on a ring thread, the
  // extension on the host's).
  std::mutex lock;
  bool described = false;  // AddStream took the fmt body: format is valid
  Format format;
  bool started = false;  // an object was taken: dataStart is where it lies
  uint64_t dataStart = kWriterHeader;
  uint64_t dataEnd = kWriterHeader;  // end of the last object taken
  uint32_t objects = 0;              // objects taken
  bool failed = false;               // an object was refused or a header write failed
};

Instance* FromInst(KVX_INST inst) { return reinterpret_cast<Instance*>(inst); }

uint32_t FramesOf(uint32_t blockAlign, uint32_t option) {
  if (option != 0) return option;
  const uint32_t n = kDefaultFrameBytes / blockAlign;
  return n == 0 ? 1 : n;
}

// ---------------------------------------------------------------------------
// Keys of open instances, for hosts that hold only a handle
// ---------------------------------------------------------------------------

// Guarded by gKeysLock: the open instances by key; the last key handed out.
std::mutex gKeysLock;
std::map<uint32_t, Instance*> gKeys;
uint32_t gLastKey = 0;

uint32_t AddKey(Instance* inst) {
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

KVX_INST Find(uint32_t key) {
  std::lock_guard<std::mutex> lock(gKeysLock);
  auto it = gKeys.find(key);
  return it == gKeys.end() ? 0 : reinterpret_cast<KVX_INST>(it->second);
}

// ---------------------------------------------------------------------------
// File access
// ---------------------------------------------------------------------------

int32_t SeekTo(Instance* inst, uint64_t position) {
  return inst->io->Seek(inst->ioInst, static_cast<uint32_t>(position),
                        static_cast<int32_t>(position >> 32));
}

bool ReadAt(void* context, uint64_t position, void* buffer, uint32_t length) {
  Instance* inst = static_cast<Instance*>(context);
  return SeekTo(inst, position) == 0 && inst->io->Read(inst->ioInst, buffer, length) == 0;
}

int32_t WriteAt(Instance* inst, uint64_t position, const void* buffer, uint32_t length) {
  if (int32_t r = SeekTo(inst, position)) return r;
  return inst->io->Write(inst->ioInst, buffer, length);
}

// Writes the header for what was taken so far (riffEnd: where the RIFF form
// ends, 0 behind the data); the adaptor is left at the end of the header,
// where a plain file's next object goes.
int32_t WriteHeader(Instance* inst, bool final, uint64_t riffEnd = 0) {
  Header h;
  h.riffEnd = riffEnd;
  h.format = inst->described ? &inst->format : nullptr;
  h.dataStart = inst->dataStart;
  h.dataSize = inst->dataEnd - inst->dataStart;
  h.final = final;
  const std::vector<uint8_t> bytes = EncodeHeader(h);
  return WriteAt(inst, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// ---------------------------------------------------------------------------
// Open and close
// ---------------------------------------------------------------------------

bool OpenForReading(Instance* inst) {
  IoInfo info;
  std::memset(&info, 0, sizeof info);
  inst->io->GetInfo(inst->ioInst, &info);
  const uint64_t fileSize = info.fileSize > 0 ? static_cast<uint64_t>(info.fileSize) : 0;
  std::wstring why = ParseFile(ReadAt, inst, fileSize, &inst->layout);
  if (why.empty()) {
    const Layout& l = inst->layout;
    inst->frameSamples = FramesOf(l.format.blockAlign, inst->optionSamples);
    const uint64_t samples = l.dataSize / l.format.blockAlign;
    const uint64_t frames = (samples + inst->frameSamples - 1) / inst->frameSamples;
    if (frames > UINT32_MAX || uint64_t{inst->frameSamples} * l.format.blockAlign > UINT32_MAX)
      why = L"more frames than a request can count; choose more sample frames a frame";
    else
      inst->frameCount = static_cast<uint32_t>(frames);
  }
  if (!why.empty()) {
    wPrintf(KVX_LOG_WAVE, 1, L"wave: cannot read %s: %s\n\r", inst->path.c_str(), why.c_str());
    return false;
  }
  return true;
}

bool OpenForWriting(Instance* inst) {
  inst->writing = true;
  if (WriteHeader(inst, false) != 0) {
    wPrintf(KVX_LOG_WAVE, 1, L"wave: cannot write the header of %s\n\r", inst->path.c_str());
    return false;
  }
  return true;
}

KVX_INST Open(const wchar_t* path, uint32_t flags, const IoProvider* adaptor,
              KVX_INST adaptorInstance, uint32_t formatOption) {
  if (!adaptor || !adaptor->Seek || !adaptor->Read || !adaptor->Write || !adaptor->GetInfo)
    return 0;
  if ((flags & KVX_RD) && (flags & KVX_WR)) {
    wPrintf(KVX_LOG_WAVE, 1, L"wave: %s: a WAV file is read or written, not updated\n\r",
            path ? path : L"");
    return 0;
  }
  Instance* inst = new (std::nothrow) Instance;
  if (!inst) return 0;
  bool ok = false;
  try {
    inst->io = adaptor;
    inst->ioInst = adaptorInstance;
    inst->path = path ? path : L"";
    inst->optionSamples = KVX_WAVE_OPTION_FRAME_SAMPLES(formatOption);
    ok = (flags & KVX_WR) ? OpenForWriting(inst) : OpenForReading(inst);
  } catch (...) {
    wPrintf(KVX_LOG_WAVE, 1, L"wave: cannot open %s: no memory\n\r", inst->path.c_str());
    ok = false;
  }
  if (!ok) {
    delete inst;
    return 0;
  }
  inst->key = AddKey(inst);
  return reinterpret_cast<KVX_INST>(inst);
}

// Pads odd data to even and writes the final header: RIFF below 4 GiB, RF64
// above. 0 done, -1 the file is not a WAV file (no fmt) or a write failed.
int32_t Finish(Instance* inst) {
  std::lock_guard<std::mutex> lock(inst->lock);
  if (!inst->described) {
    wPrintf(KVX_LOG_WAVE, 1,
            L"wave: %s has no fmt chunk: no stream was described (AddStream) before the close\n\r",
            inst->path.c_str());
    return -1;
  }
  const uint64_t size = inst->dataEnd - inst->dataStart;
  const uint8_t zero = 0;
  if ((size & 1u) != 0 && WriteAt(inst, inst->dataEnd, &zero, 1) != 0) return -1;
  if (WriteHeader(inst, true) != 0) return -1;
  // The last write of a ring passes the data up to the ring's granule: the
  // bytes behind the data become a JUNK chunk inside the RIFF form (one
  // byte may stay behind it).
  const uint64_t riffEnd = inst->dataEnd + (size & 1u);
  IoInfo info;
  std::memset(&info, 0, sizeof info);
  inst->io->GetInfo(inst->ioInst, &info);
  const uint64_t fileSize = info.fileSize > 0 ? static_cast<uint64_t>(info.fileSize) : 0;
  if (fileSize >= riffEnd + 8) {
    const uint64_t body = (fileSize - riffEnd - 8) & ~uint64_t{1};
    if (body <= UINT32_MAX) {
      uint8_t junk[8] = {'J', 'U', 'N', 'K', 0, 0, 0, 0};
      for (int i = 0; i < 4; ++i) junk[4 + i] = static_cast<uint8_t>(body >> (8 * i));
      if (WriteAt(inst, riffEnd, junk, sizeof junk) != 0) return -1;
      if (WriteHeader(inst, true, riffEnd + 8 + body) != 0) return -1;
    }
  }
  return 0;
}

int32_t Close(KVX_INST handle) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  RemoveKey(inst->key);
  int32_t r = 0;
  if (inst->writing) {
    try {
      r = Finish(inst);
    } catch (...) {
      r = -1;
    }
    if (r != 0)
      wPrintf(KVX_LOG_WAVE, 1, L"wave: %s is incomplete: its header could not be finished\n\r",
              inst->path.c_str());
    else if (inst->failed)
      wPrintf(KVX_LOG_WAVE, 1, L"wave: %s: some objects written are not in the data chunk\n\r",
              inst->path.c_str());
  }
  delete inst;
  return r;
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

uint32_t FirstFrame(const void* request) {
  return request ? static_cast<const KvxFrameRequest*>(request)->firstFrame : 0;
}

// Reading: where object (= frame) k lies and how long it is.
void ObjectSpan(const Instance* inst, uint32_t k, uint64_t* position, uint32_t* length) {
  const uint64_t frameBytes = uint64_t{inst->frameSamples} * inst->layout.format.blockAlign;
  const uint64_t offset = frameBytes * k;
  *position = inst->layout.dataStart + offset;
  *length = static_cast<uint32_t>(std::min(frameBytes, inst->layout.dataSize - offset));
}

int32_t GetObjects(KVX_INST handle, const void* request, uint32_t frame, ObjectEntry* objects) {
  Instance* inst = FromInst(handle);
  if (!inst || !objects) return -1;
  objects[0].stream = -1;
  if (inst->writing) return -1;
  const uint64_t f = static_cast<uint64_t>(FirstFrame(request)) + frame;
  if (f >= inst->frameCount) return -1;
  uint64_t position = 0;
  uint32_t length = 0;
  ObjectSpan(inst, static_cast<uint32_t>(f), &position, &length);
  ObjectEntry& e = objects[0];
  e.stream = 0;
  e.positionLow = static_cast<uint32_t>(position);
  e.positionHigh = static_cast<int32_t>(position >> 32);
  e.ringOffset = 0;
  e.length = length;
  e.tag = static_cast<uint32_t>(f);
  e.user = static_cast<uint32_t>(f);
  objects[1].stream = -1;
  return 0;
}

// Takes the objects of one write: stream 0 only, each behind the previous
// one (the data chunk has no holes). 0 all taken; -1 with a message for the
// first refused one, which and whatever follows it are not taken.
int32_t PutObjects(KVX_INST handle, const void* /*request*/, uint32_t /*frame*/,
                   const ObjectEntry* objects, const void* /*memory*/, uint32_t /*size*/,
                   uint32_t /*boundary*/) {
  Instance* inst = FromInst(handle);
  if (!inst || !objects || !inst->writing) return -1;
  std::lock_guard<std::mutex> lock(inst->lock);
  for (int i = 0; i < KVX_OBJECT_LIST && objects[i].stream != -1; ++i) {
    const ObjectEntry& e = objects[i];
    const uint64_t position =
        (static_cast<uint64_t>(static_cast<uint32_t>(e.positionHigh)) << 32) | e.positionLow;
    const wchar_t* why = nullptr;
    if (!inst->described)
      why = L"written before its stream was described (AddStream)";
    else if (e.stream != 0)
      why = L"of a stream the file does not have (a WAV file has stream 0 only)";
    else if (e.positionHigh < 0 || position < kWriterHeader)
      why = L"at a position inside the header";
    else if (inst->started && position != inst->dataEnd)
      why = L"not right behind the previous one (the data chunk has no holes)";
    else if (!inst->started && (position & 1u) != 0)
      why = L"starting the data at an odd position";
    else if (!inst->started && position > kMaxDataStart)
      why = L"starting the data more than 1 MiB behind the header";
    if (why) {
      wPrintf(KVX_LOG_WAVE, 1, L"wave: %s: object %u of stream %d refused: %s\n\r",
              inst->path.c_str(), inst->objects, e.stream, why);
      inst->failed = true;
      return -1;
    }
    if (!inst->started) {
      inst->started = true;
      inst->dataStart = position;
    }
    inst->dataEnd = position + e.length;
    ++inst->objects;
  }
  return 0;
}

int32_t GetInfo(KVX_INST handle, FormatInfo* info) {
  Instance* inst = FromInst(handle);
  if (!inst || !info) return -1;
  std::memset(info, 0, sizeof *info);
  info->word1 = inst->key;
  info->streamCount = 1;
  if (inst->writing) {
    std::lock_guard<std::mutex> lock(inst->lock);
    info->word0 = inst->objects;
    info->objectSize = kDefaultFrameBytes;
    info->streamWords[0] = inst->objects;
  } else {
    info->word0 = inst->frameCount;
    info->objectSize = inst->frameSamples * inst->layout.format.blockAlign;
    info->streamWords[0] = inst->frameCount;
  }
  return 0;
}

int32_t Reopen(KVX_INST handle, uint32_t /*formatOption*/) {
  Instance* inst = FromInst(handle);
  if (!inst || inst->writing) return -1;
  return 0;  // the layout is kept; every access seeks for itself
}

// ---------------------------------------------------------------------------
// The extension: the stream's description, read and written
// ---------------------------------------------------------------------------

int32_t GetStream(KVX_INST handle, uint32_t stream, KvxIsoStreamInfo* info) {
  Instance* inst = FromInst(handle);
  if (!inst || !info || stream != 0) return -1;
  std::unique_lock<std::mutex> lock(inst->lock, std::defer_lock);
  if (inst->writing) {
    lock.lock();
    if (!inst->described) return -1;
  }
  const Format& f = inst->writing ? inst->format : inst->layout.format;
  const uint64_t samples = inst->writing ? (inst->dataEnd - inst->dataStart) / f.blockAlign
                                         : inst->layout.dataSize / f.blockAlign;
  std::memset(info, 0, sizeof *info);
  info->trackId = 1;
  info->handler = KVX_FOURCC('s', 'o', 'u', 'n');
  info->codec = KVX_WAVE_CODEC;
  info->timescale = f.sampleRate;
  info->sampleRate = f.sampleRate;
  info->channels = f.channels;
  info->sampleCount = static_cast<uint32_t>(std::min<uint64_t>(samples, UINT32_MAX));
  info->objectCount = inst->writing ? inst->objects : inst->frameCount;
  info->sampleEntrySize = static_cast<uint32_t>(f.body.size());
  info->flags = KVX_ISOMEDIA_STREAM_PCM | KVX_ISOMEDIA_STREAM_MASTER;
  info->duration = static_cast<int64_t>(samples);
  info->movieTimescale = f.sampleRate;
  info->editMediaTime = -1;
  return 0;
}

int32_t GetObject(KVX_INST handle, uint32_t stream, uint32_t object, KvxIsoObjectInfo* info) {
  Instance* inst = FromInst(handle);
  if (!inst || !info || stream != 0 || inst->writing || object >= inst->frameCount) return -1;
  uint64_t position = 0;
  uint32_t length = 0;
  ObjectSpan(inst, object, &position, &length);
  const uint32_t count = length / inst->layout.format.blockAlign;
  std::memset(info, 0, sizeof *info);
  info->decodeTime = static_cast<int64_t>(uint64_t{object} * inst->frameSamples);
  info->presentationTime = info->decodeTime;
  info->position = position;
  info->size = length;
  info->duration = count;
  info->firstSample =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{object} * inst->frameSamples, UINT32_MAX));
  info->sampleCount = count;
  info->frame = object;
  info->flags = KVX_ISOMEDIA_OBJECT_SYNC;
  return 0;
}

int32_t GetSampleEntry(KVX_INST handle, uint32_t stream, void* buffer, uint32_t size,
                       uint32_t* length) {
  Instance* inst = FromInst(handle);
  if (!inst || stream != 0) return -1;
  std::unique_lock<std::mutex> lock(inst->lock, std::defer_lock);
  if (inst->writing) {
    lock.lock();
    if (!inst->described) return -1;
  }
  const std::vector<uint8_t>& body = inst->writing ? inst->format.body : inst->layout.format.body;
  const uint32_t n = static_cast<uint32_t>(body.size());
  if (length) *length = n;
  if (size < n || !buffer) return KVX_ERR_BUFFER_SMALL;
  std::memcpy(buffer, body.data(), n);
  return 0;
}

// Describes the one stream of a file being written: entry is the fmt
// chunk's body, written to the file at once (a recording that is never
// closed still has it).
int32_t AddStream(KVX_INST handle, uint32_t stream, const KvxIsoStreamInfo* info, const void* entry,
                  uint32_t size) {
  Instance* inst = FromInst(handle);
  if (!inst || !inst->writing) return -1;
  std::lock_guard<std::mutex> lock(inst->lock);
  const wchar_t* refused = nullptr;
  std::wstring why;
  Format format;
  if (inst->started) {
    wPrintf(KVX_LOG_WAVE, 1, L"wave: %s: stream %u added after the first object was written\n\r",
            inst->path.c_str(), stream);
    return -3;
  }
  if (stream != 0 || inst->described)
    refused = L"a WAV file has one stream, stream 0";
  else if (!info || !entry)
    refused = L"no stream information or no fmt body";
  else if (info->codec != 0 && info->codec != KVX_WAVE_CODEC)
    refused = L"the codec is not KVX_WAVE_CODEC (the sample entry must be a fmt body)";
  else if (info->handler != 0 && info->handler != KVX_FOURCC('s', 'o', 'u', 'n'))
    refused = L"the handler is not 'soun'";
  else if (info->timescale == 0)
    refused = L"a timescale of 0";
  else if (size > kMaxFmtWrite)
    refused = L"a fmt body larger than 40 bytes";
  else if (!(why = CheckFormat(static_cast<const uint8_t*>(entry), size, &format)).empty())
    refused = why.c_str();
  else if ((info->sampleRate != 0 && info->sampleRate != format.sampleRate) ||
           (info->channels != 0 && info->channels != format.channels))
    refused = L"sampleRate or channels differ from the fmt body";
  if (refused) {
    wPrintf(KVX_LOG_WAVE, 1, L"wave: %s: stream %u refused: %s\n\r", inst->path.c_str(), stream,
            refused);
    return -1;
  }
  inst->format = std::move(format);
  inst->described = true;
  if (WriteHeader(inst, false) != 0) {
    wPrintf(KVX_LOG_WAVE, 1, L"wave: cannot write the fmt chunk of %s\n\r", inst->path.c_str());
    inst->failed = true;
    return -1;
  }
  return 0;
}

// PCM needs nothing of an object beyond its bytes: a description is taken
// and not kept.
int32_t SetObject(KVX_INST handle, uint32_t stream, uint32_t /*object*/,
                  const KvxIsoObjectInfo* info) {
  Instance* inst = FromInst(handle);
  if (!inst || !inst->writing || stream != 0 || !info) return -1;
  return 0;
}

const FormatProvider kWave = {
    .id = KVX_ID_WAVE_INIT,
    .name = KVX_NAME_WAVE,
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
                  reinterpret_cast<KVX_RESERVED_PROC>(AddStream),
                  reinterpret_cast<KVX_RESERVED_PROC>(SetObject)},
};

}  // namespace

}  // namespace wave

KVX_MODULE_REGISTERS(wave::kWave)
