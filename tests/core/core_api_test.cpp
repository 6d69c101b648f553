// core_api_test.cpp - the plain file API, the handle rules and the open-file
// cache through the public interface, over the counted fake providers of
// fakes.h. Every test closes what it opens and flushes the cache, so the
// handle table starts empty for the next one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "core/fakes.h"
#include "korvex.h"
#include "platform/platform.h"

using namespace corefake;

namespace {

// Sets switches and data in the shared fakes, makes KVX_* calls, and judges them by three things:
// the returned code, the counters and instances the fakes keep, and the text and level of logged
// messages. Handles opened through OpenFile are remembered in open_, CloseFile takes them out
// again, and TearDown closes whatever is left before it flushes the parked pairs. Fakes, log,
// handle table and cache outlive a single test, so the exact counts and handle numbers expected
// below hold only because SetUp and TearDown clear them. CoreRead adds an open handle, fixed
// boundaries and aligned buffers for the read tests. The notification callbacks are plain
// functions and so report through globals.
class CoreApi : public ::testing::Test {
 protected:
  void SetUp() override {
    MessageLog::Get().Install();
    RegisterFakes();
    // The flush comes before the fakes are reset and the log is cleared, so closes and Kick
    // messages of pairs left in the cache do not count towards the new test.
    KVX_FlushCache();
    Fakes().Reset();
    MessageLog::Get().Clear();
  }
  void TearDown() override {
    // Printed before the closes below, so the dump ends with the messages of the failed test and
    // not with those of its cleanup.
    if (HasFailure()) {
      for (const Message& m : log().All()) fwprintf(stderr, L"  [%d] %ls", m.level, m.text.c_str());
    }
    // Calls KVX_Close directly because CloseFile erases from open_, which would invalidate this
    // loop's iterator.
    for (KVX_HANDLE h : open_) KVX_Close(h);
    open_.clear();
    // Closing a cached read pair only parks it, so the flush has to follow the closes to end those
    // instances too.
    KVX_FlushCache();
  }

  // Remembers the handle only when the open succeeded, because 0 means no handle. Each call passes
  // the same info_, so a test sees the ring info of its latest open.
  KVX_HANDLE OpenFile(const std::wstring& path, uint32_t flags, ProviderId format = kFormat,
                      ProviderId io = kIo, const RingOptions* options = nullptr) {
    const KVX_HANDLE h = KVX_Open(path.c_str(), flags, format, io, kZero, kZero, &info_, options);
    if (h != 0) open_.push_back(h);
    return h;
  }
  // Forgets the handle before closing it, so TearDown does not close it again, whatever the close
  // returns. A handle that is not in open_ is still passed on, so CloseFile(0) after a failed open
  // gives the library's range error.
  int32_t CloseFile(KVX_HANDLE h) {
    for (size_t i = 0; i < open_.size(); ++i) {
      if (open_[i] == h) {
        open_.erase(open_.begin() + static_cast<long>(i));
        break;
      }
    }
    return KVX_Close(h);
  }

  MessageLog& log() { return MessageLog::Get(); }

  RingInfo info_{};
  // Handles still to be closed by TearDown; a number that is closed and given out again is entered
  // anew by OpenFile.
  std::vector<KVX_HANDLE> open_;
};

// Global because the callback is a plain function without access to the fixture; a test sets it to
// 0 after registering.
int notifyCloses = 0;
int32_t CountClose(uint32_t code, uintptr_t, uintptr_t) {
  if (code == KVX_NOTIFY_CLOSE) ++notifyCloses;
  return 0;
}

// --- Handle rules -----------------------------------------------------------

TEST_F(CoreApi, CloseRefusesBadHandlesAndTheDummyDoesNothing) {
  ASSERT_EQ(KVX_RegisterNotify(&CountClose, 0, 0), 0);
  notifyCloses = 0;
  EXPECT_EQ(KVX_Close(0), KVX_ERR_RANGE);
  // Handles run from 1 to 1000, so 0 and 1001 are the nearest values outside the range.
  EXPECT_EQ(KVX_Close(1001), KVX_ERR_RANGE);
  EXPECT_EQ(KVX_Close(KVX_DUMMY_HANDLE), KVX_OK);
  // Neither the refused handles nor the dummy may announce a close. The count rises to 1 only with
  // the real close below, and stays there when the same handle is closed a second time.
  EXPECT_EQ(notifyCloses, 0);

  const KVX_HANDLE h = OpenFile(L"/core/a.dat", KVX_RD);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(CloseFile(h), KVX_OK);
  EXPECT_EQ(notifyCloses, 1);
  EXPECT_EQ(KVX_Close(h), KVX_ERR_NOT_OPEN);
  EXPECT_EQ(notifyCloses, 1);
  KVX_RegisterNotify(&CountClose, 0, 1);
}

TEST_F(CoreApi, TheLowestFreeEntryIsReused) {
  const KVX_HANDLE a = OpenFile(L"/core/a.dat", KVX_RD);
  const KVX_HANDLE b = OpenFile(L"/core/b.dat", KVX_RD);
  const KVX_HANDLE c = OpenFile(L"/core/c.dat", KVX_RD);
  ASSERT_EQ(a, 1u);
  ASSERT_EQ(b, 2u);
  ASSERT_EQ(c, 3u);
  EXPECT_EQ(CloseFile(b), KVX_OK);
  // Handle 4 would be free as well, but the search starts from the bottom and finds the gap at 2.
  // Closing handle 1 then makes 1 the next number given out.
  EXPECT_EQ(OpenFile(L"/core/d.dat", KVX_RD), 2u);
  EXPECT_EQ(CloseFile(a), KVX_OK);
  EXPECT_EQ(OpenFile(L"/core/e.dat", KVX_RD), 1u);
}

TEST_F(CoreApi, TheListingShowsOnlyOpenHandlesOneToTwenty) {
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(OpenFile(L"/core/list" + std::to_wstring(i), KVX_RD), static_cast<uint32_t>(i + 1));
  }
  CloseFile(5);   // 5 is not listed any more
  CloseFile(22);  // beyond 20 anyway
  log().Clear();
  ASSERT_EQ(OpenFile(L"/core/last", KVX_RD), 5u);
  const std::vector<Message> all = log().All();
  // Starts at the size of the log as the mark for not found, so a missing header line fails the
  // ASSERT_LT instead of reading a wrong place.
  size_t start = all.size();
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].text == L"KVX: hKVX=5 = '/core/last' [Open:") start = i;
  ASSERT_LT(start, all.size());
  std::wstring listed;
  // Each listed handle is a log message of its own, so the pieces are joined until the message
  // that closes the bracket.
  for (size_t i = start + 1; i < all.size() && all[i].text != L"]\n\r"; ++i) listed += all[i].text;
  // The numbers are hexadecimal: 10 to 14 are handles 16 to 20. 5 is present because the open
  // being logged has already taken it, while handles 21 and 23 to 25 are open but lie past the
  // limit.
  EXPECT_EQ(listed, L"1,2,3,4,5,6,7,8,9,a,b,c,d,e,f,10,11,12,13,14,");
  EXPECT_EQ(all[start].level, 7);
}

