// adaptor_test.cpp - the adaptor's instances, its provider record, and its
// read, write and seek paths on chosen cases: which IO calls each access
// makes, what reaches the file, and how failures are reported.
#include "adaptor/adaptor_test.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/fault.h"

namespace adaptortest {
namespace {

using kvx::DbClose;
using kvx::DbGetInfo;
using kvx::DbGetPosition;
using kvx::DbOpen;
using kvx::DbRead;
using kvx::DbResyncPosition;
using kvx::DbSeek;
using kvx::DbSetKeepPosition;
using kvx::DbWrite;

// PlainSeekOnAWriteOnlyFileWarnsAndWritesFromTheOffset compares this text for exact equality, so a
// change of wording or of the closing newline in the adaptor's message must be made here too.
const wchar_t kSeekWriteOnly[] =
    L"KVX: DB-Seek may fail as file is write only! Make IOP r/w or seek&write only to IO "
    L"boundaries.\n";

// ---------------------------------------------------------------------------
// Instances and the provider record
// ---------------------------------------------------------------------------

TEST_F(AdaptorTest, TableHoldsThousandInstancesAndReportsFull) {
  std::vector<uint32_t> numbers;
  // Instance numbers start at 1, which leaves 0 free to mean that no entry was available. Each
  // open must take the lowest free entry, so pass i returns i + 1.
  for (uint32_t i = 0; i < kvx::kMaxAdaptors; ++i) {
    const IoProvider* record = nullptr;
    const int32_t n = DbOpen(1, KVX_RD, &provider, memio::InstOf(&file), &record);
    ASSERT_EQ(n, static_cast<int32_t>(i + 1)) << "lowest free entry first";
    numbers.push_back(static_cast<uint32_t>(n));
  }
  // The opens above reach the IO provider as well. Resetting here leaves the log to show the
  // refused open alone.
  file.ResetCounts();
  const IoProvider* record = nullptr;
  EXPECT_EQ(DbOpen(1, KVX_RD, &provider, memio::InstOf(&file), &record), 0);
  EXPECT_EQ(record, nullptr);
  EXPECT_TRUE(file.log.empty()) << "a full table asks the IO provider nothing";

  // Entry 500 is now the only free one, so the next open must return exactly that number. After
  // the loop below has closed all entries, a further close of 1 finds a free entry and gives -3.
  EXPECT_EQ(DbClose(500), 0);
  const int32_t again = DbOpen(1, KVX_RD, &provider, memio::InstOf(&file), &record);
  EXPECT_EQ(again, 500);
  for (uint32_t n : numbers) EXPECT_EQ(DbClose(n), 0);
  EXPECT_EQ(DbClose(1), -3);
}

TEST_F(AdaptorTest, EveryOperationValidatesTheInstance) {
  // Opening and closing at once yields a number that is in range but no longer in use, which is
  // the -3 case below. The other numbers lie outside 1..1000 and give -2, with 0xFFFFFFFF covering
  // a caller that passes -1 as unsigned.
  const uint32_t n = Open(0, KVX_RD | KVX_WR);
  ASSERT_NE(n, 0u);
  ASSERT_EQ(DbClose(n), 0);
  uint8_t byte = 0;
  uint32_t low = 0;
  int32_t high = 0;
  IoInfo info{};
  struct Case {
    uint32_t instance;
    int32_t expected;
  };
  for (const Case c : {Case{0, -2}, Case{1001, -2}, Case{0xFFFFFFFFu, -2}, Case{n, -3}}) {
    SCOPED_TRACE(c.instance);
    EXPECT_EQ(DbClose(c.instance), c.expected);
    EXPECT_EQ(DbSetKeepPosition(c.instance, 1), c.expected);
    EXPECT_EQ(DbResyncPosition(c.instance), c.expected);
    EXPECT_EQ(DbGetInfo(c.instance, &info), c.expected);
    EXPECT_EQ(DbRead(c.instance, &byte, 1), c.expected);
    EXPECT_EQ(DbWrite(c.instance, &byte, 1), c.expected);
    EXPECT_EQ(DbSeek(c.instance, 0, 0), c.expected);
    EXPECT_EQ(DbGetPosition(c.instance, &low, &high), c.expected);
  }
  EXPECT_TRUE(file.CallsOf(memio::kRead).empty());
  EXPECT_TRUE(file.CallsOf(memio::kWrite).empty());
}

// The expected size is ioBoundary + memBoundary: 512 + 4096 = 4608 and 4096 + 64 = 4160. The extra
// memBoundary bytes leave room to move the block's start up to an aligned address. No buffer
// exists after the open when the IO boundary is 1, as there are no partial blocks to collect, nor
// in ring mode.
TEST_F(AdaptorTest, PlainBufferHoldsOneAlignedBlock) {
  struct Case {
    uint32_t ioBoundary, memBoundary, ringMode;
    uint32_t size;  // 0: no buffer
  };
  for (const Case c : {Case{1, 4096, 0, 0}, Case{512, 4096, 0, 4608}, Case{4096, 64, 0, 4160},
                       Case{512, 512, 1, 0}}) {
    SCOPED_TRACE(c.ioBoundary);
    SetBoundaries(c.ioBoundary, c.memBoundary);
    const uint32_t n = Open(c.ringMode, KVX_WR);
    ASSERT_NE(n, 0u);
    const kvx::AdaptorEntry& e = Entry(n);
    EXPECT_EQ(e.bufferSize, c.size);
    if (c.size == 0) {
      EXPECT_EQ(e.buffer, nullptr);
    } else {
      ASSERT_NE(e.buffer, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(e.bufferAligned) % c.memBoundary, 0u);
      // The aligned start may lie up to memBoundary - 1 bytes into the allocation, so this checks
      // that a whole block still fits behind it.
      EXPECT_LE(e.bufferAligned + c.ioBoundary, e.buffer + e.bufferSize);
    }
    EXPECT_EQ(DbClose(n), 0);
  }
}

TEST_F(AdaptorTest, BoundaryZeroMeansOneAndOthersMustBePowersOfTwo) {
  memio::LogCapture log;
  // Zero is stored as 1. With an IO boundary of 1 nothing is padded, so the three bytes written
  // below leave a file of exactly three bytes.
  SetBoundaries(0, 0);
  const uint32_t n = Open(0, KVX_WR);
  ASSERT_NE(n, 0u);
  EXPECT_EQ(Entry(n).ioBoundary, 1u);
  EXPECT_EQ(Entry(n).memBoundary, 1u);
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(DbWrite(n, data, 3), 0);
  EXPECT_EQ(DbClose(n), 0);
  EXPECT_EQ(file.bytes, std::vector<uint8_t>(data, data + 3));

  // Each pair breaks one boundary and keeps the other valid: 3 is no power of two for IO, and 96
  // (64 + 32) is none for memory. A refusal must log exactly one line, at level 1 and with the
  // "KVX: " prefix.
  for (const auto& b : {std::pair<uint32_t, uint32_t>{3, 1}, {512, 96}}) {
    SetBoundaries(b.first, b.second);
    log.lines.clear();
    const IoProvider* record = nullptr;
    const int32_t refused = DbOpen(0, KVX_WR, &provider, memio::InstOf(&file), &record);
    EXPECT_LT(refused, 1);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, 1);
    EXPECT_EQ(log.lines[0].text.rfind(L"KVX: ", 0), 0u);
  }
  // The refused opens released their entry: the next open gets it.
  SetBoundaries(512, 512);
  // The first instance was closed before the refused opens, so its entry n was the lowest free one
  // for them too. Getting n again shows that neither refusal kept it occupied.
  EXPECT_EQ(Open(0, KVX_WR), n);
}

TEST_F(AdaptorTest, ProviderRecordOffersOnlyTheAdaptorsOperations) {
  const IoProvider& p = kvx::AdaptorProvider;
  const ProviderId none{};
  EXPECT_EQ(std::memcmp(&p.id, &none, sizeof none), 0);
  EXPECT_EQ(p.name[0], L'\0');
  EXPECT_EQ(p.Open(L"/any/path", KVX_RD, 7), 0u);
  EXPECT_EQ(p.Close(12345), 0);
  EXPECT_EQ(p.ReadAsync, nullptr);
  EXPECT_EQ(p.WriteAsync, nullptr);
  EXPECT_EQ(p.Reopen, nullptr);
  EXPECT_EQ(p.DeleteFile, nullptr);
  EXPECT_EQ(p.RenameFile, nullptr);
  EXPECT_EQ(p.GetFileAttributes, nullptr);

  // The slots are the adaptor's own, with the instance number as inst.
  FillFile(100);
  const uint32_t n = Open(1, KVX_RD);
  ASSERT_NE(n, 0u);
  uint8_t got[10] = {};
  ASSERT_EQ(p.Seek(n, 40, 0), 0);
  ASSERT_EQ(p.Read(n, got, 10), 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], FileByte(40 + i));
  uint32_t low = 0;
  // The high part starts at -1 so that the 0 expected below can only come from the call having
  // stored it.
  int32_t high = -1;
  ASSERT_EQ(p.GetPosition(n, &low, &high), 0);
  EXPECT_EQ(low, 50u);
  EXPECT_EQ(high, 0);
  IoInfo info{};
  EXPECT_EQ(p.GetInfo(n, &info), 0);
  EXPECT_EQ(info.fileSize, 100);
  // An inst that is no instance number is refused, not truncated to one.
  if (sizeof(KVX_INST) > 4) {
    // Cutting this value to 32 bits would give n, a live instance, and the read would wrongly
    // succeed. The whole width has to be range-checked first. Where KVX_INST has 32 bits the case
    // cannot arise, hence the condition.
    EXPECT_EQ(p.Read(static_cast<KVX_INST>(uint64_t{1} << 32 | n), got, 1), -2);
  }
}

