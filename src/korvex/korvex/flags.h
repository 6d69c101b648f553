// flags.h - the text of an open-flags word for failure messages.
#pragma once

#include <cstdint>

namespace kvx {

// "[" + the words of the set bits (Rd Wr Asy Del Shr Shw Now Lop Rng) + "]".
// The text lives in one static buffer that the next call overwrites: not
// thread-safe on its own; its callers are serialised by csecCache.
const wchar_t* FlagText(uint32_t flags);

}  // namespace kvx
