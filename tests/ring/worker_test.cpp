// The read worker on a file instance filled by hand, with fake providers and
// a consumer thread that checks every buffer's bytes against the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>

#include "korvex/korvex/core/common.h"
#include "korvex/korvex/core/lifecycle.h"
#include "korvex/korvex/core/locks.h"
#include "korvex/korvex/core/lowprio.h"
#include "korvex/korvex/files/fileinst.h"
#include "korvex/korvex/files/handles.h"
#include "korvex/korvex/multi/moi.h"
#include "korvex/korvex/ring/asy.h"
#include "korvex/korvex/ring/fill_display.h"
#include "korvex/korvex/ring/ring.h"
#include "pellax.h"
#include "ring/fakes.h"

namespace {

using namespace kvx;

// Messages of module 2, collected through the diagnostics sink.
struct Log {
  // Sink runs on whichever thread logs, the worker's included, so Sink and Count both take this
  // lock before they touch lines.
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

// Fills the file from a xorshift generator, so equal arguments give equal bytes. A state of zero
// would stay zero for the whole file, which the `| 1` rules out; it also makes an even seed and
// the next odd one, such as 2 and 3, produce the same contents.
std::vector<uint8_t> MakeFile(size_t size, uint32_t seed) {
  std::vector<uint8_t> file(size);
  uint32_t x = seed | 1;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    file[i] = static_cast<uint8_t>(x);
  }
  return file;
}

// Frames of `streams` objects each, one after another in the file with small
// gaps; the objects of odd frames are listed in reverse file order.
std::vector<std::vector<fake::Object>> MakeFrames(uint32_t count, uint32_t streams,
                                                  uint32_t minLength, uint32_t maxLength,
                                                  int64_t start, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<fake::Object>> frames(count);
  int64_t position = start;
  for (uint32_t f = 0; f < count; ++f) {
    for (uint32_t s = 0; s < streams; ++s) {
      // The range includes both ends: for 300 and 4096 the remainder is 0 .. 3796, giving lengths
      // 300 .. 4096. The gap drawn below is 0 .. 299 bytes, so neighbours can touch but do not
      // overlap.
      const uint32_t length = minLength + rng() % (maxLength - minLength + 1);
      position += rng() % 300;
      frames[f].push_back(fake::Object{static_cast<int32_t>(s), position, length});
      position += length;
    }
    // In an odd frame front() is therefore the object that lies furthest back in the file.
    // FileWithFrames and the byte-count limits of the resident-span test depend on this.
    if (f % 2 == 1) std::reverse(frames[f].begin(), frames[f].end());
  }
  return frames;
}

// One buffer as the consumer saw it. bytesMatch is worked out when the buffer is taken, because
// the ring bytes may be overwritten once it has been released.
struct Received {
  uint32_t stream;
  BufferDesc desc;
  bool bytesMatch;
};

class ReadWorkerTest : public ::testing::Test {
 protected:
  // Index into FIArr. ReadWorker takes the number, which is one higher, while AsyOutstanding takes
  // the index itself.
  static constexpr uint32_t kIndex = 950;
  static constexpr uint32_t kNumber = kIndex + 1;

  // The fakes reach their state through global pointers, so these must point at this fixture
  // before a provider is called. One test also runs TearDown and SetUp itself between its cases;
  // the three state objects keep their contents across that.
  void SetUp() override {
    fake::io = &ioState;
    fake::format = &formatState;
    fake::com = &comState;
    ioProvider = fake::MakeIo(true);
    formatProvider = fake::MakeFormat();
    comProvider = fake::MakeCom();
    Pellax_SetLevel(kLogModule, 7);
    Pellax_SetSink(&Log::Sink, &log);
  }
  void TearDown() override {
    // The sink holds a pointer to log, a member of this fixture, so it is detached before the
    // fixture goes away.
    Pellax_SetSink(nullptr, nullptr);
    Pellax_SetLevel(kLogModule, 1);
    // The completer is stopped and the reads held back are released while the ring memory still
    // exists. The FIArr entry outlives the fixture, so it is then closed and its resident span
    // emptied; otherwise the next test could be offered data in memory that has been freed.
    ioState.StopThread();
    ioState.ReleaseNever();
    AsyOutstanding(kIndex);
    FileInstance& f = FIArr[kIndex];
    f.open.store(0);
    f.inUse = 0;
    f.residentLength = 0;
  }

