// modules_test.cpp - the library's own path, loading modules and the sorted
// directory listing the plug-in search uses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

// Uses EXPECT because a gtest ASSERT cannot return from a function with a result; after a failed
// conversion the caller still goes on with whatever w holds.
std::wstring Wide(const std::string& s) {
  std::wstring w;
  EXPECT_TRUE(platform::Utf8ToWide(s.c_str(), &w));
  return w;
}

TEST(Module, SelfPathIsTheFileHoldingThePlatformCode) {
  // The platform layer is linked into this test program itself.
  char exe[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for the null stored at exe[n].
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::wstring self = platform::SelfModulePath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(self[0], L'/');
  std::string narrow;
  ASSERT_TRUE(platform::WideToUtf8(self.c_str(), &narrow));
  // /proc/self/exe names the final file, so symbolic links in the reported path are resolved
  // before the two are compared.
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(narrow.c_str(), resolved), nullptr);
  EXPECT_STREQ(resolved, exe);
}

// Inside a shared module the path is the module's own, not the program's.
TEST(Module, SelfPathInsideAModuleIsTheModule) {
  std::wstring path = Wide(KVX_SELF_PATH_MODULE);
  platform::Module m = platform::ModuleLoad(path.c_str());
  ASSERT_NE(m, nullptr);
  auto selfPath =
      reinterpret_cast<const wchar_t* (*)()>(platform::ModuleSymbol(m, "foundation_self_path"));
  ASSERT_NE(selfPath, nullptr);
  // The text is copied and compared while the module is still loaded, as the returned pointer may
  // refer to the module's own memory.
  EXPECT_EQ(std::wstring(selfPath()), path);
  // The module's copy of the layer stays its own: no platform symbol leaks.
  EXPECT_EQ(platform::ModuleSymbol(m, "_ZN8platform14SelfModulePathB5cxx11Ev"), nullptr);
  platform::ModuleFree(m);
}

TEST(Module, LoadLookUpAndFree) {
  std::wstring path = Wide(KVX_TEST_MODULE);
  platform::Module m = platform::ModuleLoad(path.c_str());
  ASSERT_NE(m, nullptr);
  auto probe =
      reinterpret_cast<int32_t (*)(int32_t)>(platform::ModuleSymbol(m, "foundation_probe"));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe(5), 16);
  // A lookup gives null for a name the module does not export, for an unknown name and for one
  // that differs from an export in case alone.
  EXPECT_EQ(platform::ModuleSymbol(m, "foundation_hidden"), nullptr);
  EXPECT_EQ(platform::ModuleSymbol(m, "no_such_symbol"), nullptr);
  EXPECT_EQ(platform::ModuleSymbol(m, "Foundation_Probe"), nullptr);
  platform::ModuleFree(m);
}

TEST(Module, LoadFailures) {
  EXPECT_EQ(platform::ModuleLoad(L"/nonexistent/dir/none.kvx"), nullptr);
  EXPECT_EQ(platform::ModuleLoad(nullptr), nullptr);
  // A file that is not a module.
  char dir[] = "/tmp/kvx_module_XXXXXX";
  // mkdtemp replaces the X characters in place, so dir has to be a writable array and not a
  // pointer to a literal.
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string bogus = std::string(dir) + "/bogus.kvx";
  FILE* f = fopen(bogus.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("not a module", f);
  fclose(f);
  EXPECT_EQ(platform::ModuleLoad(Wide(bogus).c_str()), nullptr);
  unlink(bogus.c_str());
  rmdir(dir);
}

// A temporary directory with a few files, a folder and a link.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvx_list_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // The names are created out of order, so a sorted result cannot come from creation order.
    // "A.kvx" and "a.kvx" are separate files only on a case-sensitive file system.
    for (const char* name : {"b.kvx", "a.kvx", "A.kvx", "c.txt", "x.kvx.bak", "kvx", "ab.kvx"}) {
      FILE* f = fopen((dir_ + "/" + name).c_str(), "w");
      ASSERT_NE(f, nullptr);
      fclose(f);
    }
    // The folder and both links have names that match "*.kvx", so only their kind decides: the
    // link to a file is listed, while the folder and the dangling link are not.
    ASSERT_EQ(mkdir((dir_ + "/d.kvx").c_str(), 0700), 0);         // a folder
    ASSERT_EQ(symlink("a.kvx", (dir_ + "/e.kvx").c_str()), 0);    // to a file
    ASSERT_EQ(symlink("missing", (dir_ + "/f.kvx").c_str()), 0);  // dangling
  }
  void TearDown() override {
    std::string command = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  std::string dir_;
};

TEST_F(DirectoryTest, MatchingRegularFilesSortedByName) {
  // Names sort by character value: "A.kvx" comes before "a.kvx", and "a.kvx" before "ab.kvx"
  // because '.' is smaller than 'b'. A '?' takes exactly one character, which leaves out "ab.kvx",
  // while '*' may match nothing, so "*.kvx*" also finds names ending in ".kvx". The file "kvx" has
  // no dot and fails "*.kvx".
  struct Case {
    const wchar_t* pattern;
    std::vector<std::wstring> names;
  } cases[] = {
      {L"*.kvx", {L"A.kvx", L"a.kvx", L"ab.kvx", L"b.kvx", L"e.kvx"}},
      {L"?.kvx", {L"A.kvx", L"a.kvx", L"b.kvx", L"e.kvx"}},
      {L"*.kvx*", {L"A.kvx", L"a.kvx", L"ab.kvx", L"b.kvx", L"e.kvx", L"x.kvx.bak"}},
      {L"*", {L"A.kvx", L"a.kvx", L"ab.kvx", L"b.kvx", L"c.txt", L"e.kvx", L"kvx", L"x.kvx.bak"}},
      {L"a*", {L"a.kvx", L"ab.kvx"}},
      {L"*b*", {L"ab.kvx", L"b.kvx", L"x.kvx.bak"}},
      {L"c.txt", {L"c.txt"}},
      {L"*.none", {}},
  };
  std::wstring dir = Wide(dir_);
  for (const Case& c : cases) {
    // Copying wide characters one by one into a narrow string works here because the patterns are
    // plain ASCII.
    SCOPED_TRACE(std::string(c.pattern, c.pattern + wcslen(c.pattern)));
    EXPECT_EQ(platform::ListDirectory(dir.c_str(), c.pattern), c.names);
  }
}

TEST_F(DirectoryTest, MissingDirectoryListsNothing) {
  EXPECT_TRUE(platform::ListDirectory(Wide(dir_ + "/none").c_str(), L"*").empty());
  // The second path exists but is a file, and gives the same empty list as a missing directory.
  EXPECT_TRUE(platform::ListDirectory(Wide(dir_ + "/c.txt").c_str(), L"*").empty());
}

}  // namespace
