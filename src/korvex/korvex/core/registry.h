// registry.h - the four provider tables and the service callback.
// ServiceProc and the lookups take no lock (see each table's comment).
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

constexpr uint32_t kProviderSlots = 100;

enum class ProviderKind : uint32_t { kCom = 0, kMem = 1, kIo = 2, kFormat = 3 };

// Registers (codes 1..4) or unregisters (5..8) a provider record.
int32_t ServiceProc(uint32_t code, const void* record, uintptr_t reserved1, uintptr_t reserved2);

// The table copy whose identifier equals *id, or null; never a free slot.
const FormatProvider* FindFormatProvider(const ProviderId* id);
const IoProvider* FindIoProvider(const ProviderId* id);
const MemProvider* FindMemProvider(const ProviderId* id);
const ComProvider* FindComProvider(const ProviderId* id);

// Whether provider (a looked-up record) was found. When it was not, logs
// missing at level 1: each caller's "KVX: could not find ... provider" line,
// written only here.
bool ProviderFound(const void* provider, const wchar_t* missing);

// The providers an open call works with.
struct OpenProviders {
  const FormatProvider* format;
  const IoProvider* io;
  const MemProvider* mem;
  const ComProvider* com;
};
// Looks up the provider of each identifier given (a null pointer: that kind
// is not wanted and stays null), then logs each wanted one that is not
// registered as "KVX: could not find FORMAT|IO|MEM|COM provider", in that
// order. True when every wanted provider was found.
bool FindOpenProviders(const ProviderId* formatId, const ProviderId* ioId, const ProviderId* memId,
                       const ProviderId* comId, OpenProviders* out);

// KVX_GetProvider.
int32_t GetProvider(const ProviderId* formatId, const ProviderId* ioId, const ProviderId* memId,
                    const ProviderId* comId, ProviderSet* providers, uintptr_t userValue);

// Slot inspection for the module loader: whether a slot is taken, and
// freeing a slot a module left behind.
bool ProviderSlotUsed(ProviderKind kind, uint32_t slot);
void ProviderSlotClear(ProviderKind kind, uint32_t slot);
// The identifier and name (terminated, KVX_PROVIDER_NAME_CHARS + 1
// characters) of a taken slot; false for a free one.
bool ProviderSlotIdentity(ProviderKind kind, uint32_t slot, ProviderId* id, wchar_t* name);

// True when the first four bytes of id are zero (an identifier not asked for).
bool IsZeroPrefix(const ProviderId* id);

}  // namespace kvx