TEST_F(CoreApi, GetInfoChecksItsRecordFirstAndClearsIt) {
  // The dummy handle is accepted with a valid record, so this range error can only come from the
  // null record.
  EXPECT_EQ(KVX_GetInfo(KVX_DUMMY_HANDLE, nullptr), KVX_ERR_RANGE);
  HandleInfo info;
  // The 0xAB fill makes a record that was not cleared visible; the comparison covers the whole
  // size, padding included.
  std::memset(&info, 0xAB, sizeof(info));
  EXPECT_EQ(KVX_GetInfo(KVX_DUMMY_HANDLE, &info), KVX_OK);
  const std::vector<uint8_t> zero(sizeof(info), 0);
  EXPECT_EQ(std::memcmp(&info, zero.data(), sizeof(info)), 0);

  const KVX_HANDLE h = OpenFile(L"/core/info.dat", KVX_RD);
  ASSERT_NE(h, 0u);
  std::memset(&info, 0xAB, sizeof(info));
  EXPECT_EQ(KVX_GetInfo(h, &info), KVX_OK);
  EXPECT_EQ(std::memcmp(&info, zero.data(), sizeof(info)), 0);

  struct Case {
    KVX_HANDLE handle;
    int32_t result;
  };
  CloseFile(h);
  // The record must come back zeroed for refused handles too, so it is filled again before each
  // case.
  for (const Case& c :
       {Case{h, KVX_ERR_NOT_OPEN}, Case{0, KVX_ERR_RANGE}, Case{1001, KVX_ERR_RANGE}}) {
    std::memset(&info, 0xAB, sizeof(info));
    EXPECT_EQ(KVX_GetInfo(c.handle, &info), c.result) << c.handle;
    EXPECT_EQ(std::memcmp(&info, zero.data(), sizeof(info)), 0) << c.handle;
  }
}

TEST_F(CoreApi, ReadAndWriteTakeTheWholeHandleValue) {
  const KVX_HANDLE h = OpenFile(L"/core/rw.dat", KVX_RD);
  ASSERT_EQ(h, 1u);
  uint32_t length = 77;
  uint8_t buffer[16];
  // The low 16 bits of 0x00010001 are 1, the handle that is open. A lookup that cut the value to
  // 16 bits would find that file instead of refusing.
  EXPECT_EQ(KVX_Read(0x00010001u, nullptr, buffer, sizeof(buffer), &length, nullptr, nullptr, 0),
            KVX_ERR_RANGE);
  EXPECT_EQ(KVX_Write(0x00010001u, nullptr, buffer, 1, 0, 0, 0), KVX_ERR_RANGE);
  EXPECT_EQ(
      KVX_Read(KVX_DUMMY_HANDLE, nullptr, buffer, sizeof(buffer), &length, nullptr, nullptr, 0),
      KVX_OK);
  // The dummy read succeeds without storing a length, so the 77 set at the start is still there.
  EXPECT_EQ(length, 77u);
  EXPECT_EQ(KVX_Write(KVX_DUMMY_HANDLE, nullptr, buffer, 1, 0, 0, 0), KVX_OK);
  // The length output is required.
  EXPECT_EQ(KVX_Read(h, nullptr, buffer, sizeof(buffer), nullptr, nullptr, nullptr, 0),
            KVX_ERR_RANGE);
  // None of the calls so far may have got as far as asking the FORMAT provider for objects, the
  // one with the missing length output included.
  EXPECT_EQ(Fakes().fmtGetObjects.load(), 0);
  CloseFile(h);
  EXPECT_EQ(KVX_Read(h, nullptr, buffer, sizeof(buffer), &length, nullptr, nullptr, 0),
            KVX_ERR_NOT_OPEN);
  EXPECT_EQ(KVX_Write(h, nullptr, buffer, 1, 0, 0, 0), KVX_ERR_NOT_OPEN);
}

// --- Open -------------------------------------------------------------------

TEST_F(CoreApi, OpenFillsTheFormatPartOfRingInfoAndZerosTheRest) {
  // Filled with 0xCD so that the zeros checked below must have been written by the open.
  std::memset(&info_, 0xCD, sizeof(info_));
  Fakes().streamCount = 3;
  const RingOptions options{0x51, 0x52, 0x53, 0x54};
  ASSERT_NE(OpenFile(L"/core/info.dat", KVX_RD, kFormat, kIo, &options), 0u);
  EXPECT_EQ(info_.word0, 0x1111u);
  EXPECT_EQ(info_.word1, 0x2222u);
  EXPECT_EQ(info_.streamCount, 3u);
  // The stream count is 3, yet the words of all KVX_MAX_STREAMS places are expected, not just
  // those of the first three.
  for (uint32_t i = 0; i < KVX_MAX_STREAMS; ++i) EXPECT_EQ(info_.streamWords[i], 0x100u + i);
  const auto* ring = reinterpret_cast<const uint8_t*>(&info_.ringAddress);
  // Counts from ringAddress to the end of the record, so each later field and any padding is
  // checked for zero without being named.
  const size_t ringBytes = sizeof(info_) - offsetof(RingInfo, ringAddress);
  for (size_t i = 0; i < ringBytes; ++i) ASSERT_EQ(ring[i], 0) << i;
  // Word 1 of the options goes to the IO provider, word 0 to the FORMAT one.
  EXPECT_EQ(Fakes().lastIoOption, 0x52u);
  EXPECT_EQ(Fakes().lastFormatOption, 0x51u);
  EXPECT_EQ(Fakes().lastFormatFlags, KVX_RD);  // plain open: no Rng
}

int notifyOpens = 0;
int32_t CountOpen(uint32_t code, uintptr_t, uintptr_t) {
  if (code == KVX_NOTIFY_OPEN) ++notifyOpens;
  return 0;
}

TEST_F(CoreApi, OpenRefusesNullPathAndNullInfoBeforeAnything) {
  ASSERT_EQ(KVX_RegisterNotify(&CountOpen, 0, 0), 0);
  notifyOpens = 0;
  EXPECT_EQ(KVX_Open(nullptr, KVX_RD, kFormat, kIo, kZero, kZero, &info_, nullptr), 0u);
  EXPECT_EQ(KVX_Open(L"/core/x", KVX_RD, kFormat, kIo, kZero, kZero, nullptr, nullptr), 0u);
  EXPECT_EQ(Fakes().ioOpenCalls.load(), 0);
  EXPECT_EQ(Fakes().fmtOpenCalls.load(), 0);
  // The arguments are refused before the open notification goes out, so a callback does not see an
  // open with a null path or a null record.
  EXPECT_EQ(notifyOpens, 0);
  KVX_RegisterNotify(&CountOpen, 0, 1);
}

