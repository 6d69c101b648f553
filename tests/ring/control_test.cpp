// Ring open, requests, control and close through the library's exports, with
// fake providers registered through the service callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "korvex/korvex/core/common.h"
#include "korvex/korvex/core/locks.h"
#include "korvex/korvex/files/fileinst.h"
#include "korvex/korvex/files/handles.h"
#include "korvex/korvex/multi/moi.h"
#include "korvex/korvex/ring/ring.h"
#include "korvex/korvex/ring/ring_internal.h"
#include "korvex_event.h"
#include "pellax.h"
#include "ring/fakes.h"
#include "support/failing_calls.h"
#include "support/stop_waits.h"

namespace {

using namespace kvx;

struct Log {
  std::mutex mutex;
  std::vector<std::wstring> lines;
  static void Sink(int module, int, const wchar_t* text, void* user) {
    auto* log = static_cast<Log*>(user);
    if (module != kLogModule) return;
    std::lock_guard<std::mutex> lock(log->mutex);
    log->lines.emplace_back(text);
  }
  size_t Count(const std::wstring& part) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::wstring& l) { return l.find(part) != std::wstring::npos; });
  }
};

// Under the library lock: a late ring thread frees its instance under it.
uint32_t FileInstancesInUse() {
  KVX_LOCK(csecFuncs);
  uint32_t n = 0;
  for (const FileInstance& f : FIArr) n += f.inUse != 0;
  return n;
}
uint32_t HandlesInUse() {
  KVX_LOCK(csecFuncs);
  uint32_t n = 0;
  for (const HandleEntry& h : handles) n += h.inUse != 0;
  return n;
}

class RingControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::io = &ioState;
    fake::format = &formatState;
    fake::mem = &memState;
    fake::com = &comState;
    ioRecord = fake::MakeIo(true);
    ioRecord.ReadAsync = nullptr;
    ioAsyncRecord = fake::MakeIo(true);
    ioAsyncRecord.id.data1 = 0x10101011;
    formatRecord = fake::MakeFormat();
    memRecord = fake::MakeMem();
    comRecord = fake::MakeCom();
    ASSERT_EQ(KVX_Initialize(), 0);
    KVX_SERVICEPROC service = KVX_GetServiceProc();
    ASSERT_EQ(service(KVX_REG_IO, &ioRecord, 0, 0), 0);
    ASSERT_EQ(service(KVX_REG_IO, &ioAsyncRecord, 0, 0), 0);
    ASSERT_EQ(service(KVX_REG_FORMAT, &formatRecord, 0, 0), 0);
    ASSERT_EQ(service(KVX_REG_MEM, &memRecord, 0, 0), 0);
    ASSERT_EQ(service(KVX_REG_COM, &comRecord, 0, 0), 0);
    Pellax_SetSink(&Log::Sink, &log);

    formatState.streamCount = 2;
    formatState.objectSize = 4096;
    uint32_t position = 0;
    for (uint32_t f = 0; f < 64; ++f) {
      formatState.frames.push_back({{0, position, 3000}, {1, position + 3000, 1000}});
      position += 4000;
    }
    ioState.file.resize(position + 8192);
    for (size_t i = 0; i < ioState.file.size(); ++i) ioState.file[i] = static_cast<uint8_t>(i * 7);
  }
  void TearDown() override {
    Pellax_SetSink(nullptr, nullptr);
    comState.refuseAll = 0;
    KVX_SERVICEPROC service = KVX_GetServiceProc();
    service(KVX_UNREG_IO, &ioRecord, 0, 0);
    service(KVX_UNREG_IO, &ioAsyncRecord, 0, 0);
    service(KVX_UNREG_FORMAT, &formatRecord, 0, 0);
    service(KVX_UNREG_MEM, &memRecord, 0, 0);
    service(KVX_UNREG_COM, &comRecord, 0, 0);
    KVX_Shutdown();
  }

  KVX_HANDLE Open(uint32_t flags, uint32_t ringSize, RingInfo* info,
                  const IoProvider* io = nullptr) {
    const KVX_HANDLE h = KVX_OpenRing(L"/tmp/ring-control.fak", flags, ringSize, formatRecord.id,
                                      io != nullptr ? io->id : ioRecord.id, memRecord.id,
                                      comRecord.id, info, nullptr);
    if (h != 0) {
      consumed[0] = info->comInstance[0];
      consumed[1] = info->comInstance[1];
    }
    return h;
  }

  // Takes and releases buffers of both streams until `buffers` were taken
  // or stop is set.
  uint32_t Consume(uint32_t buffers, const std::atomic<bool>* stop = nullptr) {
    uint32_t taken = 0;
    while (taken < buffers && (stop == nullptr || !stop->load())) {
      bool any = false;
      for (KVX_INST inst : consumed) {
        BufferDesc d;
        if (fake::ComGetBuffer(inst, 0, &d) == 0) {
          fake::ComReleaseBuffer(inst);
          ++taken;
          any = true;
        }
      }
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return taken;
  }

  KVX_INST consumed[2] = {1, 2};  // COM instances of the ring opened last
  fake::IoState ioState;
  fake::FormatState formatState;
  fake::MemState memState;
  fake::ComState comState;
  IoProvider ioRecord;
  IoProvider ioAsyncRecord;
  FormatProvider formatRecord;
  MemProvider memRecord;
  ComProvider comRecord;
  Log log;
};

