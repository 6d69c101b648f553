// version_test.cpp - what a host learns without starting the library: the
// running version and a text for every result code.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "korvex.h"

namespace {

TEST(Version, RunningLibraryMatchesTheHeader) {
  EXPECT_EQ(KVX_GetVersion(), static_cast<uint32_t>(KVX_VERSION_NUMBER));
  // The major number sits above the low 16 bits of the version.
  EXPECT_EQ(KVX_GetVersion() >> 16, static_cast<uint32_t>(KVX_VERSION_MAJOR));
}

TEST(ErrorText, EveryNamedCodeHasItsOwnText) {
  // Kept by hand: a new result code is checked for a text of its own only once it is listed here.
  const int32_t codes[] = {KVX_OK,
                           KVX_ERR_FAILED,
                           KVX_ERR_RANGE,
                           KVX_ERR_NOT_OPEN,
                           KVX_ERR_BUFFER_SMALL,
                           KVX_ERR_READ,
                           KVX_ERR_QUEUE_FULL,
                           KVX_ERR_NO_MEMORY,
                           KVX_ERR_WRITE,
                           KVX_ERR_MOI_OPEN,
                           KVX_ERR_EOF,
                           KVX_ERR_NO_IO_PROVIDER,
                           KVX_ERR_NOT_AVAILABLE};
  // Held as a std::string, so the comparisons below go by content and not by pointer.
  const std::string unknown = KVX_ErrorText(-12345);
  EXPECT_EQ(unknown, "unknown result code");
  std::set<std::string> seen;
  for (int32_t code : codes) {
    const char* text = KVX_ErrorText(code);
    // Must stop the test on null, since the lines below read the text as a string.
    ASSERT_NE(text, nullptr) << code;
    EXPECT_NE(unknown, text) << code;
    // insert reports false in second when an equal text is already in the set, which means an
    // earlier code has the same one.
    EXPECT_TRUE(seen.insert(text).second) << "code " << code << " shares its text: " << text;
  }
  // Codes between the named ones are not named.
  EXPECT_EQ(unknown, KVX_ErrorText(-8));
  EXPECT_EQ(unknown, KVX_ErrorText(-12));
  // A positive value gets the fallback text too.
  EXPECT_EQ(unknown, KVX_ErrorText(1));
}

}  // namespace
