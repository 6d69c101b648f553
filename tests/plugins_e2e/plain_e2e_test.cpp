// End-to-end tests of the reference plug-ins through the plain file API
// (KVX_Open, KVX_Write, KVX_Read, KVX_Close): the library finds posixio, kxf
// and rawfile beside itself, and files go to a temporary directory. Each
// case runs buffered, with direct IO and with an emulated 4096-byte boundary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvex.h"
#include "korvex_event.h"
#include "korvex_plugins.h"

namespace {

const ProviderId kNone = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

uint32_t Crc32(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
}

struct Aligned {
  explicit Aligned(size_t n) {
    if (posix_memalign(&p, 4096, n) != 0) p = nullptr;
  }
  ~Aligned() { free(p); }
  uint8_t* data() { return static_cast<uint8_t*>(p); }
  void* p = nullptr;
};

struct Mode {
  const char* label;
  uint32_t ioOption;
};

class PlainE2eTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvx-e2e-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    dir_ = tmpl;
    ASSERT_EQ(0, KVX_Initialize());
  }
  void TearDown() override {
    KVX_Shutdown();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::wstring WPath(const char* name) {
    std::string p = dir_ + "/" + name;
    return std::wstring(p.begin(), p.end());
  }
  std::string Path(const char* name) { return dir_ + "/" + name; }
  // Direct IO needs a file system that takes O_DIRECT.
  bool DirectRefused() {
    if (!(GetParam().ioOption & KVX_POSIXIO_DIRECT)) return false;
    std::string p = Path("probe");
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0644);
    if (fd < 0) return true;
    close(fd);
    unlink(p.c_str());
    return false;
  }

  std::string dir_;
};

struct Obj {
  uint32_t frame;
  int32_t stream;
  std::vector<uint8_t> data;
  uint32_t user;
};

TEST_P(PlainE2eTest, KxfThreeStreamsRandomSizesWrittenAndReadBackObjectByObject) {
  if (DirectRefused()) GTEST_SKIP() << "the temporary directory refuses O_DIRECT";
  std::mt19937 rng(20261218);
  constexpr uint32_t kFrames = 40;
  std::vector<std::vector<Obj>> frames(kFrames);
  for (uint32_t f = 0; f < kFrames; ++f) {
    uint32_t n = 1 + rng() % 5;
    for (uint32_t k = 0; k < n; ++k) {
      Obj o{f, static_cast<int32_t>(rng() % 3), {}, 0};
      o.data.resize(1 + rng() % 20000);
      for (auto& b : o.data) b = static_cast<uint8_t>(rng());
      o.user = Crc32(o.data.data(), o.data.size());
      frames[f].push_back(std::move(o));
    }
  }
  std::wstring path = WPath("three.kxf");
  RingOptions options = {KVX_KXF_OPTION_STREAMS(3), GetParam().ioOption, 0, 0};
  RingInfo info;
  KVX_HANDLE w =
      KVX_Open(path.c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &info, &options);
  ASSERT_NE(0u, w);
  EXPECT_EQ(3u, info.streamCount);
  for (uint32_t f = 0; f < kFrames; ++f) {
    KvxFrameRequest req = {f, 0};
    for (const Obj& o : frames[f])
      ASSERT_EQ(0, KVX_Write(w, &req, o.data.data(), static_cast<uint32_t>(o.data.size()), o.user,
                             o.stream, f))
          << "frame " << f;
  }
  ASSERT_EQ(0, KVX_Close(w));

  KVX_HANDLE r =
      KVX_Open(path.c_str(), KVX_RD, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &info, &options);
  ASSERT_NE(0u, r);
  EXPECT_EQ(kFrames, info.word0);
  EXPECT_EQ(3u, info.streamCount);
  Aligned buffer(64 * 1024);
  for (uint32_t f = 0; f < kFrames; ++f) {
    KvxFrameRequest req = {f, 0};
    for (uint32_t k = 0; k < frames[f].size(); ++k) {
      const Obj& o = frames[f][k];
      uint32_t length = 0, offset = 0, user = 0;
      ASSERT_EQ(0, KVX_Read(r, &req, buffer.data(), 64 * 1024, &length, &offset, &user, k))
          << "frame " << f << " object " << k;
      ASSERT_EQ(o.data.size(), length);
      EXPECT_EQ(0, memcmp(buffer.data() + offset, o.data.data(), length))
          << "frame " << f << " object " << k;
      EXPECT_EQ(o.user, user);
      EXPECT_EQ(Crc32(buffer.data() + offset, length), user);
    }
  }
  // A frame past the end is the FORMAT provider's error.
  KvxFrameRequest past = {kFrames, 0};
  uint32_t length = 0;
  EXPECT_EQ(-1, KVX_Read(r, &past, buffer.data(), 64 * 1024, &length, nullptr, nullptr, 0));
  EXPECT_EQ(0, KVX_Close(r));
}

