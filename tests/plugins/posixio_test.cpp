// Tests of the posixio IO provider through its registered record, on real
// files in a temporary directory: open modes, buffered, emulated-boundary
// and direct access, reads across the end of the file, asynchronous requests
// with each engine, and file management.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "korvex_event.h"
#include "plugin_loader.h"

namespace {

using plugtest::Capture;
using plugtest::LogCapture;
using plugtest::Module;
using plugtest::TempDir;

// Data depends on the seed alone, because the sequence of mt19937 is fixed by the standard, so a
// failed comparison repeats with the same bytes on the next run. The cast keeps the low 8 bits of
// each 32-bit draw.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Replaces the whole file, so no tail of a longer earlier one remains. The stream is flushed and
// closed when it goes out of scope, which puts the contents in place before the caller opens the
// file through the provider.
void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Reads by a path independent of the provider, so a mistake shared by its Read and Write cannot
// hide. A file that cannot be opened gives an empty vector, which then differs from any non-empty
// expected data.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
}

// Memory aligned for direct IO, freed with the object.
struct Aligned {
  // A size of 0 still asks for one byte, and a failed allocation leaves p null. The 0xEE fill lets
  // a byte that a read never touched in a fresh buffer be told from the zeros expected past the
  // end of a file.
  explicit Aligned(size_t n, size_t align = 4096) : size(n) {
    if (posix_memalign(&p, align, n ? n : 1) != 0) p = nullptr;
    if (p) memset(p, 0xEE, n);
  }
  ~Aligned() { free(p); }
  uint8_t* data() { return static_cast<uint8_t*>(p); }
  void* p = nullptr;
  size_t size;
};

int64_t Position(const IoProvider& io, KVX_INST inst) {
  uint32_t low = 0;
  int32_t high = 0;
  EXPECT_EQ(0, io.GetPosition(inst, &low, &high));
  // The high half goes through uint32_t before it is widened, so a negative value does not spread
  // its sign and the shift works on an unsigned number. For example high 1 and low 5 give
  // 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}

// Loads the module afresh for each test and calls it only through the record it registered. An
// ASSERT that fails in SetUp keeps the test body from running with an unfilled io_.
class PosixIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the module loads, so an engine set in the environment of the test run does
    // not change what these tests see.
    unsetenv(KVX_POSIXIO_ASYNC_ENV);
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(module_.Load());
    io_ = Capture().io;
  }
  void TearDown() override {
    // Also runs after the registration test, which has already unloaded the module itself, so
    // Unload must stand a second call.
    module_.Unload();
    unsetenv(KVX_POSIXIO_ASYNC_ENV);
  }
  // Gives the instance, or 0 when the open is refused. The name is taken relative to the temporary
  // directory; a test that needs another path calls io_.Open itself.
  KVX_INST OpenFile(const char* name, uint32_t flags, uint32_t option = 0) {
    return io_.Open(dir_.WFile(name).c_str(), flags, option);
  }

  // Members are destroyed in reverse order, so the directory declared first outlives the module
  // that has files open in it.
  TempDir dir_;
  Module module_{"posixio"};
  IoProvider io_;
};

TEST_F(PosixIoTest, RegistersOneCompleteRecordAndUnregistersAtUnload) {
  EXPECT_EQ(0, memcmp(&io_.id, &KVX_ID_POSIXIO, sizeof(ProviderId)));
  EXPECT_STREQ(KVX_NAME_POSIXIO, io_.name);
  EXPECT_TRUE(io_.Open && io_.Close && io_.Read && io_.Write && io_.Seek && io_.GetPosition &&
              io_.GetInfo && io_.ReadAsync && io_.WriteAsync && io_.Reopen && io_.DeleteFile &&
              io_.RenameFile && io_.GetFileAttributes);
  // Unloaded here rather than left to TearDown, because the unregistration can be counted only
  // once it has happened. The functions in io_ must not be called from this point on.
  module_.Unload();
  EXPECT_EQ(1, Capture().unregistered);
  EXPECT_EQ(static_cast<uint32_t>(KVX_UNREG_IO), Capture().lastCode);
}

