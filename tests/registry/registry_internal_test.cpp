// The parts of the registry and the flag text that only the library itself
// reaches: FlagText, the lookups the open calls use and the slot inspection
// of the module loader. Links the library's internals (its own tables).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "korvex.h"
#include "korvex/korvex/core/registry.h"
#include "korvex/korvex/files/openrecord.h"

namespace {

struct FlagCase {
  uint32_t flags;
  const wchar_t* text;
};

// Words come out in a fixed order, and a bit without a word is skipped silently. 0x8203 has four
// bits set and gives four words, while all 32 bits give just nine.
const FlagCase kFlagCases[] = {
    {0, L"[]"},
    {0x8203, L"[RdWrLopRng]"},
    {0x0004 | KVX_DEFER | KVX_CACHE, L"[]"},  // bits without a word add nothing
    {KVX_ASY | KVX_DEL, L"[AsyDel]"},
    {KVX_SHR | KVX_SHW | KVX_NOW, L"[ShrShwNow]"},
    {0xFFFFFFFFu, L"[RdWrAsyDelShrShwNowLopRng]"},
};

// The class is empty because a test needs only its parameter; each table row runs as a test of its
// own.
class FlagTextTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagTextTest, WritesTheWordsOfTheSetBitsInOrder) {
  // Wrapping the expected text in a std::wstring makes the comparison go by characters and not by
  // address.
  EXPECT_EQ(std::wstring(GetParam().text), kvx::FlagText(GetParam().flags));
}

INSTANTIATE_TEST_SUITE_P(Flags, FlagTextTest, ::testing::ValuesIn(kFlagCases));

// Builds a record whose bytes are all known, so a stored copy can be compared whole. The order of
// the fills matters: 0x5A everywhere, then the id, then data1 over its first four bytes. With
// first 0x11111111 and rest 0x22, id bytes 0 to 3 are 0x11 and 4 to 15 are 0x22. The name is
// zeroed before the copy so that it stays terminated. Function pointers keep the 0x5A filling and
// must not be called.
template <typename Record>
Record MakeRecord(uint32_t first, uint8_t rest, const wchar_t* name) {
  Record r;
  std::memset(&r, 0x5A, sizeof r);
  std::memset(&r.id, rest, sizeof r.id);
  r.id.data1 = first;
  std::memset(r.name, 0, sizeof r.name);
  wcsncpy(r.name, name, KVX_PROVIDER_NAME_CHARS - 1);
  return r;
}

// One kind as the library's internals name it.
template <typename Record, uint32_t kRegister, uint32_t kUnregister, kvx::ProviderKind kKind,
          const Record* (*kFind)(const ProviderId*)>
struct KindOf {
  using Type = Record;
  // The codes and the lookup are template arguments, so one test body can serve each kind of
  // provider without branching.
  static constexpr uint32_t registerCode = kRegister;
  static constexpr uint32_t unregisterCode = kUnregister;
  static constexpr kvx::ProviderKind kind = kKind;
  // Gives the four differently named lookups one name that the typed tests can call.
  static const Record* Find(const ProviderId* id) { return kFind(id); }
};

using Kinds = ::testing::Types<
    KindOf<ComProvider, KVX_REG_COM, KVX_UNREG_COM, kvx::ProviderKind::kCom, &kvx::FindComProvider>,
    KindOf<MemProvider, KVX_REG_MEM, KVX_UNREG_MEM, kvx::ProviderKind::kMem, &kvx::FindMemProvider>,
    KindOf<IoProvider, KVX_REG_IO, KVX_UNREG_IO, kvx::ProviderKind::kIo, &kvx::FindIoProvider>,
    KindOf<FormatProvider, KVX_REG_FORMAT, KVX_UNREG_FORMAT, kvx::ProviderKind::kFormat,
           &kvx::FindFormatProvider>>;

// Each test below runs once for each entry in Kinds. The tests look at slot 0 by number, so they
// rely on that kind's table being empty at the start and must leave it so.
template <typename K>
class RegistryInternalTest : public ::testing::Test {
 protected:
  using Record = typename K::Type;
  int32_t Service(uint32_t code, const Record& r) { return kvx::ServiceProc(code, &r, 0, 0); }
};
TYPED_TEST_SUITE(RegistryInternalTest, Kinds);

