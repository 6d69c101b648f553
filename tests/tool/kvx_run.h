// Runs the kvx binary as a child process without a shell (its arguments
// reach it as they stand), optionally under a file-size limit, and takes
// snapshots of a folder to tell which files a command changed.
#ifndef KVX_TESTS_TOOL_KVX_RUN_H
#define KVX_TESTS_TOOL_KVX_RUN_H

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kvxtest {

inline std::string ReadAll(const std::string& path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

struct Outcome {
  int status = -1;  // exit status; -1 when it ended by a signal
  int signal = 0;   // the signal that ended it
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;         // working folder of the child (empty: the test's)
  rlim_t fileSizeLimit{};  // RLIMIT_FSIZE of the child when not 0
  int timeoutSeconds = 60;
  std::vector<std::string> env;  // "NAME=value" added to the child's environment
};

// A kvx child started with Start; Finish waits for it.
struct Child {
  pid_t pid = -1;
  std::string outPath;
  std::string errPath;
  int timeoutSeconds = 60;
};

// ioDir: a folder for the child's standard output and error, outside the
// folder a test takes snapshots of.
inline Child Start(const std::string& binary, const std::vector<std::string>& args,
                   const std::string& ioDir, const RunOptions& options = {}) {
  Child c;
  c.outPath = ioDir + "/stdout";
  c.errPath = ioDir + "/stderr";
  c.timeoutSeconds = options.timeoutSeconds;
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  c.pid = fork();
  if (c.pid == 0) {
    // A kvx left behind by a test that died never runs on: some cases start
    // writes that only a signal from the test stops.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = open(c.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(c.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    for (const std::string& kv : options.env) putenv(const_cast<char*>(kv.c_str()));
    if (options.fileSizeLimit != 0) {
      rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  return c;
}

inline Outcome Finish(const Child& c) {
  Outcome o;
  int raw = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(c.timeoutSeconds);
  for (;;) {
    pid_t done = waitpid(c.pid, &raw, WNOHANG);
    if (done == c.pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(c.pid, SIGKILL);
      waitpid(c.pid, &raw, 0);
      o.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(raw)) o.status = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) o.signal = WTERMSIG(raw);
  o.out = ReadAll(c.outPath);
  o.err = ReadAll(c.errPath);
  return o;
}

// zlib's CRC-32 of a file's bytes, to tell contents apart.
inline uint32_t Crc32(const std::string& bytes) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                     reinterpret_cast<const Bytef*>(bytes.data()),
                                     static_cast<uInt>(bytes.size())));
}

// The size of the first file in dir whose name starts with prefix; -1 when
// there is none.
inline long long SizeOfFirst(const std::string& dir, const std::string& prefix) {
  long long size = -1;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return size;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    struct stat st {};
    if (name.rfind(prefix, 0) == 0 && lstat((dir + "/" + name).c_str(), &st) == 0) {
      size = static_cast<long long>(st.st_size);
      break;
    }
  }
  closedir(d);
  return size;
}

// Every entry of a folder, hidden ones included, with what it holds: a
// regular file's size and CRC-32, a link's target, the kind of anything else.
using Snapshot = std::map<std::string, std::string>;

inline Snapshot Take(const std::string& dir) {
  Snapshot s;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return s;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      std::string bytes = ReadAll(path);
      s[name] = "file " + std::to_string(bytes.size()) + " " + std::to_string(Crc32(bytes));
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      s[name] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      s[name] = S_ISDIR(st.st_mode) ? "dir" : "other";
    }
  }
  closedir(d);
  return s;
}

// The names whose entries differ between two snapshots (added, removed or
// changed).
inline std::set<std::string> Changed(const Snapshot& before, const Snapshot& after) {
  std::set<std::string> names;
  for (const auto& [name, what] : before) {
    auto it = after.find(name);
    if (it == after.end() || it->second != what) names.insert(name);
  }
  for (const auto& [name, what] : after) {
    if (before.find(name) == before.end()) names.insert(name);
  }
  return names;
}

}  // namespace kvxtest

#endif  // KVX_TESTS_TOOL_KVX_RUN_H
