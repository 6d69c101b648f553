// kxf_write_fuzz.cpp - the kxf writer's round trip: the input is a script of
// PutObjects calls (frames in and out of order, large skips, streams out of
// range, empty, overlapping and misplaced objects) checked call by call
// against a model of what the writer documents it indexes; the file it
// closes must open again and list exactly the model's objects, with their
// bytes in place.
#include <algorithm>
#include <utility>

#include "fuzz_harness.h"

namespace {

// Reads the script; past its end every read gives 0.
struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
};

struct ModelObject {
  uint32_t frame;
  ObjectEntry entry;
};

// What the writer indexes, as its README states it.
struct Model {
  bool ringMode = false;
  uint32_t optionStreams = 0;
  uint64_t frames = 0;  // frames in the index
  std::vector<ModelObject> objects;
  std::vector<std::pair<uint64_t, uint64_t>> covered;  // [start, end) of indexed objects
  uint64_t maxIndexBytes = sizeof(void*) == 4 ? (256u << 20) : (1ull << 30);

  bool Overlaps(uint64_t position, uint64_t end) const {
    for (const auto& c : covered)
      if (position < c.second && c.first < end) return true;
    return false;
  }

  // The result PutObjects must give; indexes what it accepts.
  int32_t Put(uint64_t f, const ObjectEntry* list, uint32_t listed) {
    const uint64_t last = frames == 0 ? 0 : frames - 1;
    if (frames != 0 && f < last) return -1;
    if (f >= UINT32_MAX) return -1;
    const uint64_t skipped = frames == 0 ? f : (f > last ? f - last - 1 : 0);
    if (skipped > KVX_KXF_MAX_FRAME_SKIP ||
        (f + 1) * 4 + (objects.size() + KVX_OBJECT_LIST) * KVX_KXF_INDEX_ENTRY_SIZE > maxIndexBytes)
      return -1;
    frames = std::max<uint64_t>(frames, f + 1);
    int32_t result = 0;
    const uint32_t limit = optionStreams ? optionStreams : KVX_KXF_MAX_STREAMS;
    for (uint32_t i = 0; i < listed; ++i) {
      const ObjectEntry& e = list[i];
      uint32_t inFrame = 0;
      for (const ModelObject& o : objects) inFrame += o.frame == f;
      const uint64_t position = kvxfuzz::PositionOf(e);
      if (e.stream < 0 || static_cast<uint32_t>(e.stream) >= limit ||
          inFrame >= KVX_KXF_MAX_OBJECTS_PER_FRAME || e.positionHigh < 0 ||
          position < KVX_KXF_HEADER_SIZE || e.length == 0 ||
          Overlaps(position, position + e.length)) {
        result = -1;
        continue;
      }
      objects.push_back({static_cast<uint32_t>(f), e});
      covered.emplace_back(position, position + e.length);
    }
    return result;
  }
};

