// A playlist of five multi-stream kxf files, written with KVX_Write, played
// through one multi-file ring with the reference plug-ins (posixio, heapmem,
// queuecom, kxf). A consumer thread takes every buffer with queuecom's wait
// operation, compares its ring bytes with the file's bytes at the object's
// position (from the file's own index), and records the order in which the
// frames arrive: each file's frames 0 .. n - 1 right behind the previous
// file's. Played with synchronous and asynchronous reads, with a quick
// consumer and one that keeps its last frames (and finds their bytes intact
// when it gives them back, also after a file with fewer streams has begun),
// and with one file missing at play time whose alternate takes its place.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvex.h"
#include "korvex_event.h"
#include "korvex_plugins.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kStreams = 3;  // of most files, and of the ring
// A consumer that holds buffers pins the ring from the oldest of them on; the
// ring holds that span, the next frame and a whole read chunk (a third of the
// ring) besides, for the largest frames (54 KiB) and three held frames.
constexpr uint32_t kRingSize = 384 * 1024;
constexpr ProviderId kNone{};
// Give up on a buffer that does not come (a stalled ring), so that a fault
// fails the test instead of hanging it.
constexpr uint32_t kBufferWaitMs = 20000;

// The user word of an object: its file, frame and stream.
uint32_t UserWord(uint32_t file, uint32_t frame, uint32_t stream) {
  return (file << 24) | (frame << 4) | stream;
}

// The posixio record under another identifier and without ReadAsync: the
// ring reads with plain synchronous Read calls.
ProviderId SyncIoId() {
  ProviderId id = KVX_ID_POSIXIO;
  id.data4[7] = 0x4d;
  return id;
}

struct Object {
  int64_t position = -1;  // in the file, from its index
  std::vector<uint8_t> data;
};

// One kxf file: objects[frame * streams + stream].
struct KxfFile {
  uint32_t id = 0;
  fs::path path;
  uint32_t streams = kStreams;
  uint32_t frames = 0;
  std::vector<Object> objects;
  std::vector<uint8_t> bytes;  // the whole file as written
};

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
uint64_t Le64(const uint8_t* p) { return Le32(p) | uint64_t{Le32(p + 4)} << 32; }

// Writes a file of `frames` frames, one object per stream each, sizes drawn
// around meanSize, random bytes from seed; then reads it back and takes each
// object's position from the index.
void WriteKxf(KxfFile& file, uint32_t frames, uint32_t meanSize, uint32_t seed) {
  const uint32_t streams = file.streams;
  file.frames = frames;
  file.objects.assign(size_t{frames} * streams, Object{});
  std::mt19937 rng(seed);
  for (Object& o : file.objects) {
    o.data.resize(meanSize / 2 + rng() % meanSize);
    for (uint8_t& b : o.data) b = static_cast<uint8_t>(rng());
  }
  const RingOptions options{KVX_KXF_OPTION_STREAMS(streams), 0, 0, 0};
  RingInfo info{};
  const KVX_HANDLE h = KVX_Open(file.path.wstring().c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO,
                                kNone, kNone, &info, &options);
  ASSERT_NE(0u, h) << file.path;
  for (uint32_t f = 0; f < frames; ++f) {
    const KvxFrameRequest request{f, 0};
    for (uint32_t s = 0; s < streams; ++s) {
      const Object& o = file.objects[f * streams + s];
      ASSERT_EQ(0, KVX_Write(h, &request, o.data.data(), static_cast<uint32_t>(o.data.size()),
                             UserWord(file.id, f, s), static_cast<int32_t>(s), f));
    }
  }
  ASSERT_EQ(0, KVX_Close(h));

  std::ifstream in(file.path, std::ios::binary);
  file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  ASSERT_GE(file.bytes.size(), 64u);
  const uint8_t* header = file.bytes.data();
  ASSERT_EQ(frames, Le32(header + 16));
  ASSERT_EQ(streams, Le32(header + 8));
  ASSERT_EQ(frames * streams, Le32(header + 20));
  const uint64_t index = Le64(header + 24);
  const uint64_t entries = index + uint64_t{frames} * 4;
  ASSERT_LE(entries + uint64_t{frames} * streams * 24, file.bytes.size());
  for (uint32_t i = 0; i < frames * streams; ++i) {
    const uint8_t* e = file.bytes.data() + entries + uint64_t{i} * 24;
    const uint32_t stream = Le32(e + 8);
    const uint32_t tag = Le32(e + 16);
    ASSERT_LT(stream, streams);
    ASSERT_LT(tag, frames);
    ASSERT_EQ(UserWord(file.id, tag, stream), Le32(e + 20));
    Object& o = file.objects[tag * streams + stream];
    ASSERT_EQ(o.data.size(), Le32(e + 12));
    o.position = static_cast<int64_t>(Le64(e));
    ASSERT_LE(uint64_t(o.position) + o.data.size(), index);
    ASSERT_EQ(0, std::memcmp(file.bytes.data() + o.position, o.data.data(), o.data.size()))
        << "the file holds the object written";
  }
}

