// core_internal_test.cpp - internals of the library core: the
// initialisation count and the last stop, the library's own directory,
// object lists, extensions, the ring-mode file-pair open and the boundaries
// a plain open records. Links the library's internals (korvexu_static).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include "core/fakes.h"
#include "korvex.h"
#include "korvex/korvex/core/lifecycle.h"
#include "korvex/korvex/core/locks.h"
#include "korvex/korvex/core/lowprio.h"
#include "korvex/korvex/core/registry.h"
#include "korvex/korvex/files/cache.h"
#include "korvex/korvex/files/fileinst.h"
#include "korvex/korvex/files/handles.h"
#include "korvex/korvex/files/objects.h"
#include "korvex/korvex/files/openrecord.h"
#include "korvex/korvex/multi/moi.h"
#include "platform/platform.h"
#include "support/stop_waits.h"

using namespace corefake;

namespace {

class CoreInternal : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLog::Get().Install();
    RegisterFakes();
    KVX_FlushCache();
    Fakes().Reset();
    MessageLog::Get().Clear();
  }
  void StopCompletely() {
    while (kvx::InitCount() != 0) KVX_Shutdown();
  }
  KVX_HANDLE Open(const wchar_t* path, uint32_t flags = KVX_RD) {
    return KVX_Open(path, flags, kFormat, kIo, kZero, kZero, &info_, nullptr);
  }
  RingInfo info_{};
};

TEST_F(CoreInternal, OnDemandStartAndTheInitCount) {
  StopCompletely();
  EXPECT_EQ(KVX_Shutdown(), KVX_OK);  // nothing to stop
  EXPECT_EQ(kvx::InitCount(), 0u);
  EXPECT_EQ(kvx::LowPrioEvent(), nullptr);
  EXPECT_EQ(KVX_Open(nullptr, KVX_RD, kFormat, kIo, kZero, kZero, &info_, nullptr), 0u);
  EXPECT_EQ(kvx::InitCount(), 0u);  // a null path starts nothing

  const KVX_HANDLE h = Open(L"/core/start");
  ASSERT_NE(h, 0u);
  EXPECT_EQ(kvx::InitCount(), 1u);
  ASSERT_NE(kvx::LowPrioEvent(), nullptr);
  EXPECT_EQ(KVX_Initialize(), KVX_OK);
  EXPECT_EQ(kvx::InitCount(), 2u);
  EXPECT_EQ(KVX_Close(h), KVX_OK);
  const KVX_HANDLE h2 = Open(L"/core/start2");
  EXPECT_NE(h2, 0u);
  EXPECT_EQ(kvx::InitCount(), 2u);  // an on-demand start of a running library changes nothing
  EXPECT_EQ(KVX_Shutdown(), KVX_OK);
  EXPECT_EQ(kvx::InitCount(), 1u);
  EXPECT_NE(kvx::LowPrioEvent(), nullptr);
  KVX_Close(h2);
  EXPECT_EQ(KVX_Shutdown(), KVX_OK);
  EXPECT_EQ(kvx::InitCount(), 0u);
  EXPECT_EQ(kvx::LowPrioEvent(), nullptr);

  // A new start opens the event again. (Whether it is signalled belongs to
  // every process of the user that shares it, other test runs included.)
  EXPECT_EQ(KVX_Initialize(), KVX_OK);
  EXPECT_NE(kvx::LowPrioEvent(), nullptr);
  StopCompletely();
}

// The last stop closes what the host left open, parked pairs included,
// before the modules go.
TEST_F(CoreInternal, TheLastStopClosesOpenHandlesAndParkedPairs) {
  StopCompletely();
  KVX_Initialize();
  const KVX_HANDLE open = Open(L"/core/left-open");
  ASSERT_NE(open, 0u);
  ASSERT_EQ(KVX_Close(Open(L"/core/parked", KVX_RD | KVX_CACHE)), KVX_OK);
  EXPECT_EQ(Fakes().OpenIo(), 2);
  KVX_Shutdown();
  EXPECT_EQ(kvx::InitCount(), 0u);
  EXPECT_EQ(Fakes().OpenIo(), 0);
  EXPECT_EQ(Fakes().OpenFormat(), 0);
  EXPECT_EQ(Fakes().fmtRelease.load(), 2);
  EXPECT_EQ(KVX_Close(open), KVX_ERR_NOT_OPEN);
  EXPECT_EQ(kvx::handles[0].inUse, 0u);
}

