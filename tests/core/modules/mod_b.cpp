// mod_b.kvx - a test module without "KVX_GetSet": the library frees it
// right after loading it.
#include "modlog.h"

namespace {

__attribute__((constructor)) void Loaded() { ModLog("b ctor"); }
__attribute__((destructor)) void Unloaded() { ModLog("b dtor"); }

}  // namespace

extern "C" __attribute__((visibility("default"))) int NotTheEntry() { return 0; }