TEST_F(RingControlTest, RingInfoOfReadingAndWritingRings) {
  RingInfo info;
  std::memset(&info, 0xCC, sizeof(info));
  const KVX_HANDLE reading = Open(KVX_RD, 65536, &info);
  ASSERT_NE(reading, 0u);
  EXPECT_EQ(info.word0, 0xA0u);
  EXPECT_EQ(info.word1, 0xA1u);
  EXPECT_EQ(info.streamCount, 2u);
  EXPECT_EQ(info.streamWords[9], 0xB9u);
  EXPECT_EQ(info.ringSize, 65536u);
  EXPECT_EQ(info.ringAddress, memState.lastRegion);
  EXPECT_EQ(info.getBuffer, comRecord.GetBuffer);
  EXPECT_EQ(info.releaseBuffer, comRecord.ReleaseBuffer);
  EXPECT_EQ(info.getPending, comRecord.GetPending);
  EXPECT_EQ(info.reset, nullptr);
  EXPECT_EQ(info.addBuffer, nullptr);
  EXPECT_EQ(info.setRingPosition, nullptr);
  EXPECT_NE(info.comInstance[0], 0u);
  EXPECT_NE(info.comInstance[1], 0u);
  EXPECT_EQ(info.comInstance[2], 0u);
  EXPECT_EQ(KVX_Close(reading), 0);

  std::memset(&info, 0xCC, sizeof(info));
  const KVX_HANDLE writing = Open(KVX_RD | KVX_WR, 65536, &info);
  ASSERT_NE(writing, 0u);
  EXPECT_EQ(info.getBuffer, nullptr);
  EXPECT_EQ(info.releaseBuffer, nullptr);
  EXPECT_EQ(info.reset, comRecord.Reset);
  EXPECT_EQ(info.addBuffer, comRecord.AddBuffer);
  EXPECT_EQ(info.setRingPosition, comRecord.SetRingPosition);
  EXPECT_EQ(info.getPending, comRecord.GetPending);
  EXPECT_EQ(KVX_Close(writing), 0);
}

TEST_F(RingControlTest, AsynchronousIoFollowsTheWorkerThatWillRun) {
  RingInfo info;
  // The asynchronous IO provider offers ReadAsync but not WriteAsync.
  const KVX_HANDLE reading = Open(KVX_RD, 65536, &info, &ioAsyncRecord);
  ASSERT_NE(reading, 0u);
  const HandleEntry& h = handles[(reading & 0xFFFF) - 1];
  EXPECT_NE(FIArr[h.fileInstance - 1].flags & KVX_ASY, 0u);
  const KVX_HANDLE writing = Open(KVX_RD | KVX_WR | KVX_ASY, 65536, &info, &ioAsyncRecord);
  ASSERT_NE(writing, 0u);
  const HandleEntry& w = handles[(writing & 0xFFFF) - 1];
  EXPECT_EQ(FIArr[w.fileInstance - 1].flags & KVX_ASY, 0u);
  EXPECT_NE(w.flags & KVX_ASY, 0u);  // the handle keeps the caller's flags
  const KVX_HANDLE plain = Open(KVX_RD | KVX_ASY, 65536, &info);
  ASSERT_NE(plain, 0u);
  EXPECT_EQ(FIArr[handles[(plain & 0xFFFF) - 1].fileInstance - 1].flags & KVX_ASY, 0u);
  EXPECT_EQ(KVX_Close(reading), 0);
  EXPECT_EQ(KVX_Close(writing), 0);
  EXPECT_EQ(KVX_Close(plain), 0);
}

