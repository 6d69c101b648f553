// core_modules_test.cpp - the module scan with real modules. Copies of the
// library, its companion library and three test modules are placed in
// a fresh directory three levels deep; a forked child loads the library from
// there, starts and stops it, and finally unloads it with a non-zero count,
// so the test runner's own process never holds the library. The modules log
// what happens to them into a file the parent then reads.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvex.h"

namespace fs = std::filesystem;

namespace {

using InitFn = int32_t (*)();
using GetProviderFn = int32_t (*)(ProviderId, ProviderId, ProviderId, ProviderId, ProviderSet*,
                                  uintptr_t);

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Mark(const std::string& text) {
  if (FILE* f = std::fopen(std::getenv("KVX_CORE_MODULE_LOG"), "a")) {
    std::fprintf(f, "mark %s\n", text.c_str());
    std::fclose(f);
  }
}

ProviderId Id(uint32_t data1) {
  ProviderId id{};
  id.data1 = data1;
  return id;
}

// The child's part: never returns.
[[noreturn]] void RunChild(const fs::path& dir) {
  void* lib = dlopen((dir / "libkorvexu.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    Mark(std::string("dlopen failed ") + dlerror());
    std::_Exit(2);
  }
  auto init = reinterpret_cast<InitFn>(dlsym(lib, "KVX_Initialize"));
  auto shutdown = reinterpret_cast<InitFn>(dlsym(lib, "KVX_Shutdown"));
  auto getProvider = reinterpret_cast<GetProviderFn>(dlsym(lib, "KVX_GetProvider"));
  if (init == nullptr || shutdown == nullptr || getProvider == nullptr) std::_Exit(3);
  const ProviderId zero{};
  auto query = [&]() {
    ProviderSet set{};
    const int32_t a = getProvider(zero, Id(0xA0A0A0A0u), zero, zero, &set, 0);
    const int32_t c = getProvider(Id(0xC0C0C0C0u), zero, zero, zero, &set, 0);
    Mark("a=" + std::to_string(a) + " c=" + std::to_string(c));
  };

  Mark("init1");
  init();
  query();
  Mark("shutdown1");
  shutdown();
  query();
  Mark("init2");
  init();
  init();
  init();
  Mark("unload");
  dlclose(lib);
  Mark("closed");
  std::exit(0);  // a library the system kept loaded stops in the exit handlers
}

class CoreModules : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kvxcoreXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ / "one" / "two" / "three";
    fs::create_directories(dir_);
    // The library holds zemaru; pellax is its one companion library.
    for (const char* name : {"libkorvexu.so", "libpellax.so"})
      fs::copy_file(fs::path(KVX_TEST_BIN_DIR) / name, dir_ / name);
    for (const char* name : {"mod_a.kvx", "mod_b.kvx", "mod_c.kvx"})
      fs::copy_file(fs::path(KVX_CORE_MODULE_DIR) / name, dir_ / name);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
  fs::path dir_;
};

TEST_F(CoreModules, ScanRegistrationStopsAndTheUnloadWithACount) {
  const fs::path moduleLog = root_ / "modules.log";
  const fs::path pellaxLog = root_ / "pellax.log";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("KVX_CORE_MODULE_LOG", moduleLog.c_str(), 1);
    setenv("PELLAX_FILE", pellaxLog.c_str(), 1);
    setenv("PELLAX_LEVEL", "2:10,*:1", 1);
    RunChild(dir_);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  std::vector<std::string> lines = ReadLines(moduleLog);
  // Where the system runs the unload stop (at dlclose or at exit) does not
  // matter here; what it does does.
  std::erase(lines, std::string("mark closed"));
  const std::vector<std::string> start = {"a ctor", "b ctor", "b dtor",
                                          "c ctor", "a load", "c load"};
  const std::vector<std::string> stop = {"a unload", "a dtor", "c unload", "c dtor"};
  std::vector<std::string> expected = {"mark init1"};
  expected.insert(expected.end(), start.begin(), start.end());
  expected.push_back("mark a=0 c=0");
  expected.push_back("mark shutdown1");
  expected.insert(expected.end(), stop.begin(), stop.end());
  // Module a never unregistered its IO provider: the stop cleared its slot.
  expected.push_back("mark a=-1 c=-1");
  expected.push_back("mark init2");
  expected.insert(expected.end(), start.begin(), start.end());
  expected.push_back("mark unload");
  ASSERT_GE(lines.size(), expected.size());
  const std::vector<std::string> head(lines.begin(),
                                      lines.begin() + static_cast<long>(expected.size()));
  EXPECT_EQ(head, expected);
  // The unload stop tells and frees each module once, in load order. When
  // the library itself is being unloaded the system may defer the modules'
  // own unmapping (their destructors) until the library's unload is done.
  std::vector<std::string> unloads, dtors;
  for (size_t i = expected.size(); i < lines.size(); ++i) {
    if (lines[i].find("unload") != std::string::npos) unloads.push_back(lines[i]);
    if (lines[i].find("dtor") != std::string::npos) dtors.push_back(lines[i]);
  }
  EXPECT_EQ(unloads, (std::vector<std::string>{"a unload", "c unload"}));
  EXPECT_EQ(dtors, (std::vector<std::string>{"a dtor", "c dtor"}));
  EXPECT_EQ(lines.size(), expected.size() + 4);

  const std::string text = ReadAll(pellaxLog);
  const std::string dir = dir_.string() + "/";
  EXPECT_NE(text.find("KVX: ExePath = '" + dir + "'"), std::string::npos) << text;
  EXPECT_NE(text.find("KVX: Failed to locate KVX_GetSet in module '" + dir + "mod_b.kvx'"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("KVX: Load '" + dir + "mod_c.kvx'"), std::string::npos) << text;
  EXPECT_NE(text.find("KVX: WARNING! DLL unload but init count = 3\n"), std::string::npos) << text;
  size_t warnings = 0;
  for (size_t at = text.find("DLL unload"); at != std::string::npos;
       at = text.find("DLL unload", at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
