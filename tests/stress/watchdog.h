// watchdog.h - the stress run's guard against a hang: a thread that fails the
// process, after printing every thread's stack, when the run's progress
// counter has not moved for a given time. Also the process's descriptor and
// thread counts, which a run compares before and after.
#pragma once

#include <dirent.h>
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace stress {

// Entries of a /proc folder, without "." and "..", and without the
// descriptor the listing itself holds when folder is /proc/self/fd.
inline int CountEntries(const char* folder) {
  DIR* d = opendir(folder);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return strcmp(folder, "/proc/self/fd") == 0 ? n - 1 : n;
}
inline int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
inline int Threads() { return CountEntries("/proc/self/task"); }

namespace detail {

inline std::atomic<int> g_dumped{0};

// Prints the calling thread's stack to stderr. Runs in a signal handler:
// backtrace was called once before (see Watchdog), so it no longer loads
// anything, and output goes straight to the descriptor.
inline void DumpHandler(int) {
  char line[64];
  const int n = snprintf(line, sizeof line, "\n--- thread %ld ---\n", syscall(SYS_gettid));
  if (n > 0) (void)!write(2, line, static_cast<size_t>(n));
  void* frames[64];
  backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
  g_dumped.fetch_add(1, std::memory_order_release);
}

}  // namespace detail

// Watches `progress`; when it has not changed for limitSeconds, prints every
// thread's stack and ends the process with exit code 3. Stop() ends the
// watch; it is also what the destructor does.
class Watchdog {
 public:
  Watchdog(const std::atomic<uint64_t>& progress, int limitSeconds)
      : progress_(progress), limit_(limitSeconds) {
    void* frames[4];
    backtrace(frames, 4);  // loads the unwinder now, not in the handler
    struct sigaction sa {};
    sa.sa_handler = detail::DumpHandler;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, nullptr);
    thread_ = std::thread([this] { Watch(); });
  }
  ~Watchdog() { Stop(); }
  void Stop() {
    stop_.store(true, std::memory_order_relaxed);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Watch() {
    uint64_t last = progress_.load(std::memory_order_relaxed);
    auto since = std::chrono::steady_clock::now();
    while (!stop_.load(std::memory_order_relaxed)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const uint64_t now = progress_.load(std::memory_order_relaxed);
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(limit_)) {
        Fail();
      }
    }
  }

  [[noreturn]] void Fail() {
    fprintf(stderr, "stress: no progress for %d s; the stacks of every thread follow\n", limit_);
    const long self = syscall(SYS_gettid);
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const long tid = strtol(e->d_name, nullptr, 10);
        if (tid == self) continue;
        const int before = detail::g_dumped.load(std::memory_order_acquire);
        if (syscall(SYS_tgkill, getpid(), tid, SIGUSR2) != 0) continue;
        for (int i = 0; i < 100 && detail::g_dumped.load(std::memory_order_acquire) == before; ++i)
          usleep(10000);
      }
      closedir(d);
    }
    fprintf(stderr, "\nstress: FAILED, no progress for %d s\n", limit_);
    fflush(stderr);
    _exit(3);
  }

  const std::atomic<uint64_t>& progress_;
  const int limit_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace stress
