// plugin_loader.h - loads a built plug-in module (*.kvx) with dlopen and
// calls its KVX_GetSet with a fake service callback that keeps copies of the
// records it registers, so that provider tests need no library.
#ifndef KVX_TESTS_PLUGINS_PLUGIN_LOADER_H
#define KVX_TESTS_PLUGINS_PLUGIN_LOADER_H

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvex.h"
#include "korvex_plugins.h"
#include "pellax.h"
#include "support/log_capture.h"

namespace plugtest {

// What the fake service callback saw. One module at a time.
struct Captured {
  IoProvider io;
  FormatProvider format;
  MemProvider mem;
  ComProvider com;
  int registered = 0;
  int unregistered = 0;
  uint32_t lastCode = 0;
};

inline Captured& Capture() {
  static Captured c;
  return c;
}

inline int32_t FakeService(uint32_t code, const void* record, uintptr_t, uintptr_t) {
  Captured& c = Capture();
  c.lastCode = code;
  if (!record) return -2;
  switch (code) {
    case KVX_REG_IO:
      memcpy(&c.io, record, sizeof c.io);
      ++c.registered;
      return 0;
    case KVX_REG_FORMAT:
      memcpy(&c.format, record, sizeof c.format);
      ++c.registered;
      return 0;
    case KVX_REG_MEM:
      memcpy(&c.mem, record, sizeof c.mem);
      ++c.registered;
      return 0;
    case KVX_REG_COM:
      memcpy(&c.com, record, sizeof c.com);
      ++c.registered;
      return 0;
    case KVX_UNREG_IO:
    case KVX_UNREG_FORMAT:
    case KVX_UNREG_MEM:
    case KVX_UNREG_COM:
      ++c.unregistered;
      return 0;
    default:
      return 0;
  }
}

// A module loaded for one test: Load() registers, the destructor (or
// Unload()) unregisters and frees it.
class Module {
 public:
  explicit Module(const char* name) : name_(name) {}
  ~Module() { Unload(); }

  ::testing::AssertionResult Load() {
    Capture() = Captured();
    std::string path = std::string(KVX_TEST_BIN_DIR) + "/" + name_ + ".kvx";
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) return ::testing::AssertionFailure() << "dlopen " << path << ": " << dlerror();
    getSet_ = reinterpret_cast<KVX_GETSETPROC>(dlsym(handle_, "KVX_GetSet"));
    if (!getSet_) return ::testing::AssertionFailure() << "no KVX_GetSet in " << path;
    int32_t r = getSet_(KVX_MODULE_LOAD, reinterpret_cast<uintptr_t>(&FakeService));
    if (r != 0) return ::testing::AssertionFailure() << "KVX_MODULE_LOAD returned " << r;
    if (Capture().registered != 1)
      return ::testing::AssertionFailure() << Capture().registered << " records registered";
    return ::testing::AssertionSuccess();
  }

  void Unload() {
    if (getSet_) getSet_(KVX_MODULE_UNLOAD, 0);
    getSet_ = nullptr;
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
  }

 private:
  std::string name_;
  void* handle_ = nullptr;
  KVX_GETSETPROC getSet_ = nullptr;
};

// A temporary directory on a real file system, removed with its files.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvx-plugins-XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  const std::string& path() const { return path_; }
  std::string File(const char* name) const { return path_ + "/" + name; }
  std::wstring WFile(const char* name) const {
    std::string p = File(name);
    return std::wstring(p.begin(), p.end());
  }

 private:
  std::string path_;
};

// Collects the messages of one pellax module while it lives.
class LogCapture : public kvxtest::LogCapture {
 public:
  explicit LogCapture(int module) : kvxtest::LogCapture(module) {
    Install();
    Pellax_SetLevel(-1, 10);
  }
  ~LogCapture() {
    Uninstall();
    Pellax_SetLevel(-1, 1);
  }
  // Messages that contain fragment.
  int Count(const wchar_t* fragment) { return CountContaining(fragment); }
  std::vector<std::wstring> messages() { return Texts(); }
};

}  // namespace plugtest

#endif  // KVX_TESTS_PLUGINS_PLUGIN_LOADER_H
