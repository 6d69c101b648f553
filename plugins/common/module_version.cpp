// module_version.cpp - the "KVX_ModuleVersion" export of every reference
// plug-in module: the version of the build it came from and its build
// features (KVX_MODULE_FEATURES, set by the build per module). Any thread.
#include "korvex.h"

#define KVX_STR2(x) #x
#define KVX_STR(x) KVX_STR2(x)
#ifndef KVX_MODULE_FEATURES
#define KVX_MODULE_FEATURES ""
#endif

extern "C" KVX_EXPORT const char* KVX_ModuleVersion(void) {
  return KVX_STR(KVX_VERSION_MAJOR) "." KVX_STR(KVX_VERSION_MINOR) "." KVX_STR(KVX_VERSION_PATCH)
      KVX_MODULE_FEATURES;
}
