// Tests of the kxf FORMAT provider through its registered record, over real
// files reached through a small test IO record: a round trip of header and
// index checked against the documented layout, frame numbering of plain and
// ring writers, and refusal of damaged or unfinished files.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "plugin_loader.h"
#include "test_file_io.h"

namespace {

using namespace std::chrono_literals;
using plugtest::Capture;
using plugtest::LogCapture;
using plugtest::Module;
using plugtest::TempDir;
using plugtest::TestFile;

// CRC-32 (IEEE, reflected), bit by bit: independent of the module's table.
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t o) {
  return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}
uint64_t Le64(const std::vector<uint8_t>& b, size_t o) {
  return Le32(b, o) | (static_cast<uint64_t>(Le32(b, o + 4)) << 32);
}
void SetLe32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
}
void SetLe64(std::vector<uint8_t>& b, size_t o, uint64_t v) {
  SetLe32(b, o, static_cast<uint32_t>(v));
  SetLe32(b, o + 4, static_cast<uint32_t>(v >> 32));
}
// Makes the index CRC and the header CRC right again after an edit.
void FixCrcs(std::vector<uint8_t>& b) {
  const uint64_t indexPos = Le64(b, 24);
  SetLe32(b, 44, Crc32(b.data() + indexPos, Le64(b, 32)));
  SetLe32(b, 60, Crc32(b.data(), 60));
}

std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
}
void Spit(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

int64_t PositionOf(const ObjectEntry& e) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(e.positionHigh)) << 32) |
                              e.positionLow);
}

struct Obj {
  uint32_t frame;
  int32_t stream;
  uint32_t tag, user;
  std::vector<uint8_t> data;
  int64_t position = 0;
};

class KxfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.Load());
    fmt_ = Capture().format;
    io_ = TestFile::Record();
  }

  // Records the objects into a growing file as a write ring does: each one
  // announced (PutObjects at the IO position), written, then reported
  // written (PutObjectsDone).
  void RecordGrowing(KVX_INST w, TestFile& out, const std::vector<Obj>& objs) {
    for (const Obj& o : objs) {
      ObjectEntry put[2];
      memset(put, 0, sizeof put);
      put[0].stream = o.stream;
      put[0].positionLow = static_cast<uint32_t>(out.position);
      put[0].length = static_cast<uint32_t>(o.data.size());
      put[0].user = o.user;
      put[1].stream = -1;
      KvxFrameRequest req{o.frame, 0};
      ASSERT_EQ(0, fmt_.PutObjects(w, &req, 1, put, o.data.data(), put[0].length, 1));
      out.LibraryWrite(o.data.data(), put[0].length);
      fmt_.PutObjectsDone(w, &req, 1, put, o.data.data(), put[0].length, 1);
    }
  }

  // Writes the objects as KVX_Write does: PutObjects at the IO position with
  // frame index 1 and the request naming the frame, then the data.
  void WritePlain(const char* name, std::vector<Obj>& objs, uint32_t option) {
    TestFile file(dir_.File(name), true);
    KVX_INST inst = fmt_.Open(L"w", KVX_WR, &io_, file.inst(), option);
    ASSERT_NE(0u, inst);
    for (Obj& o : objs) {
      ObjectEntry list[2];
      memset(list, 0, sizeof list);
      o.position = file.position;
      list[0].stream = o.stream;
      list[0].positionLow = static_cast<uint32_t>(o.position);
      list[0].length = static_cast<uint32_t>(o.data.size());
      list[0].tag = o.tag;
      list[0].user = o.user;
      list[1].stream = -1;
      KvxFrameRequest req{o.frame, 0};
      fmt_.PutObjects(inst, &req, 1, list, o.data.data(), list[0].length, 1);
      file.LibraryWrite(o.data.data(), list[0].length);
    }
    EXPECT_EQ(0, fmt_.Close(inst));
    EXPECT_EQ(0, file.unseeked) << "every access of the provider seeks first";
  }

  std::vector<Obj> RandomObjects(uint32_t frames, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Obj> objs;
    for (uint32_t f = 0; f < frames; ++f) {
      uint32_t n = 1 + rng() % 6;
      for (uint32_t k = 0; k < n; ++k) {
        Obj o{f, static_cast<int32_t>(rng() % 3), f * 10, 0, {}};
        o.data.resize(1 + rng() % 5000);  // a kxf object is never empty
        for (auto& b : o.data) b = static_cast<uint8_t>(rng());
        o.user = Crc32(o.data.data(), o.data.size());
        objs.push_back(std::move(o));
      }
    }
    return objs;
  }

  KVX_INST OpenRead(TestFile& file) { return fmt_.Open(L"r", KVX_RD, &io_, file.inst(), 0); }

  TempDir dir_;
  Module module_{"kxf"};
  FormatProvider fmt_;
  IoProvider io_;
};

