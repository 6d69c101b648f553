// Tests of the rawfile FORMAT provider through its registered record, over
// a real file reached through a small test IO record.
#include <fstream>
#include <random>
#include <vector>

#include "plugin_loader.h"
#include "test_file_io.h"

namespace {

using plugtest::Capture;
using plugtest::Module;
using plugtest::TempDir;
using plugtest::TestFile;

// The high half goes through uint32_t and then uint64_t, so the shift works on an unsigned 64-bit
// value; shifting a 32-bit value by 32 would be undefined. A high half of 1 with a low half of
// 4096 gives 4294971296.
int64_t PositionOf(const ObjectEntry& e) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(e.positionHigh)) << 32) |
                              e.positionLow);
}

// GoogleTest builds a new fixture for each test, so the directory, module and records are not
// shared between tests. Members are destroyed in reverse order, so dir_ outlasts module_.
class RawFileTest : public ::testing::Test {
 protected:
  // Load has to come first: the format record is taken from what the module registered.
  void SetUp() override {
    ASSERT_TRUE(module_.Load());
    fmt_ = Capture().format;
    io_ = TestFile::Record();
  }
  // Opening the stream truncates an existing file of that name, so a second call replaces the
  // contents. The stream is a temporary that closes at the end of the statement, so the bytes are
  // in the file on return. A size of 0 leaves an empty file.
  void MakeFile(const char* name, size_t size) {
    std::vector<char> data(size, 'x');
    std::ofstream(dir_.File(name), std::ios::binary).write(data.data(), size);
  }
  TempDir dir_;
  Module module_{"rawfile"};
  FormatProvider fmt_;
  IoProvider io_;
};

TEST_F(RawFileTest, RecordDeclaresItsRequestSize) {
  EXPECT_EQ(0, memcmp(&fmt_.id, &KVX_ID_RAWFILE, sizeof(ProviderId)));
  EXPECT_STREQ(KVX_NAME_RAWFILE, fmt_.name);
  EXPECT_EQ(sizeof(KvxFrameRequest), fmt_.requestSize);
  EXPECT_EQ(8u, fmt_.requestSize);
}

TEST_F(RawFileTest, FramesAreFixedSizeObjectsWithAShortLastOne) {
  struct Case {
    size_t fileSize;
    uint32_t option;
    // The frame count is the file size divided by the object size, rounded up: 10000 bytes in
    // objects of 4096 make two full frames and one of 1808. An exact multiple such as 8192 ends in
    // a full frame, and an empty file has none, so its lastLength is never compared.
    uint32_t frames, objectSize, lastLength;
  } cases[] = {
      {2621440, 0, 3, 1u << 20, 524288},  // 2.5 MiB, default 1 MiB objects
      {10000, 4096, 3, 4096, 1808},
      {8192, 4096, 2, 4096, 4096},
      {1, 4096, 1, 4096, 1},
      {0, 4096, 0, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileSize);
    MakeFile("raw", c.fileSize);
    TestFile file(dir_.File("raw"), false);
    // The provider reaches the data through io_ and file.inst(); the name passed here has no
    // directory. The instance is closed at the end of the loop body, before file's destructor
    // closes the descriptor.
    KVX_INST inst = fmt_.Open(L"raw", KVX_RD, &io_, file.inst(), c.option);
    ASSERT_NE(0u, inst);
    FormatInfo info;
    fmt_.GetInfo(inst, &info);
    EXPECT_EQ(c.frames, info.word0);
    EXPECT_EQ(c.objectSize, info.objectSize);
    EXPECT_EQ(1u, info.streamCount);
    ObjectEntry list[KVX_OBJECT_LIST];
    for (uint32_t f = 0; f < c.frames; ++f) {
      ASSERT_EQ(0, fmt_.GetObjects(inst, nullptr, f, list));
      EXPECT_EQ(0, list[0].stream);
      EXPECT_EQ(static_cast<int64_t>(f) * c.objectSize, PositionOf(list[0]));
      EXPECT_EQ(f + 1 == c.frames ? c.lastLength : c.objectSize, list[0].length);
      EXPECT_EQ(f, list[0].tag);
      // A frame holds one object, and a stream of -1 in the next entry ends the list.
      EXPECT_EQ(-1, list[1].stream);
    }
    // A frame past the end is an error, through the request's first frame too.
    EXPECT_EQ(-1, fmt_.GetObjects(inst, nullptr, c.frames, list));
    // The list is ended on failure too, so a caller that walks it finds no entry kept from an
    // earlier call.
    EXPECT_EQ(-1, list[0].stream);
    // The request's first frame is added to the frame argument, so first frame c.frames with
    // argument 0 is again one past the end.
    KvxFrameRequest req{c.frames, 0};
    EXPECT_EQ(-1, fmt_.GetObjects(inst, &req, 0, list));
    // Below two frames the unsigned c.frames - 2 would wrap. With three frames, first frame 1 plus
    // argument 1 gives frame 2, the last one.
    if (c.frames >= 2) {
      KvxFrameRequest second{1, 0};
      ASSERT_EQ(0, fmt_.GetObjects(inst, &second, c.frames - 2, list));
      EXPECT_EQ(static_cast<int64_t>(c.frames - 1) * c.objectSize, PositionOf(list[0]));
    }
    fmt_.Close(inst);
  }
}

