// lifecycle.h - start and stop of the library: plug-in modules, the
// low-priority gate, the idle thread that ages the open-file cache, and at
// the stop the handles still open. Declared here, beside the core, so that
// every open call can start the library on demand; implemented at the top in
// api/lifecycle.cpp, the one place that knows every subsystem it starts and
// stops. InitLibrary and ExitLibrary run under csecFuncs (the unload stop
// excepted).
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

// Starts the library (counts one initialisation).
void InitLibrary(uint32_t onDemand);
// Undoes one initialisation; the last one stops the library.
void ExitLibrary();
int32_t Initialize();
int32_t Shutdown();
// Initialisations not yet matched by a stop (csecFuncs).
uint32_t InitCount();
// Ring threads and multi-file loaders that outlived their close may still
// call into providers: while any exists, the stop leaves the plug-in modules
// loaded (and registered); the last one to end unloads them if the library
// is stopped by then, else the next start goes on with them. A close that
// gives up on its thread calls LateThreadStarted, the thread calls
// LateThreadEnded once it has released its ring. Both under csecFuncs.
void LateThreadStarted();
void LateThreadEnded();

// The waits of a close (a write ring's drain, the end of a ring thread or
// loader, up to 10 s each) run without csecFuncs, so that calls on other
// handles go on meanwhile. The close marks its handle closed first (open 0,
// the entry still reserved, so no open takes it): calls on it meanwhile find
// it closed (-3). Constructed under csecFuncs, it gives up the calling
// thread's hold for its scope and takes it again at the end; a thread that
// does not hold csecFuncs (the stop at library unload) keeps going without
// it. The last KVX_Shutdown waits until no close is inside one.
class CloseWaitUnlocked {
 public:
  CloseWaitUnlocked();
  ~CloseWaitUnlocked();
  CloseWaitUnlocked(const CloseWaitUnlocked&) = delete;
  CloseWaitUnlocked& operator=(const CloseWaitUnlocked&) = delete;

 private:
  bool held_;
};
// Directory of the library's own file, with its trailing separator.
const wchar_t* ModuleDirectory();
// KVX_GetModuleInfo and KVX_GetModuleProvider: the loaded modules, in load
// order, and the providers each registered. Take csecFuncs.
int32_t GetModuleInfo(uint32_t index, KvxModuleInfo* info);
int32_t GetModuleProvider(uint32_t module, uint32_t provider, KvxModuleProvider* info);

}  // namespace kvx