TEST_F(RingControlTest, RingMemoryIsLaidOutToEveryBoundary) {
  memState.misalign = 904;  // like an address of 5000 after a 4096 boundary
  memState.boundary = 512;
  ioState.ioBoundary = 2048;
  ioState.memBoundary = 512;
  formatState.objectSize = 65536;
  RingInfo info;
  const KVX_HANDLE ring = Open(KVX_RD, 1000000, &info);
  ASSERT_NE(ring, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(info.ringAddress) % 4096, 1024u);
  EXPECT_EQ(info.ringSize, 999424u);
  EXPECT_EQ(comState.lastEntries, 60u);
  EXPECT_EQ(memState.lastRegionSize, 999424u);
  EXPECT_EQ(KVX_Close(ring), 0);

  formatState.objectSize = 100000;
  memState.misalign = 0;
  const KVX_HANDLE nowrap = Open(KVX_RD | KVX_NOW, 1000000, &info);
  ASSERT_NE(nowrap, 0u);
  EXPECT_EQ(memState.lastAsked, 1000000u + 151552u);
  EXPECT_EQ(info.ringSize, 1000000u / 2048 * 2048);
  EXPECT_EQ(KVX_Close(nowrap), 0);
}

TEST_F(RingControlTest, EveryFailedOpenLeavesNothingBehind) {
  const uint32_t instancesBefore = FileInstancesInUse();
  const uint32_t handlesBefore = HandlesInUse();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    uint32_t ringSize;
    const wchar_t* message;
  };
  const Case cases[] = {
      {"eleven streams", [&] { formatState.streamCount = 11; }, 65536, L"too many streams (11)"},
      {"ring too small for objects", [] {}, 3 * 4096 - 512, L"< object size (4096) * 3"},
      {"ring eaten by alignment",
       [&] {
         // Objects small enough for the ring, which is checked before the
         // memory is opened; the alignment then eats it.
         formatState.objectSize = 512;
         memState.misalign = 8;
         memState.boundary = 4096;
       },
       2048, L"KVX: Ring too small!"},
      {"second COM open fails", [&] { comState.failOpenAt = comState.opened + 1; }, 65536,
       L"COM provider 'fake com' OPEN"},
      {"MEM open fails", [] {}, 0xFFFFFF00u, L"MEM provider 'fake mem' OPEN"},
  };
  for (const Case& c : cases) {
    formatState.streamCount = 2;
    formatState.objectSize = 4096;
    memState.misalign = 0;
    memState.boundary = 512;
    comState.failOpenAt = 0xFFFFFFFFu;
    c.arrange();
    log.lines.clear();
    RingInfo info;
    std::memset(&info, 0xCC, sizeof(info));
    const RingInfo untouched = info;
    uint32_t flags = KVX_RD;
    if (std::string(c.name) == "MEM open fails") flags |= KVX_NOW;
    EXPECT_EQ(Open(flags, c.ringSize, &info), 0u) << c.name;
    EXPECT_EQ(log.Count(c.message), 1u) << c.name;
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof(info)), 0) << c.name;
    EXPECT_EQ(FileInstancesInUse(), instancesBefore) << c.name;
    EXPECT_EQ(HandlesInUse(), handlesBefore) << c.name;
    EXPECT_EQ(memState.openCount.load(), 0u) << c.name;
    EXPECT_EQ(comState.openCount.load(), 0u) << c.name;
    EXPECT_EQ(ioState.openCount.load(), 0u) << c.name;
    EXPECT_EQ(formatState.openCount.load(), 0u) << c.name;
  }
  ProviderId unknown{};
  unknown.data1 = 0x77;
  RingInfo info;
  log.lines.clear();
  EXPECT_EQ(KVX_OpenRing(L"/tmp/x", KVX_RD, 65536, unknown, ioRecord.id, unknown, comRecord.id,
                         &info, nullptr),
            0u);
  EXPECT_EQ(log.Count(L"could not find FORMAT provider"), 1u);
  EXPECT_EQ(log.Count(L"could not find MEM provider"), 1u);
  EXPECT_EQ(log.Count(L"could not find IO provider"), 0u);
  EXPECT_EQ(HandlesInUse(), handlesBefore);
  EXPECT_EQ(KVX_OpenRing(nullptr, KVX_RD, 65536, formatRecord.id, ioRecord.id, memRecord.id,
                         comRecord.id, &info, nullptr),
            0u);
  EXPECT_EQ(CloseRingInstance(1000), KVX_ERR_NOT_OPEN);
  EXPECT_EQ(CloseRingInstance(1001), KVX_ERR_RANGE);
}

