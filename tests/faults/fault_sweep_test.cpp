// fault_sweep_test.cpp - the fault-injection sweep over the reference
// plug-ins loaded from disk (posixio, heapmem, queuecom, kxf): for each
// scenario a clean run counts every provider call, then one run per call
// fails exactly that call (the k-th call of the operation, with a code no
// provider returns on its own) and checks what the host sees. Whatever fails:
// no crash, no hang, a buffer or read handed out holds the file's bytes, and
// every frame a writer was told is written reads back intact, and every
// injected failure reaches the host as a result or a ring's last error,
// except the few that lose nothing by design (see Recoverable), and then
// only in runs that lost nothing. KVX_FAULT_SWEEP_STRICT=0 checks only what
// was handed out; KVX_FAULT_SWEEP_ALL=1 goes on after a failure;
// KVX_FAULT_SWEEP_COUNTS=1 prints the calls of each clean run per operation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/fault.h"
#include "korvex.h"
#include "korvex_event.h"
#include "korvex_plugins.h"

namespace {

using kvx::FaultMode;
using kvx::FaultOp;
using kvx::FaultPlan;

constexpr ProviderId kNone{};
constexpr int32_t kInjected = -77;  // a code no reference provider returns
constexpr uint32_t kStreams = 3;
constexpr uint32_t kFrames = 12;

const char* OpName(FaultOp op) {
  static const char* const names[] = {
      "IoOpen",        "IoClose",     "IoRead",           "IoWrite",          "IoSeek",
      "IoGetPosition", "IoGetInfo",   "IoReadAsync",      "IoWriteAsync",     "IoReopen",
      "FormatOpen",    "FormatClose", "FormatGetObjects", "FormatPutObjects", "FormatGetInfo",
      "FormatReopen",  "MemOpen",     "MemClose",         "MemGetInfo",       "ComOpen",
      "ComClose",      "ComReset",    "ComAddBuffer"};
  static_assert(sizeof names / sizeof names[0] == kvx::kFaultOps);
  return names[static_cast<uint32_t>(op)];
}

struct Object {
  uint32_t frame;
  int32_t stream;
  std::vector<uint8_t> data;
};

// What one run saw: failures the host was told of, and faults of its own.
struct Outcome {
  bool reported = false;  // some call returned non-zero or a ring's last error was set
  std::string wrong;      // empty: nothing wrong was handed out
  bool whole = false;     // the host got (or the file holds) everything, intact
};

class FaultSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(KVX_Initialize(), 0);
    ProviderSet set{};
    ASSERT_EQ(KVX_GetProvider(KVX_ID_KXF, KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &set, 0),
              0);
    ASSERT_TRUE(set.io && set.format && set.mem && set.com) << "reference plug-ins not loaded";
    io = set.io;
    format = set.format;
    mem = set.mem;
    com = set.com;
    // posixio without ReadAsync/WriteAsync: rings over it read synchronously.
    syncIo = *set.io;
    syncIo.id.data4[7] = 0x46;
    syncIo.ReadAsync = nullptr;
    syncIo.WriteAsync = nullptr;
    ASSERT_EQ(KVX_GetServiceProc()(KVX_REG_IO, &syncIo, 0, 0), 0);
    ASSERT_EQ(KVX_GetProvider(kNone, syncIo.id, kNone, kNone, &set, 0), 0);
    syncIoCopy = set.io;