TEST_F(KxfTest, RecordDeclaresItsRequestSizeAndReopen) {
  EXPECT_EQ(0, memcmp(&fmt_.id, &KVX_ID_KXF, sizeof(ProviderId)));
  EXPECT_STREQ(KVX_NAME_KXF, fmt_.name);
  EXPECT_EQ(8u, fmt_.requestSize);
  EXPECT_TRUE(fmt_.Open && fmt_.Close && fmt_.GetObjects && fmt_.PutObjects && fmt_.GetInfo &&
              fmt_.Reopen);
}

TEST_F(KxfTest, RoundTripOfHeaderAndIndexMatchesTheDocumentedLayout) {
  std::vector<Obj> objs = RandomObjects(50, 1);
  WritePlain("rt.kxf", objs, 0);
  std::vector<uint8_t> file = Slurp(dir_.File("rt.kxf"));
  uint64_t dataBytes = 0;
  uint32_t perStream[3] = {0, 0, 0};
  for (const Obj& o : objs) {
    dataBytes += o.data.size();
    ++perStream[o.stream];
  }

  // The header, field by field.
  ASSERT_GE(file.size(), 64u);
  EXPECT_EQ(0, memcmp(file.data(), "KXF1", 4));
  EXPECT_EQ(1u, file[4] | (file[5] << 8));
  EXPECT_EQ(64u, file[6] | (file[7] << 8));
  EXPECT_EQ(3u, Le32(file, 8));
  EXPECT_EQ(static_cast<uint32_t>(dataBytes / objs.size()), Le32(file, 12));
  EXPECT_EQ(50u, Le32(file, 16));
  EXPECT_EQ(objs.size(), Le32(file, 20));
  uint64_t indexPos = Le64(file, 24);
  uint64_t indexLen = Le64(file, 32);
  EXPECT_EQ(64 + dataBytes, indexPos);
  EXPECT_EQ(50 * 4 + objs.size() * 24, indexLen);
  EXPECT_EQ(1u, Le32(file, 40));
  ASSERT_EQ(indexPos + indexLen, file.size());
  EXPECT_EQ(Crc32(file.data() + indexPos, indexLen), Le32(file, 44));
  EXPECT_EQ(Crc32(file.data(), 60), Le32(file, 60));
  // The index: frame table, then one 24-byte entry per object.
  size_t e = indexPos + 50 * 4;
  uint32_t first = 0;
  for (uint32_t f = 0; f < 50; ++f) {
    EXPECT_EQ(first, Le32(file, indexPos + 4 * f));
    while (first < objs.size() && objs[first].frame == f) ++first;
  }
  for (const Obj& o : objs) {
    EXPECT_EQ(static_cast<uint64_t>(o.position), Le64(file, e));
    EXPECT_EQ(static_cast<uint32_t>(o.stream), Le32(file, e + 8));
    EXPECT_EQ(o.data.size(), Le32(file, e + 12));
    EXPECT_EQ(o.tag, Le32(file, e + 16));
    EXPECT_EQ(o.user, Le32(file, e + 20));
    e += 24;
  }

  // Reading it back object by object.
  TestFile in(dir_.File("rt.kxf"), false);
  KVX_INST inst = OpenRead(in);
  ASSERT_NE(0u, inst);
  FormatInfo info;
  fmt_.GetInfo(inst, &info);
  EXPECT_EQ(50u, info.word0);
  EXPECT_EQ(objs.size(), info.word1);
  EXPECT_EQ(3u, info.streamCount);
  for (int s = 0; s < 3; ++s) EXPECT_EQ(perStream[s], info.streamWords[s]);
  size_t next = 0;
  for (uint32_t f = 0; f < 50; ++f) {
    ObjectEntry list[KVX_OBJECT_LIST];
    KvxFrameRequest req{f / 2, 0};  // first frame of the request plus the frame index
    ASSERT_EQ(0, fmt_.GetObjects(inst, &req, f - f / 2, list));
    for (int k = 0; list[k].stream != -1; ++k, ++next) {
      ASSERT_LT(next, objs.size());
      const Obj& o = objs[next];
      EXPECT_EQ(o.frame, f);
      EXPECT_EQ(o.stream, list[k].stream);
      EXPECT_EQ(o.position, PositionOf(list[k]));
      EXPECT_EQ(o.data.size(), list[k].length);
      EXPECT_EQ(o.tag, list[k].tag);
      EXPECT_EQ(o.user, list[k].user);
      EXPECT_EQ(0, memcmp(file.data() + o.position, o.data.data(), o.data.size()));
    }
  }
  EXPECT_EQ(objs.size(), next);
  ObjectEntry list[KVX_OBJECT_LIST];
  EXPECT_EQ(-1, fmt_.GetObjects(inst, nullptr, 50, list));
  EXPECT_EQ(-1, list[0].stream);
  EXPECT_EQ(0, fmt_.Reopen(inst, 0));
  ASSERT_EQ(0, fmt_.GetObjects(inst, nullptr, 49, list));
  EXPECT_EQ(0, in.unseeked);
  fmt_.Close(inst);
}