TEST_F(PosixIoTest, OpenModesCreateReplaceKeepOrRefuse) {
  const std::vector<uint8_t> old = RandomBytes(3000, 1);
  // Reading a missing file or a directory fails.
  EXPECT_EQ(0u, OpenFile("missing", KVX_RD));
  mkdir(dir_.File("sub").c_str(), 0755);
  // open(2) accepts a directory for reading only, so this refusal takes a check beyond the system
  // call; with write access the kernel refuses by itself.
  EXPECT_EQ(0u, OpenFile("sub", KVX_RD));
  EXPECT_EQ(0u, OpenFile("sub", KVX_RD | KVX_WR));
  EXPECT_EQ(0u, io_.Open(nullptr, KVX_RD, 0));

  struct Case {
    uint32_t flags;
    bool existed;
    size_t sizeAfter;
  } cases[] = {
      {KVX_WR, true, 0},                    // Wr alone replaces
      {KVX_WR, false, 0},                   // ... or creates
      {KVX_RD | KVX_WR, true, old.size()},  // update keeps the contents
      {KVX_RD | KVX_WR, false, 0},          // ... and creates a missing file
      {KVX_RD, true, old.size()},
  };
  for (const Case& c : cases) {
    std::string path = dir_.File("f");
    // Each case starts without the file, so what an earlier case left cannot decide the result:
    // the update of an existing file leaves 3000 bytes behind, and the next case needs the file
    // missing.
    unlink(path.c_str());
    if (c.existed) WriteFile(path, old);
    KVX_INST inst = OpenFile("f", c.flags);
    ASSERT_NE(0u, inst) << c.flags;
    IoInfo info;
    io_.GetInfo(inst, &info);
    EXPECT_EQ(static_cast<int64_t>(c.sizeAfter), info.fileSize) << c.flags << " " << c.existed;
    EXPECT_EQ(0, Position(io_, inst));
    io_.Close(inst);
  }
  if (geteuid() != 0) {  // root passes every permission check
    WriteFile(dir_.File("locked"), old);
    chmod(dir_.File("locked").c_str(), 0);
    EXPECT_EQ(0u, OpenFile("locked", KVX_RD));
  }
}

TEST_F(PosixIoTest, PathsAreEncodedAsUtf8) {
  // wchar_t has 32 bits on Linux, so the last character is one element here, not a surrogate pair.
  // The expected name below spells the UTF-8 bytes by hand, 2, 3 and 4 for the three characters
  // outside ASCII, and stat looks for it without the provider.
  std::wstring wide = dir_.WFile("") + L"caf\u00e9-\u6f22-\U0001F600";
  KVX_INST inst = io_.Open(wide.c_str(), KVX_WR, 0);
  ASSERT_NE(0u, inst);
  io_.Close(inst);
  struct stat st;
  EXPECT_EQ(0, stat((dir_.File("") + "caf\xc3\xa9-\xe6\xbc\xa2-\xf0\x9f\x98\x80").c_str(), &st));
  // A lone surrogate is not text: refused rather than mangled.
  std::wstring bad = dir_.WFile("") + L"x";
  // Appended as a number because a universal character name in a literal may not name a surrogate.
  bad.push_back(static_cast<wchar_t>(0xD800));
  EXPECT_EQ(0u, io_.Open(bad.c_str(), KVX_WR, 0));
}

TEST_F(PosixIoTest, BufferedReadWriteSeekAtTheInstancePosition) {
  KVX_INST inst = OpenFile("rw", KVX_RD | KVX_WR);
  ASSERT_NE(0u, inst);
  std::vector<uint8_t> data = RandomBytes(100000, 2);
  // Writes of odd sizes advance the position by what they wrote.
  size_t done = 0;
  // The sizes add up to the 100000 bytes of data, with the position going through 1, 1000, 5096,
  // 35096 and 100000. Most of the writes thus start at unaligned offsets, which buffered access
  // has to allow. The sum is checked after the loop, so changing one size means changing another.
  for (uint32_t n : {1u, 999u, 4096u, 30000u, 64904u}) {
    ASSERT_EQ(0, io_.Write(inst, data.data() + done, n));
    done += n;
    EXPECT_EQ(static_cast<int64_t>(done), Position(io_, inst));
  }
  ASSERT_EQ(data.size(), done);
  IoInfo info;
  io_.GetInfo(inst, &info);
  EXPECT_EQ(1u, info.ioBoundary);
  EXPECT_EQ(1u, info.memBoundary);
  EXPECT_EQ(KVX_POSIXIO_DEFAULT_READ_SIZE, info.optReadSize);
  EXPECT_EQ(100000, info.fileSize);
  EXPECT_EQ(0u, info.reserved[KVX_POSIXIO_INFO_DIRECT]);

  // Seek back and read pieces; a position above 4 GiB is kept whole.
  std::vector<uint8_t> back(777);
  // Seek takes the low half of the position and then the high half, so 12345, 0 is plain offset
  // 12345 and the 5, 1 further down is 4 GiB plus 5. That is far past the end of this file: Seek
  // accepts it, and only a read there would fail.
  ASSERT_EQ(0, io_.Seek(inst, 12345, 0));
  ASSERT_EQ(0, io_.Read(inst, back.data(), 777));
  EXPECT_EQ(0, memcmp(back.data(), data.data() + 12345, 777));
  EXPECT_EQ(12345 + 777, Position(io_, inst));
  ASSERT_EQ(0, io_.Seek(inst, 5, 1));
  EXPECT_EQ((int64_t{1} << 32) + 5, Position(io_, inst));
  EXPECT_NE(0, io_.Seek(inst, 0, -1));  // negative positions are refused
  EXPECT_EQ((int64_t{1} << 32) + 5, Position(io_, inst));
  io_.Close(inst);
  // Compared after Close. It also shows that seeking past the end did not lengthen the file.
  EXPECT_EQ(data, ReadFile(dir_.File("rw")));
}

