// isowrite_bench: the isomedia writer against its baselines, same run,
// alternating. (1) A recording through a write ring into an mp4 (moov at the
// close included) against a plain pwrite loop of the same object bytes into
// a file. (2) With SRC given: `kvx copy SRC OUT.mp4` against
// `ffmpeg -i SRC -map 0 -c copy OUT.mp4`. Prints each round and the ratio
// of the medians. Usage: isowrite_bench DIR [MIB [ROUNDS [SRC KVX]]].
#include <fcntl.h>
#include <korvex.h>
#include <korvex_event.h>
#include <korvex_plugins.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kVideoBytes = 200u << 10;  // one picture a frame
constexpr uint32_t kAudioBytes = 4096;        // and one piece of sound
constexpr uint32_t kRingBytes = 64u << 20;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double PwriteLoop(const std::string& file, const std::vector<uint8_t>& bytes, uint32_t frames) {
  const double start = Now();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::exit(2);
  off_t at = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t length : {kVideoBytes, kAudioBytes}) {
      if (::pwrite(fd, bytes.data(), length, at) != static_cast<ssize_t>(length)) std::exit(2);
      at += length;
    }
  }
  ::close(fd);
  return Now() - start;
}

double RingRecording(const std::string& file, const std::vector<uint8_t>& bytes, uint32_t frames) {
  const double start = Now();
  std::wstring path(file.begin(), file.end());
  RingInfo info{};
  RingOptions options{KVX_ISOMEDIA_OPTION_WRITE_STREAMS(2), 0, 0, 0};
  KVX_HANDLE h = KVX_OpenRing(path.c_str(), KVX_WR, kRingBytes, KVX_ID_ISOMEDIA, KVX_ID_POSIXIO,
                              KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, &options);
  if (!h) std::exit(3);
  ProviderSet set{};
  KVX_GetProvider(KVX_ID_ISOMEDIA, KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &set, 0);
  KVX_INST inst = KVX_IsoMediaFind(set.format)(info.word1);
  // A visual and a sound entry of the smallest shape: the bench writes no codec.
  uint8_t video[86] = {0, 0, 0, 86, 'j', 'p', 'e', 'g'};
  uint8_t sound[36] = {0, 0, 0, 36, 's', 'o', 'w', 't'};
  video[15] = sound[15] = 1;
  sound[25] = 2;   // channels
  sound[27] = 16;  // bits
  KvxIsoStreamInfo v{}, a{};
  v.handler = KVX_FOURCC('v', 'i', 'd', 'e');
  v.timescale = 25;
  a.handler = KVX_FOURCC('s', 'o', 'u', 'n');
  a.timescale = 48000;
  KVX_IsoMediaAddStream(set.format)(inst, 0, &v, video, sizeof video);
  KVX_IsoMediaAddStream(set.format)(inst, 1, &a, sound, sizeof sound);
  for (uint32_t f = 0; f < frames; ++f) {
    KvxIsoObjectInfo o{};
    o.duration = 1;
    o.flags = KVX_ISOMEDIA_OBJECT_SYNC;
    KVX_IsoMediaSetObject(set.format)(inst, 0, f, &o);
    o.duration = kAudioBytes / 4;
    KVX_IsoMediaSetObject(set.format)(inst, 1, f, &o);
  }
  for (uint32_t s = 0; s < 2; ++s) info.reset(info.comInstance[s]);
  info.setRingPosition(info.comInstance[0], 0);
  KVX_EVENT done = kvx_event_create();
  KvxFrameRequest request{0, 0};
  KVX_WriteRing(h, &request, frames, done);
  // The producer: objects one after another in ring memory; a region is
  // free again once the worker has released its buffer.
  struct Region {
    uint32_t stream, seq, offset;
  };
  std::deque<Region> regions;
  uint32_t added[2] = {0, 0}, head = 0;
  const ComProvider* com = set.com;
  auto held = [&] {
    while (!regions.empty()) {
      KvxQueueComStreamInfo si{};
      com->GetStreamInfo(info.comInstance[regions.front().stream], &si);
      if (static_cast<int32_t>(si.released - regions.front().seq) <= 0) break;
      regions.pop_front();
    }
    return regions.empty() ? 0u : (head + info.ringSize - regions.front().offset) % info.ringSize;
  };
  uint8_t* ring = static_cast<uint8_t*>(info.ringAddress);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t s : {1u, 0u}) {  // the last stream first
      const uint32_t length = s == 0 ? kVideoBytes : kAudioBytes;
      while (held() + length >= info.ringSize) std::this_thread::yield();
      const uint32_t first = std::min(length, info.ringSize - head);
      std::memcpy(ring + head, bytes.data(), first);
      std::memcpy(ring, bytes.data() + first, length - first);
      BufferDesc d{head, length, f, f};
      regions.push_back({s, added[s]++, head});
      head = (head + length) % info.ringSize;
      while (info.addBuffer(info.comInstance[s], &d) != 0) std::this_thread::yield();
    }
  }
  kvx_event_wait(done, KVX_WAIT_INFINITE);
  kvx_event_close(done);
  if (KVX_GetRingLastError(h) != 0 || KVX_Close(h) != 0) std::exit(4);
  return Now() - start;
}

