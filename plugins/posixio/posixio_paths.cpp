/*
 * posixio_paths.cpp - path encoding and the file-management operations of
 * the posixio provider (delete, rename, attributes). Any thread.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "posixio.h"

namespace posixio {

bool PathToUtf8(const wchar_t* path, std::string* out) {
  if (!path || !out) return false;
  out->clear();
  for (const wchar_t* p = path; *p; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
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

int32_t DeleteFile(const wchar_t* path) {
  std::string name;
  if (!PathToUtf8(path, &name)) return -1;
  return unlink(name.c_str()) == 0 ? 0 : -1;
}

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
  if (access(name.c_str(), W_OK) != 0) bits |= KVX_ATTR_READONLY;
  if (bits == 0) bits = KVX_ATTR_NORMAL;
  return static_cast<int32_t>(bits);
}

}  // namespace posixio