// A file of 10000 bytes read in 4096-byte blocks, in each access mode.
struct EndCase {
  const char* label;
  // The ioOption passed to Open. The value 0 marks the buffered case, which the test uses to
  // choose its extra unaligned checks.
  uint32_t option;
};

// Adds only the parameter interface, since PosixIoTest already derives from ::testing::Test;
// TestWithParam would bring in a second Test base.
class PosixIoEndTest : public PosixIoTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PosixIoEndTest, ReadAcrossTheEndGivesZerosAndAReadAtTheEndFails) {
  const std::vector<uint8_t> data = RandomBytes(10000, 3);
  WriteFile(dir_.File("end"), data);
  KVX_INST inst = OpenFile("end", KVX_RD, GetParam().option);
  ASSERT_NE(0u, inst);
  Aligned buf(4096);
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "async" : "sync");
    KVX_EVENT ev = kvx_event_create();
    // Sets the start for each pass, because the pass before it left the position at 12288, past
    // the end of the file.
    ASSERT_EQ(0, io_.Seek(inst, 8192, 0));
    int32_t r =
        async ? io_.ReadAsync(inst, buf.data(), 4096, ev) : io_.Read(inst, buf.data(), 4096);
    ASSERT_EQ(0, r);
    if (async) {
      ASSERT_EQ(1, kvx_event_wait(ev, 10000));
    }
    // The block starts at 8192 in a file of 10000 bytes, so 1808 bytes come from the file and the
    // other 2288 must be zeros.
    EXPECT_EQ(0, memcmp(buf.data(), data.data() + 8192, 10000 - 8192));
    std::vector<uint8_t> zeros(4096 - (10000 - 8192), 0);
    EXPECT_EQ(0, memcmp(buf.data() + (10000 - 8192), zeros.data(), zeros.size()));
    // The position moves by the 4096 bytes asked for, not by the 1808 found. That puts it at
    // 12288, beyond the end, which is what makes the next read fail.
    EXPECT_EQ(8192 + 4096, Position(io_, inst));
    // A read that starts at or past the end fails and leaves the position.
    int32_t past =
        async ? io_.ReadAsync(inst, buf.data(), 4096, ev) : io_.Read(inst, buf.data(), 4096);
    EXPECT_NE(0, past);
    EXPECT_EQ(8192 + 4096, Position(io_, inst));
    kvx_event_close(ev);
  }
  // Offset 10000 is no multiple of 4096, nor even of 512, so the modes with boundaries would
  // refuse these reads for their alignment and say nothing about the end of the file.
  if (GetParam().option == 0) {
    // Buffered: a read that starts exactly at the end fails too.
    ASSERT_EQ(0, io_.Seek(inst, 10000, 0));
    EXPECT_NE(0, io_.Read(inst, buf.data(), 1));
    // One byte is left at 9999, so a read of 2 succeeds with that byte and one zero, while the
    // read at 10000 above had nothing to give and failed.
    ASSERT_EQ(0, io_.Seek(inst, 9999, 0));
    EXPECT_EQ(0, io_.Read(inst, buf.data(), 2));
    EXPECT_EQ(data[9999], buf.data()[0]);
    EXPECT_EQ(0, buf.data()[1]);
  }
  io_.Close(inst);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PosixIoEndTest,
    ::testing::Values(EndCase{"buffered", 0}, EndCase{"emulated4096", KVX_POSIXIO_BOUNDARY(12)},
                      EndCase{"direct", KVX_POSIXIO_DIRECT},
                      EndCase{"directNoAsync", KVX_POSIXIO_DIRECT | KVX_POSIXIO_NO_ASYNC}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.label); });