TEST_F(KxfTest, RingWritersNumberFramesFromTheRequestAndOrderIsEnforced) {
  TestFile out(dir_.File("ring.kxf"), true);
  KVX_INST inst = fmt_.Open(L"w", KVX_WR | KVX_RNG, &io_, out.inst(), KVX_KXF_OPTION_STREAMS(4));
  ASSERT_NE(0u, inst);
  FormatInfo info;
  fmt_.GetInfo(inst, &info);
  EXPECT_EQ(4u, info.streamCount);  // known at open, for the ring's COM instances
  // Three frames of a request that starts at frame 5, two objects each.
  ObjectEntry list[KVX_OBJECT_LIST];
  std::vector<uint8_t> block(4096, 0x5a);
  out.position = 4096;  // a ring writes behind the header's block
  KvxFrameRequest req{5, 0};
  for (uint32_t k = 0; k < 3; ++k) {
    for (int i = 0; i < 2; ++i) {
      list[i] = ObjectEntry{i * 3, static_cast<uint32_t>(out.position), 0, 0, 1000, k, k * 2 + i};
      out.LibraryWrite(block.data(), 1000);
    }
    list[2].stream = -1;
    EXPECT_EQ(0, fmt_.PutObjects(inst, &req, k, list, block.data(), 4096, 1));
  }
  // An earlier frame is refused; a frame given 40 objects (39 in one call,
  // one more in a second) keeps 39,
  KvxFrameRequest early{0, 0};
  EXPECT_NE(0, fmt_.PutObjects(inst, &early, 0, list, block.data(), 4096, 1));
  // one byte each (objects never share bytes).
  for (int i = 0; i < 40; ++i)
    list[i] = ObjectEntry{0, static_cast<uint32_t>(out.position + i), 0, 0, 1, 9, 0};
  out.LibraryWrite(block.data(), 40);
  list[39].stream = -1;
  EXPECT_EQ(0, fmt_.PutObjects(inst, &req, 3, list, block.data(), 4096, 1));
  list[0] = list[39];
  list[0].stream = 0;
  list[1].stream = -1;
  EXPECT_EQ(-1, fmt_.PutObjects(inst, &req, 3, list, block.data(), 4096, 1));
  EXPECT_EQ(0, fmt_.Close(inst));

  TestFile in(dir_.File("ring.kxf"), false);
  KVX_INST r = OpenRead(in);
  ASSERT_NE(0u, r);
  fmt_.GetInfo(r, &info);
  EXPECT_EQ(9u, info.word0);  // frames 0..8, of which 0..4 are empty
  EXPECT_EQ(4u, info.streamCount);
  for (uint32_t f = 0; f < 5; ++f) {
    ASSERT_EQ(0, fmt_.GetObjects(r, nullptr, f, list));
    EXPECT_EQ(-1, list[0].stream) << f;
  }
  ASSERT_EQ(0, fmt_.GetObjects(r, nullptr, 6, list));
  EXPECT_EQ(0, list[0].stream);
  EXPECT_EQ(3, list[1].stream);
  EXPECT_EQ(-1, list[2].stream);
  EXPECT_EQ(4096 + 2000, PositionOf(list[0]));
  EXPECT_EQ(3u, list[1].user);
  ASSERT_EQ(0, fmt_.GetObjects(r, nullptr, 8, list));
  int n = 0;
  while (list[n].stream != -1) ++n;
  EXPECT_EQ(39, n);
  fmt_.Close(r);
}

