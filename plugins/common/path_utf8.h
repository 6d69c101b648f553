// path_utf8.h - the UTF-8 form of a path a host names in UTF-16 or UTF-32
// (wchar_t), as the reference plug-ins hand it to the system.
#pragma once

#include <cstdint>
#include <string>

namespace kvxmodule {

// False for a null or empty path and for one that is no text (a lone
// surrogate, a code point above U+10FFFF).
inline bool PathToUtf8(const wchar_t* path, std::string* out) {
  if (!path || !out) return false;
  out->clear();
  for (const wchar_t* p = path; *p; ++p) {
    const uint32_t c = static_cast<uint32_t>(*p);
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) return false;  // a lone surrogate is no text
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      return false;
    }
  }
  return !out->empty();
}

}  // namespace kvxmodule
