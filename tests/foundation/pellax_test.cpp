// pellax_test.cpp - wPrintf's formatting with the wide printf conventions,
// level filtering, sinks and the default output configured from the
// environment (checked in a child process that starts with it).
#include "pellax.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One call of the sink. The text is an owned copy, because the test reads it after the callback
// has returned.
struct Message {
  int module;
  int level;
  std::wstring text;
};

// Collects what the sink receives; installed for the test's lifetime.
class PellaxTest : public ::testing::Test {
 protected:
  // Levels and sink are shared by the whole process, so each test starts from a known state:
  // module -1 addresses every module and sets the highest active level to 1. The fixture itself is
  // the sink's user pointer.
  void SetUp() override {
    Pellax_SetLevel(-1, 1);
    Pellax_SetSink(&PellaxTest::Sink, this);
  }
  // The sink has to be removed before the fixture is destroyed, or later output would reach it
  // through a dangling pointer. Resetting the levels also undoes overrides the test made for
  // single modules.
  void TearDown() override {
    Pellax_SetSink(nullptr, nullptr);
    Pellax_SetLevel(-1, 1);
  }
  // Takes no lock: messages_ and maxInside_ are plain members and depend on the library calling
  // the sink one message at a time. The atomic counter checks that rule. fetch_add returns the old
  // value, so a lone call sees 1, while an overlapping one sees 2 and raises maxInside_.
  static void Sink(int module, int level, const wchar_t* text, void* user) {
    auto* self = static_cast<PellaxTest*>(user);
    int inside = self->inside_.fetch_add(1) + 1;
    if (inside > self->maxInside_) self->maxInside_ = inside;
    self->messages_.push_back({module, level, text});
    self->inside_.fetch_sub(1);
  }
  // The placeholder tells "no message arrived" apart from a message with empty text.
  std::wstring Last() const { return messages_.empty() ? L"<none>" : messages_.back().text; }

  std::vector<Message> messages_;
  std::atomic<int> inside_{0};
  int maxInside_ = 0;
};

TEST_F(PellaxTest, FormatsTheWideConventions) {
  // Each case keeps its wPrintf call in a closure, because a variable argument list with differing
  // types cannot be stored in a table. Among the rows, a precision of 2 cuts "abc" to "ab", "%05d"
  // counts the sign so -42 becomes "-0042", an unknown conversion such as "%q" is printed as
  // written, and a null string prints "(null)".
  struct Case {
    const wchar_t* expected;
    std::function<void()> print;
  } cases[] = {
      {L"KVX: open of /data/a.kvx failed\n\r",
       [] { wPrintf(2, 0, L"KVX: open of %s failed\n\r", L"/data/a.kvx"); }},
      {L"wide \u00e9\u20ac|", [] { wPrintf(2, 0, L"%ls|", L"wide \u00e9\u20ac"); }},
      {L"narrow \u00e9", [] { wPrintf(2, 0, L"%S", "narrow \xc3\xa9"); }},
      {L"narrow hs", [] { wPrintf(2, 0, L"%hs", "narrow hs"); }},
      {L"-5 4000000000 -2147483648",
       [] { wPrintf(2, 0, L"%ld %lu %d", int32_t{-5}, uint32_t{4000000000u}, INT32_MIN); }},
      {L"7 -7 7", [] { wPrintf(2, 0, L"%i %i %u", 7, -7, 7u); }},
      {L"deadbeef DEADBEEF 1f",
       [] {
         // The 'l' in "%lx" stands for a 32-bit argument here, even where the platform's long has
         // 64 bits; 31 prints as 1f.
         wPrintf(2, 0, L"%x %X %lx", uint32_t{0xDEADBEEF}, uint32_t{0xDEADBEEF}, uint32_t{31});
       }},
      {L"0000001f|   42|42   |-0042",
       [] { wPrintf(2, 0, L"%08x|%5ld|%-5d|%05d", 31u, 42, 42, -42); }},
      {L"abc       |       abc|ab",
       [] { wPrintf(2, 0, L"%-10s|%10s|%.2s", L"abc", L"abc", L"abc"); }},
      {L"100% done %", [] { wPrintf(2, 0, L"100%% done %%"); }},
      {L"Z!", [] { wPrintf(2, 0, L"%c%C", L'Z', '!'); }},
      {L"-9000000000 18446744073709551615",
       [] { wPrintf(2, 0, L"%lld %I64u", -9000000000LL, UINT64_MAX); }},
      {L"(null)", [] { wPrintf(2, 0, L"%s", static_cast<const wchar_t*>(nullptr)); }},
      {L"  7|0x1f|+3", [] { wPrintf(2, 0, L"%*d|%#x|%+d", 3, 7, 31u, 3); }},
      {L"odd %q and %", [] { wPrintf(2, 0, L"odd %q and %"); }},
      {L"Recalc FPTo\n\r", [] { wPrintf(2, 7 - 7, L"Recalc FPTo\n\r"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.expected)));
    // Clearing first lets the check below require exactly one message from each call.
    messages_.clear();
    c.print();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(messages_[0].text, c.expected);
    EXPECT_EQ(messages_[0].module, 2);
    EXPECT_EQ(messages_[0].level, 0);
  }
}

