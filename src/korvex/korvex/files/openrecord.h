// openrecord.h - what the open calls share: the text of an open-flags word
// for failure messages, the format part of RingInfo, the extension of a path.
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

// "[" + the words of the set bits (Rd Wr Asy Del Shr Shw Now Lop Rng) + "]".
// The text lives in one static buffer that the next call overwrites: not
// thread-safe on its own; its callers are serialised by csecCache.
const wchar_t* FlagText(uint32_t flags);

// Writes the format part of info (offsets 0x00 to 0x33: words 0 and 1, the
// stream count and the per-stream words) from format; the rest stays.
void SetFormatPart(RingInfo* info, const FormatInfo& format);

// The extension of path's file name into dest (destChars, callers pass
// kExtensionChars).
void GetExtension(const wchar_t* path, wchar_t* dest, uint32_t destChars);

}  // namespace kvx
