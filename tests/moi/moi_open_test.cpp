// Multi-file rings: listing files, completing the ring and its queue, with
// the counted fake providers of moi_fakes.h.
#include "moi_fixture.h"
#include "support/failing_calls.h"

namespace moifake {
// Checks how a multi-file ring is built up to its completion, by comparing return values, the
// library's own handle entries and the call counters of the fake providers. The state defined here
// is created on the first call and shared by the fakes, the fixture and the tests, so what a test
// sets in it steers the next provider call. A test first puts files in the table, then adds them
// to a ring, and completes the ring last because no file can be added afterwards. The last test
// repeats that whole path with one provider call failing per run.
State& S() {
  static State state;
  return state;
}
}  // namespace moifake

namespace {

using namespace moifake;

// The four rings made first take handles 1 to 4, so the fifth is handle 5. The upper 16 bits count
// the files of that ring from 1: 0x00030005 is file 3 of handle 5.
TEST_F(MoiTest, HandleValuesNameTheFileJustAdded) {
  MakeFile(L"/m/a.kxf");
  for (int i = 0; i < 4; ++i) ASSERT_NE(0, Add(0, L"/m/a.kxf"));
  const int32_t ring = Add(0, L"/m/a.kxf");
  EXPECT_EQ(0x00010005, ring);
  EXPECT_EQ(0x00020005, Add(ring, L"/m/a.kxf"));
  EXPECT_EQ(0x00030005, Add(ring, L"/m/a.kxf"));
  EXPECT_EQ(3u, Entry(ring).moiCount.load());
}

TEST_F(MoiTest, RefusesWritingOrNotReadingAndBadHandles) {
  MakeFile(L"/m/a.kxf");
  EXPECT_EQ(0, Add(0, L"/m/a.kxf", KVX_RD | KVX_WR));
  EXPECT_EQ(0, Add(0, L"/m/a.kxf", 0));
  EXPECT_EQ(0, KVX_OpenRingMultiple(0, nullptr, KVX_RD, kFormatId, kIoId, kMemId, kComId, &info_,
                                    nullptr, 2, nullptr, nullptr));
  EXPECT_EQ(0, Add(1001, L"/m/a.kxf"));
  // The count covers all four refusals, so each of them has to come before the IO provider is
  // asked to open a file.
  EXPECT_EQ(0, S().ioOpens.load()) << "nothing was opened";
}

TEST_F(MoiTest, FilesOfOneDirectoryShareItsString) {
  MakeFile(L"/m/d/a.kxf");
  MakeFile(L"/m/d/b.kxf");
  MakeFile(L"/m/e/c.kxf");
  const int32_t ring = Add(0, L"/m/d/a.kxf");
  ASSERT_NE(0, Add(ring, L"/m/d/b.kxf"));
  ASSERT_NE(0, Add(ring, L"/m/e/c.kxf"));
  kvx::MoiEntry* mois = Entry(ring).mois;
  EXPECT_STREQ(L"a.kxf", mois[0].fileName);
  // This compares pointers, not text: both entries must use one string, and the flags below mark
  // only the first of them as its owner.
  EXPECT_EQ(mois[0].directory, mois[1].directory);
  EXPECT_EQ(1u, mois[0].ownsDirectory);
  EXPECT_EQ(0u, mois[1].ownsDirectory);
  EXPECT_STREQ(L"/m/e/", mois[2].directory);
  EXPECT_EQ(1u, mois[2].ownsDirectory);
}

TEST_F(MoiTest, DirectoriesDifferingInCaseAreTwo) {
  MakeFile(L"/m/D/a.kxf");
  MakeFile(L"/m/d/b.kxf");
  const int32_t ring = Add(0, L"/m/D/a.kxf");
  ASSERT_NE(0, Add(ring, L"/m/d/b.kxf"));
  EXPECT_NE(Entry(ring).mois[0].directory, Entry(ring).mois[1].directory);
}

TEST_F(MoiTest, KeepsOnlyPreloadCountFilesOpen) {
  for (int i = 0; i < 5; ++i) MakeFile(L"/m/f" + std::to_wstring(i));
  const int32_t ring = Add(0, L"/m/f0");
  for (int i = 1; i < 5; ++i) ASSERT_NE(0, Add(ring, L"/m/f" + std::to_wstring(i)));
  // With the default preload count of 2, files 1 and 2 stay open, while files 3 to 5 are opened
  // for the check and closed again: five opens, two pairs left.
  EXPECT_EQ(5, S().ioOpens.load()) << "each file is opened once to check it";
  EXPECT_EQ(2, S().OpenPairs());
  EXPECT_EQ(2u, Entry(ring).openMoiCount.load());
  EXPECT_NE(0u, Entry(ring).mois[0].ioInstance);
  EXPECT_NE(0u, Entry(ring).mois[1].ioInstance);
  EXPECT_EQ(0u, Entry(ring).mois[2].ioInstance);
}

TEST_F(MoiTest, DeferredFilesAreNotOpenedOnceEnoughAreOpen) {
  for (int i = 0; i < 5; ++i) MakeFile(L"/m/f" + std::to_wstring(i), 1, 4096, 8, i + 1);
  const uint32_t flags = KVX_RD | KVX_DEFER;
  const int32_t ring = Add(0, L"/m/f0", flags);
  ASSERT_NE(0, Add(ring, L"/m/f1", flags));
  ASSERT_NE(0, Add(ring, L"/m/f2", flags));
  // File 3 is still opened although two files are open already, and it is closed again, as the two
  // pairs at the end show. Deferring takes effect from file 4 on.
  EXPECT_EQ(3, S().ioOpens.load());
  // The earlier additions may have filled info_, so a marker value is needed to show that the next
  // two do not write it.
  info_.word0 = 0xDEADBEEF;
  ASSERT_NE(0, Add(ring, L"/m/f3", flags));
  ASSERT_NE(0, Add(ring, L"/m/f4", flags));
  EXPECT_EQ(3, S().ioOpens.load()) << "files 4 and 5 are not opened";
  EXPECT_EQ(0xDEADBEEFu, info_.word0) << "a deferred file leaves RingInfo untouched";
  EXPECT_EQ(2, S().OpenPairs());
}

TEST_F(MoiTest, FileOpeningOnlyThroughItsAlternateIsCheckedAndClosed) {
  MakeFile(L"/m/alt.kxf", 2, 8192);
  const int32_t ring = Add(0, L"/m/missing.kxf", KVX_RD, 2, L"/m/alt.kxf");
  ASSERT_NE(0, ring);
  EXPECT_EQ(0, S().OpenPairs()) << "a file opened from its alternate is not kept open";
  EXPECT_EQ(0u, Entry(ring).openMoiCount.load());
  // The ring keeps the stream count and object size learned from the alternate even though that
  // file is closed again.
  EXPECT_EQ(2u, Entry(ring).maxStreamCount);
  EXPECT_EQ(8192u, Entry(ring).maxObjectSize);
  EXPECT_EQ(2u, info_.streamCount);
  EXPECT_EQ(0, Add(0, L"/m/missing.kxf")) << "no alternate: refused";
}

TEST_F(MoiTest, RefusedAdditionLeavesTheRingAsItWas) {
  MakeFile(L"/m/a.kxf");
  File wide;
  wide.streams = 11;
  wide.frames = 1;
  S().AddFile(L"/m/wide.kxf", wide);
  const int32_t ring = Add(0, L"/m/a.kxf");
  EXPECT_EQ(0, Add(ring, L"/m/wide.kxf"));
  EXPECT_EQ(1u, Entry(ring).moiCount.load());
  EXPECT_EQ(1, S().OpenPairs()) << "the refused file's pair is closed again";
  // The next file gets number 2, so the refused one used up no number.
  EXPECT_EQ(0x00020000 | (ring & 0xFFFF), Add(ring, L"/m/a.kxf"));
}

TEST_F(MoiTest, QueueHoldsTenThousandRequestsUntilAborted) {
  MakeFile(L"/m/a.kxf");
  const int32_t ring = Add(0, L"/m/a.kxf");
  const Request request{0, 0};
  EXPECT_EQ(KVX_ERR_RANGE, KVX_ReadRing(ring & 0xFFFF, &request, 1, 0))
      << "no file number in bits 16 to 31";
  // The ring has one file, so file number 2 is out of range. The plain value of ring used below
  // already carries file number 1 in its upper half.
  EXPECT_EQ(KVX_ERR_RANGE, KVX_ReadRing((ring & 0xFFFF) | 0x20000, &request, 1, 0));
  // The ring is not completed in this test, so requests only pile up and the count can reach the
  // limit exactly. One more is refused until the abort empties the queue.
  for (uint32_t i = 0; i < kvx::kMaxMoiRequests; ++i) {
    ASSERT_EQ(0, KVX_ReadRing(ring, &request, 1, 0)) << i;
  }
  EXPECT_EQ(KVX_ERR_QUEUE_FULL, KVX_ReadRing(ring, &request, 1, 0));
  EXPECT_EQ(0, KVX_Abort(ring & 0xFFFF));
  EXPECT_EQ(0u, Entry(ring).queueCount.load());
  EXPECT_EQ(0, KVX_ReadRing(ring, &request, 1, 0));
}

TEST_F(MoiTest, CompletionSizesTheRingForEveryFile) {
  File small;
  small.objectSize = 4000;
  small.frames = 2;
  // The two files each contribute something different: this one the boundary of 2048, the other
  // one the larger objects and the three streams.
  small.ioBoundary = 2048;
  S().AddFile(L"/m/small", small);
  File large;
  large.objectSize = 16000;
  large.frames = 2;
  large.streams = 3;
  S().AddFile(L"/m/large", large);
  const int32_t ring = Add(0, L"/m/small");
  ASSERT_NE(0, Add(ring, L"/m/large", KVX_RD | KVX_NOW));
  S().memMisalign = 64;
  ASSERT_EQ(0, KVX_OpenRingMultipleComplete(ring, 1 << 20, kFormatId, kIoId, kMemId, kComId, &info_,
                                            nullptr));
  ASSERT_EQ(1u, S().memOpenSizes.size());
  // 24000 is not a multiple of 2048, so it goes up to 12 * 2048 = 24576, which is requested on top
  // of the ring size.
  EXPECT_EQ((1u << 20) + 24576u, S().memOpenSizes[0]) << "nowrapExtra 24000 rounded to 2048";
  EXPECT_EQ(3u, info_.streamCount);
  // The ring address has to be a multiple of 4096 even with memMisalign set to 64, and the usable
  // size may come out below the requested 1 << 20 but not above it.
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(info_.ringAddress) % 4096);
  EXPECT_EQ(0u, info_.ringSize % 2048);
  EXPECT_LE(info_.ringSize, 1u << 20);
  EXPECT_NE(nullptr, info_.getBuffer);
  EXPECT_NE(nullptr, info_.releaseBuffer);
  EXPECT_NE(nullptr, info_.getPending);
  EXPECT_EQ(nullptr, info_.addBuffer);
  // Three streams get COM instances 0 to 2, and the slot after them stays 0.
  EXPECT_NE(0u, info_.comInstance[2]);
  EXPECT_EQ(0u, info_.comInstance[3]);
  EXPECT_EQ(3, S().comOpens.load());
  EXPECT_EQ(0, Add(ring, L"/m/small")) << "no additions after the completion";
  EXPECT_EQ(KVX_ERR_FAILED, KVX_OpenRingMultipleComplete(ring, 1 << 20, kFormatId, kIoId, kMemId,
                                                         kComId, &info_, nullptr))
      << "a complete ring is not completed again";
  // The refused second completion must fail before it opens ring memory, so the count stays at
  // one.
  EXPECT_EQ(1, S().memOpens.load());
}