// A 32-bit argument next to a 64-bit one: each conversion takes exactly its
// own argument, so what follows stays in place.
TEST_F(PellaxTest, ThirtyTwoBitArgumentsKeepTheirPlaces) {
  // If "%ld" took 64 bits for the int32_t, the arguments behind it could be read from the wrong
  // place. The fourth one, 1 << 40, is 1099511627776 and does not fit 32 bits, so a shortened
  // "%lld" would show as well.
  wPrintf(2, 1, L"%ld:%s:%x:%lld:%u\n\r", int32_t{-1}, L"name", uint32_t{0xABC}, 1LL << 40, 9u);
  EXPECT_EQ(Last(), L"-1:name:abc:1099511627776:9\n\r");
}

TEST_F(PellaxTest, LevelsPerModule) {
  EXPECT_EQ(Is_wPrintf_User_Level_Active(2, 0), 1);
  EXPECT_EQ(Is_wPrintf_User_Level_Active(2, 1), 1);
  EXPECT_EQ(Is_wPrintf_User_Level_Active(2, 2), 0);
  wPrintf(2, 2, L"hidden\n\r");
  EXPECT_TRUE(messages_.empty());

  // An override for module 2 alone; module 3 keeps the general level 1, so its level 10 message
  // below is dropped and its level 1 message arrives.
  Pellax_SetLevel(2, 10);
  EXPECT_EQ(Is_wPrintf_User_Level_Active(2, 10), 1);
  EXPECT_EQ(Is_wPrintf_User_Level_Active(2, 11), 0);
  EXPECT_EQ(Is_wPrintf_User_Level_Active(3, 10), 0);
  wPrintf(2, 10, L"fill %ld\n\r", 5);
  wPrintf(3, 10, L"other module\n\r");
  wPrintf(3, 1, L"other shown\n\r");
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[0].text, L"fill 5\n\r");
  EXPECT_EQ(messages_[0].level, 10);
  EXPECT_EQ(messages_[1].module, 3);

  // Every module at once, overrides included.
  Pellax_SetLevel(-1, 0);
  // Setting all modules also replaces module 2's earlier level 10; otherwise its level 1 would
  // still be active.
  EXPECT_EQ(Is_wPrintf_User_Level_Active(2, 1), 0);
  EXPECT_EQ(Is_wPrintf_User_Level_Active(2, 0), 1);
  // A highest level of -1 lies below 0, so even level 0 messages are switched off.
  Pellax_SetLevel(-1, -1);
  EXPECT_EQ(Is_wPrintf_User_Level_Active(2, 0), 0);
}

TEST_F(PellaxTest, OneMessageAtATimeFromManyThreads) {
  // Raised to the level the threads print at; with the default of 1 nothing would reach the sink.
  Pellax_SetLevel(-1, 24);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) wPrintf(2, 24, L"thread %d line %d\n\r", t, i);
    });
  // The messages are read without a lock, so every writer must have finished first.
  for (auto& t : threads) t.join();
  // 4 threads with 500 lines each make 2000 messages, so none may be lost. A maxInside_ of 1 means
  // that no two sink calls overlapped.
  EXPECT_EQ(messages_.size(), 2000u);
  EXPECT_EQ(maxInside_, 1);
  for (const Message& m : messages_) ASSERT_EQ(m.text.substr(0, 7), L"thread ");
}