TEST_F(PosixIoTest, EmulatedBoundaryIsReportedAndEnforced) {
  const std::vector<uint8_t> data = RandomBytes(65536, 4);
  WriteFile(dir_.File("emu"), data);
  // BOUNDARY and READ_SIZE take exponents of two: 12 stands for 4096. The memory boundary follows
  // the IO boundary only up to 4096, so 2^16 gives 65536 and 4096. The read size is 2^20 unless
  // set, and is raised to the IO boundary where it would be smaller, as in the last row, where
  // 4096 becomes 16384.
  struct Case {
    uint32_t option;
    uint32_t io, mem, readSize;
  } cases[] = {
      {KVX_POSIXIO_BOUNDARY(12), 4096, 4096, 1u << 20},
      {KVX_POSIXIO_BOUNDARY(9), 512, 512, 1u << 20},
      {KVX_POSIXIO_BOUNDARY(16), 65536, 4096, 1u << 20},
      {KVX_POSIXIO_BOUNDARY(12) | KVX_POSIXIO_READ_SIZE(16), 4096, 4096, 65536},
      {KVX_POSIXIO_READ_SIZE(3), 1, 1, 4096},  // below 2^12 counts as 2^12
      {KVX_POSIXIO_BOUNDARY(14) | KVX_POSIXIO_READ_SIZE(12), 16384, 4096, 16384},  // not below
  };
  for (const Case& c : cases) {
    KVX_INST inst = OpenFile("emu", KVX_RD, c.option);
    ASSERT_NE(0u, inst);
    IoInfo info;
    io_.GetInfo(inst, &info);
    EXPECT_EQ(c.io, info.ioBoundary) << std::hex << c.option;
    EXPECT_EQ(c.mem, info.memBoundary) << std::hex << c.option;
    EXPECT_EQ(c.readSize, info.optReadSize) << std::hex << c.option;
    io_.Close(inst);
  }

  LogCapture log(KVX_LOG_POSIXIO);
  KVX_INST inst = OpenFile("emu", KVX_RD | KVX_WR, KVX_POSIXIO_BOUNDARY(12));
  ASSERT_NE(0u, inst);
  // The spare 4096 bytes keep the shifted access inside the buffer: 512 + 4096 is 4608.
  Aligned buf(8192 + 4096);
  KVX_EVENT ev = kvx_event_create();
  // Aligned accesses pass.
  ASSERT_EQ(0, io_.Seek(inst, 4096, 0));
  ASSERT_EQ(0, io_.Read(inst, buf.data(), 8192));
  EXPECT_EQ(0, memcmp(buf.data(), data.data() + 4096, 8192));
  // Each way of breaking a boundary is refused and the position stays.
  struct Bad {
    // Each row breaks one rule and keeps the other two, so a check missing for position, length or
    // memory address shows up by itself.
    uint32_t position, length, memOffset;
  } bad[] = {{100, 4096, 0}, {4096, 100, 0}, {4096, 4096, 512}};
  for (const Bad& b : bad) {
    // Seek accepts position 100 although it breaks the boundary; it is the transfer that gets
    // refused.
    ASSERT_EQ(0, io_.Seek(inst, b.position, 0));
    EXPECT_NE(0, io_.Read(inst, buf.data() + b.memOffset, b.length));
    EXPECT_NE(0, io_.Write(inst, buf.data() + b.memOffset, b.length));
    EXPECT_NE(0, io_.ReadAsync(inst, buf.data() + b.memOffset, b.length, ev));
    EXPECT_NE(0, io_.WriteAsync(inst, buf.data() + b.memOffset, b.length, ev));
    EXPECT_EQ(b.position, Position(io_, inst));
  }
  // Three rows with four calls each, and one message for every refused call. A new row or call
  // changes this number.
  EXPECT_EQ(12, log.Count(L"breaks boundaries"));
  kvx_event_close(ev);
  io_.Close(inst);
  EXPECT_EQ(data, ReadFile(dir_.File("emu")));  // nothing was written
}