TEST_F(MoiTest, ComEntriesFallBackByHalves) {
  MakeFile(L"/m/a.kxf", 2, 4096);
  const int32_t ring = Add(0, L"/m/a.kxf");
  const uint32_t ringSize = 1 << 20;
  const uint32_t objects = ringSize / 4096;
  // The ring holds 1048576 / 4096 = 256 objects, so the limit is 1024 entries. Each stream asks
  // for 4096, then 2048, then 1024, which is accepted. The second stream starts again at 4096
  // instead of at the size that worked for the first.
  S().comMaxEntries = objects * 4;
  ASSERT_EQ(0, KVX_OpenRingMultipleComplete(ring, ringSize, kFormatId, kIoId, kMemId, kComId,
                                            &info_, nullptr));
  const std::vector<uint32_t> expected = {objects * 16, objects * 8, objects * 4,
                                          objects * 16, objects * 8, objects * 4};
  EXPECT_EQ(expected, S().comOpenEntries);
}

TEST_F(MoiTest, FailedCompletionLeavesTheRingOpenAndCollecting) {
  MakeFile(L"/m/a.kxf");
  const int32_t ring = Add(0, L"/m/a.kxf");
  // No provider is registered under this id, so the completion fails on the lookup of the COM
  // provider.
  const ProviderId missing = {0x4d4f49ff, 0, 0, {0}};
  EXPECT_EQ(KVX_ERR_FAILED, KVX_OpenRingMultipleComplete(ring, 1 << 20, kFormatId, kIoId, kMemId,
                                                         missing, &info_, nullptr));
  EXPECT_EQ(0u, Entry(ring).complete.load());
  // A limit of 0 turns down every entry count, so this completion fails in the COM opens, and ring
  // memory opened before them has to be given back.
  S().comMaxEntries = 0;
  EXPECT_EQ(KVX_ERR_FAILED, KVX_OpenRingMultipleComplete(ring, 1 << 20, kFormatId, kIoId, kMemId,
                                                         kComId, &info_, nullptr));
  EXPECT_EQ(S().memOpens.load(), S().memCloses.load()) << "the ring memory is closed again";
  EXPECT_NE(0, Add(ring, L"/m/a.kxf")) << "still collecting";
  EXPECT_EQ(KVX_ERR_RANGE, KVX_OpenRingMultipleComplete(0, 1 << 20, kFormatId, kIoId, kMemId,
                                                        kComId, &info_, nullptr));
}

