/*
 * kxf.cpp - the kxf FORMAT provider: an indexed container of up to ten
 * streams (layout in README.md). Reading parses header and index at Open;
 * writing puts a provisional header at Open, collects the index from
 * PutObjects and writes index and final header at Close. All file access
 * goes through the adaptor record given to Open, positioned by a seek before
 * every access. An instance is used by one thread at a time.
 */
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "korvex.h"
#include "korvex_plugins.h"
#include "kxf_layout.h"
#include "module_entry.h"
#include "pellax.h"

namespace {

using kxf::Header;
using kxf::Index;
using kxf::Object;

// Largest index a reader loads (its bytes and the parsed copy stay in memory).
constexpr uint64_t kMaxIndexBytes = sizeof(void*) == 4 ? (256u << 20) : (1ull << 30);
// Object size reported while writing, before any object is known.
constexpr uint32_t kWritingObjectSize = 4096;

struct Instance {
  const IoProvider* io = nullptr;  // the adaptor record and its instance
  KVX_INST ioInst = 0;
  uint32_t flags = 0;
  bool writing = false;
  bool ringMode = false;  // opened for a ring: PutObjects numbers frames
  std::wstring path;      // for messages
  Header header;          // reading: as parsed; writing: as it will be written
  Index index;
  // Writing: streams the option announced, the highest stream written + 1,
  // the end of the furthest object and the bytes of all objects.
  uint32_t optionStreams = 0;
  uint32_t usedStreams = 0;
  uint64_t dataEnd = KVX_KXF_HEADER_SIZE;
  uint64_t dataBytes = 0;
  // Writing: the bytes the indexed objects cover, as [start, end) keyed by
  // start, touching spans merged (a recording keeps only a few).
  std::map<uint64_t, uint64_t> covered;
  bool failed = false;  // writing: an access failed, the file will be incomplete
};

Instance* FromInst(KVX_INST inst) { return reinterpret_cast<Instance*>(inst); }

uint32_t FirstFrame(const void* request) {
  return request ? static_cast<const KvxFrameRequest*>(request)->firstFrame : 0;
}

int32_t SeekTo(Instance* inst, uint64_t position) {
  return inst->io->Seek(inst->ioInst, static_cast<uint32_t>(position),
                        static_cast<int32_t>(position >> 32));
}

int32_t ReadAt(Instance* inst, uint64_t position, void* buffer, uint32_t length) {
  if (int32_t r = SeekTo(inst, position)) return r;
  return inst->io->Read(inst->ioInst, buffer, length);
}

int32_t WriteAt(Instance* inst, uint64_t position, const void* buffer, uint32_t length) {
  if (int32_t r = SeekTo(inst, position)) return r;
  return inst->io->Write(inst->ioInst, buffer, length);
}

// Writing: true when [position, position + length) has no byte in common
// with an indexed object; then records it as covered.
bool Cover(Instance* inst, uint64_t position, uint32_t length) {
  const uint64_t end = position + length;
  auto next = inst->covered.upper_bound(position);
  if (next != inst->covered.end() && next->first < end) return false;
  if (next != inst->covered.begin()) {
    auto previous = std::prev(next);
    if (previous->second > position) return false;
    if (previous->second == position) {
      previous->second = end;
      if (next != inst->covered.end() && next->first == end) {
        previous->second = next->second;
        inst->covered.erase(next);
      }
      return true;
    }
  }
  if (next != inst->covered.end() && next->first == end) {
    const uint64_t nextEnd = next->second;
    inst->covered.erase(next);
    inst->covered.emplace(position, nextEnd);
  } else {
    inst->covered.emplace(position, end);
  }
  return true;
}

uint32_t StreamCountForWriting(const Instance* inst) {
  uint32_t n = inst->optionStreams > inst->usedStreams ? inst->optionStreams : inst->usedStreams;
  return n == 0 ? 1 : n;
}

bool OpenForReading(Instance* inst) {
  IoInfo info;
  memset(&info, 0, sizeof info);
  inst->io->GetInfo(inst->ioInst, &info);
  uint8_t raw[KVX_KXF_HEADER_SIZE];
  const wchar_t* why = nullptr;
  Header& h = inst->header;
  if (info.fileSize < static_cast<int64_t>(KVX_KXF_HEADER_SIZE) ||
      ReadAt(inst, 0, raw, sizeof raw) != 0) {
    why = L"too short for a header";
  } else if (!kxf::DecodeHeader(raw, &h)) {
    why = L"no kxf header";
  } else if (!(h.flags & kxf::kFlagFinal)) {
    why = L"not finished by its writer";
  } else if (h.flags & ~kxf::kKnownFlags) {
    why = L"unknown header flags";
  } else if (!kxf::HeaderReservedClear(raw)) {
    why = L"reserved header bytes not zero";
  } else if (h.streamCount == 0 || h.streamCount > KVX_KXF_MAX_STREAMS) {
    why = L"bad stream count";
  } else if (h.indexLength != kxf::IndexBytes(h.frameCount, h.objectCount) ||
             h.indexLength > kMaxIndexBytes) {
    why = L"bad index size";
  } else if (h.indexPosition < KVX_KXF_HEADER_SIZE ||
             h.indexPosition > static_cast<uint64_t>(info.fileSize) ||
             static_cast<uint64_t>(info.fileSize) - h.indexPosition < h.indexLength) {
    why = L"index outside the file";
  }
  if (!why) {
    std::vector<uint8_t> raw;
    try {
      raw.resize(static_cast<size_t>(h.indexLength));
    } catch (...) {
      why = L"no memory for the index";
    }
    if (!why && h.indexLength != 0 &&
        ReadAt(inst, h.indexPosition, raw.data(), static_cast<uint32_t>(h.indexLength)) != 0)
      why = L"index unreadable";
    if (!why && kxf::Crc32(raw.data(), raw.size()) != h.indexCrc) why = L"index CRC mismatch";
    if (!why) {
      try {
        kxf::DecodeIndex(h, raw.data(), &inst->index, &why);
      } catch (...) {
        why = L"no memory for the index";
      }
    }
  }
  if (why) {
    wPrintf(KVX_LOG_KXF, 1, L"kxf: cannot read %s: %s\n\r", inst->path.c_str(), why);
    return false;
  }
  return true;
}

bool OpenForWriting(Instance* inst, uint32_t formatOption) {
  inst->writing = true;
  inst->optionStreams = KVX_KXF_OPTION_STREAMS(formatOption);
  if (inst->optionStreams > KVX_KXF_MAX_STREAMS) inst->optionStreams = KVX_KXF_MAX_STREAMS;
  Header& h = inst->header;
  h = Header();
  h.streamCount = StreamCountForWriting(inst);
  uint8_t raw[KVX_KXF_HEADER_SIZE];
  kxf::EncodeHeader(h, raw);  // provisional: no index, not final
  if (WriteAt(inst, 0, raw, sizeof raw) != 0) {
    wPrintf(KVX_LOG_KXF, 1, L"kxf: cannot write the header of %s\n\r", inst->path.c_str());
    return false;
  }
  return true;
}

KVX_INST Open(const wchar_t* path, uint32_t flags, const IoProvider* adaptor,
              KVX_INST adaptorInstance, uint32_t formatOption) {
  if (!adaptor || !adaptor->Seek || !adaptor->Read || !adaptor->Write || !adaptor->GetInfo)
    return 0;
  if ((flags & KVX_RD) && (flags & KVX_WR)) {
    wPrintf(KVX_LOG_KXF, 1, L"kxf: %s: a kxf file is read or written, not updated\n\r",
            path ? path : L"");
    return 0;
  }
  Instance* inst = new (std::nothrow) Instance;
  if (!inst) return 0;
  bool ok = false;
  try {
    inst->io = adaptor;
    inst->ioInst = adaptorInstance;
    inst->flags = flags;
    inst->ringMode = (flags & KVX_RNG) != 0;
    inst->path = path ? path : L"";
    ok = (flags & KVX_WR) ? OpenForWriting(inst, formatOption) : OpenForReading(inst);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    delete inst;
    return 0;
  }
  return reinterpret_cast<KVX_INST>(inst);
}

// Writes the index behind the objects and then the final header.
int32_t Finish(Instance* inst) {
  Header& h = inst->header;
  h.streamCount = StreamCountForWriting(inst);
  h.frameCount = static_cast<uint32_t>(inst->index.firstObject.size());
  h.objectCount = static_cast<uint32_t>(inst->index.objects.size());
  h.averageObjectSize = kxf::AverageObjectSize(inst->dataBytes, h.objectCount);
  h.indexPosition = inst->dataEnd;
  std::vector<uint8_t> raw;
  kxf::EncodeIndex(inst->index, &raw);
  h.indexLength = raw.size();
  h.indexCrc = kxf::Crc32(raw.data(), raw.size());
  h.flags = kxf::kFlagFinal;
  if (h.indexLength > UINT32_MAX ||
      (!raw.empty() &&
       WriteAt(inst, h.indexPosition, raw.data(), static_cast<uint32_t>(raw.size())) != 0))
    return -1;
  uint8_t header[KVX_KXF_HEADER_SIZE];
  kxf::EncodeHeader(h, header);
  return WriteAt(inst, 0, header, sizeof header) == 0 ? 0 : -1;
}

int32_t Close(KVX_INST handle) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  int32_t r = 0;
  if (inst->writing) {
    try {
      r = Finish(inst);
    } catch (...) {
      r = -1;
    }
    if (r != 0)
      wPrintf(KVX_LOG_KXF, 1, L"kxf: %s is incomplete: its index could not be written\n\r",
              inst->path.c_str());
    else if (inst->failed)
      wPrintf(KVX_LOG_KXF, 1, L"kxf: %s: some objects written are not in the index\n\r",
              inst->path.c_str());
  }
  delete inst;
  return r;
}