TEST_F(RingControlTest, SecondReadRingWaitsForTheFirstRequest) {
  RingInfo info;
  const KVX_HANDLE ring = Open(KVX_RD, 65536, &info);
  ASSERT_NE(ring, 0u);
  const KVX_EVENT first = kvx_event_create();
  const KVX_EVENT second = kvx_event_create();
  kvx_event_set(second);  // the call resets it
  std::thread consumer([this] { Consume(2 * 40 + 2 * 20); });
  const fake::Request a{0};
  const fake::Request b{40};
  EXPECT_EQ(KVX_ReadRing(ring, &a, 40, first), 0);
  EXPECT_EQ(KVX_ReadRing(ring, &b, 20, second), 0);
  // The second call returned only once the first request had been served.
  EXPECT_EQ(kvx_event_wait(first, 0), 1);
  EXPECT_EQ(kvx_event_wait(second, 20000), 1);
  consumer.join();
  EXPECT_EQ(comState.added.load(), 120u);
  const fake::Request none{0};
  EXPECT_EQ(KVX_ReadRing(ring, nullptr, 3, 0), KVX_ERR_RANGE);
  // A count of 0 is no request to the ring thread, which would never
  // signal the event: it is refused, and nothing is posted.
  kvx_event_reset(first);
  EXPECT_EQ(KVX_ReadRing(ring, &none, 0, first), KVX_ERR_FAILED);
  EXPECT_EQ(kvx_event_wait(first, 100), 0);
  EXPECT_EQ(KVX_ReadRing(KVX_DUMMY_HANDLE, &none, 1, 0), 0);
  EXPECT_EQ(KVX_ReadRing(0, &none, 1, 0), KVX_ERR_RANGE);
  EXPECT_EQ(KVX_Close(ring), 0);
  EXPECT_EQ(KVX_ReadRing(ring, &none, 1, 0), KVX_ERR_NOT_OPEN);
  kvx_event_close(first);
  kvx_event_close(second);
}

TEST_F(RingControlTest, LastErrorReportsAReadFailureOnce) {
  RingInfo info;
  const KVX_HANDLE ring = Open(KVX_RD, 65536, &info);
  ASSERT_NE(ring, 0u);
  ioState.failAt = formatState.frames[10][0].position;
  const KVX_EVENT done = kvx_event_create();
  std::atomic<bool> stop{false};
  uint32_t taken = 0;
  std::thread consumer([&] { taken = Consume(1000, &stop); });
  const fake::Request request{0};
  EXPECT_EQ(KVX_ReadRing(ring, &request, 30, done), 0);
  EXPECT_EQ(kvx_event_wait(done, 20000), 1);
  stop = true;
  consumer.join();
  EXPECT_LT(taken, 20u);  // frames from the failed read on are not handed out
  EXPECT_EQ(KVX_GetRingLastError(ring), KVX_ERR_READ);
  EXPECT_EQ(KVX_GetRingLastError(ring), 0);
  EXPECT_EQ(KVX_GetRingLastError(KVX_DUMMY_HANDLE), 0);
  EXPECT_EQ(KVX_GetRingLastError(1000), KVX_ERR_NOT_OPEN);
  EXPECT_EQ(KVX_GetRingLastError(1001), KVX_ERR_RANGE);
  EXPECT_EQ(KVX_Close(ring), 0);
  EXPECT_EQ(KVX_GetRingLastError(ring), KVX_ERR_NOT_OPEN);  // as every other call
  kvx_event_close(done);
}

