// pellax.cpp - diagnostics output: level filtering per module, a formatter
// for the wide printf conventions the messages are written in, and output to
// standard error, a file or a sink installed by the host.
//
// Every function may be called from any thread. One mutex covers the
// formatting and output of one message, so messages never interleave.
#include "pellax.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// ---------------------------------------------------------------------------
// Levels
// ---------------------------------------------------------------------------

// Modules 0..kModuleSlots-1 may have a level of their own; every other module
// uses the default level.
constexpr int kModuleSlots = 1024;
constexpr int kNoOverride = INT32_MIN;
constexpr int kBuiltInLevel = 1;  // levels 0 and 1 when nothing is configured

// Written by Pellax_SetLevel and the start-up parse, read by every call
// without a lock; each word is independent, so relaxed ordering suffices.
std::atomic<int> gDefaultLevel{kBuiltInLevel};
std::atomic<int> gModuleLevel[kModuleSlots];

bool ParseInt(const char*& p, int* value) {
  char* end;
  errno = 0;
  long v = strtol(p, &end, 10);
  if (end == p || errno != 0 || v < -1000000 || v > 1000000) return false;
  *value = static_cast<int>(v);
  p = end;
  return true;
}

void WriteAll(int fd, const std::string& text);

// PELLAX_LEVEL: "<level>" for every module, or a comma-separated list of
// "<module>:<level>" and "*:<level>". Malformed items are ignored, and named
// in one line on standard error.
void ParseLevels(const char* text) {
  std::string malformed;
  const char* p = text;
  while (*p != '\0') {
    const char* itemEnd = strchr(p, ',');
    if (itemEnd == nullptr) itemEnd = p + strlen(p);
    std::string item(p, itemEnd);
    const char* q = item.c_str();
    int module = -1;
    int level;
    bool ok;
    if (strchr(q, ':') == nullptr) {
      ok = ParseInt(q, &level) && *q == '\0';
    } else if (*q == '*') {
      ++q;
      ok = *q++ == ':' && ParseInt(q, &level) && *q == '\0';
    } else {
      ok = ParseInt(q, &module) && module >= 0 && module < kModuleSlots && *q++ == ':' &&
           ParseInt(q, &level) && *q == '\0';
    }
    if (ok) {
      if (module < 0)
        gDefaultLevel.store(level, std::memory_order_relaxed);
      else
        gModuleLevel[module].store(level, std::memory_order_relaxed);
    } else {
      malformed += (malformed.empty() ? "'" : ", '") + item + "'";
    }
    p = *itemEnd == ',' ? itemEnd + 1 : itemEnd;
  }
  if (!malformed.empty()) {
    WriteAll(2, "pellax: PELLAX_LEVEL: ignored " + malformed +
                    " (items are LEVEL, MODULE:LEVEL or *:LEVEL, separated by commas)\n");
  }
}

void Initialize() {
  for (auto& level : gModuleLevel) level.store(kNoOverride, std::memory_order_relaxed);
  if (const char* text = getenv("PELLAX_LEVEL")) ParseLevels(text);
}

// Parses the environment once, on the first call from any thread.
void EnsureInitialized() {
  static const bool initialized = (Initialize(), true);
  (void)initialized;
}

int ActiveLevel(int module) {
  if (module >= 0 && module < kModuleSlots) {
    int level = gModuleLevel[module].load(std::memory_order_relaxed);
    if (level != kNoOverride) return level;
  }
  return gDefaultLevel.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Output
// ---------------------------------------------------------------------------

// Guards the formatting and output of one message, the sink and the file.
std::mutex gOutputMutex;
PellaxSink gSink = nullptr;  // guarded by gOutputMutex
void* gSinkUser = nullptr;   // guarded by gOutputMutex
int gOutputFd = -1;          // guarded by gOutputMutex; -1 until first output
bool gOutputOpened = false;  // guarded by gOutputMutex

void AppendUtf8(std::string* out, uint32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Caller holds gOutputMutex.
void WriteOut(const std::wstring& text) {
  if (!gOutputOpened) {
    gOutputOpened = true;
    const char* file = getenv("PELLAX_FILE");
    if (file != nullptr && *file != '\0') {
      gOutputFd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (gOutputFd < 0) {
        WriteAll(2, std::string("pellax: cannot open PELLAX_FILE '") + file +
                        "': " + strerror(errno) + "; writing to standard error\n");
      }
    }
  }
  // The messages end their lines with "\n\r"; a file or terminal here takes
  // "\n" alone (sinks still receive the text as it was formatted).
  std::string utf8;
  utf8.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i > 0 && text[i - 1] == L'\n') continue;
    AppendUtf8(&utf8, static_cast<uint32_t>(text[i]));
  }
  WriteAll(gOutputFd >= 0 ? gOutputFd : 2, utf8);
}

// ---------------------------------------------------------------------------
// Formatting
// ---------------------------------------------------------------------------

struct Spec {
  bool left = false;   // '-'
  bool zero = false;   // '0'
  bool plus = false;   // '+'
  bool space = false;  // ' '
  bool alt = false;    // '#'
  int width = 0;
  int precision = -1;  // -1: none
};

