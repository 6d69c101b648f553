// self_path_module.cpp - a module with its own copy of the platform layer:
// reports the path the layer finds for the file that holds it.
#include <string>

#include "platform/platform.h"

extern "C" __attribute__((visibility("default"))) const wchar_t* foundation_self_path() {
  static const std::wstring path = platform::SelfModulePath();
  return path.c_str();
}