// ---------------------------------------------------------------------------
// The environment, in a child started with it
// ---------------------------------------------------------------------------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs this test program again with only the given test (disabled in normal
// runs) and the given environment additions; returns its exit status.
int RunChild(const char* filter, const std::vector<std::string>& env,
             const std::string& stderrPath = "") {
  pid_t pid = fork();
  if (pid == 0) {
    // Descriptor 2 is redirected before the exec and stays so in the new program. O_TRUNC empties
    // the file, so a test can use the same path for several runs.
    if (!stderrPath.empty()) {
      int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
      close(fd);
    }
    // Settings inherited from the caller's shell are dropped, so the child sees only what the test
    // passes in env.
    unsetenv("PELLAX_LEVEL");
    unsetenv("PELLAX_FILE");
    // putenv keeps the pointer and makes no copy, so the strings have to stay alive until execl;
    // env does, as this child does not return from the function.
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    setenv("KVX_PELLAX_CHILD", "1", 1);
    std::string filterArg = std::string("--gtest_filter=") + filter;
    // The child tests carry the DISABLED_ prefix and would not run without the second flag, even
    // when the filter names them.
    execl("/proc/self/exe", "pellax_child", filterArg.c_str(), "--gtest_also_run_disabled_tests",
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the forked copy without running the exit handlers
    // or flushing the buffers it shares by inheritance with the parent.
    _exit(127);
  }
  int status = 0;
  // The result is -1 when the fork or the wait fails or when a signal ended the child, so such a
  // run cannot be mistaken for exit status 0.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own directory. file_ is only a path at this point; the test or its child
// creates the file.
class PellaxEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvx_pellax_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = dir_ + "/log.txt";
  }
  void TearDown() override {
    // rmdir needs an empty directory, so both possible files are removed first. A test that did
    // not create one of them makes unlink fail, which is ignored.
    unlink(file_.c_str());
    unlink((dir_ + "/stderr.txt").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string file_;
};

// The marker is set by RunChild. Without it, a manual run that includes disabled tests would check
// levels nobody configured; those tests skip themselves instead.
bool InChild() { return getenv("KVX_PELLAX_CHILD") != nullptr; }

// Child: PELLAX_LEVEL=2:10,*:0, output appended to PELLAX_FILE.
TEST(PellaxChild, DISABLED_ListOfLevels) {
  if (!InChild()) GTEST_SKIP() << "runs in a child of PellaxEnvironment";
  EXPECT_EQ(Is_wPrintf_User_Level_Active(2, 10), 1);
  EXPECT_EQ(Is_wPrintf_User_Level_Active(2, 11), 0);
  EXPECT_EQ(Is_wPrintf_User_Level_Active(7, 0), 1);
  EXPECT_EQ(Is_wPrintf_User_Level_Active(7, 1), 0);
  wPrintf(2, 10, L"KVX: fill %s %ld%%\n\r", L"\u00fc", 50);
  wPrintf(7, 1, L"not shown\n\r");
  wPrintf(7, 0, L"shown\n\r");
  // The "\r" at the start and the "\r\n" at the end both have to reach the file unchanged, since
  // only a closing "\n\r" is shortened.
  wPrintf(7, 0, L"\rfirst\r\n");
}

// Child: checks the highest active level of each module named in
// KVX_PELLAX_EXPECT ("module=level,...").
TEST(PellaxChild, DISABLED_ExpectedLevels) {
  if (!InChild()) GTEST_SKIP() << "runs in a child of PellaxEnvironment";
  // KVX_PELLAX_EXPECT has to be set, because a null pointer cannot initialise the stream; the
  // parent tests that start this child pass it.
  std::stringstream expect(getenv("KVX_PELLAX_EXPECT"));
  std::string item;
  while (std::getline(expect, item, ',')) {
    // "2=10" gives module 2 and level 10: level 10 must be active and 11 not. For "2=-1" the pair
    // is -1 and 0, so even level 0 must be off.
    int module = std::stoi(item.substr(0, item.find('=')));
    int level = std::stoi(item.substr(item.find('=') + 1));
    SCOPED_TRACE(item);
    EXPECT_EQ(Is_wPrintf_User_Level_Active(module, level), 1);
    EXPECT_EQ(Is_wPrintf_User_Level_Active(module, level + 1), 0);
  }
}

// Child: nothing configured, so levels 0 and 1; a sink removed again gives
// the output back to PELLAX_FILE.
TEST(PellaxChild, DISABLED_Defaults) {
  if (!InChild()) GTEST_SKIP() << "runs in a child of PellaxEnvironment";
  EXPECT_EQ(Is_wPrintf_User_Level_Active(2, 1), 1);
  EXPECT_EQ(Is_wPrintf_User_Level_Active(2, 2), 0);
  EXPECT_EQ(Is_wPrintf_User_Level_Active(99, 1), 1);
  // This sink discards its text, so "to the sink" must not turn up in the file that the parent
  // reads afterwards.
  Pellax_SetSink([](int, int, const wchar_t*, void*) {}, nullptr);
  wPrintf(2, 0, L"to the sink\n\r");
  Pellax_SetSink(nullptr, nullptr);
  // Printed after the sink is gone, at the highest default level, so it is the one line expected
  // in the file; the level 2 message after it is filtered out.
  wPrintf(2, 1, L"KVX Warning: %s\n\r", L"back");
  wPrintf(2, 2, L"level two\n\r");
}

// Child: standard error, as PELLAX_FILE cannot be opened.
TEST(PellaxChild, DISABLED_UnopenableFile) {
  if (!InChild()) GTEST_SKIP() << "runs in a child of PellaxEnvironment";
  wPrintf(2, 0, L"KVX: to %s\n\r", L"stderr");
}

TEST_F(PellaxEnvironment, LevelListAndFileOutputAppended) {
  {
    // The inner block closes the stream, so its text is on disk before the child opens the same
    // file. The line shows that the child appends and does not truncate.
    std::ofstream out(file_, std::ios::binary);
    out << "earlier\n";
  }
  int status = RunChild("PellaxChild.DISABLED_ListOfLevels",
                        {"PELLAX_LEVEL=2:10,*:0", "PELLAX_FILE=" + file_});
  EXPECT_EQ(status, 0);
  // Lines end in "\n" in a file; a "\r" elsewhere stays.
  EXPECT_EQ(ReadFile(file_), "earlier\nKVX: fill \xc3\xbc 50%\nshown\n\rfirst\r\n");
}

TEST_F(PellaxEnvironment, LevelSettings) {
  // A bare number sets every module, and '*' sets those without an entry of their own. The order
  // does not matter between the two: "2:10,*:1" and "*:3,2:7,4:0" both keep the level given for
  // module 2. An empty setting acts like the default of 1.
  struct Case {
    const char* setting;
    const char* expected;  // module=highest active level
  } cases[] = {
      {"1", "0=1,2=1,500=1"},
      {"24", "2=24,3=24"},
      {"2:10,*:1", "2=10,0=1,3=1,1023=1,5000=1"},
      {"*:3,2:7,4:0", "2=7,4=0,3=3,9=3"},
      {"2:10", "2=10,3=1"},  // others keep the default
      {"0", "2=0"},
      {"-1", "2=-1"},                              // nothing shown
      {"bogus,2:x,:5,3:4,*:2,7:", "3=4,2=2,7=2"},  // malformed items are ignored
      {"", "2=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(RunChild("PellaxChild.DISABLED_ExpectedLevels",
                       {std::string("PELLAX_LEVEL=") + c.setting,
                        std::string("KVX_PELLAX_EXPECT=") + c.expected}),
              0);
  }
}

// A malformed setting is named once on standard error, however often the
// levels are asked for; a well-formed one says nothing.
TEST_F(PellaxEnvironment, MalformedLevelItemsAreReportedOnce) {
  const std::string stderrPath = dir_ + "/stderr.txt";
  // The first case asks for levels four times, twice for each of its two modules, yet expects a
  // single report that names both malformed items. The well-formed "3:4" beside them still
  // applies.
  struct Case {
    const char* setting;
    const char* expected;
    std::string report;  // the whole of standard error
  } cases[] = {
      {"bogus,2:x,3:4", "3=4,2=1",
       "pellax: PELLAX_LEVEL: ignored 'bogus', '2:x' (items are LEVEL, MODULE:LEVEL or "
       "*:LEVEL, separated by commas)\n"},
      {"7:,*:2", "7=2",
       "pellax: PELLAX_LEVEL: ignored '7:' (items are LEVEL, MODULE:LEVEL or *:LEVEL, "
       "separated by commas)\n"},
      {"2:10,*:1", "2=10,3=1", ""},
      {"", "2=1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(RunChild("PellaxChild.DISABLED_ExpectedLevels",
                       {std::string("PELLAX_LEVEL=") + c.setting,
                        std::string("KVX_PELLAX_EXPECT=") + c.expected},
                       stderrPath),
              0);
    // The whole content is compared, so a repeated report or any other output on standard error
    // fails the case.
    EXPECT_EQ(ReadFile(stderrPath), c.report);
  }
}