// Threads of this process now.
size_t ThreadCount() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// Waits up to 20 s for the process to have `count` threads; the count last
// seen.
size_t SettleThreadCount(size_t count) {
  size_t now = ThreadCount();
  for (int i = 0; i < 2000 && now != count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = ThreadCount();
  }
  return now;
}

// A stop that gives up waiting for the idle thread (at once here, as on a
// processor too busy to run an idle-priority thread within 2 s) leaves it to
// end by itself: its stop flag is its own, so the next start, which runs a
// new idle thread, does not let it run on. The test holds the cache lock (and
// the library lock before it), so that each idle thread, once its period is
// over, waits in its cache flush and sees its stop only after the next start.
TEST_F(CoreInternal, AnIdleThreadTheStopGaveUpOnStillEnds) {
  StopCompletely();
  KVX_Initialize();
  const size_t running = ThreadCount();  // with one idle thread
  KVX_Shutdown();
  {
    const kvxtest::ScopedIdleStopWait wait(0);
    // In the library's lock order; the stop takes both again.
    const CLock funcsLock(kvx::csecFuncs, "csecFuncs", __LINE__, __FILE__);
    const CLock cacheLock(kvx::csecCache, "csecCache", __LINE__, __FILE__);
    for (int i = 0; i < 2; ++i) {
      KVX_Initialize();
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past its 1000 ms period
      KVX_Shutdown();
    }
    KVX_Initialize();
  }
  EXPECT_EQ(SettleThreadCount(running), running);
  KVX_Shutdown();
  EXPECT_EQ(SettleThreadCount(running - 1), running - 1);
}

TEST_F(CoreInternal, TheModuleDirectoryIsTheLibrarysOwnWithItsSeparator) {
  const std::wstring dir = kvx::ModuleDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), platform::kPathSeparator);
  std::wstring expected;
  ASSERT_TRUE(platform::Utf8ToWide(KVX_TEST_BIN_DIR, &expected));
  if (expected.back() != L'/') expected += L'/';
  EXPECT_EQ(dir, expected);
}

ObjectEntry Entry(int64_t position, uint32_t length, uint32_t ringOffset = 0) {
  ObjectEntry e{};
  e.positionLow = static_cast<uint32_t>(position);
  e.positionHigh = static_cast<int32_t>(position >> 32);
  e.length = length;
  e.ringOffset = ringOffset;
  return e;
}

void Terminate(ObjectEntry* list, size_t n) {
  list[n] = ObjectEntry{};
  list[n].stream = -1;
}

TEST(StopWaits, AreTheDesignedTenSecondsUnlessATestShortensThem) {
  EXPECT_EQ(kvx::ThreadStopWaitMs(), 10000u);
  EXPECT_EQ(kvx::DrainWaitMs(), 10000u);
  {
    const kvxtest::ScopedStopWaits waits(250);
    EXPECT_EQ(kvx::ThreadStopWaitMs(), 250u);
    EXPECT_EQ(kvx::DrainWaitMs(), 250u);
  }
  EXPECT_EQ(kvx::ThreadStopWaitMs(), 10000u);
  EXPECT_EQ(kvx::DrainWaitMs(), 10000u);
}

