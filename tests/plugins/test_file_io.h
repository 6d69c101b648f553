// test_file_io.h - a small IO record over a real file for driving FORMAT
// providers without the library: no boundaries, its own position, and a
// count of the accesses a provider made without seeking first.
#ifndef KVX_TESTS_PLUGINS_TEST_FILE_IO_H
#define KVX_TESTS_PLUGINS_TEST_FILE_IO_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "korvex.h"
#include "support/position.h"

namespace plugtest {

struct TestFile {
  int fd = -1;
  int64_t position = 0;
  bool seeked = false;  // a Seek came since the last access
  int reads = 0, writes = 0, seeks = 0;
  int unseeked = 0;  // accesses without a Seek before them

  explicit TestFile(const std::string& path, bool write) {
    fd = open(path.c_str(), write ? O_RDWR | O_CREAT | O_TRUNC : O_RDONLY, 0644);
  }
  ~TestFile() {
    if (fd >= 0) close(fd);
  }
  KVX_INST inst() { return reinterpret_cast<KVX_INST>(this); }

  // What the library's KVX_Write does after PutObjects: writes at the
  // current position, not counted as a provider access.
  void LibraryWrite(const void* data, uint32_t length) {
    if (pwrite(fd, data, length, position) == static_cast<ssize_t>(length)) position += length;
  }

  static TestFile* Of(KVX_INST i) { return reinterpret_cast<TestFile*>(i); }
  void Access() {
    if (!seeked) ++unseeked;
    seeked = false;
  }
  static int32_t Read(KVX_INST i, void* buffer, uint32_t length) {
    TestFile* f = Of(i);
    f->Access();
    ++f->reads;
    if (pread(f->fd, buffer, length, f->position) != static_cast<ssize_t>(length)) return -11;
    f->position += length;
    return 0;
  }
  static int32_t Write(KVX_INST i, const void* buffer, uint32_t length) {
    TestFile* f = Of(i);
    f->Access();
    ++f->writes;
    if (pwrite(f->fd, buffer, length, f->position) != static_cast<ssize_t>(length)) return -1;
    f->position += length;
    return 0;
  }
  static int32_t Seek(KVX_INST i, uint32_t low, int32_t high) {
    TestFile* f = Of(i);
    ++f->seeks;
    f->seeked = true;
    f->position = kvxtest::JoinPosition(low, high);
    return 0;
  }
  static int32_t GetPosition(KVX_INST i, uint32_t* low, int32_t* high) {
    TestFile* f = Of(i);
    *low = static_cast<uint32_t>(f->position);
    *high = kvxtest::PositionHigh(f->position);
    return 0;
  }
  static int32_t GetInfo(KVX_INST i, IoInfo* info) {
    TestFile* f = Of(i);
    memset(info, 0, sizeof *info);
    struct stat st;
    fstat(f->fd, &st);
    info->memBoundary = 1;
    info->ioBoundary = 1;
    info->optReadSize = 1 << 20;
    info->fileSize = st.st_size;
    return 0;
  }
  static IoProvider Record() {
    IoProvider r;
    memset(&r, 0, sizeof r);
    r.Read = Read;
    r.Write = Write;
    r.Seek = Seek;
    r.GetPosition = GetPosition;
    r.GetInfo = GetInfo;
    return r;
  }
};

}  // namespace plugtest

#endif  // KVX_TESTS_PLUGINS_TEST_FILE_IO_H
