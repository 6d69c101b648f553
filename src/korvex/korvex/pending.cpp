// pending.cpp - TEMPORARY: subsystems not built yet answer failure here so that
// the library links. Each subsystem removes its functions from this file as
// it lands; the file goes once it is empty.

#include "registry.h"
#include "notify.h"
#include "flags.h"
#include "kvx_db.h"
#include "lifecycle.h"
#include "cache.h"
#include "fileinst.h"
#include "handles.h"
#include "plainfile.h"
#include "objects.h"
#include "lowprio.h"
#include "ringstate.h"
#include "ring.h"
#include "moi.h"

namespace kvx {

// registry.h
int32_t ServiceProc(uint32_t /*code*/, const void* /*record*/, uintptr_t /*reserved1*/, uintptr_t /*reserved2*/) { return KVX_ERR_FAILED; }
const FormatProvider* FindFormatProvider(const ProviderId* /*id*/) { return nullptr; }
const IoProvider* FindIoProvider(const ProviderId* /*id*/) { return nullptr; }
const MemProvider* FindMemProvider(const ProviderId* /*id*/) { return nullptr; }
const ComProvider* FindComProvider(const ProviderId* /*id*/) { return nullptr; }
int32_t GetProvider(const ProviderId* /*formatId*/, const ProviderId* /*ioId*/, const ProviderId* /*memId*/, const ProviderId* /*comId*/, ProviderSet* /*providers*/, uintptr_t /*userValue*/) { return KVX_ERR_FAILED; }
bool ProviderSlotUsed(ProviderKind /*kind*/, uint32_t /*slot*/) { return false; }
void ProviderSlotClear(ProviderKind /*kind*/, uint32_t /*slot*/) {}
bool IsZeroPrefix(const ProviderId* /*id*/) { return false; }

// notify.h
int32_t RegisterNotify(NotifyProc /*callback*/, uintptr_t /*userValue*/, uint32_t /*remove*/) { return KVX_ERR_FAILED; }
void Notify(uint32_t /*code*/, uintptr_t /*payload*/) {}

// flags.h
const wchar_t* FlagText(uint32_t /*flags*/) { return nullptr; }

// kvx_db.h
int32_t DbOpen(uint32_t /*ringMode*/, uint32_t /*flags*/, const IoProvider* /*ioProvider*/, KVX_INST /*ioInstance*/, const IoProvider** /*providerRecord*/) { return KVX_ERR_FAILED; }
int32_t DbClose(uint32_t /*instance*/) { return KVX_ERR_FAILED; }
int32_t DbSetKeepPosition(uint32_t /*instance*/, uint32_t /*value*/) { return KVX_ERR_FAILED; }
int32_t DbResyncPosition(uint32_t /*instance*/) { return KVX_ERR_FAILED; }
int32_t DbGetInfo(uint32_t /*instance*/, IoInfo* /*info*/) { return KVX_ERR_FAILED; }
int32_t DbRead(uint32_t /*instance*/, void* /*buffer*/, uint32_t /*length*/) { return KVX_ERR_FAILED; }
int32_t DbWrite(uint32_t /*instance*/, const void* /*buffer*/, uint32_t /*length*/) { return KVX_ERR_FAILED; }
int32_t DbSeek(uint32_t /*instance*/, uint32_t /*positionLow*/, int32_t /*positionHigh*/) { return KVX_ERR_FAILED; }
int32_t DbGetPosition(uint32_t /*instance*/, uint32_t* /*positionLow*/, int32_t* /*positionHigh*/) { return KVX_ERR_FAILED; }

// lowprio.h
void ShowFillStates() {}

// ringstate.h
bool AsyInit(AsyRing* /*ring*/) { return false; }
uint32_t AsyAdd(AsyRing* /*ring*/, uint32_t /*ringOffset*/, uint32_t /*length*/) { return 0; }
void AsyCheck4Finished(AsyRing* /*ring*/, bool /*waitAll*/) {}
void AsyClose(AsyRing* /*ring*/) {}
bool AsyTryTake(platform::Event /*event*/) { return false; }
void HistoryInit(ReadHistory* /*history*/) {}
void HistoryAdd(ReadHistory* /*history*/, int64_t /*position*/, uint32_t /*length*/) {}
bool HistoryOverlaps(const ReadHistory* /*history*/, int64_t /*position*/, uint32_t /*length*/) { return false; }
void HeldSpan(uint32_t /*fileInstanceIndex*/, uint32_t /*ringPosition*/, uint32_t /*ringSize*/, uint32_t* /*oldestOffset*/, uint32_t* /*extent*/) {}
int64_t RequestEnd(uint32_t /*fileInstanceIndex*/, const void* /*request*/, uint32_t /*count*/) { return 0; }
uint32_t ChunkSize(uint32_t /*size*/, uint64_t /*granule*/) { return 0; }

// ring.h
KVX_HANDLE OpenRing(const wchar_t* /*path*/, uint32_t /*flags*/, uint32_t /*ringSize*/, const ProviderId* /*formatId*/, const ProviderId* /*ioId*/, const ProviderId* /*memId*/, const ProviderId* /*comId*/, RingInfo* /*info*/, const RingOptions* /*options*/) { return 0; }
uint32_t OpenRingInstance(const wchar_t* /*path*/, uint32_t /*flags*/, uint32_t /*ringSize*/, const FormatProvider* /*format*/, const IoProvider* /*io*/, const MemProvider* /*mem*/, const ComProvider* /*com*/, const RingOptions* /*options*/, RingInfo* /*info*/) { return 0; }
int32_t CloseRingInstance(uint32_t /*number*/) { return KVX_ERR_FAILED; }
int32_t CloseRing(uint32_t /*handleIndex*/) { return KVX_ERR_FAILED; }
uint32_t RingThread(void* /*handleIndex*/) { return 0; }
int32_t ReadWorker(uint32_t /*fileInstanceNumber*/, const void* /*request*/, uint32_t /*count*/, bool /*continuing*/, uint32_t* /*delivered*/) { return KVX_ERR_FAILED; }
int32_t ReadWorkerFrom(uint32_t /*fileInstanceNumber*/, const void* /*request*/, uint32_t /*firstFrame*/, uint32_t /*count*/, bool /*continuing*/, uint32_t* /*delivered*/) { return KVX_ERR_FAILED; }
int32_t WriteWorker(uint32_t /*fileInstanceNumber*/, const void* /*request*/, uint32_t /*count*/) { return KVX_ERR_FAILED; }
void DrainWriteRing(uint32_t /*handleIndex*/) {}
int32_t ReadRing(KVX_HANDLE /*handle*/, const void* /*request*/, uint32_t /*count*/, KVX_EVENT /*event*/) { return KVX_ERR_FAILED; }
int32_t WriteRing(KVX_HANDLE /*handle*/, const void* /*request*/, uint32_t /*count*/, KVX_EVENT /*event*/) { return KVX_ERR_FAILED; }
int32_t SetRingPriority(KVX_HANDLE /*handle*/, int32_t /*priority*/) { return KVX_ERR_FAILED; }
int32_t GetRingLastError(KVX_HANDLE /*handle*/) { return KVX_ERR_FAILED; }
int32_t Drop(KVX_HANDLE /*handle*/) { return KVX_ERR_FAILED; }
int32_t Abort(KVX_HANDLE /*handle*/) { return KVX_ERR_FAILED; }
int32_t SetAbortRequest(uint32_t /*fileInstanceNumber*/, uint32_t /*value*/) { return KVX_ERR_FAILED; }

// moi.h

}  // namespace kvx
