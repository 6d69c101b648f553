// paths_test.cpp - path splitting, joining, comparison and cutting, the
// UTF-8 conversion of file names, the tick count and the heap.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "platform/platform.h"

namespace {

using platform::kPathMax;

// The directory keeps its trailing separator and the extension keeps its dot, so directory, name
// and extension put together are exactly the path. The join check in the split test depends on
// that.
struct SplitCase {
  const wchar_t* path;
  const wchar_t* directory;
  const wchar_t* name;
  const wchar_t* extension;
};

// The name ends at the last dot after the last separator: "archive.tar.gz" becomes "archive.tar"
// and ".gz". A trailing dot is an extension of its own, "." in the "name." row, so that joining
// can restore it.
const SplitCase kSplitCases[] = {
    {L"/data/rec/file.kvx", L"/data/rec/", L"file", L".kvx"},
    {L"file.kvx", L"", L"file", L".kvx"},
    {L"file", L"", L"file", L""},
    {L"/data/rec/", L"/data/rec/", L"", L""},
    {L"/", L"/", L"", L""},
    {L"/a.b/c", L"/a.b/", L"c", L""},  // a dot in the folder is no extension
    {L"/x/archive.tar.gz", L"/x/", L"archive.tar", L".gz"},
    {L"/x/.profile", L"/x/", L".profile", L""},  // a leading dot alone starts the name
    {L"/x/.cfg.bak", L"/x/", L".cfg", L".bak"},
    {L"/x/name.", L"/x/", L"name", L"."},
    {L"rel/sub/f.TXT", L"rel/sub/", L"f", L".TXT"},
    {L"", L"", L"", L""},
};

// Makes EXPECT_EQ compare the text; two bare pointers would be compared by address.
std::wstring W(const wchar_t* s) { return s; }

TEST(Path, SplitLikeTheWidePathSplitter) {
  for (const SplitCase& c : kSplitCases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
    // The buffers start full of '?', so an output that PathSplit left untouched shows up as a long
    // run of '?' and cannot pass for an empty part.
    std::wstring drive(kPathMax, L'?'), dir(kPathMax, L'?'), name(kPathMax, L'?'),
        ext(kPathMax, L'?');
    ASSERT_TRUE(platform::PathSplit(c.path, drive.data(), dir.data(), name.data(), ext.data()));
    EXPECT_EQ(W(drive.c_str()), L"");
    EXPECT_EQ(W(dir.c_str()), c.directory);
    EXPECT_EQ(W(name.c_str()), c.name);
    EXPECT_EQ(W(ext.c_str()), c.extension);

    // Joining the parts gives the path back.
    wchar_t joined[kPathMax];
    ASSERT_TRUE(platform::PathJoin(joined, kPathMax, drive.c_str(), dir.c_str(), name.c_str(),
                                   ext.c_str()));
    EXPECT_EQ(W(joined), c.path);
  }
}

TEST(Path, SplitSkipsNullOutputs) {
  wchar_t ext[kPathMax];
  ASSERT_TRUE(platform::PathSplit(L"/a/b.c", nullptr, nullptr, nullptr, ext));
  EXPECT_EQ(W(ext), L".c");
}

TEST(Path, SplitRefusesAPartThatDoesNotFit) {
  // The directory part is the leading slash, kPathMax letters and the closing slash, kPathMax + 2
  // characters in all, so it cannot fit a buffer of kPathMax.
  std::wstring longDir = L"/" + std::wstring(kPathMax, L'd') + L"/f.x";
  wchar_t dir[kPathMax], name[kPathMax], ext[kPathMax];
  // The name "f" would fit by itself; the marker shows that a refused split empties this output as
  // well and leaves no partial result.
  name[0] = L'?';
  EXPECT_FALSE(platform::PathSplit(longDir.c_str(), nullptr, dir, name, ext));
  EXPECT_EQ(W(dir), L"");
  EXPECT_EQ(W(name), L"");
  // The same path is fine when the long part is not asked for.
  EXPECT_TRUE(platform::PathSplit(longDir.c_str(), nullptr, nullptr, name, ext));
  EXPECT_EQ(W(name), L"f");
}

TEST(Path, Join) {
  // A null part and an empty one both add nothing. The separator and the dot are put in only where
  // missing, so "/a/b" and "/a/b/" give the same result.
  struct Case {
    const wchar_t* drive;
    const wchar_t* dir;
    const wchar_t* name;
    const wchar_t* ext;
    const wchar_t* expected;
  } cases[] = {
      {L"", L"/a/b", L"f", L".kvx", L"/a/b/f.kvx"},  // separator added
      {L"", L"/a/b/", L"f", L".kvx", L"/a/b/f.kvx"},
      {nullptr, nullptr, L"f", L"kvx", L"f.kvx"},  // dot added to a bare extension
      {nullptr, L"/a/", nullptr, nullptr, L"/a/"},
      {nullptr, nullptr, nullptr, nullptr, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.expected)));
    wchar_t out[kPathMax];
    ASSERT_TRUE(platform::PathJoin(out, kPathMax, c.drive, c.dir, c.name, c.ext));
    EXPECT_EQ(W(out), c.expected);
  }
}