int32_t GetObjects(KVX_INST handle, const void* request, uint32_t frame, ObjectEntry* objects) {
  Instance* inst = FromInst(handle);
  if (!inst || !objects) return -1;
  objects[0].stream = -1;
  if (inst->writing) return -1;
  uint64_t f = static_cast<uint64_t>(FirstFrame(request)) + frame;
  const Index& index = inst->index;
  if (f >= index.firstObject.size()) return -1;
  size_t first = index.firstObject[f];
  size_t end = f + 1 < index.firstObject.size() ? index.firstObject[f + 1] : index.objects.size();
  int n = 0;
  for (size_t i = first; i < end && n < KVX_OBJECT_LIST - 1; ++i, ++n) {
    const Object& o = index.objects[i];
    ObjectEntry& e = objects[n];
    e.stream = static_cast<int32_t>(o.stream);
    e.positionLow = static_cast<uint32_t>(o.position);
    e.positionHigh = static_cast<int32_t>(o.position >> 32);
    e.ringOffset = 0;
    e.length = o.length;
    e.tag = o.tag;
    e.user = o.user;
  }
  objects[n].stream = -1;
  return 0;
}

int32_t PutObjects(KVX_INST handle, const void* request, uint32_t frame, const ObjectEntry* objects,
                   const void* /*memory*/, uint32_t /*size*/, uint32_t /*boundary*/) {
  Instance* inst = FromInst(handle);
  if (!inst || !objects || !inst->writing) return -1;
  Index& index = inst->index;
  // A ring numbers the frames of its request; KVX_Write passes no frame of
  // its own, so there the request alone names it (null: the frame in progress).
  uint64_t f;
  if (inst->ringMode)
    f = static_cast<uint64_t>(FirstFrame(request)) + frame;
  else if (request)
    f = FirstFrame(request);
  else
    f = index.firstObject.empty() ? 0 : index.firstObject.size() - 1;
  uint64_t last = index.firstObject.empty() ? 0 : index.firstObject.size() - 1;
  if (!index.firstObject.empty() && f < last) {
    wPrintf(KVX_LOG_KXF, 1, L"kxf: %s: frame %u written after frame %u, not indexed\n\r",
            inst->path.c_str(), static_cast<uint32_t>(f), static_cast<uint32_t>(last));
    inst->failed = true;
    return -1;
  }
  if (f >= UINT32_MAX) return -1;
  // Frames skipped stay empty, at four index bytes each: a write may skip
  // KVX_KXF_MAX_FRAME_SKIP frames, and the index must stay small enough for
  // a reader to load.
  const uint64_t frames = index.firstObject.size();
  const uint64_t skipped = frames == 0 ? f : (f > last ? f - last - 1 : 0);
  if (skipped > KVX_KXF_MAX_FRAME_SKIP ||
      kxf::IndexBytes(f + 1, index.objects.size() + KVX_OBJECT_LIST) > kMaxIndexBytes) {
    wPrintf(KVX_LOG_KXF, 1, L"kxf: %s: frame %u would skip %llu frames, not indexed\n\r",
            inst->path.c_str(), static_cast<uint32_t>(f), static_cast<unsigned long long>(skipped));
    inst->failed = true;
    return -1;
  }
  int32_t result = 0;
  try {
    while (index.firstObject.size() <= f)
      index.firstObject.push_back(static_cast<uint32_t>(index.objects.size()));
    for (int i = 0; i < KVX_OBJECT_LIST && objects[i].stream != -1; ++i) {
      const ObjectEntry& e = objects[i];
      size_t inFrame = index.objects.size() - index.firstObject.back();
      uint64_t position =
          (static_cast<uint64_t>(static_cast<uint32_t>(e.positionHigh)) << 32) | e.positionLow;
      uint32_t limit = inst->optionStreams ? inst->optionStreams : KVX_KXF_MAX_STREAMS;
      const wchar_t* why = nullptr;
      if (e.stream < 0 || static_cast<uint32_t>(e.stream) >= limit)
        why = L"a stream the file does not have";
      else if (inFrame >= KVX_KXF_MAX_OBJECTS_PER_FRAME)
        why = L"more than 39 objects in the frame";
      else if (e.positionHigh < 0 || position < KVX_KXF_HEADER_SIZE)
        why = L"a position inside the header";
      else if (e.length == 0)
        why = L"empty";
      else if (!Cover(inst, position, e.length))
        why = L"bytes of another object";
      if (why) {
        wPrintf(KVX_LOG_KXF, 1, L"kxf: %s: object of stream %d in frame %u not indexed: %s\n\r",
                inst->path.c_str(), e.stream, static_cast<uint32_t>(f), why);
        inst->failed = true;
        result = -1;
        continue;
      }
      Object o;
      o.position = position;
      o.stream = static_cast<uint32_t>(e.stream);
      o.length = e.length;
      o.tag = e.tag;
      o.user = e.user;
      index.objects.push_back(o);
      if (o.stream + 1 > inst->usedStreams) inst->usedStreams = o.stream + 1;
      if (position + e.length > inst->dataEnd) inst->dataEnd = position + e.length;
      inst->dataBytes += e.length;
    }
  } catch (...) {
    inst->failed = true;
    return -1;
  }
  return result;
}