TEST_F(CoreApi, TheThousandAndFirstOpenFindsNoHandle) {
  Fakes().fileSize = 16;
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(OpenFile(L"/core/many", KVX_RD), static_cast<uint32_t>(i + 1));
  EXPECT_EQ(OpenFile(L"/core/many", KVX_RD), 0u);
  EXPECT_EQ(log().LevelOf(L"KVX: too many open files\n\r"), 0);
  // ioOpen counts only opens that succeeded, unlike ioOpenCalls. 1000 shows that the refused open
  // did not open a file first and then close it for want of a handle.
  EXPECT_EQ(Fakes().ioOpen.load(), 1000);
}

// A name that fills the record's field without a terminator is printed up
// to the field's end, never beyond.
TEST_F(CoreApi, ProviderNamesArePrintedBoundedToTheirField) {
  EXPECT_EQ(OpenFile(L"/core/del", KVX_DEL, kFormatFullName, kIo), 0u);
  std::wstring name;
  for (size_t i = 0; i < KVX_PROVIDER_NAME_CHARS; ++i) name += static_cast<wchar_t>(L'A' + i);
  // Count compares the whole message, so a single character printed from beyond the name field
  // would make it 0.
  EXPECT_EQ(log().Count(L"KVX: FORM prov. '" + name + L"' doesn't support DeleteFile!\n\r"), 1);
}

TEST_F(CoreApi, MissingProvidersAreNamedFormatFirstAndTheEntryIsFreed) {
  EXPECT_EQ(OpenFile(L"/core/x", KVX_RD, kNobody, kNobody), 0u);
  const int fmt = log().IndexOf(L"KVX: could not find FORMAT provider\n\r");
  const int io = log().IndexOf(L"KVX: could not find IO provider\n\r");
  ASSERT_GE(fmt, 0);
  // Demanding an index above fmt proves the order and also fails if the IO message is absent.
  ASSERT_GT(io, fmt);
  EXPECT_EQ(log().LevelOf(L"KVX: could not find FORMAT provider\n\r"), 1);
  // Getting 1 shows that the failed open gave its handle back.
  EXPECT_EQ(OpenFile(L"/core/y", KVX_RD), 1u);
}

TEST_F(CoreApi, OpenWithDelDeletesAndNeverYieldsAHandle) {
  // With KVX_DEL a result of 0 does not mean failure; the counters tell whether the delete reached
  // both providers.
  EXPECT_EQ(OpenFile(L"/core/del", KVX_DEL), 0u);
  EXPECT_EQ(Fakes().fmtDelete.load(), 1);
  EXPECT_EQ(Fakes().ioDelete.load(), 1);
  EXPECT_EQ(Fakes().ioOpenCalls.load(), 0);

  EXPECT_EQ(OpenFile(L"/core/del", KVX_DEL, kNobody, kIo), 0u);
  EXPECT_EQ(log().Count(L"KVX: could not find FORM provider\n\r"), 1);
  // The missing FORMAT provider does not stop the IO provider's delete, so its count goes from 1
  // to 2.
  EXPECT_EQ(Fakes().ioDelete.load(), 2);

  EXPECT_EQ(OpenFile(L"/core/del", KVX_DEL, kFormatBare, kIoNoReopen), 0u);
  EXPECT_EQ(log().Count(L"KVX: FORM prov. 'fake-fmt-bare' doesn't support DeleteFile!\n\r"), 1);
  EXPECT_EQ(log().Count(L"KVX: IO prov. 'fake-io-bare' doesn't support DeleteFile!\n\r"), 1);
}

// Every failed open leaves no instance behind: each Open has its Close, each
// FORMAT instance its Release.
TEST_F(CoreApi, EveryFailedOpenIsUnwound) {
  State& s = Fakes();
  s.failIoOpen = true;
  EXPECT_EQ(OpenFile(L"/core/f1", 0x21), 0u);
  EXPECT_EQ(log().LevelOf(L"KVX: IO provider 'fake-io' OPEN [RdShr] '/core/f1' failed\n\r"), 2);
  // The IO provider is opened first, and its failure ends the open before the FORMAT provider is
  // called.
  EXPECT_EQ(s.fmtOpenCalls.load(), 0);
  s.failIoOpen = false;

  s.failFormatOpen = true;
  EXPECT_EQ(OpenFile(L"/core/f2", KVX_RD | KVX_CACHE), 0u);
  EXPECT_EQ(log().LevelOf(L"KVX: FORMAT provider 'fake-format' OPEN [Rd] '/core/f2' failed\n\r"),
            1);
  EXPECT_EQ(s.ioOpen.load(), 1);
  // Despite KVX_CACHE the IO instance is closed and not parked, because without a FORMAT instance
  // there is no complete pair to keep.
  EXPECT_EQ(s.ioClose.load(), 1);
  s.failFormatOpen = false;

  // Here both providers have opened before the stream count is refused, so both instances have to
  // be undone.
  s.streamCount = 11;
  EXPECT_EQ(OpenFile(L"/core/f3", KVX_RD), 0u);
  EXPECT_EQ(log().Count(L"KVX: too many streams (11) in file\n\r"), 1);
  EXPECT_EQ(s.OpenIo(), 0);
  EXPECT_EQ(s.OpenFormat(), 0);
  EXPECT_EQ(s.fmtRelease.load(), s.fmtOpen.load());
  // The next open finds handle 1 and file instance 1 free.
  s.streamCount = 1;
  EXPECT_EQ(OpenFile(L"/core/f4", KVX_RD), 1u);
}

TEST_F(CoreApi, TooManyStreamsWithTheCacheParksThePairAndFailsAgainFromIt) {
  State& s = Fakes();
  s.streamCount = 11;
  EXPECT_EQ(OpenFile(L"/core/s11", KVX_RD | KVX_CACHE), 0u);
  // Both providers opened successfully and only the stream count was refused, so the pair is
  // complete and goes to the cache although the caller got no handle.
  EXPECT_EQ(s.OpenIo(), 1);  // parked
  EXPECT_EQ(OpenFile(L"/core/s11", KVX_RD | KVX_CACHE), 0u);
  EXPECT_EQ(log().Count(L"KVX: OPEN /core/s11 from cache!\n\r"), 1);
  EXPECT_EQ(log().Count(L"KVX: too many streams (11) in file\n\r"), 2);
  // Still 1 after the second attempt: the pair came from the cache, and the count of 11 was
  // checked again on it.
  EXPECT_EQ(s.ioOpen.load(), 1);
  KVX_FlushCache();
  EXPECT_EQ(s.OpenIo(), 0);
  EXPECT_EQ(s.OpenFormat(), 0);
  EXPECT_EQ(s.fmtRelease.load(), 1);
}