TEST_F(RawFileTest, AGrowingFileShowsNewFramesAndReopenTakesANewSize) {
  MakeFile("grow", 4096);
  TestFile file(dir_.File("grow"), false);
  KVX_INST inst = fmt_.Open(L"grow", KVX_RD, &io_, file.inst(), 4096);
  ASSERT_NE(0u, inst);
  ObjectEntry list[KVX_OBJECT_LIST];
  EXPECT_EQ(-1, fmt_.GetObjects(inst, nullptr, 1, list));
  // Rewriting truncates the same file rather than making a new one, so the descriptor already open
  // in file sees the new size.
  MakeFile("grow", 3 * 4096);
  // The same instance now finds frame 2 without a reopen, so the size seen at Open must not be
  // kept as the limit.
  ASSERT_EQ(0, fmt_.GetObjects(inst, nullptr, 2, list));
  EXPECT_EQ(8192, PositionOf(list[0]));
  // Reopening changes the object size on a live instance: 12288 bytes in objects of 8192 round up
  // to 2 frames.
  ASSERT_EQ(0, fmt_.Reopen(inst, 8192));
  FormatInfo info;
  fmt_.GetInfo(inst, &info);
  EXPECT_EQ(2u, info.word0);
  EXPECT_EQ(8192u, info.objectSize);
  fmt_.Close(inst);
}

TEST_F(RawFileTest, WritingCountsTheObjectsPutObjectsPlaced) {
  TestFile file(dir_.File("out"), true);
  KVX_INST inst = fmt_.Open(L"out", KVX_WR, &io_, file.inst(), 1000);
  ASSERT_NE(0u, inst);
  ObjectEntry list[2];
  memset(list, 0, sizeof list);
  // PutObjects is given one object, and the second entry carries the end mark.
  list[1].stream = -1;
  for (uint32_t i = 0; i < 5; ++i) {
    list[0].positionLow = i * 1000;
    list[0].length = 1000;
    EXPECT_EQ(0, fmt_.PutObjects(inst, nullptr, 1, list, nullptr, 1000, 1));
  }
  FormatInfo info;
  fmt_.GetInfo(inst, &info);
  EXPECT_EQ(5u, info.word0);
  EXPECT_EQ(-1, fmt_.Reopen(inst, 0));  // writers are not parked
  ObjectEntry out[KVX_OBJECT_LIST];
  fmt_.Close(inst);
  // Read instances refuse PutObjects.
  TestFile again(dir_.File("out"), false);
  KVX_INST reader = fmt_.Open(L"out", KVX_RD, &io_, again.inst(), 1000);
  ASSERT_NE(0u, reader);
  // The list still holds the last entry the writer accepted, so the refusal comes from the read
  // mode and not from a malformed list.
  EXPECT_NE(0, fmt_.PutObjects(reader, nullptr, 1, list, nullptr, 1000, 1));
  EXPECT_EQ(-1, fmt_.GetObjects(reader, nullptr, 0, out));  // nothing was written to the file
  fmt_.Close(reader);
}

}  // namespace