TEST(ObjectLists, ExtentOfEmptyWholeAndSelectedLists) {
  ObjectEntry list[KVX_OBJECT_LIST];
  uint32_t count = 99, extent = 99, ring = 77;
  int64_t lowest = 99;
  Terminate(list, 0);
  kvx::ObjectExtent(list, &count, &lowest, &extent, &ring, 1000, 0xFFFFFFFFu);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(lowest, 0);
  EXPECT_EQ(extent, 0u);
  EXPECT_EQ(ring, 0u);

  for (int i = 0; i < 5; ++i) list[i] = Entry(1000 * (5 - i), 10 + i);
  Terminate(list, 5);
  kvx::ObjectExtent(list, &count, &lowest, &extent, nullptr, 0, 3);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(lowest, 2000);
  EXPECT_EQ(extent, 13u);
  kvx::ObjectExtent(list, &count, &lowest, &extent, nullptr, 0, 10);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(lowest, 1000);
  EXPECT_EQ(extent, 5000u + 10u - 1000u);
  // A selector past the delivered entries names nothing.
  kvx::ObjectExtent(list, &count, &lowest, &extent, nullptr, 0, 7);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(extent, 0u);
}

TEST(ObjectLists, RingOffsetsBelowTheArgumentCountAsWrapped) {
  ObjectEntry list[KVX_OBJECT_LIST];
  list[0] = Entry(0, 10, 950);
  list[1] = Entry(10, 10, 20);
  Terminate(list, 2);
  uint32_t count = 0, extent = 0, ring = 900;
  int64_t lowest = 0;
  kvx::ObjectExtent(list, &count, &lowest, &extent, &ring, 1000, 0xFFFFFFFFu);
  EXPECT_EQ(ring, 950u);
  EXPECT_EQ(extent, 20u);
}

// Spans and ring offsets are computed in 64 bits: entries 4 GiB apart are
// refused instead of cut to their low 32 bits, and a ring offset plus a ring
// size above 2 GiB does not wrap.
TEST(ObjectLists, WideSpansAreRefusedAndLargeRingOffsetsDoNotWrap) {
  ObjectEntry list[KVX_OBJECT_LIST];
  list[0] = Entry(100, 5);
  list[1] = Entry(100 + (int64_t{1} << 32) + 5, 5);
  Terminate(list, 2);
  uint32_t count = 0, extent = 99;
  int64_t lowest = 0;
  EXPECT_FALSE(kvx::ObjectExtent(list, &count, &lowest, &extent, nullptr, 0, 0xFFFFFFFFu));
  EXPECT_EQ(extent, 0u);
  list[1] = Entry(100 + (int64_t{1} << 32) - 2, 1);  // exactly 2^32 - 1 bytes
  EXPECT_TRUE(kvx::ObjectExtent(list, &count, &lowest, &extent, nullptr, 0, 0xFFFFFFFFu));
  EXPECT_EQ(extent, 0xFFFFFFFFu);

  const uint32_t ringSize = 3u << 30;  // 3 GiB
  list[0] = Entry(0, 10, ringSize - 16);
  list[1] = Entry(10, 10, 8);
  Terminate(list, 2);
  uint32_t ring = ringSize - 32;
  ASSERT_TRUE(kvx::ObjectExtent(list, &count, &lowest, &extent, &ring, ringSize, 0xFFFFFFFFu));
  EXPECT_EQ(ring, ringSize - 16);
}

TEST(ObjectLists, AListWithoutTerminatorEndsAtItsFortiethEntry) {
  ObjectEntry list[KVX_OBJECT_LIST + 1];
  for (int i = 0; i < KVX_OBJECT_LIST; ++i) list[i] = Entry(i * 100, 100);
  list[KVX_OBJECT_LIST] = Entry(1'000'000, 100);  // beyond the list: never looked at
  uint32_t count = 0, extent = 0;
  int64_t lowest = 0;
  kvx::ObjectExtent(list, &count, &lowest, &extent, nullptr, 0, 0xFFFFFFFFu);
  EXPECT_EQ(count, 40u);
  EXPECT_EQ(extent, 4000u);
  kvx::SortObjects(list);
  EXPECT_EQ(list[KVX_OBJECT_LIST].positionLow, 1'000'000u);
}

