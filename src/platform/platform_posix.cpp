// platform_posix.cpp - the platform layer on Linux: eventfd events, futex
// named events in POSIX shared memory, pthreads, dlopen modules, the
// monotonic clock and '/' paths.
//
// Every function may be called from any thread; a Thread handle is used by
// one thread at a time except for ThreadJoin, which several may call.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "korvex_event.h"
#include "platform/platform.h"

namespace platform {

namespace {

// ---------------------------------------------------------------------------
// Time helpers
// ---------------------------------------------------------------------------

uint64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// A deadline on the monotonic clock; infinite for kInfinite.
struct Deadline {
  explicit Deadline(uint32_t timeoutMs)
      : infinite(timeoutMs == kInfinite), end(MonotonicMs() + timeoutMs) {}
  // Milliseconds left, clamped to what poll() takes; -1 when infinite.
  int PollTimeout() const {
    if (infinite) return -1;
    uint64_t now = MonotonicMs();
    if (now >= end) return 0;
    uint64_t left = end - now;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
  }
  bool Passed() const { return !infinite && MonotonicMs() >= end; }
#ifdef KVX_BUILT_WITH_TSAN
  // The deadline on the realtime clock, for the timed calls ThreadSanitizer
  // intercepts (it does not intercept the CLOCK_MONOTONIC variants, and a
  // join or lock it does not see is a hand-off it reports as a race).
  timespec AbsoluteRealtime() const {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const int left = PollTimeout();
    uint64_t ns = static_cast<uint64_t>(now.tv_nsec) + static_cast<uint64_t>(left) * 1000000u;
    now.tv_sec += static_cast<time_t>(ns / 1000000000u);
    now.tv_nsec = static_cast<long>(ns % 1000000000u);
    return now;
  }
#endif
  // The absolute deadline as a CLOCK_MONOTONIC timespec.
  timespec Absolute() const {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(end / 1000u);
    ts.tv_nsec = static_cast<long>((end % 1000u) * 1000000u);
    return ts;
  }
  bool infinite;
  uint64_t end;
};

// ---------------------------------------------------------------------------
// eventfd helpers
// ---------------------------------------------------------------------------

bool EventfdWrite(int fd) {
  uint64_t one = 1;
  for (;;) {
    ssize_t n = kvx_event_write_(fd, &one);  // see korvex_event.h
    if (n == static_cast<ssize_t>(sizeof one)) return true;
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: the counter is at its limit, which still reads as signalled.
    return n < 0 && errno == EAGAIN;
  }
}

bool EventfdDrain(int fd) {
  uint64_t value;
  for (;;) {
    ssize_t n = read(fd, &value, sizeof value);
    if (n == static_cast<ssize_t>(sizeof value)) return true;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;  // already clear
  }
}

bool ValidFd(Event event) { return event > 0 && event <= INT_MAX; }

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------

Event EventCreate(bool signalled) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd == 0) {
    // 0 means "no event" to the library and its hosts; move it away.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    fd = moved;
  }
  if (fd < 0) return 0;
  kvx_event_tsan_release(fd);
  if (signalled && !EventfdWrite(fd)) {
    close(fd);
    return 0;
  }
  return static_cast<Event>(fd);
}

bool EventSet(Event event) {
  if (!ValidFd(event)) return false;
  kvx_event_tsan_release(event);  // see korvex_event.h
  return EventfdWrite(static_cast<int>(event));
}

bool EventReset(Event event) { return ValidFd(event) && EventfdDrain(static_cast<int>(event)); }

bool EventIsSet(Event event) { return EventWait(event, 0) == 0; }

int EventWait(Event event, uint32_t timeoutMs) { return EventWaitAny(&event, 1, timeoutMs); }

uint32_t EventsSignalled(const Event* events, uint32_t count) {
  if (events == nullptr || count == 0 || count > kMaxWaitEvents) return 0;
  pollfd fds[kMaxWaitEvents];
  for (uint32_t i = 0; i < count; ++i) {
    if (!ValidFd(events[i])) return 0;
    fds[i].fd = static_cast<int>(events[i]);
    fds[i].events = POLLIN;
    fds[i].revents = 0;
  }
  int r;
  do {
    r = poll(fds, count, 0);
  } while (r < 0 && errno == EINTR);
  uint32_t mask = 0;
  for (uint32_t i = 0; r > 0 && i < count; ++i) {
    if ((fds[i].revents & POLLIN) != 0 && (fds[i].revents & (POLLERR | POLLNVAL)) == 0) {
      kvx_event_tsan_acquire(events[i]);  // pairs with the set's release
      mask |= 1u << i;
    }
  }
  return mask;
}