uint8_t ByteOf(uint32_t object, uint64_t i) {
  return static_cast<uint8_t>(object * 31 + i * 7 + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const FormatProvider& kxf = kvxfuzz::CapturedFormat();
  Script in{data, size};
  Model model;
  const uint8_t mode = in.u8();
  model.ringMode = (mode & 1) != 0;
  const uint32_t option = (mode >> 1) & 0xF;
  model.optionStreams = std::min<uint32_t>(KVX_KXF_OPTION_STREAMS(option), KVX_KXF_MAX_STREAMS);

  kvxfuzz::MemFile file;
  const IoProvider io = kvxfuzz::MemFile::Record();
  const KVX_INST inst =
      kxf.Open(L"fuzz", KVX_WR | (model.ringMode ? KVX_RNG : 0), &io, file.inst(), option);
  KVX_FUZZ_CHECK(inst != 0);

  uint64_t cursor = model.ringMode ? 4096 : KVX_KXF_HEADER_SIZE;
  int bigSkips = 0;
  while (in.more()) {
    const uint8_t op = in.u8();
    const uint64_t last = model.frames == 0 ? 0 : model.frames - 1;
    uint64_t f = model.frames == 0 ? 0 : last;
    switch (op & 3) {
      case 0:
        break;
      case 1:
        f = model.frames == 0 ? 0 : last + 1;
        break;
      case 2:
        f = last + in.u8();
        break;
      default: {
        // Skips up to the bound cost 4 MiB of index each (the unit test
        // takes that edge); here they stay at most 2^16 frames, twice.
        const uint8_t which = in.u8() % 5;
        if (which == 0 && bigSkips < 2) {
          f = last + 1 + in.u16();
          ++bigSkips;
        } else if (which == 1) {
          f = model.frames == 0 ? KVX_KXF_MAX_FRAME_SKIP + 1 : last + KVX_KXF_MAX_FRAME_SKIP + 2;
        } else if (which == 2) {
          f = last == 0 ? 0 : last - 1;
        } else if (which == 3) {
          f = 0xFFFFFFFEu;
        } else {
          f = 300000000u;
        }
      }
    }
    f = std::min<uint64_t>(f, 0xFFFFFFFEu);
    // The request: a ring numbers frames from firstFrame; a plain write names
    // the frame in firstFrame, or passes none for the frame in progress.
    KvxFrameRequest request{static_cast<uint32_t>(f), 0};
    const KvxFrameRequest* req = &request;
    uint32_t frameIndex = 1;
    if (model.ringMode) {
      request.firstFrame = static_cast<uint32_t>(f / 2);
      frameIndex = static_cast<uint32_t>(f - f / 2);
    } else if (op & 4) {
      req = nullptr;
      f = model.frames == 0 ? 0 : last;
    }

    ObjectEntry list[KVX_OBJECT_LIST];
    const uint32_t listed = (op >> 3) % (KVX_OBJECT_LIST + 1);
    for (uint32_t i = 0; i < listed; ++i) {
      const uint8_t kind = in.u8();
      const uint32_t length = in.u16() % 3000;
      ObjectEntry& e = list[i];
      std::memset(&e, 0, sizeof e);
      const uint8_t s = kind & 0xF;
      e.stream = s < 12 ? s : (s == 12 ? 0x7FFFFFFF : (s == 13 ? -7 : 10 + s));
      e.length = length;
      e.tag = static_cast<uint32_t>(f);
      e.user = static_cast<uint32_t>(model.objects.size() * 1000 + i);
      uint64_t position = cursor;
      switch (kind >> 4) {
        case 10:
        case 11:
          position = cursor += kind & 0x3F;
          break;
        case 12:  // inside an indexed object
          if (!model.covered.empty()) {
            const auto& c = model.covered[length % model.covered.size()];
            position = c.first + (c.second - c.first) / 2;
          }
          break;
        case 13:
          position = kind & 0x3F;  // inside the header
          break;
        case 15:
          position = cursor > 64 + length ? cursor - length / 2 : cursor;
          break;
        default:
          break;
      }
      if ((kind >> 4) == 14) {
        e.positionHigh = -1;
      } else {
        e.positionLow = static_cast<uint32_t>(position);
        e.positionHigh = static_cast<int32_t>(position >> 32);
      }
      if (position == cursor) cursor += length;
    }
    if (listed < KVX_OBJECT_LIST) list[listed].stream = -1;
    // A stream of -1 in the list ends it early for both.
    uint32_t effective = 0;
    while (effective < listed && list[effective].stream != -1) ++effective;

    const size_t before = model.objects.size();
    const uint64_t frameFor =
        model.ringMode ? static_cast<uint64_t>(request.firstFrame) + frameIndex : f;
    const int32_t expected = model.Put(frameFor, list, effective);
    const int32_t got = kxf.PutObjects(inst, req, frameIndex, list, nullptr, 0, 1);
    KVX_FUZZ_CHECK(got == expected);
    // The library writes the bytes of what was indexed where the entries say.
    for (size_t k = before; k < model.objects.size(); ++k) {
      const ObjectEntry& e = model.objects[k].entry;
      const uint64_t position = kvxfuzz::PositionOf(e);
      if (file.bytes.size() < position + e.length) file.bytes.resize(position + e.length, 0);
      for (uint32_t i = 0; i < e.length; ++i) file.bytes[position + i] = ByteOf(e.user, i);
    }
  }
  KVX_FUZZ_CHECK(kxf.Close(inst) == 0);

  // The closed file opens and lists the model's objects.
  file.position = 0;
  const KVX_INST r = kxf.Open(L"fuzz", KVX_RD, &io, file.inst(), 0);
  KVX_FUZZ_CHECK(r != 0);
  FormatInfo info;
  KVX_FUZZ_CHECK(kxf.GetInfo(r, &info) == 0);
  KVX_FUZZ_CHECK(info.word0 == model.frames);
  KVX_FUZZ_CHECK(info.word1 == model.objects.size());
  size_t next = 0;
  uint64_t previousFrame = UINT64_MAX;
  for (size_t k = 0; k <= model.objects.size(); ++k) {
    if (k < model.objects.size() && model.objects[k].frame == previousFrame) continue;
    if (k == model.objects.size()) break;
    const uint32_t frame = model.objects[k].frame;
    previousFrame = frame;
    ObjectEntry list[KVX_OBJECT_LIST];
    KVX_FUZZ_CHECK(kxf.GetObjects(r, nullptr, frame, list) == 0);
    for (int n = 0; list[n].stream != -1; ++n, ++next) {
      KVX_FUZZ_CHECK(next < model.objects.size() && model.objects[next].frame == frame);
      const ObjectEntry& want = model.objects[next].entry;
      KVX_FUZZ_CHECK(list[n].stream == want.stream && list[n].length == want.length &&
                     kvxfuzz::PositionOf(list[n]) == kvxfuzz::PositionOf(want) &&
                     list[n].tag == want.tag && list[n].user == want.user);
      const uint64_t position = kvxfuzz::PositionOf(want);
      for (uint32_t i = 0; i < want.length; ++i)
        KVX_FUZZ_CHECK(file.bytes[position + i] == ByteOf(want.user, i));
    }
  }
  KVX_FUZZ_CHECK(next == model.objects.size());
  // A frame before the first object's is empty; the one past the end fails.
  ObjectEntry list[KVX_OBJECT_LIST];
  if (!model.objects.empty() && model.objects.front().frame > 0) {
    KVX_FUZZ_CHECK(kxf.GetObjects(r, nullptr, 0, list) == 0 && list[0].stream == -1);
  }
  KVX_FUZZ_CHECK(kxf.GetObjects(r, nullptr, static_cast<uint32_t>(model.frames), list) != 0);
  kxf.Close(r);
  return 0;
}