void Pad(std::wstring* out, const std::wstring& body, const Spec& spec, wchar_t fill = L' ') {
  const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  if (body.size() >= width) {
    *out += body;
  } else if (spec.left) {
    *out += body;
    out->append(width - body.size(), L' ');
  } else {
    out->append(width - body.size(), fill);
    *out += body;
  }
}

void FormatString(std::wstring* out, const std::wstring& text, const Spec& spec) {
  if (spec.precision >= 0 && text.size() > static_cast<size_t>(spec.precision))
    Pad(out, text.substr(0, static_cast<size_t>(spec.precision)), spec);
  else
    Pad(out, text, spec);
}

// Narrow strings are taken as UTF-8; a byte that does not decode shows as
// U+FFFD.
std::wstring FromNarrow(const char* s) {
  std::wstring out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p != 0) {
    uint32_t c = *p;
    int more = c < 0x80             ? 0
               : (c & 0xE0) == 0xC0 ? 1
               : (c & 0xF0) == 0xE0 ? 2
               : (c & 0xF8) == 0xF0 ? 3
                                    : -1;
    if (more < 0) {
      out += L'\uFFFD';
      ++p;
      continue;
    }
    c &= more == 0 ? 0x7F : more == 1 ? 0x1F : more == 2 ? 0x0F : 0x07;
    int i = 1;
    for (; i <= more && (p[i] & 0xC0) == 0x80; ++i) c = (c << 6) | (p[i] & 0x3F);
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (i <= more || c < kMin[more] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += L'\uFFFD';
      ++p;
      continue;
    }
    out += static_cast<wchar_t>(c);
    p += more + 1;
  }
  return out;
}

// value is the magnitude; negative tells whether a minus sign goes first.
void FormatInteger(std::wstring* out, uint64_t value, bool negative, unsigned base, bool upper,
                   const Spec& spec, bool isSigned) {
  const wchar_t* digits = upper ? L"0123456789ABCDEF" : L"0123456789abcdef";
  std::wstring number;
  if (value == 0) {
    if (spec.precision != 0) number = L"0";
  } else {
    while (value != 0) {
      number.insert(number.begin(), digits[value % base]);
      value /= base;
    }
  }
  if (spec.precision > 0 && number.size() < static_cast<size_t>(spec.precision))
    number.insert(0, static_cast<size_t>(spec.precision) - number.size(), L'0');
  std::wstring prefix;
  if (negative)
    prefix = L"-";
  else if (isSigned && spec.plus)
    prefix = L"+";
  else if (isSigned && spec.space)
    prefix = L" ";
  if (spec.alt && base == 16 && !number.empty() && number != L"0") prefix += upper ? L"0X" : L"0x";
  if (spec.alt && base == 8 && (number.empty() || number[0] != L'0')) number.insert(0, L"0");
  const bool zeroPad = spec.zero && !spec.left && spec.precision < 0;
  if (zeroPad && spec.width > 0 && prefix.size() + number.size() < static_cast<size_t>(spec.width))
    number.insert(0, static_cast<size_t>(spec.width) - prefix.size() - number.size(), L'0');
  Pad(out, prefix + number, spec);
}

enum class Size { kDefault, kShort, kChar, kLong, kLongLong, kSizeT, kNarrow, kWide };