// The answers are chosen to expose any change on the way. The return value 42 is neither 0 nor an
// error, the file size 5 << 33 does not fit in 32 bits, and a reserved field is set to show that
// the whole structure arrives. The boundaries 8 and 16 are powers of two because an open refuses
// others.
int32_t OddGetInfo(KVX_INST /*inst*/, IoInfo* info) {
  std::memset(info, 0, sizeof *info);
  info->ioBoundary = 8;
  info->memBoundary = 16;
  info->optReadSize = 777;
  info->reserved[3] = 0xABCD;
  info->fileSize = int64_t{5} << 33;
  return 42;
}

TEST_F(AdaptorTest, GetInfoPassesTheProvidersAnswerThrough) {
  // The slot is replaced before the open because the open itself asks for the information: the
  // entry's fileSize below already comes from this function.
  provider.GetInfo = &OddGetInfo;
  const uint32_t n = Open(1, KVX_RD);
  ASSERT_NE(n, 0u);
  EXPECT_EQ(Entry(n).fileSize, int64_t{5} << 33);
  IoInfo info{};
  EXPECT_EQ(DbGetInfo(n, &info), 42);
  EXPECT_EQ(info.optReadSize, 777u);
  EXPECT_EQ(info.reserved[3], 0xABCDu);
  EXPECT_EQ(info.fileSize, int64_t{5} << 33);
}

