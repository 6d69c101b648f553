// moi_open.cpp - KVX_OpenRingMultiple: creating a multi-file ring with its
// first file and adding further files, each opened once to check it.
// Runs on the host's thread under csecFuncs.
#include <cstring>
#include <cwchar>

#include "core/common.h"
#include "core/lifecycle.h"
#include "core/locks.h"
#include "core/notify.h"
#include "core/providers.h"
#include "core/provname.h"
#include "core/registry.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "files/openrecord.h"
#include "multi/moi.h"

namespace kvx {
namespace {

// Builds a multi-file ring one file per call. A zero handle makes OpenRingMultiple create the ring
// through CreateRing, while a nonzero one claims the next entry in the existing ring's mois array.
// The entry then gets its providers and names, and unless it is deferred the file is opened so
// that its format and boundaries can be checked and folded into the ring's maxima. moiCount counts
// the listed files and openMoiCount those held open. Once an entry is claimed, failures leave
// through an unwind lambda that calls CloseRingMultiple.
constexpr uint32_t kMinMaxIoBoundary = 512;

// A heap copy of text, or null.
wchar_t* HeapString(const wchar_t* text) {
  // The extra character is the terminator, so "ab" takes three and the copy below carries it
  // along.
  const size_t chars = std::wcslen(text) + 1;
  auto* copy = static_cast<wchar_t*>(platform::HeapAlloc(chars * sizeof(wchar_t)));
  if (copy != nullptr) std::wmemcpy(copy, text, chars);
  return copy;
}

// The first of mois[0 .. count - 1] whose string (selected by field) equals
// text, or null.
const wchar_t* SharedString(const MoiEntry* mois, uint32_t count, wchar_t* MoiEntry::*field,
                            const wchar_t* text) {
  for (uint32_t i = 0; i < count; ++i) {
    const wchar_t* s = mois[i].*field;
    // The string still belongs to the earlier entry; whoever receives it must not free it.
    if (s != nullptr && platform::PathCompare(s, text) == 0) return s;
  }
  return nullptr;
}

// Creates the ring's handle entry, file instance, event, loader and arrays.
// The entry index, or -1 (with everything created so far removed).
int32_t CreateRing(uint32_t flags, uint32_t preloadCount, const wchar_t* path) {
  const int32_t index = AllocHandle();
  if (index < 0) return -1;
  HandleEntry& h = handles[index];
  InitLibrary(1);
  h.complete.store(0, std::memory_order_relaxed);
  h.thread = nullptr;
  h.priority = 0;
  h.ringEvent = 0;
  h.moiCount.store(0, std::memory_order_relaxed);
  h.queueCount.store(0, std::memory_order_relaxed);
  h.queueNext.store(0, std::memory_order_relaxed);
  h.openMoiCount.store(0, std::memory_order_relaxed);
  h.queue = nullptr;
  h.mois = nullptr;
  // Holds the "none" index until an instance is allocated below, so the entry never names another
  // ring's instance.
  h.fileInstance.store(kNoFileInstanceIndex, std::memory_order_relaxed);
  h.kind = kKindMulti;
  h.preloadCount = preloadCount;
  // Maxima start at the bottom and the minimum at the top, so the first nonzero file replaces
  // them: an object size of 4096 becomes both maxObjectSize and minObjectSize.
  h.maxIoBoundary = 1;
  h.maxMemBoundary = 1;
  h.maxStreamCount = 1;
  h.maxObjectSize = 1;
  h.maxOptReadSize = 1;
  h.minObjectSize = 0xFFFFFFFFu;
  h.flags = flags;
  h.loaderIdle.store(0, std::memory_order_relaxed);
  h.threadState.store(kLoaderRunning, std::memory_order_relaxed);

  const int32_t fi = AllocFileInstance();
  if (fi < 0) {
    // Nothing but the handle entry is claimed yet, so it is given back directly and not through
    // unwind.
    FreeHandle(static_cast<uint32_t>(index));
    return -1;
  }
  h.fileInstance.store(static_cast<uint32_t>(fi), std::memory_order_relaxed);
  FileInstance& f = FIArr[fi];
  f.flags = flags;
  f.lastError.store(0, std::memory_order_relaxed);
  f.nowrapExtra = 0;
  f.open.store(1, std::memory_order_release);

  // May run with queue, mois and thread still null. The entry is marked open before
  // CloseRingMultiple takes the whole ring down, and the -1 lets callers return the result
  // directly.
  auto unwind = [&]() {
    h.open.store(1, std::memory_order_relaxed);
    CloseRingMultiple(static_cast<uint32_t>(index), true);
    return -1;
  };
  h.ringEvent = platform::EventCreate(false);
  if (h.ringEvent == 0) {
    wPrintf(kLogModule, 0, L"KVX: internal error 1\n\r");
    return unwind();
  }
  // Cleared before the thread starts, so that the loader cannot see a stop or request left from an
  // earlier use of this entry.
  h.stopFlag.store(0, std::memory_order_relaxed);
  h.request.store(0, std::memory_order_relaxed);
  h.queue = static_cast<MoiRequest*>(platform::HeapAlloc(sizeof(MoiRequest) * kMaxMoiRequests));
  if (h.queue == nullptr) return unwind();
  std::memset(static_cast<void*>(h.queue), 0, sizeof(MoiRequest) * kMaxMoiRequests);
  h.mois = static_cast<MoiEntry*>(platform::HeapAlloc(sizeof(MoiEntry) * kMaxMois));
  if (h.mois == nullptr) return unwind();
  std::memset(static_cast<void*>(h.mois), 0, sizeof(MoiEntry) * kMaxMois);
  // The loader starts last, once every field it reads exists; until the
  // completion it only waits for ringEvent.
  h.thread =
      platform::ThreadStart(&LoaderThread, reinterpret_cast<void*>(uintptr_t(index)), &h.threadId);
  if (h.thread == nullptr) {
    wPrintf(kLogModule, 0, L"KVX: thread creation failed\n\r");
    return unwind();
  }
  // Counts the first file already: OpenRingMultiple takes moiCount - 1 as its entry, here 0.
  h.moiCount.store(1, std::memory_order_relaxed);
  GetExtension(path, h.extension, kExtensionChars);
  return index;
}

// Fills the new entry's names: fileName, the (shared) directory and the
// (shared) alternate path. False when a string cannot be made or the file's
// own path would not fit the platform's path limit.
bool NameEntry(HandleEntry& h, MoiEntry& m, uint32_t moiIndex, const wchar_t* path,
               const wchar_t* alternatePath) {
  // Kept off the stack because four full paths are large. The next call on the same thread
  // overwrites them, hence the heap copies below.
  static thread_local wchar_t drive[platform::kPathMax], dir[platform::kPathMax],
      name[platform::kPathMax], ext[platform::kPathMax];
  // Checking the sum also protects the two wcscat calls below, as each target buffer holds
  // kPathMax characters. With >=, a total of kPathMax - 1 still passes and leaves room for the
  // terminator.
  if (!platform::PathSplit(path, drive, dir, name, ext) ||
      std::wcslen(drive) + std::wcslen(dir) + std::wcslen(name) + std::wcslen(ext) >=
          platform::kPathMax) {
    wPrintf(kLogModule, 1, L"KVX: path too long: '%s'\n\r", path);
    return false;
  }
  std::wcscat(name, ext);
  m.fileName = HeapString(name);
  if (m.fileName == nullptr) return false;
  std::wcscat(drive, dir);
  // drive now holds drive and directory together. The search stops before moiIndex, so the entry
  // is compared with earlier files and not with itself.
  const wchar_t* shared = SharedString(h.mois, moiIndex, &MoiEntry::directory, drive);
  if (shared != nullptr) {
    m.directory = const_cast<wchar_t*>(shared);
  } else {
    m.directory = HeapString(drive);
    if (m.directory == nullptr) return false;
    // Set only on the entry that allocated the string; sharers keep the 0 set by the caller, so
    // one directory string has one owner.
    m.ownsDirectory = 1;
  }
  if (alternatePath != nullptr) {
    shared = SharedString(h.mois, moiIndex, &MoiEntry::alternatePath, alternatePath);
    if (shared != nullptr) {
      m.alternatePath = const_cast<wchar_t*>(shared);
    } else {
      m.alternatePath = HeapString(alternatePath);
      // A failed copy does not refuse the file: the entry goes on with no alternate path and owns
      // nothing.
      m.ownsAlternate = m.alternatePath != nullptr ? 1 : 0;
    }
  }
  return true;
}

// Folds a file's information into the ring's maxima.
void FoldMaxima(HandleEntry& h, const MoiEntry& m) {
  const IoInfo& io = m.ioInfo;
  // The larger of both boundaries, but at least 512: 16 and 1 give 512, while 16 and 4096 give
  // 4096.
  uint32_t b = io.memBoundary > io.ioBoundary ? io.memBoundary : io.ioBoundary;
  if (b < kMinMaxIoBoundary) b = kMinMaxIoBoundary;
  if (b > h.maxIoBoundary) h.maxIoBoundary = b;
  if (io.memBoundary > h.maxMemBoundary) h.maxMemBoundary = io.memBoundary;
  if (m.formatInfo.streamCount > h.maxStreamCount) h.maxStreamCount = m.formatInfo.streamCount;
  const uint32_t objectSize = m.formatInfo.objectSize;
  // A zero size is reported and left out, since it would otherwise pin minObjectSize to 0 for the
  // whole ring.
  if (objectSize == 0) {
    wPrintf(kLogModule, 1, L"KVX: Warning! FORM prov. '%s' delivered average obj. size of 0!\n\r",
            NameOf(m.formatProvider).text);
  } else {
    if (objectSize > h.maxObjectSize) h.maxObjectSize = objectSize;
    if (objectSize < h.minObjectSize) h.minObjectSize = objectSize;
  }
  if (io.optReadSize > h.maxOptReadSize) h.maxOptReadSize = io.optReadSize;
}

// The format part of a listed file, with the operation words cleared; the
// ring memory and COM instances stay as they are.
void WriteFormatPart(RingInfo* info, const FormatInfo& format) {
  SetFormatPart(info, format);
  info->getBuffer = nullptr;
  info->releaseBuffer = nullptr;
  info->reset = nullptr;
  info->addBuffer = nullptr;
  info->setRingPosition = nullptr;
  info->getPending = nullptr;
}

}  // namespace

// Returns the new handle value, or 0 on failure. The four id pointers are dereferenced at once and
// must not be null, whereas options, alternatePath and alternateOptions may be.
int32_t OpenRingMultiple(KVX_HANDLE handle, const wchar_t* path, uint32_t flags,
                         const ProviderId* formatId, const ProviderId* ioId,
                         const ProviderId* memId, const ProviderId* comId, RingInfo* info,
                         const RingOptions* options, uint32_t preloadCount,
                         const wchar_t* alternatePath, const uint32_t* alternateOptions) {
  KVX_LOCK(csecFuncs);
  if (path == nullptr || info == nullptr) return 0;
  if ((flags & KVX_WR) != 0 || (flags & KVX_RD) == 0) return 0;
  // The caller's KVX_ASY is dropped; it is set again per entry below when the I/O provider can
  // read asynchronously.
  flags &= ~KVX_ASY;
  // Options and ids are local copies, so anything NotifyOpen changes through its pointers affects
  // this open and not the caller's data.
  RingOptions opts = options != nullptr ? *options : RingOptions{};
  ProviderId ids[4] = {*formatId, *ioId, *memId, *comId};
  NotifyOpen(path, &flags, ids, &opts);

  const bool creating = handle == 0;
  uint32_t index;
  if (creating) {
    const int32_t created = CreateRing(flags, preloadCount, path);
    if (created < 0) return 0;
    index = static_cast<uint32_t>(created);
  } else {
    index = HandleIndexLow(handle);
    if (index >= kMaxHandles) return 0;
    HandleEntry& h = handles[index];
    // Refuses an entry that is closed, of another kind, full or already complete. No file entry is
    // claimed yet, so a plain return is enough.
    if (h.open.load(std::memory_order_relaxed) == 0 || h.kind != kKindMulti ||
        h.moiCount.load(std::memory_order_relaxed) >= kMaxMois ||
        h.complete.load(std::memory_order_relaxed) != 0) {
      return 0;
    }
    h.moiCount.fetch_add(1, std::memory_order_relaxed);
  }
  HandleEntry& h = handles[index];
  // The count already includes this file: adding the third one makes it 3 and selects entry 2.
  const uint32_t moiIndex = h.moiCount.load(std::memory_order_relaxed) - 1;
  MoiEntry& m = h.mois[moiIndex];
  FileInstance& f = FIArr[h.fileInstance.load(std::memory_order_relaxed)];
  // True while openMoiCount includes this entry, so that unwind takes it back exactly when it was
  // added.
  bool pairCounted = false;
  auto unwind = [&]() -> int32_t {
    if (pairCounted) h.openMoiCount.fetch_sub(1, std::memory_order_relaxed);
    h.open.store(1, std::memory_order_relaxed);
    // A failed first file removes the whole new ring, as in CreateRing; a failed later file passes
    // false.
    CloseRingMultiple(index, creating);
    return 0;
  };

  // Kept per instance, not per file: one file with KVX_NOW sets it, and later files without the
  // flag do not clear it.
  if ((flags & KVX_NOW) != 0) f.nowrapExtra = 1;
  // These must be reset before the first possible unwind, which can come before NameEntry has
  // filled in any string.
  m.ownsDirectory = 0;
  m.ownsAlternate = 0;
  m.directory = nullptr;
  m.fileName = nullptr;
  m.alternatePath = nullptr;
  m.pendingRequests.store(0, std::memory_order_relaxed);
  m.ioInstance = 0;
  m.adaptor = 0;
  m.formatInstance = 0;
  m.formatOption = opts.formatOption;
  m.ioOption = opts.ioOption;
  // Element 0 is the format option and element 1 the I/O option; without the array the alternate
  // file uses the main file's options.
  m.altFormatOption = alternateOptions != nullptr ? alternateOptions[0] : opts.formatOption;
  m.altIoOption = alternateOptions != nullptr ? alternateOptions[1] : opts.ioOption;

  OpenProviders p;
  if (!FindOpenProviders(&ids[0], &ids[1], nullptr, nullptr, &p)) return unwind();
  const FormatProvider* format = p.format;
  const IoProvider* io = p.io;
  m.formatProvider = format;
  m.ioProvider = io;
  m.flags = flags | (HasIoReadAsync(io) ? KVX_ASY : 0u);
  if (!NameEntry(h, m, moiIndex, path, alternatePath)) return unwind();
  m.requestSize = FormatRequestSize(format);

  // moiCount includes this file, so the first three are always opened here. With preloadCount 2
  // and two files open, a fourth file with KVX_DEFER is merely listed: its maxima are not folded
  // and info stays untouched.
  const bool deferred = (flags & KVX_DEFER) != 0 &&
                        h.openMoiCount.load(std::memory_order_relaxed) >= h.preloadCount &&
                        h.moiCount.load(std::memory_order_relaxed) > 3;
  if (!deferred) {
    if (OpenMoi(&m, kMoiOwnOrAlternate) == 0) return unwind();
    h.openMoiCount.fetch_add(1, std::memory_order_relaxed);
    pairCounted = true;
    // The ring is laid out from these answers: a file without them is refused.
    if (IoGetInfo(io, m.ioInstance, &m.ioInfo) != 0 ||
        FormatGetInfo(format, m.formatInstance, &m.formatInfo) != 0) {
      wPrintf(kLogModule, 1, L"KVX: open failed: a provider's GetInfo failed\n\r");
      return unwind();
    }
    if (m.formatInfo.streamCount > KVX_MAX_STREAMS) {
      wPrintf(kLogModule, 1, L"KVX: too many streams (%ld) in file\n\r", m.formatInfo.streamCount);
      return unwind();
    }
    FoldMaxima(h, m);
    // Past the preload limit the file was opened just for its answers. With preloadCount 2, the
    // third file raises the count to 3, is closed, and the count returns to 2. A file taken from
    // the alternate path is closed too.
    if (h.openMoiCount.load(std::memory_order_relaxed) > h.preloadCount || m.fromAlternate) {
      CloseMoi(&m);
      h.openMoiCount.fetch_sub(1, std::memory_order_relaxed);
      pairCounted = false;
    }
    WriteFormatPart(info, m.formatInfo);
  }

  h.open.store(1, std::memory_order_release);
  // The low part is index + 1, so a valid handle is never 0; the file count sits above it. Entry 4
  // with three files gives 5 + (3 << kHandleFileShift), so the value differs after each added
  // file.
  const uint32_t result =
      index + 1 + (h.moiCount.load(std::memory_order_relaxed) << kHandleFileShift);
  ListOpen(result, path);
  return static_cast<int32_t>(result);
}

}  // namespace kvx