TEST_F(PosixIoTest, DirectIoRoundTripWithReportedBoundaries) {
  KVX_INST inst = OpenFile("direct", KVX_RD | KVX_WR, KVX_POSIXIO_DIRECT);
  if (inst == 0) GTEST_SKIP() << "the temporary directory's file system refuses O_DIRECT";
  IoInfo info;
  io_.GetInfo(inst, &info);
  EXPECT_EQ(1u, info.reserved[KVX_POSIXIO_INFO_DIRECT]);
  ASSERT_NE(0u, info.ioBoundary);
  ASSERT_NE(0u, info.memBoundary);
  // A power of two has a single bit set, so x & (x - 1) is 0: 4096 & 4095, for instance. Zero
  // would pass this test too, which is why both values are asserted to be nonzero first.
  EXPECT_EQ(0u, info.ioBoundary & (info.ioBoundary - 1));
  EXPECT_EQ(0u, info.memBoundary & (info.memBoundary - 1));
  EXPECT_GE(info.optReadSize, info.ioBoundary);
  // With an emulated boundary above the file system's, the larger counts.
  KVX_INST big = OpenFile("direct", KVX_RD, KVX_POSIXIO_DIRECT | KVX_POSIXIO_BOUNDARY(16));
  ASSERT_NE(0u, big);
  IoInfo bigInfo;
  io_.GetInfo(big, &bigInfo);
  EXPECT_EQ(65536u, bigInfo.ioBoundary);
  io_.Close(big);

  const std::vector<uint8_t> data = RandomBytes(256 * 1024, 5);
  // The data is copied because a vector's memory need not meet the memory boundary of direct IO.
  Aligned buf(data.size());
  memcpy(buf.data(), data.data(), data.size());
  ASSERT_EQ(0, io_.Write(inst, buf.data(), 128 * 1024));
  KVX_EVENT ev = kvx_event_create();
  // Has no Seek before it: the synchronous write left the position at 131072, where the second
  // half belongs. This also checks that both kinds of write share one position.
  ASSERT_EQ(0, io_.WriteAsync(inst, buf.data() + 128 * 1024, 128 * 1024, ev));
  ASSERT_EQ(1, kvx_event_wait(ev, 10000));
  Aligned back(data.size());
  ASSERT_EQ(0, io_.Seek(inst, 0, 0));
  ASSERT_EQ(0, io_.Read(inst, back.data(), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(0, memcmp(back.data(), data.data(), data.size()));
  kvx_event_close(ev);
  io_.Close(inst);
  EXPECT_EQ(data, ReadFile(dir_.File("direct")));
}

// Asynchronous requests with each engine, chosen by the environment before
// the module's first asynchronous request.
// The engines the module picks by itself: io_uring where it was built with it,
// and the thread pool for reads of buffered files (see the check below).
constexpr uint32_t kDefaultEngine = 0xFF;

struct EngineCase {
  const char* env;  // KVX_POSIXIO_ASYNC, or null
  uint32_t option;  // ioOption
  uint32_t engine;  // expected engine, or kDefaultEngine
};

// Has a fixture of its own because PosixIoTest clears the variable before loading, whereas here
// its value is part of the case and must be in place before Load.
class PosixIoAsyncTest : public ::testing::TestWithParam<EngineCase> {
 protected:
  void SetUp() override {
    if (GetParam().env)
      setenv(KVX_POSIXIO_ASYNC_ENV, GetParam().env, 1);
    else
      unsetenv(KVX_POSIXIO_ASYNC_ENV);
    ASSERT_TRUE(module_.Load());
    io_ = Capture().io;
  }
  void TearDown() override {
    module_.Unload();
    // Cleared again so that the value does not reach the tests that run later in the same process.
    unsetenv(KVX_POSIXIO_ASYNC_ENV);
  }
  TempDir dir_;
  Module module_{"posixio"};
  IoProvider io_;
};

TEST_P(PosixIoAsyncTest, RequestsInFlightCompleteWithTheirEvents) {
  constexpr int kRequests = 20;
  // A multiple of 4096, so the same offsets and lengths also suit the direct cases. Twenty chunks
  // make 1310720 bytes.
  constexpr uint32_t kChunk = 64 * 1024;
  const std::vector<uint8_t> data = RandomBytes(kRequests * kChunk, 6);
  uint32_t option = GetParam().option;
  KVX_INST w = io_.Open(dir_.WFile("async").c_str(), KVX_WR, option);
  if (w == 0 && (option & KVX_POSIXIO_DIRECT)) GTEST_SKIP() << "no O_DIRECT here";
  ASSERT_NE(0u, w);
  // Declared at test scope because the requests go on using this memory after WriteAsync returns;
  // it must stay alive and unchanged until their events are signalled.
  Aligned src(data.size());
  memcpy(src.data(), data.data(), data.size());

  KVX_EVENT events[kRequests];
  // Creates each event inside the assertion, so a failed creation stops the test before any
  // request is started.
  for (KVX_EVENT& e : events) ASSERT_NE(0, e = kvx_event_create());
  // All writes started at once; the position advances when each starts.
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(0, io_.WriteAsync(w, src.data() + i * kChunk, kChunk, events[i]));
    EXPECT_EQ(static_cast<int64_t>(i + 1) * kChunk, Position(io_, w));
  }
  // Each request has its own event, so the test does not depend on the order in which the requests
  // finish.
  for (KVX_EVENT e : events) ASSERT_EQ(1, kvx_event_wait(e, 10000));
  IoInfo info;
  io_.GetInfo(w, &info);
  uint32_t expected = GetParam().engine;  // of writes
  uint32_t expectedReads = expected;
#ifdef KVX_POSIXIO_URING_BUILT
  if (expected == kDefaultEngine) {
    expected = KVX_POSIXIO_ENGINE_URING;
    // Unless io_uring is asked for by hand, the thread pool serves reads of
    // buffered files.
    bool byHand = GetParam().env != nullptr;
    // Among the rows that reach this branch only "uring" sets the variable. With no variable, a
    // buffered file expects io_uring for writes and threads for reads, while a direct file expects
    // io_uring for both.
    expectedReads = byHand || (option & KVX_POSIXIO_DIRECT) ? KVX_POSIXIO_ENGINE_URING
                                                            : KVX_POSIXIO_ENGINE_THREADS;
  }
#else
  // Without io_uring in the build, even the row that asks for "uring" by name expects the thread
  // pool.
  if (expected == kDefaultEngine) expected = expectedReads = KVX_POSIXIO_ENGINE_THREADS;
#endif
  EXPECT_EQ(expected, info.reserved[KVX_POSIXIO_INFO_WRITE_ENGINE]);
  EXPECT_EQ(expectedReads, info.reserved[KVX_POSIXIO_INFO_ENGINE]);
  EXPECT_EQ(0, io_.Close(w));
  EXPECT_EQ(data, ReadFile(dir_.File("async")));

  // Reads in flight, in reverse order of their positions.
  KVX_INST r = io_.Open(dir_.WFile("async").c_str(), KVX_RD, option);
  ASSERT_NE(0u, r);
  Aligned dst(data.size());
  // An event still set from its write would let the wait below return before the read has filled
  // its chunk.
  for (KVX_EVENT e : events) kvx_event_reset(e);
  for (int i = kRequests - 1; i >= 0; --i) {
    // Moves the position while earlier reads may still be running, so each request has to keep the
    // offset it was started with. The largest offset, 19 * 65536 = 1245184, fits in the low half.
    ASSERT_EQ(0, io_.Seek(r, static_cast<uint32_t>(i) * kChunk, 0));
    ASSERT_EQ(0, io_.ReadAsync(r, dst.data() + i * kChunk, kChunk, events[i]));
  }
  for (KVX_EVENT e : events) ASSERT_EQ(1, kvx_event_wait(e, 10000));
  EXPECT_EQ(0, memcmp(dst.data(), data.data(), data.size()));
  io_.Close(r);
  for (KVX_EVENT e : events) kvx_event_close(e);
}

TEST_P(PosixIoAsyncTest, AFailedRequestSignalsAndIsReportedByTheNextCall) {
  const std::vector<uint8_t> data = RandomBytes(8192, 7);
  WriteFile(dir_.File("fail"), data);
  KVX_INST inst = io_.Open(dir_.WFile("fail").c_str(), KVX_RD, GetParam().option);
  if (inst == 0 && (GetParam().option & KVX_POSIXIO_DIRECT)) GTEST_SKIP() << "no O_DIRECT here";
  ASSERT_NE(0u, inst);
  // Memory the kernel cannot write into: the transfer itself fails.
  void* noAccess = mmap(nullptr, 8192, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, noAccess);
  KVX_EVENT ev = kvx_event_create();
  // The result is not asserted here because it depends on who runs the request: an engine accepts
  // it with 0 and fails later, while a run on the caller's thread returns the failure at once.
  int32_t started = io_.ReadAsync(inst, noAccess, 4096, ev);
  ASSERT_EQ(1, kvx_event_wait(ev, 10000)) << "a failed request must still signal its event";
  Aligned buf(4096);
  if (started == 0) {
    // Run by an engine: the next call reports the failure once, then works.
    EXPECT_EQ(KVX_POSIXIO_ERR_ASYNC, io_.Read(inst, buf.data(), 4096));
    // Sets the position explicitly, so the check does not depend on where the failed request and
    // the call that reported it left it.
    ASSERT_EQ(0, io_.Seek(inst, 4096, 0));
    EXPECT_EQ(0, io_.Read(inst, buf.data(), 4096));
    EXPECT_EQ(0, memcmp(buf.data(), data.data() + 4096, 4096));
  } else {
    // Run on the caller's thread: the failure is the result itself.
    EXPECT_TRUE(GetParam().engine == KVX_POSIXIO_ENGINE_SYNC ||
                (GetParam().option & KVX_POSIXIO_NO_ASYNC));
    // The failure was already returned by ReadAsync, so it must not be reported a second time
    // here.
    EXPECT_EQ(0, io_.Read(inst, buf.data(), 4096));
  }
  // Only after the wait above, since a request in flight may still refer to this address range.
  munmap(noAccess, 8192);
  kvx_event_close(ev);
  io_.Close(inst);
}

// No name function is given, so gtest numbers the cases 0 to 6 in this order; a row put in the
// middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Engines, PosixIoAsyncTest,
    ::testing::Values(EngineCase{nullptr, 0, kDefaultEngine},
                      EngineCase{"uring", 0, kDefaultEngine},
                      EngineCase{"threads", 0, KVX_POSIXIO_ENGINE_THREADS},
                      EngineCase{"sync", 0, KVX_POSIXIO_ENGINE_SYNC},
                      EngineCase{"threads", KVX_POSIXIO_DIRECT, KVX_POSIXIO_ENGINE_THREADS},
                      EngineCase{nullptr, KVX_POSIXIO_DIRECT, kDefaultEngine},
                      // The option runs each request on the caller's thread,
                      // so no engine is ever chosen.
                      EngineCase{nullptr, KVX_POSIXIO_NO_ASYNC, KVX_POSIXIO_ENGINE_NONE}));

