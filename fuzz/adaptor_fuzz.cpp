// adaptor_fuzz.cpp - the double-buffered IO adaptor against a byte array:
// the input picks the IO and mem access boundaries, plain or ring mode, the
// open flags and the file's first bytes, then a script of reads, writes and
// seeks at any position, length and memory alignment. After every step the
// adaptor's results, its position and (in ring mode) the file itself must
// match the model; after the close the file holds the model's bytes, then
// zeros up to the block of its last byte. The IO provider below it refuses
// every access that breaks its boundaries, as a device would.
#include <algorithm>
#include <vector>

#include "fuzz_harness.h"
#include "korvex/korvex/adaptor/adaptor.h"
#include "pellax.h"

namespace {

// A file on a device with boundaries: an access that breaks them ends the
// run. A Read at or past the end fails; one that crosses it gives zeros
// behind the end.
struct BoundedFile {
  std::vector<uint8_t> bytes;
  int64_t position = 0;
  uint32_t ioBoundary = 1;
  uint32_t memBoundary = 1;

  static BoundedFile* Of(KVX_INST i) { return reinterpret_cast<BoundedFile*>(i); }
  void CheckAligned(const void* buffer, uint32_t length) const {
    KVX_FUZZ_CHECK(position % ioBoundary == 0 && length % ioBoundary == 0 &&
                   reinterpret_cast<uintptr_t>(buffer) % memBoundary == 0);
  }
  static int32_t Read(KVX_INST i, void* buffer, uint32_t length) {
    BoundedFile* f = Of(i);
    f->CheckAligned(buffer, length);
    if (f->position >= static_cast<int64_t>(f->bytes.size())) return -1;
    const uint64_t have = f->bytes.size() - static_cast<uint64_t>(f->position);
    const uint32_t copied = have < length ? static_cast<uint32_t>(have) : length;
    std::memcpy(buffer, f->bytes.data() + f->position, copied);
    std::memset(static_cast<uint8_t*>(buffer) + copied, 0, length - copied);
    f->position += length;
    return 0;
  }
  static int32_t Write(KVX_INST i, const void* buffer, uint32_t length) {
    BoundedFile* f = Of(i);
    f->CheckAligned(buffer, length);
    const uint64_t end = static_cast<uint64_t>(f->position) + length;
    if (end > f->bytes.size()) f->bytes.resize(end, 0);
    std::memcpy(f->bytes.data() + f->position, buffer, length);
    f->position += length;
    return 0;
  }
  static int32_t Seek(KVX_INST i, uint32_t low, int32_t high) {
    const int64_t target =
        static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
    if (target < 0) return -1;
    Of(i)->position = target;
    return 0;
  }
  static int32_t GetPosition(KVX_INST i, uint32_t* low, int32_t* high) {
    *low = static_cast<uint32_t>(static_cast<uint64_t>(Of(i)->position));
    *high = static_cast<int32_t>(static_cast<uint64_t>(Of(i)->position) >> 32);
    return 0;
  }
  static int32_t GetInfo(KVX_INST i, IoInfo* info) {
    std::memset(info, 0, sizeof *info);
    info->memBoundary = Of(i)->memBoundary;
    info->ioBoundary = Of(i)->ioBoundary;
    info->optReadSize = 65536;
    info->fileSize = static_cast<int64_t>(Of(i)->bytes.size());
    return 0;
  }
  static IoProvider Record() {
    IoProvider p{};
    p.id.data1 = 0x4D454D32;
    p.Read = Read;
    p.Write = Write;
    p.Seek = Seek;
    p.GetPosition = GetPosition;
    p.GetInfo = GetInfo;
    return p;
  }
};

struct Script {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint32_t u16() { return static_cast<uint32_t>(u8() | (u8() << 8)); }
};

int64_t RoundUpTo(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// Memory whose byte 0 lies on a 64 KiB boundary.
uint8_t* Pool() {
  static std::vector<uint8_t> storage((1 << 17) + 65536);
  const uintptr_t start = reinterpret_cast<uintptr_t>(storage.data());
  return storage.data() + ((65536 - start % 65536) % 65536);
}
constexpr uint32_t kPool = 1 << 17;

int messages = 0;  // library messages of the current input

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool sink = [] {
    Pellax_SetSink([](int module, int, const wchar_t*, void*) { messages += module == 2; },
                   nullptr);
    Pellax_SetLevel(2, 7);
    return true;
  }();
  (void)sink;
  messages = 0;
  Script in{data, size};
  static const uint32_t kIo[] = {1, 2, 512, 4096};
  static const uint32_t kMem[] = {1, 64, 4096};
  static const uint32_t kFlags[] = {KVX_RD | KVX_WR, KVX_WR, KVX_RD};
  const uint8_t combo = in.u8();
  BoundedFile file;
  file.ioBoundary = kIo[combo % 4];
  file.memBoundary = kMem[(combo / 4) % 3];
  const uint32_t ringMode = (combo / 12) % 2;
  const uint32_t flags = kFlags[(combo / 24) % 3];
  const int64_t block = file.ioBoundary;
  file.bytes.resize(in.u16() % (6 * std::max<int64_t>(block, 512) + 1));
  for (size_t i = 0; i < file.bytes.size(); ++i) file.bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> model = file.bytes;
  int64_t pos = 0;
  int64_t knownEnd = static_cast<int64_t>(model.size());
  int64_t upperEnd = knownEnd;

  const IoProvider provider = BoundedFile::Record();
  const IoProvider* record = nullptr;
  const int32_t n =
      kvx::DbOpen(ringMode, flags, &provider, reinterpret_cast<KVX_INST>(&file), &record);
  KVX_FUZZ_CHECK(n > 0);
  const uint32_t inst = static_cast<uint32_t>(n);
  uint8_t* pool = Pool();
  int steps = 0;
  while (in.more() && steps++ < 2000) {
    const uint8_t op = in.u8();
    const int64_t ioBefore = file.position;
    uint32_t length = 1 + in.u16() % (op & 0x80 ? 20000 : 3 * static_cast<uint32_t>(block) + 3);
    if (op & 0x40) length = static_cast<uint32_t>(RoundUpTo(length, block));
    uint32_t offset = in.u16() % (kPool - length + 1);
    if (op & 0x20) offset = offset / file.memBoundary * file.memBoundary;
    uint8_t* memory = pool + offset;
    const uint32_t what = op % 20;
    if (what < 8 && (flags & KVX_WR)) {
      for (uint32_t i = 0; i < length; ++i) memory[i] = static_cast<uint8_t>(op + i * 13);
      KVX_FUZZ_CHECK(kvx::DbWrite(inst, memory, length) == 0);
      if (model.size() < static_cast<size_t>(pos + length)) model.resize(pos + length, 0);
      std::memcpy(model.data() + pos, memory, length);
      pos += length;
      knownEnd = std::max(knownEnd, pos);
      upperEnd = std::max(upperEnd, pos);
    } else if (what < 15) {
      std::memset(memory, 0xCD, length);
      const int32_t result = kvx::DbRead(inst, memory, length);
      const int64_t phys = static_cast<int64_t>(file.bytes.size());
      if (result == KVX_ERR_EOF) {
        KVX_FUZZ_CHECK(pos >= phys);
      } else {
        KVX_FUZZ_CHECK(result == 0 && pos < phys);
        for (uint32_t i = 0; i < length; ++i) {
          const int64_t at = pos + i;
          const uint8_t want = at < static_cast<int64_t>(model.size()) ? model[at] : 0;
          KVX_FUZZ_CHECK(memory[i] == want);
        }
        pos += length;
      }
    } else if (what < 19) {
      const int64_t end = static_cast<int64_t>(model.size());
      int64_t target = in.u16();
      switch (op % 4) {
        case 0:
          target = end;
          break;
        case 1:
          target = target % (end + 2 * block + 1) / block * block;
          break;
        case 2:
          target = std::max<int64_t>(0, end - target % (2 * block + 1));
          break;
        default:
          target = target % (end + 3 * block + 1);
      }
      const int32_t result =
          kvx::DbSeek(inst, static_cast<uint32_t>(target), static_cast<int32_t>(target >> 32));
      const int64_t phys = static_cast<int64_t>(file.bytes.size());
      if (flags & KVX_RD) {
        if (result == 0) {
          KVX_FUZZ_CHECK(target <= phys);
          pos = target;
        } else {
          KVX_FUZZ_CHECK(result == KVX_ERR_FAILED && target > phys);
          pos = phys;
        }
      } else {
        KVX_FUZZ_CHECK(result == 0);
        pos = target;
      }
    }
    uint32_t low = 0;
    int32_t high = 0;
    KVX_FUZZ_CHECK(kvx::DbGetPosition(inst, &low, &high) == 0);
    const int64_t reported =
        static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
    if (ringMode && !(flags & KVX_RD)) {
      KVX_FUZZ_CHECK(reported == file.position);  // the IO position
    } else {
      KVX_FUZZ_CHECK(reported == pos);
    }
    if (ringMode) {
      KVX_FUZZ_CHECK(file.position == ioBefore);  // ring mode puts it back
      // Ring mode writes at once: the file is the model.
      const size_t common = std::min(file.bytes.size(), model.size());
      KVX_FUZZ_CHECK(std::equal(model.begin(), model.begin() + common, file.bytes.begin()));
      KVX_FUZZ_CHECK(std::all_of(file.bytes.begin() + common, file.bytes.end(),
                                 [](uint8_t b) { return b == 0; }));
    }
    KVX_FUZZ_CHECK(messages == 0);  // warnings come only with failures
  }
  KVX_FUZZ_CHECK(kvx::DbClose(inst) == 0);
  const int64_t phys = static_cast<int64_t>(file.bytes.size());
  KVX_FUZZ_CHECK(phys >= knownEnd && phys <= RoundUpTo(upperEnd, block));
  const size_t common = std::min(file.bytes.size(), model.size());
  KVX_FUZZ_CHECK(std::equal(model.begin(), model.begin() + common, file.bytes.begin()));
  KVX_FUZZ_CHECK(
      std::all_of(file.bytes.begin() + common, file.bytes.end(), [](uint8_t b) { return b == 0; }));
  return 0;
}
