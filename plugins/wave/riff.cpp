// riff.cpp - the WAV and RF64 layout (see riff.h): fmt checks, the chunk walk
// of a reader and the header of a writer. Pure functions; any thread.
#include "riff.h"

#include <cstring>
#include <cwchar>

namespace wave {

namespace {

// The tail of the KSDATAFORMAT_SUBTYPE_* GUIDs after their first two bytes
// (the format tag): {000000XX-0000-0010-8000-00AA00389B71}.
constexpr uint8_t kSubFormatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Chunks a reader walks at most before it finds the data chunk.
constexpr uint32_t kMaxChunks = 100000;

// The bytes are combined by value, so the result does not depend on the host's byte order or on
// the alignment of p.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened to unsigned before its shift: a byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}
void PutId(uint8_t* p, const char* id) { std::memcpy(p, id, 4); }

bool IsId(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

// A chunk id for a message, with '?' for what is not printable.
std::wstring IdText(const uint8_t* p) {
  std::wstring s;
  for (int i = 0; i < 4; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? wchar_t(p[i]) : L'?';
  return s;
}

// The parameters widen whatever is passed to unsigned long long, so a format may use only ll
// conversions such as %llu and %04llX, three at most.
std::wstring Printf(const wchar_t* format, unsigned long long a, unsigned long long b = 0,
                    unsigned long long c = 0) {
  wchar_t text[160];
  std::swprintf(text, sizeof text / sizeof text[0], format, a, b, c);
  return text;
}

}  // namespace

std::wstring CheckFormat(const uint8_t* body, uint32_t size, Format* format) {
  // This comes before any read of body, as the fields below reach up to byte 15.
  if (size < kMinFmtBody) return Printf(L"fmt chunk of %llu bytes, at least 16 needed", size);
  Format& f = *format;
  f.tag = Le16(body);
  f.channels = Le16(body + 2);
  f.sampleRate = Le32(body + 4);
  f.blockAlign = Le16(body + 12);
  f.bits = Le16(body + 14);
  // For a plain fmt the stored tag already names the samples; the extensible branch replaces it
  // with the tag from the sub-format.
  f.sampleTag = f.tag;
  if (f.tag == kTagExtensible) {
    if (size < kExtensibleFmtBody)
      return Printf(L"WAVE_FORMAT_EXTENSIBLE fmt chunk of %llu bytes, 40 needed", size);
    if (Le16(body + 16) < 22) return L"WAVE_FORMAT_EXTENSIBLE fmt chunk with cbSize below 22";
    // The sub-format GUID fills bytes 24 to 39: its first two bytes are the sample tag, and the
    // other 14 must match the fixed tail.
    if (std::memcmp(body + 26, kSubFormatTail, sizeof kSubFormatTail) != 0)
      return L"WAVE_FORMAT_EXTENSIBLE sub-format is not a KSDATAFORMAT GUID";
    f.sampleTag = Le16(body + 24);
    // Fewer valid bits than the container holds are accepted, such as 24 in 32.
    if (Le16(body + 18) > f.bits)
      return Printf(L"%llu valid bits in a container of %llu bits", Le16(body + 18), f.bits);
  }
  if (f.sampleTag != kTagPcm && f.sampleTag != kTagFloat)
    return Printf(L"format tag 0x%04llX is not PCM (1) or IEEE float (3)", f.sampleTag);
  if (f.channels == 0) return L"0 channels";
  if (f.sampleRate == 0) return L"sample rate 0";
  if (f.blockAlign == 0) return L"block_align 0";
  if (f.bits == 0) return L"0 bits a sample";
  if (f.sampleTag == kTagFloat && f.bits != 32 && f.bits != 64)
    return Printf(L"IEEE float samples of %llu bits", f.bits);
  // Bits round up to whole bytes: 2 channels of 24 bits give 2 * 3 = 6, and 12-bit samples take 2
  // bytes each.
  const uint32_t expected = static_cast<uint32_t>(f.channels) * ((f.bits + 7u) / 8u);
  if (f.blockAlign != expected)
    return Printf(L"block_align %llu, %llu channels of %llu bits need another", f.blockAlign,
                  f.channels, f.bits);
  f.body.assign(body, body + size);
  return {};
}

std::wstring ParseFile(ReadProc read, void* context, uint64_t fileSize, Layout* layout) {
  uint8_t riff[12];
  if (fileSize < sizeof riff) return L"too short for a RIFF header";
  if (!read(context, 0, riff, sizeof riff)) return L"RIFF header unreadable";
  Layout& l = *layout;
  l = Layout();
  if (IsId(riff, "RF64"))
    l.rf64 = true;
  else if (!IsId(riff, "RIFF"))
    return L"not a RIFF or RF64 file";
  if (!IsId(riff + 8, "WAVE")) return L"a RIFF file, but not of the WAVE form";

  bool haveFmt = false;
  bool haveDs64 = false;
  uint64_t ds64DataSize = 0;
  uint64_t position = kRiffHeader;
  // At the top of each pass position is at most fileSize, which keeps the unsigned subtractions
  // below from wrapping. It holds at first because the 12 header bytes were read, and later
  // because a chunk running past the end returns.
  for (uint32_t chunk = 0;; ++chunk) {
    if (chunk == kMaxChunks) return L"more than 100000 chunks before the data chunk";
    if (fileSize - position < 8)
      return haveFmt ? L"ends before the data chunk" : L"ends before the fmt chunk";
    uint8_t header[8];
    if (!read(context, position, header, sizeof header)) return L"chunk header unreadable";
    const uint32_t size = Le32(header + 4);
    const uint64_t body = position + 8;
    const uint64_t left = fileSize - body;
    if (l.rf64 && chunk == 0 && !IsId(header, "ds64"))
      return L"RF64 file whose first chunk is not ds64";
    if (l.rf64 && chunk == 0) {
      if (size < kDs64Body) return Printf(L"ds64 chunk of %llu bytes, at least 28 needed", size);
      if (left < kDs64Body) return L"ds64 chunk past the end of the file";
      uint8_t ds64[kDs64Body];
      if (!read(context, body, ds64, sizeof ds64)) return L"ds64 chunk unreadable";
      // The data size is the second 64-bit field of ds64, behind the RIFF size. A longer ds64 body
      // is stepped over by its chunk size at the end of the pass.
      ds64DataSize = Le64(ds64 + 8);
      haveDs64 = true;
    } else if (IsId(header, "fmt ")) {
      if (haveFmt) return L"a second fmt chunk";
      // The size is bounded before the read because bytes is a fixed array of kMaxFmtRead.
      if (size > kMaxFmtRead) return Printf(L"fmt chunk of %llu bytes, too large", size);
      if (size > left) return L"fmt chunk past the end of the file";
      uint8_t bytes[kMaxFmtRead];
      if (size < kMinFmtBody) return Printf(L"fmt chunk of %llu bytes, at least 16 needed", size);
      if (!read(context, body, bytes, size)) return L"fmt chunk unreadable";
      std::wstring why = CheckFormat(bytes, size, &l.format);
      if (!why.empty()) return L"fmt: " + why;
      haveFmt = true;
    } else if (IsId(header, "data")) {
      if (!haveFmt) return L"data chunk before the fmt chunk";
      uint64_t dataSize = size;
      // Only the 0xFFFFFFFF marker hands over to the ds64 size; any other 32-bit size in an RF64
      // file is used as it stands.
      if (l.rf64 && size == 0xFFFFFFFFu && haveDs64) dataSize = ds64DataSize;
      // Recorders that stopped without a clean close leave 0 or 0xFFFFFFFF,
      // or a size that counts more than they wrote.
      if (dataSize == 0 || (!l.rf64 && size == 0xFFFFFFFFu) || dataSize > left) {
        l.toEnd = true;
        dataSize = left;
      }
      l.dataStart = body;
      // A partial sample frame at the end is dropped: 1003 bytes with a blockAlign of 4 become
      // 1000. CheckFormat has refused a blockAlign of 0, so the division is defined.
      l.dataSize = dataSize - dataSize % l.format.blockAlign;
      return {};
    }
    // Chunks start at even offsets, so an odd size has a pad byte behind it. The sum is 64-bit
    // because 0xFFFFFFFF + 1 would wrap to 0 in 32 bits and the walk would advance by the header
    // alone.
    const uint64_t padded = uint64_t{size} + (size & 1u);
    if (padded > left)
      return L"chunk '" + IdText(header) + L"' runs past the end of the file before the data";
    position = body + padded;
  }
}

// The RIFF size leaves out the 8 bytes of id and size, so a form ending at 0x100000007 still fits
// and one ending a byte later does not.
bool NeedsRf64(uint64_t riffEnd) { return riffEnd - 8 > 0xFFFFFFFFull; }

uint64_t RiffEnd(const Header& h) {
  // With dataStart 112 and 5 data bytes the form ends at 118, pad byte included.
  return h.riffEnd != 0 ? h.riffEnd : h.dataStart + h.dataSize + (h.dataSize & 1u);
}

std::vector<uint8_t> EncodeHeader(const Header& h) {
  // Starting from zeros supplies the JUNK bodies and the pad byte of an odd fmt body, which are
  // not written below.
  std::vector<uint8_t> out(static_cast<size_t>(h.dataStart), 0);
  uint8_t* p = out.data();
  const uint64_t riffSize = RiffEnd(h) - 8;
  const bool rf64 = h.final && NeedsRf64(RiffEnd(h));
  PutId(p, rf64 ? "RF64" : "RIFF");
  Put32(p + 4, h.final && !rf64 ? static_cast<uint32_t>(riffSize) : 0xFFFFFFFFu);
  PutId(p + 8, "WAVE");
  // JUNK and ds64 take the same place and the same 28 bytes, so a provisional header can be
  // replaced by an RF64 one without moving the samples.
  PutId(p + kJunkPosition, rf64 ? "ds64" : "JUNK");
  Put32(p + kJunkPosition + 4, kDs64Body);
  if (rf64) {
    uint8_t* ds64 = p + kJunkPosition + 8;
    Put64(ds64, riffSize);
    Put64(ds64 + 8, h.dataSize);
    Put64(ds64 + 16, h.format ? h.dataSize / h.format->blockAlign : 0);
    Put32(ds64 + 24, 0);  // no table of other chunk sizes
  }
  uint64_t filler = kFmtPosition;
  if (h.format) {
    const uint32_t n = static_cast<uint32_t>(h.format->body.size());
    PutId(p + kFmtPosition, "fmt ");
    Put32(p + kFmtPosition + 4, n);
    std::memcpy(p + kFmtPosition + 8, h.format->body.data(), n);
    // A 16-byte body puts the filler at 72 and a 40-byte one at 96; without a format it stays at
    // 48.
    filler = kFmtPosition + 8 + n + (n & 1u);
  }
  const uint64_t dataHeader = h.dataStart - 8;
  PutId(p + filler, "JUNK");
  // With the data header at 104, a filler at 72 has a 24-byte body and one at 96 an empty one. A
  // body above kMaxFmtWrite could make this subtraction wrap.
  Put32(p + filler + 4, static_cast<uint32_t>(dataHeader - filler - 8));
  PutId(p + dataHeader, "data");
  Put32(p + dataHeader + 4, h.final && !rf64 ? static_cast<uint32_t>(h.dataSize) : 0xFFFFFFFFu);
  return out;
}

}  // namespace wave
