// mod_c.kvx - a test module that registers a FORMAT provider and
// unregisters it at KVX_MODULE_UNLOAD, as modules should.
#include <cwchar>

#include "korvex.h"
#include "modlog.h"

namespace {

KVX_SERVICEPROC service = nullptr;

int32_t Close(KVX_INST) { return 0; }

// A FORMAT record needs Close to be accepted.
FormatProvider Record() {
  FormatProvider f{};
  f.id.data1 = 0xC0C0C0C0u;
  f.Close = Close;
  std::wcsncpy(f.name, L"mod-c-format", KVX_PROVIDER_NAME_CHARS - 1);
  return f;
}

__attribute__((constructor)) void Loaded() { ModLog("c ctor"); }
__attribute__((destructor)) void Unloaded() { ModLog("c dtor"); }

}  // namespace

extern "C" KVX_EXPORT int32_t KVX_GetSet(uint32_t code, uintptr_t argument) {
  if (code == KVX_MODULE_LOAD) {
    ModLog("c load");
    service = reinterpret_cast<KVX_SERVICEPROC>(argument);
    const FormatProvider f = Record();
    service(KVX_REG_FORMAT, &f, 0, 0);
  } else if (code == KVX_MODULE_UNLOAD) {
    ModLog("c unload");
    const FormatProvider f = Record();
    if (service != nullptr) service(KVX_UNREG_FORMAT, &f, 0, 0);
  }
  return 0;
}
