// plugins.cpp - `kvx plugins [--json]`: the modules the library loaded, the
// folder of each, its version and the providers it registered; and the text
// of `kvx --version`: kvx's and the library's versions, the plug-ins' and
// whether posixio was built with io_uring.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "common.h"

namespace kvxtool {

namespace {

// One provider as printable text. The strings are the row's own copies, so a row can be used after
// the library has been shut down.
struct ProviderRow {
  std::string kind;
  std::string id;
  std::string name;
  bool shadowed;
};

struct ModuleRow {
  std::string path;
  // Keeps its trailing slash and is empty when the path has none: "/opt/kvx/a.kvx" splits into
  // "/opt/kvx/" and "a.kvx", while a bare "a.kvx" leaves only file set.
  std::string folder;
  std::string file;
  std::string version;
  std::vector<ProviderRow> providers;
};

// Converts through the current C locale, one wide character at a time, so the result depends on
// LC_CTYPE. A character the locale cannot express becomes "?" and the rest of the text still
// follows. text must not be null, since it is read at once.
std::string Narrow(const wchar_t* text) {
  std::string out;
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (; *text != 0; ++text) {
    const size_t n = std::wcrtomb(buffer, *text, &state);
    // wcrtomb reports failure as the largest size_t, so n has to be tested before it serves as a
    // length. It writes no terminator for an ordinary character, hence the explicit n.
    out.append(n == static_cast<size_t>(-1) ? std::string("?") : std::string(buffer, n));
  }
  return out;
}

std::string IdText(const ProviderId& id) {
  // The text takes 32 hex digits and 4 hyphens, 36 characters, which with the terminator fit in
  // 40.
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", id.data1,
                id.data2, id.data3, id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4],
                id.data4[5], id.data4[6], id.data4[7]);
  return text;
}

const char* KindText(uint32_t kind) {
  switch (kind) {
    case KVX_REG_COM:
      return "COM";
    case KVX_REG_MEM:
      return "MEM";
    case KVX_REG_IO:
      return "IO";
    case KVX_REG_FORMAT:
      return "FORMAT";
  }
  return "?";
}

// The number packs the major version in the high 16 bits and the minor and patch versions in 8
// bits each: 0x00010203 gives "1.2.3".
std::string VersionNumberText(uint32_t v) {
  return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." +
         std::to_string(v & 0xFF);
}

// The modules of a library start, read between KVX_Initialize and
// KVX_Shutdown.
std::vector<ModuleRow> LoadedModules() {
  std::vector<ModuleRow> rows;
  KVX_Initialize();
  KvxModuleInfo info;
  // The number of modules is not asked for: indices run from 0 until the call returns something
  // other than KVX_OK.
  for (uint32_t m = 0; KVX_GetModuleInfo(m, &info) == KVX_OK; ++m) {
    ModuleRow row;
    row.path = Narrow(info.path);
    const size_t cut = row.path.find_last_of('/');
    row.folder = cut == std::string::npos ? std::string() : row.path.substr(0, cut + 1);
    row.file = cut == std::string::npos ? row.path : row.path.substr(cut + 1);
    row.version = info.version;
    KvxModuleProvider p;
    for (uint32_t k = 0; k < info.providerCount && KVX_GetModuleProvider(m, k, &p) == KVX_OK; ++k)
      row.providers.push_back({KindText(p.kind), IdText(p.id), Narrow(p.name), p.shadowed != 0});
    rows.push_back(std::move(row));
  }
  // Has to follow the loop, which still queries the library. The rows own their text, so returning
  // them afterwards is fine.
  KVX_Shutdown();
  return rows;
}

void PrintPlugins(bool json) {
  const std::vector<ModuleRow> rows = LoadedModules();
  if (json) {
    std::string out =
        "{\"library\":" + JsonString(VersionNumberText(KVX_GetVersion())) + ",\"modules\":[";
    for (size_t m = 0; m < rows.size(); ++m) {
      const ModuleRow& r = rows[m];
      // The comma goes before every element but the first. The std::string makes the + a string
      // concatenation, since two character pointers cannot be added.
      out += (m ? "," : "") + std::string("{\"path\":") + JsonString(r.path) +
             ",\"folder\":" + JsonString(r.folder) + ",\"version\":" + JsonString(r.version) +
             ",\"providers\":[";
      for (size_t k = 0; k < r.providers.size(); ++k) {
        const ProviderRow& p = r.providers[k];
        out += (k ? "," : "") + std::string("{\"kind\":") + JsonString(p.kind) +
               ",\"id\":" + JsonString(p.id) + ",\"name\":" + JsonString(p.name) +
               ",\"shadowed\":" + (p.shadowed ? "true" : "false") + "}";
      }
      out += "]}";
    }
    out += "]}";
    std::printf("%s\n", out.c_str());
    return;
  }
  if (rows.empty()) std::printf("no plug-in modules loaded\n");
  // Starts empty, so modules without a folder get no heading. A heading appears only when the
  // folder changes from the row before; a folder that returns after another one is printed again.
  std::string folder;
  for (const ModuleRow& r : rows) {
    if (r.folder != folder) {
      folder = r.folder;
      std::printf("%s\n", folder.c_str());
    }
    std::printf("  %s%s%s\n", r.path.c_str(), r.version.empty() ? "" : "  ", r.version.c_str());
    for (const ProviderRow& p : r.providers)
      std::printf("    %-6s %s  %s%s\n", p.kind.c_str(), p.id.c_str(), p.name.c_str(),
                  p.shadowed ? "  (shadowed by an earlier provider with this identifier)" : "");
  }
}

}  // namespace

// Starts and stops the library through LoadedModules to list the plug-ins. The last line carries
// no newline.
std::string VersionText() {
  std::string text = "kvx " + VersionNumberText(KVX_VERSION_NUMBER) + ", library " +
                     VersionNumberText(KVX_GetVersion()) + "\n";
  bool uring = false;
  bool posixio = false;
  for (const ModuleRow& r : LoadedModules()) {
    text += "  " + r.file + " " + (r.version.empty() ? "(no version)" : r.version) + "  " +
            r.folder + "\n";
    if (r.file == "posixio.kvx") {
      posixio = true;
      // Judged from the module's version text alone. If several modules are named posixio.kvx, one
      // that mentions io_uring is enough.
      uring = uring || r.version.find("io_uring") != std::string::npos;
    }
  }
  text += !posixio ? "io_uring: posixio.kvx not loaded"
          : uring  ? "io_uring: built into posixio.kvx"
                   : "io_uring: not built (posixio.kvx uses its thread pool)";
  return text;
}

Action AddPlugins(CLI::App& root) {
  CLI::App* sub = root.add_subcommand(
      "plugins", "List the plug-in modules loaded, their folders, versions and providers");
  // The parser writes the flag after this function has returned, so it lives on the heap and the
  // returned action shares ownership of it.
  auto json = std::make_shared<bool>(false);
  sub->add_flag("--json", *json, "Print the list as one JSON object");
  return [json]() { PrintPlugins(*json); };
}

}  // namespace kvxtool