  // A ring of ringSize bytes over the fake providers; async: the IO
  // provider's ReadAsync is used.
  void Build(uint32_t ringSize, uint32_t ioBoundary, uint32_t optReadSize, bool async, bool nowrap,
             fake::AsyncMode mode = fake::AsyncMode::kInline) {
    ioState.ioBoundary = ioBoundary;
    ioState.memBoundary = std::min<uint32_t>(ioBoundary, 4096);
    ioState.optReadSize = optReadSize;
    ioState.mode = mode;
    // These two modes complete reads on a thread of the fake's, which has to run before a request
    // waits for its first completion.
    if (mode == fake::AsyncMode::kInOrder || mode == fake::AsyncMode::kOutOfOrder) {
      ioState.StartThread();
    }
    FileInstance& f = FIArr[kIndex];
    f.inUse = 1;
    f.abortRequest.store(0);
    f.dropRequest.store(0);
    f.flags = KVX_RD | (async ? KVX_ASY : 0);
    f.ringGranule = ioBoundary;
    f.memBoundary = ioState.memBoundary;
    f.ioProvider = &ioProvider;
    f.formatProvider = &formatProvider;
    f.comProvider = &comProvider;
    f.ioInstance = 1;
    f.formatInstance = 7;
    fake::IoGetInfo(1, &f.ioInfo);
    fake::FormatGetInfo(7, &f.formatInfo);
    // Com instances are the stream index plus one, and 0 marks a stream the format does not have.
    // The consumer uses the same s + 1 when it takes and releases buffers.
    for (uint32_t i = 0; i < KVX_MAX_STREAMS; ++i) {
      f.comInstance[i] = i < f.formatInfo.streamCount ? i + 1 : 0;
      comState.queues[i].ringSize = ringSize;
    }
    // One and a half objects, rounded up to the IO boundary. An objectSize of 4096 gives 6144,
    // already a multiple of 512; with a boundary of 4096 it would become 8192.
    f.nowrapExtra =
        nowrap ? (f.formatInfo.objectSize * 3 / 2 + ioBoundary - 1) / ioBoundary * ioBoundary : 0;
    // The 0xEE fill makes ring bytes that were never read differ from file data in nearly all
    // positions. Aligning the base to 4096 below uses up at most 4095 of the 8192 spare bytes, so
    // ring and no-wrap area still fit.
    memory.assign(ringSize + f.nowrapExtra + 8192, 0xEE);
    const uintptr_t base = (reinterpret_cast<uintptr_t>(memory.data()) + 4095) & ~uintptr_t{4095};
    ring = reinterpret_cast<uint8_t*>(base);
    f.memInfo = MemInfo{ring, ringSize, ioState.memBoundary};
    // An empty resident span makes the first request read from the file instead of trusting what
    // the entry held before.
    f.residentOffset = f.residentLength = 0;
    f.residentPos = 0;
    f.bufferCount.store(0);
    f.lastError.store(0);
    f.fillState.store(0);
    f.droppedTotal.store(0);
    f.droppedRequest.store(0);
    f.open.store(1);
  }

  // Finds the object a descriptor stands for and compares the ring bytes with the file. A
  // descriptor that names no object, or has the wrong stream, length or offset, counts as a
  // mismatch, and these checks come before the ring is read.
  bool Matches(uint32_t stream, const BufferDesc& d) {
    const FileInstance& f = FIArr[kIndex];
    // user carries frame * 64 + object index: 1602 is object 2 of frame 25. A frame can therefore
    // have at most 64 objects before its values run into those of the next.
    const uint32_t frame = d.user / 64;
    const uint32_t k = d.user % 64;
    if (frame >= formatState.frames.size() || k >= formatState.frames[frame].size()) return false;
    const fake::Object& o = formatState.frames[frame][k];
    if (static_cast<uint32_t>(o.stream) != stream || o.length != d.length) return false;
    if (d.ringOffset >= f.memInfo.size) return false;
    // With a no-wrap area, the bytes behind the ring end are expected there in one piece; with
    // nowrapExtra 0, the object continues at the ring start.
    const std::vector<uint8_t> bytes = fake::BufferBytes(ring, f.memInfo.size, f.nowrapExtra, d);
    return std::equal(bytes.begin(), bytes.end(), ioState.file.begin() + o.position);
  }