// Formats with the Windows wide printf conventions: %s and %ls a wide string,
// %S and %hs a narrow one, %c a wide character, %C and %hc a narrow one;
// %d %i %u %x %X %o with no size or with l take 32 bits, with ll or I64 64
// bits, with z or I the size of a pointer; %p an address; %% a percent sign.
// A conversion it does not know is copied as it stands.
std::wstring Format(const wchar_t* format, va_list args) {
  std::wstring out;
  if (format == nullptr) return out;
  for (const wchar_t* p = format; *p != L'\0'; ++p) {
    if (*p != L'%') {
      out += *p;
      continue;
    }
    const wchar_t* start = p++;
    if (*p == L'%') {
      out += L'%';
      continue;
    }
    Spec spec;
    for (;; ++p) {
      if (*p == L'-')
        spec.left = true;
      else if (*p == L'0')
        spec.zero = true;
      else if (*p == L'+')
        spec.plus = true;
      else if (*p == L' ')
        spec.space = true;
      else if (*p == L'#')
        spec.alt = true;
      else
        break;
    }
    if (*p == L'*') {
      spec.width = va_arg(args, int);
      if (spec.width < 0) {
        spec.left = true;
        spec.width = spec.width == INT32_MIN ? 0 : -spec.width;
      }
      ++p;
    } else {
      while (*p >= L'0' && *p <= L'9') {
        spec.width = spec.width > 100000 ? spec.width : spec.width * 10 + (*p - L'0');
        ++p;
      }
    }
    if (*p == L'.') {
      ++p;
      spec.precision = 0;
      if (*p == L'*') {
        spec.precision = va_arg(args, int);
        if (spec.precision < 0) spec.precision = -1;
        ++p;
      } else {
        while (*p >= L'0' && *p <= L'9') {
          spec.precision =
              spec.precision > 100000 ? spec.precision : spec.precision * 10 + (*p - L'0');
          ++p;
        }
      }
    }
    Size size = Size::kDefault;
    if (*p == L'h') {
      size = Size::kShort;
      if (*++p == L'h') {
        size = Size::kChar;
        ++p;
      }
    } else if (*p == L'l') {
      size = Size::kLong;
      if (*++p == L'l') {
        size = Size::kLongLong;
        ++p;
      }
    } else if (*p == L'w') {
      size = Size::kWide;
      ++p;
    } else if (*p == L'z') {
      size = Size::kSizeT;
      ++p;
    } else if (*p == L'I') {
      if (p[1] == L'6' && p[2] == L'4') {
        size = Size::kLongLong;
        p += 3;
      } else if (p[1] == L'3' && p[2] == L'2') {
        size = Size::kLong;
        p += 3;
      } else {
        size = Size::kSizeT;
        ++p;
      }
    }
    const wchar_t conversion = *p;
    switch (conversion) {
      case L's':
      case L'S': {
        // Wide unless %S, %hs; %ls and %ws are wide in either case.
        bool narrow = (conversion == L'S' && size != Size::kLong && size != Size::kWide) ||
                      size == Size::kShort;
        std::wstring text;
        if (narrow) {
          const char* s = va_arg(args, const char*);
          text = s == nullptr ? std::wstring(L"(null)") : FromNarrow(s);
        } else {
          const wchar_t* s = va_arg(args, const wchar_t*);
          text = s == nullptr ? std::wstring(L"(null)") : std::wstring(s);
        }
        FormatString(&out, text, spec);
        break;
      }
      case L'c':
      case L'C': {
        int c = va_arg(args, int);
        bool narrow = (conversion == L'C' && size != Size::kLong && size != Size::kWide) ||
                      size == Size::kShort;
        std::wstring text(1, narrow ? static_cast<wchar_t>(static_cast<unsigned char>(c))
                                    : static_cast<wchar_t>(c));
        spec.precision = -1;
        FormatString(&out, text, spec);
        break;
      }
      case L'd':
      case L'i': {
        int64_t v;
        if (size == Size::kLongLong)
          v = va_arg(args, long long);
        else if (size == Size::kSizeT)
          v = static_cast<int64_t>(va_arg(args, intptr_t));
        else if (size == Size::kShort)
          v = static_cast<int16_t>(va_arg(args, int));
        else if (size == Size::kChar)
          v = static_cast<int8_t>(va_arg(args, int));
        else
          v = static_cast<int32_t>(va_arg(args, int));
        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        FormatInteger(&out, magnitude, v < 0, 10, false, spec, true);
        break;
      }
      case L'u':
      case L'x':
      case L'X':
      case L'o': {
        uint64_t v;
        if (size == Size::kLongLong)
          v = va_arg(args, unsigned long long);
        else if (size == Size::kSizeT)
          v = va_arg(args, size_t);
        else if (size == Size::kShort)
          v = static_cast<uint16_t>(va_arg(args, unsigned));
        else if (size == Size::kChar)
          v = static_cast<uint8_t>(va_arg(args, unsigned));
        else
          v = static_cast<uint32_t>(va_arg(args, unsigned));
        unsigned base = conversion == L'u' ? 10 : conversion == L'o' ? 8 : 16;
        FormatInteger(&out, v, false, base, conversion == L'X', spec, false);
        break;
      }
      case L'p': {
        const void* v = va_arg(args, const void*);
        Spec pointer = spec;
        pointer.precision = static_cast<int>(2 * sizeof(void*));
        FormatInteger(&out, reinterpret_cast<uintptr_t>(v), false, 16, true, pointer, false);
        break;
      }
      default:
        // Unknown or cut short: copy the text of the conversion as it stands.
        if (conversion == L'\0') {
          out.append(start, p);
          return out;
        }
        out.append(start, p + 1);
        break;
    }
  }
  return out;
}

}  // namespace

extern "C" {

int Is_wPrintf_User_Level_Active(int module, int level) {
  EnsureInitialized();
  return level <= ActiveLevel(module) ? 1 : 0;
}

void wPrintf(int module, int level, const wchar_t* format, ...) {
  if (!Is_wPrintf_User_Level_Active(module, level)) return;
  std::lock_guard<std::mutex> guard(gOutputMutex);
  va_list args;
  va_start(args, format);
  std::wstring text = Format(format, args);
  va_end(args);
  if (gSink != nullptr)
    gSink(module, level, text.c_str(), gSinkUser);
  else
    WriteOut(text);
}

void Pellax_SetSink(PellaxSink sink, void* user) {
  std::lock_guard<std::mutex> guard(gOutputMutex);
  gSink = sink;
  gSinkUser = user;
}

void Pellax_SetLevel(int module, int level) {
  EnsureInitialized();
  if (module == -1) {
    gDefaultLevel.store(level, std::memory_order_relaxed);
    for (auto& slot : gModuleLevel) slot.store(kNoOverride, std::memory_order_relaxed);
  } else if (module >= 0 && module < kModuleSlots) {
    gModuleLevel[module].store(level, std::memory_order_relaxed);
  }
}

}  // extern "C"