TEST_F(CoreApi, AMemBoundaryAboveFourKilobytesIsOnlyWarnedAbout) {
  Fakes().memBoundary = 8192;
  ASSERT_NE(OpenFile(L"/core/big", KVX_RD), 0u);
  EXPECT_EQ(log().LevelOf(L"KVX Warning: mem access boundary (8192) > 4 kB\n\r"), 1);
}

// --- Open-file cache --------------------------------------------------------

TEST_F(CoreApi, APairIsTakenBackWithBothReopensAndASeekToZero) {
  State& s = Fakes();
  const RingOptions first{1, 2, 0, 0};
  const KVX_HANDLE h = OpenFile(L"/core/c.dat", KVX_RD | KVX_CACHE, kFormat, kIo, &first);
  ASSERT_NE(h, 0u);
  IoInst* io = s.ioInstances.at(0);
  // A position other than 0 is planted so that the rewind on taking the pair back can be seen at
  // the end of the test.
  io->position = 1234;
  EXPECT_EQ(CloseFile(h), KVX_OK);
  EXPECT_EQ(s.ioClose.load(), 0);  // parked
  const RingOptions second{7, 8, 0, 0};
  ASSERT_NE(OpenFile(L"/core/c.dat", KVX_RD | KVX_CACHE, kFormat, kIo, &second), 0u);
  EXPECT_EQ(log().Count(L"KVX: OPEN /core/c.dat from cache!\n\r"), 1);
  EXPECT_EQ(s.ioOpen.load(), 1);
  EXPECT_EQ(s.fmtOpen.load(), 1);
  EXPECT_EQ(s.ioReopen.load(), 1);
  EXPECT_EQ(s.fmtReopen.load(), 1);
  // Reopen gets the options of the second open, split as in a fresh open: word 1, here 8, goes to
  // the IO provider and word 0, here 7, to the FORMAT provider.
  EXPECT_EQ(s.lastReopenIoOption, 8u);
  EXPECT_EQ(s.lastReopenFormatOption, 7u);
  EXPECT_EQ(io->position, 0);
}

TEST_F(CoreApi, OtherFlagsKickTheParkedPair) {
  State& s = Fakes();
  // Opening and closing at once leaves a parked pair behind, a pattern used by the cache tests
  // that follow. If the open failed, the count of open instances checked next would show it.
  CloseFile(OpenFile(L"/core/k.dat", KVX_RD | KVX_CACHE));
  ASSERT_EQ(s.OpenIo(), 1);
  // KVX_RD without KVX_CACHE differs from the flags the pair was parked with, so the pair is
  // closed and a second one opened without trying Reopen.
  ASSERT_NE(OpenFile(L"/core/k.dat", KVX_RD), 0u);
  EXPECT_EQ(log().Count(L"KVX: Kick /core/k.dat from cache!\n\r"), 1);
  EXPECT_EQ(s.ioOpen.load(), 2);
  EXPECT_EQ(s.ioReopen.load(), 0);
  EXPECT_EQ(s.ioInstances.at(0)->closed, true);
}

TEST_F(CoreApi, AFailedReopenKicksThePairAndOpensAnew) {
  State& s = Fakes();
  CloseFile(OpenFile(L"/core/r.dat", KVX_RD | KVX_CACHE));
  s.failFormatReopen = true;
  ASSERT_NE(OpenFile(L"/core/r.dat", KVX_RD | KVX_CACHE), 0u);
  EXPECT_EQ(s.ioReopen.load(), 1);
  EXPECT_EQ(s.fmtReopen.load(), 1);
  EXPECT_EQ(log().Count(L"KVX: Kick /core/r.dat from cache!\n\r"), 1);
  EXPECT_EQ(s.ioOpen.load(), 2);
  // Two IO opens and one instance still open: the old one was closed with its pair, and the caller
  // holds the new one.
  EXPECT_EQ(s.OpenIo(), 1);
}

TEST_F(CoreApi, OnlyReadPairsWithCacheFlagAndReopenGetAnEntry) {
  struct Case {
    const wchar_t* path;
    uint32_t flags;
    ProviderId format;
    ProviderId io;
  };
  // The parkable combination is KVX_RD with KVX_CACHE on two providers that have Reopen. Each case
  // breaks one of these conditions or adds the write flag.
  const Case cases[] = {
      {L"/core/n1", KVX_CACHE, kFormat, kIo},                    // no read flag
      {L"/core/n2", KVX_RD, kFormat, kIo},                       // no cache flag
      {L"/core/n3", KVX_RD | KVX_CACHE, kFormat, kIoNoReopen},   // IO without Reopen
      {L"/core/n4", KVX_RD | KVX_CACHE, kFormatBare, kIo},       // FORMAT without Reopen
      {L"/core/n5", KVX_RD | KVX_WR | KVX_CACHE, kFormat, kIo},  // written pairs are never parked
  };
  for (const Case& c : cases) {
    const int closes = Fakes().ioClose.load();
    const KVX_HANDLE h = OpenFile(c.path, c.flags, c.format, c.io);
    ASSERT_NE(h, 0u) << c.path;
    EXPECT_EQ(CloseFile(h), KVX_OK) << c.path;
    // One more close right after CloseFile means the instance was really closed; a parked pair
    // would have left the count as it was.
    EXPECT_EQ(Fakes().ioClose.load(), closes + 1) << c.path;
  }
}

// A path longer than the cache's path field is opened but never parked (the
// key is never truncated).
TEST_F(CoreApi, APathTooLongForTheCacheIsNotParked) {
  // A key cut to the field's length could match another long path with the same beginning, and a
  // reader would then be handed the wrong file.
  const std::wstring path = L"/core/" + std::wstring(5000, L'x');
  const KVX_HANDLE h = OpenFile(path, KVX_RD | KVX_CACHE);
  ASSERT_NE(h, 0u);
  EXPECT_EQ(log().LevelOf(L"KVX: path too long for the open-file cache, not cached\n\r"), 1);
  EXPECT_EQ(CloseFile(h), KVX_OK);
  EXPECT_EQ(Fakes().OpenIo(), 0);
}