TEST_F(AdaptorTest, CloseWritesThePendingBlockOnlyForWriting) {
  SetBoundaries(512, 512);
  for (const uint32_t flags : {KVX_WR, KVX_RD}) {
    SCOPED_TRACE(flags);
    // Each pass starts from an empty file, so the size of 512 expected below comes from this
    // pass's close.
    file.bytes.clear();
    const uint32_t n = Open(0, flags);
    ASSERT_NE(n, 0u);
    std::vector<uint8_t> data(100, 0x5A);
    // 100 bytes do not complete a 512-byte block, so they stay in the buffer and the write returns
    // 0, even on the instance opened with KVX_RD. The flags matter at the close: with KVX_WR the
    // block goes out padded to 512 bytes, with KVX_RD it is dropped.
    ASSERT_EQ(DbWrite(n, data.data(), 100), 0);
    file.ResetCounts();
    EXPECT_EQ(DbClose(n), 0);
    const auto writes = file.CallsOf(memio::kWrite);
    if (flags == KVX_WR) {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].position, 0);
      EXPECT_EQ(writes[0].length, 512u);
      ASSERT_EQ(file.size(), 512);
      EXPECT_EQ(file.bytes[99], 0x5A);
      EXPECT_EQ(file.bytes[100], 0) << "bytes past the file's end are zero";
    } else {
      EXPECT_TRUE(writes.empty());
    }
  }
}

TEST_F(AdaptorTest, CloseReportsAFailedFinalWriteAndStillFrees) {
  SetBoundaries(512, 512);
  const uint32_t n = Open(0, KVX_WR);
  ASSERT_NE(n, 0u);
  const uint8_t data[100] = {1};
  ASSERT_EQ(DbWrite(n, data, 100), 0);
  // Data calls are counted from the start, so the count so far plus 1 arms the next one, here the
  // close's final write. The close passes its code on but still releases buffer and entry, so a
  // second close gives -3 and cannot serve as a retry.
  file.failDataCall = file.dataCalls + 1;
  EXPECT_EQ(DbClose(n), memio::kInjected);
  EXPECT_EQ(Entry(n).inUse.load(), 0u);
  EXPECT_EQ(Entry(n).buffer, nullptr);
  EXPECT_EQ(DbClose(n), -3);
}

TEST_F(AdaptorTest, KeepPositionAndResync) {
  SetBoundaries(512, 512);
  const uint32_t n = Open(1, KVX_WR);
  ASSERT_NE(n, 0u);
  uint8_t* block = memory.At(0);
  std::memset(block, 0x11, 1024);
  // While keepIoPosition is set, a write leaves the IO provider behind it and
  // DbGetPosition (ring mode, no Rd) reports that position.
  ASSERT_EQ(DbSetKeepPosition(n, 1), 0);
  // The aligned write leaves the provider at 1024. The next one covers 1024..1033, but block
  // 1024..1535 goes out whole and leaves the provider at 1536. DbGetPosition therefore reports
  // 1536 and not the 1034 the caller has reached.
  ASSERT_EQ(DbWrite(n, block, 1024), 0);
  ASSERT_EQ(DbWrite(n, block + 1, 10), 0);  // buffered: blocks 1024..1535
  uint32_t low = 0;
  int32_t high = 0;
  ASSERT_EQ(DbGetPosition(n, &low, &high), 0);
  EXPECT_EQ(low, 1536u);
  ASSERT_EQ(DbSetKeepPosition(n, 0), 0);
  file.position = 100;
  ASSERT_EQ(DbWrite(n, block, 512), 0);  // at 1034: buffered, position restored
  EXPECT_EQ(file.position, 100);
  // Moving the provider by hand separates the two positions. The resync must then take the
  // provider's 4242 as the adaptor's own position.
  file.position = 4242;
  EXPECT_EQ(DbResyncPosition(n), 0);
  EXPECT_EQ(PositionOf(n), 4242);
}

// ---------------------------------------------------------------------------
// Reads (IO access boundary 512, mem access boundary 512, a 4096-byte file)
// ---------------------------------------------------------------------------

class AdaptorRead : public AdaptorTest {
 protected:
  void SetUp() override {
    // The boundaries must be in place before a test opens its instance, since the open checks them
    // and sizes the buffer by them.
    SetBoundaries(512, 512);
    FillFile(4096);
  }
  // ASSERT_EQ in a helper returns from the helper only: after a mismatch the test is marked failed
  // but carries on with its next statement.
  void ExpectFileBytes(const uint8_t* got, int64_t from, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
      ASSERT_EQ(got[i], FileByte(from + i)) << "byte " << from + i;
  }
};