struct Taken {
  uint32_t user;
  uint32_t tag;
  bool bytesOk;
};

// Takes the frames of `plan` (the stream count of each frame in playing
// order), one buffer of each of its streams, through getBuffer, the queuecom
// wait and releaseBuffer. It keeps the buffers of its last `hold` frames (a
// player that looks back) and checks their bytes again when it gives a frame
// back; it sleeps a little every few frames so that the ring fills.
class Consumer {
 public:
  Consumer(const RingInfo& info, KVX_QUEUECOM_WAITPROC wait,
           const std::vector<const KxfFile*>& byId, std::vector<uint32_t> plan, uint32_t hold)
      : info_(info), wait_(wait), byId_(byId), plan_(std::move(plan)), hold_(hold) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Consumer() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<Taken>& Stream(uint32_t s) const { return taken_[s]; }
  bool stalled() const { return stalled_; }
  // Held buffers whose bytes had changed when they were given back.
  size_t overwritten() const { return overwritten_; }

 private:
  void Run() {
    std::deque<BufferDesc> held[kStreams];
    std::deque<uint32_t> frames;  // stream counts of the frames held
    for (const uint32_t streams : plan_) {
      for (uint32_t s = 0; s < streams; ++s) {
        const KVX_INST com = info_.comInstance[s];
        const uint32_t index = static_cast<uint32_t>(held[s].size());
        BufferDesc d;
        if (wait_(com, KVX_QUEUECOM_WAIT_AT_LEAST, index + 1, kBufferWaitMs) != 0 ||
            info_.getBuffer(com, index, &d) != 0) {
          stalled_ = true;
          return;
        }
        taken_[s].push_back({d.user, d.tag, Matches(s, d)});
        held[s].push_back(d);
      }
      frames.push_back(streams);
      for (; frames.size() > hold_; frames.pop_front()) GiveBack(held, frames.front());
      if (taken_[0].size() % 8 == 7) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (; !frames.empty(); frames.pop_front()) GiveBack(held, frames.front());
  }

  // Releases the oldest held buffer of the first `streams` streams.
  void GiveBack(std::deque<BufferDesc>* held, uint32_t streams) {
    for (uint32_t s = 0; s < streams; ++s) {
      overwritten_ += Matches(s, held[s].front()) ? 0 : 1;
      held[s].pop_front();
      info_.releaseBuffer(info_.comInstance[s]);
    }
  }

  // The buffer's ring bytes equal the bytes of the file its user word names,
  // at that object's position.
  bool Matches(uint32_t s, const BufferDesc& d) const {
    const uint32_t id = d.user >> 24;
    const uint32_t frame = (d.user >> 4) & 0xFFFFF;
    if ((d.user & 0xF) != s || id >= byId_.size() || byId_[id] == nullptr) return false;
    const KxfFile& file = *byId_[id];
    if (frame >= file.frames || s >= file.streams) return false;
    const Object& o = file.objects[frame * file.streams + s];
    if (d.length != o.data.size() || d.ringOffset >= info_.ringSize) return false;
    const auto* ring = static_cast<const uint8_t*>(info_.ringAddress);
    const uint8_t* expected = file.bytes.data() + o.position;
    for (uint32_t i = 0; i < d.length; ++i) {
      if (ring[(uint64_t{d.ringOffset} + i) % info_.ringSize] != expected[i]) return false;
    }
    return true;
  }

  RingInfo info_;
  KVX_QUEUECOM_WAITPROC wait_;
  std::vector<const KxfFile*> byId_;
  std::vector<uint32_t> plan_;
  uint32_t hold_;
  std::thread thread_;
  std::atomic<bool> stalled_{false};
  size_t overwritten_ = 0;
  std::vector<Taken> taken_[kStreams];
};

struct Mode {
  const char* name;
  bool syncRecord;  // the posixio record without ReadAsync
  uint32_t ioOption;
  uint32_t hold;
};

const Mode kModes[] = {
    {"reads on the ring thread (KVX_POSIXIO_NO_ASYNC)", false, KVX_POSIXIO_NO_ASYNC, 0},
    {"asynchronous reads", false, 0, 0},
    {"synchronous Read calls, lagging consumer", true, 0, 3},
    {"asynchronous reads, lagging consumer", false, 0, 3},
};

class MoiEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(0, KVX_Initialize());
    ProviderSet set{};
    ASSERT_EQ(0, KVX_GetProvider(kNone, KVX_ID_POSIXIO, kNone, KVX_ID_QUEUECOM, &set, 0));
    ASSERT_NE(nullptr, set.io) << "posixio.kvx not loaded";
    ASSERT_NE(nullptr, set.com) << "queuecom.kvx not loaded";
    wait = KVX_QueueComWaitOf(set.com);
    ASSERT_NE(nullptr, wait);
    syncIo = *set.io;
    syncIo.id = SyncIoId();
    syncIo.ReadAsync = nullptr;
    syncIo.WriteAsync = nullptr;
    ASSERT_EQ(0, KVX_GetServiceProc()(KVX_REG_IO, &syncIo, 0, 0));

