// plugin_search_test.cpp - the plug-in folders of a start and their order:
// the library's folder, the installed folder below it, then KVX_PLUGIN_PATH,
// whose relative entries and folders writable by other users are skipped
// with a level-1 message, each place kept once.
#include "core/plugin_search.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "registry/log_capture.h"

namespace fs = std::filesystem;

namespace {

// Widens byte by byte without decoding, so the result is right only for ASCII text such as the
// paths built here.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Each test gets its own directory tree, so the expected folders are known exactly. SetUp and
// TearDown both clear KVX_PLUGIN_PATH, because the environment belongs to the process and would
// carry over into the next test.
class PluginSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/kvxsearchXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "lib" / KVX_PLUGIN_SUBDIR_TEXT);
    fs::create_directories(root_ / "bare");
    fs::create_directories(root_ / "a");
    fs::create_directories(root_ / "ww");
    // The umask trims the mode given at creation but not chmod's, so the write bit for others is
    // certain only when set here.
    chmod((root_ / "ww").c_str(), 0777);
    fs::create_directory_symlink(root_ / "a", root_ / "link");
    unsetenv("KVX_PLUGIN_PATH");
  }
  void TearDown() override {
    unsetenv("KVX_PLUGIN_PATH");
    // With an error_code, a failed removal does not throw out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  std::string R(const std::string& rel) const { return (root_ / rel).string(); }
  // The trailing slash matters: the results are compared as strings.
  std::wstring Folder(const std::string& rel) const { return W(R(rel) + "/"); }

  fs::path root_;
};

TEST_F(PluginSearch, TheLibraryFolderThenTheInstalledFolderThenThePathInOrder) {
  struct Case {
    const char* name;
    std::string path;                // KVX_PLUGIN_PATH; "-" leaves it unset
    std::vector<std::string> extra;  // folders after the library's two, relative to the root
    std::wstring message;            // the one level-1 message expected, or empty
  };
  const std::string installed = std::string("lib/") + KVX_PLUGIN_SUBDIR_TEXT;
  // For example, "::missing:a" splits into two empty entries, a missing folder and a; only a is
  // expected, without a message. In the three-ways case a, a/ and the symlink are one place,
  // listed once under its first spelling.
  const Case cases[] = {
      {"unset", "-", {}, L""},
      {"empty entries and a missing folder", "::" + R("missing") + ":" + R("a"), {"a"}, L""},
      {"relative",
       "a:" + R("a"),
       {"a"},
       L"KVX: plug-in folder 'a' is not an absolute path, skipped\n\r"},
      {"writable by others",
       R("ww") + ":" + R("a"),
       {"a"},
       L"KVX: plug-in folder '" + Folder("ww") + L"' is writable by other users, skipped\n\r"},
      {"one place named three ways", R("a") + ":" + R("a") + "/:" + R("link"), {"a"}, L""},
      {"the library's own folders again",
       R("lib") + ":" + R(installed) + ":" + R("bare"),
       {"bare"},
       L""},
      {"path order kept", R("bare") + ":" + R("a"), {"bare", "a"}, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path == "-") {
      unsetenv("KVX_PLUGIN_PATH");
    } else {
      setenv("KVX_PLUGIN_PATH", c.path.c_str(), 1);
    }
    // Must exist before PluginFolders runs in order to catch its messages.
    regtest::LogCapture log;
    const std::vector<std::wstring> folders = kvx::PluginFolders(Folder("lib").c_str());
    std::vector<std::wstring> expected = {Folder("lib"), Folder(installed)};
    for (const std::string& e : c.extra) expected.push_back(Folder(e));
    // Comparing whole vectors also checks the order and catches duplicates.
    EXPECT_EQ(folders, expected);
    int level1 = 0;
    for (const auto& m : log.messages()) level1 += m.level <= 1 ? 1 : 0;
    if (c.message.empty()) {
      EXPECT_EQ(level1, 0);
    } else {
      // Together the two checks demand the expected text and rule out a second message beside it.
      EXPECT_EQ(level1, 1);
      EXPECT_EQ(log.Count(1, c.message), 1);
    }
  }
}

TEST_F(PluginSearch, ALibraryFolderWithoutAnInstalledFolderIsScannedAlone) {
  // bare has no plug-in subfolder, so a follows it directly.
  setenv("KVX_PLUGIN_PATH", R("a").c_str(), 1);
  EXPECT_EQ(kvx::PluginFolders(Folder("bare").c_str()),
            (std::vector<std::wstring>{Folder("bare"), Folder("a")}));
}

}  // namespace