int32_t GetInfo(KVX_INST handle, FormatInfo* info) {
  Instance* inst = FromInst(handle);
  if (!inst || !info) return -1;
  memset(info, 0, sizeof *info);
  const Index& index = inst->index;
  info->word0 = static_cast<uint32_t>(index.firstObject.size());
  info->word1 = static_cast<uint32_t>(index.objects.size());
  if (inst->writing) {
    info->streamCount = StreamCountForWriting(inst);
    info->objectSize = index.objects.empty()
                           ? kWritingObjectSize
                           : static_cast<uint32_t>(inst->dataBytes / index.objects.size());
  } else {
    info->streamCount = inst->header.streamCount;
    info->objectSize = inst->header.averageObjectSize;
  }
  for (const Object& o : index.objects)
    if (o.stream < KVX_MAX_STREAMS) ++info->streamWords[o.stream];
  return 0;
}

int32_t Reopen(KVX_INST handle, uint32_t /*formatOption*/) {
  Instance* inst = FromInst(handle);
  if (!inst || inst->writing) return -1;
  return 0;  // the index is kept; every access seeks for itself
}

const FormatProvider kKxf = {
    .id = KVX_ID_KXF_INIT,
    .name = KVX_NAME_KXF,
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
    .reserved1 = {},
};

}  // namespace

KVX_MODULE_REGISTERS(kKxf)
