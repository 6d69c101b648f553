// lifecycle.h - start and stop of the library, plug-in modules, the idle
// thread. InitLibrary and ExitLibrary run under csecFuncs (the unload stop
// excepted).
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kvx {

// Starts the library (counts one initialisation).
void InitLibrary(uint32_t onDemand);
// Undoes one initialisation; the last one stops the library.
void ExitLibrary();
int32_t Initialize();
int32_t Shutdown();
// The "KVX_LOW_PRIO" event while the library runs, else null.
platform::NamedEvent* LowPrioEvent();
// Initialisations not yet matched by a stop (csecFuncs).
uint32_t InitCount();
// Directory of the library's own file, with its trailing separator.
const wchar_t* ModuleDirectory();

}  // namespace kvx
