// openrecord.cpp - the text of an open-flags word, as the failure messages
// of the file-pair open print it (callers are serialised by csecCache, see
// openrecord.h), the format part of RingInfo and a path's extension.
#include "files/openrecord.h"

#include <cstddef>
#include <cwchar>

#include "korvex.h"

namespace kvx {

namespace {

struct FlagWord {
  uint32_t bit;
  const wchar_t* text;
};

// The bits that have a word, in the order they are written.
constexpr FlagWord kFlagWords[] = {
    {KVX_RD, L"Rd"},   {KVX_WR, L"Wr"},   {KVX_ASY, L"Asy"}, {KVX_DEL, L"Del"}, {KVX_SHR, L"Shr"},
    {KVX_SHW, L"Shw"}, {KVX_NOW, L"Now"}, {KVX_LOP, L"Lop"}, {KVX_RNG, L"Rng"},
};

// Room for the brackets, every word and the terminator.
constexpr size_t FlagTextChars() {
  size_t n = 3;
  for (const FlagWord& word : kFlagWords)
    for (const wchar_t* c = word.text; *c != 0; ++c) ++n;
  return n;
}
constexpr size_t kFlagTextChars = FlagTextChars();

// The text of the last call; overwritten by the next. csecCache.
wchar_t flagText[kFlagTextChars];

}  // namespace

const wchar_t* FlagText(uint32_t flags) {
  size_t n = 0;
  flagText[n++] = L'[';
  for (const FlagWord& word : kFlagWords) {
    if ((flags & word.bit) == 0) continue;
    for (const wchar_t* c = word.text; *c != 0; ++c) flagText[n++] = *c;
  }
  flagText[n++] = L']';
  flagText[n] = 0;
  return flagText;
}

void SetFormatPart(RingInfo* info, const FormatInfo& format) {
  info->word0 = format.word0;
  info->word1 = format.word1;
  info->streamCount = format.streamCount;
  for (uint32_t s = 0; s < KVX_MAX_STREAMS; ++s) info->streamWords[s] = format.streamWords[s];
}

void GetExtension(const wchar_t* path, wchar_t* dest, uint32_t destChars) {
  if (destChars == 0) return;
  dest[0] = 0;
  if (path == nullptr) return;
  const size_t length = std::wcslen(path);
  size_t look = destChars - 1;
  if (look > length) look = length;
  for (size_t k = 1; k <= look; ++k) {
    const size_t i = length - k;
    if (path[i] == L'.') {
      // Everything behind the dot, with the terminator: k characters.
      std::wmemcpy(dest, path + i + 1, k);
      return;
    }
  }
}

}  // namespace kvx
