// ring_open.cpp - opening a single ring (KVX_OpenRing): handle, ring event,
// request buffer, file instance with its file pair, ring memory laid out to
// every provider's boundaries, one COM instance per stream and the ring
// thread; and the closing of a ring's file instance. Runs under csecFuncs.
#include <cstring>
#include <new>

#include "adaptor/adaptor.h"
#include "core/common.h"
#include "core/lifecycle.h"
#include "core/locks.h"
#include "core/notify.h"
#include "core/providers.h"
#include "core/provname.h"
#include "core/registry.h"
#include "files/cache.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "files/openrecord.h"
#include "ring/asy.h"
#include "ring/ring.h"
#include "ring/ring_internal.h"
#include "ring/ring_memory.h"

namespace kvx {

RingThreadContext* ringContexts[kMaxHandles];
uint32_t ringSerial[kMaxHandles];
uint32_t abortsWaiting[kMaxHandles];

namespace {

uint32_t serialCounter;  // csecFuncs

}  // namespace

uint32_t NextRingSerial() {
  // 0 stands for no open, so when the counter wraps from 0xFFFFFFFF to 0 it steps once more and
  // returns 1.
  if (++serialCounter == 0) ++serialCounter;
  return serialCounter;
}

RingThreadContext* NewRingThreadContext(uint32_t handleIndex) {
  void* memory = platform::HeapAlloc(sizeof(RingThreadContext));
  if (memory == nullptr) return nullptr;
  // The braces zero the fields not set here; OpenRing fills in file instance, event and request
  // buffer before it starts the thread. Placement new pairs with the explicit destructor call in
  // DeleteRingThreadContext.
  auto* context = new (memory) RingThreadContext{};
  context->handleIndex = handleIndex;
  // Relaxed is enough because no other thread knows the context yet.
  context->state.store(kCtxRunning, std::memory_order_relaxed);
  return context;
}

// Frees the context alone; the event and the request buffer it points to stay with the caller.
// Null is accepted because OpenRing also comes here when the allocation failed.
void DeleteRingThreadContext(RingThreadContext* context) {
  if (context == nullptr) return;
  context->~RingThreadContext();
  platform::HeapFree(context);
}

void FillRingInfo(const FileInstance& f, RingInfo* info) {
  // Leaves the functions of the other direction null, as only one branch below fills its set.
  std::memset(info, 0, sizeof(*info));
  SetFormatPart(info, f.formatInfo);
  info->ringAddress = f.memInfo.address;
  info->ringSize = f.memInfo.size;
  const ComProvider* com = f.comProvider;
  // The application gets the side opposite to the worker: on a write ring it adds buffers, which
  // WriteWorker then takes with ComGetBuffer.
  if ((f.flags & KVX_WR) != 0) {
    info->reset = com->Reset;
    info->addBuffer = com->AddBuffer;
    info->setRingPosition = com->SetRingPosition;
  } else {
    info->getBuffer = com->GetBuffer;
    info->releaseBuffer = com->ReleaseBuffer;
  }
  info->getPending = com->GetPending;
  for (uint32_t i = 0; i < KVX_MAX_STREAMS; ++i) info->comInstance[i] = f.comInstance[i];
}

// ---------------------------------------------------------------------------
// Ring file instance
// ---------------------------------------------------------------------------

namespace {

// Undoes a partly built ring file instance and frees the record.
void UnwindRingInstance(uint32_t index) {
  FileInstance& f = FIArr[index];
  // Can run after any failed step of OpenRingInstance, because a word that is still 0 marks a part
  // that was not opened.
  if (f.ioInstance != 0 || f.formatInstance != 0 || f.adaptor != 0) {
    ReleaseFilePair(f.ioProvider, f.formatProvider, f.ioInstance, f.formatInstance, f.adaptor);
  }
  f.ioInstance = 0;
  f.adaptor = 0;
  f.formatInstance = 0;
  // COM instances go before the memory, since they were opened on its address.
  CloseComInstances(f, KVX_MAX_STREAMS);
  // Closed directly rather than through ReleaseRingMemory: no worker has run on this record, so no
  // asynchronous transfer can be using the memory.
  if (f.memInstance != 0) MemClose(f.memProvider, f.memInstance);
  f.memInstance = 0;
  FreeFileInstance(index);
}

}  // namespace

// Builds the record step by step: file pair, provider infos, size limits, memory, layout, COM
// instances. A failure after the record is allocated goes through UnwindRingInstance. The result
// is index + 1, so that 0 can mean failure.
uint32_t OpenRingInstance(const wchar_t* path, uint32_t flags, uint32_t ringSize,
                          const FormatProvider* format, const IoProvider* io,
                          const MemProvider* mem, const ComProvider* com,
                          const RingOptions* options, RingInfo* info) {
  const int32_t slot = AllocFileInstance();
  if (slot < 0 || static_cast<uint32_t>(slot) >= kMaxFileInstances) return 0;
  const uint32_t index = static_cast<uint32_t>(slot);
  FileInstance& f = FIArr[index];

  // Asynchronous IO follows what the worker that will run needs: the write
  // worker calls WriteAsync, the read worker ReadAsync.
  uint32_t ringFlags = flags & ~KVX_ASY;
  const bool writing = (flags & KVX_WR) != 0;
  if (writing ? HasIoWriteAsync(io) : HasIoReadAsync(io)) ringFlags |= KVX_ASY;

  // Stored before the first provider is opened, because the unwinding reads the providers from the
  // record.
  f.ioProvider = io;
  f.memProvider = mem;
  f.comProvider = com;
  f.formatProvider = format;
  f.flags = ringFlags;
  f.lastError.store(0, std::memory_order_relaxed);
  // Marks that no write request is running, the state DrainWriteRing looks for.
  f.emptyPolls.store(kNoWriteRequest, std::memory_order_relaxed);
  f.nowrapExtra = 0;

  if (OpenFilePair(1, path, ringFlags, io, format, options->ioOption, options->formatOption,
                   &f.ioInstance, &f.formatInstance, &f.adaptor, &f.adaptorTable) == 0) {
    UnwindRingInstance(index);
    return 0;
  }
  if (IoGetInfo(io, f.ioInstance, &f.ioInfo) != 0 ||
      FormatGetInfo(format, f.formatInstance, &f.formatInfo) != 0) {
    wPrintf(kLogModule, 1, L"KVX: ring open failed: a provider's GetInfo failed\n\r");
    UnwindRingInstance(index);
    return 0;
  }
  // The loop below indexes comInstance and streamInfo by stream, so the count is bounded before it
  // is used.
  if (f.formatInfo.streamCount > KVX_MAX_STREAMS) {
    wPrintf(kLogModule, 1, L"KVX: too many streams (%ld) in file\n\r", f.formatInfo.streamCount);
    UnwindRingInstance(index);
    return 0;
  }
  // May be 0. The no-wrap area is then empty and the three-object limits pass, while ComEntries
  // counts with kDefaultObjectSize.
  const uint32_t objectSize = f.formatInfo.objectSize;
  // The layout's limits are checked before any memory is asked for: a file
  // that claims huge objects must not make the ring map gigabytes first.
  if (!RingCanHold(ringSize, objectSize, f.ioInfo.ioBoundary)) {
    UnwindRingInstance(index);
    return 0;
  }
  uint64_t nowrap = 0;
  if ((ringFlags & KVX_NOW) != 0) nowrap = NowrapBytes(objectSize, f.ioInfo.ioBoundary);
  // When nowrap does not fit 32 bits, the sum below does not either and no memory is opened, so
  // the 0 reaches nothing but the failure message.
  f.nowrapExtra = nowrap <= UINT32_MAX ? static_cast<uint32_t>(nowrap) : 0;

  // Summed in 64 bits: 0xFFFF0000 + 0x20000 would wrap to 0x10000 in 32 bits and ask for far too
  // little memory.
  const uint64_t requested = static_cast<uint64_t>(ringSize) + nowrap;
  if (requested <= UINT32_MAX) {
    f.memInstance = MemOpen(mem, static_cast<uint32_t>(requested), options->memOption);
  }
  // Still 0 either because the sum was too large or because MemOpen failed; both end in the same
  // message.
  if (f.memInstance == 0) {
    wPrintf(kLogModule, 1, L"KVX: MEM provider '%s' OPEN (%ld + %ld nowrap) failed\n\r",
            NameOf(mem).text, ringSize, f.nowrapExtra);
    UnwindRingInstance(index);
    return 0;
  }
  // Fetches the address and size the provider really gave; LayoutRing then narrows them in place
  // to the usable ring.
  MemGetInfo(mem, f.memInstance, &f.memInfo);
  if (!LayoutRing(&f.memInfo, f.nowrapExtra, f.ioInfo, objectSize, &f.ringGranule,
                  &f.memBoundary)) {
    UnwindRingInstance(index);
    return 0;
  }
  // Comes after the layout, so the MEM provider learns the aligned region and not the one it
  // handed out.
  MemSetRegion(mem, f.memInstance, f.memInfo.address, f.memInfo.size, f.memInfo.boundary);

  // Counted from the laid-out size, which can be smaller than the ringSize asked for.
  const uint32_t entries = ComEntries(f.memInfo.size, objectSize);
  for (uint32_t i = 0; i < f.formatInfo.streamCount; ++i) {
    f.comInstance[i] = ComOpen(com, entries, f.memInfo.address, f.memInfo.size, f.memInfo.boundary,
                               options->comOption);
    if (f.comInstance[i] == 0) {
      wPrintf(kLogModule, 1, L"KVX: COM provider '%s' OPEN %ld failed\n\r", NameOf(com).text,
              entries);
      UnwindRingInstance(index);
      return 0;
    }
    ComGetStreamInfo(com, f.comInstance[i], f.streamInfo[i]);
  }
  // Needs the final memory layout and all COM instances, so it follows the last step that can fail
  // here.
  FillRingInfo(f, info);
  // Publishes the whole record to the ring thread and the display.
  f.open.store(1, std::memory_order_release);
  return index + 1;
}

int32_t CloseRingInstance(uint32_t number) {
  // A number of 0 wraps to 0xFFFFFFFF and is refused by the range check.
  const uint32_t index = number - 1;
  if (index >= kMaxFileInstances) return KVX_ERR_RANGE;
  FileInstance& f = FIArr[index];
  if (f.open.load(std::memory_order_acquire) == 0) return KVX_ERR_NOT_OPEN;
  if (f.formatInstance != 0) DbResyncPosition(f.adaptor);
  // The status is kept and not acted on at once, so that a failed file pair close still releases
  // COM instances, memory and record.
  const int32_t closeStatus = ReleaseInstancePair(f);
  CloseComInstances(f, f.formatInfo.streamCount);
  ReleaseRingMemory(index);
  // Cleared before the record is freed, so that the slot is not handed out while it still reads as
  // open.
  f.open.store(0, std::memory_order_release);
  FreeFileInstance(index);
  // A failed close of the file pair (a write ring's index, a failure the IO
  // provider held) is the ring close's failure.
  return closeStatus != KVX_OK ? KVX_ERR_FAILED : KVX_OK;
}

// ---------------------------------------------------------------------------
// KVX_OpenRing
// ---------------------------------------------------------------------------

KVX_HANDLE OpenRing(const wchar_t* path, uint32_t flags, uint32_t ringSize,
                    const ProviderId* formatId, const ProviderId* ioId, const ProviderId* memId,
                    const ProviderId* comId, RingInfo* info, const RingOptions* options) {
  KVX_LOCK(csecFuncs);
  // Refused before a handle is allocated, so there is nothing to undo.
  if (path == nullptr || info == nullptr || (flags & KVX_DEL) != 0) return 0;
  if ((flags & KVX_WR) != 0) CacheKick(path);
  const int32_t slot = AllocHandle();
  if (slot < 0 || static_cast<uint32_t>(slot) >= kMaxHandles) return 0;
  const uint32_t index = static_cast<uint32_t>(slot);
  HandleEntry& h = handles[index];
  InitLibrary(1);

  RingOptions opts = options != nullptr ? *options : RingOptions{};
  // NotifyOpen receives pointers to local copies of flags, ids and options. Any change it makes
  // applies to this open, which is why h.flags is set afterwards, and leaves the caller's data
  // alone.
  ProviderId ids[4] = {*formatId, *ioId, *memId, *comId};
  NotifyOpen(path, &flags, ids, &opts);

  // The entry may hold values of an earlier open. The unwind code reads fileInstance,
  // requestBuffer and ringEvent, so they are reset before the first goto.
  h.thread = nullptr;
  h.priority = 0;
  h.fileInstance.store(0, std::memory_order_relaxed);
  h.requestBuffer = nullptr;
  h.ringEvent = 0;
  h.doneEvent.store(0, std::memory_order_relaxed);
  h.request.store(0, std::memory_order_relaxed);
  h.kind = kKindRing;
  h.flags = flags;
  GetExtension(path, h.extension, kExtensionChars);

  // Declared ahead of the first goto, since C++ does not allow a jump past an initialised variable
  // into its scope.
  RingThreadContext* context = nullptr;
  OpenProviders p;
  if (!FindOpenProviders(&ids[0], &ids[1], &ids[2], &ids[3], &p)) goto unwind;

  h.ringEvent = platform::EventCreate(false);
  if (h.ringEvent == 0) {
    wPrintf(kLogModule, 0, L"KVX: internal error 1\n\r");
    goto unwind;
  }
  h.requestSize = FormatRequestSize(p.format);
  // Asks for at least one byte, so that a null result means failure even when the provider needs
  // no request data.
  h.requestBuffer = platform::HeapAlloc(h.requestSize != 0 ? h.requestSize : 1);
  if (h.requestBuffer == nullptr) {
    wPrintf(kLogModule, 0, L"KVX: internal error 2\n\r");
    goto unwind;
  }
  h.fileInstance.store(
      OpenRingInstance(path, flags, ringSize, p.format, p.io, p.mem, p.com, &opts, info),
      std::memory_order_relaxed);
  if (h.fileInstance.load(std::memory_order_relaxed) == 0) goto unwind;
  // Gives the file instance the same event the ring thread sleeps on.
  FIArr[h.fileInstance.load(std::memory_order_relaxed) - 1].wakeEvent = h.ringEvent;

  // Must be 0 before the thread starts: a value left from an earlier open would end the thread at
  // its first wake-up.
  h.stopFlag.store(0, std::memory_order_relaxed);
  h.request.store(0, std::memory_order_relaxed);
  context = NewRingThreadContext(index);
  if (context != nullptr) {
    context->fileInstance = h.fileInstance.load(std::memory_order_relaxed);
    context->ringEvent = h.ringEvent;
    context->requestBuffer = h.requestBuffer;
    // Thread creation publishes every field written so far to the thread.
    h.thread = platform::ThreadStart(RingThread, context, &h.threadId);
  }
  // Covers a failed context allocation too, because h.thread has been null since the reset above.
  if (h.thread == nullptr) {
    wPrintf(kLogModule, 0, L"KVX: thread creation failed\n\r");
    DeleteRingThreadContext(context);
    goto unwind;
  }
  // The thread may already be running, but it waits for the ring event first and does not use
  // these three words.
  ringContexts[index] = context;
  ringSerial[index] = NextRingSerial();
  abortsWaiting[index] = 0;
  // Set last, with release, so that whoever sees the handle open with an acquire load also sees
  // its fields complete.
  h.open.store(1, std::memory_order_release);
  ListOpen(index + 1, path);
  return index + 1;

unwind:
  if (h.fileInstance.load(std::memory_order_relaxed) != 0) {
    // The file instance goes first, while the event its wakeEvent names still exists; the handle
    // is freed last, once nothing in the entry is needed.
    CloseRingInstance(h.fileInstance.load(std::memory_order_relaxed));
    h.fileInstance.store(0, std::memory_order_relaxed);
  }
  platform::HeapFree(h.requestBuffer);
  h.requestBuffer = nullptr;
  if (h.ringEvent != 0) platform::EventClose(h.ringEvent);
  h.ringEvent = 0;
  FreeHandle(index);
  return 0;
}

}  // namespace kvx
