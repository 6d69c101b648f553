/*
 * posixio_paths.cpp - path encoding and the file-management operations of
 * the posixio provider (delete, rename, attributes). Any thread.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "posixio.h"

namespace posixio {

// unlink removes only the name: a file still open keeps its data until its last descriptor closes.
int32_t DeleteFile(const wchar_t* path) {
  std::string name;
  if (!PathToUtf8(path, &name)) return -1;
  return unlink(name.c_str()) == 0 ? 0 : -1;
}

// An existing file at path2 is replaced in one step; paths on different file systems fail.
int32_t RenameFile(const wchar_t* path1, const wchar_t* path2) {
  std::string from;
  std::string to;
  if (!PathToUtf8(path1, &from) || !PathToUtf8(path2, &to)) return -1;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

int32_t GetFileAttributes(const wchar_t* path, uint32_t /*attributes*/) {
  std::string name;
  if (!PathToUtf8(path, &name)) return -1;
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return -1;
  uint32_t bits = 0;
  if (S_ISDIR(st.st_mode)) bits |= KVX_ATTR_DIRECTORY;
  // Checked for the real user, beyond the mode bits: a read-only file system also sets READONLY.
  if (access(name.c_str(), W_OK) != 0) bits |= KVX_ATTR_READONLY;
  // NORMAL only stands alone; an unwritable directory returns DIRECTORY | READONLY.
  if (bits == 0) bits = KVX_ATTR_NORMAL;
  return static_cast<int32_t>(bits);
}

}  // namespace posixio