TEST_F(CoreApi, TwentyOnePairsAndTheEvictionOrder) {
  State& s = Fakes();
  std::vector<KVX_HANDLE> h;
  for (int i = 0; i < 21; ++i) {
    h.push_back(OpenFile(L"/core/p" + std::to_wstring(i), KVX_RD | KVX_CACHE));
    ASSERT_NE(h.back(), 0u);
  }
  // The 21st had no entry left: it is closed for good.
  CloseFile(h[20]);
  EXPECT_EQ(s.ioInstances.at(20)->closed, true);
  // Park 7, then 3 a little later: 7 is the older one and goes first.
  CloseFile(h[7]);
  const uint32_t parked = platform::TickCount();
  while (platform::TickCount() == parked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CloseFile(h[3]);
  EXPECT_EQ(s.ioClose.load(), 1);
  log().Clear();
  // All 20 entries are taken, 18 by open files and 2 by parked pairs, so a new cached open has to
  // evict a parked one.
  ASSERT_NE(OpenFile(L"/core/new1", KVX_RD | KVX_CACHE), 0u);
  EXPECT_EQ(s.ioInstances.at(7)->closed, true);
  EXPECT_EQ(s.ioInstances.at(3)->closed, false);
  EXPECT_EQ(log().CountContaining(L"Kick"), 0);  // eviction logs nothing
  ASSERT_NE(OpenFile(L"/core/new2", KVX_RD | KVX_CACHE), 0u);
  EXPECT_EQ(s.ioInstances.at(3)->closed, true);
  // The three releases are the 21st pair, which had no entry, and the evicted pairs 7 and 3.
  EXPECT_EQ(s.fmtRelease.load(), 3);
}

TEST_F(CoreApi, EqualTicksEvictTheLowerEntryFirst) {
  State& s = Fakes();
  std::vector<KVX_HANDLE> h;
  for (int i = 0; i < 20; ++i)
    h.push_back(OpenFile(L"/core/q" + std::to_wstring(i), KVX_RD | KVX_CACHE));
  // Parked within the same millisecond most of the time; either way the
  // lower entry, 4, is parked first or at the same tick.
  CloseFile(h[4]);
  CloseFile(h[9]);
  // The 20 opens filled the cache, so this open must choose between the two parked pairs.
  ASSERT_NE(OpenFile(L"/core/q-new", KVX_RD | KVX_CACHE), 0u);
  EXPECT_EQ(s.ioInstances.at(4)->closed, true);
  EXPECT_EQ(s.ioInstances.at(9)->closed, false);
}

TEST_F(CoreApi, FlushClosesParkedPairsOnly) {
  State& s = Fakes();
  std::vector<KVX_HANDLE> h;
  for (int i = 0; i < 5; ++i)
    h.push_back(OpenFile(L"/core/fl" + std::to_wstring(i), KVX_RD | KVX_CACHE));
  for (int i = 0; i < 3; ++i) CloseFile(h[i]);
  log().Clear();
  EXPECT_EQ(KVX_FlushCache(), KVX_OK);
  // One message for each of the three parked pairs, and none for the two still in use.
  EXPECT_EQ(log().CountContaining(L"from cache!\n\r"), 3);
  EXPECT_EQ(log().Count(L"KVX: Kick /core/fl1 from cache!\n\r"), 1);
  EXPECT_EQ(s.ioClose.load(), 3);
  EXPECT_EQ(s.ioInstances.at(3)->closed, false);
  EXPECT_EQ(s.ioInstances.at(4)->closed, false);
  // Pairs that were in use during the flush keep their entries: closing them parks them as usual,
  // and the next flush ends them.
  CloseFile(h[3]);
  CloseFile(h[4]);
  KVX_FlushCache();
  EXPECT_EQ(s.OpenIo(), 0);
  EXPECT_EQ(s.OpenFormat(), 0);
}

TEST_F(CoreApi, WritingDeletingAndRenamingKickTheirPaths) {
  State& s = Fakes();
  CloseFile(OpenFile(L"/core/w.dat", KVX_RD | KVX_CACHE));
  // The writer's handle stays open until TearDown, which is why one IO instance is still counted
  // at the end of this test.
  ASSERT_NE(OpenFile(L"/core/w.dat", KVX_WR), 0u);
  EXPECT_EQ(log().Count(L"KVX: Kick /core/w.dat from cache!\n\r"), 1);

  CloseFile(OpenFile(L"/core/d.dat", KVX_RD | KVX_CACHE));
  EXPECT_EQ(KVX_DeleteFile(L"/core/d.dat", kFormat, kIo, kZero, kZero), KVX_OK);
  EXPECT_EQ(log().Count(L"KVX: Kick /core/d.dat from cache!\n\r"), 1);

  // Both names of a rename are kicked.
  CloseFile(OpenFile(L"/core/old.dat", KVX_RD | KVX_CACHE));
  CloseFile(OpenFile(L"/core/new.dat", KVX_RD | KVX_CACHE));
  EXPECT_EQ(KVX_RenameFile(L"/core/old.dat", L"/core/new.dat", kFormat, kIo, kZero, kZero), KVX_OK);
  EXPECT_EQ(log().Count(L"KVX: Kick /core/old.dat from cache!\n\r"), 1);
  EXPECT_EQ(log().Count(L"KVX: Kick /core/new.dat from cache!\n\r"), 1);
  EXPECT_EQ(s.OpenIo(), 1);  // only the writer's pair
}

TEST_F(CoreApi, AWriterDoesNotKickAPairInUse) {
  State& s = Fakes();
  const KVX_HANDLE reader = OpenFile(L"/core/u.dat", KVX_RD | KVX_CACHE);
  const KVX_HANDLE writer = OpenFile(L"/core/u.dat", KVX_WR);
  ASSERT_NE(reader, 0u);
  ASSERT_NE(writer, 0u);
  EXPECT_EQ(log().CountContaining(L"Kick"), 0);
  // The reader's pair keeps its cache entry although a writer has the same path open, so this
  // close parks instance 0 instead of closing it.
  CloseFile(reader);
  EXPECT_EQ(s.ioInstances.at(0)->closed, false);  // parked
}

TEST_F(CoreApi, TheIdleThreadAgesParkedPairs) {
  State& s = Fakes();
  KVX_Initialize();  // the idle thread runs while the library runs
  CloseFile(OpenFile(L"/core/age.dat", KVX_RD | KVX_CACHE));
  ASSERT_EQ(s.OpenIo(), 1);
  // Parked pairs live between 2 and 3 seconds; allow a generous margin.
  for (int i = 0; i < 100 && s.OpenIo() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(s.OpenIo(), 0);
  EXPECT_EQ(log().Count(L"KVX: Kick /core/age.dat from cache!\n\r"), 1);
  KVX_Shutdown();
}

// --- Read -------------------------------------------------------------------

class CoreRead : public CoreApi {
 protected:
  // The boundaries are set after the base SetUp, which resets the fakes, and before the open. A
  // failed ASSERT in SetUp keeps the test body from running with handle 0.
  void SetUp() override {
    CoreApi::SetUp();
    Fakes().memBoundary = 64;
    Fakes().ioBoundary = 256;
    handle_ = OpenFile(L"/core/read.dat", KVX_RD);
    ASSERT_NE(handle_, 0u);
  }
  // Splits the 64-bit position into an unsigned low and a signed high half: 4 GiB + 512 becomes
  // low 512 and high 1.
  static ObjectEntry Entry(int64_t position, uint32_t length, uint32_t user = 0) {
    ObjectEntry e{};
    e.stream = 0;
    e.positionLow = static_cast<uint32_t>(position);
    e.positionHigh = static_cast<int32_t>(position >> 32);
    e.length = length;
    e.user = user;
    return e;
  }
  // A buffer that starts misalign bytes past a multiple of 64.
  uint8_t* Buffer(size_t misalign) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(storage_.data());
    // Rounds the start up to a multiple of 64 and then adds misalign: an address ending in 0x10
    // moves to 0x40, and with misalign 8 to 0x48. At most 63 bytes are lost, so a 4096-byte read
    // still fits in the 8192 bytes of storage.
    return reinterpret_cast<uint8_t*>(((base + 63) & ~uintptr_t{63}) + misalign);
  }
  // Compares against ByteAt of the absolute file position, so data taken from a wrong place in the
  // file is noticed even when the length is right.
  static void ExpectFileBytes(const uint8_t* data, int64_t position, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) ASSERT_EQ(data[i], ByteAt(position + i)) << i;
  }
  KVX_HANDLE handle_ = 0;
  std::vector<uint8_t> storage_ = std::vector<uint8_t>(8192);
};