TEST_F(KxfTest, DamagedOrUnfinishedFilesAreRefused) {
  std::vector<Obj> objs = RandomObjects(10, 2);
  WritePlain("good.kxf", objs, 0);
  const std::vector<uint8_t> good = Slurp(dir_.File("good.kxf"));
  const uint64_t indexPos = Le64(good, 24);

  // Unfinished: the file as it stands before the writer's Close.
  std::vector<uint8_t> unfinished;
  {
    TestFile out(dir_.File("open.kxf"), true);
    KVX_INST w = fmt_.Open(L"w", KVX_WR, &io_, out.inst(), 0);
    ASSERT_NE(0u, w);
    unfinished = Slurp(dir_.File("open.kxf"));
    fmt_.Close(w);
  }
  // An object of a stream the file does not have, with both CRCs made right.
  std::vector<uint8_t> badStream = good;
  SetLe32(badStream, indexPos + 10 * 4 + 8, 7);
  SetLe32(badStream, 44, Crc32(badStream.data() + indexPos, badStream.size() - indexPos));
  SetLe32(badStream, 60, Crc32(badStream.data(), 60));
  // A frame table that is not ascending, CRCs made right.
  std::vector<uint8_t> badOrder = good;
  SetLe32(badOrder, indexPos + 4, 1000);
  SetLe32(badOrder, 44, Crc32(badOrder.data() + indexPos, badOrder.size() - indexPos));
  SetLe32(badOrder, 60, Crc32(badOrder.data(), 60));

  struct Case {
    const char* label;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"header byte flipped", good},
      {"index byte flipped", good},
      {"cut inside the index", std::vector<uint8_t>(good.begin(), good.end() - 10)},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 64)},
      {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 40)},
      {"unfinished", unfinished},
      {"stream out of range", badStream},
      {"frame table out of order", badOrder},
  };
  cases[0].bytes[13] ^= 1;
  cases[1].bytes[indexPos + 30] ^= 0x80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Spit(dir_.File("bad.kxf"), c.bytes);
    TestFile in(dir_.File("bad.kxf"), false);
    EXPECT_EQ(0u, OpenRead(in));
  }
  // The untouched file still opens; update mode is refused.
  TestFile in(dir_.File("good.kxf"), false);
  KVX_INST r = OpenRead(in);
  EXPECT_NE(0u, r);
  fmt_.Close(r);
  TestFile upd(dir_.File("upd.kxf"), true);
  EXPECT_EQ(0u, fmt_.Open(L"u", KVX_RD | KVX_WR, &io_, upd.inst(), 0));
}