  // Runs ReadWorker on a thread of its own while this thread consumes,
  // keeping up to `hold` buffers per stream before releasing the oldest.
  // Calls onBuffer after each buffer taken.
  // With keep, the buffers still held at the end stay with the consumer
  // (held[s] of them per stream, counted on from there by the next run).
  int32_t RunAndConsume(const fake::Request& request, uint32_t count, uint32_t hold = 0,
                        const std::function<void(size_t)>& onBuffer = nullptr,
                        bool continuing = false, bool keep = false, uint32_t* delivered = nullptr) {
    std::atomic<bool> finished{false};
    // A value no test expects, so a result that was never set shows up as a failure.
    int32_t result = 99;
    std::thread worker([&] {
      result = ReadWorker(kNumber, &request, count, continuing, delivered);
      finished = true;
    });
    const uint32_t streams = formatState.streamCount;
    // resize leaves existing entries alone, so after a run with keep the counts carry on; streams
    // not seen before start at 0.
    held.resize(streams, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      bool took = false;
      for (uint32_t s = 0; s < streams; ++s) {
        BufferDesc d;
        // held[s] is the position in the queue behind the buffers already taken but not yet
        // released, so the same buffer is not received twice.
        if (fake::ComGetBuffer(s + 1, held[s], &d) == 0) {
          // The comparison comes before the release, since a released buffer gives its room back
          // to the worker.
          received.push_back(Received{s, d, Matches(s, d)});
          took = true;
          // With hold 0 a buffer is released as soon as it has been checked. With hold 3 the
          // fourth one taken releases the oldest and three stay held. A hold of 1000 releases none
          // in the tests that use it.
          if (++held[s] > hold) {
            fake::ComReleaseBuffer(s + 1);
            --held[s];
          }
          if (onBuffer) onBuffer(received.size());
        }
      }
      if (!took) {
        if (finished) break;
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "the worker did not finish";
          // The abort request lets a stuck worker return so that it can be joined; destroying a
          // thread that is still joinable would end the whole test program.
          FIArr[kIndex].abortRequest.store(1);
          worker.join();
          return result;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    worker.join();
    if (keep) return result;
    for (uint32_t s = 0; s < streams; ++s) {
      // Releases until the queue reports that nothing is left, so the next run starts with empty
      // queues and held counts of 0.
      while (fake::ComReleaseBuffer(s + 1) == 0) {
      }
      held[s] = 0;
    }
    return result;
  }

  size_t Mismatches() const {
    return std::count_if(received.begin(), received.end(),
                         [](const Received& r) { return !r.bytesMatch; });
  }
  size_t Straddling() const {
    const uint32_t size = FIArr[kIndex].memInfo.size;
    // The sum is taken in 64 bits so that it cannot wrap. In a 20480-byte ring, offset 18000 with
    // length 4000 reaches 22000 and counts; an object that ends exactly at 20480 does not.
    return std::count_if(received.begin(), received.end(), [size](const Received& r) {
      return static_cast<uint64_t>(r.desc.ringOffset) + r.desc.length > size;
    });
  }
  // One entry per object of frames first .. first + count - 1, in order.
  std::vector<uint32_t> ExpectedUsers(uint32_t first, uint32_t count) const {
    // Sorted here and in ReceivedUsers because the consumer polls the streams in turn, so the
    // order of arrival says nothing across streams. Duplicates are kept, so a buffer handed twice
    // makes the comparison fail.
    std::vector<uint32_t> users;
    for (uint32_t f = first; f < first + count; ++f) {
      for (uint32_t k = 0; k < formatState.frames[f].size(); ++k) users.push_back(f * 64 + k);
    }
    std::sort(users.begin(), users.end());
    return users;
  }
  std::vector<uint32_t> ReceivedUsers() const {
    std::vector<uint32_t> users;
    for (const Received& r : received) users.push_back(r.desc.user);
    std::sort(users.begin(), users.end());
    return users;
  }

  void FileWithFrames(uint32_t frames, uint32_t minLength, uint32_t maxLength, uint32_t seed) {
    formatState.frames = MakeFrames(frames, formatState.streamCount, minLength, maxLength, 0, seed);
    // The tests use even frame counts, so the last frame has an odd index and front() is its
    // rearmost object. The 16384 bytes from its start cover the longest object, 4096, and leave
    // room for reading ahead.
    const fake::Object& last = formatState.frames.back().front();
    ioState.file = MakeFile(static_cast<size_t>(last.position) + 16384, seed);
  }

  fake::IoState ioState;
  fake::FormatState formatState;
  fake::ComState comState;
  IoProvider ioProvider;
  FormatProvider formatProvider;
  ComProvider comProvider;
  // Owns the ring's storage. ring points at the first 4096-byte boundary inside it and is set anew
  // by each Build, which refills this vector.
  std::vector<uint8_t> memory;
  uint8_t* ring = nullptr;
  std::vector<Received> received;
  std::vector<uint32_t> held;  // buffers the consumer holds per stream
  Log log;
};

// One ring configuration. hold is the number of buffers per stream the consumer keeps before it
// releases the oldest, which leaves the worker less room.
struct DeliveryCase {
  const char* name;
  uint32_t ringSize;
  uint32_t ioBoundary;
  uint32_t optReadSize;
  bool async;
  fake::AsyncMode mode;
  bool nowrap;
  uint32_t hold;
};

class DeliveryTest : public ReadWorkerTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(DeliveryTest, EveryBufferHoldsTheObjectsBytes) {
  const DeliveryCase& c = GetParam();
  // 240 objects of at least 300 bytes make 72000 bytes or more, so the rings of up to 65536 bytes
  // have to be reused within the request.
  FileWithFrames(120, 300, 4096, 7);
  Build(c.ringSize, c.ioBoundary, c.optReadSize, c.async, c.nowrap, c.mode);
  const fake::Request request{0};
  EXPECT_EQ(RunAndConsume(request, 120, c.hold), 0);
  EXPECT_EQ(ReceivedUsers(), ExpectedUsers(0, 120));
  EXPECT_EQ(Mismatches(), 0u);
  EXPECT_EQ(ioState.violations.load(), 0u);
  EXPECT_EQ(FIArr[kIndex].fillState.load(), kFillDone);
  // 120 frames with one object for each of two streams.
  EXPECT_EQ(FIArr[kIndex].bufferCount.load(), 240u);
  EXPECT_EQ(FIArr[kIndex].lastError.load(), 0);
  // Guards against a case that passes without testing anything: if no object crossed the ring end,
  // the no-wrap area would not have been used.
  if (c.nowrap) {
    EXPECT_GT(Straddling(), 0u) << "no object crossed the ring end";
    EXPECT_GT(log.Count(L"no wrap data"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rings, DeliveryTest,
    ::testing::Values(
        DeliveryCase{"SyncMinimum", 12288, 512, 65536, false, fake::AsyncMode::kInline, false, 0},
        DeliveryCase{"SyncJustAboveMinimum", 12800, 512, 65536, false, fake::AsyncMode::kInline,
                     false, 0},
        DeliveryCase{"Sync64k", 65536, 512, 16384, false, fake::AsyncMode::kInline, false, 0},
        DeliveryCase{"Sync1M", 1 << 20, 4096, 65536, false, fake::AsyncMode::kInline, false, 0},
        DeliveryCase{"SyncHolding", 65536, 512, 8192, false, fake::AsyncMode::kInline, false, 3},
        DeliveryCase{"OptReadBelowGranule", 65536, 4096, 1000, false, fake::AsyncMode::kInline,
                     false, 0},
        DeliveryCase{"SyncNowrap", 20480, 512, 4096, false, fake::AsyncMode::kInline, true, 0},
        DeliveryCase{"AsyncInline", 65536, 512, 4096, true, fake::AsyncMode::kInline, false, 0},
        DeliveryCase{"AsyncInOrder", 65536, 512, 2048, true, fake::AsyncMode::kInOrder, false, 0},
        DeliveryCase{"AsyncOutOfOrder", 65536, 512, 2048, true, fake::AsyncMode::kOutOfOrder, false,
                     1},
        DeliveryCase{"AsyncOutOfOrderMinimum", 12288, 512, 65536, true,
                     fake::AsyncMode::kOutOfOrder, false, 0},
        DeliveryCase{"AsyncNowrap", 20480, 512, 4096, true, fake::AsyncMode::kOutOfOrder, true, 0}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return info.param.name; });

TEST_F(ReadWorkerTest, RefusesBadArguments) {
  fake::Request request{0};
  EXPECT_EQ(ReadWorker(0, &request, 1, false, nullptr), KVX_ERR_RANGE);
  EXPECT_EQ(ReadWorker(1001, &request, 1, false, nullptr), KVX_ERR_RANGE);
  // The number is valid here, so the refusal comes from the closed entry and not from the range
  // check.
  FIArr[kIndex].open.store(0);
  EXPECT_EQ(ReadWorker(kNumber, &request, 1, false, nullptr), KVX_ERR_NOT_OPEN);
  FileWithFrames(4, 300, 1000, 1);
  Build(65536, 512, 4096, false, false);
  // Starts at a value other than 0 to show that a request of no frames still writes the count. The
  // format provider must not be asked for such a request either.
  uint32_t delivered = 5;
  EXPECT_EQ(ReadWorker(kNumber, &request, 0, false, &delivered), 0);
  EXPECT_EQ(delivered, 0u);
  EXPECT_EQ(formatState.calls.load(), 0u);
}

TEST_F(ReadWorkerTest, ResidentSpanServesTheNextRequestWithoutReadingAgain) {
  FileWithFrames(60, 300, 4096, 3);
  // 40 frames hold 80 objects of at most 4096 bytes with gaps below 300, under 352000 bytes in
  // all. The first request thus fits in the 1 MiB ring without overwriting its own start.
  Build(1 << 20, 512, 16384, false, false);
  EXPECT_EQ(RunAndConsume(fake::Request{0}, 40), 0);
  const uint64_t firstBytes = ioState.bytesRead.load();
  // Frame 39 is odd, so front() is its last object in the file. Adding 4096 gives an upper limit
  // for its end, whatever its length.
  const int64_t firstEnd = formatState.frames[39].front().position + 4096;
  received.clear();
  ioState.bytesRead = 0;

  EXPECT_EQ(RunAndConsume(fake::Request{20}, 40), 0);
  EXPECT_EQ(ReceivedUsers(), ExpectedUsers(20, 40));
  EXPECT_EQ(Mismatches(), 0u);
  // Frames 20 .. 39 came from the ring: only what lies behind the first
  // request's data was read.
  const int64_t needed = formatState.frames[59].front().position + 4096 - firstEnd;
  // The allowance of 16384 is one optReadSize, for a last read that goes past the data needed.
  EXPECT_LE(ioState.bytesRead.load(), static_cast<uint64_t>(needed) + 16384);
  EXPECT_LT(ioState.bytesRead.load(), firstBytes);
}

TEST_F(ReadWorkerTest, ObjectAcrossTheRingEndOfAReusedSpanIsContiguous) {
  // The first request ends exactly at the ring end, so its last read appends
  // no no-wrap bytes; the second begins inside the resident span and hands an
  // object that crosses the ring end, whose bytes behind the end the worker
  // did not read there.
  formatState.streamCount = 1;
  // Frame 3 ends at 12000 + 4384 = 16384, the ring size. Frame 4 starts inside it at 16000 and
  // runs to 20000, so 384 bytes lie before the ring end and 3616 behind it.
  formatState.frames = {{{0, 0, 4000}},     {{0, 4000, 4000}},  {{0, 8000, 4000}},
                        {{0, 12000, 4384}}, {{0, 16000, 4000}}, {{0, 20000, 4000}}};
  ioState.file = MakeFile(40000, 21);
  Build(16384, 512, 4096, false, true);
  ASSERT_EQ(FIArr[kIndex].nowrapExtra, 6144u);
  EXPECT_EQ(RunAndConsume(fake::Request{0}, 4), 0);
  EXPECT_EQ(Mismatches(), 0u);
  // Shows that the first request really left the no-wrap area unfilled; without that the second
  // request would prove nothing.
  EXPECT_EQ(log.Count(L"no wrap data"), 0u);
  received.clear();
  EXPECT_EQ(RunAndConsume(fake::Request{3}, 3), 0);
  EXPECT_EQ(ReceivedUsers(), ExpectedUsers(3, 3));
  // Only frame 4 crosses. Frame 5 starts at 20000, which is ring offset 3616, and ends at 7616.
  ASSERT_EQ(Straddling(), 1u);
  EXPECT_EQ(Mismatches(), 0u);
}

TEST_F(ReadWorkerTest, ObjectsAcrossTheRingEndWrapWithoutNowrapArea) {
  FileWithFrames(80, 300, 4096, 5);
  Build(20480, 512, 4096, false, false);
  EXPECT_EQ(RunAndConsume(fake::Request{0}, 80), 0);
  EXPECT_GT(Straddling(), 0u);
  EXPECT_EQ(Mismatches(), 0u);
}

TEST_F(ReadWorkerTest, DroppedFramesRepeatTheLastDeliveredFrame) {
  FileWithFrames(200, 300, 4096, 9);
  Build(1 << 18, 512, 65536, false, false);
  // taken counts buffers over both streams, so the drops are asked for after about 10 and 60
  // frames, far enough apart to be separate events.
  auto drop = [this](size_t taken) {
    if (taken == 20 || taken == 120) FIArr[kIndex].dropRequest.store(1);
  };
  EXPECT_EQ(RunAndConsume(fake::Request{0}, 200, 0, drop), 0);
  const FileInstance& f = FIArr[kIndex];
  EXPECT_GT(f.droppedRequest.load(), 0u);
  EXPECT_EQ(f.droppedTotal.load(), f.droppedRequest.load());
  EXPECT_EQ(Mismatches(), 0u);
  EXPECT_GT(log.Count(L"KVX: dropping frame"), 0u);

  // Walk the hand-off order: every frame gets one set of buffers, either its
  // own (tag of the frame) or the last delivered frame's again (that frame's
  // tag + the dropped frame's index).
  uint32_t frame = 0;
  uint32_t repeatedSets = 0;
  size_t i = 0;
  // The fake's own record of the hand-off. received is no use for this walk, since it is ordered
  // by when the consumer polled each stream.
  const auto& handed = comState.log;
  while (i < handed.size()) {
    const BufferDesc& d = handed[i].second;
    const uint32_t source = d.user / 64;
    // The size comes from the source frame, because a repeated set has as many buffers as the
    // frame it repeats.
    const size_t objects = formatState.frames[source].size();
    ASSERT_LE(i + objects, handed.size());
    // If frame 12 is dropped after frame 11 was delivered, its set has user values of frame 11 and
    // the tag TagOf(11) + 12. The frame counter moves on by one for both kinds of set, so it ends
    // at 200 only if no frame was left out.
    if (d.tag == fake::TagOf(source)) {
      EXPECT_EQ(source, frame);
    } else {
      EXPECT_EQ(d.tag, fake::TagOf(source) + frame);
      EXPECT_LT(source, frame);
      ++repeatedSets;
    }
    for (size_t k = 0; k < objects; ++k) EXPECT_EQ(handed[i + k].second.user / 64, source);
    i += objects;
    ++frame;
  }
  EXPECT_EQ(repeatedSets, f.droppedRequest.load());
  EXPECT_EQ(frame, 200u);
}

// Frames of three 4096-byte objects, one after another, in a 64 KiB ring that
// holds about five of them. The consumer asks for a drop after every fifth
// frame it takes, or keeps a drop asked for all the time (a consumer that is
// always behind): every frame still gets one set of buffers whose bytes are
// the file's, and the request neither stalls nor ends early.
TEST_F(ReadWorkerTest, DropsOnFramesOfSeveralObjectsHandEveryFrame) {
  struct Case {
    const char* name;
    bool async;
    fake::AsyncMode mode;
    bool alwaysBehind;
  };
  for (const Case c :
       {Case{"sync, always behind", false, fake::AsyncMode::kInline, true},
        Case{"async inline, always behind", true, fake::AsyncMode::kInline, true},
        Case{"async in order, every fifth frame", true, fake::AsyncMode::kInOrder, false}}) {
    SCOPED_TRACE(c.name);
    constexpr uint32_t kFrames = 300;
    constexpr uint32_t kObject = 4096;
    formatState.streamCount = 3;
    formatState.frames.assign(kFrames, {});
    for (uint32_t f = 0; f < kFrames; ++f) {
      for (int32_t s = 0; s < 3; ++s) {
        // Frame 2, stream 1 starts at 64 + 7 * 4096 = 28736. The offset of 64 keeps objects off
        // the 4096-byte grid, and the IO boundary of 1 used below lets reads start at such
        // positions.
        const int64_t position = 64 + (static_cast<int64_t>(f) * 3 + s) * kObject;
        formatState.frames[f].push_back(fake::Object{s, position, kObject});
      }
    }
    ioState.file = MakeFile(64 + static_cast<size_t>(kFrames) * 3 * kObject, 21);
    ioState.stopping = false;  // TearDown stopped the completer of the case before
    Build(65536, 1, 1 << 20, c.async, false, c.mode);
    // SetUp does not clear the fake's log or received, so what the case before left there has to
    // go, or the counts below would include it.
    comState.log.clear();
    received.clear();
    std::atomic<bool> running{true};
    std::thread behind([&] {
      // The worker may take up a drop request at any time, so this thread keeps setting it again
      // for as long as the request runs.
      while (c.alwaysBehind && running) {
        FIArr[kIndex].dropRequest.store(1);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
    auto drop = [&c](size_t taken) {
      // Three buffers to a frame, so 15 buffers are five frames.
      if (!c.alwaysBehind && taken % 15 == 0) FIArr[kIndex].dropRequest.store(1);
    };
    EXPECT_EQ(RunAndConsume(fake::Request{0}, kFrames, 0, drop), 0);
    running = false;
    behind.join();
    const FileInstance& f = FIArr[kIndex];
    EXPECT_EQ(f.lastError.load(), 0);
    EXPECT_GT(f.droppedRequest.load(), 0u);
    EXPECT_EQ(Mismatches(), 0u) << "a buffer pointed at bytes that were not the object's";

    // One set of three buffers per frame, in order: the frame's own or the
    // last delivered frame's again.
    ASSERT_EQ(comState.log.size(), kFrames * 3u);
    uint32_t repeated = 0;
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
      const uint32_t source = comState.log[frame * 3].second.user / 64;
      for (uint32_t k = 0; k < 3; ++k) {
        const BufferDesc& d = comState.log[frame * 3 + k].second;
        ASSERT_EQ(d.user, source * 64 + k) << "frame " << frame;
        // A frame's own set has its plain tag; a repeated one has the source's tag plus the index
        // of the dropped frame. The assertion stops at the first wrong frame, as later ones would
        // only repeat the failure.
        ASSERT_EQ(d.tag, fake::TagOf(source) + (source == frame ? 0 : frame)) << "frame " << frame;
      }
      if (source != frame) ++repeated;
    }
    EXPECT_EQ(repeated, f.droppedRequest.load());
    // Renews the sink, providers and file instance for the next case. Ending on SetUp leaves the
    // TearDown that the framework runs after the test with something to undo.
    TearDown();
    SetUp();
  }
}

TEST_F(ReadWorkerTest, AbortDuringARefusedBufferEndsTheRequest) {
  FileWithFrames(10, 300, 4096, 2);
  Build(65536, 512, 4096, false, false);
  // The worker gets no consumer here: no buffer is accepted, so there is nothing to take.
  comState.refuseAll = 1;
  const fake::Request request{0};
  int32_t result = 99;
  std::thread worker([&] { result = ReadWorker(kNumber, &request, 10, false, nullptr); });
  // The abort must come while the worker is stuck on the refused buffer; set earlier, it could end
  // the request before a buffer was offered.
  while (FIArr[kIndex].fillState.load() != kFillRefused) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  FIArr[kIndex].abortRequest.store(1);
  worker.join();
  // An aborted request still returns 0, and the refusal is seen in the log and the fill state
  // instead.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(log.Count(L"KVX: AddBuffer failed, data lost!"), 1u);
  EXPECT_EQ(comState.added.load(), 0u);
  EXPECT_EQ(FIArr[kIndex].fillState.load(), kFillDone);
}

TEST_F(ReadWorkerTest, AsyncReadsThatNeverCompleteFailTheRequest) {
  FileWithFrames(20, 300, 4096, 4);
  Build(65536, 512, 4096, true, false, fake::AsyncMode::kNever);
  // The worker's result is 0 even though the reads failed; the failure is reported through
  // lastError.
  EXPECT_EQ(RunAndConsume(fake::Request{0}, 20), 0);
  EXPECT_EQ(FIArr[kIndex].lastError.load(), KVX_ERR_READ);
  EXPECT_TRUE(received.empty()) << "data never read was handed out";
  EXPECT_GE(log.Count(L"KVX: AsyCheck4Finished wait timeout!!"), 1u);
  // An empty span keeps a later request from using ring bytes that no read has filled.
  EXPECT_EQ(FIArr[kIndex].residentLength, 0u);
  // The ring memory and the events stay reserved until the provider
  // completes the reads.
  EXPECT_EQ(AsyOutstanding(kIndex), ioState.neverCompleted.load());
  ioState.ReleaseNever();
  EXPECT_EQ(AsyOutstanding(kIndex), 0u);
}

TEST_F(ReadWorkerTest, RequestWaitsForItsLastFrameToBecomeAvailable) {
  FileWithFrames(30, 300, 4096, 6);
  Build(1 << 20, 512, 16384, false, false);
  // Frames 25 .. 29 are withheld at first, so the worker has to ask again instead of ending the
  // request after 25 frames.
  formatState.available = 25;
  // The last frames come once the worker has been told they are not there yet.
  std::thread later([this] {
    // Waiting for the first refusal makes sure the worker has met the missing frames before they
    // appear.
    while (formatState.notAvailable.load() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    formatState.available = 0xFFFFFFFFu;
  });
  EXPECT_EQ(RunAndConsume(fake::Request{0}, 30), 0);
  later.join();
  EXPECT_EQ(ReceivedUsers(), ExpectedUsers(0, 30));
  EXPECT_EQ(Mismatches(), 0u);
}

TEST_F(ReadWorkerTest, EmptyFramesAndUnknownStreamsArePassedOver) {
  FileWithFrames(20, 300, 4096, 8);
  formatState.frames[5].clear();
  // Two objects follow the frame's own two, with stream numbers above and below the valid range.
  // They get indexes 2 and 3, so their user values would be 9 * 64 + 2 = 578 and 579.
  formatState.frames[9].push_back(fake::Object{7, formatState.frames[9][0].position, 100});
  formatState.frames[9].push_back(fake::Object{-3, formatState.frames[9][0].position, 100});
  Build(65536, 512, 8192, false, false);
  EXPECT_EQ(RunAndConsume(fake::Request{0}, 20), 0);
  std::vector<uint32_t> expected = ExpectedUsers(0, 20);
  // ExpectedUsers lists all objects of a frame, including the two that must not be delivered, so
  // 578 and 579 are taken out again. The empty frame 5 adds no entries.
  expected.erase(std::remove_if(expected.begin(), expected.end(),
                                [](uint32_t u) { return u / 64 == 9 && u % 64 >= 2; }),
                 expected.end());
  EXPECT_EQ(ReceivedUsers(), expected);
  EXPECT_EQ(Mismatches(), 0u);
  EXPECT_EQ(log.Count(L"object skipped"), 2u);
}

TEST_F(ReadWorkerTest, FormatErrorEndsTheRequestAfterTheFramesBeforeIt) {
  FileWithFrames(20, 300, 4096, 10);
  formatState.failFrame = 12;
  Build(1 << 20, 512, 16384, false, false);
  uint32_t delivered = 0;
  const fake::Request request{0};
  // Called on the test thread with no consumer. The 24 buffers before the failing frame need under
  // 106000 bytes, so the worker does not have to wait for room in the 1 MiB ring.
  EXPECT_EQ(ReadWorker(kNumber, &request, 20, false, &delivered), 0);
  EXPECT_EQ(delivered, 12u);
  EXPECT_EQ(comState.added.load(), 24u);
  EXPECT_EQ(log.Count(L"read error!"), 1u);
}

TEST_F(ReadWorkerTest, ReadFailureHandsOnlyFramesBeforeIt) {
  FileWithFrames(40, 300, 4096, 12);
  // Frame 25 is odd, so element 0 is the later of its two objects in the file.
  const int64_t broken = formatState.frames[25][0].position;
  ioState.failAt = broken;
  Build(1 << 20, 512, 4096, false, false);
  EXPECT_EQ(RunAndConsume(fake::Request{0}, 40), 0);
  EXPECT_EQ(FIArr[kIndex].lastError.load(), KVX_ERR_READ);
  EXPECT_EQ(log.Count(L"KVX: file read failure!"), 1u);
  EXPECT_EQ(Mismatches(), 0u);
  for (const Received& r : received) {
    const fake::Object& o = formatState.frames[r.desc.user / 64][r.desc.user % 64];
    // Leaves up to one maximum object length behind the failing position and rules out what lies
    // further on.
    EXPECT_LT(o.position + o.length, static_cast<uint64_t>(broken) + 4096);
  }
  EXPECT_LT(received.size(), 80u);
}

TEST_F(ReadWorkerTest, ContinuingRequestReadsBehindWhatTheConsumerStillHolds) {
  FileWithFrames(20, 300, 4096, 14);
  Build(65536, 512, 8192, false, false);
  // The hold of 1000 is never reached and keep is set, so all 8 buffers stay in the queues, 4 for
  // each stream.
  EXPECT_EQ(RunAndConsume(fake::Request{0}, 4, 1000, nullptr, false, true), 0);
  ASSERT_EQ(received.size(), 8u);
  uint32_t delivered = 0;
  // held starts at 4 here, so the consumer looks behind the kept buffers, and each new one it
  // takes releases the oldest. received is not cleared, which is why frames 0 .. 9 are expected
  // below.
  EXPECT_EQ(RunAndConsume(fake::Request{4}, 6, 0, nullptr, true, false, &delivered), 0);
  EXPECT_EQ(delivered, 6u);
  EXPECT_EQ(ReceivedUsers(), ExpectedUsers(0, 10));
  EXPECT_EQ(Mismatches(), 0u);
  // The first request's buffers, held during the second, are still intact.
  size_t intact = 0;
  // Compares the ring again now, as the stored bytesMatch only describes the moment the buffer was
  // taken.
  for (size_t i = 0; i < 8; ++i) intact += Matches(received[i].stream, received[i].desc);
  EXPECT_EQ(intact, 8u);
}

TEST_F(ReadWorkerTest, ContinuingRequestWaitsForRoomAndEndsOnAbort) {
  FileWithFrames(20, 300, 4096, 15);
  Build(65536, 512, 8192, false, false);
  EXPECT_EQ(RunAndConsume(fake::Request{0}, 4, 1000, nullptr, false, true), 0);
  // The consumer holds the whole ring.
  comState.queues[0].queue.push_back(BufferDesc{0, 65536, 0, 0});
  std::thread later([this] {
    // Aborting only after the worker reports that it waits for space proves that the full ring
    // held it up, and that the abort ends this wait.
    while (FIArr[kIndex].fillState.load() != kFillWaitSpace) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FIArr[kIndex].abortRequest.store(1);
  });
  const fake::Request request{4};
  const size_t before = comState.added.load();
  const uint32_t readsBefore = ioState.reads.load();
  EXPECT_EQ(ReadWorker(kNumber, &request, 4, true, nullptr), 0);
  later.join();
  // Neither a buffer nor a read may come from the second request, as either would touch ring space
  // the consumer holds.
  EXPECT_EQ(comState.added.load(), before);
  EXPECT_EQ(ioState.reads.load(), readsBefore);
}

// A normal ring below 60 % fill closes the low-priority gate; a low-priority
// ring's reads wait for it, open it after 300 ms, and never close it.
TEST_F(ReadWorkerTest, NormalRingRunningShortClosesTheLowPriorityGate) {
  ASSERT_EQ(Initialize(), 0);
  platform::NamedEvent* gate = LowPrioEvent();
  ASSERT_NE(gate, nullptr);
  // The gate starts out open, so finding it closed after the first request is the work of the
  // normal ring.
  platform::NamedEventSet(gate);
  FileWithFrames(20, 300, 4096, 13);
  Build(1 << 20, 512, 4096, false, false);
  EXPECT_EQ(RunAndConsume(fake::Request{0}, 20), 0);
  // The 40 objects take up less than 176000 bytes, about 17 % of the 1 MiB ring, so the fill stays
  // below 60 % throughout.
  EXPECT_FALSE(platform::NamedEventIsSet(gate));

  received.clear();
  // Without this the second request would find its frames in the ring and would not issue a read
  // that has to wait at the gate.
  FIArr[kIndex].residentLength = 0;
  FIArr[kIndex].flags |= KVX_LOP;
  EXPECT_EQ(RunAndConsume(fake::Request{0}, 20), 0);
  EXPECT_EQ(Mismatches(), 0u);
  EXPECT_TRUE(platform::NamedEventIsSet(gate));  // opened by the first blocked read
  EXPECT_EQ(log.Count(L"KVX: low prio access was blocked for 300 ms"), 1u);
  Shutdown();
}

// The fill-state display over handles and file instances filled by hand.
class FillStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Pellax_SetLevel(kLogModule, 10);
    Pellax_SetSink(&Log::Sink, &log);
  }
  void TearDown() override {
    Pellax_SetSink(nullptr, nullptr);
    Pellax_SetLevel(kLogModule, 1);
    // handles and FIArr are global, so the entries a test filled are closed again; otherwise they
    // would appear in the listing of the next test.
    for (uint32_t i : used) {
      handles[i].open.store(0);
      handles[i].kind = 0;
    }
    for (uint32_t i : usedInstances) FIArr[i].open.store(0);
  }
  void Ring(uint32_t handle, uint32_t kind, uint32_t fileInstance, const wchar_t* extension,
            uint32_t instanceIndex, uint32_t fill) {
    // Passing kMaxFileInstances as instanceIndex fills the handle alone and leaves FIArr
    // untouched, for rows the listing is meant to skip.
    HandleEntry& h = handles[handle];
    h.kind = kind;
    h.fileInstance.store(fileInstance);
    std::wcsncpy(h.extension, extension, kExtensionChars);
    h.open.store(1);
    used.push_back(handle);
    if (instanceIndex < kMaxFileInstances) {
      FIArr[instanceIndex].fillState.store(fill);
      FIArr[instanceIndex].open.store(1);
      usedInstances.push_back(instanceIndex);
    }
  }
  std::vector<std::wstring> Listing() {
    log.lines.clear();
    // ShowFillStates prints nothing within 300 ms of its last listing, so this waits slightly
    // longer first.
    std::this_thread::sleep_for(std::chrono::milliseconds(310));
    ShowFillStates();
    return log.lines;
  }
  Log log;
  std::vector<uint32_t> used;
  std::vector<uint32_t> usedInstances;
};

TEST_F(FillStateTest, ListsOpenRingsOfTheFirstTwentyHandlesWithTheirBars) {
  EXPECT_EQ(Listing().size(), 11u);  // header and ten empty lines

  Ring(2, kKindRing, 31, L"kxf", 30, 59);               // file instance number 31 = index 30
  Ring(4, kKindMulti, 40, L"raw", 40, 250);             // a multi-file ring keeps the index
  Ring(5, kKindRing, 0, L"bad", kMaxFileInstances, 0);  // no file instance: skipped
  Ring(6, kKindRing, 5000, L"bad", kMaxFileInstances, 0);
  Ring(7, kKindFile, 1, L"txt", kMaxFileInstances, 0);  // a plain file: skipped
  Ring(25, kKindRing, 61, L"far", 60, 50);              // beyond the first twenty handles
  const std::vector<std::wstring> lines = Listing();
  // The bar has 50 places of 2 % each: a fill of 59 gives 29 full places and 21 empty ones, shown
  // as 58 %.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_NE(lines[0].find(L"ring fill states"), std::wstring::npos);
  EXPECT_EQ(lines[1],
            L" 30:   kxf " + std::wstring(29, L'#') + std::wstring(21, L'-') + L"   58 %\n");
  // A fill of 250 is cut off at the full 50 places and 100 %.
  EXPECT_EQ(lines[2], L" 40:   raw " + std::wstring(50, L'#') + L"  100 %\n");
  // Rings that are not listed leave empty lines, so the output stays eleven lines long however
  // many are open.
  for (size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i], L"\n");
}

TEST_F(FillStateTest, ListsAtMostEvery300Milliseconds) {
  // This listing starts the 300 ms interval that the next call falls into.
  Listing();
  log.lines.clear();
  ShowFillStates();  // at once again: nothing
  EXPECT_TRUE(log.lines.empty());
  // Listing waits out the interval, so the lower level is what keeps the output empty here.
  Pellax_SetLevel(kLogModule, 9);
  EXPECT_TRUE(Listing().empty());  // level 10 inactive
}

}  // namespace