    char pattern[] = "/tmp/kvx-moi-e2e-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    directory = pattern;
    // Frame counts and object sizes differ from file to file, so that file
    // boundaries fall anywhere in the ring. The third and fourth files have
    // two streams: each of the two plays follows a file with three by one
    // with two (and then one with three by one with two). 2.9 MiB in all.
    const uint32_t frames[5] = {40, 24, 60, 30, 50};
    const uint32_t sizes[5] = {4000, 12000, 2500, 8000, 6000};
    for (uint32_t i = 0; i < 5; ++i) {
      playlist[i].id = i + 1;
      playlist[i].streams = i == 2 || i == 3 ? 2 : kStreams;
      playlist[i].path = fs::path(directory) / ("part" + std::to_string(i) + ".kxf");
      WriteKxf(playlist[i], frames[i], sizes[i], 1000 + i);
    }
  }
  static void TearDownTestSuite() {
    KVX_GetServiceProc()(KVX_UNREG_IO, &syncIo, 0, 0);
    KVX_Shutdown();
    fs::remove_all(directory);
  }

  // Lists `files` in one ring (alternates[i] for file i, or null), removes
  // the file `missing` (if any) from disk, completes the ring, queues one
  // request per file and checks what the consumer received against
  // `expected` (the file each request's frames must come from).
  void Play(const Mode& mode, const std::vector<const KxfFile*>& files,
            const std::vector<const KxfFile*>& alternates, int missing,
            const std::vector<const KxfFile*>& expected) {
    SCOPED_TRACE(mode.name);
    const ProviderId io = mode.syncRecord ? SyncIoId() : KVX_ID_POSIXIO;
    const RingOptions options{0, mode.ioOption, 0, 0};
    RingInfo info{};
    int32_t ring = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::wstring alternate = alternates[i] ? alternates[i]->path.wstring() : L"";
      const int32_t h =
          KVX_OpenRingMultiple(ring, files[i]->path.wstring().c_str(), KVX_RD, KVX_ID_KXF, io,
                               KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, &options, 2,
                               alternates[i] ? alternate.c_str() : nullptr, nullptr);
      ASSERT_EQ(static_cast<uint32_t>(i + 1), static_cast<uint32_t>(h) >> 16) << i;
      if (ring == 0) ring = h & 0xFFFF;
      ASSERT_EQ(ring, h & 0xFFFF);
    }
    if (missing >= 0) {
      ASSERT_TRUE(fs::remove(files[missing]->path));
    }
    ASSERT_EQ(0, KVX_OpenRingMultipleComplete(ring, kRingSize, kNone, kNone, KVX_ID_HEAPMEM,
                                              KVX_ID_QUEUECOM, &info, nullptr));
    ASSERT_EQ(kStreams, info.streamCount);
    ASSERT_NE(nullptr, info.ringAddress);

    std::vector<const KxfFile*> byId(16, nullptr);
    std::vector<uint32_t> plan;
    for (const KxfFile* f : expected) {
      byId[f->id] = f;
      plan.insert(plan.end(), f->frames, f->streams);
    }
    Consumer consumer(info, wait, byId, plan, mode.hold);
    const KVX_EVENT done = kvx_event_create();
    ASSERT_NE(0, done);
    for (size_t i = 0; i < files.size(); ++i) {
      const KvxFrameRequest request{0, 0};
      const uint32_t handle = ring | static_cast<uint32_t>((i + 1) << 16);
      ASSERT_EQ(0,
                KVX_ReadRing(handle, &request, files[i]->frames, i + 1 == files.size() ? done : 0));
    }
    consumer.Join();
    EXPECT_FALSE(consumer.stalled()) << "a buffer did not come";
    EXPECT_EQ(0u, consumer.overwritten()) << "held buffers keep their bytes";
    EXPECT_EQ(1, kvx_event_wait(done, 10000)) << "the last request ends";
    EXPECT_EQ(0, KVX_GetRingLastError(ring));
    for (uint32_t s = 0; s < kStreams; ++s) {
      SCOPED_TRACE(testing::Message() << "stream " << s);
      EXPECT_EQ(KVX_QUEUECOM_TIMEOUT, wait(info.comInstance[s], KVX_QUEUECOM_WAIT_AT_LEAST, 1, 0))
          << "nothing is handed beyond the requested frames";
      const std::vector<Taken>& taken = consumer.Stream(s);
      size_t frames = 0;
      for (const KxfFile* f : expected) frames += f->streams > s ? f->frames : 0;
      ASSERT_EQ(frames, taken.size());
      size_t at = 0;
      size_t wrongBytes = 0;
      size_t outOfSequence = 0;
      for (const KxfFile* f : expected) {
        if (f->streams <= s) continue;
        for (uint32_t frame = 0; frame < f->frames; ++frame, ++at) {
          wrongBytes += !taken[at].bytesOk;
          if (taken[at].user != UserWord(f->id, frame, s) || taken[at].tag != frame) {
            if (outOfSequence++ == 0) {
              ADD_FAILURE() << "buffer " << at << ": expected file " << f->id << " frame " << frame
                            << ", got file " << (taken[at].user >> 24) << " frame "
                            << taken[at].tag;
            }
          }
        }
      }
      EXPECT_EQ(0u, wrongBytes);
      EXPECT_EQ(0u, outOfSequence);
    }
    EXPECT_EQ(0, KVX_Close(ring));
    kvx_event_close(done);
  }

  static inline IoProvider syncIo;
  static inline KVX_QUEUECOM_WAITPROC wait = nullptr;
  static inline std::string directory;
  static inline KxfFile playlist[5];
};