#ifdef KVX_POSIXIO_URING_BUILT
// Installs a seccomp filter that makes io_uring_setup fail with EPERM, as
// some containers do.
bool RefuseIoUring() {
#if defined(__x86_64__)
  // Laid out like the kernel's BPF instruction: 8 bytes made of a 16-bit code, two 8-bit jump
  // distances and a 32-bit operand. The kernel reads the array directly, so field order and widths
  // must stay.
  struct sock_filter_ {
    uint16_t code;
    uint8_t jt, jf;
    uint32_t k;
  };
  const uint32_t kNr = 425;  // io_uring_setup
  // Jump distances count from the following instruction. For system call 425 the comparison goes
  // on to the next line and returns EPERM; for another number it skips one line and reaches ALLOW.
  sock_filter_ filter[] = {
      {0x20, 0, 0, 0},                    // ld [nr]
      {0x15, 0, 1, kNr},                  // jeq nr, 0, 1
      {0x06, 0, 0, 0x00050000u | EPERM},  // ret ERRNO(EPERM)
      {0x06, 0, 0, 0x7fff0000u},          // ret ALLOW
  };
  // The length counts instructions, not bytes, and has to match the array above.
  struct {
    uint16_t len;
    sock_filter_* filter;
  } prog = {4, filter};
  // The kernel lets a process without privileges install a filter only after it has given up
  // gaining new ones.
  if (prctl(38 /* PR_SET_NO_NEW_PRIVS */, 1, 0, 0, 0) != 0) return false;
  return syscall(317 /* seccomp */, 1 /* SECCOMP_SET_MODE_FILTER */, 0, &prog) == 0;
#else
  return false;
#endif
}