// Offset 700 lies in block 512..1023, so reading 700..799 loads that block with one IO read and
// copies out 100 bytes. The adaptor's own position moves to 800 while the provider's returns to
// 3072. The second read, 800..899, comes from the buffer.
TEST_F(AdaptorRead, UnalignedReadLoadsItsBlockOnceAndRestoresThePosition) {
  const uint32_t n = Open(1, KVX_RD);
  ASSERT_NE(n, 0u);
  // The load itself would leave the provider at 1024. A start at 3072 keeps a restored position
  // distinguishable from one left behind.
  file.position = 3072;
  file.ResetCounts();
  ASSERT_EQ(Seek(n, 700), 0);
  uint8_t* out = memory.At(3);
  ASSERT_EQ(DbRead(n, out, 100), 0);
  ExpectFileBytes(out, 700, 100);
  const auto reads = file.CallsOf(memio::kRead);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].position, 512);
  EXPECT_EQ(reads[0].length, 512u);
  EXPECT_EQ(Entry(n).bufferPos, 512);
  EXPECT_EQ(Entry(n).bufferFill, 512u);
  EXPECT_EQ(file.position, 3072);
  EXPECT_EQ(PositionOf(n), 800);

  ASSERT_EQ(DbRead(n, out, 100), 0);
  ExpectFileBytes(out, 800, 100);
  EXPECT_EQ(file.CallsOf(memio::kRead).size(), 1u) << "the buffer held 800..899";
}

// An access puts the IO provider's position back where it found it; when it
// cannot learn that position, or cannot go back to it, the access fails with
// the provider's code (the IO position is no longer where the FORMAT
// provider takes it to be), and a read does not move the adaptor's position.
// A provider without GetPosition has no position to keep.
TEST_F(AdaptorRead, AFailedPositionSaveOrRestoreFailsTheAccess) {
  // k selects which call of the operation fails. Seek 1 goes to the data and seek 2 goes back. The
  // unaligned ring write needs one seek to read its block and one to write it, so its way back is
  // seek 3. A change in the adaptor's seek sequence means these numbers must change as well.
  struct Case {
    const char* name;
    kvx::FaultOp op;
    uint32_t k;
    bool aligned;
    bool write;
  } cases[] = {
      {"unaligned read, GetPosition", kvx::FaultOp::kIoGetPosition, 1, false, false},
      {"unaligned read, Seek back", kvx::FaultOp::kIoSeek, 2, false, false},
      {"aligned read, GetPosition", kvx::FaultOp::kIoGetPosition, 1, true, false},
      {"aligned read, Seek back", kvx::FaultOp::kIoSeek, 2, true, false},
      {"aligned ring write, GetPosition", kvx::FaultOp::kIoGetPosition, 1, true, true},
      {"aligned ring write, Seek back", kvx::FaultOp::kIoSeek, 2, true, true},
      {"unaligned ring write, Seek back", kvx::FaultOp::kIoSeek, 3, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = Open(1, c.write ? KVX_RD | KVX_WR : KVX_RD);
    ASSERT_NE(n, 0u);
    ASSERT_EQ(Seek(n, 1024), 0);
    file.position = 3072;
    kvx::FaultPlan plan;
    plan.provider = &provider;
    plan.op = c.op;
    plan.k = c.k;
    plan.code = -77;
    // The plan is installed after the positioning above, so that k counts the calls of the tested
    // access alone. It is taken out again right after the access, before the checks make calls of
    // their own and before the local plan goes out of scope.
    kvx::SetFaultPlan(&plan);
    uint8_t* at = c.aligned ? memory.At(512) : memory.At(3);
    const uint32_t length = c.aligned ? 512 : 100;
    const int32_t r = c.write ? DbWrite(n, at, length) : DbRead(n, at, length);
    kvx::SetFaultPlan(nullptr);
    EXPECT_EQ(plan.injected.load(), 1u);
    EXPECT_EQ(r, -77);
    // The adaptor's position stays at 1024 for the writes too, even where the seek back failed
    // after the data had been written. A caller that repeats the access addresses the same bytes.
    EXPECT_EQ(PositionOf(n), 1024);
    // The position has to be saved before the provider is moved, so a failed GetPosition must stop
    // the access before any data call.
    if (c.op == kvx::FaultOp::kIoGetPosition) {
      EXPECT_TRUE(file.CallsOf(c.write ? memio::kWrite : memio::kRead).empty());
    }
    file.ResetCounts();
  }
  provider.GetPosition = nullptr;
  const uint32_t n = Open(1, KVX_RD);
  ASSERT_NE(n, 0u);
  ASSERT_EQ(Seek(n, 700), 0);
  ASSERT_EQ(DbRead(n, memory.At(3), 100), 0);
  ExpectFileBytes(memory.At(3), 700, 100);
}

// Position, length and address are all multiples of 512 here, so the buffer is bypassed in both
// modes. The provider is handed the caller's own pointer and the buffer stays empty.
TEST_F(AdaptorRead, AlignedReadGoesStraightIntoTheCallersMemory) {
  for (const uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    const uint32_t n = Open(mode, KVX_RD);
    ASSERT_NE(n, 0u);
    ASSERT_EQ(Seek(n, 1024), 0);
    file.ResetCounts();
    uint8_t* out = memory.At(512);
    ASSERT_EQ(DbRead(n, out, 1024), 0);
    ExpectFileBytes(out, 1024, 1024);
    const auto reads = file.CallsOf(memio::kRead);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].position, 1024);
    EXPECT_EQ(reads[0].length, 1024u);
    EXPECT_EQ(reads[0].address, out);
    EXPECT_EQ(Entry(n).bufferFill, 0u);
  }
}

