// module_entry.h - the "KVX_GetSet" entry of a reference plug-in module that
// registers one provider record. The library's module scan calls it on the
// thread that starts or stops the library. A module whose entry only
// registers its record ends its file with KVX_MODULE_REGISTERS(record).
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

// The service codes of each kind of provider record.
template <typename Record>
struct ServiceCodes;
template <>
struct ServiceCodes<FormatProvider> {
  static constexpr uint32_t kRegister = KVX_REG_FORMAT;
  static constexpr uint32_t kUnregister = KVX_UNREG_FORMAT;
};
template <>
struct ServiceCodes<IoProvider> {
  static constexpr uint32_t kRegister = KVX_REG_IO;
  static constexpr uint32_t kUnregister = KVX_UNREG_IO;
};
template <>
struct ServiceCodes<MemProvider> {
  static constexpr uint32_t kRegister = KVX_REG_MEM;
  static constexpr uint32_t kUnregister = KVX_UNREG_MEM;
};
template <>
struct ServiceCodes<ComProvider> {
  static constexpr uint32_t kRegister = KVX_REG_COM;
  static constexpr uint32_t kUnregister = KVX_UNREG_COM;
};

// The registration of record, with the codes of its kind; not registered yet.
template <typename Record>
constexpr Registration RegistrationOf(const Record* record) {
  return {ServiceCodes<Record>::kRegister, ServiceCodes<Record>::kUnregister, record, nullptr};
}

}  // namespace kvxmodule

// Defines the module's "KVX_GetSet", which registers record (a provider
// record of this file) at KVX_MODULE_LOAD and unregisters it at
// KVX_MODULE_UNLOAD.
#define KVX_MODULE_REGISTERS(record)                                                    \
  extern "C" KVX_EXPORT int32_t KVX_GetSet(uint32_t code, uintptr_t argument) {         \
    static kvxmodule::Registration registration = kvxmodule::RegistrationOf(&(record)); \
    return kvxmodule::GetSet(registration, code, argument);                             \
  }
