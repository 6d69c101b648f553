// lifecycle.cpp - start and stop of the library: the directory it was loaded
// from, the initialisation count, the plug-in modules ("*.kvx" beside the
// library), the "KVX_LOW_PRIO" event and the idle thread that ages the
// open-file cache. InitLibrary and ExitLibrary run under csecFuncs; only the
// stop at library unload runs without it.
#include "core/lifecycle.h"

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "api/dispatch.h"
#include "core/common.h"
#include "core/locks.h"
#include "core/lowprio.h"
#include "core/registry.h"
#include "files/cache.h"
#include "files/fileinst.h"
#include "files/handles.h"
#include "korvex.h"

namespace kvx {

namespace {

constexpr uint32_t kIdlePeriodMs = 1000;
constexpr uint32_t kIdleStopTimeoutMs = 2000;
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

// The idle thread and what stops it. idleThread and idleWake are written by
// start and stop only (csecFuncs); idleStop is read by the idle thread.
platform::Thread* idleThread;
platform::Event idleWake;
std::atomic<uint32_t> idleStop{0};

// Which module filled which provider slot during its KVX_MODULE_LOAD call,
// so that slots it leaves registered can be cleared before its code goes.
// csecFuncs, like the module list.
platform::Module slotOwner[kProviderKinds][kProviderSlots];

// The module list lives from library load to unload. It is built in place at
// load and torn down by the unload stop, so its lifetime does not depend on
// the order in which the system runs static destructors. csecFuncs.
alignas(CList) unsigned char moduleListStorage[sizeof(CList)];
CList* moduleList;

// Threads that outlived their close (see LateThreadStarted), and whether a
// stop left the modules loaded for them. csecFuncs.
uint32_t lateThreads;
bool unloadDeferred;

ProviderKind KindOf(uint32_t k) { return static_cast<ProviderKind>(k); }

uint32_t IdleThread(void* /*parameter*/) {
  // Relaxed: the flag orders nothing; the thread only has to see it in time.
  while (idleStop.load(std::memory_order_relaxed) == 0) {
    if (idleWake != 0) {
      platform::EventWait(idleWake, kIdlePeriodMs);
    } else {
      platform::SleepMs(kIdlePeriodMs);
    }
    if (idleStop.load(std::memory_order_relaxed) != 0) break;
    CacheFlush(kCacheMaxAgeMs);
  }
  return 0;
}

void StartIdleThread() {
  if (idleThread != nullptr) return;
  idleStop.store(0, std::memory_order_relaxed);
  if (idleWake == 0) idleWake = platform::EventCreate(false);
  idleThread = platform::ThreadStart(&IdleThread, nullptr, nullptr);
  if (idleThread == nullptr) {
    wPrintf(kLogModule, 0, L"KVX: failed to create idle thread\n");
    return;
  }
  platform::ThreadSetPriority(idleThread, KVX_PRIORITY_IDLE);
}

void StopIdleThread() {
  if (idleThread == nullptr) return;
  idleStop.store(1, std::memory_order_relaxed);
  if (idleWake != 0) platform::EventSet(idleWake);
  const bool ended = platform::ThreadJoin(idleThread, kIdleStopTimeoutMs);
  platform::ThreadClose(idleThread);
  idleThread = nullptr;
  // A thread that did not end may still wait on the wake event: keep it.
  if (ended && idleWake != 0) {
    platform::EventClose(idleWake);
    idleWake = 0;
  }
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
  ModuleEntry record{module, reinterpret_cast<KVX_GETSETPROC>(entry)};
  if (moduleList == nullptr || moduleList->AppendEntry(&record) == CList::kInvalidIndex) {
    wPrintf(kLogModule, 0, L"KVX: Failed to add '%s' to internal list\n\r", path);
    platform::ModuleFree(module);
  }
}

void ScanModules() {
  if (moduleDirectory[0] == 0) return;  // the library's own path was refused at load
  const std::vector<std::wstring> names = platform::ListDirectory(moduleDirectory, L"*.kvx");
  const std::wstring directory(moduleDirectory);
  for (const std::wstring& name : names) {
    const std::wstring path = directory + name;
    if (path.size() >= platform::kPathMax) {
      wPrintf(kLogModule, 1, L"KVX: module path too long, skipped '%s'\n\r", name.c_str());
      continue;
    }
    LoadModule(path.c_str());
  }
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
        if (!before[k][s] && ProviderSlotUsed(KindOf(k), s)) slotOwner[k][s] = entry.module;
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
  ExitLibrary();
  return KVX_OK;
}

uint32_t InitCount() { return initCount; }

const wchar_t* ModuleDirectory() { return moduleDirectory; }

}  // namespace kvx
