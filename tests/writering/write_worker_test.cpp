// write_worker_test.cpp - the write-behind worker on a hand-filled file
// instance with fake providers: frame gathering, placement of objects in the
// file, chunking and the flush, releases, write failures.
#include <random>

#include "korvex/korvex/core/lifecycle.h"
#include "korvex/korvex/core/lowprio.h"
#include "writering/write_rig.h"

namespace wrtest {
namespace {

const std::wstring kWriteFailure = L"KVX: file write failure!\n\r";
const std::wstring kFlushFailure = L"KVX: file write (flush) failure!\n\r";
const std::wstring kAsyTimeout = L"KVX: AsyCheck4Finished wait timeout!!\n\r";

std::vector<uint32_t> Users(const PutCall& call) {
  std::vector<uint32_t> users;
  for (const ObjectEntry& e : call.objects) users.push_back(e.user);
  return users;
}

std::vector<uint32_t> WriteLengths(FakeIo& io) {
  std::lock_guard<std::mutex> lock(io.mu);
  std::vector<uint32_t> lengths;
  for (const WriteRecord& w : io.writes) lengths.push_back(w.length);
  return lengths;
}

// What every finished request leaves behind, whatever it wrote.
void ExpectRequestEnded(WriteRig& rig) {
  EXPECT_FALSE(rig.watchdogFired) << "the request hung and was aborted";
  EXPECT_EQ(rig.fi().emptyPolls.load(), kvx::kNoWriteRequest);
  EXPECT_EQ(rig.fi().fillState.load(), 0u);
  EXPECT_EQ(rig.ReleaseViolations(), 0)
      << "a buffer was released before its bytes were in the file";
  std::lock_guard<std::mutex> lock(rig.io().mu);
  EXPECT_EQ(rig.io().boundaryViolations, 0);
}

// Every write went through the IO provider's asynchronous operation exactly
// when the ring runs with Asy.
void ExpectWriteMode(WriteRig& rig, bool asy) {
  std::lock_guard<std::mutex> lock(rig.io().mu);
  for (const WriteRecord& w : rig.io().writes) EXPECT_EQ(w.async, asy);
}

TEST(WriteWorkerArgs, ResultsBeforeAnyWork) {
  LogCapture log;
  {
    RigOptions options;
    WriteRig rig(options);
    EXPECT_EQ(kvx::WriteWorker(0, &rig, 1), KVX_ERR_RANGE);
    EXPECT_EQ(kvx::WriteWorker(1001, &rig, 1), KVX_ERR_RANGE);
    EXPECT_EQ(kvx::WriteWorker(2, &rig, 1), KVX_ERR_NOT_OPEN);  // FIArr[1] is not open
    EXPECT_EQ(kvx::WriteWorker(WriteRig::kNumber, &rig, 0), KVX_OK);
    EXPECT_EQ(rig.fi().emptyPolls.load(), kvx::kNoWriteRequest);
    rig.fi().memInfo.size = 0;
    EXPECT_EQ(kvx::WriteWorker(WriteRig::kNumber, &rig, 1), KVX_ERR_FAILED);
    EXPECT_TRUE(rig.io().writes.empty());
    EXPECT_TRUE(rig.format().puts.empty());
  }
  {
    RigOptions options;
    WriteRig rig(options);
    rig.fi().open.store(0);
    EXPECT_EQ(kvx::WriteWorker(WriteRig::kNumber, &rig, 1), KVX_ERR_NOT_OPEN);
  }
}

TEST(WriteWorkerStart, RetriesTheRingPositionAndGivesUpOnAbort) {
  LogCapture log;
  {
    // The producer's ring position comes on the fourth try.
    RigOptions options;
    options.ringPositionFailures = 3;
    options.ringPosition = 1024;
    WriteRig rig(options);
    const uint32_t user = rig.Queue(0, 1024, 600, 0);
    EXPECT_EQ(rig.Run(1), KVX_OK);
    ExpectRequestEnded(rig);
    EXPECT_EQ(rig.AnnouncedPosition(user), options.startPosition);
    EXPECT_TRUE(rig.FileHolds(user));
  }
  {
    // It never comes: the abort (the rig's watchdog, after 300 ms) ends the
    // request with 0 before anything is written.
    RigOptions options;
    options.ringPositionFailures = 0xFFFFFFFFu;
    WriteRig rig(options);
    rig.Queue(0, 0, 600, 0);
    EXPECT_EQ(rig.Run(1, &WriteRig::request_, 300), KVX_OK);
    EXPECT_TRUE(rig.watchdogFired);
    EXPECT_TRUE(rig.io().writes.empty());
    EXPECT_TRUE(rig.format().puts.empty());
    EXPECT_EQ(rig.fi().emptyPolls.load(), kvx::kNoWriteRequest);
    EXPECT_EQ(rig.Released(), 0u);
  }
}

class WriteWorkerModes : public ::testing::TestWithParam<bool> {};

TEST_P(WriteWorkerModes, OneStreamMakesOneObjectPerFrameAtConsecutivePositions) {
  LogCapture log;
  RigOptions options;  // S 16384, G 512, chunk 4096
  options.asy = GetParam();
  WriteRig rig(options);
  const uint32_t sizes[] = {700, 1300, 2048, 5, 4096, 999, 3000, 1};
  std::vector<uint32_t> users;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    users.push_back(rig.Queue(0, offset, sizes[i], 100 + i));
    offset += sizes[i];
  }
  ASSERT_EQ(rig.Run(8), KVX_OK);
  ExpectRequestEnded(rig);
  ExpectWriteMode(rig, options.asy);