TEST_P(PlainE2eTest, RawfileOverARandomFileWrittenAndReadBack) {
  if (DirectRefused()) GTEST_SKIP() << "the temporary directory refuses O_DIRECT";
  std::mt19937 rng(77);
  constexpr uint32_t kObject = 65536;
  std::vector<uint8_t> data(5 * kObject + 12345);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::wstring path = WPath("raw.bin");
  RingOptions options = {kObject, GetParam().ioOption, 0, 0};
  RingInfo info;

  // Written through rawfile in pieces of random sizes.
  KVX_HANDLE w =
      KVX_Open(path.c_str(), KVX_WR, KVX_ID_RAWFILE, KVX_ID_POSIXIO, kNone, kNone, &info, &options);
  ASSERT_NE(0u, w);
  for (size_t done = 0; done < data.size();) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(1 + rng() % 100000, data.size() - done));
    ASSERT_EQ(0, KVX_Write(w, nullptr, data.data() + done, n, 0, 0, 0));
    done += n;
  }
  ASSERT_EQ(0, KVX_Close(w));
  {
    std::ifstream f(Path("raw.bin"), std::ios::binary);
    std::vector<uint8_t> onDisk((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
    ASSERT_GE(onDisk.size(), data.size());  // whole blocks with a boundary
    EXPECT_TRUE(std::equal(data.begin(), data.end(), onDisk.begin()));
    // Cut to the data's size, so that frames and the short last one are known.
    ASSERT_EQ(0, truncate(Path("raw.bin").c_str(), static_cast<off_t>(data.size())));
  }

  KVX_HANDLE r =
      KVX_Open(path.c_str(), KVX_RD, KVX_ID_RAWFILE, KVX_ID_POSIXIO, kNone, kNone, &info, &options);
  ASSERT_NE(0u, r);
  const uint32_t frames = static_cast<uint32_t>((data.size() + kObject - 1) / kObject);
  EXPECT_EQ(frames, info.word0);
  Aligned buffer(kObject + 3 * 4096);
  for (uint32_t f = 0; f < frames; ++f) {
    KvxFrameRequest req = {f, 0};
    uint32_t length = 0, offset = 0;
    ASSERT_EQ(0, KVX_Read(r, &req, buffer.data(), kObject + 3 * 4096, &length, &offset, nullptr, 0))
        << f;
    size_t expected = std::min<size_t>(kObject, data.size() - size_t{f} * kObject);
    ASSERT_EQ(expected, length);
    EXPECT_EQ(0, memcmp(buffer.data() + offset, data.data() + size_t{f} * kObject, length)) << f;
  }
  KvxFrameRequest past = {frames, 0};
  uint32_t length = 0;
  EXPECT_EQ(-1, KVX_Read(r, &past, buffer.data(), kObject, &length, nullptr, nullptr, 0));
  EXPECT_EQ(0, KVX_Close(r));
}

// The library's module scan finds all five modules beside it and keeps
// their records as registered.
TEST(PluginModuleScan, AllFiveProvidersAreRegisteredByTheLibrary) {
  ASSERT_EQ(0, KVX_Initialize());
  for (const ProviderId& format : {KVX_ID_KXF, KVX_ID_RAWFILE}) {
    ProviderSet set;
    memset(&set, 0, sizeof set);
    KVX_GetProvider(format, KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &set, 0);
    ASSERT_NE(nullptr, set.format);
    ASSERT_NE(nullptr, set.io);
    ASSERT_NE(nullptr, set.mem);
    ASSERT_NE(nullptr, set.com);
    EXPECT_EQ(8u, set.format->requestSize);
    EXPECT_NE(nullptr, set.io->ReadAsync);
    EXPECT_NE(nullptr, KVX_QueueComWaitOf(set.com));
  }
  ProviderSet set;
  KVX_GetProvider(KVX_ID_KXF, KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &set, 0);
  EXPECT_STREQ(KVX_NAME_KXF, set.format->name);
  EXPECT_STREQ(KVX_NAME_POSIXIO, set.io->name);
  EXPECT_STREQ(KVX_NAME_HEAPMEM, set.mem->name);
  EXPECT_STREQ(KVX_NAME_QUEUECOM, set.com->name);
  KVX_Shutdown();
}

// A read ring follows a kxf file that KVX_Write is still writing: each frame
// is handed as soon as the writer has published it, byte for byte, and a
// ring waiting for a frame not written yet (the follow time-out is a minute)
// ends its wait at KVX_Abort.
TEST_P(PlainE2eTest, ReadRingFollowsAGrowingFileAndAbortEndsItsWait) {
  if (DirectRefused()) GTEST_SKIP() << "the temporary directory refuses O_DIRECT";
  std::mt19937 rng(20261219);
  constexpr uint32_t kFrames = 10;
  std::vector<std::vector<Obj>> frames(kFrames);
  for (uint32_t f = 0; f < kFrames; ++f) {
    for (int32_t s = 0; s < 2; ++s) {
      Obj o{f, s, {}, 0};
      o.data.resize(2048 + rng() % 7000);  // a frame is longer than the IO granule
      for (auto& b : o.data) b = static_cast<uint8_t>(rng());
      o.user = Crc32(o.data.data(), o.data.size());
      frames[f].push_back(std::move(o));
    }
  }
  std::wstring path = WPath("grow.kxf");
  RingOptions wopt = {KVX_KXF_OPTION_STREAMS(2) | KVX_KXF_OPTION_GROWING |
                          KVX_KXF_OPTION_EVERY_FRAMES(1) | KVX_KXF_OPTION_JOURNAL_MIB(1),
                      GetParam().ioOption, 0, 0};
  RingInfo winfo;
  KVX_HANDLE w =
      KVX_Open(path.c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &winfo, &wopt);
  ASSERT_NE(0u, w);
  auto write = [&](uint32_t f) {
    KvxFrameRequest req = {f, 0};
    for (const Obj& o : frames[f])
      ASSERT_EQ(0, KVX_Write(w, &req, o.data.data(), static_cast<uint32_t>(o.data.size()), o.user,
                             o.stream, f));
  };
  // A frame is whole once the next one begins: frames 0 and 1 are published.
  // With an IO granule G above one byte the ring reads no bytes the writer
  // may still write: it hands a frame once G bytes behind it are published
  // too, so the writer keeps one published frame (of more than G) ahead.
  for (uint32_t f = 0; f < 3; ++f) write(f);

  RingOptions ropt = {KVX_KXF_OPTION_FOLLOW_TIMEOUT_MS(60000), GetParam().ioOption, 0, 0};
  RingInfo info;
  KVX_HANDLE ring = KVX_OpenRing(path.c_str(), KVX_RD, 1u << 20, KVX_ID_KXF, KVX_ID_POSIXIO,
                                 KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, &ropt);
  ASSERT_NE(0u, ring);
  ASSERT_EQ(2u, info.streamCount);
  const uint8_t* base = static_cast<const uint8_t*>(info.ringAddress);
  const KVX_EVENT done = kvx_event_create();
  const KvxFrameRequest request{0, 0};
  ASSERT_EQ(0, KVX_ReadRing(ring, &request, 1000, done));
  // Frame f's buffer of stream s, within a few seconds.
  auto take = [&](uint32_t s, BufferDesc* d) {
    for (int i = 0; i < 5000; ++i) {
      if (info.getBuffer(info.comInstance[s], 0, d) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  for (uint32_t f = 0; f + 2 < kFrames; ++f) {
    for (uint32_t s = 0; s < 2; ++s) {
      BufferDesc d;
      ASSERT_TRUE(take(s, &d)) << "frame " << f << " stream " << s;
      const Obj& o = frames[f][s];
      ASSERT_EQ(f, d.tag);
      ASSERT_EQ(o.data.size(), d.length);
      bool same = true;
      for (uint32_t i = 0; same && i < d.length; ++i)
        same = base[(uint64_t{d.ringOffset} + i) % info.ringSize] == o.data[i];
      EXPECT_TRUE(same) << "frame " << f << " stream " << s;
      EXPECT_EQ(0, info.releaseBuffer(info.comInstance[s]));
    }
    if (f + 3 < kFrames) write(f + 3);  // publishes frame f + 2
  }
  // Frame 9 is in progress: the ring waits for it (frame 8 may come before).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (uint32_t s = 0; s < 2; ++s) {
    BufferDesc d;
    while (info.getBuffer(info.comInstance[s], 0, &d) == 0) {
      EXPECT_EQ(kFrames - 2, d.tag) << "an unpublished frame was handed";
      info.releaseBuffer(info.comInstance[s]);
    }
  }
  EXPECT_EQ(0, kvx_event_wait(done, 0));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, KVX_Abort(ring));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(1, kvx_event_wait(done, 1000));
  EXPECT_EQ(0, KVX_Close(ring));
  kvx_event_close(done);
  EXPECT_EQ(0, KVX_Close(w));
}

INSTANTIATE_TEST_SUITE_P(Modes, PlainE2eTest,
                         ::testing::Values(Mode{"buffered", 0}, Mode{"direct", KVX_POSIXIO_DIRECT},
                                           Mode{"emulated4096", KVX_POSIXIO_BOUNDARY(12)}),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           return std::string(i.param.label);
                         });

}  // namespace
