// replay_main.cpp - the driver of a fuzz target where libFuzzer is not
// available: runs LLVMFuzzerTestOneInput once on every file named on the
// command line or found in a directory named there (not recursing). Exits 0
// when every input ran; a failed check aborts, as under libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool RunFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int inputs = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      ok = false;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ok = RunFile(argv[i]) && ok;
      ++inputs;
      continue;
    }
    DIR* dir = opendir(argv[i]);
    if (!dir) {
      ok = false;
      continue;
    }
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.push_back(std::string(argv[i]) + "/" + e->d_name);
    closedir(dir);
    for (const std::string& n : names) {
      ok = RunFile(n) && ok;
      ++inputs;
    }
  }
  std::printf("%d inputs ran\n", inputs);
  return ok && inputs > 0 ? 0 : 1;
}