TEST_F(AdaptorRead, EndOfFileIsAskedOnceAndAGrownFileReadsOn) {
  const uint32_t n = Open(1, KVX_RD);
  ASSERT_NE(n, 0u);
  ASSERT_EQ(Seek(n, 4096), 0);
  file.ResetCounts();
  uint8_t out[16];
  // At the known end the adaptor asks once for the current size and, finding no growth, returns
  // -11 without trying a read. The same question lets the next call succeed after the file has
  // grown to 5000.
  EXPECT_EQ(DbRead(n, out, 16), -11);
  EXPECT_EQ(file.calls[memio::kGetInfo], 1u);
  EXPECT_EQ(file.calls[memio::kRead], 0u);
  FillFile(5000);
  EXPECT_EQ(DbRead(n, out, 16), 0);
  ExpectFileBytes(out, 4096, 16);
  // A read that starts before the end and runs past it returns zeros behind.
  ASSERT_EQ(Seek(n, 4990), 0);
  // Only 4990..4999 exist, so ten bytes come from the file and six are zeros. The call still
  // returns 0, so the return value does not tell the caller that the read was short.
  ASSERT_EQ(DbRead(n, out, 16), 0);
  ExpectFileBytes(out, 4990, 10);
  for (int i = 10; i < 16; ++i) EXPECT_EQ(out[i], 0);
}

TEST_F(AdaptorRead, ZeroLengthMakesNoCall) {
  for (const uint32_t mode : {0u, 1u}) {
    const uint32_t n = Open(mode, KVX_RD | KVX_WR);
    ASSERT_NE(n, 0u);
    // At the end of the file a read of one byte or more would give -11. A length of 0 must return
    // 0 before the end is even looked at.
    Seek(n, 4096);
    file.ResetCounts();
    uint8_t byte = 0;
    EXPECT_EQ(DbRead(n, &byte, 0), 0);
    EXPECT_EQ(DbWrite(n, &byte, 0), 0);
    EXPECT_TRUE(file.log.empty());
  }
}

TEST_F(AdaptorRead, BytesPastTheEndAtLoadingAreNotHeldOnceTheFileGrows) {
  FillFile(1000);
  const uint32_t n = Open(1, KVX_RD);
  ASSERT_NE(n, 0u);
  ASSERT_EQ(Seek(n, 900), 0);
  uint8_t out[100];
  ASSERT_EQ(DbRead(n, out, 100), 0);  // loads 512..1023, zeros from 1000 on
  FillFile(2000);                     // another writer appends
  // The block was loaded when the file had 1000 bytes, so only 512..999 of it count as held. If
  // all 512 bytes counted, this read of 1000..1019 would return the padding zeros instead of the
  // appended bytes.
  ASSERT_EQ(DbRead(n, out, 20), 0);
  ExpectFileBytes(out, 1000, 20);
}

TEST_F(AdaptorRead, SeekPastTheEndOfAReadInstance) {
  for (const uint32_t mode : {0u, 1u}) {
    SCOPED_TRACE(mode);
    // The previous pass left the file at 6000 bytes, where a seek to 5000 would succeed. Each mode
    // has to start from 4096 again.
    FillFile(4096);
    const uint32_t n = Open(mode, KVX_RD);
    ASSERT_NE(n, 0u);
    // The failed seek still moves the position, to the end of the file at 4096. A caller that
    // ignores the -1 goes on from there and not from its old offset.
    EXPECT_EQ(Seek(n, 5000), -1);
    uint32_t low = 0;
    int32_t high = 0;
    ASSERT_EQ(DbGetPosition(n, &low, &high), 0);
    EXPECT_EQ(low, 4096u);
    EXPECT_EQ(high, 0);
    // The file grew since the adaptor learned its size: the seek holds.
    FillFile(6000);
    EXPECT_EQ(Seek(n, 5000), 0);
    ASSERT_EQ(DbGetPosition(n, &low, &high), 0);
    EXPECT_EQ(low, 5000u);
  }
}

TEST_F(AdaptorRead, HugeUnalignedLengthIsRefusedNotWrapped) {
  const uint32_t n = Open(1, KVX_RD | KVX_WR);
  ASSERT_NE(n, 0u);
  ASSERT_EQ(Seek(n, 100), 0);
  file.ResetCounts();
  uint8_t small[16] = {};
  // At position 100 the access ends at 100 + 4294967040 = 4294967140. Rounded up to 512 that is
  // 4294967296, which is 2^32 and becomes 0 in 32 bits. The refusal must come before any byte is
  // moved, because the caller's array has just 16.
  EXPECT_EQ(DbRead(n, small, 0xFFFFFF00u), -7);
  EXPECT_EQ(DbWrite(n, small, 0xFFFFFF00u), -7);
  EXPECT_TRUE(file.CallsOf(memio::kRead).empty());
  EXPECT_TRUE(file.CallsOf(memio::kWrite).empty());

  // Plain mode: the aligned copy of the whole blocks would need 4 GiB.
  const uint32_t plain = Open(0, KVX_WR);
  ASSERT_NE(plain, 0u);
  EXPECT_EQ(DbWrite(plain, small + 1, 0xFFFFFF00u), -7);
  EXPECT_TRUE(file.CallsOf(memio::kWrite).empty());
  EXPECT_EQ(PositionOf(plain), 0);
}

