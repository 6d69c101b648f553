// plainfile.cpp - synchronous file access on the host's thread: KVX_Open,
// KVX_Read / KVX_ReadEx (straight through the IO provider, aligned to its
// boundaries), KVX_Write (through the adaptor), and the file-management
// calls. Everything runs under csecFuncs, except the low-priority wait of the
// read and write calls, which lets the lock go for the wait.
#include "files/plainfile.h"

#include <cstdint>
#include <cstring>

#include "adaptor/adaptor.h"
#include "core/common.h"
#include "core/lifecycle.h"
#include "core/locks.h"
#include "core/lowprio.h"
#include "core/notify.h"
#include "core/providers.h"
#include "core/provname.h"
#include "core/registry.h"
#include "files/cache.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "files/objects.h"
#include "files/openrecord.h"

namespace kvx {

namespace {

constexpr uint32_t kWriteFrame = 1;

// The plan of one plain read: where the object's bytes go and which aligned
// range of the file is read for them. Made from the caller's buffer and the
// object list alone; the IO follows the plan.
struct ReadPlan {
  uint64_t m;  // memory boundary M, a power of two (1: none)
  uint64_t g;  // file granule G, a power of two (1: none)
  // Where the object's bytes go: the caller's buffer, past the padding that
  // aligns it to M when the caller takes an offset; room bytes from there.
  uint8_t* out;
  uint64_t room;
  // The buffer is misaligned and the caller takes no offset.
  bool needTemp;
  int64_t start;    // file position of the read, a multiple of G
  uint64_t head;    // bytes read before the object's first byte
  uint64_t total;   // bytes read, a multiple of G
  uint32_t length;  // the object's bytes
  // The read goes to an aligned temporary buffer, and the object's bytes are
  // copied from there to out.
  bool useTemp;
};

// Places the read in the caller's buffer (the first half of the plan).
// KVX_OK, or KVX_ERR_BUFFER_SMALL with the size needed in *length.
int32_t PlanPlacement(ReadPlan* plan, void* buffer, uint32_t bufferSize, uint32_t* length,
                      uint32_t* offset) {
  const uint64_t m = plan->m;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint64_t room = bufferSize;
  bool needTemp = false;
  const uint64_t misalign = reinterpret_cast<uintptr_t>(out) % m;
  if (misalign != 0) {
    if (offset != nullptr) {
      const uint64_t pad = m - misalign;
      if (pad > room) {
        *length = static_cast<uint32_t>(2 * m);
        return KVX_ERR_BUFFER_SMALL;
      }
      out += pad;
      room -= pad;
      *offset += static_cast<uint32_t>(pad);
    } else {
      needTemp = true;
    }
  }
  plan->out = out;
  plan->room = room;
  plan->needTemp = needTemp;
  return KVX_OK;
}

// The file range of the objects selector picks from list (the second half of
// the plan). KVX_OK with the object's length in *length, KVX_ERR_BUFFER_SMALL
// with the size needed in *length, or KVX_ERR_FAILED for a span one read
// cannot cover.
int32_t PlanSpan(ReadPlan* plan, const ObjectEntry* list, uint32_t selector, uint32_t* length,
                 uint32_t* offset) {
  const uint64_t m = plan->m;
  const uint64_t g = plan->g;
  const uint64_t room = plan->room;
  uint32_t count = 0;
  int64_t p = 0;
  uint32_t l = 0;
  if (!ObjectExtent(list, &count, &p, &l, nullptr, 0, selector)) {
    wPrintf(kLogModule, 1, L"KVX: object span too large for one read\n\r");
    return KVX_ERR_FAILED;
  }
  const int64_t a = RoundDown(p, g);
  const uint64_t head = static_cast<uint64_t>(p - a);
  const uint64_t total = static_cast<uint64_t>(RoundUp(p + static_cast<int64_t>(l), g) - a);
  if (total + m > UINT32_MAX) {
    wPrintf(kLogModule, 1, L"KVX: object span too large for one read\n\r");
    return KVX_ERR_FAILED;
  }

  bool useTemp = false;
  if (head != 0 || plan->needTemp) {
    if (offset != nullptr) {
      if (room < total) {
        *length = static_cast<uint32_t>(total + m);
        return KVX_ERR_BUFFER_SMALL;
      }
      *offset += static_cast<uint32_t>(head);
    } else {
      if (room < l) {
        *length = l;
        return KVX_ERR_BUFFER_SMALL;
      }
      useTemp = true;
    }
  } else if (room < total) {
    if (offset != nullptr) {
      *length = static_cast<uint32_t>(total + m);
      return KVX_ERR_BUFFER_SMALL;
    }
    if (room < l) {
      *length = l;
      return KVX_ERR_BUFFER_SMALL;
    }
    useTemp = true;
  }
  *length = l;
  plan->start = a;
  plan->head = head;
  plan->total = total;
  plan->length = l;
  plan->useTemp = useTemp;
  return KVX_OK;
}

// Reads what plan says through the IO provider and leaves the provider's
// position as it was. KVX_OK with the object's bytes in place, or
// KVX_ERR_READ / KVX_ERR_FAILED.
int32_t ReadPlanned(FileInstance& fi, const ReadPlan& plan) {
  const uint64_t m = plan.m;
  void* temp = nullptr;
  uint8_t* target = plan.out;
  if (plan.useTemp) {
    temp = platform::HeapAlloc(static_cast<size_t>(plan.total + m));
    if (temp == nullptr) return KVX_ERR_FAILED;
    // The first multiple of M that lies 1 to M bytes past the start.
    const uintptr_t start = reinterpret_cast<uintptr_t>(temp);
    target = reinterpret_cast<uint8_t*>((start + m) & ~static_cast<uintptr_t>(m - 1));
  }

  // The read moves the IO provider's position, which the adaptor's writes
  // rely on in plain mode: put it back afterwards.
  // Each of the three calls must succeed: a read after a failed seek would
  // hand out bytes of another offset, and a position that is not put back
  // would move the next write.
  uint32_t savedLow = 0;
  int32_t savedHigh = 0;
  uint32_t aLow = 0;
  int32_t aHigh = 0;
  SplitPosition(plan.start, &aLow, &aHigh);
  int32_t result = KVX_OK;
  if (IoGetPosition(fi.ioProvider, fi.ioInstance, &savedLow, &savedHigh) != 0 ||
      IoSeek(fi.ioProvider, fi.ioInstance, aLow, aHigh) != 0) {
    wPrintf(kLogModule, 1, L"KVX: file read failure: cannot position the IO provider\n\r");
    result = KVX_ERR_READ;
  } else {
    if (IoRead(fi.ioProvider, fi.ioInstance, target, static_cast<uint32_t>(plan.total)) != 0) {
      wPrintf(kLogModule, 1, L"KVX: file read failure!\n\r");
      result = KVX_ERR_READ;
    }
    if (IoSeek(fi.ioProvider, fi.ioInstance, savedLow, savedHigh) != 0) {
      wPrintf(kLogModule, 1, L"KVX: file read failure: IO position not restored\n\r");
      result = KVX_ERR_READ;
    }
  }
  if (temp != nullptr) {
    if (result == KVX_OK) std::memcpy(plan.out, target + plan.head, plan.length);
    platform::HeapFree(temp);
  }
  return result;
}

// Reads the data of one request into buffer (see KVX_Read).
int32_t ReadObject(uint32_t number, const void* request, void* buffer, uint32_t bufferSize,
                   uint32_t* length, uint32_t* offset, uint32_t* user, uint32_t selector) {
  if (number - 1u >= kMaxFileInstances) return KVX_ERR_RANGE;
  FileInstance& fi = FIArr[number - 1];
  if (fi.open.load(std::memory_order_acquire) == 0) return KVX_ERR_NOT_OPEN;
  *length = 0;
  if (offset != nullptr) *offset = 0;

  // Boundaries are powers of two; a provider that reported 0 gets none.
  ReadPlan plan{};
  plan.m = fi.memBoundary != 0 ? fi.memBoundary : 1;
  plan.g = fi.ringGranule != 0 ? fi.ringGranule : 1;
  const int32_t placed = PlanPlacement(&plan, buffer, bufferSize, length, offset);
  if (placed != KVX_OK) return placed;

  ObjectEntry list[KVX_OBJECT_LIST];
  list[0].stream = -1;
  if (FormatGetObjects(fi.formatProvider, fi.formatInstance, request, 0, list) != 0) {
    wPrintf(kLogModule, 1, L"KVX: FORM prov. '%s' read error!\n", NameOf(fi.formatProvider).text);
    return KVX_ERR_FAILED;
  }
  uint32_t delivered = 0;
  while (delivered < KVX_OBJECT_LIST && list[delivered].stream != -1) ++delivered;
  if (user != nullptr && selector < delivered) *user = list[selector].user;

  const int32_t spanned = PlanSpan(&plan, list, selector, length, offset);
  if (spanned != KVX_OK) return spanned;
  if (plan.total == 0) return KVX_OK;  // nothing selected: nothing to read
  return ReadPlanned(fi, plan);
}

// Announces one object to the FORMAT provider and writes its data through
// the adaptor; the adaptor's status, or -1 for a stream out of range, a
// position the adaptor cannot tell or an object the provider refuses (none
// of them written). After a failed data write every later write fails.
int32_t WriteObject(uint32_t number, const void* request, const void* data, uint32_t length,
                    uint32_t user, int32_t stream, uint32_t tag) {
  if (number - 1u >= kMaxFileInstances) return KVX_ERR_RANGE;
  FileInstance& fi = FIArr[number - 1];
  if (fi.open.load(std::memory_order_acquire) == 0) return KVX_ERR_NOT_OPEN;
  if (fi.dataLost.load(std::memory_order_relaxed) != 0) return KVX_ERR_FAILED;  // see below
  if (stream < 0 || stream >= KVX_MAX_STREAMS) {
    wPrintf(kLogModule, 1, L"KVX: write of stream %ld refused\n\r", static_cast<int32_t>(stream));
    return KVX_ERR_FAILED;
  }
  uint32_t positionLow = 0;
  int32_t positionHigh = 0;
  if (IoGetPosition(fi.adaptorTable, fi.adaptor, &positionLow, &positionHigh) != 0) {
    wPrintf(kLogModule, 1, L"KVX: write refused: file position unknown\n\r");
    return KVX_ERR_FAILED;
  }
  ObjectEntry list[2] = {};
  list[0].stream = stream;
  list[0].positionLow = positionLow;
  list[0].positionHigh = positionHigh;
  list[0].ringOffset = 0;
  list[0].length = length;
  list[0].tag = tag;
  list[0].user = user;
  list[1].stream = -1;
  // An object the FORMAT provider does not index is not written.
  if (FormatPutObjects(fi.formatProvider, fi.formatInstance, request, kWriteFrame, list, data,
                       length, 1) != 0) {
    wPrintf(kLogModule, 1, L"KVX: FORM prov. '%s' refused the object\n\r",
            NameOf(fi.formatProvider).text);
    return KVX_ERR_FAILED;
  }
  const int32_t status = IoWrite(fi.adaptorTable, fi.adaptor, data, length);
  if (status != 0) {
    // The object, and perhaps bytes of earlier ones the adaptor held, are not
    // in the file, yet the FORMAT provider lists them: no later write may
    // make the file look whole, and its close fails.
    fi.dataLost.store(1, std::memory_order_relaxed);
    DbFailWrites(fi.adaptor, KVX_ERR_WRITE);
  }
  if (HasFormatPutObjectsDone(fi.formatProvider))
    FormatPutObjectsDone(fi.formatProvider, fi.formatInstance, request, kWriteFrame, list, data,
                         length, 1);
  return status;
}

constexpr const wchar_t* kNoFormProvider = L"KVX: could not find FORM provider\n\r";
constexpr const wchar_t* kNoIoProvider = L"KVX: could not find IO provider\n\r";

// One provider's part of a file-management call. A provider not registered
// logs missing (level 1) and gives ifMissing; one without the operation logs
// unsupported with its name (level 7) and gives ifUnsupported; otherwise the
// operation's result.
template <typename Provider, typename Operation>
int32_t ProviderPart(const Provider* provider, const wchar_t* missing,
                     bool (*supports)(const Provider*), const wchar_t* unsupported,
                     Operation operation, int32_t ifMissing = KVX_OK,
                     int32_t ifUnsupported = KVX_OK) {
  if (!ProviderFound(provider, missing)) return ifMissing;
  if (!supports(provider)) {
    wPrintf(kLogModule, 7, unsupported, NameOf(provider).text);
    return ifUnsupported;
  }
  return operation(provider);
}

// The provider part of a delete: FORMAT first, then IO. Their results are
// not the delete's.
void DeleteThroughProviders(const wchar_t* path, const FormatProvider* format,
                            const IoProvider* io) {
  ProviderPart(format, kNoFormProvider, HasFormatDeleteFile,
               L"KVX: FORM prov. '%s' doesn't support DeleteFile!\n\r",
               [path](const FormatProvider* p) { return FormatDeleteFile(p, path); });
  ProviderPart(io, kNoIoProvider, HasIoDeleteFile,
               L"KVX: IO prov. '%s' doesn't support DeleteFile!\n\r",
               [path](const IoProvider* p) { return IoDeleteFile(p, path); });
}

}  // namespace

KVX_HANDLE Open(const wchar_t* path, uint32_t flags, const ProviderId* formatId,
                const ProviderId* ioId, const ProviderId* memId, const ProviderId* comId,
                RingInfo* info, const RingOptions* options) {
  KVX_LOCK(csecFuncs);
  if (path == nullptr) return 0;
  if (info == nullptr) {
    wPrintf(kLogModule, 1, L"KVX: open without an info record refused\n\r");
    return 0;
  }
  InitLibrary(1);
  RingOptions opts = options != nullptr ? *options : RingOptions{};
  ProviderId ids[4] = {*formatId, *ioId, *memId, *comId};
  NotifyOpen(path, &flags, ids, &opts);

  if ((flags & KVX_DEL) != 0) {
    const FormatProvider* format = FindFormatProvider(&ids[0]);
    const IoProvider* io = FindIoProvider(&ids[1]);
    CacheKick(path);
    DeleteThroughProviders(path, format, io);
    return 0;
  }
  if ((flags & KVX_WR) != 0) CacheKick(path);

  const int32_t slot = AllocHandle();
  if (slot < 0) return 0;
  const uint32_t index = static_cast<uint32_t>(slot);
  HandleEntry& h = handles[index];
  h.fileInstance.store(0, std::memory_order_relaxed);
  h.ringEvent = 0;
  h.stopFlag.store(0, std::memory_order_relaxed);
  h.request.store(0, std::memory_order_relaxed);
  h.requestBuffer = nullptr;
  h.thread = nullptr;
  h.priority = 0;
  h.requestSize = 0;
  h.kind = kKindFile;
  h.flags = flags;
  GetExtension(path, h.extension, kExtensionChars);

  OpenProviders p{};
  if (!FindOpenProviders(&ids[0], &ids[1], nullptr, nullptr, &p)) {
    FreeHandle(index);
    return 0;
  }
  const uint32_t number = OpenFileInstance(path, flags, p.format, p.io, &opts, info);
  if (number == 0) {
    FreeHandle(index);
    return 0;
  }
  h.fileInstance.store(number, std::memory_order_relaxed);
  h.open.store(1, std::memory_order_release);  // publishes the fields above
  ListOpen(index + 1, path);
  return index + 1;
}

namespace {

// The handle tests of KVX_Read and KVX_Write, made under csecFuncs, and
// whether the file is a low-priority one. KVX_OK, kHandleIsDummy or the
// call's result. The entry is read only under the lock: another thread may
// be closing it or opening another file in it meanwhile.
int32_t CheckPlainHandle(KVX_HANDLE handle, bool* lowPriority) {
  KVX_LOCK(csecFuncs);
  uint32_t index = 0;
  const int32_t decoded = DecodeHandle(handle, KindBit(kKindFile), &index);
  if (decoded == KVX_OK) *lowPriority = (handles[index].flags & KVX_LOP) != 0;
  return decoded;
}

// The part KVX_Read and KVX_Write share: the handle tests, the wait for the
// low-priority gate without the lock, then operation(file instance number)
// under csecFuncs once the handle is decoded again. The handle tests' result,
// or the operation's.
template <typename Operation>
int32_t OnPlainFile(KVX_HANDLE handle, Operation operation) {
  bool lowPriority = false;
  const int32_t check = CheckPlainHandle(handle, &lowPriority);
  if (check != KVX_OK) return check;
  // The wait for the low-priority gate is made without the lock.
  if (lowPriority) LowPrioWait(kLowPrioWaitMs);
  KVX_LOCK(csecFuncs);
  uint32_t index = 0;
  const int32_t decoded = DecodeHandle(handle, KindBit(kKindFile), &index);
  if (decoded != KVX_OK) return decoded;
  return operation(handles[index].fileInstance.load(std::memory_order_relaxed));
}

}  // namespace

int32_t Read(KVX_HANDLE handle, const void* request, void* buffer, uint32_t bufferSize,
             uint32_t* length, uint32_t* offset, uint32_t* user, uint32_t selector) {
  if (handle == KVX_DUMMY_HANDLE) return KVX_OK;
  if (length == nullptr) return KVX_ERR_RANGE;
  return OnPlainFile(handle, [&](uint32_t number) {
    return ReadObject(number, request, buffer, bufferSize, length, offset, user, selector);
  });
}

int32_t Write(KVX_HANDLE handle, const void* request, const void* data, uint32_t length,
              uint32_t user, int32_t stream, uint32_t tag) {
  if (handle == KVX_DUMMY_HANDLE) return KVX_OK;
  return OnPlainFile(handle, [&](uint32_t number) {
    return WriteObject(number, request, data, length, user, stream, tag);
  });
}

int32_t DeleteFile(const wchar_t* path, const ProviderId* formatId, const ProviderId* ioId) {
  if (path == nullptr) return KVX_ERR_RANGE;
  KVX_LOCK(csecFuncs);
  InitLibrary(1);
  const FormatProvider* format = FindFormatProvider(formatId);
  const IoProvider* io = FindIoProvider(ioId);
  CacheKick(path);
  DeleteThroughProviders(path, format, io);
  return KVX_OK;
}

int32_t RenameFile(const wchar_t* path1, const wchar_t* path2, const ProviderId* formatId,
                   const ProviderId* ioId) {
  if (path1 == nullptr || path2 == nullptr) return KVX_ERR_RANGE;
  KVX_LOCK(csecFuncs);
  InitLibrary(1);
  const FormatProvider* format = FindFormatProvider(formatId);
  const IoProvider* io = FindIoProvider(ioId);
  // A pair parked for path1 would otherwise be handed to a later open of the
  // other file that then bears that name.
  CacheKick(path1);
  CacheKick(path2);
  // A provider that is missing or cannot rename does not fail the call.
  int32_t result = KVX_OK;
  if (ProviderPart(format, kNoFormProvider, HasFormatRenameFile,
                   L"KVX: FORM prov. '%s' doesn't support RenameFile!\n\r",
                   [path1, path2](const FormatProvider* p) {
                     return FormatRenameFile(p, path1, path2);
                   }) != 0) {
    result = KVX_ERR_FAILED;
  }
  if (ProviderPart(
          io, kNoIoProvider, HasIoRenameFile, L"KVX: IO prov. '%s' doesn't support RenameFile!\n\r",
          [path1, path2](const IoProvider* p) { return IoRenameFile(p, path1, path2); }) != 0) {
    result = KVX_ERR_FAILED;
  }
  return result;
}

int32_t GetFileAttributes(const wchar_t* path, uint32_t attributes, const ProviderId* ioId) {
  if (path == nullptr) return KVX_ERR_RANGE;
  KVX_LOCK(csecFuncs);
  InitLibrary(1);
  return ProviderPart(
      FindIoProvider(ioId), kNoIoProvider, HasIoGetFileAttributes,
      L"KVX: IO prov. '%s' doesn't support GetFileAttributes!\n\r",
      [path, attributes](const IoProvider* p) { return IoGetFileAttributes(p, path, attributes); },
      KVX_ERR_NO_IO_PROVIDER, KVX_ERR_FAILED);
}

}  // namespace kvx