  const auto& puts = rig.format().puts;
  ASSERT_EQ(puts.size(), 8u);
  int64_t position = options.startPosition;
  uint32_t ringOffset = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(puts[i].frame, i);
    EXPECT_EQ(puts[i].request, &WriteRig::request_);
    EXPECT_EQ(puts[i].memory, rig.ring());
    EXPECT_EQ(puts[i].size, options.size);
    EXPECT_EQ(puts[i].boundary, 4096u);
    ASSERT_TRUE(puts[i].terminated);
    ASSERT_EQ(puts[i].objects.size(), 1u);
    const ObjectEntry& e = puts[i].objects[0];
    EXPECT_EQ(e.stream, 0);
    EXPECT_EQ(kvx::JoinPosition(e.positionLow, e.positionHigh), position);
    EXPECT_EQ(e.ringOffset, ringOffset);
    EXPECT_EQ(e.length, sizes[i]);
    EXPECT_EQ(e.tag, 100 + i);
    EXPECT_EQ(e.user, users[i]);
    EXPECT_TRUE(rig.FileHolds(users[i]));
    position += sizes[i];
    ringOffset += sizes[i];
  }
  // 12149 bytes: two whole chunks while the producer is ahead, the rest of
  // the last frame rounded down to G, then the flush padded to G.
  EXPECT_EQ(WriteLengths(rig.io()), (std::vector<uint32_t>{4096, 4096, 3584, 512}));
  EXPECT_EQ(rig.io().position, options.startPosition + 12288);
  EXPECT_EQ(rig.Released(), 8u);
  EXPECT_EQ(rig.fi().bufferCount.load(), 8u);
  EXPECT_EQ(rig.Queued(), 0u);
  EXPECT_EQ(rig.fi().lastError.load(), 0);
}

