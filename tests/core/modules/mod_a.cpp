// mod_a.kvx - a test module that registers an IO provider and, on purpose,
// leaves it registered at KVX_MODULE_UNLOAD.
#include <cwchar>

#include "korvex.h"
#include "modlog.h"

namespace {

int32_t Close(KVX_INST) { return 0; }

__attribute__((constructor)) void Loaded() { ModLog("a ctor"); }
__attribute__((destructor)) void Unloaded() { ModLog("a dtor"); }

}  // namespace

extern "C" KVX_EXPORT int32_t KVX_GetSet(uint32_t code, uintptr_t argument) {
  if (code == KVX_MODULE_LOAD) {
    ModLog("a load");
    IoProvider io{};
    io.id.data1 = 0xA0A0A0A0u;
    std::wcsncpy(io.name, L"mod-a-io", KVX_PROVIDER_NAME_CHARS - 1);
    io.Close = Close;
    reinterpret_cast<KVX_SERVICEPROC>(argument)(KVX_REG_IO, &io, 0, 0);
  } else if (code == KVX_MODULE_UNLOAD) {
    ModLog("a unload");
  }
  return 0;
}