TEST_F(AdaptorRead, FailedPositioningSeekFailsTheAccess) {
  const uint32_t n = Open(1, KVX_RD);
  ASSERT_NE(n, 0u);
  ASSERT_EQ(Seek(n, 1024), 0);
  uint8_t* out = memory.At(0);
  // The first length goes directly into the caller's memory, the second through the buffer. After
  // the failed load the buffer must not count as filled, or the last read of this test would copy
  // out bytes that were never loaded.
  for (const uint32_t length : {512u, 100u}) {  // direct, then buffered
    file.failSeekCall = file.calls[memio::kSeek] + 1;
    EXPECT_EQ(DbRead(n, out, length), memio::kInjected);
    EXPECT_EQ(PositionOf(n), 1024);
  }
  file.failSeekCall = 0;
  ASSERT_EQ(DbRead(n, out, 100), 0);
  ExpectFileBytes(out, 1024, 100);
}

// ---------------------------------------------------------------------------
// Ring-mode writes
// ---------------------------------------------------------------------------

TEST_F(AdaptorRead, RingWritePatchesItsBlock) {
  const uint32_t n = Open(1, KVX_RD | KVX_WR);
  ASSERT_NE(n, 0u);
  ASSERT_EQ(Seek(n, 1000), 0);
  file.position = 2048;
  file.ResetCounts();
  const uint8_t data[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_EQ(DbWrite(n, data, 10), 0);
  const auto reads = file.CallsOf(memio::kRead);
  const auto writes = file.CallsOf(memio::kWrite);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].position, 512);
  EXPECT_EQ(reads[0].length, 512u);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, 512);
  EXPECT_EQ(writes[0].length, 512u);
  EXPECT_EQ(PositionOf(n), 1010);
  EXPECT_EQ(file.position, 2048);
  for (int64_t i = 512; i < 1024; ++i)
    ASSERT_EQ(file.bytes[i], i >= 1000 && i < 1010 ? 9 : FileByte(i)) << i;

  // The block is held now: the next patch in it reads nothing.
  ASSERT_EQ(DbWrite(n, data, 4), 0);
  EXPECT_EQ(file.CallsOf(memio::kRead).size(), 1u);
  EXPECT_EQ(file.bytes[1012], 9);
}

