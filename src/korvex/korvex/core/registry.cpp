// registry.cpp - the four provider tables, the service callback through which
// modules and hosts register and unregister providers, the lookups of the
// open calls and KVX_GetProvider. Nothing here takes a lock: see the comment
// at the tables for which calls are serialised and which are not.
#include "core/registry.h"

#include <cstddef>
#include <cstring>

#include "core/common.h"
#include "core/notify.h"
#include "core/provname.h"

namespace kvx {

namespace {

// The messages of one provider kind, exactly as hosts and tools see them.
struct KindTexts {
  const wchar_t* registerFailed;
  const wchar_t* unregisterTrace;
  const wchar_t* unregisterFailed;
  const wchar_t* foundTrace;
};

constexpr KindTexts kComTexts = {
    L"KVX: Failed to register COM provider '%s'\n\r",
    L"KVX: Unregister COM-Prov '%s'\n\r",
    L"KVX: Failed to unregister COM provider '%s'\n\r",
    L"KVX: COM-Prov = '%s'\n\r",
};
constexpr KindTexts kMemTexts = {
    L"KVX: Failed to register MEM provider '%s'\n\r",
    L"KVX: Unregister MEM-Prov '%s'\n\r",
    L"KVX: Failed to unregister MEM provider '%s'\n\r",
    L"KVX: MEM-Prov = '%s'\n\r",
};
constexpr KindTexts kIoTexts = {
    L"KVX: Failed to register IO provider '%s'\n\r",
    L"KVX: Unregister IO-Prov '%s'\n\r",
    L"KVX: Failed to unregister IO provider '%s'\n\r",
    L"KVX: IO-Prov = '%s'\n\r",
};
constexpr KindTexts kFormatTexts = {
    L"KVX: Failed to register FORMAT provider '%s'\n\r",
    L"KVX: Unregister FORM-Prov '%s'\n\r",
    L"KVX: Failed to unregister FORM provider '%s'\n\r",
    L"KVX: FORM-Prov = '%s'\n\r",
};

// The provider tables: byte copies of the registered records, zero at load,
// searched from slot 0, never grown. A slot is taken while the first four
// bytes of its identifier are non-zero; unregistering zeroes only those four
// bytes, the rest of the old copy stays.
//
// Serialisation: the registrations of modules run inside the library's start
// and stop, and every lookup of an open call runs under csecFuncs. A host that
// registers or unregisters through the address from KVX_GetServiceProc on
// another thread while opens run is not serialised with them; such a host
// must do its registrations before it opens with the provider and its
// unregistrations after the last handle using it is closed. The taken test
// reads the four identifier bytes as one aligned 32-bit word.
ComProvider comTable[kProviderSlots];
MemProvider memTable[kProviderSlots];
IoProvider ioTable[kProviderSlots];
FormatProvider formatTable[kProviderSlots];

static_assert(sizeof(void*) != 4 || sizeof(ComProvider) == 200, "ComProvider is 200 bytes");
static_assert(sizeof(void*) != 4 || sizeof(MemProvider) == 184, "MemProvider is 184 bytes");
static_assert(sizeof(void*) != 4 || sizeof(IoProvider) == 188, "IoProvider is 188 bytes");
static_assert(sizeof(void*) != 4 || sizeof(FormatProvider) == 180, "FormatProvider is 180 bytes");
static_assert(offsetof(ComProvider, id) == 0 && offsetof(MemProvider, id) == 0 &&
                  offsetof(IoProvider, id) == 0 && offsetof(FormatProvider, id) == 0,
              "every record starts with its identifier");

// Whether a slot (or any record) counts as taken: its first identifier word
// is non-zero.
template <typename Record>
bool Taken(const Record& slot) {
  return slot.id.data1 != 0;
}

bool SameId(const ProviderId& a, const ProviderId& b) {
  return std::memcmp(&a, &b, sizeof(ProviderId)) == 0;
}

bool IsZeroId(const ProviderId& id) {
  static constexpr ProviderId kNone{};
  return SameId(id, kNone);
}

// The first taken slot whose identifier equals id, or null. A free slot never
// matches, even when the bytes an unregistration left behind equal id.
template <typename Record>
Record* FindSlot(Record (&table)[kProviderSlots], const ProviderId& id) {
  for (Record& slot : table)
    if (Taken(slot) && SameId(slot.id, id)) return &slot;
  return nullptr;
}

// Copies *record into the first free slot. 0, or -1 with the kind's message
// when every slot is taken (the table is left as it was).
// Why a record cannot be registered, or null. Every kind: the identifier of
// no provider (16 zero bytes), a record equal byte for byte to one registered
// (its unregistration could free only one of them; another record under the
// same identifier is a provider of its own and takes a slot of its own). A FORMAT record also needs
// Close: the library closes every instance it opened.
template <typename Record>
const wchar_t* Refusal(Record (&table)[kProviderSlots], const Record* record) {
  if (IsZeroId(record->id)) return L"KVX: provider '%s' refused: its identifier is zero\n\r";
  for (const Record& slot : table)
    if (Taken(slot) && std::memcmp(&slot, record, sizeof(Record)) == 0)
      return L"KVX: provider '%s' refused: the same record is registered already\n\r";
  return nullptr;
}
const wchar_t* Refusal(FormatProvider (&table)[kProviderSlots], const FormatProvider* record) {
  if (record->Close == nullptr) return L"KVX: FORMAT provider '%s' refused: it has no Close\n\r";
  return Refusal<FormatProvider>(table, record);
}

template <typename Record>
int32_t Register(Record (&table)[kProviderSlots], const KindTexts& texts, const Record* record) {
  if (const wchar_t* why = Refusal(table, record)) {
    wPrintf(kLogModule, 1, why, NameOf(record).text);
    return KVX_ERR_FAILED;
  }
  for (Record& slot : table) {
    if (!Taken(slot)) {
      // A record whose identifier starts with four zero bytes is copied but
      // leaves the slot counting as free.
      std::memcpy(&slot, record, sizeof(Record));
      return KVX_OK;
    }
  }
  wPrintf(kLogModule, 1, texts.registerFailed, NameOf(record).text);
  return KVX_ERR_FAILED;
}

// Frees the first taken slot whose identifier equals record's. 0 with the
// kind's trace, or -1 with its message when no slot matches.
template <typename Record>
int32_t Unregister(Record (&table)[kProviderSlots], const KindTexts& texts, const Record* record) {
  Record* slot = FindSlot(table, record->id);
  if (slot == nullptr) {
    wPrintf(kLogModule, 1, texts.unregisterFailed, NameOf(record).text);
    return KVX_ERR_FAILED;
  }
  slot->id.data1 = 0;
  wPrintf(kLogModule, 7, texts.unregisterTrace, NameOf(record).text);
  return KVX_OK;
}

// The lookup shared by the four kinds: the first taken slot equal to *id,
// with the kind's trace, or null (without a trace) for the zero identifier or
// an identifier nobody registered.
template <typename Record>
const Record* Find(Record (&table)[kProviderSlots], const KindTexts& texts, const ProviderId* id) {
  if (id == nullptr || IsZeroId(*id)) return nullptr;
  const Record* slot = FindSlot(table, *id);
  if (slot != nullptr) wPrintf(kLogModule, 7, texts.foundTrace, NameOf(slot).text);
  return slot;
}

template <typename Record>
int32_t Service(Record (&table)[kProviderSlots], const KindTexts& texts, bool unregister,
                const void* record) {
  if (record == nullptr) return KVX_ERR_RANGE;
  const Record* typed = static_cast<const Record*>(record);
  return unregister ? Unregister(table, texts, typed) : Register(table, texts, typed);
}

// The identifier of a kind's slot, or null for a slot number out of range.
ProviderId* SlotId(ProviderKind kind, uint32_t slot) {
  if (slot >= kProviderSlots) return nullptr;
  switch (kind) {
    case ProviderKind::kCom:
      return &comTable[slot].id;
    case ProviderKind::kMem:
      return &memTable[slot].id;
    case ProviderKind::kIo:
      return &ioTable[slot].id;
    case ProviderKind::kFormat:
      return &formatTable[slot].id;
  }
  return nullptr;
}

}  // namespace

int32_t ServiceProc(uint32_t code, const void* record, uintptr_t /*reserved1*/,
                    uintptr_t /*reserved2*/) {
  switch (code) {
    case KVX_REG_COM:
      return Service(comTable, kComTexts, false, record);
    case KVX_REG_MEM:
      return Service(memTable, kMemTexts, false, record);
    case KVX_REG_IO:
      return Service(ioTable, kIoTexts, false, record);
    case KVX_REG_FORMAT:
      return Service(formatTable, kFormatTexts, false, record);
    case KVX_UNREG_COM:
      return Service(comTable, kComTexts, true, record);
    case KVX_UNREG_MEM:
      return Service(memTable, kMemTexts, true, record);
    case KVX_UNREG_IO:
      return Service(ioTable, kIoTexts, true, record);
    case KVX_UNREG_FORMAT:
      return Service(formatTable, kFormatTexts, true, record);
    default:
      return KVX_OK;  // not a service code: nothing to do
  }
}

const FormatProvider* FindFormatProvider(const ProviderId* id) {
  return Find(formatTable, kFormatTexts, id);
}
const IoProvider* FindIoProvider(const ProviderId* id) { return Find(ioTable, kIoTexts, id); }
const MemProvider* FindMemProvider(const ProviderId* id) { return Find(memTable, kMemTexts, id); }
const ComProvider* FindComProvider(const ProviderId* id) { return Find(comTable, kComTexts, id); }

bool ProviderFound(const void* provider, const wchar_t* missing) {
  if (provider == nullptr) wPrintf(kLogModule, 1, missing);
  return provider != nullptr;
}

bool FindOpenProviders(const ProviderId* formatId, const ProviderId* ioId, const ProviderId* memId,
                       const ProviderId* comId, OpenProviders* out) {
  *out = OpenProviders{};
  if (formatId != nullptr) out->format = FindFormatProvider(formatId);
  if (ioId != nullptr) out->io = FindIoProvider(ioId);
  if (memId != nullptr) out->mem = FindMemProvider(memId);
  if (comId != nullptr) out->com = FindComProvider(comId);
  bool found = true;
  const struct {
    bool wanted;
    const void* provider;
    const wchar_t* missing;
  } checks[] = {
      {formatId != nullptr, out->format, L"KVX: could not find FORMAT provider\n\r"},
      {ioId != nullptr, out->io, L"KVX: could not find IO provider\n\r"},
      {memId != nullptr, out->mem, L"KVX: could not find MEM provider\n\r"},
      {comId != nullptr, out->com, L"KVX: could not find COM provider\n\r"},
  };
  for (const auto& check : checks) {
    if (check.wanted && !ProviderFound(check.provider, check.missing)) found = false;
  }
  return found;
}

int32_t GetProvider(const ProviderId* formatId, const ProviderId* ioId, const ProviderId* memId,
                    const ProviderId* comId, ProviderSet* providers, uintptr_t userValue) {
  if (providers == nullptr) return KVX_ERR_RANGE;
  *providers = ProviderSet{};
  int32_t result = KVX_OK;
  if (!IsZeroPrefix(formatId)) {
    providers->format = FindFormatProvider(formatId);
    if (providers->format == nullptr) result = KVX_ERR_FAILED;
  }
  if (!IsZeroPrefix(ioId)) {
    providers->io = FindIoProvider(ioId);
    if (providers->io == nullptr) result = KVX_ERR_FAILED;
  }
  if (!IsZeroPrefix(memId)) {
    providers->mem = FindMemProvider(memId);
    if (providers->mem == nullptr) result = KVX_ERR_FAILED;
  }
  if (!IsZeroPrefix(comId)) {
    providers->com = FindComProvider(comId);
    if (providers->com == nullptr) result = KVX_ERR_FAILED;
  }
  ProviderQueryPayload payload{};
  payload.userValue = userValue;
  payload.providers = providers;
  Notify(KVX_NOTIFY_PROVIDERS, reinterpret_cast<uintptr_t>(&payload));
  return result;
}

bool ProviderSlotUsed(ProviderKind kind, uint32_t slot) {
  const ProviderId* id = SlotId(kind, slot);
  return id != nullptr && id->data1 != 0;
}

void ProviderSlotClear(ProviderKind kind, uint32_t slot) {
  ProviderId* id = SlotId(kind, slot);
  if (id != nullptr) id->data1 = 0;
}

bool ProviderSlotIdentity(ProviderKind kind, uint32_t slot, ProviderId* id, wchar_t* name) {
  if (!ProviderSlotUsed(kind, slot)) return false;
  ProviderName text{};
  switch (kind) {
    case ProviderKind::kCom:
      text = NameOf(&comTable[slot]);
      break;
    case ProviderKind::kMem:
      text = NameOf(&memTable[slot]);
      break;
    case ProviderKind::kIo:
      text = NameOf(&ioTable[slot]);
      break;
    case ProviderKind::kFormat:
      text = NameOf(&formatTable[slot]);
      break;
  }
  for (size_t i = 0; i <= KVX_PROVIDER_NAME_CHARS; ++i) name[i] = text.text[i];
  *id = *SlotId(kind, slot);
  return true;
}

bool IsZeroPrefix(const ProviderId* id) { return id == nullptr || id->data1 == 0; }

}  // namespace kvx