TEST_F(RingControlTest, AbortAndCloseRunWhileAnotherThreadWaitsToPost) {
  RingInfo info;
  const KVX_HANDLE ring = Open(KVX_RD, 65536, &info);
  ASSERT_NE(ring, 0u);
  comState.refuseAll = 1;  // the consumer takes nothing: the request cannot end
  const fake::Request a{0};
  const fake::Request b{10};
  const KVX_EVENT first = kvx_event_create();
  const KVX_EVENT second = kvx_event_create();
  ASSERT_EQ(KVX_ReadRing(ring, &a, 10, first), 0);
  std::atomic<int32_t> posted{99};
  std::thread waiter([&] { posted = KVX_ReadRing(ring, &b, 10, second); });
  const FileInstance& f = FIArr[handles[(ring & 0xFFFF) - 1].fileInstance - 1];
  while (f.fillState.load() != kFillRefused)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(posted.load(), 99);   // still waiting
  EXPECT_EQ(KVX_Abort(ring), 0);  // runs although a host thread waits in the library
  EXPECT_EQ(kvx_event_wait(first, 0), 1);
  waiter.join();  // the second request was posted after the abort
  EXPECT_EQ(posted.load(), 0);
  while (f.fillState.load() != kFillRefused)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(KVX_Drop(ring), 0);
  EXPECT_EQ(KVX_Close(ring), 0);  // ends the second request, which the consumer refuses
  EXPECT_EQ(kvx_event_wait(second, 0), 1);
  EXPECT_GE(log.Count(L"KVX: AddBuffer failed, data lost!"), 2u);
  EXPECT_EQ(KVX_Abort(ring), KVX_ERR_NOT_OPEN);
  EXPECT_EQ(KVX_Drop(ring), KVX_ERR_NOT_OPEN);
  kvx_event_close(first);
  kvx_event_close(second);
}

// Opens when the close of `handle` has begun (its close notification).
struct CloseBegun {
  std::atomic<KVX_HANDLE> handle{0};
  std::atomic<bool> seen{false};
  static int32_t Proc(uint32_t code, uintptr_t user, uintptr_t payload) {
    auto* self = reinterpret_cast<CloseBegun*>(user);
    if (code == KVX_NOTIFY_CLOSE && payload == self->handle.load()) self->seen = true;
    return 0;
  }
};

