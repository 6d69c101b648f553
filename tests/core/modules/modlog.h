// modlog.h - the test modules append what happens to them, one line each,
// to the file named by KVX_CORE_MODULE_LOG.
#pragma once

#include <cstdio>
#include <cstdlib>

inline void ModLog(const char* line) {
  const char* path = std::getenv("KVX_CORE_MODULE_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}
