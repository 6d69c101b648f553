// ring_read_fuzz.cpp - a read ring over a fuzzed kxf file, through the
// library and the reference plug-ins loaded from disk (posixio, heapmem,
// queuecom, kxf). When the ring opens, one request asks for every frame and
// every buffer handed out is checked against the file's own index, parsed
// here independently of the provider: stream, length, tag, user word and
// every byte. A request that hands out no buffer and does not end for 10 s
// counts as a hang. The last input byte's low bit picks synchronous or
// asynchronous reads; most inputs get their CRCs made right first.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fuzz_harness.h"
#include "korvex_event.h"

namespace {

constexpr uint32_t kRingSize = 256u << 10;
constexpr uint32_t kMaxFrames = 4096;
constexpr ProviderId kNone{};

uint32_t Le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

struct Entry {
  uint32_t frame;
  uint64_t position;
  uint32_t stream, length, tag, user;
};

// The objects of frames [0, frames) from the index the header points at, in
// index order; false when the bytes do not hold them (the ring must then not
// have opened the file).
bool ParseIndex(const uint8_t* d, size_t size, uint32_t frames, std::vector<Entry>* out) {
  if (size < 64) return false;
  const uint32_t frameCount = Le32(d + 16);
  const uint32_t objectCount = Le32(d + 20);
  const uint64_t at = Le64(d + 24);
  if (at > size || (size - at) / 4 < frameCount ||
      (size - at - 4ull * frameCount) / 24 < objectCount)
    return false;
  for (uint32_t f = 0; f < frames && f < frameCount; ++f) {
    const uint32_t first = Le32(d + at + 4ull * f);
    const uint32_t end = f + 1 < frameCount ? Le32(d + at + 4ull * (f + 1)) : objectCount;
    if (first > end || end > objectCount) return false;
    for (uint32_t i = first; i < end; ++i) {
      const uint8_t* e = d + at + 4ull * frameCount + 24ull * i;
      out->push_back({f, Le64(e), Le32(e + 8), Le32(e + 12), Le32(e + 16), Le32(e + 20)});
      const Entry& x = out->back();
      if (x.position > size || size - x.position < x.length || x.stream >= KVX_MAX_STREAMS)
        return false;
    }
  }
  return true;
}

struct Setup {
  std::string directory;
  std::string path;
  std::wstring wpath;
  IoProvider syncIo;
  ProviderId syncId;

  Setup() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kvx-fuzz-XXXXXX";
    KVX_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    directory = pattern;
    path = directory + "/input.kxf";
    wpath.assign(path.begin(), path.end());
    KVX_FUZZ_CHECK(KVX_Initialize() == 0);
    ProviderSet set{};
    KVX_FUZZ_CHECK(KVX_GetProvider(kNone, KVX_ID_POSIXIO, kNone, kNone, &set, 0) == 0 && set.io);
    // posixio without its asynchronous operations: rings over it read
    // synchronously.
    syncIo = *set.io;
    syncId = KVX_ID_POSIXIO;
    syncId.data4[7] = 0x53;
    syncIo.id = syncId;
    syncIo.ReadAsync = nullptr;
    syncIo.WriteAsync = nullptr;
    KVX_FUZZ_CHECK(KVX_GetServiceProc()(KVX_REG_IO, &syncIo, 0, 0) == 0);
    atexit([] {
      KVX_GetServiceProc()(KVX_UNREG_IO, &Get().syncIo, 0, 0);
      KVX_Shutdown();
      unlink(Get().path.c_str());
      rmdir(Get().directory.c_str());
    });
  }
  static Setup& Get() {
    static Setup s;
    return s;
  }
};

void WriteInput(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  KVX_FUZZ_CHECK(f != nullptr);
  KVX_FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  const std::vector<uint8_t> bytes = kvxfuzz::WithKxfCrcs(input, size);
  const uint8_t* data = bytes.data();
  Setup& s = Setup::Get();
  WriteInput(s.path, data, size);
  const bool async = size != 0 && (data[size - 1] & 1) != 0;
  RingInfo info;
  const KVX_HANDLE ring = KVX_OpenRing(s.wpath.c_str(), KVX_RD, kRingSize, KVX_ID_KXF,
                                       async ? KVX_ID_POSIXIO : s.syncId, KVX_ID_HEAPMEM,
                                       KVX_ID_QUEUECOM, &info, nullptr);
  if (ring == 0) return 0;
  const uint32_t frames = info.word0 < kMaxFrames ? info.word0 : kMaxFrames;
  std::vector<Entry> entries;
  KVX_FUZZ_CHECK(ParseIndex(data, size, frames, &entries));
  KVX_FUZZ_CHECK(info.streamCount >= 1 && info.streamCount <= KVX_MAX_STREAMS);
  if (frames != 0) {
    // Each stream's buffers come in index order.
    std::vector<std::vector<const Entry*>> perStream(info.streamCount);
    for (const Entry& e : entries) {
      KVX_FUZZ_CHECK(e.stream < info.streamCount);
      perStream[e.stream].push_back(&e);
    }
    std::vector<size_t> taken(info.streamCount, 0);
    const KVX_EVENT done = kvx_event_create();
    const KvxFrameRequest request{0, 0};
    KVX_FUZZ_CHECK(KVX_ReadRing(ring, &request, frames, done) == 0);
    const uint8_t* base = static_cast<const uint8_t*>(info.ringAddress);
    size_t total = 0;
    auto quiet = std::chrono::steady_clock::now();
    int idleAfterEnd = 0;
    while (total < entries.size()) {
      bool any = false;
      for (uint32_t st = 0; st < info.streamCount; ++st) {
        BufferDesc d;
        if (info.getBuffer(info.comInstance[st], 0, &d) != 0) continue;
        any = true;
        KVX_FUZZ_CHECK(taken[st] < perStream[st].size());
        const Entry& e = *perStream[st][taken[st]++];
        ++total;
        KVX_FUZZ_CHECK(d.length == e.length && d.tag == e.tag && d.user == e.user);
        KVX_FUZZ_CHECK(d.ringOffset < info.ringSize);
        for (uint32_t i = 0; i < d.length; ++i) {
          const uint64_t at = (static_cast<uint64_t>(d.ringOffset) + i) % info.ringSize;
          KVX_FUZZ_CHECK(base[at] == data[e.position + i]);
        }
        info.releaseBuffer(info.comInstance[st]);
      }
      if (any) {
        quiet = std::chrono::steady_clock::now();
        continue;
      }
      if (kvx_event_wait(done, 0) == 1 && ++idleAfterEnd > 100) {
        // The request ended with buffers missing: only a reported failure
        // may explain that.
        KVX_FUZZ_CHECK(KVX_GetRingLastError(ring) != 0);
        break;
      }
      KVX_FUZZ_CHECK(std::chrono::steady_clock::now() - quiet < std::chrono::seconds(10));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (total == entries.size()) {
      KVX_FUZZ_CHECK(kvx_event_wait(done, 10000) == 1);
      KVX_FUZZ_CHECK(KVX_GetRingLastError(ring) == 0);
    }
    kvx_event_close(done);
  }
  KVX_FUZZ_CHECK(KVX_Close(ring) == 0);
  return 0;
}