TEST(PosixIoFallback, RefusedIoUringFallsBackToThreadsOnceWithOneMessage) {
  TempDir dir;
  std::vector<uint8_t> data = RandomBytes(16384, 8);
  WriteFile(dir.File("fb"), data);
  // A seccomp filter cannot be removed once installed, so it goes into a child process and leaves
  // io_uring usable for the other tests. The child inherits the data and the path prepared above.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: report through the exit code, no gtest assertions.
    unsetenv(KVX_POSIXIO_ASYNC_ENV);
    // Must come before the first asynchronous request, where the engine is chosen. The child
    // leaves with _exit throughout, which runs no destructors, so the temporary directory still
    // belongs to the parent and gtest does not go on in two processes.
    if (!RefuseIoUring()) _exit(10);
    LogCapture log(KVX_LOG_POSIXIO);
    Module module("posixio");
    if (!module.Load()) _exit(11);
    IoProvider io = Capture().io;
    KVX_INST inst = io.Open(dir.WFile("fb").c_str(), KVX_RD, 0);
    if (!inst) _exit(12);
    Aligned buf(16384);
    KVX_EVENT ev[4];
    for (int i = 0; i < 4; ++i) {
      ev[i] = kvx_event_create();
      if (io.ReadAsync(inst, buf.data() + i * 4096, 4096, ev[i]) != 0) _exit(13);
    }
    for (KVX_EVENT e : ev)
      if (kvx_event_wait(e, 10000) != 1) _exit(14);
    if (memcmp(buf.data(), data.data(), data.size()) != 0) _exit(15);
    IoInfo info;
    io.GetInfo(inst, &info);
    if (info.reserved[KVX_POSIXIO_INFO_ENGINE] != KVX_POSIXIO_ENGINE_THREADS) _exit(16);
    // Four requests were started but only one message is allowed, so the refusal must be
    // remembered rather than met again for each request.
    if (log.Count(L"io_uring refused") != 1) _exit(17);
    io.Close(inst);
    module.Unload();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // The exit code has a meaning only if the child ended by itself; a crash or another fatal signal
  // fails here.
  ASSERT_TRUE(WIFEXITED(status));
  // Code 10 means the filter could not be installed, which is also the result on processors other
  // than x86-64, so the test is skipped, not failed.
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "seccomp filters cannot be installed here";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "child step failed (see the exit codes in the test)";
}
#endif