TEST_F(PellaxEnvironment, DefaultLevelsAndSinkRemoval) {
  int status = RunChild("PellaxChild.DISABLED_Defaults", {"PELLAX_FILE=" + file_});
  EXPECT_EQ(status, 0);
  // An exact match: neither the sink's text nor the level 2 message may be in the file, and the
  // closing "\n\r" has become "\n".
  EXPECT_EQ(ReadFile(file_), "KVX Warning: back\n");
}

TEST_F(PellaxEnvironment, AFileThatCannotBeOpenedIsReportedAndStandardErrorUsed) {
  const std::string stderrPath = dir_ + "/stderr.txt";
  // The parent directories do not exist, so opening the file for writing fails even though the
  // path is well formed.
  const std::string missing = dir_ + "/no/such/dir/log.txt";
  int status =
      RunChild("PellaxChild.DISABLED_UnopenableFile", {"PELLAX_FILE=" + missing}, stderrPath);
  EXPECT_EQ(status, 0);
  std::string err = ReadFile(stderrPath);
  EXPECT_NE(err.find("pellax: cannot open PELLAX_FILE '" + missing + "'"), std::string::npos)
      << err;
  // The message itself must not be lost: it follows on standard error, with its closing "\n\r"
  // shortened to "\n" as in a file.
  EXPECT_NE(err.find("KVX: to stderr\n"), std::string::npos) << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
}

}  // namespace