TEST(ObjectLists, SortOrdersSigned64BitPositions) {
  ObjectEntry list[KVX_OBJECT_LIST];
  const int64_t g = int64_t{1} << 32;
  list[0] = Entry(2 * g, 1);
  list[1] = Entry(g + 16, 2);
  list[2] = Entry(g, 3);
  list[3] = Entry(4096, 4);
  Terminate(list, 4);
  kvx::SortObjects(list);
  EXPECT_EQ(list[0].length, 4u);
  EXPECT_EQ(list[1].length, 3u);
  EXPECT_EQ(list[2].length, 2u);
  EXPECT_EQ(list[3].length, 1u);
  EXPECT_EQ(list[4].stream, -1);
  ObjectEntry one[2] = {Entry(5, 5)};
  Terminate(one, 1);
  kvx::SortObjects(one);
  EXPECT_EQ(one[0].length, 5u);
}

TEST(Extensions, TheLastDotWithinNineCharacters) {
  struct Case {
    const wchar_t* path;
    const wchar_t* extension;
  };
  const Case cases[] = {
      {L"/media/video.mpg", L"mpg"},
      {L"/media/archive.tar.gz", L"gz"},
      {L"/media/ends.", L""},
      {L"/media/file.abcdefghi", L""},         // 9 characters: too long
      {L"/media/file.abcdefgh", L"abcdefgh"},  // 8 characters: the most
      {L"/dir.x/file", L"x/file"},             // a parent's dot close to the end
      {L"/media/plain", L""},
      {L"", L""},
      {L".a", L"a"},
  };
  for (const Case& c : cases) {
    wchar_t out[kvx::kExtensionChars];
    std::wmemset(out, L'#', kvx::kExtensionChars);
    kvx::GetExtension(c.path, out, kvx::kExtensionChars);
    EXPECT_EQ(std::wstring(out), c.extension) << c.path;
  }
}

TEST_F(CoreInternal, RingModeOpensTheFormatWithRngAndUnwinds) {
  KVX_Initialize();
  const IoProvider* io = kvx::FindIoProvider(&kIo);
  const FormatProvider* fmt = kvx::FindFormatProvider(&kFormat);
  ASSERT_NE(io, nullptr);
  ASSERT_NE(fmt, nullptr);
  KVX_INST ioInst = 1, fmtInst = 1;
  uint32_t adaptor = 1;
  const IoProvider* table = nullptr;
  {
    CLock lock(kvx::csecFuncs, "csecFuncs", __LINE__, __FILE__);
    ASSERT_EQ(kvx::OpenFilePair(1, L"/core/ring", KVX_RD, io, fmt, 0, 0, &ioInst, &fmtInst,
                                &adaptor, &table),
              1u);
  }
  EXPECT_EQ(Fakes().lastFormatFlags, KVX_RD | KVX_RNG);
  EXPECT_NE(adaptor, 0u);
  EXPECT_EQ(Fmt(fmtInst)->adaptor, table);
  EXPECT_EQ(Fmt(fmtInst)->adaptorInstance, adaptor);
  kvx::ReleaseFilePair(io, fmt, ioInst, fmtInst, adaptor);
  EXPECT_EQ(Fakes().OpenIo(), 0);

  Fakes().failFormatOpen = true;
  {
    CLock lock(kvx::csecFuncs, "csecFuncs", __LINE__, __FILE__);
    EXPECT_EQ(kvx::OpenFilePair(1, L"/core/ring", KVX_RD, io, fmt, 0, 0, &ioInst, &fmtInst,
                                &adaptor, &table),
              0u);
  }
  EXPECT_EQ(ioInst, 0u);
  EXPECT_EQ(fmtInst, 0u);
  EXPECT_EQ(adaptor, 0u);
  EXPECT_EQ(MessageLog::Get().Count(
                L"KVX: FORMAT provider 'fake-format' OPEN [RdRng] '/core/ring' failed\n\r"),
            1);
  EXPECT_EQ(Fakes().OpenIo(), 0);
  // Missing providers: nothing is called.
  EXPECT_EQ(kvx::OpenFilePair(0, L"/core/x", KVX_RD, nullptr, fmt, 0, 0, &ioInst, &fmtInst,
                              &adaptor, &table),
            0u);
  KVX_Shutdown();
}

