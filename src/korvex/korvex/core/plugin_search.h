// plugin_search.h - the folders the library's start scans for plug-in
// modules, in their order. Called by the start, under csecFuncs.
#pragma once

#include <string>
#include <vector>

namespace kvx {

// The folders to scan for "*.kvx", each ending in a separator, in this
// order: the library's own folder, the installed plug-in folder below it,
// then every folder of KVX_PLUGIN_PATH (colon-separated) that is an absolute
// path and writable by no user but its owner (the caller or root); others
// are skipped with a level-1 message, empty entries and missing folders
// silently. A folder named twice is kept once, at its first place.
std::vector<std::wstring> PluginFolders(const wchar_t* libraryFolder);

}  // namespace kvx