// Fields a reader cannot trust, each with both CRCs made right: the header's
// average object size (rings size their memory from it), unknown flags,
// reserved bytes, empty objects and objects sharing bytes (which a ring and
// the plain read would hand out differently). Each is refused at open with a
// level-1 message naming it.
TEST_F(KxfTest, HeaderAndIndexFieldsTheReaderCannotTrustAreRefused) {
  std::vector<Obj> objs = RandomObjects(6, 3);
  WritePlain("trust.kxf", objs, 0);
  const std::vector<uint8_t> good = Slurp(dir_.File("trust.kxf"));
  const uint64_t indexPos = Le64(good, 24);
  const uint32_t frames = Le32(good, 16);
  const uint32_t average = Le32(good, 12);
  const size_t entry0 = indexPos + 4 * frames;               // first object entry
  const size_t entryLast = entry0 + 24 * (objs.size() - 1);  // of another frame
  ASSERT_GE(objs.size(), 3u);
  ASSERT_GE(objs[0].data.size(), 2u);

  struct Case {
    const char* label;
    const wchar_t* why;
    std::function<void(std::vector<uint8_t>&)> edit;
  } cases[] = {
      {"average object size one above the index's", L"average object size",
       [&](auto& b) { SetLe32(b, 12, average + 1); }},
      {"average object size 0xFFFFFFFF", L"average object size",
       [&](auto& b) { SetLe32(b, 12, 0xFFFFFFFFu); }},
      {"average object size 0", L"average object size", [&](auto& b) { SetLe32(b, 12, 0); }},
      {"unknown flag bit", L"unknown header flags", [&](auto& b) { SetLe32(b, 40, 0x3); }},
      {"high flag bit", L"unknown header flags", [&](auto& b) { SetLe32(b, 40, 0x80000001u); }},
      {"reserved byte 48", L"reserved header bytes", [&](auto& b) { b[48] = 1; }},
      {"reserved byte 59", L"reserved header bytes", [&](auto& b) { b[59] = 0x80; }},
      {"empty object", L"empty object",
       [&](auto& b) {
         // Object 1 takes over object 0's bytes, so the average stays.
         const uint32_t length = Le32(b, entry0 + 12);
         SetLe32(b, entry0 + 12, 0);
         SetLe32(b, entry0 + 24 + 12, Le32(b, entry0 + 24 + 12) + length);
         SetLe64(b, entry0 + 24, Le64(b, entry0));
       }},
      {"objects of two frames share bytes", L"objects share bytes",
       [&](auto& b) {
         SetLe64(b, entryLast, Le64(b, entry0));
         SetLe32(b, entryLast + 12, Le32(b, entry0 + 12));
         uint64_t bytes = 0;
         for (uint32_t i = 0; i < objs.size(); ++i) bytes += Le32(b, entry0 + 24 * i + 12);
         SetLe32(b, 12, static_cast<uint32_t>(bytes / objs.size()));
       }},
      {"an object inside another", L"objects share bytes",
       [&](auto& b) {
         SetLe64(b, entry0 + 24, Le64(b, entry0) + 1);
         SetLe32(b, entry0 + 24 + 12, 1);
         uint64_t bytes = 0;
         for (uint32_t i = 0; i < objs.size(); ++i) bytes += Le32(b, entry0 + 24 * i + 12);
         SetLe32(b, 12, static_cast<uint32_t>(bytes / objs.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> bytes = good;
    c.edit(bytes);
    FixCrcs(bytes);
    Spit(dir_.File("bad.kxf"), bytes);
    LogCapture log(KVX_LOG_KXF);
    TestFile in(dir_.File("bad.kxf"), false);
    const KVX_INST inst = OpenRead(in);
    EXPECT_EQ(0u, inst);
    if (inst) fmt_.Close(inst);
    EXPECT_EQ(1, log.Count(c.why));
  }
  // The file as written opens.
  TestFile in(dir_.File("trust.kxf"), false);
  const KVX_INST inst = OpenRead(in);
  EXPECT_NE(0u, inst);
  if (inst) fmt_.Close(inst);
}

// Objects the index cannot hold are refused by PutObjects (-1) with a level-1
// message, whatever else the list holds; the rest of the list is indexed.
TEST_F(KxfTest, ObjectsThatCannotBeIndexedAreRefused) {
  TestFile out(dir_.File("refuse.kxf"), true);
  const KVX_INST inst =
      fmt_.Open(L"w", KVX_WR | KVX_RNG, &io_, out.inst(), KVX_KXF_OPTION_STREAMS(3));
  ASSERT_NE(0u, inst);
  std::vector<uint8_t> block(8192, 0x11);
  out.position = 4096;
  out.LibraryWrite(block.data(), 8192);
  // Frame 0: one good object at 4096..5096.
  ObjectEntry good[2] = {{0, 4096, 0, 0, 1000, 0, 7}, {-1, 0, 0, 0, 0, 0, 0}};
  KvxFrameRequest req{0, 0};
  ASSERT_EQ(0, fmt_.PutObjects(inst, &req, 0, good, block.data(), 8192, 1));
  struct Case {
    const char* label;
    ObjectEntry bad;
  } cases[] = {
      {"stream 3 of a three-stream file", {3, 6000, 0, 0, 10, 1, 0}},
      {"stream 10", {10, 6000, 0, 0, 10, 1, 0}},
      {"stream 0x7FFFFFFF", {0x7FFFFFFF, 6000, 0, 0, 10, 1, 0}},
      {"inside the header", {1, 10, 0, 0, 10, 1, 0}},
      {"negative position", {1, 6000, -1, 0, 10, 1, 0}},
      {"empty", {1, 6000, 0, 0, 0, 1, 0}},
      {"on the bytes of an indexed object", {1, 4500, 0, 0, 10, 1, 0}},
      {"ending inside an indexed object", {1, 4000, 0, 0, 100, 1, 0}},
      {"around an indexed object", {1, 4000, 0, 0, 2000, 1, 0}},
  };
  uint32_t frame = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log(KVX_LOG_KXF);
    // The refused object stands between two good ones of the same frame.
    const uint32_t at = 5096 + 20 * frame;
    ObjectEntry list[4] = {{0, at, 0, 0, 10, frame, 1},
                           c.bad,
                           {2, at + 10, 0, 0, 10, frame, 2},
                           {-1, 0, 0, 0, 0, 0, 0}};
    list[1].tag = frame;
    KvxFrameRequest r{frame, 0};
    EXPECT_EQ(-1, fmt_.PutObjects(inst, &r, 0, list, block.data(), 8192, 1));
    EXPECT_EQ(1, log.Count(L"not indexed"));
    ++frame;
  }
  EXPECT_EQ(0, fmt_.Close(inst));

  TestFile in(dir_.File("refuse.kxf"), false);
  const KVX_INST r = OpenRead(in);
  ASSERT_NE(0u, r);
  FormatInfo info;
  fmt_.GetInfo(r, &info);
  EXPECT_EQ(frame, info.word0);
  EXPECT_EQ(1 + 2 * (frame - 1), info.word1);
  for (uint32_t f = 1; f < frame; ++f) {
    ObjectEntry list[KVX_OBJECT_LIST];
    ASSERT_EQ(0, fmt_.GetObjects(r, nullptr, f, list));
    EXPECT_EQ(0, list[0].stream);
    EXPECT_EQ(1u, list[0].user);
    EXPECT_EQ(2, list[1].stream);
    EXPECT_EQ(2u, list[1].user);
    EXPECT_EQ(-1, list[2].stream);
  }
  fmt_.Close(r);
}

// A write may skip KVX_KXF_MAX_FRAME_SKIP empty frames and no more: a plain
// write that names frame 300,000,000 is refused at once instead of growing
// the frame table by 1.2 GB, and the file stays readable.
TEST_F(KxfTest, WritesThatSkipTooManyFramesAreRefused) {
  TestFile out(dir_.File("skip.kxf"), true);
  const KVX_INST inst = fmt_.Open(L"w", KVX_WR, &io_, out.inst(), 0);
  ASSERT_NE(0u, inst);
  std::vector<uint8_t> data(16, 0x22);
  struct Step {
    uint32_t frame;
    int32_t result;
  } steps[] = {
      {300000000u, -1},
      {KVX_KXF_MAX_FRAME_SKIP + 1, -1},  // skips frames 0..MAX
      {KVX_KXF_MAX_FRAME_SKIP, 0},       // skips frames 0..MAX-1
      {2 * KVX_KXF_MAX_FRAME_SKIP + 2, -1},
      {2 * KVX_KXF_MAX_FRAME_SKIP + 1, 0},
      {0xFFFFFFFEu, -1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.frame);
    LogCapture log(KVX_LOG_KXF);
    ObjectEntry list[2] = {{0, static_cast<uint32_t>(out.position), 0, 0, 16, s.frame, 0},
                           {-1, 0, 0, 0, 0, 0, 0}};
    KvxFrameRequest req{s.frame, 0};
    EXPECT_EQ(s.result, fmt_.PutObjects(inst, &req, 1, list, data.data(), 16, 1));
    if (s.result == 0) out.LibraryWrite(data.data(), 16);
    EXPECT_EQ(s.result == 0 ? 0 : 1, log.Count(L"would skip"));
  }
  EXPECT_EQ(0, fmt_.Close(inst));
  TestFile in(dir_.File("skip.kxf"), false);
  const KVX_INST r = OpenRead(in);
  ASSERT_NE(0u, r);
  FormatInfo info;
  fmt_.GetInfo(r, &info);
  EXPECT_EQ(2 * KVX_KXF_MAX_FRAME_SKIP + 2, info.word0);
  EXPECT_EQ(2u, info.word1);
  fmt_.Close(r);
}

}  // namespace

// A growing file, written as KVX_Write does (PutObjects, the data, then
// PutObjectsDone) while a second instance reads it: the reader answers -14
// for frames not yet published, never lists an object whose bytes are not in
// the file, and once the writer has closed the file it holds the final index
// (today's layout, version 1) and answers frames past the end with an error.
TEST_F(KxfTest, GrowingFileIsReadWhileWrittenAndBecomesAnOrdinaryFileAtItsClose) {
  std::vector<Obj> objs = RandomObjects(12, 7);
  const std::string path = dir_.File("grow.kxf");
  TestFile out(path, true);
  KVX_INST w = fmt_.Open(L"w", KVX_WR, &io_, out.inst(),
                         KVX_KXF_OPTION_STREAMS(3) | KVX_KXF_OPTION_GROWING |
                             KVX_KXF_OPTION_EVERY_FRAMES(3) | KVX_KXF_OPTION_EVERY_MS(2550) |
                             KVX_KXF_OPTION_JOURNAL_MIB(1));
  ASSERT_NE(0u, w);
  ASSERT_NE(nullptr, fmt_.PutObjectsDone);
  EXPECT_EQ(1u << 20, out.position) << "the data goes behind the journal";
  std::vector<uint8_t> head = Slurp(path);
  ASSERT_GE(head.size(), 64u);
  EXPECT_EQ(KVX_KXF_VERSION_GROWING, head[4] | (head[5] << 8));

  TestFile in(path, false);
  KVX_INST r = OpenRead(in);
  ASSERT_NE(0u, r);
  ObjectEntry list[KVX_OBJECT_LIST];
  KvxFrameRequest zero{0, 0};
  EXPECT_EQ(KVX_ERR_NOT_AVAILABLE, fmt_.GetObjects(r, &zero, 0, list));

  // What the reader lists must be in the file, byte for byte.
  uint32_t seen = 0;  // frames the reader has listed
  auto look = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(6));  // past the poll rhythm
    for (;; ++seen) {
      const int32_t got = fmt_.GetObjects(r, &zero, seen, list);
      if (got == KVX_ERR_NOT_AVAILABLE) break;
      ASSERT_EQ(0, got) << "frame " << seen;
      std::vector<uint8_t> now = Slurp(path);
      for (int k = 0; list[k].stream != -1; ++k) {
        const int64_t at = PositionOf(list[k]);
        ASSERT_LE(static_cast<uint64_t>(at) + list[k].length, now.size());
        EXPECT_EQ(list[k].user, Crc32(now.data() + at, list[k].length))
            << "frame " << seen << " lists bytes not yet written";
      }
    }
  };
  for (Obj& o : objs) {
    ObjectEntry put[2];
    memset(put, 0, sizeof put);
    o.position = out.position;
    put[0].stream = o.stream;
    put[0].positionLow = static_cast<uint32_t>(o.position);
    put[0].length = static_cast<uint32_t>(o.data.size());
    put[0].tag = o.tag;
    put[0].user = o.user;
    put[1].stream = -1;
    KvxFrameRequest req{o.frame, 0};
    ASSERT_EQ(0, fmt_.PutObjects(w, &req, 1, put, o.data.data(), put[0].length, 1));
    look();  // announced, not written: never listed
    out.LibraryWrite(o.data.data(), put[0].length);
    fmt_.PutObjectsDone(w, &req, 1, put, o.data.data(), put[0].length, 1);
    look();
  }
  // Every third frame is published: frames 0..8 of 12 (frame 11 is in progress).
  EXPECT_EQ(9u, seen);
  EXPECT_EQ(0, fmt_.Close(w));
  std::vector<uint8_t> closed = Slurp(path);
  EXPECT_EQ(1u, closed[4] | (closed[5] << 8));
  EXPECT_EQ(1u, Le32(closed, 40));
  std::this_thread::sleep_for(std::chrono::milliseconds(6));
  KvxFrameRequest last{11, 0};
  EXPECT_EQ(0, fmt_.GetObjects(r, &last, 0, list));
  EXPECT_EQ(-1, fmt_.GetObjects(r, &last, 1, list)) << "past the end of a closed file";
  FormatInfo info;
  fmt_.GetInfo(r, &info);
  EXPECT_EQ(12u, info.word0);
  EXPECT_EQ(objs.size(), info.word1);
  EXPECT_EQ(0, fmt_.Close(r));

  // A fresh reader of the closed file sees every object where it was written.
  TestFile again(path, false);
  KVX_INST fresh = OpenRead(again);
  ASSERT_NE(0u, fresh);
  size_t next = 0;
  for (uint32_t f = 0; f < 12; ++f) {
    KvxFrameRequest req{f, 0};
    ASSERT_EQ(0, fmt_.GetObjects(fresh, &req, 0, list));
    for (int k = 0; list[k].stream != -1; ++k, ++next) {
      ASSERT_LT(next, objs.size());
      EXPECT_EQ(objs[next].position, PositionOf(list[k]));
      EXPECT_EQ(objs[next].user, list[k].user);
    }
  }
  EXPECT_EQ(objs.size(), next);
  EXPECT_EQ(0, fmt_.Close(fresh));
}

