// adaptor_test.h - fixture of the adaptor's tests: an in-memory file behind
// adaptor instances that the fixture closes again, and aligned memory to
// take buffers of chosen alignment from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/memio.h"
#include "korvex.h"
#include "korvex/korvex/adaptor/adaptor.h"
#include "korvex/korvex/adaptor/adaptor_entry.h"

namespace adaptortest {

// Memory whose byte 0 lies on a 64 KiB boundary, so that At(offset) has
// exactly the alignment the offset has, up to 64 KiB.
class AlignedMemory {
 public:
  explicit AlignedMemory(size_t size) : storage_(size + 65536) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(storage_.data());
    base_ = storage_.data() + ((65536 - start % 65536) % 65536);
  }
  uint8_t* At(size_t offset) { return base_ + offset; }

 private:
  std::vector<uint8_t> storage_;
  uint8_t* base_;
};

// Byte i of the pattern the fixture files start with.
inline uint8_t FileByte(int64_t i) { return static_cast<uint8_t>(i * 7 + 3 + (i >> 9)); }

class AdaptorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (uint32_t n : opened_)
      if (kvx::adaptors[n - 1].open.load() != 0) kvx::DbClose(n);
  }

  // Opens an adaptor instance over `file`; 0 on failure.
  uint32_t Open(uint32_t ringMode, uint32_t flags) {
    const IoProvider* record = nullptr;
    const int32_t n = kvx::DbOpen(ringMode, flags, &provider, memio::InstOf(&file), &record);
    if (n <= 0) return 0;
    EXPECT_EQ(record, &kvx::AdaptorProvider);
    opened_.push_back(static_cast<uint32_t>(n));
    return static_cast<uint32_t>(n);
  }

  void SetBoundaries(uint32_t ioBoundary, uint32_t memBoundary) {
    file.ioBoundary = ioBoundary;
    file.memBoundary = memBoundary;
  }
  void FillFile(int64_t size) {
    file.bytes.resize(static_cast<size_t>(size));
    for (int64_t i = 0; i < size; ++i) file.bytes[static_cast<size_t>(i)] = FileByte(i);
  }
  static kvx::AdaptorEntry& Entry(uint32_t n) { return kvx::adaptors[n - 1]; }
  int64_t PositionOf(uint32_t n) { return Entry(n).position; }
  int32_t Seek(uint32_t n, int64_t position) {
    return kvx::DbSeek(n, static_cast<uint32_t>(static_cast<uint64_t>(position)),
                       static_cast<int32_t>(static_cast<uint64_t>(position) >> 32));
  }

  memio::File file;
  IoProvider provider = memio::MakeProvider();
  AlignedMemory memory{1 << 20};

 private:
  std::vector<uint32_t> opened_;
};

}  // namespace adaptortest
