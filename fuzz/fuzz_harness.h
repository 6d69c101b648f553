// fuzz_harness.h - pieces shared by the fuzz targets: a file in memory behind
// an IO record (no boundaries, its own position), the capture of the record a
// plug-in's KVX_GetSet registers, and a generic drive of a FORMAT reader over
// one input. A new format's reader target is one call of DriveFormatReader.
// Single-threaded: a target runs one input at a time.
#ifndef KVX_FUZZ_FUZZ_HARNESS_H
#define KVX_FUZZ_FUZZ_HARNESS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "korvex.h"
#include "korvex_plugins.h"

// The entry of the plug-in compiled into the target.
extern "C" int32_t KVX_GetSet(uint32_t code, uintptr_t argument);

namespace kvxfuzz {

// Ends the run with a message: libFuzzer records the input as a crash.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}
#define KVX_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::kvxfuzz::Fail(#condition " (" __FILE__ ")"))

// A file in memory: reads at or past the end fail with KVX_ERR_EOF, reads
// across the end fail as a short read would; writes grow the file up to
// kMaxBytes.
struct MemFile {
  static constexpr uint64_t kMaxBytes = 64u << 20;
  std::vector<uint8_t> bytes;
  uint64_t position = 0;

  KVX_INST inst() { return reinterpret_cast<KVX_INST>(this); }
  static MemFile* Of(KVX_INST i) { return reinterpret_cast<MemFile*>(i); }

  static int32_t Read(KVX_INST i, void* buffer, uint32_t length) {
    MemFile* f = Of(i);
    if (f->position >= f->bytes.size()) return KVX_ERR_EOF;
    if (f->bytes.size() - f->position < length) return KVX_ERR_READ;
    if (length) std::memcpy(buffer, f->bytes.data() + f->position, length);
    f->position += length;
    return 0;
  }
  static int32_t Write(KVX_INST i, const void* buffer, uint32_t length) {
    MemFile* f = Of(i);
    if (f->position > kMaxBytes || kMaxBytes - f->position < length) return KVX_ERR_FAILED;
    if (f->bytes.size() < f->position + length) f->bytes.resize(f->position + length, 0);
    if (length) std::memcpy(f->bytes.data() + f->position, buffer, length);
    f->position += length;
    return 0;
  }
  static int32_t Seek(KVX_INST i, uint32_t low, int32_t high) {
    if (high < 0) return KVX_ERR_FAILED;
    Of(i)->position = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low;
    return 0;
  }
  static int32_t GetPosition(KVX_INST i, uint32_t* low, int32_t* high) {
    *low = static_cast<uint32_t>(Of(i)->position);
    *high = static_cast<int32_t>(Of(i)->position >> 32);
    return 0;
  }
  static int32_t GetInfo(KVX_INST i, IoInfo* info) {
    std::memset(info, 0, sizeof *info);
    info->memBoundary = 1;
    info->ioBoundary = 1;
    info->optReadSize = 1 << 20;
    info->fileSize = static_cast<int64_t>(Of(i)->bytes.size());
    return 0;
  }
  static IoProvider Record() {
    IoProvider r;
    std::memset(&r, 0, sizeof r);
    r.Read = Read;
    r.Write = Write;
    r.Seek = Seek;
    r.GetPosition = GetPosition;
    r.GetInfo = GetInfo;
    return r;
  }
};

// The FORMAT record the plug-in compiled into the target registers.
inline const FormatProvider& CapturedFormat() {
  static FormatProvider record;
  static bool loaded = false;
  if (!loaded) {
    KVX_SERVICEPROC service = [](uint32_t code, const void* r, uintptr_t, uintptr_t) -> int32_t {
      if (code == KVX_REG_FORMAT && r) std::memcpy(&record, r, sizeof record);
      return 0;
    };
    KVX_FUZZ_CHECK(KVX_GetSet(KVX_MODULE_LOAD, reinterpret_cast<uintptr_t>(service)) == 0);
    KVX_FUZZ_CHECK(record.Open && record.Close && record.GetObjects && record.GetInfo);
    loaded = true;
  }
  return record;
}

// CRC-32 (IEEE, reflected), as kxf files carry it.
inline uint32_t Crc32(const uint8_t* p, size_t n) {
  static uint32_t table[256];
  if (table[1] == 0)
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
      table[i] = c;
    }
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return ~c;
}

// The input with its kxf CRCs made right (the index CRC where the header's
// index lies inside it, then the header CRC), so that mutations reach the
// checks behind them; inputs whose last byte has bit 1 set stay as they are,
// so that the CRC checks are fuzzed too.
inline std::vector<uint8_t> WithKxfCrcs(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  if (size < 64 || (data[size - 1] & 2) != 0) return b;
  auto get64 = [&b](size_t o) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[o + i];
    return v;
  };
  auto put32 = [&b](size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  const uint64_t at = get64(24), length = get64(32);
  if (at <= size && size - at >= length) put32(44, Crc32(b.data() + at, length));
  put32(60, Crc32(b.data(), 60));
  return b;
}

// Position of an entry, joined from its halves.
inline uint64_t PositionOf(const ObjectEntry& e) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(e.positionHigh)) << 32) | e.positionLow;
}

// Opens the input as a file for reading and asks for the objects of every
// frame (up to maxFrames, until GetObjects fails), after a Reopen where the
// provider has one asking again. Whatever the bytes, an opened file must give
// lists the library can use: at most 39 objects, streams below the stream
// count, every object inside the file, the same list twice. Returns the
// frames listed (0 when the open refused the input).
inline uint32_t DriveFormatReader(const FormatProvider& format, const uint8_t* data, size_t size,
                                  uint32_t formatOption, uint32_t maxFrames = 1u << 16) {
  MemFile file;
  file.bytes.assign(data, data + size);
  const IoProvider io = MemFile::Record();
  const KVX_INST inst = format.Open(L"fuzz", KVX_RD, &io, file.inst(), formatOption);
  if (inst == 0) return 0;
  FormatInfo info;
  KVX_FUZZ_CHECK(format.GetInfo(inst, &info) == 0);
  KVX_FUZZ_CHECK(info.streamCount >= 1 && info.streamCount <= KVX_MAX_STREAMS);
  std::vector<uint8_t> request(format.requestSize, 0);
  const void* req = request.empty() ? nullptr : request.data();
  uint32_t frames = 0;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1 && format.Reopen) KVX_FUZZ_CHECK(format.Reopen(inst, formatOption) == 0);
    uint32_t f = 0;
    for (; f < maxFrames; ++f) {
      ObjectEntry list[KVX_OBJECT_LIST];
      std::memset(list, 0xA5, sizeof list);
      if (format.GetObjects(inst, req, f, list) != 0) break;
      int n = 0;
      for (; n < KVX_OBJECT_LIST && list[n].stream != -1; ++n) {
        const ObjectEntry& e = list[n];
        KVX_FUZZ_CHECK(e.stream >= 0 && static_cast<uint32_t>(e.stream) < info.streamCount);
        KVX_FUZZ_CHECK(e.positionHigh >= 0);
        KVX_FUZZ_CHECK(PositionOf(e) <= size && size - PositionOf(e) >= e.length);
      }
      KVX_FUZZ_CHECK(n < KVX_OBJECT_LIST);
    }
    if (pass == 1) KVX_FUZZ_CHECK(f == frames);
    frames = f;
  }
  KVX_FUZZ_CHECK(format.Close(inst) == 0);
  if (format.Release) format.Release(inst);
  return frames;
}

}  // namespace kvxfuzz

#endif  // KVX_FUZZ_FUZZ_HARNESS_H