// A durable file is flushed to its device at Close, and a flush the device
// refuses is a failed Close; without the option (or for a file only read)
// Close does not flush. /dev/full accepts the open and refuses fsync.
TEST_F(PosixIoTest, DurableCloseFlushesAndReportsAFailedFlush) {
  const std::vector<uint8_t> data = RandomBytes(8192, 4);
  KVX_INST written = OpenFile("durable", KVX_WR, KVX_POSIXIO_DURABLE);
  ASSERT_NE(0u, written);
  ASSERT_EQ(0, io_.Write(written, data.data(), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(0, io_.Close(written));
  EXPECT_EQ(ReadFile(dir_.File("durable")), data);

  struct Case {
    uint32_t flags;
    uint32_t option;
    int32_t close;
  } cases[] = {
      {KVX_WR, KVX_POSIXIO_DURABLE, -1},
      {KVX_RD | KVX_WR, KVX_POSIXIO_DURABLE, -1},
      {KVX_WR, 0, 0},
      {KVX_RD, KVX_POSIXIO_DURABLE, 0},
  };
  for (const Case& c : cases) {
    // Nothing is written before Close, so a result of -1 can come only from the flush. The last
    // two rows each lack one of its two conditions, the option or write access, and therefore
    // expect 0.
    KVX_INST inst = io_.Open(L"/dev/full", c.flags, c.option);
    ASSERT_NE(0u, inst) << c.flags << " " << c.option;
    EXPECT_EQ(c.close, io_.Close(inst)) << c.flags << " " << c.option;
  }
}

TEST_F(PosixIoTest, ReopenKeepsTheFileForTheSameBoundariesOnly) {
  const std::vector<uint8_t> data = RandomBytes(8192, 9);
  WriteFile(dir_.File("re"), data);
  KVX_INST inst = OpenFile("re", KVX_RD, KVX_POSIXIO_BOUNDARY(12));
  ASSERT_NE(0u, inst);
  ASSERT_EQ(0, io_.Seek(inst, 4096, 0));
  // The options differ only in NO_ASYNC, which does not affect the boundaries, so the open file is
  // kept. Reopen also returns the position from 4096 to 0, and the read below confirms it with the
  // first block.
  EXPECT_EQ(0, io_.Reopen(inst, KVX_POSIXIO_BOUNDARY(12) | KVX_POSIXIO_NO_ASYNC));
  EXPECT_EQ(0, Position(io_, inst));
  Aligned buf(4096);
  ASSERT_EQ(0, io_.Read(inst, buf.data(), 4096));
  EXPECT_EQ(0, memcmp(buf.data(), data.data(), 4096));
  // Other boundaries or direct IO need a fresh open.
  EXPECT_NE(0, io_.Reopen(inst, 0));
  EXPECT_NE(0, io_.Reopen(inst, KVX_POSIXIO_BOUNDARY(12) | KVX_POSIXIO_DIRECT));
  io_.Close(inst);
}

TEST_F(PosixIoTest, DeleteRenameAndAttributes) {
  WriteFile(dir_.File("a"), RandomBytes(10, 10));
  mkdir(dir_.File("d").c_str(), 0755);
  struct Case {
    const char* name;
    int32_t attributes;
  } cases[] = {{"a", KVX_ATTR_NORMAL}, {"d", KVX_ATTR_DIRECTORY}, {"nothing", -1}};
  for (const Case& c : cases)
    EXPECT_EQ(c.attributes, io_.GetFileAttributes(dir_.WFile(c.name).c_str(), 0)) << c.name;
  // Mode 0444 takes write permission from the owner, but root can write to the file regardless, so
  // the case is left out for root.
  if (geteuid() != 0) {
    WriteFile(dir_.File("ro"), RandomBytes(10, 11));
    chmod(dir_.File("ro").c_str(), 0444);
    EXPECT_EQ(static_cast<int32_t>(KVX_ATTR_READONLY),
              io_.GetFileAttributes(dir_.WFile("ro").c_str(), 0));
  }
  EXPECT_EQ(0, io_.RenameFile(dir_.WFile("a").c_str(), dir_.WFile("b").c_str()));
  EXPECT_EQ(-1, io_.GetFileAttributes(dir_.WFile("a").c_str(), 0));
  EXPECT_EQ(static_cast<int32_t>(KVX_ATTR_NORMAL),
            io_.GetFileAttributes(dir_.WFile("b").c_str(), 0));
  // The name "a" went away with the first rename, so this one has no source and must fail.
  EXPECT_NE(0, io_.RenameFile(dir_.WFile("a").c_str(), dir_.WFile("c").c_str()));
  EXPECT_EQ(0, io_.DeleteFile(dir_.WFile("b").c_str()));
  EXPECT_EQ(-1, io_.GetFileAttributes(dir_.WFile("b").c_str(), 0));
  // Deleting a file that is already gone is an error, not a silent success.
  EXPECT_NE(0, io_.DeleteFile(dir_.WFile("b").c_str()));
}

}  // namespace
