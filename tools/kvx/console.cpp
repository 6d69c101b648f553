// kvx's standard error: the progress line and the held messages of the
// library and its plug-ins (see console.h).
#include "console.h"

#include <fcntl.h>
#include <korvex_plugins.h>
#include <pellax.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <vector>

#include "common.h"

namespace kvxtool {

namespace {

constexpr int kLibraryModule = 2;
// Highest level looked for when finding a module's active level.
constexpr int kHighestLevel = 64;
// Messages held at most; later ones are counted, and shown only with --verbose.
constexpr size_t kMaxHeld = 400;

struct Held {
  int module;
  int level;
  std::wstring text;
};

// A module whose level kvx raised so that it explains failures.
struct Raised {
  int module;
  int needed;  // level at which the module names a failure's reason
  int user;    // highest level the user's settings show (-1: none)
};

// Guards everything below; taken inside pellax's own output lock when the
// sink runs, and never held while calling into pellax.
std::mutex gMutex;
bool gVerbose = false;
bool gQuiet = false;
Raised gRaised[] = {
    {kLibraryModule, 1, 1}, {KVX_LOG_POSIXIO, 2, 1},   // "cannot open" with its errno is level 2
    {KVX_LOG_KXF, 1, 1},    {KVX_LOG_ISOMEDIA, 1, 1},  // "cannot read PATH: BOX: WHY" is level 1
    {KVX_LOG_WAVE, 1, 1},                              // "cannot read PATH: WHY" is level 1
};
std::vector<Held> gHeld;
size_t gHeldDropped = 0;
int gFileFd = -1;  // PELLAX_FILE, which the sink stands in for
std::string gProgress;
bool gProgressDrawn = false;
MessageListener gListener = nullptr;
void* gListenerUser = nullptr;
int gListenerLevel = -1;

int ActiveLevel(int module) {
  int level = -1;
  for (int i = 0; i <= kHighestLevel; ++i) {
    if (Is_wPrintf_User_Level_Active(module, i)) level = i;
  }
  return level;
}

int UserLevel(int module) {
  for (const Raised& r : gRaised) {
    if (r.module == module) return r.user;
  }
  return INT_MAX;  // not raised: pellax passes only what the user's levels show
}

// Caller holds gMutex.
void ClearProgress() {
  if (gProgressDrawn) std::fputs("\r\033[K", stderr);
  gProgressDrawn = false;
}

void WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// UTF-8 as pellax writes it to a file, whatever the locale.
std::string Utf8(const std::wstring& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (c == L'\r' && i > 0 && text[i - 1] == L'\n') continue;
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Caller holds gMutex.
void Show(const std::wstring& text) {
  ClearProgress();
  std::string out = Narrow(text.c_str());
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

void Sink(int module, int level, const wchar_t* text, void*) {
  std::lock_guard<std::mutex> guard(gMutex);
  if (gListener != nullptr && module == kLibraryModule && level <= gListenerLevel) {
    gListener(module, level, text, gListenerUser);
  }
  if (level > UserLevel(module)) return;
  if (gFileFd >= 0) WriteAll(gFileFd, Utf8(text));
  if (gVerbose) Show(text);
  if (gHeld.size() < kMaxHeld) {
    gHeld.push_back({module, level, text});
  } else {
    ++gHeldDropped;
  }
}

bool Names(const Held& m, const std::wstring& path) {
  return !path.empty() && m.text.find(path) != std::wstring::npos;
}

std::wstring Trim(std::wstring text) {
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'!' || text.back() == L'.')) {
    text.pop_back();
  }
  return text;
}

// The reason one message gives for path, or empty.
std::wstring ReasonOf(const Held& m, const std::wstring& path) {
  size_t at = m.text.find(L"(errno ");
  if (at != std::wstring::npos) {
    long code = std::wcstol(m.text.c_str() + at + 7, nullptr, 10);
    if (code > 0) return Widen(std::strerror(static_cast<int>(code)));
  }
  // "kxf: cannot read PATH: WHY", "isomedia: cannot read PATH: BOX: WHY",
  // "wave: cannot read PATH: WHY"
  std::wstring marker = path + L": ";
  // isomedia's and wave's other messages on a file are of its writing or
  // warnings.
  if (m.module == KVX_LOG_ISOMEDIA || m.module == KVX_LOG_WAVE) marker = L"cannot read " + marker;
  at = m.text.find(marker);
  if ((m.module == KVX_LOG_KXF || m.module == KVX_LOG_ISOMEDIA || m.module == KVX_LOG_WAVE) &&
      at != std::wstring::npos) {
    return Trim(m.text.substr(at + marker.size()));
  }
  return L"";
}

}  // namespace

std::string Narrow(const wchar_t* text) {
  std::string out;
  std::mbstate_t state{};
  for (const wchar_t* p = text; *p; ++p) {
    if (*p == L'\r') continue;
    char bytes[MB_LEN_MAX];
    size_t n = std::wcrtomb(bytes, *p, &state);
    if (n == static_cast<size_t>(-1)) {
      out += '?';
      state = std::mbstate_t{};
    } else {
      out.append(bytes, n);
    }
  }
  return out;
}

void ConsoleStart(bool verbose, bool quiet) {
  {
    std::lock_guard<std::mutex> guard(gMutex);
    gVerbose = verbose;
    gQuiet = quiet && !verbose;
    const char* file = std::getenv("PELLAX_FILE");
    if (file != nullptr && *file != '\0') {
      gFileFd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
  }
  for (Raised& r : gRaised) {
    r.user = ActiveLevel(r.module);
    if (r.user < r.needed) Pellax_SetLevel(r.module, r.needed);
  }
  Pellax_SetSink(Sink, nullptr);
}

void ConsoleStop(bool shown) {
  Pellax_SetSink(nullptr, nullptr);
  for (const Raised& r : gRaised) Pellax_SetLevel(r.module, r.user);
  std::lock_guard<std::mutex> guard(gMutex);
  if (shown && !gVerbose && !gQuiet && gFileFd < 0) {
    // Repeats of one message are shown once, with their count.
    for (size_t i = 0; i < gHeld.size();) {
      size_t same = i + 1;
      while (same < gHeld.size() && gHeld[same].text == gHeld[i].text) ++same;
      std::wstring text = gHeld[i].text;
      if (same - i > 1) text = Trim(text) + L" (" + std::to_wstring(same - i) + L" times)";
      Show(text);
      i = same;
    }
    if (gHeldDropped != 0) {
      Show(L"... " + std::to_wstring(gHeldDropped) + L" more messages (--verbose shows them)");
    }
  }
  gHeld.clear();
  gHeldDropped = 0;
  if (gFileFd >= 0) ::close(gFileFd);
  gFileFd = -1;
}

bool ConsoleQuiet() {
  std::lock_guard<std::mutex> guard(gMutex);
  return gQuiet;
}

void ProgressLineDraw(const std::string& text) {
  std::lock_guard<std::mutex> guard(gMutex);
  if (gQuiet) return;
  gProgress = text;
  // "\r" returns to the start of the line, "\033[K" clears what is left of it.
  std::fprintf(stderr, "\r%s\033[K", text.c_str());
  std::fflush(stderr);
  gProgressDrawn = true;
}

void ProgressLineEnd() {
  std::lock_guard<std::mutex> guard(gMutex);
  if (gProgressDrawn) std::fputs("\n", stderr);
  std::fflush(stderr);
  gProgressDrawn = false;
}

std::string TakeReason(const std::string& file, bool libraryFallback) {
  std::wstring path = Widen(file);
  std::lock_guard<std::mutex> guard(gMutex);
  std::wstring reason;
  for (const Held& m : gHeld) {
    if (!Names(m, path)) continue;
    reason = ReasonOf(m, path);
    if (!reason.empty()) break;
  }
  if (reason.empty() && libraryFallback) {
    for (auto it = gHeld.rbegin(); it != gHeld.rend(); ++it) {
      if (it->module == kLibraryModule && it->level <= 1) {
        reason = Trim(it->text);
        if (reason.rfind(L"KVX: ", 0) == 0) reason.erase(0, 5);
        gHeld.erase(std::next(it).base());
        break;
      }
    }
  }
  gHeld.erase(
      std::remove_if(gHeld.begin(), gHeld.end(), [&](const Held& m) { return Names(m, path); }),
      gHeld.end());
  return Narrow(reason.c_str());
}

void ForgetMessages(const std::string& file) {
  std::wstring path = Widen(file);
  std::lock_guard<std::mutex> guard(gMutex);
  gHeld.erase(
      std::remove_if(gHeld.begin(), gHeld.end(), [&](const Held& m) { return Names(m, path); }),
      gHeld.end());
}

void SetMessageListener(MessageListener listener, void* user, int level) {
  bool raise = false;
  {
    std::lock_guard<std::mutex> guard(gMutex);
    gListener = listener;
    gListenerUser = user;
    gListenerLevel = level;
    raise = listener != nullptr;
  }
  // The library's level follows the listener's needs, never below the user's.
  int shown = UserLevel(kLibraryModule);
  int needed = 1;
  for (const Raised& r : gRaised) {
    if (r.module == kLibraryModule) needed = r.needed;
  }
  int base = shown > needed ? shown : needed;
  Pellax_SetLevel(kLibraryModule, raise && level > base ? level : base);
}

}  // namespace kvxtool