int EventWaitAny(const Event* events, uint32_t count, uint32_t timeoutMs) {
  if (events == nullptr || count == 0 || count > kMaxWaitEvents) return kWaitFailed;
  pollfd fds[kMaxWaitEvents];
  for (uint32_t i = 0; i < count; ++i) {
    if (!ValidFd(events[i])) return kWaitFailed;
    fds[i].fd = static_cast<int>(events[i]);
    fds[i].events = POLLIN;
    fds[i].revents = 0;
  }
  Deadline deadline(timeoutMs);
  for (;;) {
    int r = poll(fds, count, deadline.PollTimeout());
    if (r > 0) {
      for (uint32_t i = 0; i < count; ++i) {
        if (fds[i].revents & (POLLERR | POLLNVAL)) return kWaitFailed;
        if (fds[i].revents & POLLIN) {
          kvx_event_tsan_acquire(events[i]);  // pairs with the set's release
          return static_cast<int>(i);
        }
      }
      return kWaitFailed;
    }
    if (r == 0) {
      // poll's time-out is clamped for very long waits; go on until the end.
      if (deadline.infinite || deadline.Passed()) return kWaitTimeout;
      continue;
    }
    if (errno != EINTR) return kWaitFailed;
  }
}

void EventClose(Event event) {
  if (ValidFd(event)) close(static_cast<int>(event));
}

// ---------------------------------------------------------------------------
// Named events
// ---------------------------------------------------------------------------

namespace {

// The shared object's contents.
struct NamedEventShared {
  std::atomic<uint32_t> state;  // 1 signalled, 0 not
};

}  // namespace

// The event exists, as on systems with kernel named events, while some
// process holds it open: every holder keeps a shared flock on the object for
// as long as it has it open, and the kernel drops the lock of a process that
// ends, however it ends. An opener that can take the lock exclusively is
// alone with the object and (re)creates the event, whatever state a former
// holder left in it.
struct NamedEvent {
  NamedEventShared* shared;
  int fd;  // holds the shared lock until NamedEventClose
};