// A writer that never closes its file: the reader waits for new frames for
// its time-out, then reads the file as what it holds.
TEST_F(KxfTest, GrowingFileOfAWriterGoneIsReadAsItStandsAfterTheTimeOut) {
  std::vector<Obj> objs = RandomObjects(4, 9);
  const std::string path = dir_.File("gone.kxf");
  TestFile out(path, true);
  KVX_INST w = fmt_.Open(L"w", KVX_WR, &io_, out.inst(),
                         KVX_KXF_OPTION_STREAMS(3) | KVX_KXF_OPTION_GROWING |
                             KVX_KXF_OPTION_EVERY_FRAMES(1) | KVX_KXF_OPTION_JOURNAL_MIB(1));
  ASSERT_NE(0u, w);
  ASSERT_NO_FATAL_FAILURE(RecordGrowing(w, out, objs));
  // Frames 0..2 are published; the writer stops without a close.
  TestFile in(path, false);
  KVX_INST r = fmt_.Open(L"r", KVX_RD, &io_, in.inst(), KVX_KXF_OPTION_FOLLOW_TIMEOUT_MS(60));
  ASSERT_NE(0u, r);
  ObjectEntry list[KVX_OBJECT_LIST];
  KvxFrameRequest req{0, 0};
  for (uint32_t f = 0; f < 3; ++f) EXPECT_EQ(0, fmt_.GetObjects(r, &req, f, list)) << f;
  EXPECT_EQ(KVX_ERR_NOT_AVAILABLE, fmt_.GetObjects(r, &req, 3, list));
  const auto start = std::chrono::steady_clock::now();
  int32_t got = KVX_ERR_NOT_AVAILABLE;
  while (got == KVX_ERR_NOT_AVAILABLE && std::chrono::steady_clock::now() - start < 5s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    got = fmt_.GetObjects(r, &req, 3, list);
  }
  EXPECT_EQ(-1, got) << "after the time-out a frame past the end is an error";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(0, fmt_.GetObjects(r, &req, 2, list));
  EXPECT_EQ(0, fmt_.Close(r));
  fmt_.Close(w);
}

