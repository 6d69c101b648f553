// module_entry.h - the "KVX_GetSet" entry of a reference plug-in module that
// registers one provider record. The library's module scan calls it on the
// thread that starts or stops the library.
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvxmodule {

// The one provider a module registers, and the service callback it was
// registered through (set from KVX_MODULE_LOAD to KVX_MODULE_UNLOAD).
struct Registration {
  uint32_t registerCode;    // KVX_REG_*
  uint32_t unregisterCode;  // KVX_UNREG_*
  const void* record;
  KVX_SERVICEPROC service;
};

// KVX_MODULE_LOAD registers the record through the service callback passed as
// argument; KVX_MODULE_UNLOAD unregisters it again. Returns the callback's
// result: 0 done, -1 for a null callback; 0 for any other code.
inline int32_t GetSet(Registration& r, uint32_t code, uintptr_t argument) {
  if (code == KVX_MODULE_LOAD) {
    auto service = reinterpret_cast<KVX_SERVICEPROC>(argument);
    if (service == nullptr) return -1;
    const int32_t result = service(r.registerCode, r.record, 0, 0);
    if (result == 0) r.service = service;
    return result;
  }
  if (code == KVX_MODULE_UNLOAD) {
    const int32_t result = r.service ? r.service(r.unregisterCode, r.record, 0, 0) : 0;
    r.service = nullptr;
    return result;
  }
  return 0;
}

}  // namespace kvxmodule
