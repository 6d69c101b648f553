// provname.h - a provider's name as message text, bounded to the record's
// name field, so that a record without a terminator is never read past it.
// Pure helper; any thread.
#pragma once

#include <cstddef>

#include "korvex.h"

namespace kvx {

struct ProviderName {
  wchar_t text[KVX_PROVIDER_NAME_CHARS + 1];
};

// The name of any provider record (every record has the same name field).
template <typename Record>
ProviderName NameOf(const Record* record) {
  ProviderName out{};
  if (record == nullptr) return out;
  for (size_t i = 0; i < KVX_PROVIDER_NAME_CHARS && record->name[i] != 0; ++i)
    out.text[i] = record->name[i];
  return out;
}

}  // namespace kvx
