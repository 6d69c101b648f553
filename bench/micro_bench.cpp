// Micro-benchmarks of hot paths of the library as a host meets them: the
// queuecom hand-over of one buffer, KVX_Read of a small object against pread
// of the same range, a fresh KVX_Open against one taken back from the
// open-file cache, and a read ring of 4 KiB objects in frames per second.
// The sample files are written once into a temporary folder with KVX_Write.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <korvex.h>
#include <korvex_event.h>
#include <korvex_plugins.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const ProviderId kFormat = KVX_ID_KXF_INIT;
const ProviderId kIo = KVX_ID_POSIXIO_INIT;
const ProviderId kMem = KVX_ID_HEAPMEM_INIT;
const ProviderId kCom = KVX_ID_QUEUECOM_INIT;

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A temporary folder with the sample files, made at first use.
struct Samples {
  std::string dir;
  std::string small;  // 16384 frames of one 4 KiB object
  std::string index;  // 100000 frames of one 64-byte object: a large index
  std::vector<std::pair<uint64_t, uint32_t>> smallRanges;

  Samples() {
    char pattern[] = "/tmp/kvx_bench_XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    dir = pattern;
    small = dir + "/small.kxf";
    index = dir + "/index.kxf";
    Write(small, 16384, 4096);
    Write(index, 100000, 64);
    ReadRanges();
  }
  ~Samples() {
    unlink(small.c_str());
    unlink(index.c_str());
    rmdir(dir.c_str());
  }

  static void Write(const std::string& path, uint32_t frames, uint32_t size) {
    std::wstring p = Wide(path);
    RingInfo info{};
    RingOptions options{KVX_KXF_OPTION_STREAMS(1), 0, 0, 0};
    KVX_HANDLE h = KVX_Open(p.c_str(), KVX_WR, kFormat, kIo, kMem, kCom, &info, &options);
    if (h == 0) std::abort();
    std::vector<uint8_t> data(size, 0x5A);
    for (uint32_t f = 0; f < frames; ++f) {
      KvxFrameRequest request{f, 0};
      if (KVX_Write(h, &request, data.data(), size, 0, 0, f) != 0) std::abort();
    }
    KVX_Close(h);
  }

  // Positions of the small file's objects, from its index (header: frames at
  // 16, index position at 24; index: a u32 per frame, then 24-byte entries).
  void ReadRanges() {
    int fd = open(small.c_str(), O_RDONLY);
    uint8_t header[64];
    if (pread(fd, header, 64, 0) != 64) std::abort();
    uint32_t frames, objects;
    uint64_t at;
    std::memcpy(&frames, header + 16, 4);
    std::memcpy(&objects, header + 20, 4);
    std::memcpy(&at, header + 24, 8);
    std::vector<uint8_t> raw(objects * 24ull);
    if (pread(fd, raw.data(), raw.size(), static_cast<off_t>(at + 4ull * frames)) !=
        static_cast<ssize_t>(raw.size()))
      std::abort();
    for (uint32_t i = 0; i < objects; ++i) {
      uint64_t position;
      uint32_t length;
      std::memcpy(&position, raw.data() + 24ull * i, 8);
      std::memcpy(&length, raw.data() + 24ull * i + 12, 4);
      smallRanges.emplace_back(position, length);
    }
    close(fd);
  }
};

Samples& TheSamples() {
  static Samples samples;
  return samples;
}

void BM_QueueComHandOver(benchmark::State& state) {
  ProviderSet set{};
  KVX_GetProvider(kFormat, kIo, kMem, kCom, &set, 0);
  std::vector<uint8_t> ring(1 << 20);
  KVX_INST inst = set.com->Open(1024, ring.data(), ring.size(), 4096, 0);
  BufferDesc desc{0, 4096, 0, 0}, got{};
  for (auto _ : state) {
    set.com->AddBuffer(inst, &desc);
    set.com->GetBuffer(inst, 0, &got);
    set.com->ReleaseBuffer(inst);
    benchmark::DoNotOptimize(got);
  }
  set.com->Close(inst);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueComHandOver);

