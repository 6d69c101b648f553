// Tests of the heapmem MEM provider through its registered record: the
// alignment, huge-page advice and pre-touch of its mappings and the options
// that turn each off, checked against what the kernel reports.
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "plugin_loader.h"

namespace {

using plugtest::Capture;
using plugtest::Module;

// The VmFlags of the mapping that holds `address` (from /proc/self/smaps).
std::string VmFlagsOf(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    if (sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
      inside = a >= lo && a < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line;
  }
  return std::string();
}

// Number of resident pages in [address, address + size).
size_t ResidentPages(void* address, size_t size) {
  size_t pages = (size + 4095) / 4096;
  std::vector<unsigned char> v(pages);
  if (mincore(address, size, v.data()) != 0) return static_cast<size_t>(-1);
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n;
}

class HeapMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(module_.Load());
    mem_ = Capture().mem;
  }
  Module module_{"heapmem"};
  MemProvider mem_;
};

TEST_F(HeapMemTest, RecordIsRegisteredWithItsOperations) {
  EXPECT_EQ(0, memcmp(&mem_.id, &KVX_ID_HEAPMEM, sizeof(ProviderId)));
  EXPECT_STREQ(KVX_NAME_HEAPMEM, mem_.name);
  EXPECT_TRUE(mem_.Open && mem_.Close && mem_.GetInfo && mem_.SetRegion);
  EXPECT_EQ(0u, mem_.Open(0, 0));
}

// A size close to 4 GiB: a 32-bit build cannot map it and must refuse it;
// a 64-bit build maps all of it.
TEST_F(HeapMemTest, SizeNearTheTopIsMappedWholeOrRefused) {
  const uint32_t size = 0xFFFFF001u;
  KVX_INST inst = mem_.Open(size, KVX_HEAPMEM_NO_PRETOUCH | KVX_HEAPMEM_NO_THP);
  if (sizeof(void*) == 4) {
    EXPECT_EQ(0u, inst);
    return;
  }
  ASSERT_NE(0u, inst);
  MemInfo info;
  ASSERT_EQ(0, mem_.GetInfo(inst, &info));
  EXPECT_EQ(size, info.size);
  static_cast<volatile char*>(info.address)[size - 1] = 1;  // the last byte is mapped
  mem_.Close(inst);
}

struct OptionCase {
  uint32_t option;
  bool aligned2M, advised, touched;
};

class HeapMemOptionTest : public HeapMemTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(HeapMemOptionTest, MappingFollowsTheOptions) {
  const OptionCase& c = GetParam();
  const uint32_t size = 6u * 1024 * 1024 + 12345;  // not a multiple of a page
  KVX_INST inst = mem_.Open(size, c.option);
  ASSERT_NE(0u, inst);
  MemInfo info;
  ASSERT_EQ(0, mem_.GetInfo(inst, &info));
  EXPECT_EQ(size, info.size);
  EXPECT_EQ(KVX_HEAPMEM_BOUNDARY, info.boundary);
  uintptr_t a = reinterpret_cast<uintptr_t>(info.address);
  EXPECT_EQ(0u, a % 4096);
  if (c.aligned2M) {
    EXPECT_EQ(0u, a % (2u << 20));
  }

  std::string flags = VmFlagsOf(info.address);
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(c.advised, flags.find(" hg") != std::string::npos) << flags;

  size_t resident = ResidentPages(info.address, size);
  size_t pages = (size + 4095) / 4096;
  if (c.touched) {
    EXPECT_EQ(pages, resident);
  } else {
    EXPECT_LT(resident, pages);
  }

  // The whole size is usable; SetRegion is only recorded.
  static_cast<volatile char*>(info.address)[size - 1] = 1;
  EXPECT_EQ(0, mem_.SetRegion(inst, static_cast<char*>(info.address) + 4096, size - 8192, 4096));
  EXPECT_EQ(0, mem_.Close(inst));
  // Close unmaps the memory.
  unsigned char v;
  EXPECT_NE(0, mincore(info.address, 4096, &v));
}

INSTANTIATE_TEST_SUITE_P(Options, HeapMemOptionTest,
                         ::testing::Values(OptionCase{0, true, true, true},
                                           OptionCase{KVX_HEAPMEM_NO_ALIGN_2M, false, true, true},
                                           OptionCase{KVX_HEAPMEM_NO_THP, true, false, true},
                                           OptionCase{KVX_HEAPMEM_NO_PRETOUCH, true, true, false},
                                           OptionCase{KVX_HEAPMEM_NO_ALIGN_2M | KVX_HEAPMEM_NO_THP |
                                                          KVX_HEAPMEM_NO_PRETOUCH,
                                                      false, false, false}));

}  // namespace