TEST_F(AdaptorRead, RingDirectWriteLeavesNoStaleBlockInTheBuffer) {
  const uint32_t n = Open(1, KVX_RD | KVX_WR);
  ASSERT_NE(n, 0u);
  uint8_t out[100];
  ASSERT_EQ(Seek(n, 700), 0);
  ASSERT_EQ(DbRead(n, out, 100), 0);  // the buffer holds 512..1023
  uint8_t* block = memory.At(0);
  std::memset(block, 0x77, 512);
  ASSERT_EQ(Seek(n, 512), 0);
  ASSERT_EQ(DbWrite(n, block, 512), 0);  // direct
  ASSERT_EQ(Seek(n, 700), 0);
  ASSERT_EQ(DbRead(n, out, 100), 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(out[i], 0x77) << i;

  // A buffered write after a direct one keeps the direct write's bytes.
  ASSERT_EQ(Seek(n, 600), 0);
  // The buffer holds the block with 0x77 at this point. The direct write of 0x66 passes it by, so
  // the patch at 520 must work on a fresh copy. 0x77 at 600 or 1023 would mean that the old block
  // had been written back.
  ASSERT_EQ(DbRead(n, out, 10), 0);
  ASSERT_EQ(Seek(n, 512), 0);
  std::memset(block, 0x66, 512);
  ASSERT_EQ(DbWrite(n, block, 512), 0);
  const uint8_t patch[2] = {1, 2};
  ASSERT_EQ(Seek(n, 520), 0);
  ASSERT_EQ(DbWrite(n, patch, 2), 0);
  EXPECT_EQ(file.bytes[519], 0x66);
  EXPECT_EQ(file.bytes[520], 1);
  EXPECT_EQ(file.bytes[600], 0x66);
  EXPECT_EQ(file.bytes[1023], 0x66);
}

TEST_F(AdaptorTest, RingWriteBackStartsOnTheMemBoundary) {
  SetBoundaries(512, 4096);
  FillFile(8192);
  const uint32_t n = Open(1, KVX_RD | KVX_WR);
  ASSERT_NE(n, 0u);
  ASSERT_EQ(Seek(n, 100), 0);
  uint8_t* out = memory.At(1);
  // The read covers 100..2099, which rounds out to 0..2559. Block 512..1023 then sits 512 bytes
  // behind the buffer's aligned start, which is no multiple of 4096, so the write-back below
  // cannot be issued from where the block lies.
  ASSERT_EQ(DbRead(n, out, 2000), 0);  // the buffer holds 0..2559
  const uint8_t data[10] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  ASSERT_EQ(Seek(n, 1000), 0);
  file.ResetCounts();
  ASSERT_EQ(DbWrite(n, data, 10), 0);
  EXPECT_EQ(file.violations, 0u);
  const auto writes = file.CallsOf(memio::kWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, 512);
  EXPECT_EQ(writes[0].length, 512u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(writes[0].address) % 4096, 0u);
  for (int64_t i = 0; i < 8192; ++i)
    ASSERT_EQ(file.bytes[i], i >= 1000 && i < 1010 ? 5 : FileByte(i)) << i;
}

TEST_F(AdaptorTest, RingWriteNeverWritesBytesTheFileDidNotGive) {
  SetBoundaries(512, 512);
  FillFile(1000);
  const uint32_t n = Open(1, KVX_WR);
  ASSERT_NE(n, 0u);
  uint8_t out[100];
  ASSERT_EQ(DbRead(n, out, 100), 0);  // the buffer now holds the file's first block
  // Write 10 bytes at 2000: block 1536..2047 lies wholly past the end, where
  // the file has nothing to give (memio refuses the read).
  const uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_EQ(Seek(n, 2000), 0);
  // The rest of the block must be zeroed, because the buffer still contains the file's first 512
  // bytes. The block goes out whole, so the file ends at 2048 and not at 2010.
  ASSERT_EQ(DbWrite(n, data, 10), 0);
  ASSERT_EQ(file.size(), 2048);
  for (int64_t i = 1000; i < 2048; ++i)
    ASSERT_EQ(file.bytes[i], i >= 2000 && i < 2010 ? data[i - 2000] : 0) << i;
}

TEST_F(AdaptorTest, RingWriteFailsRatherThanOverwriteUnreadableBytes) {
  SetBoundaries(512, 512);
  FillFile(4096);
  const uint32_t n = Open(1, KVX_RD | KVX_WR);
  ASSERT_NE(n, 0u);
  ASSERT_EQ(Seek(n, 1000), 0);
  // The block around 1000 can no longer be loaded. The ring write must then fail and leave both
  // file and position alone, whereas the plain-mode seek on an unreadable file further down warns
  // and goes on with zeros.
  file.readable = false;
  const uint8_t data[10] = {};
  const std::vector<uint8_t> before = file.bytes;
  EXPECT_NE(DbWrite(n, data, 10), 0);
  EXPECT_EQ(file.bytes, before);
  EXPECT_EQ(PositionOf(n), 1000);
}

// ---------------------------------------------------------------------------
// Plain-mode writes and seeks
// ---------------------------------------------------------------------------

TEST_F(AdaptorTest, PlainWritesGoThroughOnePendingBlock) {
  SetBoundaries(512, 512);
  const uint32_t n = Open(0, KVX_WR);
  ASSERT_NE(n, 0u);
  uint8_t* source = memory.At(1);
  for (int i = 0; i < 900; ++i) source[i] = static_cast<uint8_t>(i * 13 + 1);
  const kvx::AdaptorEntry& e = Entry(n);

  ASSERT_EQ(DbWrite(n, source, 300), 0);
  EXPECT_TRUE(file.CallsOf(memio::kWrite).empty());
  EXPECT_EQ(e.bufferFill, 300u);

  ASSERT_EQ(DbWrite(n, source + 300, 300), 0);
  auto writes = file.CallsOf(memio::kWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].position, 0);
  EXPECT_EQ(writes[0].length, 512u);
  EXPECT_EQ(e.bufferFill, 88u);

  ASSERT_EQ(DbWrite(n, source + 600, 300), 0);
  EXPECT_EQ(file.CallsOf(memio::kWrite).size(), 1u);
  EXPECT_EQ(e.bufferFill, 388u);
  // The adaptor's size includes the pending bytes: it says 900 while the file itself has 512.
  EXPECT_EQ(e.fileSize, 900);

  EXPECT_EQ(DbClose(n), 0);
  writes = file.CallsOf(memio::kWrite);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].position, 512);
  EXPECT_EQ(writes[1].length, 512u);
  ASSERT_EQ(file.size(), 1024);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(file.bytes[i], i < 900 ? source[i] : 0) << i;
  EXPECT_TRUE(file.CallsOf(memio::kRead).empty()) << "a new file has nothing to read";
}

TEST_F(AdaptorTest, PlainSeekOnAWriteOnlyFileWarnsAndWritesFromTheOffset) {
  memio::LogCapture log;
  SetBoundaries(512, 512);
  FillFile(4096);
  file.readable = false;
  const uint32_t n = Open(0, KVX_WR);
  ASSERT_NE(n, 0u);
  EXPECT_EQ(Seek(n, 700), 0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].text, kSeekWriteOnly);
  EXPECT_EQ(log.lines[0].level, 2);
  // The seek goes to the block's start at 512 and counts the 700 - 512 = 188 bytes before the
  // offset as already filled. The provider waits at 512 because the block will be written from
  // there.
  EXPECT_EQ(Entry(n).bufferFill, 188u);
  EXPECT_EQ(file.position, 512);

  const uint8_t data[20] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
  ASSERT_EQ(DbWrite(n, data, 20), 0);
  EXPECT_EQ(DbClose(n), 0);
  // The block's bytes the file could not give are zero, not stale memory.
  for (int64_t i = 512; i < 1024; ++i) ASSERT_EQ(file.bytes[i], i >= 700 && i < 720 ? 7 : 0) << i;
  EXPECT_EQ(file.bytes[511], FileByte(511));
  EXPECT_EQ(file.bytes[1024], FileByte(1024));
}