NamedEvent* NamedEventOpen(const wchar_t* name, bool initiallySignalled) {
  std::string utf8;
  if (name == nullptr || *name == L'\0' || !WideToUtf8(name, &utf8)) return nullptr;
  // A POSIX shared memory name is one path component after its slash.
  std::string shmName = "/";
  for (char c : utf8) shmName += (c == '/') ? '_' : c;
  // The user id in decimal (by hand: std::to_string would leave a symbol of
  // the standard library exported from the library).
  char uid[16];
  char* digit = uid + sizeof uid;
  *--digit = '\0';
  for (uint32_t v = static_cast<uint32_t>(geteuid());; v /= 10) {
    *--digit = static_cast<char>('0' + v % 10);
    if (v < 10) break;
  }
  shmName += '.';
  shmName += digit;
  if (shmName.size() > NAME_MAX) return nullptr;

  int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  const size_t size = sizeof(NamedEventShared);
  struct stat st;
  // Only an object of this user is shared.
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
    close(fd);
    return nullptr;
  }
  const bool alone = flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (alone) {
    if (static_cast<size_t>(st.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      return nullptr;
    }
  } else {
    // Waits while a creator still holds it exclusively (it sizes and
    // initialises the object before it lets go).
    int r;
    while ((r = flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
    }
    if (r != 0 || fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
      close(fd);
      return nullptr;
    }
  }
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  auto* shared = static_cast<NamedEventShared*>(view);
  if (alone) {
    shared->state.store(initiallySignalled ? 1u : 0u, std::memory_order_relaxed);
    // From exclusive to shared: later openers see an initialised object
    // (the lock orders the store before their use).
    int r;
    while ((r = flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
      munmap(view, size);
      close(fd);
      return nullptr;
    }
  }
  auto* event = new (std::nothrow) NamedEvent{shared, fd};
  if (event == nullptr) {
    munmap(view, size);
    close(fd);
  }
  return event;
}

bool NamedEventSet(NamedEvent* event) {
  if (event == nullptr) return false;
  // Release: a waiter that sees the event set sees what was written before.
  event->shared->state.store(1u, std::memory_order_release);
  Futex(&event->shared->state, FUTEX_WAKE, INT_MAX, nullptr);
  return true;
}

bool NamedEventReset(NamedEvent* event) {
  if (event == nullptr) return false;
  event->shared->state.store(0u, std::memory_order_relaxed);
  return true;
}

bool NamedEventIsSet(NamedEvent* event) {
  // Acquire: pairs with the release in NamedEventSet.
  return event != nullptr && event->shared->state.load(std::memory_order_acquire) != 0;
}

int NamedEventWait(NamedEvent* event, uint32_t timeoutMs) {
  if (event == nullptr) return kWaitFailed;
  Deadline deadline(timeoutMs);
  for (;;) {
    if (NamedEventIsSet(event)) return 0;
    timespec relative;
    const timespec* timeout = nullptr;
    if (!deadline.infinite) {
      int left = deadline.PollTimeout();
      if (left == 0) return kWaitTimeout;
      relative.tv_sec = left / 1000;
      relative.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
      timeout = &relative;
    }
    // Sleeps only while the word is still 0; a set in between wakes at once.
    long r = Futex(&event->shared->state, FUTEX_WAIT, 0u, timeout);
    if (r != 0 && errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) return kWaitFailed;
  }
}

void NamedEventClose(NamedEvent* event) {
  if (event == nullptr) return;
  munmap(event->shared, sizeof(NamedEventShared));
  close(event->fd);  // gives up this holder's lock
  delete event;
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------

struct Thread {
  pthread_t handle;
  ThreadProc proc;
  void* parameter;
  sem_t* started;               // valid until the new thread has published tid
  std::atomic<uint32_t> tid;    // written once by the new thread before started
  std::atomic<bool> ended;      // set by the thread when proc has returned
  std::atomic<int> references;  // the handle and the running thread
  pthread_mutex_t joinLock;     // guards joined and the pthread join
  bool joined;                  // guarded by joinLock
};

namespace {

void ThreadRelease(Thread* thread) {
  // Acq_rel: the last one out sees every write of the other before it frees.
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    pthread_mutex_destroy(&thread->joinLock);
    delete thread;
  }
}

void* ThreadTrampoline(void* argument) {
  auto* thread = static_cast<Thread*>(argument);
  thread->tid.store(static_cast<uint32_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
  // sem_post orders the tid store before ThreadStart's return.
  sem_post(thread->started);
  thread->proc(thread->parameter);
  // Release: a caller that sees ended sees the routine's writes.
  thread->ended.store(true, std::memory_order_release);
  ThreadRelease(thread);
  return nullptr;
}

}  // namespace

Thread* ThreadStart(ThreadProc proc, void* parameter, uint32_t* threadId) {
  if (proc == nullptr) return nullptr;
  auto* thread = new (std::nothrow) Thread;
  if (thread == nullptr) return nullptr;
  sem_t started;
  sem_init(&started, 0, 0);
  thread->proc = proc;
  thread->parameter = parameter;
  thread->started = &started;
  thread->tid.store(0, std::memory_order_relaxed);
  thread->ended.store(false, std::memory_order_relaxed);
  thread->references.store(2, std::memory_order_relaxed);
  pthread_mutex_init(&thread->joinLock, nullptr);
  thread->joined = false;
  if (pthread_create(&thread->handle, nullptr, ThreadTrampoline, thread) != 0) {
    sem_destroy(&started);
    pthread_mutex_destroy(&thread->joinLock);
    delete thread;
    return nullptr;
  }
  while (sem_wait(&started) != 0 && errno == EINTR) {
  }
  sem_destroy(&started);
  if (threadId != nullptr) *threadId = thread->tid.load(std::memory_order_relaxed);
  return thread;
}

bool ThreadJoin(Thread* thread, uint32_t timeoutMs) {
  if (thread == nullptr) return false;
  Deadline deadline(timeoutMs);
  if (deadline.infinite) {
    if (pthread_mutex_lock(&thread->joinLock) != 0) return false;
  } else {
#ifdef KVX_BUILT_WITH_TSAN
    timespec end = deadline.AbsoluteRealtime();
    if (pthread_mutex_timedlock(&thread->joinLock, &end) != 0) return false;
#else
    timespec end = deadline.Absolute();
    if (pthread_mutex_clocklock(&thread->joinLock, CLOCK_MONOTONIC, &end) != 0) return false;
#endif
  }
  bool done = thread->joined;
  if (!done) {
    int r;
    if (deadline.infinite) {
      r = pthread_join(thread->handle, nullptr);
    } else {
#ifdef KVX_BUILT_WITH_TSAN
      timespec end = deadline.AbsoluteRealtime();
      r = pthread_timedjoin_np(thread->handle, nullptr, &end);
#else
      timespec end = deadline.Absolute();
      r = pthread_clockjoin_np(thread->handle, nullptr, CLOCK_MONOTONIC, &end);
#endif
    }
    done = thread->joined = (r == 0);
  }
  pthread_mutex_unlock(&thread->joinLock);
  return done;
}

bool ThreadSetPriority(Thread* thread, int32_t priority) {
  if (thread == nullptr) return false;
  // Acquire: pairs with the release of ended; a thread that has ended is
  // not changed (its kernel id may already name another thread).
  if (thread->ended.load(std::memory_order_acquire)) return false;
  const pid_t tid = static_cast<pid_t>(thread->tid.load(std::memory_order_relaxed));
  sched_param param{};
  if (priority == -15) {  // KVX_PRIORITY_IDLE
    return sched_setscheduler(tid, SCHED_IDLE, &param) == 0;
  }
  int nice;
  switch (priority) {
    case -2:
      nice = 10;
      break;  // lowest
    case -1:
      nice = 5;
      break;  // below normal
    case 0:
      nice = 0;
      break;  // normal
    case 1:
      nice = -5;
      break;  // above normal
    case 2:
      nice = -10;
      break;  // highest
    case 15:
      nice = -15;
      break;  // time critical
    default:
      return false;
  }
  if (sched_getscheduler(tid) != SCHED_OTHER && sched_setscheduler(tid, SCHED_OTHER, &param) != 0)
    return false;
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

void ThreadClose(Thread* thread) {
  if (thread == nullptr) return;
  pthread_mutex_lock(&thread->joinLock);
  if (!thread->joined) pthread_detach(thread->handle);
  pthread_mutex_unlock(&thread->joinLock);
  ThreadRelease(thread);
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

std::wstring SelfModulePath() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&SelfModulePath), &info) == 0 || info.dli_fname == nullptr)
    return std::wstring();
  std::string path = info.dli_fname;
  if (path.empty() || path[0] != '/') {
    // The main program is named as it was started; ask the kernel instead.
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string base =
        path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    if (n > 0) {
      exe[n] = '\0';
      std::string exePath = exe;
      if (path.empty() || exePath.substr(exePath.find_last_of('/') + 1) == base) {
        path = exePath;
      }
    }
    if (path.empty() || path[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) == nullptr) return std::wstring();
      path = std::string(cwd) + "/" + path;
    }
  }
  std::wstring wide;
  if (!Utf8ToWide(path.c_str(), &wide)) return std::wstring();
  return wide;
}