TEST(Path, JoinRefusesWhatDoesNotFitAndNeverWritesPastTheBuffer) {
  // "/ab/c.de" needs 8 characters and the terminator.
  wchar_t out[12];
  std::fill(std::begin(out), std::end(out), L'#');
  // The parts hold 3 + 1 + 3 characters and the added separator makes 8, so a capacity of 8 lacks
  // room for the terminator and 9 is the smallest that works.
  EXPECT_FALSE(platform::PathJoin(out, 8, L"", L"/ab", L"c", L".de"));
  EXPECT_EQ(out[0], L'\0');
  // A refused join writes the terminator at index 0 and nothing else, not even inside the stated
  // capacity.
  for (size_t i = 1; i < 12; ++i) EXPECT_EQ(out[i], L'#') << i;
  ASSERT_TRUE(platform::PathJoin(out, 9, L"", L"/ab", L"c", L".de"));
  EXPECT_EQ(W(out), L"/ab/c.de");
  // With capacity 9 the terminator is at index 8, so index 9 is the first element that must stay
  // untouched.
  EXPECT_EQ(out[9], L'#');
  EXPECT_FALSE(platform::PathJoin(out, 0, L"", L"/ab", L"c", L".de"));
}

TEST(Path, CompareIsExact) {
  EXPECT_EQ(platform::PathCompare(L"/a/File.kvx", L"/a/File.kvx"), 0);
  // Two names that differ in case are two files here.
  EXPECT_NE(platform::PathCompare(L"/a/File.kvx", L"/a/file.kvx"), 0);
  // Only the sign of the result is checked. A path that is a prefix of another sorts before it.
  EXPECT_LT(platform::PathCompare(L"/a/a", L"/a/b"), 0);
  EXPECT_GT(platform::PathCompare(L"/a/b", L"/a/a"), 0);
  EXPECT_LT(platform::PathCompare(L"/a", L"/a/"), 0);
}

TEST(Path, CutAfterLastSeparator) {
  struct Case {
    const wchar_t* path;
    const wchar_t* expected;
  } cases[] = {
      {L"/usr/lib/korvex/libkorvexu.so", L"/usr/lib/korvex/"},
      {L"/libkorvexu.so", L"/"},
      {L"/a/b/", L"/a/b/"},
      {L"libkorvexu.so", L""},
      {L"", L""},
  };
  for (const Case& c : cases) {
    // The cut is made in place, so it works on a copy. The string's own length does not change,
    // which is why the result is read through c_str() up to the new terminator.
    std::wstring path = c.path;
    platform::PathCutAfterLastSeparator(path.data());
    EXPECT_EQ(W(path.c_str()), c.expected) << testing::PrintToString(std::wstring(c.path));
  }
}

TEST(Path, Utf8RoundTripAndRefusals) {
  // Covers every UTF-8 length: ASCII takes one byte, U+00FC two (c3 bc), U+20AC three (e2 82 ac)
  // and U+1D11E four (f0 9d 84 9e).
  const std::wstring text = L"/tmp/Gr\u00fc\u00dfe \u20ac \U0001D11E.kvx";
  std::string utf8;
  ASSERT_TRUE(platform::WideToUtf8(text.c_str(), &utf8));
  // The literal is split before the "e" because a hex escape takes in all hex digits that follow,
  // and \x9fe would be read as a single value.
  EXPECT_EQ(utf8,
            "/tmp/Gr\xc3\xbc\xc3\x9f"
            "e \xe2\x82\xac \xf0\x9d\x84\x9e.kvx");
  std::wstring back;
  ASSERT_TRUE(platform::Utf8ToWide(utf8.c_str(), &back));
  EXPECT_EQ(back, text);

  // Neither value is a character: 0xD800 is a lone surrogate and 0x110000 is one past the last
  // code point, 0x10FFFF.
  const wchar_t surrogate[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  const wchar_t tooLarge[] = {static_cast<wchar_t>(0x110000), 0};
  EXPECT_FALSE(platform::WideToUtf8(surrogate, &utf8));
  EXPECT_FALSE(platform::WideToUtf8(tooLarge, &utf8));

  // In order: overlong forms of '/' in two and three bytes, a sequence cut short, an encoded
  // surrogate, a value above 0x10FFFF, a lone continuation byte, a byte that UTF-8 does not use,
  // and a valid start followed by a cut sequence.
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xe2\x82", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "\x80", "\xff", "ok\xc3"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    EXPECT_FALSE(platform::Utf8ToWide(bad, &back));
  }
}

TEST(Time, TickCountCountsMilliseconds) {
  uint32_t before = platform::TickCount();
  platform::SleepMs(20);
  // Unsigned subtraction works modulo 2^32: readings of 0xFFFFFFF8 and then 0x0000000C give 20.
  // There is no upper limit to check, since a busy machine may sleep longer.
  uint32_t elapsed = platform::TickCount() - before;  // wraps correctly
  // At least the sleep (less one for the truncation of both readings).
  EXPECT_GE(elapsed, 19u);
}

TEST(Memory, HeapAllocAndFree) {
  // A request for zero bytes still gives a non-null block, which is freed like any other.
  void* zero = platform::HeapAlloc(0);
  EXPECT_NE(zero, nullptr);
  platform::HeapFree(zero);
  auto* block = static_cast<unsigned char*>(platform::HeapAlloc(1000));
  ASSERT_NE(block, nullptr);
  block[0] = 1;
  block[999] = 2;
  platform::HeapFree(block);
  platform::HeapFree(nullptr);
}

}  // namespace
