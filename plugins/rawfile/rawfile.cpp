/*
 * rawfile.cpp - the rawfile FORMAT provider: any file as one stream of
 * objects of a fixed size (formatOption, default 1 MiB), frame k being the
 * object at k x size, the last one shorter. An instance is used by one thread
 * at a time.
 */
#include <cstdint>
#include <cstring>
#include <new>

#include "korvex.h"
#include "korvex_plugins.h"
#include "module_entry.h"
#include "pellax.h"

namespace {

struct Instance {
  const IoProvider* io = nullptr;  // the adaptor record and its instance
  KVX_INST ioInst = 0;
  uint32_t flags = 0;
  uint32_t objectSize = KVX_RAWFILE_DEFAULT_OBJECT_SIZE;
  int64_t fileSize = 0;  // reading: as last learnt; writing: end of the objects announced
  uint32_t written = 0;  // writing: objects announced by PutObjects
};

Instance* FromInst(KVX_INST inst) { return reinterpret_cast<Instance*>(inst); }

uint32_t FirstFrame(const void* request) {
  return request ? static_cast<const KvxFrameRequest*>(request)->firstFrame : 0;
}

uint64_t FrameCount(const Instance* inst) {
  if (inst->fileSize <= 0) return 0;
  return (static_cast<uint64_t>(inst->fileSize) + inst->objectSize - 1) / inst->objectSize;
}

bool RefreshSize(Instance* inst) {
  IoInfo info;
  memset(&info, 0, sizeof info);
  if (!inst->io->GetInfo) return false;
  inst->io->GetInfo(inst->ioInst, &info);
  if (info.fileSize < 0) return false;
  inst->fileSize = info.fileSize;
  return true;
}

KVX_INST Open(const wchar_t* path, uint32_t flags, const IoProvider* adaptor,
              KVX_INST adaptorInstance, uint32_t formatOption) {
  if (!adaptor) return 0;
  Instance* inst = new (std::nothrow) Instance;
  if (!inst) return 0;
  inst->io = adaptor;
  inst->ioInst = adaptorInstance;
  inst->flags = flags;
  inst->objectSize = formatOption ? formatOption : KVX_RAWFILE_DEFAULT_OBJECT_SIZE;
  if (!RefreshSize(inst)) {
    wPrintf(KVX_LOG_RAWFILE, 1, L"rawfile: no size for %s\n\r", path ? path : L"");
    delete inst;
    return 0;
  }
  // A file opened for writing alone starts empty; for update the objects
  // follow what is there.
  if ((flags & KVX_WR) && !(flags & KVX_RD)) inst->fileSize = 0;
  return reinterpret_cast<KVX_INST>(inst);
}

int32_t Close(KVX_INST handle) {
  delete FromInst(handle);
  return 0;
}

int32_t GetObjects(KVX_INST handle, const void* request, uint32_t frame, ObjectEntry* objects) {
  Instance* inst = FromInst(handle);
  if (!inst || !objects) return -1;
  objects[0].stream = -1;
  uint64_t f = static_cast<uint64_t>(FirstFrame(request)) + frame;
  // The file may have grown since it was opened: look once more before
  // calling the frame missing.
  if (f >= FrameCount(inst) && (!RefreshSize(inst) || f >= FrameCount(inst))) return -1;
  uint64_t position = f * inst->objectSize;
  uint64_t left = static_cast<uint64_t>(inst->fileSize) - position;
  ObjectEntry& e = objects[0];
  e.stream = 0;
  e.positionLow = static_cast<uint32_t>(position);
  e.positionHigh = static_cast<int32_t>(position >> 32);
  e.ringOffset = 0;
  e.length = left < inst->objectSize ? static_cast<uint32_t>(left) : inst->objectSize;
  e.tag = static_cast<uint32_t>(f);
  e.user = 0;
  objects[1].stream = -1;
  return 0;
}

int32_t PutObjects(KVX_INST handle, const void* /*request*/, uint32_t /*frame*/,
                   const ObjectEntry* objects, const void* /*memory*/, uint32_t /*size*/,
                   uint32_t /*boundary*/) {
  Instance* inst = FromInst(handle);
  if (!inst || !objects || !(inst->flags & KVX_WR)) return -1;
  // The objects go where the library placed them; the file ends behind the
  // furthest one.
  for (int i = 0; i < KVX_OBJECT_LIST && objects[i].stream != -1; ++i) {
    int64_t position = static_cast<int64_t>(
        (static_cast<uint64_t>(static_cast<uint32_t>(objects[i].positionHigh)) << 32) |
        objects[i].positionLow);
    int64_t end = position + objects[i].length;
    if (end > inst->fileSize) inst->fileSize = end;
    ++inst->written;
  }
  return 0;
}

int32_t GetInfo(KVX_INST handle, FormatInfo* info) {
  Instance* inst = FromInst(handle);
  if (!inst || !info) return -1;
  memset(info, 0, sizeof *info);
  uint64_t frames = (inst->flags & KVX_WR) ? inst->written : FrameCount(inst);
  info->word0 = frames > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(frames);
  info->objectSize = inst->objectSize;
  info->streamCount = 1;
  return 0;
}

int32_t Reopen(KVX_INST handle, uint32_t formatOption) {
  Instance* inst = FromInst(handle);
  if (!inst || (inst->flags & KVX_WR)) return -1;
  inst->objectSize = formatOption ? formatOption : KVX_RAWFILE_DEFAULT_OBJECT_SIZE;
  return RefreshSize(inst) ? 0 : -1;
}

const FormatProvider kRawFile = {
    .id = KVX_ID_RAWFILE_INIT,
    .name = KVX_NAME_RAWFILE,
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

KVX_MODULE_REGISTERS(kRawFile)
