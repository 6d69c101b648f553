// platform_folders_posix.cpp - what the library's module search asks of the
// system about folders: the environment, canonical paths and who may write
// to a folder. Any thread.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"

namespace platform {

bool GetEnvironment(const char* name, std::wstring* value) {
  const char* text = getenv(name);
  if (text == nullptr) return false;
  return Utf8ToWide(text, value);
}

std::wstring CanonicalPath(const wchar_t* path) {
  std::string narrow;
  if (path == nullptr || !WideToUtf8(path, &narrow)) return std::wstring();
  char* resolved = realpath(narrow.c_str(), nullptr);
  if (resolved == nullptr) return std::wstring();
  std::wstring wide;
  const bool ok = Utf8ToWide(resolved, &wide);
  free(resolved);
  return ok ? wide : std::wstring();
}

FolderState CheckFolder(const wchar_t* folder) {
  std::string narrow;
  struct stat st;
  if (folder == nullptr || !WideToUtf8(folder, &narrow) || stat(narrow.c_str(), &st) != 0 ||
      !S_ISDIR(st.st_mode))
    return FolderState::kMissing;
  if ((st.st_mode & S_IWOTH) != 0) return FolderState::kWritableByOthers;
  if (st.st_uid != 0 && st.st_uid != geteuid() && (st.st_mode & S_IWUSR) != 0)
    return FolderState::kWritableByOthers;
  return FolderState::kUsable;
}

}  // namespace platform
