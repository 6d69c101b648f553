/* extra_plugin.c - a plug-in module built outside the project against the
 * installed headers, as a third party builds one: it registers one COM
 * provider (identifier 0x6b76e701-...) whose operations are never called, and
 * exports its version text. The install test loads it through
 * KVX_PLUGIN_PATH. */
#define KVX_BUILDING_MODULE
#include <korvex.h>
#include <wchar.h>

static ComProvider record;

KVX_EXPORT const char* KVX_ModuleVersion(void) { return "0.1.0 extra"; }

KVX_EXPORT int32_t KVX_GetSet(uint32_t code, uintptr_t argument) {
  static KVX_SERVICEPROC service;
  if (code == KVX_MODULE_LOAD) {
    record.id.data1 = 0x6b76e701u;
    record.id.data2 = 0x00e7;
    wcsncpy(record.name, L"extra-com", KVX_PROVIDER_NAME_CHARS - 1);
    service = (KVX_SERVICEPROC)argument;
    return service(KVX_REG_COM, &record, 0, 0);
  }
  if (code == KVX_MODULE_UNLOAD && service != 0) return service(KVX_UNREG_COM, &record, 0, 0);
  return 0;
}