TEST_F(AdaptorTest, PlainSeekKeepsTheBlocksOtherBytes) {
  SetBoundaries(512, 512);
  FillFile(4096);
  const uint32_t n = Open(0, KVX_WR);
  ASSERT_NE(n, 0u);
  // The instance is opened for writing only, but the file can be read, so the seek loads the block
  // around 700 first. Without that, the flush would replace its other 509 bytes with zeros.
  ASSERT_EQ(Seek(n, 700), 0);
  const uint8_t data[3] = {1, 2, 3};
  ASSERT_EQ(DbWrite(n, data, 3), 0);
  ASSERT_EQ(Seek(n, 3000), 0);  // writes the block at 512
  ASSERT_EQ(DbWrite(n, data, 3), 0);
  ASSERT_EQ(DbClose(n), 0);
  ASSERT_EQ(file.size(), 4096);
  for (int64_t i = 0; i < 4096; ++i) {
    uint8_t expected = FileByte(i);
    if (i >= 700 && i < 703) expected = data[i - 700];
    if (i >= 3000 && i < 3003) expected = data[i - 3000];
    ASSERT_EQ(file.bytes[i], expected) << i;
  }
}

TEST_F(AdaptorTest, PlainReadWriteInstanceWritesWhereItSoughtAndRead) {
  SetBoundaries(512, 64);
  FillFile(4096);
  const uint32_t n = Open(0, KVX_RD | KVX_WR);
  ASSERT_NE(n, 0u);
  const uint8_t data[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_EQ(Seek(n, 1000), 0);
  ASSERT_EQ(DbWrite(n, data, 10), 0);  // at 1000, not at the IO provider's 0
  uint8_t out[40];
  ASSERT_EQ(Seek(n, 990), 0);
  // Bytes 990..1029 span two blocks, and 1000..1009 are still waiting in the first one. The read
  // must return them as written, then leave the position at 1030 for the next write.
  ASSERT_EQ(DbRead(n, out, 40), 0);  // sees the pending bytes
  for (int i = 0; i < 40; ++i) ASSERT_EQ(out[i], i >= 10 && i < 20 ? 9 : FileByte(990 + i)) << i;
  ASSERT_EQ(DbWrite(n, data, 5), 0);  // behind the read: 1030..1034
  ASSERT_EQ(DbClose(n), 0);
  ASSERT_EQ(file.size(), 4096);
  for (int64_t i = 0; i < 4096; ++i) {
    const bool mine = (i >= 1000 && i < 1010) || (i >= 1030 && i < 1035);
    ASSERT_EQ(file.bytes[i], mine ? 9 : FileByte(i)) << i;
  }
}

TEST_F(AdaptorTest, PlainSeekReportsAFailedFlushAndKeepsThePendingBytes) {
  SetBoundaries(512, 512);
  const uint32_t n = Open(0, KVX_WR);
  ASSERT_NE(n, 0u);
  const uint8_t data[100] = {4, 4, 4};
  ASSERT_EQ(DbWrite(n, data, 100), 0);
  file.failDataCall = file.dataCalls + 1;
  // Leaving the block requires flushing it first. When that fails, the seek is abandoned: the
  // position stays at 100 and the bytes stay pending, so the close can write them.
  EXPECT_EQ(Seek(n, 5000), memio::kInjected);
  EXPECT_EQ(PositionOf(n), 100);
  EXPECT_EQ(DbClose(n), 0);
  ASSERT_EQ(file.size(), 512);
  EXPECT_EQ(file.bytes[2], 4);
}

TEST_F(AdaptorTest, PlainWriteFailureLeavesTheInstanceAsBefore) {
  SetBoundaries(512, 512);
  const uint32_t n = Open(0, KVX_WR);
  ASSERT_NE(n, 0u);
  std::vector<uint8_t> source(1200);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i % 251 + 1);
  ASSERT_EQ(DbWrite(n, source.data(), 300), 0);
  // The block completion fails: the call changes nothing, and a retry of the
  // same bytes puts them where they belong.
  file.failDataCall = file.dataCalls + 1;
  // The call needs 212 bytes to complete block 0..511, and it is this first data call that fails.
  // Position 300 and the pending bytes must be as before, since the retry passes the same 900
  // bytes again.
  EXPECT_EQ(DbWrite(n, source.data() + 300, 900), memio::kInjected);
  EXPECT_EQ(PositionOf(n), 300);
  ASSERT_EQ(DbWrite(n, source.data() + 300, 900), 0);
  // A failure after a block reached the file: `position` stays, the retry
  // writes from there again.
  file.failDataCall = file.dataCalls + 2;
  std::vector<uint8_t> more(2000, 0xC3);
  EXPECT_EQ(DbWrite(n, more.data() + 1, 1500), memio::kInjected);
  EXPECT_EQ(PositionOf(n), 1200);
  ASSERT_EQ(DbWrite(n, more.data() + 1, 1500), 0);
  ASSERT_EQ(DbClose(n), 0);
  ASSERT_EQ(file.size(), 3072);
  for (int64_t i = 0; i < 3072; ++i)
    ASSERT_EQ(file.bytes[i], i < 1200 ? source[i] : i < 2700 ? 0xC3 : 0) << i;
}

}  // namespace
}  // namespace adaptortest