// G = 256, M = 64, one entry at 300 of length 100: A = 256, head 44, total 256.
TEST_F(CoreRead, TheGranuleExampleWithOffset) {
  Fakes().objects = {Entry(300, 100)};
  uint8_t* buffer = Buffer(0);
  uint32_t length = 0, offset = 0;
  ASSERT_EQ(KVX_Read(handle_, nullptr, buffer, 300, &length, &offset, nullptr, 0), KVX_OK);
  // 300 is rounded down to the multiple of 256 below it, and the 44 + 100 = 144 bytes from there
  // are rounded up to one granule of 256. The data therefore starts 44 bytes into the buffer.
  EXPECT_EQ(Fakes().lastReadPosition, 256);
  EXPECT_EQ(Fakes().lastReadLength, 256u);
  EXPECT_EQ(Fakes().lastReadTarget, buffer);
  EXPECT_EQ(offset, 44u);
  EXPECT_EQ(length, 100u);
  ExpectFileBytes(buffer + offset, 300, 100);
  EXPECT_EQ(Fakes().boundaryViolations.load(), 0);

  EXPECT_EQ(KVX_Read(handle_, nullptr, buffer, 200, &length, &offset, nullptr, 0),
            KVX_ERR_BUFFER_SMALL);
  // 320 is the rounded read of 256 plus one memory boundary of 64. That is enough for a buffer of
  // any alignment, since reaching the next multiple of 64 takes at most 63 bytes.
  EXPECT_EQ(length, 320u);
}

TEST_F(CoreRead, TheGranuleExampleWithoutOffsetUsesATemporaryBuffer) {
  Fakes().objects = {Entry(300, 100)};
  uint8_t* buffer = Buffer(0);
  uint32_t length = 0;
  EXPECT_EQ(KVX_Read(handle_, nullptr, buffer, 99, &length, nullptr, nullptr, 0),
            KVX_ERR_BUFFER_SMALL);
  // Without an offset output the data must start at the buffer's first byte, so the caller needs
  // room only for the object, 100 bytes, and not for the rounded read.
  EXPECT_EQ(length, 100u);
  // Taken after the refused call, so the difference counts only the reads of the successful one.
  const int reads = Fakes().ioRead.load();
  ASSERT_EQ(KVX_Read(handle_, nullptr, buffer, 100, &length, nullptr, nullptr, 0), KVX_OK);
  EXPECT_EQ(Fakes().ioRead.load(), reads + 1);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(Fakes().lastReadLength, 256u);
  // The IO read went elsewhere, aligned; 100 bytes were copied.
  const auto* target = static_cast<const uint8_t*>(Fakes().lastReadTarget);
  EXPECT_TRUE(target < buffer || target >= buffer + 100);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(target) % 64, 0u);
  ExpectFileBytes(buffer, 300, 100);
  EXPECT_EQ(Fakes().boundaryViolations.load(), 0);
}

TEST_F(CoreRead, AnUnalignedBufferWithOffsetMovesTheDataStart) {
  Fakes().objects = {Entry(512, 100)};
  uint8_t* buffer = Buffer(8);
  uint32_t length = 0, offset = 0;
  ASSERT_EQ(KVX_Read(handle_, nullptr, buffer, 400, &length, &offset, nullptr, 0), KVX_OK);
  // The buffer starts 8 bytes past a multiple of 64, so the read begins 56 bytes further on.
  // Position 512 is already a multiple of 256 and adds no head, and 56 + 256 = 312 fits in 400.
  EXPECT_EQ(offset, 56u);
  EXPECT_EQ(length, 100u);
  ExpectFileBytes(buffer + offset, 512, 100);
  EXPECT_EQ(Fakes().boundaryViolations.load(), 0);
  // Not even the pad fits: 2 x M.
  EXPECT_EQ(KVX_Read(handle_, nullptr, buffer, 40, &length, &offset, nullptr, 0),
            KVX_ERR_BUFFER_SMALL);
  EXPECT_EQ(length, 128u);
}

TEST_F(CoreRead, AnUnalignedBufferWithoutOffsetReadsThroughATemporaryBuffer) {
  Fakes().objects = {Entry(512, 100)};
  uint8_t* buffer = Buffer(8);
  uint32_t length = 0;
  // The 100-byte buffer is misaligned and also smaller than the 256-byte read, so the object has
  // to be copied out of an aligned block.
  ASSERT_EQ(KVX_Read(handle_, nullptr, buffer, 100, &length, nullptr, nullptr, 0), KVX_OK);
  EXPECT_EQ(length, 100u);
  ExpectFileBytes(buffer, 512, 100);
  EXPECT_EQ(Fakes().boundaryViolations.load(), 0);
}

TEST_F(CoreRead, SelectorsPickOneEntryOrTheSpanOfAll) {
  // The entries are out of file order on purpose of the last check: the one with the highest end
  // is second, not last.
  Fakes().objects = {Entry(1024, 50, 0xA0), Entry(2048, 60, 0xA1), Entry(1536, 10, 0xA2)};
  uint8_t* buffer = Buffer(0);
  uint32_t length = 0, offset = 0, user = 0;
  ASSERT_EQ(KVX_ReadEx(handle_, nullptr, buffer, 4096, -1, &user, &length, &offset), KVX_OK);
  EXPECT_EQ(length, 50u);
  EXPECT_EQ(user, 0xA0u);
  ExpectFileBytes(buffer + offset, 1024, 50);
  // Selectors count from 0, so 2 names the third entry.
  ASSERT_EQ(KVX_Read(handle_, nullptr, buffer, 4096, &length, &offset, &user, 2), KVX_OK);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(user, 0xA2u);
  ExpectFileBytes(buffer + offset, 1536, 10);
  ASSERT_EQ(KVX_Read(handle_, nullptr, buffer, 4096, &length, &offset, nullptr, 10), KVX_OK);
  // The span runs from the lowest start, 1024, to the highest end, 2048 + 60 = 2108, which gives
  // 1084 bytes. The gaps between the objects are delivered as well.
  EXPECT_EQ(length, 2048u + 60u - 1024u);
  ExpectFileBytes(buffer + offset, 1024, length);
}