double Command(const std::string& command) {
  const double start = Now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(5);
  }
  return Now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: isowrite_bench DIR [MIB [ROUNDS [SRC KVX]]]\n");
    return 1;
  }
  const std::string dir = argv[1];
  const uint32_t mib = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const uint32_t frames =
      static_cast<uint32_t>((uint64_t{mib} << 20) / (kVideoBytes + kAudioBytes));
  std::vector<uint8_t> bytes(kVideoBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
  KVX_Initialize();
  std::vector<double> plain, ring;
  const std::string a = dir + "/bench-plain.bin", b = dir + "/bench-ring.mp4";
  for (int r = 0; r < rounds; ++r) {
    plain.push_back(PwriteLoop(a, bytes, frames));
    ::unlink(a.c_str());
    ring.push_back(RingRecording(b, bytes, frames));
    ::unlink(b.c_str());
    std::printf("record round %d: pwrite %.3f s, write ring into mp4 %.3f s\n", r, plain.back(),
                ring.back());
  }
  std::printf(
      "record %u MiB (%u frames): write ring / pwrite speed = %.2f (medians %.3f s, %.3f s)\n", mib,
      frames, Median(plain) / Median(ring), Median(ring), Median(plain));
  if (argc > 5) {
    const std::string src = argv[4], kvx = argv[5];
    const std::string out1 = dir + "/bench-kvx.mp4", out2 = dir + "/bench-ffmpeg.mp4";
    // Neither kvx copy (onto a new name) nor ffmpeg flushes its output to
    // the device. The third column is ffmpeg followed by that flush
    // (coreutils sync FILE), the job kvx copy does when it replaces a file.
    std::vector<double> ours, theirs, flushed;
    const std::string ffmpeg =
        "ffmpeg -nostdin -v error -y -i '" + src + "' -map 0 -c copy '" + out2 + "'";
    for (int r = 0; r < rounds; ++r) {
      ours.push_back(Command(kvx + " copy '" + src + "' '" + out1 + "' >/dev/null"));
      ::unlink(out1.c_str());
      theirs.push_back(Command(ffmpeg));
      ::unlink(out2.c_str());
      flushed.push_back(Command(ffmpeg + " && sync '" + out2 + "'"));
      ::unlink(out2.c_str());
      std::printf("copy round %d: kvx copy %.3f s, ffmpeg -c copy %.3f s, ffmpeg + sync %.3f s\n",
                  r, ours.back(), theirs.back(), flushed.back());
    }
    std::printf(
        "copy: kvx copy is %.2f times as fast as ffmpeg -c copy, %.2f times as fast as "
        "ffmpeg + sync (medians %.3f s, %.3f s, %.3f s)\n",
        Median(theirs) / Median(ours), Median(flushed) / Median(ours), Median(ours), Median(theirs),
        Median(flushed));
  }
  KVX_Shutdown();
  return 0;
}
