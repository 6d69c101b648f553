// lifecycle.cpp - start and stop of the library: the directory it was loaded
// from, the initialisation count, the plug-in modules ("*.kvx" of the plug-in
// folders, core/plugin_search.h), the "KVX_LOW_PRIO" event and the idle thread that ages the
// open-file cache. InitLibrary and ExitLibrary run under csecFuncs; only the
// stop at library unload runs without it.
#include "core/lifecycle.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "api/dispatch.h"
#include "core/common.h"
#include "core/locks.h"
#include "core/lowprio.h"
#include "core/plugin_search.h"
#include "core/registry.h"
#include "core/stopwaits.h"
#include "files/cache.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "korvex.h"

namespace kvx {

namespace {

constexpr uint32_t kIdlePeriodMs = 1000;
constexpr uint32_t kModuleListGrowBy = 100;
constexpr uint32_t kProviderKinds = 4;

// One loaded plug-in module, held by value in the module list.
struct ModuleEntry {
  platform::Module module;
  KVX_GETSETPROC getSet;
};
static_assert(sizeof(void*) != 4 || sizeof(ModuleEntry) == 8, "ModuleEntry is 8 bytes on 32-bit");

// Directory of the library's own file with its trailing separator; written
// once at load, read afterwards.
wchar_t moduleDirectory[platform::kPathMax];

// Initialisations not yet matched by a stop. csecFuncs (the unload stop
// excepted, which runs when no host call can be made any more).
uint32_t initCount;

// One idle thread's own stop flag and wake event. The thread and the stop
// that started it each hold it; the one that lets go last frees it. A thread
// the stop gave up waiting for thus still finds its own flag set when it
// runs again, whatever later starts and stops do.
struct IdleRecord {
  std::atomic<uint32_t> stop{0};
  platform::Event wake = 0;          // 0: the thread sleeps its period instead
  std::atomic<uint32_t> holders{2};  // the thread and the library
};

// The running idle thread and its record. Written by start and stop only
// (csecFuncs).
platform::Thread* idleThread;
IdleRecord* idleRecord;

// Which module filled which provider slot during its KVX_MODULE_LOAD call,
// so that slots it leaves registered can be cleared before its code goes.
// csecFuncs, like the module list.
platform::Module slotOwner[kProviderKinds][kProviderSlots];

// What hosts learn of a loaded module (KVX_GetModuleInfo): entry i belongs
// to entry i of the module list. csecFuncs, like the list.
struct ModuleDetail {
  std::wstring path;    // absolute path it was loaded from
  std::string version;  // its KVX_ModuleVersion text, or empty
};
// Built at first use and never destroyed, so that the unload stop, which
// runs after the static destructors, still finds it.
std::vector<ModuleDetail>& ModuleDetails() {
  static auto* details = new std::vector<ModuleDetail>();
  return *details;
}

constexpr char kModuleVersionEntry[] = "KVX_ModuleVersion";
constexpr const wchar_t* kKindNames[kProviderKinds] = {L"COM", L"MEM", L"IO", L"FORMAT"};
constexpr uint32_t kKindRegisterCodes[kProviderKinds] = {KVX_REG_COM, KVX_REG_MEM, KVX_REG_IO,
                                                         KVX_REG_FORMAT};

// The module list lives from library load to unload. It is built in place at
// load and torn down by the unload stop, so its lifetime does not depend on
// the order in which the system runs static destructors. csecFuncs.
alignas(CList) unsigned char moduleListStorage[sizeof(CList)];
CList* moduleList;

// Threads that outlived their close (see LateThreadStarted), and whether a
// stop left the modules loaded for them. csecFuncs.
uint32_t lateThreads;
bool unloadDeferred;

// Closes inside a CloseWaitUnlocked scope. csecFuncs.
uint32_t closesWaiting;

ProviderKind KindOf(uint32_t k) { return static_cast<ProviderKind>(k); }

void ReleaseIdleRecord(IdleRecord* record) {
  // acq_rel: the other holder's last use comes before the free.
  if (record->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (record->wake != 0) platform::EventClose(record->wake);
  delete record;
}

uint32_t IdleThread(void* parameter) {
  auto* record = static_cast<IdleRecord*>(parameter);
  // Relaxed: the flag orders nothing; the thread only has to see it in time.
  while (record->stop.load(std::memory_order_relaxed) == 0) {
    if (record->wake != 0) {
      platform::EventWait(record->wake, kIdlePeriodMs);
    } else {
      platform::SleepMs(kIdlePeriodMs);
    }
    if (record->stop.load(std::memory_order_relaxed) != 0) break;
    CacheFlush(kCacheMaxAgeMs);
  }
  ReleaseIdleRecord(record);
  return 0;
}

void StartIdleThread() {
  if (idleThread != nullptr) return;
  auto* record = new (std::nothrow) IdleRecord;
  if (record != nullptr) {
    record->wake = platform::EventCreate(false);
    idleThread = platform::ThreadStart(&IdleThread, record, nullptr);
  }
  if (idleThread == nullptr) {
    if (record != nullptr && record->wake != 0) platform::EventClose(record->wake);
    delete record;
    wPrintf(kLogModule, 0, L"KVX: failed to create idle thread\n");
    return;
  }
  idleRecord = record;
  platform::ThreadSetPriority(idleThread, KVX_PRIORITY_IDLE);
}

void StopIdleThread() {
  if (idleThread == nullptr) return;
  idleRecord->stop.store(1, std::memory_order_relaxed);
  // At idle priority on a busy processor the thread might not run within the
  // wait: it gets a normal one to end.
  platform::ThreadSetPriority(idleThread, KVX_PRIORITY_NORMAL);
  if (idleRecord->wake != 0) platform::EventSet(idleRecord->wake);
  platform::ThreadJoin(idleThread, IdleStopWaitMs());
  // A thread that did not end keeps its record (flag and event) and frees it
  // when it ends.
  platform::ThreadClose(idleThread);
  idleThread = nullptr;
  ReleaseIdleRecord(idleRecord);
  idleRecord = nullptr;
}

void LoadModule(const wchar_t* path) {
  wPrintf(kLogModule, 7, L"KVX: Load '%s'\n\r", path);
  platform::Module module = platform::ModuleLoad(path);
  if (module == nullptr) {
    wPrintf(kLogModule, 1, L"KVX: Failed to load '%s'\n\r", path);
    return;
  }
  void* entry = platform::ModuleSymbol(module, "KVX_GetSet");
  if (entry == nullptr) {
    wPrintf(kLogModule, 1, L"KVX: Failed to locate KVX_GetSet in module '%s'\n\r", path);
    platform::ModuleFree(module);
    return;
  }
  ModuleDetail detail;
  bool recorded = true;
  try {
    detail.path = path;
    if (void* version = platform::ModuleSymbol(module, kModuleVersionEntry)) {
      const char* text = reinterpret_cast<KVX_MODULEVERSIONPROC>(version)();
      if (text != nullptr)
        detail.version = std::string(text).substr(0, KVX_MODULE_VERSION_CHARS - 1);
    }
    ModuleDetails().reserve(ModuleDetails().size() + 1);
  } catch (const std::bad_alloc&) {
    recorded = false;  // refused below like a full list
  }
  ModuleEntry record{module, reinterpret_cast<KVX_GETSETPROC>(entry)};
  if (moduleList == nullptr || !recorded ||
      moduleList->AppendEntry(&record) == CList::kInvalidIndex) {
    wPrintf(kLogModule, 0, L"KVX: Failed to add '%s' to internal list\n\r", path);
    platform::ModuleFree(module);
    return;
  }
  ModuleDetails().push_back(std::move(detail));
}

// Loads the "*.kvx" modules of every plug-in folder, in folder order and by
// name within a folder; a file met again under another path (a link, a
// folder named twice) is loaded once, at its first place.
void ScanModules() {
  if (moduleDirectory[0] == 0) return;  // the library's own path was refused at load
  std::vector<std::wstring> loaded;     // canonical paths of the modules of this scan
  for (const std::wstring& directory : PluginFolders(moduleDirectory)) {
    for (const std::wstring& name : platform::ListDirectory(directory.c_str(), L"*.kvx")) {
      std::wstring path = directory + name;
      if (path.size() >= platform::kPathMax) {
        wPrintf(kLogModule, 1, L"KVX: module path too long, skipped '%s'\n\r", name.c_str());
        continue;
      }
      const std::wstring canonical = platform::CanonicalPath(path.c_str());
      if (!canonical.empty() && canonical.size() < platform::kPathMax) path = canonical;
      bool seen = false;
      for (const std::wstring& p : loaded) seen = seen || p == path;
      if (seen) continue;
      loaded.push_back(path);
      LoadModule(path.c_str());
    }
  }
}

// Whether slot s of kind k has the identifier of an earlier taken slot, which
// every lookup finds first.
bool Shadowed(uint32_t k, uint32_t s, ProviderId* id, wchar_t* name) {
  if (!ProviderSlotIdentity(KindOf(k), s, id, name)) return false;
  for (uint32_t e = 0; e < s; ++e) {
    ProviderId other;
    wchar_t otherName[KVX_PROVIDER_NAME_CHARS + 1];
    if (ProviderSlotIdentity(KindOf(k), e, &other, otherName) &&
        std::memcmp(&other, id, sizeof other) == 0)
      return true;
  }
  return false;
}

// A module's provider that another provider of its kind shadows: the
// registry keeps both, the first registered wins, and the host learns why.
void ReportShadowed(uint32_t k, uint32_t s, const std::wstring& modulePath) {
  ProviderId id;
  wchar_t name[KVX_PROVIDER_NAME_CHARS + 1];
  if (!Shadowed(k, s, &id, name)) return;
  wPrintf(kLogModule, 1,
          L"KVX: %s provider '%s' of '%s' has the identifier of one registered before; "
          L"the first registered is used\n\r",
          kKindNames[k], name, modulePath.c_str());
}

// Tells every module of the list to register, noting the provider slots
// each one fills.
void RegisterModules() {
  if (moduleList == nullptr) return;
  const uint32_t n = moduleList->GetNrOfEntries();
  for (uint32_t i = 0; i < n; ++i) {
    const ModuleEntry entry = *static_cast<ModuleEntry*>(moduleList->GetEntry(i));
    if (entry.getSet == nullptr) continue;
    bool before[kProviderKinds][kProviderSlots];
    for (uint32_t k = 0; k < kProviderKinds; ++k)
      for (uint32_t s = 0; s < kProviderSlots; ++s) before[k][s] = ProviderSlotUsed(KindOf(k), s);
    entry.getSet(KVX_MODULE_LOAD, reinterpret_cast<uintptr_t>(&ServiceProc));
    for (uint32_t k = 0; k < kProviderKinds; ++k)
      for (uint32_t s = 0; s < kProviderSlots; ++s)
        if (!before[k][s] && ProviderSlotUsed(KindOf(k), s)) {
          slotOwner[k][s] = entry.module;
          ReportShadowed(k, s,
                         (i < ModuleDetails().size() ? ModuleDetails()[i].path : std::wstring()));
        }
  }
}

// Clears the provider slots that module filled at its registration and left
// registered, so that no lookup hands out a record whose code is gone.
void ClearLeftoverSlots(platform::Module module) {
  if (module == nullptr) return;
  int32_t cleared = 0;
  for (uint32_t k = 0; k < kProviderKinds; ++k) {
    for (uint32_t s = 0; s < kProviderSlots; ++s) {
      if (slotOwner[k][s] != module) continue;
      slotOwner[k][s] = nullptr;
      if (ProviderSlotUsed(KindOf(k), s)) {
        ProviderSlotClear(KindOf(k), s);
        ++cleared;
      }
    }
  }
  if (cleared != 0)
    wPrintf(kLogModule, 1, L"KVX: cleared %ld provider(s) a module left registered\n\r", cleared);
}

// Tells each module to unregister and frees it, in load order.
void UnloadModules() {
  if (moduleList == nullptr) return;
  while (moduleList->GetNrOfEntries() != 0) {
    const ModuleEntry entry = *static_cast<ModuleEntry*>(moduleList->GetEntry(0));
    if (entry.getSet != nullptr) entry.getSet(KVX_MODULE_UNLOAD, 0);
    ClearLeftoverSlots(entry.module);
    if (entry.module != nullptr) platform::ModuleFree(entry.module);
    moduleList->DelEntry(0);
    if (!ModuleDetails().empty()) ModuleDetails().erase(ModuleDetails().begin());
  }
}

// Closes every handle still open, as KVX_Close does, so that no ring thread
// or loader runs on into provider code that the stop unloads.
void CloseOpenHandles() {
  for (uint32_t i = 0; i < kMaxHandles; ++i) {
    if (handles[i].open.load(std::memory_order_acquire) != 0) CloseHandleEntry(i, i + 1);
  }
}

// Process attach: records the library's directory.
void AttachLibrary() {
  moduleList = new (moduleListStorage) CList(sizeof(ModuleEntry), kModuleListGrowBy);
  const std::wstring self = platform::SelfModulePath();
  if (self.empty() || self.size() >= platform::kPathMax) {
    wPrintf(kLogModule, 1, L"KVX: library path unusable, no modules will be loaded\n\r");
    moduleDirectory[0] = 0;
    return;
  }
  self.copy(moduleDirectory, self.size());
  moduleDirectory[self.size()] = 0;
  // From the last character down to the second: end the text behind the
  // first separator met. A path without one (but in its first character)
  // stays whole.
  for (size_t i = self.size() - 1; i >= 1; --i) {
    if (moduleDirectory[i] == platform::kPathSeparator) {
      moduleDirectory[i + 1] = 0;
      break;
    }
  }
  wPrintf(kLogModule, 7, L"KVX: ExePath = '%s'\n\r", moduleDirectory);
}

// Process detach: a library still running is stopped completely.
void DetachLibrary() {
  if (initCount != 0) {
    wPrintf(kLogModule, 1, L"KVX: WARNING! DLL unload but init count = %ld\n",
            static_cast<int32_t>(initCount));
    initCount = 1;
    ExitLibrary();
  }
  if (moduleList != nullptr) {
    moduleList->~CList();
    moduleList = nullptr;
  }
}

// Load and unload of the library. The object is constructed after the
// library locks (init_priority 101 in state.cpp) and therefore destroyed
// before them, both when the host unloads the library and at process exit,
// where the system runs static destructors before the ELF destructor
// functions; the unload stop still has its locks.
struct LibraryLoadHook {
  LibraryLoadHook() { AttachLibrary(); }
  ~LibraryLoadHook() { DetachLibrary(); }
};
__attribute__((init_priority(102))) LibraryLoadHook libraryLoadHook;

}  // namespace

void InitLibrary(uint32_t onDemand) {
  if (onDemand != 0 && initCount != 0) return;
  ++initCount;
  if (initCount != 1) return;
  LowPrioOpen();
  if (unloadDeferred) {
    // The last stop kept the modules loaded and registered: they serve on.
    unloadDeferred = false;
  } else {
    ScanModules();
    RegisterModules();
  }
  StartIdleThread();
}

void LateThreadStarted() { ++lateThreads; }

CloseWaitUnlocked::CloseWaitUnlocked() : held_(csecFuncs.IsHeldByCurrentThread()) {
  if (!held_) return;
  ++closesWaiting;
  csecFuncs.Unlock();
}

CloseWaitUnlocked::~CloseWaitUnlocked() {
  if (!held_) return;
  csecFuncs.Lock();
  --closesWaiting;
}

void LateThreadEnded() {
  if (lateThreads != 0) --lateThreads;
  if (lateThreads == 0 && unloadDeferred && initCount == 0) {
    unloadDeferred = false;
    UnloadModules();
  }
}

void ExitLibrary() {
  if (initCount == 0) return;
  --initCount;
  if (initCount != 0) return;
  CloseOpenHandles();
  StopIdleThread();
  CacheFlush(0);
  if (lateThreads != 0) {
    wPrintf(kLogModule, 1,
            L"KVX: %ld threads outlived their close: modules stay loaded until they end\n\r",
            lateThreads);
    unloadDeferred = true;
  } else {
    UnloadModules();
  }
  LowPrioClose();
}

int32_t Initialize() {
  KVX_LOCK(csecFuncs);
  InitLibrary(0);
  return KVX_OK;
}

int32_t Shutdown() {
  KVX_LOCK(csecFuncs);
  // The last stop closes what is left and unloads the modules: a close that
  // still waits for its ring's thread finishes first (each of its waits is
  // bounded).
  while (initCount == 1 && closesWaiting != 0) {
    csecFuncs.Unlock();
    platform::SleepMs(1);
    csecFuncs.Lock();
  }
  ExitLibrary();
  return KVX_OK;
}

uint32_t InitCount() { return initCount; }

const wchar_t* ModuleDirectory() { return moduleDirectory; }

int32_t GetModuleInfo(uint32_t index, KvxModuleInfo* info) {
  KVX_LOCK(csecFuncs);
  if (info == nullptr || moduleList == nullptr || index >= moduleList->GetNrOfEntries() ||
      index >= ModuleDetails().size())
    return KVX_ERR_RANGE;
  const ModuleEntry entry = *static_cast<ModuleEntry*>(moduleList->GetEntry(index));
  const ModuleDetail& detail = ModuleDetails()[index];
  *info = KvxModuleInfo{};
  detail.path.copy(info->path, KVX_MODULE_PATH_CHARS - 1);
  detail.version.copy(info->version, KVX_MODULE_VERSION_CHARS - 1);
  for (uint32_t k = 0; k < kProviderKinds; ++k)
    for (uint32_t s = 0; s < kProviderSlots; ++s)
      if (slotOwner[k][s] == entry.module && ProviderSlotUsed(KindOf(k), s)) ++info->providerCount;
  return KVX_OK;
}

int32_t GetModuleProvider(uint32_t module, uint32_t provider, KvxModuleProvider* info) {
  KVX_LOCK(csecFuncs);
  if (info == nullptr || moduleList == nullptr || module >= moduleList->GetNrOfEntries())
    return KVX_ERR_RANGE;
  const ModuleEntry entry = *static_cast<ModuleEntry*>(moduleList->GetEntry(module));
  uint32_t n = 0;
  for (uint32_t k = 0; k < kProviderKinds; ++k) {
    for (uint32_t s = 0; s < kProviderSlots; ++s) {
      if (slotOwner[k][s] != entry.module || !ProviderSlotUsed(KindOf(k), s)) continue;
      if (n++ != provider) continue;
      *info = KvxModuleProvider{};
      info->kind = kKindRegisterCodes[k];
      info->shadowed = Shadowed(k, s, &info->id, info->name) ? 1u : 0u;
      return KVX_OK;
    }
  }
  return KVX_ERR_RANGE;
}

}  // namespace kvx
