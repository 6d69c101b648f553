// The provider registry through the exported interface: the service callback
// from KVX_GetServiceProc and the lookups behind KVX_GetProvider, for each of
// the four provider kinds. The library is never started here, so the tables
// hold only what a test registers; every test unregisters what it registered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "korvex.h"
#include "log_capture.h"

namespace {

using regtest::LogCapture;

// One provider kind: its codes, record size, word of ProviderSet and the
// fixed parts of its messages (each message is prefix + name + "'\n\r").
struct Kind {
  const char* label;
  uint32_t registerCode;
  uint32_t unregisterCode;
  size_t recordSize;
  int setWord;  // 0 format, 1 io, 2 mem, 3 com
  const wchar_t* registerFailed;
  const wchar_t* unregisterTrace;
  const wchar_t* unregisterFailed;
  const wchar_t* foundTrace;
};

const Kind kKinds[] = {
    {"Com", KVX_REG_COM, KVX_UNREG_COM, sizeof(ComProvider), 3,
     L"KVX: Failed to register COM provider '", L"KVX: Unregister COM-Prov '",
     L"KVX: Failed to unregister COM provider '", L"KVX: COM-Prov = '"},
    {"Mem", KVX_REG_MEM, KVX_UNREG_MEM, sizeof(MemProvider), 2,
     L"KVX: Failed to register MEM provider '", L"KVX: Unregister MEM-Prov '",
     L"KVX: Failed to unregister MEM provider '", L"KVX: MEM-Prov = '"},
    {"Io", KVX_REG_IO, KVX_UNREG_IO, sizeof(IoProvider), 1,
     L"KVX: Failed to register IO provider '", L"KVX: Unregister IO-Prov '",
     L"KVX: Failed to unregister IO provider '", L"KVX: IO-Prov = '"},
    {"Format", KVX_REG_FORMAT, KVX_UNREG_FORMAT, sizeof(FormatProvider), 0,
     L"KVX: Failed to register FORMAT provider '", L"KVX: Unregister FORM-Prov '",
     L"KVX: Failed to unregister FORM provider '", L"KVX: FORM-Prov = '"},
};

std::wstring Msg(const wchar_t* prefix, const std::wstring& name) {
  return prefix + name + L"'\n\r";
}

constexpr size_t kLargestRecord = std::max(
    {sizeof(ComProvider), sizeof(MemProvider), sizeof(IoProvider), sizeof(FormatProvider)});

// Room for the largest record; bytes past the header carry a pattern so that
// a byte-for-byte copy can be checked.
struct Record {
  alignas(16) unsigned char bytes[kLargestRecord];

  ProviderId id() const {
    ProviderId out;
    std::memcpy(&out, bytes, sizeof out);
    return out;
  }
  void SetName(const std::wstring& name) {
    wchar_t field[KVX_PROVIDER_NAME_CHARS] = {};
    wcsncpy(field, name.c_str(), KVX_PROVIDER_NAME_CHARS);
    std::memcpy(bytes + 16, field, sizeof field);
  }
};

ProviderId Id(uint32_t n) {
  ProviderId id{};
  id.data1 = 0x4B560000u + n;
  id.data2 = static_cast<uint16_t>(n);
  id.data3 = 0x1234;
  for (int i = 0; i < 8; ++i) id.data4[i] = static_cast<uint8_t>(n + i);
  return id;
}

Record MakeRecord(const ProviderId& id, const std::wstring& name) {
  Record r;
  for (size_t i = 0; i < sizeof r.bytes; ++i) r.bytes[i] = static_cast<unsigned char>(i * 7 + 3);
  std::memcpy(r.bytes, &id, sizeof id);
  r.SetName(name);
  return r;
}

// The name field of a table copy, up to its terminator.
std::wstring NameAt(const void* copy) {
  wchar_t field[KVX_PROVIDER_NAME_CHARS + 1] = {};
  std::memcpy(field, static_cast<const unsigned char*>(copy) + 16,
              KVX_PROVIDER_NAME_CHARS * sizeof(wchar_t));
  return field;
}

class RegistryKindTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    service_ = KVX_GetServiceProc();
    ASSERT_NE(nullptr, service_);
  }
  void TearDown() override {
    for (const Record& r : registered_) service_(kind().unregisterCode, &r, 0, 0);
  }

  const Kind& kind() const { return GetParam(); }

  // Registers r, remembering it for TearDown when it took a slot.
  int32_t Register(const Record& r) {
    const int32_t result = service_(kind().registerCode, &r, 0, 0);
    if (result == 0 && r.id().data1 != 0) registered_.push_back(r);
    return result;
  }
  int32_t Unregister(const Record& r) {
    const int32_t result = service_(kind().unregisterCode, &r, 0, 0);
    if (result == 0) {
      for (auto it = registered_.begin(); it != registered_.end(); ++it) {
        if (std::memcmp(it->bytes, r.bytes, sizeof(ProviderId)) == 0) {
          registered_.erase(it);
          break;
        }
      }
    }
    return result;
  }

  // The kind's word of KVX_GetProvider for id (the other three identifiers
  // zero); *result gets the call's result.
  const void* Lookup(const ProviderId& id, int32_t* result = nullptr) {
    ProviderId ids[4] = {};
    ids[kind().setWord] = id;
    ProviderSet set;
    const int32_t r = KVX_GetProvider(ids[0], ids[1], ids[2], ids[3], &set, 0);
    if (result != nullptr) *result = r;
    const void* words[4] = {set.format, set.io, set.mem, set.com};
    return words[kind().setWord];
  }

  KVX_SERVICEPROC service_ = nullptr;
  std::vector<Record> registered_;
};

