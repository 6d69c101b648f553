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
// Directory of the library's own file, with its trailing separator.
const wchar_t* ModuleDirectory();
// KVX_GetModuleInfo and KVX_GetModuleProvider: the loaded modules, in load
// order, and the providers each registered. Take csecFuncs.
int32_t GetModuleInfo(uint32_t index, KvxModuleInfo* info);
int32_t GetModuleProvider(uint32_t module, uint32_t provider, KvxModuleProvider* info);

}  // namespace kvx