// A low-priority read waits while a normal ring holds the gate closed, then
// opens it; the next low-priority access passes at once.
TEST_F(CoreInternal, ALowPriorityReadOpensTheGateAfterItsWait) {
  KVX_Initialize();
  ObjectEntry e{};
  e.length = 8;
  Fakes().objects = {e};
  const KVX_HANDLE h = Open(L"/core/lop", KVX_RD | KVX_LOP);
  ASSERT_NE(h, 0u);
  platform::NamedEvent* gate = kvx::LowPrioEvent();
  ASSERT_NE(gate, nullptr);
  uint8_t buffer[64];
  uint32_t length = 0;
  // The event is shared by every process of the user, so a ring of another
  // test run may close or open it at any moment: each check is retried until
  // one round ran undisturbed. A wrong wait never passes a round.
  bool passed = false;
  for (int round = 0; round < 20 && !passed; ++round) {
    MessageLog::Get().Clear();
    platform::NamedEventSet(gate);
    ASSERT_EQ(KVX_Read(h, nullptr, buffer, sizeof(buffer), &length, nullptr, nullptr, 0), KVX_OK);
    passed = MessageLog::Get().CountContaining(L"low prio access was blocked") == 0;
  }
  EXPECT_TRUE(passed) << "an open gate made the read wait";
  passed = false;
  for (int round = 0; round < 20 && !passed; ++round) {
    MessageLog::Get().Clear();
    platform::NamedEventReset(gate);
    ASSERT_EQ(KVX_Read(h, nullptr, buffer, sizeof(buffer), &length, nullptr, nullptr, 0), KVX_OK);
    const bool opened = platform::NamedEventIsSet(gate);
    ASSERT_EQ(KVX_Read(h, nullptr, buffer, sizeof(buffer), &length, nullptr, nullptr, 0), KVX_OK);
    passed = MessageLog::Get().Count(L"KVX: low prio access was blocked for 300 ms\n") == 1 &&
             MessageLog::Get().CountContaining(L"low prio access was blocked") == 1 && opened;
  }
  EXPECT_TRUE(passed) << "a closed gate was not waited for, or not opened after the wait";
  EXPECT_EQ(length, 8u);
  KVX_Close(h);
  KVX_Shutdown();
}

// GetInfo range-checks the file instance an entry names before it looks at
// it: a multi-file ring without one (all bits set) and a file entry with
// none (0) both give -1.
TEST_F(CoreInternal, GetInfoRefusesAnEntryWithoutFileInstance) {
  kvx::HandleEntry& h = kvx::handles[kvx::kMaxHandles - 1];
  struct Case {
    uint32_t kind;
    uint32_t fileInstance;
  };
  for (const Case& c :
       {Case{kvx::kKindMulti, 0xFFFFFFFFu}, Case{kvx::kKindFile, 0}, Case{kvx::kKindRing, 5000}}) {
    h.inUse = 1;
    h.kind = c.kind;
    h.fileInstance.store(c.fileInstance);
    h.open.store(1);
    HandleInfo info;
    std::memset(&info, 0xAB, sizeof(info));
    EXPECT_EQ(KVX_GetInfo(kvx::kMaxHandles, &info), KVX_ERR_FAILED) << c.kind;
    EXPECT_EQ(info.bufferCount, 0u);
    h.open.store(0);
    h.inUse = 0;
  }
}

TEST_F(CoreInternal, APlainOpenRecordsTheBoundariesOfTheIoProvider) {
  Fakes().memBoundary = 512;
  Fakes().ioBoundary = 2048;
  const KVX_HANDLE h = Open(L"/core/bounds");
  ASSERT_NE(h, 0u);
  const uint32_t number = kvx::handles[h - 1].fileInstance.load();
  ASSERT_NE(number, 0u);
  EXPECT_EQ(kvx::FIArr[number - 1].memBoundary, 512u);
  EXPECT_EQ(kvx::FIArr[number - 1].ringGranule, 2048u);
  EXPECT_EQ(KVX_Close(h), KVX_OK);
  EXPECT_EQ(kvx::FIArr[number - 1].inUse, 0u);
}

}  // namespace
