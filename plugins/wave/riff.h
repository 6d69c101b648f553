// riff.h - the WAV and RF64 layout the wave provider reads and writes: the
// checks of a fmt chunk body, the walk over a file's chunks to its fmt and
// data chunks, and the header bytes a writer puts in front of the data. Pure
// functions over bytes and a read callback; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wave {

// Format tags of the fmt chunk.
constexpr uint16_t kTagPcm = 0x0001;
constexpr uint16_t kTagFloat = 0x0003;
constexpr uint16_t kTagExtensible = 0xFFFE;

// The smallest fmt body (PCM) and the largest one a writer accepts
// (WAVE_FORMAT_EXTENSIBLE); a reader keeps bodies up to kMaxFmtRead bytes.
constexpr uint32_t kMinFmtBody = 16;
constexpr uint32_t kExtensibleFmtBody = 40;
constexpr uint32_t kMaxFmtWrite = kExtensibleFmtBody;
constexpr uint32_t kMaxFmtRead = 4096;

// A checked fmt chunk body.
struct Format {
  uint16_t tag = 0;           // as stored: 1, 3 or 0xFFFE
  uint16_t sampleTag = 0;     // what the samples are: 1 (integer PCM) or 3 (IEEE float)
  uint16_t channels = 0;      // at least 1
  uint32_t sampleRate = 0;    // at least 1
  uint16_t blockAlign = 0;    // bytes of one sample frame: channels * ceil(bits / 8)
  uint16_t bits = 0;          // container bits of one sample
  std::vector<uint8_t> body;  // the body verbatim
};

// Checks body as a fmt chunk of PCM, IEEE float or WAVE_FORMAT_EXTENSIBLE
// (its 40-byte form, sub-format PCM or IEEE float). Empty on success, with
// *format filled; else the reason, and *format is unspecified.
std::wstring CheckFormat(const uint8_t* body, uint32_t size, Format* format);

// Reads length bytes at position into buffer; false when it cannot.
using ReadProc = bool (*)(void* context, uint64_t position, void* buffer, uint32_t length);

// Where a file's samples are.
struct Layout {
  bool rf64 = false;
  Format format;
  uint64_t dataStart = 0;  // file position of the first sample byte
  uint64_t dataSize = 0;   // bytes of whole sample frames (a multiple of blockAlign)
  bool toEnd = false;      // the data size was 0, 0xFFFFFFFF or past the end: read to the end
};

// Walks the chunks of a RIFF/WAVE or RF64/WAVE file of fileSize bytes up to
// its data chunk. Empty on success, with *layout filled; else the reason.
std::wstring ParseFile(ReadProc read, void* context, uint64_t fileSize, Layout* layout);

// ---------------------------------------------------------------------------
// The layout a writer makes
// ---------------------------------------------------------------------------
//
//   0    RIFF <size> WAVE        (RF64 0xFFFFFFFF WAVE past 4 GiB)
//   12   JUNK 28 <zeros>         (ds64 28 <riff size, data size, samples, 0>)
//   48   fmt  <n> <body>         n = 16..40, padded to even
//        JUNK <m> <zeros>        fills the fmt area up to kDataHeader
//   104  data <size>             (0xFFFFFFFF in RF64 and until the close)
//   112  samples
//
// A writer whose first sample lands later (a write ring over an IO access
// boundary) moves the data header up to just before it; the filler grows.
constexpr uint64_t kRiffHeader = 12;
constexpr uint64_t kJunkPosition = 12;
constexpr uint32_t kDs64Body = 28;
constexpr uint64_t kFmtPosition = kJunkPosition + 8 + kDs64Body;  // 48
constexpr uint64_t kFmtArea = 8 + kMaxFmtWrite + 8;               // fmt chunk and a filler header
constexpr uint64_t kDataHeader = kFmtPosition + kFmtArea;         // 104
constexpr uint64_t kWriterHeader = kDataHeader + 8;               // 112

// What the header of a written file says.
struct Header {
  const Format* format = nullptr;  // null: no fmt yet (the fmt area is one JUNK chunk)
  uint64_t dataStart = kWriterHeader;
  uint64_t dataSize = 0;
  bool final = false;    // false: sizes still open (0xFFFFFFFF), as while recording
  uint64_t riffEnd = 0;  // where the RIFF form ends when chunks follow the data; 0: no chunk
};

// The header bytes [0, header.dataStart) of a written file: header.dataStart
// is at least kWriterHeader. The RIFF size covers the data and its pad byte;
// a final header past 4 GiB is the RF64 form.
std::vector<uint8_t> EncodeHeader(const Header& header);

// True when a final header of a RIFF form ending at riffEnd needs the RF64 form.
bool NeedsRf64(uint64_t riffEnd);
// Where the RIFF form of a header ends: header.riffEnd, or behind the data
// and its pad byte.
uint64_t RiffEnd(const Header& header);

}  // namespace wave