TYPED_TEST(RegistryInternalTest, LookupNeverMatchesTheLeftoverOfAnUnregisteredCopy) {
  using Record = typename TypeParam::Type;
  const Record gone = MakeRecord<Record>(0x11111111u, 0x22, L"gone");
  // The explicit this-> is required because the base class depends on the type parameter.
  ASSERT_EQ(0, this->Service(TypeParam::registerCode, gone));
  ASSERT_TRUE(kvx::ProviderSlotUsed(TypeParam::kind, 0));
  ASSERT_EQ(0, this->Service(TypeParam::unregisterCode, gone));
  EXPECT_FALSE(kvx::ProviderSlotUsed(TypeParam::kind, 0));

  // Bytes 4..15 of the old copy are still in slot 0.
  const Record ghost = MakeRecord<Record>(0, 0x22, L"ghost");
  // The ghost's id joins a zero data1 to the same 0x22 bytes the old copy had, so comparing ids
  // byte by byte is not enough: a zero data1 has to count as no match.
  EXPECT_EQ(nullptr, TypeParam::Find(&ghost.id));
  const ProviderId zero{};
  // An id of zeros and a null pointer must also end in a null result, not in a match with a free
  // slot.
  EXPECT_EQ(nullptr, TypeParam::Find(&zero));
  EXPECT_EQ(nullptr, TypeParam::Find(nullptr));
}

TYPED_TEST(RegistryInternalTest, ZeroPrefixedRecordLeavesItsSlotFreeAndIsOverwritten) {
  using Record = typename TypeParam::Type;
  const Record zero = MakeRecord<Record>(0, 0x33, L"zero");
  // Registering reports success although the record never counts as present, since a slot is in
  // use only when its data1 is not zero.
  ASSERT_EQ(0, this->Service(TypeParam::registerCode, zero));
  EXPECT_FALSE(kvx::ProviderSlotUsed(TypeParam::kind, 0));
  EXPECT_EQ(nullptr, TypeParam::Find(&zero.id));

  const Record next = MakeRecord<Record>(0x44444444u, 0x44, L"next");
  ASSERT_EQ(0, this->Service(TypeParam::registerCode, next));
  EXPECT_TRUE(kvx::ProviderSlotUsed(TypeParam::kind, 0)) << "it took the zero record's slot";
  EXPECT_FALSE(kvx::ProviderSlotUsed(TypeParam::kind, 1));
  const Record* copy = TypeParam::Find(&next.id);
  ASSERT_NE(nullptr, copy);
  // Comparing the whole record, filling included, shows that nothing of the zero record remains in
  // the reused slot.
  EXPECT_EQ(0, std::memcmp(copy, &next, sizeof(Record)));
  // The tables last as long as the process, so the slot is given back for the next test.
  ASSERT_EQ(0, this->Service(TypeParam::unregisterCode, next));
}

TYPED_TEST(RegistryInternalTest, ClearedSlotIsFreeAndNotFound) {
  using Record = typename TypeParam::Type;
  const Record left = MakeRecord<Record>(0x55555555u, 0x55, L"left");
  ASSERT_EQ(0, this->Service(TypeParam::registerCode, left));
  ASSERT_TRUE(kvx::ProviderSlotUsed(TypeParam::kind, 0));
  // Clearing works by slot number and needs no record, but must have the same effect as
  // unregistering. It also leaves the table empty for later tests.
  kvx::ProviderSlotClear(TypeParam::kind, 0);
  EXPECT_FALSE(kvx::ProviderSlotUsed(TypeParam::kind, 0));
  EXPECT_EQ(nullptr, TypeParam::Find(&left.id));
  // Slot numbers past the table are never used and clearing them is harmless.
  EXPECT_FALSE(kvx::ProviderSlotUsed(TypeParam::kind, kvx::kProviderSlots));
  // Valid slots run from 0 to kProviderSlots - 1, so this index is the first one outside the
  // table.
  kvx::ProviderSlotClear(TypeParam::kind, kvx::kProviderSlots);
}

}  // namespace