void BM_KvxRead4K(benchmark::State& state) {
  Samples& s = TheSamples();
  std::wstring p = Wide(s.small);
  RingInfo info{};
  KVX_HANDLE h = KVX_Open(p.c_str(), KVX_RD, kFormat, kIo, kMem, kCom, &info, nullptr);
  std::vector<uint8_t> buffer(64 * 1024);
  uint32_t frame = 0;
  for (auto _ : state) {
    KvxFrameRequest request{frame, 0};
    uint32_t length = 0;
    KVX_Read(h, &request, buffer.data(), buffer.size(), &length, nullptr, nullptr, 0);
    frame = (frame + 1) % 16384;
  }
  KVX_Close(h);
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_KvxRead4K);

void BM_Pread4K(benchmark::State& state) {
  Samples& s = TheSamples();
  int fd = open(s.small.c_str(), O_RDONLY);
  std::vector<uint8_t> buffer(64 * 1024);
  size_t i = 0;
  for (auto _ : state) {
    auto [position, length] = s.smallRanges[i];
    benchmark::DoNotOptimize(pread(fd, buffer.data(), length, static_cast<off_t>(position)));
    i = (i + 1) % s.smallRanges.size();
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Pread4K);

void OpenClose(const std::wstring& path, uint32_t flags) {
  RingInfo info{};
  KVX_HANDLE h = KVX_Open(path.c_str(), flags, kFormat, kIo, kMem, kCom, &info, nullptr);
  if (h == 0) std::abort();
  KVX_Close(h);
}

void BM_OpenFresh(benchmark::State& state) {
  std::wstring p = Wide(TheSamples().index);
  for (auto _ : state) OpenClose(p, KVX_RD);
}
BENCHMARK(BM_OpenFresh)->Unit(benchmark::kMicrosecond);

void BM_OpenFromCache(benchmark::State& state) {
  std::wstring p = Wide(TheSamples().index);
  OpenClose(p, KVX_RD | KVX_CACHE);  // parks the pair
  for (auto _ : state) OpenClose(p, KVX_RD | KVX_CACHE);
  KVX_FlushCache();
}
BENCHMARK(BM_OpenFromCache)->Unit(benchmark::kMicrosecond);

// A read ring over the 4 KiB objects; the consumer takes and releases each.
void BM_RingSmallObjects(benchmark::State& state) {
  Samples& s = TheSamples();
  std::wstring p = Wide(s.small);
  ProviderSet set{};
  KVX_GetProvider(kFormat, kIo, kMem, kCom, &set, 0);
  KVX_QUEUECOM_WAITPROC wait = KVX_QueueComWaitOf(set.com);
  RingOptions options{0, state.range(0) ? 0u : KVX_POSIXIO_NO_ASYNC, 0, 0};
  uint64_t frames = 0;
  for (auto _ : state) {
    RingInfo info{};
    KVX_HANDLE h =
        KVX_OpenRing(p.c_str(), KVX_RD, 64u << 20, kFormat, kIo, kMem, kCom, &info, &options);
    if (h == 0) std::abort();
    KVX_EVENT done = kvx_event_create();
    KvxFrameRequest request{0, 0};
    KVX_ReadRing(h, &request, 16384, done);
    BufferDesc desc;
    for (uint32_t f = 0; f < 16384; ++f) {
      while (wait(info.comInstance[0], KVX_QUEUECOM_WAIT_AT_LEAST, 1, 1000) != 0) {
      }
      info.getBuffer(info.comInstance[0], 0, &desc);
      info.releaseBuffer(info.comInstance[0]);
    }
    frames += 16384;
    kvx_event_wait(done, KVX_WAIT_INFINITE);
    kvx_event_close(done);
    KVX_Close(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(frames));
}
BENCHMARK(BM_RingSmallObjects)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  KVX_Initialize();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KVX_Shutdown();
  return 0;
}