TEST_P(WriteWorkerModes, TwoStreamsFollowTheTagRule) {
  LogCapture log;
  RigOptions options;
  options.asy = GetParam();
  options.streams = 2;
  WriteRig rig(options);
  // Ring order A B C E D F. Stream 1's first buffer (E) carries tag 1, so
  // frame 0 is A B alone; frame 1 is C and E; frame 2 (the last) D and F.
  const uint32_t a = rig.Queue(0, 0, 300, 0);
  const uint32_t b = rig.Queue(0, 300, 200, 0);
  const uint32_t c = rig.Queue(0, 500, 400, 1);
  const uint32_t e = rig.Queue(1, 900, 100, 1);
  const uint32_t d = rig.Queue(0, 1000, 250, 2);
  const uint32_t f = rig.Queue(1, 1250, 50, 2);
  ASSERT_EQ(rig.Run(3), KVX_OK);
  ExpectRequestEnded(rig);

  const auto& puts = rig.format().puts;
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(Users(puts[0]), (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(Users(puts[1]), (std::vector<uint32_t>{c, e}));
  EXPECT_EQ(Users(puts[2]), (std::vector<uint32_t>{d, f}));
  EXPECT_EQ(puts[1].objects[1].stream, 1);
  EXPECT_EQ(puts[2].objects[0].stream, 0);
  const uint32_t offsets[] = {0, 300, 500, 900, 1000, 1250};
  const uint32_t all[] = {a, b, c, e, d, f};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(rig.AnnouncedPosition(all[i]), options.startPosition + offsets[i]);
    EXPECT_TRUE(rig.FileHolds(all[i]));
  }
  EXPECT_EQ(rig.Released(), 6u);
}

TEST_P(WriteWorkerModes, LastFrameWithADryStreamIsWrittenWithoutWaiting) {
  LogCapture log;
  RigOptions options;
  options.asy = GetParam();
  options.streams = 2;
  WriteRig rig(options);
  const uint32_t a = rig.Queue(0, 0, 100, 0);
  const uint32_t b = rig.Queue(1, 100, 100, 0);
  const uint32_t c = rig.Queue(0, 200, 100, 1);  // stream 1 delivers nothing for frame 1
  ASSERT_EQ(rig.Run(2, &WriteRig::request_, 20000), KVX_OK);
  ExpectRequestEnded(rig);
  const auto& puts = rig.format().puts;
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(Users(puts[0]), (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(Users(puts[1]), (std::vector<uint32_t>{c}));
  EXPECT_TRUE(rig.FileHolds(c));
  EXPECT_EQ(rig.Released(), 3u);
}

TEST_P(WriteWorkerModes, PendingDataCrossingTheRingEndIsWrittenInTwoPieces) {
  LogCapture log;
  RigOptions options;
  options.asy = GetParam();
  options.size = 8192;  // below three IO reads: chunk = ChunkSize(2730, 512) = 2048
  options.ringPosition = 6144;
  WriteRig rig(options);
  const uint32_t user = rig.Queue(0, 6144, 4096, 0);  // 2048 bytes up to S, 2048 from 0
  ASSERT_EQ(rig.Run(1), KVX_OK);
  ExpectRequestEnded(rig);
  ASSERT_EQ(rig.io().writes.size(), 2u);
  EXPECT_EQ(rig.io().writes[0].ringOffset, 6144u);
  EXPECT_EQ(rig.io().writes[0].length, 2048u);
  EXPECT_EQ(rig.io().writes[0].position, options.startPosition);
  EXPECT_EQ(rig.io().writes[1].ringOffset, 0u);
  EXPECT_EQ(rig.io().writes[1].length, 2048u);
  EXPECT_EQ(rig.io().writes[1].position, options.startPosition + 2048);
  EXPECT_EQ(rig.AnnouncedPosition(user), options.startPosition);
  EXPECT_TRUE(rig.FileHolds(user));
  EXPECT_EQ(rig.Released(), 1u);
}

TEST_P(WriteWorkerModes, BufferAtRingStartIsReleasedOnceTheWriteAcrossTheEndIsDone) {
  LogCapture log;
  RigOptions options;
  options.asy = GetParam();
  options.size = 8192;  // chunk 2048
  options.ringPosition = 7168;
  WriteRig rig(options);
  const uint32_t a = rig.Queue(0, 7168, 1024, 0);  // ends exactly at the ring end
  const uint32_t b = rig.Queue(0, 0, 1024, 1);     // placed at ring offset 0
  ASSERT_EQ(rig.Run(2), KVX_OK);
  ExpectRequestEnded(rig);
  ASSERT_EQ(rig.io().writes.size(), 2u);
  EXPECT_EQ(rig.io().writes[0].ringOffset, 7168u);
  EXPECT_EQ(rig.io().writes[1].ringOffset, 0u);
  EXPECT_EQ(rig.ReleasedUsers(), (std::vector<uint32_t>{a, b}));
  EXPECT_EQ(rig.AnnouncedPosition(b), options.startPosition + 1024);
  EXPECT_TRUE(rig.FileHolds(b));
  EXPECT_EQ(rig.Queued(), 0u);
}

TEST_P(WriteWorkerModes, FlushPadsToTheGranuleWhileTheFilePositionMovesByTheData) {
  LogCapture log;
  RigOptions options;
  options.asy = GetParam();
  WriteRig rig(options);
  const uint32_t a = rig.Queue(0, 0, 100, 0);
  const uint32_t b = rig.Queue(0, 100, 100, 1);
  ASSERT_EQ(rig.Run(2), KVX_OK);
  ExpectRequestEnded(rig);
  // 200 bytes of pending data at the end of the request: one write of 512.
  ASSERT_EQ(rig.io().writes.size(), 1u);
  EXPECT_EQ(rig.io().writes[0].ringOffset, 0u);
  EXPECT_EQ(rig.io().writes[0].length, 512u);
  EXPECT_EQ(rig.io().position, options.startPosition + 512);
  EXPECT_EQ(rig.AnnouncedPosition(a), options.startPosition);
  EXPECT_EQ(rig.AnnouncedPosition(b), options.startPosition + 100);
  EXPECT_TRUE(rig.FileHolds(a));
  EXPECT_TRUE(rig.FileHolds(b));
  EXPECT_EQ(rig.Released(), 2u);
}

TEST_P(WriteWorkerModes, ZeroLengthBufferIsReleasedWithTheDataBeforeIt) {
  LogCapture log;
  RigOptions options;
  options.asy = GetParam();
  WriteRig rig(options);
  const uint32_t empty = rig.Queue(0, 0, 0, 0);  // at the ring position, nothing before it
  const uint32_t a = rig.Queue(0, 0, 1024, 1);
  ASSERT_EQ(rig.Run(2), KVX_OK);
  ExpectRequestEnded(rig);
  EXPECT_EQ(rig.ReleasedUsers(), (std::vector<uint32_t>{empty, a}));
  EXPECT_EQ(rig.fi().bufferCount.load(), 2u);
  // A frame without extent is not announced.
  ASSERT_EQ(rig.format().puts.size(), 1u);
  EXPECT_EQ(rig.format().puts[0].frame, 1u);
  EXPECT_TRUE(rig.FileHolds(a));
}

TEST_P(WriteWorkerModes, FrameOfExactlyOneRingSizeIsReleased) {
  LogCapture log;
  RigOptions options;
  options.asy = GetParam();
  options.size = 8192;
  WriteRig rig(options);
  uint32_t a = 0;
  uint32_t b = 0;
  // The producer places the second frame only in the space the first one
  // gives back.
  a = rig.Queue(0, 0, 8192, 0);
  rig.StartProducer([&b](WriteRig& r) {
    for (int i = 0; i < 20000 && r.Released() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (r.Released() != 0) b = r.Queue(0, 0, 1024, 1);
  });
  ASSERT_EQ(rig.Run(2, &WriteRig::request_, 20000), KVX_OK);
  rig.JoinProducer();
  ExpectRequestEnded(rig);
  EXPECT_EQ(rig.Released(), 2u);
  EXPECT_TRUE(rig.FileHolds(a));
  ASSERT_NE(b, 0u);
  EXPECT_TRUE(rig.FileHolds(b));
  EXPECT_EQ(rig.AnnouncedPosition(b), options.startPosition + 8192);
}

// An IO provider whose preferred size is 0 or below the granule still gets
// writes of at least G while the producer waits for ring space.
TEST_P(WriteWorkerModes, WritesMoveWhenThePreferredSizeIsBelowTheGranule) {
  for (uint32_t optReadSize : {0u, 100u}) {
    SCOPED_TRACE(optReadSize);
    LogCapture log;
    RigOptions options;
    options.asy = GetParam();
    options.size = 8192;
    options.optReadSize = optReadSize;
    WriteRig rig(options);
    constexpr uint32_t kFrames = 6;
    std::vector<uint32_t> users(kFrames);
    // Each frame takes half the ring; the third can only come once the
    // first has been written and given back.
    rig.StartProducer([&users](WriteRig& r) {
      for (uint32_t f = 0; f < kFrames; ++f) {
        for (int i = 0; i < 20000 && r.Queued() >= 2; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (r.Queued() >= 2) return;
        users[f] = r.Queue(0, (f % 2) * 4096, 4096, f);
      }
    });
    ASSERT_EQ(rig.Run(kFrames, &WriteRig::request_, 20000), KVX_OK);
    rig.JoinProducer();
    ExpectRequestEnded(rig);
    EXPECT_EQ(rig.Released(), kFrames);
    for (uint32_t u : users) EXPECT_TRUE(u != 0 && rig.FileHolds(u));
  }
}

TEST_P(WriteWorkerModes, FortiethBufferOfAFrameWaitsForTheNextFrame) {
  LogCapture log;
  RigOptions options;
  options.asy = GetParam();
  options.streams = 2;
  WriteRig rig(options);
  std::vector<uint32_t> stream0;
  for (uint32_t i = 0; i < 45; ++i) stream0.push_back(rig.Queue(0, i * 64, 64, 0));
  const uint32_t last = rig.Queue(1, 45 * 64, 64, 0);
  ASSERT_EQ(rig.Run(2), KVX_OK);
  ExpectRequestEnded(rig);
  const auto& puts = rig.format().puts;
  ASSERT_EQ(puts.size(), 2u);
  ASSERT_TRUE(puts[0].terminated);
  EXPECT_EQ(Users(puts[0]), std::vector<uint32_t>(stream0.begin(), stream0.begin() + 39));
  std::vector<uint32_t> rest(stream0.begin() + 39, stream0.end());
  rest.push_back(last);
  EXPECT_EQ(Users(puts[1]), rest);
  for (uint32_t u : stream0) EXPECT_TRUE(rig.FileHolds(u));
  EXPECT_TRUE(rig.FileHolds(last));
  EXPECT_EQ(rig.Released(), 46u);
}

// A normal write ring above 40 % of pending data closes the low-priority
// gate; a low-priority ring waits for it before its writes, opens it after
// 300 ms, and never closes it.
TEST(WriteWorkerLowPriority, FullNormalRingClosesTheGateAndLowPriorityRingsWaitForIt) {
  ASSERT_EQ(kvx::Initialize(), 0);
  platform::NamedEvent* gate = kvx::LowPrioEvent();
  ASSERT_NE(gate, nullptr);
  platform::NamedEventSet(gate);
  LogCapture log;
  {
    RigOptions options;  // S 16384
    WriteRig rig(options);
    const uint32_t user = rig.Queue(0, 0, 8000, 0);  // 48 % of the ring pending
    ASSERT_EQ(rig.Run(1), KVX_OK);
    EXPECT_TRUE(rig.FileHolds(user));
    EXPECT_FALSE(platform::NamedEventIsSet(gate));
  }
  {
    RigOptions options;
    options.flags = KVX_LOP;
    WriteRig rig(options);
    const uint32_t a = rig.Queue(0, 0, 8000, 0);
    const uint32_t b = rig.Queue(0, 8000, 8000, 1);
    ASSERT_EQ(rig.Run(2), KVX_OK);
    ExpectRequestEnded(rig);
    EXPECT_TRUE(rig.FileHolds(a));
    EXPECT_TRUE(rig.FileHolds(b));
    // The gate is shared by every process of the user: a normal ring of
    // another test may close it again meanwhile, so only the first wait is
    // certain.
    EXPECT_GE(log.Count(L"KVX: low prio access was blocked for 300 ms\n"), 1);
  }
  kvx::Shutdown();
}

INSTANTIATE_TEST_SUITE_P(SyncAndAsy, WriteWorkerModes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Asy") : std::string("Sync");
                         });

// ---------------------------------------------------------------------------
// Write failures
// ---------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  uint32_t objects;  // one stream, objects of objectSize bytes, one per frame
  uint32_t objectSize;
  uint32_t failingCall;  // index of the Write / WriteAsync call that fails
  uint32_t lostObject;   // the object whose bytes that call carried
  const std::wstring* message;
};

const FailureCase kFailureCases[] = {
    // Chunk 2048: each frame's object goes out in a write of its own.
    {"SecondChunk", 4, 2048, 1, 1, &kWriteFailure},
    {"FirstChunk", 3, 2048, 0, 0, &kWriteFailure},
    // 100 bytes are written by the flush alone.
    {"Flush", 1, 100, 0, 0, &kFlushFailure},
};

class WriteFailures : public ::testing::TestWithParam<std::tuple<FailureCase, bool>> {};

TEST_P(WriteFailures, SetLastErrorLeaveAHoleAndKeepLaterObjectsInPlace) {
  const FailureCase& c = std::get<0>(GetParam());
  LogCapture log;
  RigOptions options;
  options.asy = std::get<1>(GetParam());
  options.optReadSize = 2048;  // chunk 2048
  WriteRig rig(options);
  rig.io().failCalls.insert(c.failingCall);
  std::vector<uint32_t> users;
  for (uint32_t i = 0; i < c.objects; ++i) {
    users.push_back(rig.Queue(0, i * c.objectSize, c.objectSize, i));
  }
  rig.ExpectLost(users[c.lostObject]);
  ASSERT_EQ(rig.Run(c.objects), KVX_OK);
  ExpectRequestEnded(rig);

  EXPECT_EQ(rig.fi().lastError.load(), KVX_ERR_WRITE);
  EXPECT_EQ(log.Count(*c.message), 1);
  EXPECT_EQ(log.Count(kAsyTimeout), 0) << "a failed start must complete its slot";
  // The buffers go back as if written.
  EXPECT_EQ(rig.Released(), c.objects);
  EXPECT_EQ(rig.fi().bufferCount.load(), c.objects);
  for (uint32_t i = 0; i < c.objects; ++i) {
    SCOPED_TRACE(i);
    const int64_t announced = rig.AnnouncedPosition(users[i]);
    EXPECT_EQ(announced, options.startPosition + int64_t{i} * c.objectSize);
    if (i == c.lostObject) {
      EXPECT_TRUE(rig.FileHole(announced, c.objectSize));
    } else {
      EXPECT_TRUE(rig.FileHolds(users[i])) << "an object after the failure moved";
    }
  }
  // The IO position ends where a run without failure would leave it.
  EXPECT_EQ(rig.io().position,
            options.startPosition + int64_t(kvx::RoundUp(uint64_t{c.objects} * c.objectSize, 512)));
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteFailures,
                         ::testing::Combine(::testing::ValuesIn(kFailureCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<FailureCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Asy" : "Sync");
                         });

// ---------------------------------------------------------------------------
// A producer on its own thread against a model: random object sizes, one to
// three streams, a ring that wraps many times, fixed seeds.
// ---------------------------------------------------------------------------

class WriteWorkerRandom : public ::testing::TestWithParam<std::tuple<uint32_t, bool>> {};

TEST_P(WriteWorkerRandom, EveryObjectLandsWhereAnnouncedAndEveryBufferComesBack) {
  const uint32_t seed = std::get<0>(GetParam());
  LogCapture log;
  RigOptions options;
  options.asy = std::get<1>(GetParam());
  options.size = 32768;  // chunk 4096
  options.streams = 1 + seed % 3;
  options.ringPosition = (seed * 5 % 64) * 512;
  WriteRig rig(options);
  constexpr uint32_t kFrames = 150;

  std::mt19937 random(seed);
  // The produced frames (users in ring order) and their ring layout.
  std::vector<std::vector<Planned>> plan(kFrames);
  for (uint32_t f = 0; f < kFrames; ++f) {
    for (uint32_t s = 0; s < options.streams; ++s) {
      const uint32_t n = s + 1 == options.streams ? 1 : static_cast<uint32_t>(1 + random() % 3);
      for (uint32_t i = 0; i < n; ++i)
        plan[f].push_back({s, 0, static_cast<uint32_t>(1 + random() % 700), f});
    }
  }
  std::vector<std::vector<uint32_t>> produced(kFrames);
  std::map<uint32_t, uint64_t> startOfUser;  // virtual ring offset
  std::mutex producedMu;
  rig.StartProducer([&](WriteRig& r) {
    uint64_t head = options.ringPosition;
    uint32_t nextUser = 1;
    for (uint32_t f = 0; f < kFrames; ++f) {
      uint32_t total = 0;
      for (Planned& p : plan[f]) total += p.length;
      // Wait for the ring space behind the oldest buffer not given back.
      for (int spin = 0;; ++spin) {
        uint32_t oldest = 0;
        uint64_t used = 0;
        if (r.OldestQueued(&oldest)) {
          std::lock_guard<std::mutex> lock(producedMu);
          used = head - startOfUser.at(oldest);
        }
        if (used + total <= options.size) break;
        if (spin > 200000) return;  // the worker is stuck; the watchdog reports it
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      std::vector<Planned> frame = plan[f];
      uint64_t at = head;
      for (Planned& p : frame) {
        p.ringOffset = static_cast<uint32_t>(at % options.size);
        at += p.length;
      }
      {
        // The rig hands out user values in order, from 1.
        std::lock_guard<std::mutex> lock(producedMu);
        uint64_t v = head;
        for (const Planned& p : frame) {
          startOfUser[nextUser++] = v;
          v += p.length;
        }
      }
      produced[f] = r.Queue(frame);
      head = at;
      if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_EQ(rig.Run(kFrames, &WriteRig::request_, 60000), KVX_OK);
  rig.JoinProducer();
  ExpectRequestEnded(rig);
  ExpectWriteMode(rig, options.asy);

  const auto& puts = rig.format().puts;
  ASSERT_EQ(puts.size(), kFrames);
  int64_t position = options.startPosition;
  uint32_t total = 0;
  for (uint32_t f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(puts[f].frame, f);
    ASSERT_EQ(Users(puts[f]), produced[f]);
    for (const ObjectEntry& e : puts[f].objects) {
      EXPECT_EQ(kvx::JoinPosition(e.positionLow, e.positionHigh), position);
      EXPECT_TRUE(rig.FileHolds(e.user));
      position += e.length;
      ++total;
    }
  }
  EXPECT_EQ(rig.Released(), total);
  EXPECT_EQ(rig.fi().bufferCount.load(), total);
  EXPECT_EQ(rig.fi().lastError.load(), 0);
  EXPECT_EQ(rig.io().position, kvx::RoundUp(position, 512));
}

INSTANTIATE_TEST_SUITE_P(Seeds, WriteWorkerRandom,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 4u, 5u, 6u),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<uint32_t, bool>>& info) {
                           return "Seed" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "Asy" : "Sync");
                         });

}  // namespace
}  // namespace wrtest