TEST_P(RegistryKindTest, RegistrationCopiesTheWholeRecordAndLookupFindsTheCopy) {
  LogCapture log;
  Record r = MakeRecord(Id(1), L"alpha");
  ASSERT_EQ(0, Register(r));

  int32_t result = 1;
  const void* copy = Lookup(Id(1), &result);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(0, result);
  EXPECT_NE(static_cast<const void*>(&r), copy) << "the library hands out its own copy";
  EXPECT_EQ(0, std::memcmp(copy, r.bytes, kind().recordSize)) << "byte-for-byte copy";

  // The registering side may reuse its record: the copy does not change.
  r.SetName(L"changed");
  EXPECT_EQ(L"alpha", NameAt(Lookup(Id(1))));
  EXPECT_EQ(2, log.Count(7, Msg(kind().foundTrace, L"alpha")));
}

TEST_P(RegistryKindTest, FullTableRefusesTheNextRegistrationAndKeepsTheFirstHundred) {
  for (uint32_t i = 0; i < 100; ++i)
    ASSERT_EQ(0, Register(MakeRecord(Id(i), L"p" + std::to_wstring(i)))) << i;

  LogCapture log;
  EXPECT_EQ(-1, Register(MakeRecord(Id(100), L"extra")));
  EXPECT_EQ(1, log.Count(1, Msg(kind().registerFailed, L"extra")));
  EXPECT_EQ(1u, log.messages().size());

  EXPECT_EQ(nullptr, Lookup(Id(100)));
  for (uint32_t i = 0; i < 100; ++i) {
    const void* copy = Lookup(Id(i));
    ASSERT_NE(nullptr, copy) << i;
    EXPECT_EQ(L"p" + std::to_wstring(i), NameAt(copy));
  }

  // A freed slot makes room again.
  ASSERT_EQ(0, Unregister(MakeRecord(Id(50), L"p50")));
  EXPECT_EQ(0, Register(MakeRecord(Id(100), L"extra")));
  EXPECT_NE(nullptr, Lookup(Id(100)));
}

TEST_P(RegistryKindTest, DuplicateIdentifiersTakeTwoSlotsAndTheEarlierIsFoundAndFreedFirst) {
  ASSERT_EQ(0, Register(MakeRecord(Id(7), L"first")));
  ASSERT_EQ(0, Register(MakeRecord(Id(7), L"second")));
  const void* first = Lookup(Id(7));
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(L"first", NameAt(first));

  LogCapture log;
  // The trace names the caller's record, not the table copy.
  ASSERT_EQ(0, Unregister(MakeRecord(Id(7), L"caller")));
  EXPECT_EQ(1, log.Count(7, Msg(kind().unregisterTrace, L"caller")));
  const void* second = Lookup(Id(7));
  ASSERT_NE(nullptr, second);
  EXPECT_NE(first, second);
  EXPECT_EQ(L"second", NameAt(second));

  ASSERT_EQ(0, Unregister(MakeRecord(Id(7), L"caller")));
  EXPECT_EQ(nullptr, Lookup(Id(7)));

  log.Clear();
  EXPECT_EQ(-1, Unregister(MakeRecord(Id(7), L"caller")));
  EXPECT_EQ(1, log.Count(1, Msg(kind().unregisterFailed, L"caller")));
}

