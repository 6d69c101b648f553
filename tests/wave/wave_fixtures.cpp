// wave_fixtures.cpp - the shared pieces of the wave tests (see
// wave_fixtures.h).
#include "wave_fixtures.h"

#include <gtest/gtest.h>
#include <korvex_event.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "isomedia/media_fixtures.h"

namespace wavetest {

namespace {

// Each byte becomes one wide character with no decoding, so a path comes through unchanged only
// when it is plain ASCII.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The posixio record under another identifier and without its asynchronous
// operations: rings over it write synchronously. Registered once.
ProviderId SyncIoId() {
  // The lambda runs on the first call only, and later calls return the stored identifier without
  // registering again.
  static ProviderId id = [] {
    ProviderId sync = KVX_ID_POSIXIO;
    // One changed byte is enough to keep the copy's identifier apart from KVX_ID_POSIXIO, which
    // stays available to the asynchronous modes.
    sync.data4[7] = 0x77;
    ProviderSet set{};
    KVX_GetProvider(KVX_ID_WAVE, KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &set, 0);
    // Static, so the address handed to KVX_REG_IO stays valid for the rest of the program.
    static IoProvider record;
    if (set.io) {
      record = *set.io;
      record.id = sync;
      record.ReadAsync = nullptr;
      record.WriteAsync = nullptr;
      EXPECT_EQ(KVX_GetServiceProc()(KVX_REG_IO, &record, 0, 0), 0);
    }
    return sync;
  }();
  return id;
}

// The set starts zeroed, so the result is null when the lookup fills in no format provider.
const FormatProvider* WaveRecord() {
  ProviderSet set{};
  KVX_GetProvider(KVX_ID_WAVE, KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &set, 0);
  return set.format;
}

// The stream description a host gives with a fmt body.
KvxIsoStreamInfo DescriptionOf(const std::vector<uint8_t>& fmt) {
  KvxIsoStreamInfo si{};
  si.handler = KVX_FOURCC('s', 'o', 'u', 'n');
  si.codec = KVX_WAVE_CODEC;
  // Bytes 4 to 7 hold the rate in little-endian order: 44 AC 00 00 gives 0xAC44, which is 44100. A
  // body too short for the field gives 0 instead of a read past its end.
  si.sampleRate = fmt.size() >= 8 ? fmt[4] | (fmt[5] << 8) | (fmt[6] << 16) | (fmt[7] << 24) : 0;
  si.channels = fmt.size() >= 4 ? fmt[2] | (fmt[3] << 8) : 0;
  // One tick per sample frame, so times and durations count sample frames.
  si.timescale = si.sampleRate;
  return si;
}

// Describes the stream of the instance behind info.word1.
bool Describe(const RingInfo& info, const std::vector<uint8_t>& fmt) {
  const FormatProvider* record = WaveRecord();
  // info.word1 is the key under which the provider finds the instance of an open file or ring, so
  // this works only after the open has filled info.
  KVX_INST inst = KVX_IsoMediaFind(record)(info.word1);
  EXPECT_NE(inst, 0u);
  const KvxIsoStreamInfo si = DescriptionOf(fmt);
  const int32_t r =
      KVX_IsoMediaAddStream(record)(inst, 0, &si, fmt.data(), static_cast<uint32_t>(fmt.size()));
  EXPECT_EQ(r, 0) << "AddStream";
  return r == 0;
}

// Waits until length bytes at head are free: behind the oldest buffer the
// stream still holds.
bool WaitForSpace(const RingInfo& info, uint64_t head, uint32_t length) {
  // head is the running count of bytes written, not a ring offset. The space in use is the
  // distance from the oldest pending buffer forward to head, taken modulo the ring size. Returns
  // false after 600000 polls of at least 50 microseconds each, so 30 seconds or more.
  const uint32_t size = info.ringSize;
  for (int spin = 0; spin < 600000; ++spin) {
    uint32_t offset = 0, extent = 0;
    info.getPending(info.comInstance[0], &offset, &extent);
    uint64_t used = 0;
    if (extent != 0) {
      // Adding size before subtracting keeps the unsigned difference from going below zero. With
      // size 100, head 130 and offset 90, it is (30 + 100 - 90) % 100 = 40 bytes in use.
      used = (head % size + size - offset) % size;
      // Head has come round to the oldest buffer while data is pending: the ring is full, though
      // the distance alone would read as empty.
      if (used == 0) used = size;
    }
    // Strictly less, so head never catches up with the oldest buffer. A length equal to the ring
    // size therefore never fits, not even in an empty ring.
    if (used + length < size) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return false;
}

}  // namespace

WaveOpen::WaveOpen(const std::string& file, uint32_t formatOption) {
  std::wstring path = Widen(file);
  RingOptions options{formatOption, 0, 0, 0};
  handle_ = KVX_Open(path.c_str(), KVX_RD, KVX_ID_WAVE, KVX_ID_POSIXIO, KVX_ID_HEAPMEM,
                     KVX_ID_QUEUECOM, &info_, &options);
  // inst_ and record_ keep their initial zero and null, so ok() is false; the other accessors need
  // ok() first.
  if (handle_ == 0) return;
  record_ = WaveRecord();
  KVX_ISOMEDIA_FINDPROC find = KVX_IsoMediaFind(record_);
  inst_ = find ? find(info_.word1) : 0;
}

WaveOpen::~WaveOpen() {
  if (handle_) KVX_Close(handle_);
}

KvxIsoStreamInfo WaveOpen::stream() const {
  KvxIsoStreamInfo si{};
  EXPECT_EQ(KVX_IsoMediaGetStream(record_)(inst_, 0, &si), 0);
  return si;
}

std::vector<uint8_t> WaveOpen::fmt() const {
  uint32_t length = 0;
  KVX_ISOMEDIA_ENTRYPROC get = KVX_IsoMediaGetSampleEntry(record_);
  // The first call passes no buffer and is expected to be refused, but it still reports the length
  // that the second call needs.
  EXPECT_EQ(get(inst_, 0, nullptr, 0, &length), KVX_ERR_BUFFER_SMALL);
  std::vector<uint8_t> out(length);
  EXPECT_EQ(get(inst_, 0, out.data(), length, &length), 0);
  return out;
}

std::vector<std::vector<uint8_t>> RingFrames(const std::string& file, uint32_t formatOption,
                                             uint32_t ringSize) {
  std::wstring path = Widen(file);
  RingInfo info{};
  RingOptions options{formatOption, 0, 0, 0};
  KVX_HANDLE h = KVX_OpenRing(path.c_str(), KVX_RD, ringSize, KVX_ID_WAVE, KVX_ID_POSIXIO,
                              KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, &options);
  std::vector<std::vector<uint8_t>> out;
  if (h == 0) {
    ADD_FAILURE() << "no read ring on " << file;
    return out;
  }
  EXPECT_EQ(info.streamCount, 1u);
  KVX_EVENT done = kvx_event_create();
  KvxFrameRequest request{0, 0};
  // Asks for info.word0 frames from the first one on; done is signalled when the request ends,
  // which may be before the last buffers are taken here.
  EXPECT_EQ(KVX_ReadRing(h, &request, info.word0, done), 0);
  const uint8_t* base = static_cast<const uint8_t*>(info.ringAddress);
  // Drains what is ready, then waits briefly. Once the event has fired, the loop goes round once
  // more before it leaves, so buffers that arrived between the last empty poll and the signal are
  // still collected.
  for (bool ended = false;;) {
    BufferDesc d;
    bool took = false;
    while (info.getBuffer(info.comInstance[0], 0, &d) == 0) {
      EXPECT_EQ(d.user, out.size()) << "frames arrive in order";
      EXPECT_EQ(d.tag, out.size());
      std::vector<uint8_t> bytes(d.length);
      const uint32_t offset = d.ringOffset % info.ringSize;
      // A frame may run over the end of the ring. With a ring of 65536 bytes, offset 65000 and
      // length 4096, the first copy takes 536 bytes and the second takes 3560 from the base.
      const uint32_t first = std::min<uint32_t>(d.length, info.ringSize - offset);
      std::memcpy(bytes.data(), base + offset, first);
      std::memcpy(bytes.data() + first, base, d.length - first);
      out.push_back(std::move(bytes));
      // Released only after the copy, since the ring may then reuse the space.
      info.releaseBuffer(info.comInstance[0]);
      took = true;
    }
    if (took) continue;
    if (ended) break;
    if (kvx_event_wait(done, 1) == 1) ended = true;
  }
  EXPECT_EQ(out.size(), info.word0);
  EXPECT_EQ(KVX_GetRingLastError(h), 0);
  KVX_Close(h);
  kvx_event_close(done);
  return out;
}

// These names end up in the names of the parameterized write tests, where the hyphens are replaced
// by underscores.
const char* NameOf(WriteMode mode) {
  switch (mode) {
    case WriteMode::kPlain:
      return "plain";
    case WriteMode::kRingSync:
      return "ring-sync";
    case WriteMode::kRingAsync:
      return "ring-async";
    case WriteMode::kRingBoundary:
      return "ring-boundary";
  }
  return "?";
}

int32_t WriteWave(const std::string& file, WriteMode mode, const std::vector<uint8_t>& fmt,
                  uint64_t total, uint32_t objectBytes, const Source& source, uint32_t ringSize) {
  std::wstring path = Widen(file);
  RingInfo info{};
  // Rounded up: 10 bytes in objects of 4 make 3 objects, the last of 2 bytes. objectBytes must not
  // be zero.
  const uint64_t objects = (total + objectBytes - 1) / objectBytes;
  if (mode == WriteMode::kPlain) {
    KVX_HANDLE h = KVX_Open(path.c_str(), KVX_WR, KVX_ID_WAVE, KVX_ID_POSIXIO, KVX_ID_HEAPMEM,
                            KVX_ID_QUEUECOM, &info, nullptr);
    if (h == 0) {
      ADD_FAILURE() << "no plain write of " << file;
      return -1;
    }
    Describe(info, fmt);
    std::vector<uint8_t> buffer(objectBytes);
    for (uint64_t k = 0; k < objects; ++k) {
      const uint32_t n =
          static_cast<uint32_t>(std::min<uint64_t>(objectBytes, total - k * objectBytes));
      source(k * objectBytes, buffer.data(), n);
      KvxFrameRequest request{static_cast<uint32_t>(k), 0};
      const int32_t r = KVX_Write(h, &request, buffer.data(), n, static_cast<uint32_t>(k), 0,
                                  static_cast<uint32_t>(k));
      if (r != 0) {
        ADD_FAILURE() << "KVX_Write of object " << k << ": " << r;
        break;
      }
    }
    return KVX_Close(h);
  }
  const ProviderId io = mode == WriteMode::kRingSync ? SyncIoId() : KVX_ID_POSIXIO;
  RingOptions options{};
  // 12 is the exponent: 2 to the 12th is 4096 bytes.
  if (mode == WriteMode::kRingBoundary) options.ioOption = KVX_POSIXIO_BOUNDARY(12);
  KVX_HANDLE h = KVX_OpenRing(path.c_str(), KVX_WR, ringSize, KVX_ID_WAVE, io, KVX_ID_HEAPMEM,
                              KVX_ID_QUEUECOM, &info, &options);
  if (h == 0) {
    ADD_FAILURE() << "no write ring on " << file;
    return -1;
  }
  Describe(info, fmt);
  auto* memory = static_cast<uint8_t*>(info.ringAddress);
  const uint32_t size = info.ringSize;
  // Matches head, which starts at 0 below.
  EXPECT_EQ(info.setRingPosition(info.comInstance[0], 0), 0);
  KVX_EVENT done = kvx_event_create();
  KvxFrameRequest request{0, 0};
  // The request is issued before any buffer exists and takes the objects as addBuffer supplies
  // them, so a recording can be far larger than the ring.
  EXPECT_EQ(KVX_WriteRing(h, &request, static_cast<uint32_t>(objects), done), 0);
  std::vector<uint8_t> buffer(objectBytes);
  uint64_t head = 0;
  for (uint64_t k = 0; k < objects; ++k) {
    const uint32_t n =
        static_cast<uint32_t>(std::min<uint64_t>(objectBytes, total - k * objectBytes));
    // Must come before the copy, or the new object could overwrite bytes the stream still holds.
    if (!WaitForSpace(info, head, n)) {
      ADD_FAILURE() << "no ring space for object " << k;
      break;
    }
    source(k * objectBytes, buffer.data(), n);
    const uint32_t at = static_cast<uint32_t>(head % size);
    // Splits an object at the end of the ring: with size 100, at 90 and n 30, 10 bytes go to the
    // end and 20 to the start.
    const uint32_t first = std::min(n, size - at);
    std::memcpy(memory + at, buffer.data(), first);
    std::memcpy(memory, buffer.data() + first, n - first);
    // One descriptor covers the whole object even when it wraps. It is added only after both
    // copies, because the stream may read the bytes from then on.
    BufferDesc d{at, n, static_cast<uint32_t>(k), static_cast<uint32_t>(k)};
    EXPECT_EQ(info.addBuffer(info.comInstance[0], &d), 0);
    head += n;
  }
  EXPECT_EQ(kvx_event_wait(done, 600000), 1) << "the write request did not end";
  kvx_event_close(done);
  EXPECT_EQ(KVX_GetRingLastError(h), 0);
  return KVX_Close(h);
}

// inputArgs stand before -i so that ffmpeg applies them to the input, as with a -ss seek. raw
// names both the container and the codec: s16le gives "-f s16le -c:a pcm_s16le".
std::string Decode(const std::string& file, const std::string& raw, int* status,
                   const std::string& inputArgs) {
  return isotest::Run("ffmpeg -nostdin -v error " + inputArgs + " -i " + isotest::Quote(file) +
                          " -f " + raw + " -c:a pcm_" + raw + " - 2>/dev/null",
                      status);
}

Probe ProbeAudio(const std::string& file) {
  int status = 0;
  Probe p;
  // One run: the stream's entries on stdout, its messages in a file beside.
  const std::string errors = file + ".ffprobe-errors";
  // With nw=1 ffprobe prints bare key=value lines without section markers, which the loop below
  // splits at the first equals sign.
  std::string text = isotest::Run(
      "ffprobe -v error -select_streams a:0 -show_entries "
      "stream=codec_name,sample_rate,channels,duration_ts -of default=nw=1 " +
          isotest::Quote(file) + " 2>" + isotest::Quote(errors),
      &status);
  EXPECT_EQ(status, 0) << "ffprobe failed on " << file;
  const std::vector<uint8_t> said = isotest::ReadFile(errors);
  p.errors.assign(said.begin(), said.end());
  std::remove(errors.c_str());
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // A value such as N/A would make std::stoul throw, so it is passed over and the field stays 0.
    const bool number = !value.empty() && std::isdigit(static_cast<unsigned char>(value[0]));
    if (key == "codec_name") p.codec = value;
    if (key == "sample_rate" && number) p.sampleRate = std::stoul(value);
    if (key == "channels" && number) p.channels = std::stoul(value);
    if (key == "duration_ts" && number) p.durationTs = std::stoull(value);
  }
  return p;
}

}  // namespace wavetest