Module ModuleLoad(const wchar_t* path) {
  std::string utf8;
  if (path == nullptr || !WideToUtf8(path, &utf8)) return nullptr;
  return dlopen(utf8.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* ModuleSymbol(Module module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  return dlsym(module, name);
}

void ModuleFree(Module module) {
  if (module != nullptr) dlclose(module);
}

namespace {

// '*' matches any run of characters, '?' any one character.
bool WildcardMatch(const wchar_t* pattern, const wchar_t* text) {
  const wchar_t* star = nullptr;
  const wchar_t* resume = nullptr;
  while (*text != L'\0') {
    if (*pattern == L'*') {
      star = pattern++;
      resume = text;
    } else if (*pattern == L'?' || *pattern == *text) {
      ++pattern;
      ++text;
    } else if (star != nullptr) {
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == L'*') ++pattern;
  return *pattern == L'\0';
}

}  // namespace

std::vector<std::wstring> ListDirectory(const wchar_t* directory, const wchar_t* pattern) {
  std::vector<std::wstring> names;
  std::string dir;
  if (directory == nullptr || pattern == nullptr || !WideToUtf8(directory, &dir)) return names;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return names;
  const int dirFd = dirfd(d);
  while (dirent* entry = readdir(d)) {
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st;
      regular = fstatat(dirFd, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (!regular) continue;
    std::wstring name;
    if (!Utf8ToWide(entry->d_name, &name)) continue;  // not a name the library can pass on
    if (WildcardMatch(pattern, name.c_str())) names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// Time and memory
// ---------------------------------------------------------------------------

uint32_t TickCount() { return static_cast<uint32_t>(MonotonicMs()); }

void SleepMs(uint32_t ms) {
  timespec left;
  left.tv_sec = static_cast<time_t>(ms / 1000u);
  left.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void* HeapAlloc(size_t size) { return malloc(size == 0 ? 1 : size); }

void HeapFree(void* block) { free(block); }

// ---------------------------------------------------------------------------
// Paths
// ---------------------------------------------------------------------------

namespace {

bool CopyPart(wchar_t* out, const wchar_t* begin, size_t length) {
  if (out == nullptr) return true;
  if (length >= kPathMax) return false;
  wmemcpy(out, begin, length);
  out[length] = L'\0';
  return true;
}

}  // namespace

bool PathSplit(const wchar_t* path, wchar_t* drive, wchar_t* directory, wchar_t* name,
               wchar_t* extension) {
  if (path == nullptr) path = L"";
  const size_t length = wcslen(path);
  const wchar_t* slash = wcsrchr(path, kPathSeparator);
  const wchar_t* base = slash == nullptr ? path : slash + 1;
  const wchar_t* end = path + length;
  const wchar_t* dot = wcsrchr(base, L'.');
  // A name that starts with its only dot (".profile") has no extension.
  if (dot == nullptr || dot == base) dot = end;
  bool ok = CopyPart(drive, path, 0) && CopyPart(directory, path, base - path) &&
            CopyPart(name, base, dot - base) && CopyPart(extension, dot, end - dot);
  if (!ok) {
    for (wchar_t* out : {drive, directory, name, extension})
      if (out != nullptr) out[0] = L'\0';
  }
  return ok;
}

bool PathJoin(wchar_t* out, size_t capacity, const wchar_t* drive, const wchar_t* directory,
              const wchar_t* name, const wchar_t* extension) {
  if (out == nullptr || capacity == 0) return false;
  std::wstring joined;
  if (drive != nullptr) joined += drive;
  if (directory != nullptr && *directory != L'\0') {
    joined += directory;
    if (joined.back() != kPathSeparator) joined += kPathSeparator;
  }
  if (name != nullptr) joined += name;
  if (extension != nullptr && *extension != L'\0') {
    if (*extension != L'.') joined += L'.';
    joined += extension;
  }
  if (joined.size() >= capacity) {
    out[0] = L'\0';
    return false;
  }
  wmemcpy(out, joined.c_str(), joined.size() + 1);
  return true;
}

int PathCompare(const wchar_t* a, const wchar_t* b) {
  int r = wcscmp(a, b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

void PathCutAfterLastSeparator(wchar_t* path) {
  if (path == nullptr) return;
  wchar_t* slash = wcsrchr(path, kPathSeparator);
  if (slash == nullptr)
    path[0] = L'\0';
  else
    slash[1] = L'\0';
}

bool WideToUtf8(const wchar_t* wide, std::string* out) {
  static_assert(sizeof(wchar_t) == 4, "wide strings are UTF-32 here");
  if (wide == nullptr || out == nullptr) return false;
  out->clear();
  for (; *wide != L'\0'; ++wide) {
    const uint32_t c = static_cast<uint32_t>(*wide);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out->clear();
      return false;
    }
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xE0 | (c >> 12));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (c >> 18));
      *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return true;
}

bool Utf8ToWide(const char* utf8, std::wstring* out) {
  if (utf8 == nullptr || out == nullptr) return false;
  out->clear();
  const auto* p = reinterpret_cast<const unsigned char*>(utf8);
  while (*p != 0) {
    uint32_t c = *p++;
    int more;
    uint32_t min;
    if (c < 0x80) {
      more = 0;
      min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1;
      min = 0x80;
      c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      min = 0x800;
      c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      min = 0x10000;
      c &= 0x07;
    } else {
      out->clear();
      return false;
    }
    for (int i = 0; i < more; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) {  // also stops at the terminator
        out->clear();
        return false;
      }
      c = (c << 6) | (*p & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out->clear();
      return false;
    }
    *out += static_cast<wchar_t>(c);
  }
  return true;
}

}  // namespace platform