// A selector naming no delivered entry reads nothing and stores no user word.
TEST_F(CoreRead, ASelectorPastTheListGivesTheEmptyResult) {
  Fakes().objects = {Entry(1024, 50, 0xA0)};
  uint8_t* buffer = Buffer(0);
  uint32_t length = 99, offset = 0, user = 0x5555;
  // An unmatched selector is no error: the call returns KVX_OK and stores a length of 0 over the
  // 99, while the user word keeps its old value.
  ASSERT_EQ(KVX_Read(handle_, nullptr, buffer, 4096, &length, &offset, &user, 5), KVX_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(user, 0x5555u);
  ASSERT_EQ(KVX_Read(handle_, nullptr, buffer, 4096, &length, &offset, &user, 25), KVX_OK);
  EXPECT_EQ(user, 0x5555u);
}

// A list filled to its 40th entry without a terminator is not read past.
TEST_F(CoreRead, AnUnterminatedListIsReadToItsFortiethEntryOnly) {
  Fakes().objects = {Entry(256, 16)};
  Fakes().objects[0].stream = 0;
  Fakes().unterminated = true;
  uint8_t* buffer = Buffer(0);
  uint32_t length = 0, offset = 0;
  // Selector 10 takes in the whole list, so an entry read from beyond its end could widen the span
  // past the 16 bytes expected.
  ASSERT_EQ(KVX_Read(handle_, nullptr, buffer, 4096, &length, &offset, nullptr, 10), KVX_OK);
  EXPECT_EQ(length, 16u);
}

TEST_F(CoreRead, FailuresOfTheProvidersAndSpansTooLarge) {
  Fakes().objects = {Entry(256, 16)};
  uint8_t* buffer = Buffer(0);
  uint32_t length = 0;
  Fakes().failGetObjects = true;
  EXPECT_EQ(KVX_Read(handle_, nullptr, buffer, 4096, &length, nullptr, nullptr, 0), KVX_ERR_FAILED);
  EXPECT_EQ(log().LevelOf(L"KVX: FORM prov. 'fake-format' read error!\n"), 1);
  Fakes().failGetObjects = false;
  Fakes().failIoRead = true;
  EXPECT_EQ(KVX_Read(handle_, nullptr, buffer, 4096, &length, nullptr, nullptr, 0), KVX_ERR_READ);
  EXPECT_EQ(log().LevelOf(L"KVX: file read failure!\n\r"), 1);
  Fakes().failIoRead = false;
  // A span that cannot fit a 32-bit buffer is refused, not wrapped.
  Fakes().objects = {Entry(0x100, 0xFFFFFFF0u)};
  EXPECT_EQ(KVX_Read(handle_, nullptr, buffer, 4096, &length, nullptr, nullptr, 0), KVX_ERR_FAILED);
  // The span from 0x7FFFFFF0 to 0x17FFFFF10 is 0xFFFFFF20 bytes and still fits 32 bits. Rounded
  // outwards to multiples of 256 it runs from 0x7FFFFF00 to 0x180000000, which is 0x100000100
  // bytes and does not.
  Fakes().objects = {Entry(0x7FFFFFF0, 0x10), Entry(0x17FFFFF00LL, 0x10)};
  EXPECT_EQ(KVX_Read(handle_, nullptr, buffer, 4096, &length, nullptr, nullptr, 10),
            KVX_ERR_FAILED);
  // The one read is the one made to fail above; the oversized spans were refused before the IO
  // provider was asked.
  EXPECT_EQ(Fakes().ioRead.load(), 1);
}

TEST_F(CoreRead, PositionsAbove4GiBAreSoughtWhole) {
  const int64_t position = (int64_t{1} << 32) + 512;
  Fakes().objects = {Entry(position, 64)};
  uint8_t* buffer = Buffer(0);
  uint32_t length = 0, offset = 0;
  ASSERT_EQ(KVX_Read(handle_, nullptr, buffer, 4096, &length, &offset, nullptr, 0), KVX_OK);
  // Using only the low half of the position would have read at 512.
  EXPECT_EQ(Fakes().lastReadPosition, position);
  EXPECT_EQ(Fakes().lastReadLength, 256u);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(length, 64u);
}

// The read puts the IO position back, so the adaptor's next write lands
// where PutObjects was told.
TEST_F(CoreRead, TheIoPositionIsRestoredAroundARead) {
  Fakes().objects = {Entry(1024, 32)};
  IoInst* io = Fakes().ioInstances.at(0);
  // An arbitrary position that matches no boundary, so finding it again after the read means it
  // was restored and not just left at some granule.
  io->position = 77;
  uint8_t* buffer = Buffer(0);
  uint32_t length = 0, offset = 0;
  ASSERT_EQ(KVX_Read(handle_, nullptr, buffer, 4096, &length, &offset, nullptr, 0), KVX_OK);
  EXPECT_EQ(io->position, 77);
}

// --- Write ------------------------------------------------------------------

TEST_F(CoreApi, WriteAnnouncesTheObjectAtTheAdaptorPositionAndWrites) {
  const KVX_HANDLE h = OpenFile(L"/core/out.dat", KVX_WR);
  ASSERT_NE(h, 0u);
  const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(KVX_Write(h, nullptr, data, 10, 0x77, 3, 0x99), KVX_OK);
  EXPECT_EQ(Fakes().fmtPutObjects.load(), 1);
  EXPECT_EQ(Fakes().fmtPutObjectsDone.load(), 1);
  EXPECT_EQ(Fakes().positionAtPut, 0);
  EXPECT_EQ(Fakes().lastPut.stream, 3);
  EXPECT_EQ(Fakes().lastPut.length, 10u);
  EXPECT_EQ(Fakes().lastPut.tag, 0x99u);
  EXPECT_EQ(Fakes().lastPut.user, 0x77u);
  ASSERT_EQ(KVX_Write(h, nullptr, data, 10, 0, 0, 0), KVX_OK);
  // The first write moved the position by its 10 bytes, so the second object is announced at 10.
  EXPECT_EQ(Fakes().positionAtPut, 10);
  // The file is examined only after the close, because data that does not fill a block may stay
  // pending until then.
  EXPECT_EQ(CloseFile(h), KVX_OK);
  std::lock_guard<std::mutex> lock(Fakes().mutex);
  const std::vector<uint8_t>& file = Fakes().files[L"/core/out.dat"];
  ASSERT_GE(file.size(), 20u);
  EXPECT_EQ(std::memcmp(file.data(), data, 10), 0);
  EXPECT_EQ(std::memcmp(file.data() + 10, data, 10), 0);
}

TEST_F(CoreApi, WriteWithoutPutObjectsDoneCallsOnlyPutObjects) {
  const KVX_HANDLE h = OpenFile(L"/core/out2.dat", KVX_WR, kFormatBare, kIo);
  ASSERT_NE(h, 0u);
  const uint8_t data[4] = {9, 9, 9, 9};
  ASSERT_EQ(KVX_Write(h, nullptr, data, 4, 0, 0, 0), KVX_OK);
  EXPECT_EQ(Fakes().fmtPutObjects.load(), 1);
  // The bare FORMAT provider has no PutObjectsDone, and the write still succeeds without it.
  EXPECT_EQ(Fakes().fmtPutObjectsDone.load(), 0);
}

// A plain file whose pending block cannot be written at the close reports
// the loss; the handle is freed all the same.
TEST_F(CoreApi, AFailedFinalWriteMakesTheCloseFail) {
  Fakes().ioBoundary = 512;
  const KVX_HANDLE h = OpenFile(L"/core/tail.dat", KVX_WR);
  ASSERT_NE(h, 0u);
  const std::vector<uint8_t> data(100, 0x42);
  // 100 bytes do not fill a 512-byte block, so the write succeeds with the data still pending. The
  // IO failure switched on afterwards is first met by the close.
  ASSERT_EQ(KVX_Write(h, nullptr, data.data(), 100, 0, 0, 0), KVX_OK);
  Fakes().failIoWrite = true;
  EXPECT_EQ(CloseFile(h), KVX_ERR_FAILED);
  EXPECT_EQ(KVX_Close(h), KVX_ERR_NOT_OPEN);
  EXPECT_EQ(Fakes().OpenIo(), 0);
}

// --- File management --------------------------------------------------------

TEST_F(CoreApi, NullPathsAreRefusedWithoutCallingAProvider) {
  EXPECT_EQ(KVX_DeleteFile(nullptr, kFormat, kIo, kZero, kZero), KVX_ERR_RANGE);
  EXPECT_EQ(KVX_RenameFile(nullptr, L"/core/b", kFormat, kIo, kZero, kZero), KVX_ERR_RANGE);
  EXPECT_EQ(KVX_RenameFile(L"/core/a", nullptr, kFormat, kIo, kZero, kZero), KVX_ERR_RANGE);
  EXPECT_EQ(KVX_GetFileAttributes(nullptr, 1, kIo), KVX_ERR_RANGE);
  // Counts do not go below 0, so a sum of 0 means that each of the five is 0.
  EXPECT_EQ(Fakes().fmtDelete + Fakes().ioDelete + Fakes().fmtRename + Fakes().ioRename +
                Fakes().ioAttributes,
            0);
}

TEST_F(CoreApi, RenameAndAttributesGoToTheProviders) {
  EXPECT_EQ(KVX_RenameFile(L"/core/a", L"/core/b", kFormat, kIo, kZero, kZero), KVX_OK);
  EXPECT_EQ(Fakes().fmtRename.load(), 1);
  EXPECT_EQ(Fakes().ioRename.load(), 1);
  Fakes().renameResult = -7;
  // The provider's own result of -7 is not passed on; the caller gets KVX_ERR_FAILED.
  EXPECT_EQ(KVX_RenameFile(L"/core/a", L"/core/b", kFormat, kIo, kZero, kZero), KVX_ERR_FAILED);

  // A provider without the call is only logged, and so is a missing provider in the next rename;
  // neither makes the rename fail.
  EXPECT_EQ(KVX_RenameFile(L"/core/a", L"/core/b", kFormatBare, kIoNoReopen, kZero, kZero), KVX_OK);
  EXPECT_EQ(log().LevelOf(L"KVX: FORM prov. 'fake-fmt-bare' doesn't support RenameFile!\n\r"), 7);
  EXPECT_EQ(log().LevelOf(L"KVX: IO prov. 'fake-io-bare' doesn't support RenameFile!\n\r"), 7);
  EXPECT_EQ(KVX_RenameFile(L"/core/a", L"/core/b", kNobody, kNobody, kZero, kZero), KVX_OK);
  EXPECT_EQ(log().Count(L"KVX: could not find FORM provider\n\r"), 1);
  EXPECT_EQ(log().Count(L"KVX: could not find IO provider\n\r"), 1);

  // The fake answers 41 with 42, which shows that the argument reaches the provider and its result
  // comes back unchanged.
  EXPECT_EQ(KVX_GetFileAttributes(L"/core/a", 41, kIo), 42);
  // Unlike a rename, this call reports a missing provider or a missing function as an error, with
  // a different code for each.
  EXPECT_EQ(KVX_GetFileAttributes(L"/core/a", 41, kNobody), KVX_ERR_NO_IO_PROVIDER);
  EXPECT_EQ(KVX_GetFileAttributes(L"/core/a", 41, kIoNoReopen), KVX_ERR_FAILED);
  EXPECT_EQ(log().LevelOf(L"KVX: IO prov. 'fake-io-bare' doesn't support GetFileAttributes!\n\r"),
            7);
}

// --- Notifications of the open ----------------------------------------------

int32_t SwapFormat(uint32_t code, uintptr_t, uintptr_t payload) {
  if (code != KVX_NOTIFY_OPEN) return 0;
  auto* p = reinterpret_cast<OpenNotifyPayload*>(payload);
  p->providerIds[0] = kFormatOther;
  p->options->formatOption = 0x4242;
  return 0;
}

TEST_F(CoreApi, AnOpenNotificationCanSwapTheFormatProvider) {
  ASSERT_EQ(KVX_RegisterNotify(&SwapFormat, 0, 0), 0);
  const RingOptions options{1, 2, 3, 4};
  // kNobody alone would make the open fail, so getting a handle proves that the ids are read again
  // after the callback has run.
  ASSERT_NE(OpenFile(L"/core/swap", KVX_RD, kNobody, kIo, &options), 0u);
  EXPECT_EQ(Fakes().lastFormatOption, 0x4242u);
  EXPECT_EQ(options.formatOption, 1u);  // the host's record stays as it was
  EXPECT_EQ(log().Count(L"KVX: FORM-Prov = 'fake-fmt-other'\n\r"), 1);
  KVX_RegisterNotify(&SwapFormat, 0, 1);
}

}  // namespace