// The header and journal of a growing file, edited one field at a time (the
// CRCs made right again): each is refused at the open, naming its fault.
TEST_F(KxfTest, GrowingHeaderAndJournalFieldsTheReaderCannotTrustAreRefused) {
  std::vector<Obj> objs = RandomObjects(4, 11);
  const std::string path = dir_.File("trust-growing.kxf");
  TestFile out(path, true);
  KVX_INST w = fmt_.Open(L"w", KVX_WR, &io_, out.inst(),
                         KVX_KXF_OPTION_STREAMS(3) | KVX_KXF_OPTION_GROWING |
                             KVX_KXF_OPTION_EVERY_FRAMES(1) | KVX_KXF_OPTION_JOURNAL_MIB(1));
  ASSERT_NE(0u, w);
  ASSERT_NO_FATAL_FAILURE(RecordGrowing(w, out, objs));
  const std::vector<uint8_t> good = Slurp(path);  // frames 0..2 published
  ASSERT_EQ(KVX_KXF_VERSION_GROWING, good[4] | (good[5] << 8));
  ASSERT_GE(Le32(good, 20), 1u);
  const size_t entry0 = 64;
  // The journal CRC over the published entries (those in the file), then the
  // header CRC.
  auto fix = [](std::vector<uint8_t>& b) {
    const size_t entries = std::min<size_t>(32 * size_t{Le32(b, 20)}, b.size() - 64);
    SetLe32(b, 44, Crc32(b.data() + 64, entries));
    SetLe32(b, 60, Crc32(b.data(), 60));
  };
  struct Case {
    const char* label;
    const wchar_t* why;
    std::function<void(std::vector<uint8_t>&)> edit;
  } cases[] = {
      {"more frames than the file has bytes", L"bad journal",
       [&](auto& b) { SetLe32(b, 16, static_cast<uint32_t>(b.size())); }},
      {"more entries than the file holds", L"bad journal",
       [&](auto& b) { SetLe32(b, 20, static_cast<uint32_t>(b.size() / 32)); }},
      {"journal not behind the header", L"bad journal", [&](auto& b) { SetLe64(b, 24, 128); }},
      {"unknown growing flag", L"unknown header flags", [&](auto& b) { SetLe32(b, 40, 0x12); }},
      {"not open for writing", L"not open for writing", [&](auto& b) { SetLe32(b, 40, 0); }},
      {"entry's reserved word", L"bad journal entry", [&](auto& b) { b[entry0 + 28] = 1; }},
      {"entry of a frame not counted", L"frames out of order",
       [&](auto& b) { SetLe32(b, entry0 + 24, Le32(b, 16)); }},
      {"entry inside the journal", L"outside the data area",
       [&](auto& b) { SetLe64(b, entry0, 64); }},
      {"entry of a stream the file does not have", L"stream the file does not have",
       [&](auto& b) { SetLe32(b, entry0 + 8, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> bytes = good;
    c.edit(bytes);
    fix(bytes);
    Spit(dir_.File("bad.kxf"), bytes);
    LogCapture log(KVX_LOG_KXF);
    TestFile in(dir_.File("bad.kxf"), false);
    const KVX_INST inst = OpenRead(in);
    EXPECT_EQ(0u, inst);
    if (inst) fmt_.Close(inst);
    EXPECT_EQ(1, log.Count(c.why));
  }
  TestFile in(path, false);
  const KVX_INST inst = OpenRead(in);
  EXPECT_NE(0u, inst);
  if (inst) fmt_.Close(inst);
  fmt_.Close(w);
}