// Every provider call of building a multi-file ring (two files, the
// completion) and closing it fails in turn. Whatever failed, once the ring
// is closed no file pair, ring memory or COM instance stays open, and the
// handle and file-instance tables are as before. The sweep ends with the
// first run that reaches no failure.
TEST_F(MoiTest, BuildingAndClosingLeaveNothingOpenWhicheverProviderCallFails) {
  MakeFile(L"/p/a", 2);
  MakeFile(L"/p/b", 1);
  kvxtest::FaultPlan plan;
  IoProvider io = kvxtest::WrapFailing(io_, &plan);
  FormatProvider format = kvxtest::WrapFailing(format_, &plan);
  MemProvider mem = kvxtest::WrapFailing(mem_, &plan);
  ComProvider com = kvxtest::WrapFailing(com_, &plan);
  // The wrappers need ids of their own because the fixture's fakes stay registered beside them.
  // The calls below pass these ids, so the ring uses the wrapped providers.
  io.id.data1 = 0x46414D31;
  format.id.data1 = 0x46414D32;
  mem.id.data1 = 0x46414D33;
  com.id.data1 = 0x46414D34;
  ASSERT_EQ(0, service_(KVX_REG_IO, &io, 0, 0));
  ASSERT_EQ(0, service_(KVX_REG_FORMAT, &format, 0, 0));
  ASSERT_EQ(0, service_(KVX_REG_MEM, &mem, 0, 0));
  ASSERT_EQ(0, service_(KVX_REG_COM, &com, 0, 0));
  // Generic because the handle table and the file-instance table have different entry types. Both
  // are counted before the sweep, and each run must return to these numbers.
  auto inUse = [](auto& table) {
    uint32_t n = 0;
    for (const auto& entry : table) n += entry.inUse != 0;
    return n;
  };
  const uint32_t handlesBefore = inUse(kvx::handles);
  const uint32_t instancesBefore = inUse(kvx::FIArr);

  constexpr uint32_t kLastCall = 300;
  uint32_t k = 1;
  for (; k <= kLastCall; ++k) {
    // Run k lets provider call number k fail, counted afresh from here.
    plan.Reset(k);
    const int32_t ring = KVX_OpenRingMultiple(0, L"/p/a", KVX_RD, format.id, io.id, mem.id, com.id,
                                              &info_, nullptr, 2, nullptr, nullptr);
    const bool opened = ring != 0;
    if (opened) {
      // The results of this call and of the completion are not checked, as the failure may fall in
      // either. The close must return 0 in every run, also when the failing call is one made by
      // the close itself.
      KVX_OpenRingMultiple(ring, L"/p/b", KVX_RD, format.id, io.id, mem.id, com.id, &info_, nullptr,
                           2, nullptr, nullptr);
      KVX_OpenRingMultipleComplete(ring, 1 << 20, format.id, io.id, mem.id, com.id, &info_,
                                   nullptr);
      EXPECT_EQ(0, KVX_Close(ring & 0xFFFF)) << k;
    }
    // The flush comes before the tables and counters are compared, so the comparison sees what is
    // left after both the close and the flush.
    KVX_FlushCache();
    const bool fired = plan.fired;
    const char* op = plan.firedOp.load();
    const std::string what = "call " + std::to_string(k) + " (" + (op != nullptr ? op : "-") + ")";
    if (!opened) {
      EXPECT_TRUE(fired) << "the open failed without a fault, " << what;
    }
    EXPECT_EQ(handlesBefore, inUse(kvx::handles)) << what;
    EXPECT_EQ(instancesBefore, inUse(kvx::FIArr)) << what;
    EXPECT_EQ(S().ioOpens.load(), S().ioCloses.load()) << what;
    EXPECT_EQ(S().formatOpens.load(), S().formatCloses.load()) << what;
    EXPECT_EQ(S().memOpens.load(), S().memCloses.load()) << what;
    EXPECT_EQ(S().comOpens.load(), S().comCloses.load()) << what;
    // Set back after each run, so that an imbalance is reported for the call that caused it and
    // not again for every later k.
    for (std::atomic<int>* c : {&S().ioOpens, &S().ioCloses, &S().formatOpens, &S().formatCloses,
                                &S().memOpens, &S().memCloses, &S().comOpens, &S().comCloses}) {
      c->store(0);
    }
    if (!fired) break;
  }
  // If the loop runs out, k is 301 and this fails. Otherwise k is the first run whose failure was
  // not reached, meaning that run made fewer than k provider calls.
  EXPECT_LE(k, kLastCall) << "every run met a failure";
  // Guards against a sweep that ends at once, for example because the ring did not go through the
  // wrappers and no failure could fire.
  EXPECT_GT(k, 10u) << "building and closing the ring make more provider calls than that";
  // The wrappers and the plan are locals of this test, so they are unregistered before they go out
  // of scope.
  service_(KVX_UNREG_IO, &io, 0, 0);
  service_(KVX_UNREG_FORMAT, &format, 0, 0);
  service_(KVX_UNREG_MEM, &mem, 0, 0);
  service_(KVX_UNREG_COM, &com, 0, 0);
}

}  // namespace