// The close of a write ring waits for its producer (up to 10 s) and then for
// the ring thread. Meanwhile the library serves other handles, and every call
// on the closing handle finds it closed. Here the producer has not begun (its
// ring position is refused), so the drain waits until the test lets it begin.
TEST_F(RingControlTest, ADrainingCloseLetsOtherHandlesBeUsed) {
  RingInfo info;
  const KVX_HANDLE other = Open(KVX_RD, 65536, &info);
  ASSERT_NE(other, 0u);
  const KVX_HANDLE writing = Open(KVX_RD | KVX_WR, 65536, &info);
  ASSERT_NE(writing, 0u);
  comState.refuseRingPosition = 1;
  const fake::Request request{0};
  const KVX_EVENT done = kvx_event_create();
  ASSERT_EQ(KVX_WriteRing(writing, &request, 4, done), 0);
  CloseBegun begun;
  begun.handle = writing;
  ASSERT_EQ(KVX_RegisterNotify(&CloseBegun::Proc, reinterpret_cast<uintptr_t>(&begun), 0), 0);
  std::atomic<int32_t> closed{99};
  std::thread closer([&] { closed = KVX_Close(writing); });
  while (!begun.seen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Served while the drain waits: a close that held the library lock would
  // let this call in only after its drain had given up.
  HandleInfo handleInfo;
  EXPECT_EQ(KVX_GetInfo(other, &handleInfo), 0);
  EXPECT_EQ(log.Count(L"KVX: close write-ring: aborting hard!"), 0u);
  EXPECT_EQ(closed.load(), 99);
  EXPECT_EQ(KVX_GetInfo(writing, &handleInfo), KVX_ERR_NOT_OPEN);
  EXPECT_EQ(KVX_WriteRing(writing, &request, 4, done), KVX_ERR_NOT_OPEN);
  EXPECT_EQ(KVX_Abort(writing), KVX_ERR_NOT_OPEN);
  EXPECT_EQ(KVX_Drop(writing), KVX_ERR_NOT_OPEN);
  EXPECT_EQ(KVX_Close(writing), KVX_ERR_NOT_OPEN);
  // The closing ring's entry stays reserved, so that no open takes it (the
  // count takes the library lock as well).
  EXPECT_EQ(HandlesInUse(), 2u);
  EXPECT_EQ(closed.load(), 99);

  // The producer begins and delivers nothing: the drain ends after the
  // worker's empty polls, the close aborts the request and ends the thread.
  comState.refuseRingPosition = 0;
  closer.join();
  EXPECT_EQ(closed.load(), 0);
  EXPECT_EQ(log.Count(L"KVX: close write-ring: aborting hard!"), 0u);
  EXPECT_EQ(log.Count(L"KVX: Close: ring thread timeout!"), 0u);
  EXPECT_EQ(kvx_event_wait(done, 0), 1);
  EXPECT_EQ(KVX_RegisterNotify(&CloseBegun::Proc, reinterpret_cast<uintptr_t>(&begun), 1), 0);
  EXPECT_EQ(KVX_Close(other), 0);
  EXPECT_EQ(HandlesInUse(), 0u);
  kvx_event_close(done);
}

TEST_F(RingControlTest, PriorityOfTheRingThread) {
  RingInfo info;
  const KVX_HANDLE ring = Open(KVX_RD, 65536, &info);
  ASSERT_NE(ring, 0u);
  EXPECT_EQ(KVX_SetRingPriority(ring, KVX_PRIORITY_BELOW_NORMAL), 0);
  EXPECT_EQ(KVX_SetRingPriority(ring, KVX_PRIORITY_LOWEST), KVX_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(KVX_SetRingPriority(ring, 12345), 0);  // refused by the platform
  EXPECT_EQ(KVX_SetRingPriority(KVX_DUMMY_HANDLE, 1), 0);
  EXPECT_EQ(KVX_SetRingPriority(5000, 1), 0);
  EXPECT_EQ(KVX_Close(ring), 0);
  EXPECT_EQ(KVX_SetRingPriority(ring, 1), 0);
}

// A close that comes while the ring thread is waking up for the request just
// posted: its stop signal must not be wiped by the thread's reset of the
// ring event, or the thread waits for ever and the close gives up on it
// after 10 s. The post and the close come back to back, many times, so that
// the close lands in every part of the thread's wake-up.
TEST_F(RingControlTest, CloseRightAfterAPostEndsTheRingThread) {
  const uint32_t instancesBefore = FileInstancesInUse();
  const fake::Request request{0};
  for (int i = 0; i < 1500; ++i) {
    RingInfo info;
    const KVX_HANDLE ring = Open(KVX_RD, 65536, &info);
    ASSERT_NE(ring, 0u);
    ASSERT_EQ(KVX_ReadRing(ring, &request, 1 + i % 3, 0), 0);
    ASSERT_EQ(KVX_Close(ring), 0);
    ASSERT_EQ(log.Count(L"KVX: Close: ring thread timeout!"), 0u) << "after " << i << " closes";
  }
  EXPECT_EQ(FileInstancesInUse(), instancesBefore);
}

TEST_F(RingControlTest, LateRingThreadReleasesTheRingItselfAfterACloseTimeOut) {
  const kvxtest::ScopedStopWaits waits(kvxtest::kShortStopWaitMs);
  const uint32_t instancesBefore = FileInstancesInUse();
  RingInfo info;
  const KVX_HANDLE stuck = Open(KVX_RD, 65536, &info);
  ASSERT_NE(stuck, 0u);
  comState.blockAdd = 1;  // the consumer's side never returns from AddBuffer
  const fake::Request request{0};
  ASSERT_EQ(KVX_ReadRing(stuck, &request, 10, 0), 0);
  while (comState.blockedAdds.load() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  EXPECT_EQ(KVX_Close(stuck), 0);  // gives up after its wait
  EXPECT_EQ(log.Count(L"KVX: Close: ring thread timeout!"), 1u);
  // The late thread still owns its file instance and ring memory.
  EXPECT_EQ(FileInstancesInUse(), instancesBefore + 1);
  EXPECT_EQ(memState.openCount.load(), 1u);

  // The handle entry is free and serves the next open.
  const KVX_HANDLE next = Open(KVX_RD, 65536, &info);
  ASSERT_EQ(next, stuck);
  comState.blockAdd = 0;
  while (memState.openCount.load() != 1 || FileInstancesInUse() != instancesBefore + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The late thread left the new ring alone: it serves a request.
  const KVX_EVENT done = kvx_event_create();
  std::thread consumer([this] { Consume(2 * 12); });
  ASSERT_EQ(KVX_ReadRing(next, &request, 12, done), 0);
  EXPECT_EQ(kvx_event_wait(done, 20000), 1);
  consumer.join();
  EXPECT_EQ(KVX_Close(next), 0);
  EXPECT_EQ(FileInstancesInUse(), instancesBefore);
  EXPECT_EQ(memState.openCount.load(), 0u);
  kvx_event_close(done);
}

// Every provider call of a ring's open and close fails in turn. An open that
// fails leaves no handle, file instance or provider instance behind; one that
// succeeds (the failed call was one the open may do without) still closes
// down to nothing. The sweep ends with the first run that reaches no failure.
TEST_F(RingControlTest, RingOpenAndCloseLeaveNothingBehindWhicheverProviderCallFails) {
  kvxtest::FaultPlan plan;
  IoProvider io = kvxtest::WrapFailing(ioRecord, &plan);
  FormatProvider format = kvxtest::WrapFailing(formatRecord, &plan);
  MemProvider mem = kvxtest::WrapFailing(memRecord, &plan);
  ComProvider com = kvxtest::WrapFailing(comRecord, &plan);
  io.id.data1 = 0x46415531;
  format.id.data1 = 0x46415532;
  mem.id.data1 = 0x46415533;
  com.id.data1 = 0x46415534;
  KVX_SERVICEPROC service = KVX_GetServiceProc();
  ASSERT_EQ(service(KVX_REG_IO, &io, 0, 0), 0);
  ASSERT_EQ(service(KVX_REG_FORMAT, &format, 0, 0), 0);
  ASSERT_EQ(service(KVX_REG_MEM, &mem, 0, 0), 0);
  ASSERT_EQ(service(KVX_REG_COM, &com, 0, 0), 0);
  const uint32_t handlesBefore = HandlesInUse();
  const uint32_t instancesBefore = FileInstancesInUse();

  constexpr uint32_t kLastCall = 200;
  uint32_t k = 1;
  for (; k <= kLastCall; ++k) {
    plan.Reset(k);
    RingInfo info;
    const KVX_HANDLE ring = KVX_OpenRing(L"/tmp/ring-fault.fak", KVX_RD, 65536, format.id, io.id,
                                         mem.id, com.id, &info, nullptr);
    const int32_t closed = ring != 0 ? KVX_Close(ring) : 0;
    const bool fired = plan.fired;
    const char* op = plan.firedOp.load();
    // A failed FORMAT or IO close is the close's failure (the file may lack
    // what the provider meant to write); any other fault leaves it 0.
    if (fired && op != nullptr && std::string(op) == "Close") {
      EXPECT_TRUE(closed == 0 || closed == KVX_ERR_FAILED) << "call " << k;
    } else {
      EXPECT_EQ(closed, 0) << "call " << k;
    }
    const std::string what = "call " + std::to_string(k) + " (" + (op != nullptr ? op : "-") + ")";
    if (ring == 0) {
      EXPECT_TRUE(fired) << "the open failed without a fault, " << what;
    }
    EXPECT_EQ(HandlesInUse(), handlesBefore) << what;
    EXPECT_EQ(FileInstancesInUse(), instancesBefore) << what;
    EXPECT_EQ(ioState.openCount.load(), 0u) << what;
    EXPECT_EQ(formatState.openCount.load(), 0u) << what;
    EXPECT_EQ(memState.openCount.load(), 0u) << what;
    EXPECT_EQ(comState.openCount.load(), 0u) << what;
    ioState.openCount = 0;
    formatState.openCount = 0;
    memState.openCount = 0;
    comState.openCount = 0;
    if (!fired) break;
  }
  EXPECT_LE(k, kLastCall) << "every run met a failure";
  EXPECT_GT(k, 8u) << "an open and close make more provider calls than that";
  service(KVX_UNREG_IO, &io, 0, 0);
  service(KVX_UNREG_FORMAT, &format, 0, 0);
  service(KVX_UNREG_MEM, &mem, 0, 0);
  service(KVX_UNREG_COM, &com, 0, 0);
}

}  // namespace