TEST_P(RegistryKindTest, FreedSlotIsTheFirstTheNextRegistrationTakes) {
  ASSERT_EQ(0, Register(MakeRecord(Id(1), L"one")));
  ASSERT_EQ(0, Register(MakeRecord(Id(2), L"two")));
  const void* one = Lookup(Id(1));
  const void* two = Lookup(Id(2));
  ASSERT_NE(nullptr, one);
  ASSERT_NE(nullptr, two);

  ASSERT_EQ(0, Unregister(MakeRecord(Id(1), L"one")));
  EXPECT_EQ(nullptr, Lookup(Id(1)));
  ASSERT_EQ(0, Register(MakeRecord(Id(3), L"three")));
  EXPECT_EQ(one, Lookup(Id(3)));
  EXPECT_EQ(two, Lookup(Id(2)));
  EXPECT_EQ(L"two", NameAt(two));
}

TEST_P(RegistryKindTest, ZeroPrefixedIdentifierIsCopiedButLeavesItsSlotFree) {
  ProviderId zeroPrefixed = Id(9);
  zeroPrefixed.data1 = 0;
  ASSERT_EQ(0, Register(MakeRecord(zeroPrefixed, L"zero")));

  // KVX_GetProvider treats it as not asked for.
  int32_t result = 1;
  EXPECT_EQ(nullptr, Lookup(zeroPrefixed, &result));
  EXPECT_EQ(0, result);

  // It took no slot: a hundred more registrations still fit.
  for (uint32_t i = 0; i < 100; ++i)
    ASSERT_EQ(0, Register(MakeRecord(Id(i), L"p" + std::to_wstring(i)))) << i;
  EXPECT_EQ(-1, Register(MakeRecord(Id(100), L"extra")));
}

TEST_P(RegistryKindTest, UnregisteredCopyNeverMatchesAZeroPrefixedIdentifier) {
  // Unregistering leaves bytes 4..15 of the old copy in the slot; an
  // identifier equal to them with four zero bytes in front must not find it.
  ASSERT_EQ(0, Register(MakeRecord(Id(5), L"gone")));
  ASSERT_EQ(0, Unregister(MakeRecord(Id(5), L"gone")));
  ProviderId leftover = Id(5);
  leftover.data1 = 0;

  LogCapture log;
  EXPECT_EQ(-1, Unregister(MakeRecord(leftover, L"ghost")));
  EXPECT_EQ(1, log.Count(1, Msg(kind().unregisterFailed, L"ghost")));
}

TEST_P(RegistryKindTest, NullRecordIsRefusedWithoutAMessage) {
  LogCapture log;
  EXPECT_EQ(-2, service_(kind().registerCode, nullptr, 0, 0));
  EXPECT_EQ(-2, service_(kind().unregisterCode, nullptr, 0, 0));
  EXPECT_TRUE(log.messages().empty());
}

TEST_P(RegistryKindTest, UnknownIdentifierIsNotFoundAndCannotBeUnregistered) {
  ASSERT_EQ(0, Register(MakeRecord(Id(1), L"known")));
  LogCapture log;
  int32_t result = 0;
  EXPECT_EQ(nullptr, Lookup(Id(2), &result));
  EXPECT_EQ(-1, result);
  EXPECT_TRUE(log.messages().empty()) << "a failed lookup logs nothing";

  EXPECT_EQ(-1, Unregister(MakeRecord(Id(2), L"unknown")));
  EXPECT_EQ(1, log.Count(1, Msg(kind().unregisterFailed, L"unknown")));
  EXPECT_NE(nullptr, Lookup(Id(1)));
}

