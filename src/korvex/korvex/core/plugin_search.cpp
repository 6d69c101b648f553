// plugin_search.cpp - the plug-in folders of a start: the library's own, the
// installed one and those of KVX_PLUGIN_PATH, with the checks that keep a
// folder other users may write to from putting code into the host. Runs
// under csecFuncs, on the thread that starts the library.
#include "core/plugin_search.h"

#include "core/common.h"
#include "platform/platform.h"

namespace kvx {

namespace {

// The installed plug-in folder relative to the library's folder; the build
// sets it from the install layout.
#ifndef KVX_PLUGIN_SUBDIR
#define KVX_PLUGIN_SUBDIR "korvex-1/plugins"
#endif

constexpr char kPluginPathVariable[] = "KVX_PLUGIN_PATH";
constexpr wchar_t kListSeparator = L':';

std::wstring WithSeparator(std::wstring folder) {
  if (folder.empty() || folder.back() != platform::kPathSeparator)
    folder += platform::kPathSeparator;
  return folder;
}

// Appends folder unless a folder of the list names the same place.
void AddOnce(std::vector<std::wstring>& folders, std::vector<std::wstring>& places,
             const std::wstring& folder) {
  std::wstring place = platform::CanonicalPath(folder.c_str());
  if (place.empty()) place = folder;
  for (const std::wstring& p : places)
    if (p == place) return;
  places.push_back(place);
  folders.push_back(WithSeparator(folder));
}

}  // namespace

std::vector<std::wstring> PluginFolders(const wchar_t* libraryFolder) {
  std::vector<std::wstring> folders;
  std::vector<std::wstring> places;  // canonical form of each entry of folders
  if (libraryFolder != nullptr && libraryFolder[0] != 0) {
    AddOnce(folders, places, libraryFolder);
    std::wstring installed;
    if (platform::Utf8ToWide(KVX_PLUGIN_SUBDIR, &installed)) {
      installed = WithSeparator(libraryFolder) + installed;
      if (platform::CheckFolder(installed.c_str()) != platform::FolderState::kMissing)
        AddOnce(folders, places, installed);
    }
  }

  std::wstring list;
  if (!platform::GetEnvironment(kPluginPathVariable, &list)) return folders;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(kListSeparator, start);
    if (end == std::wstring::npos) end = list.size();
    const std::wstring entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (entry[0] != platform::kPathSeparator) {
      wPrintf(kLogModule, 1, L"KVX: plug-in folder '%s' is not an absolute path, skipped\n\r",
              entry.c_str());
      continue;
    }
    const std::wstring folder = WithSeparator(entry);
    switch (platform::CheckFolder(folder.c_str())) {
      case platform::FolderState::kMissing:
        wPrintf(kLogModule, 7, L"KVX: plug-in folder '%s' not found\n\r", folder.c_str());
        break;
      case platform::FolderState::kWritableByOthers:
        wPrintf(kLogModule, 1, L"KVX: plug-in folder '%s' is writable by other users, skipped\n\r",
                folder.c_str());
        break;
      case platform::FolderState::kUsable:
        AddOnce(folders, places, folder);
        break;
    }
  }
  return folders;
}

}  // namespace kvx