TEST_F(MoiEndToEnd, FiveFilesPlayByteExactAndWithoutAGap) {
  const std::vector<const KxfFile*> files = {&playlist[0], &playlist[1], &playlist[2], &playlist[3],
                                             &playlist[4]};
  const std::vector<const KxfFile*> none(files.size(), nullptr);
  for (const Mode& mode : kModes) Play(mode, files, none, -1, files);
}

TEST_F(MoiEndToEnd, MissingFileIsPlayedFromItsAlternate) {
  for (const Mode& mode : kModes) {
    // The third file is listed, then removed; its alternate holds other
    // bytes and object sizes, so the consumer can tell where frames came from.
    KxfFile gone, stand;
    gone.id = 8;
    gone.path = fs::path(directory) / "gone.kxf";
    stand.id = 9;
    stand.path = fs::path(directory) / "alternate.kxf";
    WriteKxf(gone, 36, 5000, 77);
    WriteKxf(stand, 36, 7000, 78);
    const std::vector<const KxfFile*> files = {&playlist[0], &playlist[1], &gone, &playlist[3],
                                               &playlist[4]};
    const std::vector<const KxfFile*> alternates = {nullptr, nullptr, &stand, nullptr, nullptr};
    const std::vector<const KxfFile*> expected = {&playlist[0], &playlist[1], &stand, &playlist[3],
                                                  &playlist[4]};
    Play(mode, files, alternates, 2, expected);
    fs::remove(stand.path);
  }
}

}  // namespace
