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
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "korvex.h"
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

INSTANTIATE_TEST_SUITE_P(Modes, PlainE2eTest,
                         ::testing::Values(Mode{"buffered", 0}, Mode{"direct", KVX_POSIXIO_DIRECT},
                                           Mode{"emulated4096", KVX_POSIXIO_BOUNDARY(12)}),
                         [](const ::testing::TestParamInfo<Mode>& i) {
                           return std::string(i.param.label);
                         });

}  // namespace