TEST_P(RegistryKindTest, NameWithoutTerminatorIsPrintedBoundedToItsField) {
  Record r = MakeRecord(Id(3), L"");
  wchar_t full[KVX_PROVIDER_NAME_CHARS];
  for (wchar_t& c : full) c = L'N';
  std::memcpy(r.bytes + 16, full, sizeof full);  // no terminator in the field
  ASSERT_EQ(0, Register(r));

  const std::wstring name(KVX_PROVIDER_NAME_CHARS, L'N');
  LogCapture log;
  EXPECT_NE(nullptr, Lookup(Id(3)));
  EXPECT_EQ(1, log.Count(7, Msg(kind().foundTrace, name)));
  ASSERT_EQ(0, Unregister(r));
  EXPECT_EQ(1, log.Count(7, Msg(kind().unregisterTrace, name)));
}

// Records the library could not serve are refused (-1, a level-1 message)
// and take no slot: the identifier of no provider, and a record equal byte
// for byte to one registered. A FORMAT record without Close, which the
// library calls for every instance it opened, is refused as well.
TEST_P(RegistryKindTest, RecordsTheLibraryCannotServeAreRefused) {
  struct Case {
    const char* label;
    Record record;
    const wchar_t* message;
  };
  std::vector<Case> cases = {
      {"zero identifier", MakeRecord(ProviderId{}, L"zero"),
       L"KVX: provider 'zero' refused: its identifier is zero\n\r"},
  };
  if (kind().registerCode == KVX_REG_FORMAT) {
    Record noClose = MakeRecord(Id(31), L"noclose");
    std::memset(noClose.bytes + offsetof(FormatProvider, Close), 0, sizeof(void*));
    cases.push_back({"FORMAT record without Close", noClose,
                     L"KVX: FORMAT provider 'noclose' refused: it has no Close\n\r"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log;
    EXPECT_EQ(-1, Register(c.record));
    EXPECT_EQ(1, log.Count(1, c.message));
    EXPECT_EQ(nullptr, Lookup(c.record.id()));
  }
  // The same record twice: the second registration is refused, and one
  // unregistration leaves nothing behind.
  const Record twice = MakeRecord(Id(32), L"twice");
  ASSERT_EQ(0, Register(twice));
  LogCapture log;
  EXPECT_EQ(-1, Register(twice));
  EXPECT_EQ(1, log.Count(1,
                         L"KVX: provider 'twice' refused: the same record is registered "
                         L"already\n\r"));
  ASSERT_EQ(0, Unregister(twice));
  EXPECT_EQ(nullptr, Lookup(Id(32)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RegistryKindTest, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind>& info) {
                           return std::string(info.param.label);
                         });

// ---------------------------------------------------------------------------
// Codes and KVX_GetProvider across the kinds
// ---------------------------------------------------------------------------

TEST(ServiceProc, CodesOutsideOneToEightDoNothing) {
  KVX_SERVICEPROC service = KVX_GetServiceProc();
  const Record r = MakeRecord(Id(1), L"nobody");
  LogCapture log;
  for (uint32_t code : {0u, 9u, 0xFFFFFFFFu}) {
    EXPECT_EQ(0, service(code, &r, 0, 0)) << code;
    EXPECT_EQ(0, service(code, nullptr, 0, 0)) << code;
  }
  ProviderSet set;
  EXPECT_EQ(-1, KVX_GetProvider(Id(1), Id(1), Id(1), Id(1), &set, 0));
  EXPECT_EQ(nullptr, set.format);
  EXPECT_EQ(nullptr, set.io);
  EXPECT_EQ(nullptr, set.mem);
  EXPECT_EQ(nullptr, set.com);
  EXPECT_TRUE(log.messages().empty());
}

// Records the notifications a test receives.
struct Received {
  uint32_t code;
  uintptr_t userValue;
  ProviderQueryPayload payload;
  ProviderSet set;  // *payload.providers as the callback saw it
};
std::vector<Received> received;

int32_t Recorder(uint32_t code, uintptr_t userValue, uintptr_t payload) {
  Received r{code, userValue, {}, {}};
  if (code == KVX_NOTIFY_PROVIDERS) {
    std::memcpy(&r.payload, reinterpret_cast<const void*>(payload), sizeof r.payload);
    r.set = *r.payload.providers;
  }
  received.push_back(r);
  return 0;
}

class GetProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    received.clear();
    service_ = KVX_GetServiceProc();
    ASSERT_EQ(0, KVX_RegisterNotify(&Recorder, 0x5151, 0));
  }
  void TearDown() override {
    KVX_RegisterNotify(&Recorder, 0, 1);
    for (const auto& [code, record] : registered_) service_(code, &record, 0, 0);
  }
  void Register(uint32_t registerCode, const Record& r) {
    ASSERT_EQ(0, service_(registerCode, &r, 0, 0));
    registered_.push_back({registerCode + 4, r});
  }

  KVX_SERVICEPROC service_ = nullptr;
  std::vector<std::pair<uint32_t, Record>> registered_;
};

TEST_F(GetProviderTest, FourZeroIdentifiersFindNothingAndStillNotify) {
  LogCapture log;
  ProviderSet set;
  std::memset(&set, 0xAB, sizeof set);
  EXPECT_EQ(0, KVX_GetProvider(ProviderId{}, ProviderId{}, ProviderId{}, ProviderId{}, &set, 77));
  EXPECT_EQ(nullptr, set.format);
  EXPECT_EQ(nullptr, set.io);
  EXPECT_EQ(nullptr, set.mem);
  EXPECT_EQ(nullptr, set.com);
  EXPECT_TRUE(log.messages().empty()) << "no lookup of the zero identifier, no trace";

  ASSERT_EQ(1u, received.size());
  EXPECT_EQ(KVX_NOTIFY_PROVIDERS, received[0].code);
  EXPECT_EQ(0x5151u, received[0].userValue);
  EXPECT_EQ(77u, received[0].payload.userValue);
  EXPECT_EQ(&set, received[0].payload.providers);
  const uint8_t zero[sizeof received[0].payload.reserved] = {};
  EXPECT_EQ(0, std::memcmp(zero, received[0].payload.reserved, sizeof zero));
}

TEST_F(GetProviderTest, MissingIdentifierFailsButFillsTheFoundWordsAndNotifies) {
  Register(KVX_REG_FORMAT, MakeRecord(Id(1), L"fmt"));
  ProviderSet set;
  EXPECT_EQ(-1, KVX_GetProvider(Id(1), Id(2), ProviderId{}, ProviderId{}, &set, 5));
  ASSERT_NE(nullptr, set.format);
  EXPECT_EQ(L"fmt", NameAt(set.format));
  EXPECT_EQ(nullptr, set.io);
  EXPECT_EQ(nullptr, set.mem);
  EXPECT_EQ(nullptr, set.com);
  ASSERT_EQ(1u, received.size());
  EXPECT_EQ(5u, received[0].payload.userValue);
  EXPECT_EQ(&set, received[0].payload.providers);
  EXPECT_EQ(set.format, received[0].set.format) << "the set is filled before the callback";
}

TEST_F(GetProviderTest, EveryKindFoundInItsOwnWord) {
  Register(KVX_REG_FORMAT, MakeRecord(Id(1), L"fmt"));
  Register(KVX_REG_IO, MakeRecord(Id(1), L"io"));
  Register(KVX_REG_MEM, MakeRecord(Id(2), L"mem"));
  Register(KVX_REG_COM, MakeRecord(Id(3), L"com"));
  LogCapture log;
  ProviderSet set;
  EXPECT_EQ(0, KVX_GetProvider(Id(1), Id(1), Id(2), Id(3), &set, 0));
  EXPECT_EQ(L"fmt", NameAt(set.format));
  EXPECT_EQ(L"io", NameAt(set.io));
  EXPECT_EQ(L"mem", NameAt(set.mem));
  EXPECT_EQ(L"com", NameAt(set.com));
  // The same identifier in two kinds names two different providers.
  EXPECT_NE(static_cast<const void*>(set.format), static_cast<const void*>(set.io));
  ASSERT_EQ(4u, log.messages().size());
  EXPECT_EQ(L"KVX: FORM-Prov = 'fmt'\n\r", log.messages()[0].text);
  EXPECT_EQ(L"KVX: IO-Prov = 'io'\n\r", log.messages()[1].text);
  EXPECT_EQ(L"KVX: MEM-Prov = 'mem'\n\r", log.messages()[2].text);
  EXPECT_EQ(L"KVX: COM-Prov = 'com'\n\r", log.messages()[3].text);
}

TEST_F(GetProviderTest, NullProviderSetIsRefused) {
  EXPECT_EQ(-2, KVX_GetProvider(Id(1), ProviderId{}, ProviderId{}, ProviderId{}, nullptr, 0));
}

}  // namespace