    char pattern[] = "/tmp/kvx-faults-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
    std::mt19937 rng(20261218);
    for (uint32_t f = 0; f < kFrames; ++f) {
      // Every frame holds every stream, as a write ring's producer gives
      // them (its worker takes a frame's tag from the first stream's buffer).
      const uint32_t n = kStreams;
      for (uint32_t k = 0; k < n; ++k) {
        Object o{f, static_cast<int32_t>((f + k) % kStreams), {}};
        o.data.resize(1 + rng() % 6000);
        for (auto& b : o.data) b = static_cast<uint8_t>(rng());
        objects.push_back(std::move(o));
      }
    }
    Outcome clean = WritePlain(Path("fixture.kxf"));
    ASSERT_FALSE(clean.reported);
    ASSERT_EQ(clean.wrong, "");
    std::filesystem::copy_file(directory + "/fixture.kxf", directory + "/copy.kxf");
  }
  static void TearDownTestSuite() {
    KVX_GetServiceProc()(KVX_UNREG_IO, &syncIo, 0, 0);
    KVX_Shutdown();
    std::filesystem::remove_all(directory);
  }

  static std::wstring Path(const char* name) {
    const std::string p = directory + "/" + name;
    return std::wstring(p.begin(), p.end());
  }

  // Every object through KVX_Read, compared with what was written.
  static Outcome ReadPlain(const std::wstring& path, uint32_t flags) {
    Outcome out;
    RingInfo info;
    const KVX_HANDLE h = KVX_Open(path.c_str(), KVX_RD | flags, KVX_ID_KXF, KVX_ID_POSIXIO, kNone,
                                  kNone, &info, nullptr);
    if (h == 0) {
      out.reported = true;
      return out;
    }
    std::vector<uint8_t> buffer(8192);
    uint32_t k = 0;
    size_t good = 0;
    for (size_t i = 0; i < objects.size(); ++i) {
      k = i > 0 && objects[i - 1].frame == objects[i].frame ? k + 1 : 0;
      const Object& o = objects[i];
      const KvxFrameRequest request{o.frame, 0};
      uint32_t length = 0, user = 0;
      std::fill(buffer.begin(), buffer.end(), 0xEE);
      const int32_t r = KVX_Read(h, &request, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                 &length, nullptr, &user, k);
      if (r != 0) {
        out.reported = true;
        continue;
      }
      if (length != o.data.size() || !std::equal(o.data.begin(), o.data.end(), buffer.begin()))
        out.wrong = "KVX_Read of object " + std::to_string(i) + " returned 0 with wrong bytes";
      else
        ++good;
    }
    if (KVX_Close(h) != 0) out.reported = true;
    out.whole = good == objects.size();
    return out;
  }

  // Writes every object with KVX_Write. A run that reports nothing must
  // leave a file that reads back whole; one that reports a failure must
  // leave either a file that is refused or one whose objects, as far as it
  // lists them, are intact.
  static Outcome WritePlain(const std::wstring& path) {
    Outcome out;
    RingInfo info;
    RingOptions options{KVX_KXF_OPTION_STREAMS(kStreams), 0, 0, 0};
    const KVX_HANDLE h =
        KVX_Open(path.c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &info, &options);
    if (h == 0) {
      out.reported = true;
      return out;
    }
    std::vector<bool> written(objects.size(), false);
    for (size_t i = 0; i < objects.size(); ++i) {
      const Object& o = objects[i];
      const KvxFrameRequest request{o.frame, 0};
      const int32_t r = KVX_Write(h, &request, o.data.data(), static_cast<uint32_t>(o.data.size()),
                                  static_cast<uint32_t>(i), o.stream, o.frame);
      written[i] = r == 0;
      if (r != 0) out.reported = true;
    }
    const bool closed = KVX_Close(h) == 0;
    if (!closed) out.reported = true;
    // Read back without faults.
    FaultPlan* plan = kvx::faultPlan.load();
    kvx::SetFaultPlan(nullptr);
    CheckWritten(path, written, closed && !out.reported, &out);
    out.whole = out.wrong.empty() && FileIsWhole(path);
    kvx::SetFaultPlan(plan);
    return out;
  }

  // The file opens and lists every object, intact.
  static bool FileIsWhole(const std::wstring& path) {
    Outcome all;
    CheckWritten(path, std::vector<bool>(objects.size(), true), true, &all);
    return all.wrong.empty();
  }

  static void CheckWritten(const std::wstring& path, const std::vector<bool>& written,
                           bool allReported, Outcome* out) {
    RingInfo info;
    const KVX_HANDLE h =
        KVX_Open(path.c_str(), KVX_RD, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &info, nullptr);
    if (h == 0) {
      if (allReported) out->wrong = "a write that reported success left a file that does not open";
      return;
    }
    std::vector<uint8_t> buffer(8192);
    for (uint32_t f = 0; f < kFrames && out->wrong.empty(); ++f) {
      const KvxFrameRequest request{f, 0};
      for (uint32_t k = 0; k < 4; ++k) {
        uint32_t length = 0, user = 0xFFFFFFFF;
        const int32_t r = KVX_Read(h, &request, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                   &length, nullptr, &user, k);
        if (r != 0 || length == 0) break;
        if (user >= objects.size() || objects[user].frame != f) {
          out->wrong = "frame " + std::to_string(f) + " lists an object of another frame";
          break;
        }
        const Object& o = objects[user];
        if (length != o.data.size() || !std::equal(o.data.begin(), o.data.end(), buffer.begin())) {
          out->wrong = "object " + std::to_string(user) + " reads back wrong";
          break;
        }
      }
    }
    // Every object reported written must be listed by a file that opens.
    {
      for (size_t i = 0; i < objects.size() && out->wrong.empty(); ++i) {
        if (!written[i]) continue;
        const Object& o = objects[i];
        const KvxFrameRequest request{o.frame, 0};
        bool found = false;
        for (uint32_t k = 0; k < 4 && !found; ++k) {
          uint32_t length = 0, user = 0xFFFFFFFF;
          if (KVX_Read(h, &request, buffer.data(), static_cast<uint32_t>(buffer.size()), &length,
                       nullptr, &user, k) == 0 &&
              length != 0 && user == i)
            found = true;
        }
        if (!found) out->wrong = "object " + std::to_string(i) + " reported written is missing";
      }
    }
    KVX_Close(h);
  }

  // One request for every frame through a read ring; every buffer is
  // compared with the object written for its frame and stream.
  static Outcome ReadRing(bool async) {
    Outcome out;
    RingInfo info;
    const KVX_HANDLE ring = KVX_OpenRing(Path("fixture.kxf").c_str(), KVX_RD, 256u << 10,
                                         KVX_ID_KXF, async ? KVX_ID_POSIXIO : syncIo.id,
                                         KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, nullptr);
    if (ring == 0) {
      out.reported = true;
      return out;
    }
    std::vector<std::vector<size_t>> perStream(kStreams);
    for (size_t i = 0; i < objects.size(); ++i) perStream[objects[i].stream].push_back(i);
    std::vector<size_t> taken(kStreams, 0);
    const KVX_EVENT done = kvx_event_create();
    const KvxFrameRequest request{0, 0};
    if (KVX_ReadRing(ring, &request, kFrames, done) != 0) out.reported = true;
    const uint8_t* base = static_cast<const uint8_t*>(info.ringAddress);
    size_t total = 0;
    int idleAfterEnd = 0;
    auto quiet = std::chrono::steady_clock::now();
    for (;;) {
      bool any = false;
      for (uint32_t s = 0; s < kStreams; ++s) {
        BufferDesc d;
        if (info.getBuffer(info.comInstance[s], 0, &d) != 0) continue;
        any = true;
        ++total;
        if (taken[s] >= perStream[s].size()) {
          out.wrong = "more buffers than objects";
        } else {
          const Object& o = objects[perStream[s][taken[s]++]];
          bool same = d.length == o.data.size() && d.tag == o.frame;
          for (uint32_t i = 0; same && i < d.length; ++i)
            same = base[(static_cast<uint64_t>(d.ringOffset) + i) % info.ringSize] == o.data[i];
          if (!same) out.wrong = "a buffer of stream " + std::to_string(s) + " has wrong bytes";
        }
        info.releaseBuffer(info.comInstance[s]);
      }
      if (total == objects.size()) break;
      if (any) {
        quiet = std::chrono::steady_clock::now();
        continue;
      }
      if (kvx_event_wait(done, 0) == 1 && ++idleAfterEnd > 200) break;
      if (std::chrono::steady_clock::now() - quiet > std::chrono::seconds(20)) {
        out.wrong = "the request neither handed out a buffer nor ended for 20 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (out.wrong.empty() && kvx_event_wait(done, 20000) != 1)
      out.wrong = "the request did not end";
    if (KVX_GetRingLastError(ring) != 0) out.reported = true;
    if (total < objects.size() && !out.reported && out.wrong.empty())
      out.wrong = "the request ended short without a last error";
    if (KVX_Close(ring) != 0) out.reported = true;
    kvx_event_close(done);
    out.whole = total == objects.size() && out.wrong.empty();
    return out;
  }

  // A multi-file ring of three files played one after another: the fixture;
  // copy.kxf (the fixture's bytes) with the fixture as alternate, where a
  // failed open or read falls back; and gone.kxf, listed (and closed again:
  // two files stay open) and then removed, so that the loader plays it from
  // its alternate, the fixture. Every buffer is
  // compared with the object of its frame (tag) and stream: a request that
  // falls back part way continues from the alternate, whose bytes are the
  // same, so a buffer may come twice but never with other bytes.
  static Outcome ReadMulti() {
    Outcome out;
    std::filesystem::copy_file(directory + "/fixture.kxf", directory + "/gone.kxf",
                               std::filesystem::copy_options::overwrite_existing);
    const std::wstring paths[] = {Path("fixture.kxf"), Path("copy.kxf"), Path("gone.kxf")};
    const std::wstring alternate = Path("fixture.kxf");
    const wchar_t* alternates[] = {nullptr, alternate.c_str(), alternate.c_str()};
    constexpr uint32_t kFiles = 3;
    RingInfo info{};
    int32_t ring = 0;
    uint32_t listed = 0;
    for (uint32_t i = 0; i < kFiles; ++i) {
      const int32_t h = KVX_OpenRingMultiple(ring, paths[i].c_str(), KVX_RD, KVX_ID_KXF,
                                             KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info,
                                             nullptr, 2, alternates[i], nullptr);
      if (h <= 0 || static_cast<uint32_t>(h) >> 16 != i + 1) {
        out.reported = true;
        break;
      }
      ring = h & 0xFFFF;
      ++listed;
    }
    std::filesystem::remove(directory + "/gone.kxf");
    if (ring == 0) return out;
    if (listed < kFiles) {
      if (KVX_Close(ring) != 0) out.reported = true;
      return out;
    }
    if (KVX_OpenRingMultipleComplete(ring, 256u << 10, kNone, kNone, KVX_ID_HEAPMEM,
                                     KVX_ID_QUEUECOM, &info, nullptr) != 0) {
      out.reported = true;
      KVX_Close(ring);
      return out;
    }
    const KVX_EVENT done = kvx_event_create();
    for (uint32_t i = 0; i < kFiles; ++i) {
      const KvxFrameRequest request{0, 0};
      const uint32_t handle = static_cast<uint32_t>(ring) | ((i + 1) << 16);
      if (KVX_ReadRing(handle, &request, kFrames, i + 1 == kFiles ? done : 0) != 0)
        out.reported = true;
    }
    const uint8_t* base = static_cast<const uint8_t*>(info.ringAddress);
    const size_t expected = kFiles * objects.size();
    size_t total = 0;
    std::vector<uint32_t> seen(objects.size(), 0);
    size_t complete = 0;  // objects seen once per file
    int idleAfterEnd = 0;
    auto quiet = std::chrono::steady_clock::now();
    for (;;) {
      bool any = false;
      for (uint32_t s = 0; s < kStreams; ++s) {
        BufferDesc d;
        if (info.getBuffer(info.comInstance[s], 0, &d) != 0) continue;
        any = true;
        ++total;
        const Object* o = nullptr;
        for (const Object& c : objects)
          if (c.frame == d.tag && static_cast<uint32_t>(c.stream) == s) o = &c;
        if (o != nullptr && ++seen[static_cast<size_t>(o - objects.data())] == kFiles) ++complete;
        bool same = o != nullptr && d.length == o->data.size();
        for (uint32_t i = 0; same && i < d.length; ++i)
          same = base[(static_cast<uint64_t>(d.ringOffset) + i) % info.ringSize] == o->data[i];
        if (!same) out.wrong = "a buffer of stream " + std::to_string(s) + " has wrong bytes";
        info.releaseBuffer(info.comInstance[s]);
      }
      if (total == expected && complete == objects.size()) break;
      if (any) {
        quiet = std::chrono::steady_clock::now();
        continue;
      }
      if (kvx_event_wait(done, 0) == 1 && ++idleAfterEnd > 200) break;
      if (std::chrono::steady_clock::now() - quiet > std::chrono::seconds(20)) {
        out.wrong = "the ring neither handed out a buffer nor ended for 20 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (out.wrong.empty() && kvx_event_wait(done, 20000) != 1)
      out.wrong = "the last request did not end";
    if (KVX_GetRingLastError(ring) != 0) out.reported = true;
    if (total < expected && !out.reported && out.wrong.empty())
      out.wrong = "the ring handed out " + std::to_string(total) + " of " +
                  std::to_string(expected) + " buffers without a last error";
    if (KVX_Close(ring) != 0) out.reported = true;
    kvx_event_close(done);
    out.whole = out.wrong.empty() && total == expected &&
                std::all_of(seen.begin(), seen.end(), [](uint32_t n) { return n == kFiles; });
    return out;
  }

  // Waits until length bytes at head are free: behind the oldest buffer a
  // stream still holds. False when the request ended or failed meanwhile,
  // or after 5 s.
  static bool WaitForSpace(KVX_HANDLE ring, const RingInfo& info, KVX_EVENT done, uint64_t head,
                           uint32_t length) {
    const uint32_t size = info.ringSize;
    for (int spin = 0; spin < 50000; ++spin) {
      uint64_t used = 0;
      for (uint32_t s = 0; s < kStreams; ++s) {
        uint32_t offset = 0, extent = 0;
        info.getPending(info.comInstance[s], &offset, &extent);
        if (extent == 0) continue;
        uint64_t back = (head % size + size - offset) % size;
        if (back == 0) back = size;
        used = std::max(used, back);
      }
      if (used + length < size) return true;
      if (KVX_GetRingLastError(ring) != 0 || kvx_event_wait(done, 0) == 1) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  }

  // Records every object through a write ring: each frame's buffers from the
  // last stream to stream 0, behind each other in ring memory. A run that
  // reports nothing must leave a file that reads back whole; any other must
  // leave one that is refused or whose listed objects are intact.
  static Outcome WriteRing(bool async) {
    Outcome out;
    const std::wstring path = Path("ring-written.kxf");
    RingInfo info{};
    RingOptions options{KVX_KXF_OPTION_STREAMS(kStreams), 0, 0, 0};
    const KVX_HANDLE ring = KVX_OpenRing(path.c_str(), KVX_WR, 256u << 10, KVX_ID_KXF,
                                         async ? KVX_ID_POSIXIO : syncIo.id, KVX_ID_HEAPMEM,
                                         KVX_ID_QUEUECOM, &info, &options);
    if (ring == 0) {
      out.reported = true;
      return out;
    }
    auto* memory = static_cast<uint8_t*>(info.ringAddress);
    const uint32_t size = info.ringSize;
    const KVX_EVENT done = kvx_event_create();
    info.setRingPosition(info.comInstance[0], 0);
    const KvxFrameRequest request{0, 0};
    if (KVX_WriteRing(ring, &request, kFrames, done) != 0) out.reported = true;
    uint64_t head = 0;
    bool stopped = false;
    for (uint32_t f = 0; f < kFrames && !stopped; ++f) {
      for (uint32_t s = kStreams; s-- > 0 && !stopped;) {
        for (size_t i = 0; i < objects.size() && !stopped; ++i) {
          const Object& o = objects[i];
          if (o.frame != f || static_cast<uint32_t>(o.stream) != s) continue;
          const uint32_t length = static_cast<uint32_t>(o.data.size());
          if (!WaitForSpace(ring, info, done, head, length)) {
            stopped = true;
            break;
          }
          for (uint32_t b = 0; b < length; ++b) memory[(head + b) % size] = o.data[b];
          BufferDesc d{static_cast<uint32_t>(head % size), length, f, static_cast<uint32_t>(i)};
          if (info.addBuffer(info.comInstance[s], &d) != 0) stopped = true;
          head += length;
        }
      }
    }
    if (kvx_event_wait(done, 20000) != 1) out.wrong = "the write request did not end";
    if (KVX_GetRingLastError(ring) != 0) out.reported = true;
    if (stopped && !out.reported && out.wrong.empty())
      out.wrong = "the ring stopped taking buffers without a last error";
    if (KVX_Close(ring) != 0) out.reported = true;
    kvx_event_close(done);
    FaultPlan* plan = kvx::faultPlan.load();
    kvx::SetFaultPlan(nullptr);
    std::vector<bool> written(objects.size(), !out.reported && out.wrong.empty());
    if (out.wrong.empty()) CheckWritten(path, written, !out.reported, &out);
    out.whole = out.wrong.empty() && FileIsWhole(path);
    kvx::SetFaultPlan(plan);
    return out;
  }

  // The failures a host need not be told of, as long as the run lost nothing
  // (Outcome::whole): the library retries or falls back, or the call only
  // gives something back. Every other injected failure must reach the host as
  // a result or a ring's last error.
  //
  // - COM AddBuffer (read rings): a refusal is the COM provider's flow
  //   control; the worker offers the buffer again until it is taken.
  // - COM Close, MEM Close (ring close), IO and FORMAT Close of a pair opened
  //   for reading (the open-file cache's flush, a multi-file ring's files):
  //   each read's result was known before its bytes were handed out, so a
  //   close only gives the instance back; the failure is a level-1 message.
  // - IO GetInfo at the adaptor open: the adaptor goes ahead with what the
  //   provider wrote (a level-1 message); the file instance asks GetInfo
  //   itself and refuses the open when it fails.
  // - IO GetPosition at a read ring's close: the position it resyncs is used
  //   only by a write ring's FORMAT close (whose failure there is the close's).
  // - FORMAT GetObjects of a read ring: a look-ahead list the provider
  //   cannot give yet is asked for again in the next pass.
  // - IO and FORMAT Reopen and the seek to 0 behind them (cache reopen): a
  //   parked pair that does not reopen is closed and the file opened afresh;
  //   every access positions the IO provider itself.
  // - A multi-file ring's IO Open, Read, Seek and GetInfo and FORMAT Open:
  //   a file that does not open or read is played from its alternate.
  static bool Recoverable(const std::string& scenario, FaultOp op) {
    const bool ring = scenario.find("ring") != std::string::npos;
    const bool writes = scenario.find("write") != std::string::npos;
    const bool multi = scenario.find("multi-file") != std::string::npos;
    const bool cache = scenario.find("cache") != std::string::npos;
    switch (op) {
      case FaultOp::kComAddBuffer:
      case FaultOp::kComClose:
      case FaultOp::kMemClose:
        return ring && !writes;
      case FaultOp::kIoClose:
      case FaultOp::kFormatClose:
        return multi || cache;
      case FaultOp::kIoGetInfo:
        return true;  // the adaptor's; the library's own is reported (see above)
      case FaultOp::kIoGetPosition:
      case FaultOp::kFormatGetObjects:
        return ring && !writes;
      case FaultOp::kIoReopen:
      case FaultOp::kFormatReopen:
        return cache;
      case FaultOp::kIoSeek:
        return cache || multi;
      case FaultOp::kIoOpen:
      case FaultOp::kIoRead:
      case FaultOp::kFormatOpen:
        return multi;
      default:
        return false;
    }
  }

  // A scenario run under a plan; the counts of a clean run say which calls
  // there are to fail.
  template <typename Run>
  static void Sweep(const char* scenario, Run run, const void* provider,
                    std::initializer_list<FaultOp> ops, FaultMode mode = FaultMode::kOnce) {
    const char* strictness = std::getenv("KVX_FAULT_SWEEP_STRICT");
    const bool strict = strictness == nullptr || std::strcmp(strictness, "0") != 0;
    FaultPlan counting;
    counting.provider = provider;
    kvx::SetFaultPlan(&counting);
    const Outcome clean = run();
    kvx::SetFaultPlan(nullptr);
    ASSERT_FALSE(clean.reported) << scenario << ": the clean run failed";
    ASSERT_EQ(clean.wrong, "") << scenario;
    for (FaultOp op : ops) {
      const uint32_t calls = counting.calls[static_cast<uint32_t>(op)].load();
      if (std::getenv("KVX_FAULT_SWEEP_COUNTS"))
        std::printf("%s: %u calls of %s\n", scenario, calls, OpName(op));
      for (uint32_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE(::testing::Message() << scenario << ": " << OpName(op) << " call " << k
                                          << " of " << calls << " fails");
        FaultPlan plan;
        plan.provider = provider;
        plan.op = op;
        plan.k = k;
        plan.mode = mode;
        plan.code = kInjected;
        kvx::SetFaultPlan(&plan);
        const Outcome o = run();
        kvx::SetFaultPlan(nullptr);
        EXPECT_EQ(o.wrong, "");
        if (strict && plan.injected.load() != 0 && !o.reported) {
          EXPECT_TRUE(o.whole) << "the failure was lost, and data with it";
          EXPECT_TRUE(Recoverable(scenario, op))
              << "the failure was lost (nothing else was; not a known recoverable case)";
        }
        if (HasFailure() && !std::getenv("KVX_FAULT_SWEEP_ALL")) return;
      }
    }
  }

  static inline const IoProvider* io = nullptr;
  static inline const FormatProvider* format = nullptr;
  static inline const MemProvider* mem = nullptr;
  static inline const ComProvider* com = nullptr;
  static inline IoProvider syncIo;
  static inline const IoProvider* syncIoCopy = nullptr;
  static inline std::string directory;
  static inline std::vector<Object> objects;
};

constexpr std::initializer_list<FaultOp> kIoOps = {
    FaultOp::kIoOpen, FaultOp::kIoClose,       FaultOp::kIoRead,    FaultOp::kIoWrite,
    FaultOp::kIoSeek, FaultOp::kIoGetPosition, FaultOp::kIoGetInfo, FaultOp::kIoReopen};
constexpr std::initializer_list<FaultOp> kFormatOps = {
    FaultOp::kFormatOpen,       FaultOp::kFormatClose,   FaultOp::kFormatGetObjects,
    FaultOp::kFormatPutObjects, FaultOp::kFormatGetInfo, FaultOp::kFormatReopen};

TEST_F(FaultSweep, PlainOpenReadClose) {
  Sweep(
      "plain read", [] { return ReadPlain(Path("fixture.kxf"), 0); }, io, kIoOps);
  Sweep(
      "plain read", [] { return ReadPlain(Path("fixture.kxf"), 0); }, format, kFormatOps);
}

TEST_F(FaultSweep, PlainWrite) {
  Sweep(
      "plain write", [] { return WritePlain(Path("written.kxf")); }, io, kIoOps);
  Sweep(
      "plain write", [] { return WritePlain(Path("written.kxf")); }, format, kFormatOps);
}

// The second open of each run takes the pair back from the open-file cache.
TEST_F(FaultSweep, CacheReopen) {
  auto twice = [] {
    Outcome a = ReadPlain(Path("fixture.kxf"), KVX_CACHE);
    const Outcome b = ReadPlain(Path("fixture.kxf"), KVX_CACHE);
    KVX_FlushCache();
    a.reported = a.reported || b.reported;
    if (a.wrong.empty()) a.wrong = b.wrong;
    a.whole = a.whole && b.whole;
    return a;
  };
  Sweep("cache reopen", twice, io, kIoOps);
  Sweep("cache reopen", twice, format, kFormatOps);
}

TEST_F(FaultSweep, ReadRingSynchronous) {
  Sweep(
      "sync read ring", [] { return ReadRing(false); }, syncIoCopy, kIoOps);
  Sweep(
      "sync read ring", [] { return ReadRing(false); }, format, kFormatOps);
  Sweep("sync read ring", [] { return ReadRing(false); }, mem,
        {FaultOp::kMemOpen, FaultOp::kMemGetInfo, FaultOp::kMemClose});
  Sweep("sync read ring", [] { return ReadRing(false); }, com,
        {FaultOp::kComOpen, FaultOp::kComReset, FaultOp::kComAddBuffer, FaultOp::kComClose});
}

TEST_F(FaultSweep, ReadRingAsynchronous) {
  Sweep("async read ring", [] { return ReadRing(true); }, io,
        {FaultOp::kIoReadAsync, FaultOp::kIoRead, FaultOp::kIoOpen, FaultOp::kIoClose,
         FaultOp::kIoGetInfo});
}

// A failed seek of an asynchronous read ring, and a late error of posixio's
// kind (the event signalled without the transfer, the failure held): the
// request's result is asked for with its completion (AsyncResult), so no
// stale buffer reaches the consumer.
TEST_F(FaultSweep, ReadRingAsynchronousSeekAndLateError) {
  Sweep("async read ring", [] { return ReadRing(true); }, io, {FaultOp::kIoSeek});
  Sweep(
      "async read ring, late error", [] { return ReadRing(true); }, io, {FaultOp::kIoReadAsync},
      FaultMode::kLateAsync);
}

TEST_F(FaultSweep, WriteRingSynchronous) {
  Sweep(
      "sync write ring", [] { return WriteRing(false); }, syncIoCopy, kIoOps);
  Sweep(
      "sync write ring", [] { return WriteRing(false); }, format, kFormatOps);
}

TEST_F(FaultSweep, WriteRingAsynchronous) {
  Sweep("async write ring", [] { return WriteRing(true); }, io,
        {FaultOp::kIoWriteAsync, FaultOp::kIoWrite, FaultOp::kIoGetPosition, FaultOp::kIoClose});
  Sweep(
      "async write ring, late error", [] { return WriteRing(true); }, io, {FaultOp::kIoWriteAsync},
      FaultMode::kLateAsync);
}

TEST_F(FaultSweep, MultiFileRingWithAlternates) {
  Sweep("multi-file ring", ReadMulti, io,
        {FaultOp::kIoOpen, FaultOp::kIoClose, FaultOp::kIoRead, FaultOp::kIoReadAsync,
         FaultOp::kIoSeek, FaultOp::kIoGetInfo});
  Sweep("multi-file ring", ReadMulti, format, kFormatOps);
  Sweep("multi-file ring, late error", ReadMulti, io, {FaultOp::kIoReadAsync},
        FaultMode::kLateAsync);
}

// Regression tests of single faults the sweep found.

TEST_F(FaultSweep, AFailedSeekBeforeAPlainReadIsReported) {
  RingInfo info;
  const KVX_HANDLE h = KVX_Open(Path("fixture.kxf").c_str(), KVX_RD, KVX_ID_KXF, KVX_ID_POSIXIO,
                                kNone, kNone, &info, nullptr);
  ASSERT_NE(h, 0u);
  FaultPlan plan;
  plan.provider = io;
  plan.op = FaultOp::kIoSeek;
  plan.k = 1;  // the seek to the object
  plan.code = kInjected;
  kvx::SetFaultPlan(&plan);
  std::vector<uint8_t> buffer(8192);
  uint32_t length = 0;
  const KvxFrameRequest request{3, 0};
  const int32_t r = KVX_Read(h, &request, buffer.data(), 8192, &length, nullptr, nullptr, 0);
  kvx::SetFaultPlan(nullptr);
  EXPECT_EQ(plan.injected.load(), 1u);
  EXPECT_EQ(r, KVX_ERR_READ);
  EXPECT_EQ(KVX_Close(h), 0);
}

// A close whose FORMAT close (kxf: the index) or IO close fails reports it.
TEST_F(FaultSweep, ACloseReportsAFailedFormatOrIoClose) {
  struct Case {
    FaultOp op;
    const void* provider;
  } cases[] = {{FaultOp::kFormatClose, format}, {FaultOp::kIoClose, io}};
  for (const Case& c : cases) {
    SCOPED_TRACE(OpName(c.op));
    RingInfo info;
    const KVX_HANDLE h = KVX_Open(Path("close.kxf").c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO,
                                  kNone, kNone, &info, nullptr);
    ASSERT_NE(h, 0u);
    const KvxFrameRequest request{0, 0};
    ASSERT_EQ(KVX_Write(h, &request, objects[0].data.data(), 100, 0, 0, 0), 0);
    FaultPlan plan;
    plan.provider = c.provider;
    plan.op = c.op;
    plan.k = 1;
    plan.code = kInjected;
    kvx::SetFaultPlan(&plan);
    const int32_t r = KVX_Close(h);
    kvx::SetFaultPlan(nullptr);
    EXPECT_EQ(plan.injected.load(), 1u);
    EXPECT_NE(r, 0);
  }
}

// After a failed data write of KVX_Write, every later write fails, the close
// fails and the file is refused by a reader: it never lists objects whose
// bytes did not reach it.
TEST_F(FaultSweep, AFailedDataWriteLeavesAFileThatSaysSo) {
  FaultPlan plan;
  plan.provider = io;
  plan.op = FaultOp::kIoWrite;
  plan.k = 2;
  plan.code = kInjected;
  kvx::SetFaultPlan(&plan);
  RingInfo info;
  const KVX_HANDLE h = KVX_Open(Path("lost.kxf").c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO, kNone,
                                kNone, &info, nullptr);
  ASSERT_NE(h, 0u);
  size_t failedAt = objects.size();
  for (size_t i = 0; i < objects.size(); ++i) {
    const KvxFrameRequest request{objects[i].frame, 0};
    const int32_t r = KVX_Write(h, &request, objects[i].data.data(),
                                static_cast<uint32_t>(objects[i].data.size()),
                                static_cast<uint32_t>(i), objects[i].stream, objects[i].frame);
    if (r != 0 && failedAt == objects.size()) failedAt = i;
    if (failedAt != objects.size()) {
      EXPECT_NE(r, 0) << "object " << i << " after the failure";
    }
  }
  EXPECT_LT(failedAt, objects.size());
  EXPECT_NE(KVX_Close(h), 0);
  kvx::SetFaultPlan(nullptr);
  EXPECT_EQ(KVX_Open(Path("lost.kxf").c_str(), KVX_RD, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone,
                     &info, nullptr),
            0u);
}

// KVX_Write of an object the FORMAT provider refuses (a stream out of range,
// an earlier frame) writes nothing and returns -1; a failed position query
// likewise.
TEST_F(FaultSweep, WritesTheFormatRefusesFail) {
  RingInfo info;
  RingOptions options{KVX_KXF_OPTION_STREAMS(kStreams), 0, 0, 0};
  const KVX_HANDLE h = KVX_Open(Path("refused.kxf").c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO,
                                kNone, kNone, &info, &options);
  ASSERT_NE(h, 0u);
  const uint8_t* data = objects[0].data.data();
  const KvxFrameRequest frame5{5, 0}, frame2{2, 0};
  EXPECT_EQ(KVX_Write(h, &frame5, data, 10, 0, 0, 5), 0);
  for (int32_t stream : {-1, 3, 10, 0x7FFFFFFF}) {
    SCOPED_TRACE(stream);
    EXPECT_EQ(KVX_Write(h, &frame5, data, 10, 1, stream, 5), KVX_ERR_FAILED);
  }
  EXPECT_EQ(KVX_Write(h, &frame2, data, 10, 2, 0, 2), KVX_ERR_FAILED);
  FaultPlan plan;  // any record: the position is the adaptor's
  plan.op = FaultOp::kIoGetPosition;
  plan.k = 1;
  plan.code = kInjected;
  kvx::SetFaultPlan(&plan);
  EXPECT_EQ(KVX_Write(h, &frame5, data, 10, 3, 1, 5), KVX_ERR_FAILED);
  kvx::SetFaultPlan(nullptr);
  EXPECT_EQ(KVX_Write(h, &frame5, data + 10, 10, 4, 1, 5), 0);
  ASSERT_EQ(KVX_Close(h), 0);
  // The file holds the two good objects, back to back.
  const KVX_HANDLE r = KVX_Open(Path("refused.kxf").c_str(), KVX_RD, KVX_ID_KXF, KVX_ID_POSIXIO,
                                kNone, kNone, &info, nullptr);
  ASSERT_NE(r, 0u);
  EXPECT_EQ(info.word0, 6u);
  EXPECT_EQ(info.word1, 2u);
  uint8_t out[20];
  uint32_t length = 0, user = 0;
  ASSERT_EQ(KVX_Read(r, &frame5, out, 20, &length, nullptr, &user, 1), 0);
  EXPECT_EQ(user, 4u);
  EXPECT_EQ(length, 10u);
  EXPECT_EQ(0, memcmp(out, data + 10, 10));
  EXPECT_EQ(KVX_Close(r), 0);
}

// A frame whose objects span the ring size or more can never be handed out:
// the request ends at once, with a last error, instead of stalling.
TEST_F(FaultSweep, AFrameWiderThanTheRingEndsTheRequestWithAFailure) {
  RingInfo info;
  const KVX_HANDLE w = KVX_Open(Path("wide.kxf").c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO, kNone,
                                kNone, &info, nullptr);
  ASSERT_NE(w, 0u);
  std::vector<uint8_t> small(100, 0x31), large(50000, 0x32);
  for (uint32_t f = 0; f < 40; ++f) {
    const KvxFrameRequest request{f, 0};
    ASSERT_EQ(KVX_Write(w, &request, small.data(), 100, f, 0, f), 0);
  }
  const KvxFrameRequest wideFrame{40, 0};
  for (uint32_t k = 0; k < 39; ++k)
    ASSERT_EQ(KVX_Write(w, &wideFrame, large.data(), 50000, 100 + k, 0, 40), 0);
  ASSERT_EQ(KVX_Close(w), 0);

  const KVX_HANDLE ring = KVX_OpenRing(Path("wide.kxf").c_str(), KVX_RD, 256u << 10, KVX_ID_KXF,
                                       syncIo.id, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, nullptr);
  ASSERT_NE(ring, 0u);
  const KVX_EVENT done = kvx_event_create();
  const KvxFrameRequest request{0, 0};
  ASSERT_EQ(KVX_ReadRing(ring, &request, 41, done), 0);
  uint32_t handed = 0;
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {  // at most 20 s
    BufferDesc d;
    while (info.getBuffer(info.comInstance[0], 0, &d) == 0) {
      ++handed;
      info.releaseBuffer(info.comInstance[0]);
    }
    ended = kvx_event_wait(done, 10) == 1;
  }
  EXPECT_TRUE(ended) << "the request stalled";
  EXPECT_EQ(KVX_GetRingLastError(ring), KVX_ERR_READ);
  EXPECT_LE(handed, 40u);  // the small frames at most
  EXPECT_EQ(KVX_Close(ring), 0);
  kvx_event_close(done);
}

// kxf with an average object size whose triple wraps in 32 bits: a ring open
// refuses the file before it asks the MEM provider for any memory.
int32_t (*kxfGetInfo)(KVX_INST, FormatInfo*) = nullptr;
int32_t HugeObjects(KVX_INST inst, FormatInfo* info) {
  const int32_t r = kxfGetInfo(inst, info);
  info->objectSize = 0x55555556u;  // * 3 = 2^32 + 2
  return r;
}

TEST_F(FaultSweep, ARingForHugeObjectsIsRefusedBeforeItAsksForMemory) {
  FormatProvider huge = *format;
  huge.id.data4[7] = 0x48;
  kxfGetInfo = format->GetInfo;
  huge.GetInfo = HugeObjects;
  ASSERT_EQ(KVX_GetServiceProc()(KVX_REG_FORMAT, &huge, 0, 0), 0);
  for (uint32_t flags : {KVX_RD, KVX_RD | KVX_NOW}) {
    SCOPED_TRACE(flags);
    FaultPlan counting;  // counts, fails nothing
    counting.provider = mem;
    kvx::SetFaultPlan(&counting);
    RingInfo info;
    const KVX_HANDLE ring =
        KVX_OpenRing(Path("fixture.kxf").c_str(), flags, 256u << 10, huge.id, syncIo.id,
                     KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, nullptr);
    kvx::SetFaultPlan(nullptr);
    EXPECT_EQ(ring, 0u);
    if (ring != 0) KVX_Close(ring);
    EXPECT_EQ(counting.calls[static_cast<uint32_t>(FaultOp::kMemOpen)].load(), 0u);
  }
  KVX_GetServiceProc()(KVX_UNREG_FORMAT, &huge, 0, 0);
}

}  // namespace
