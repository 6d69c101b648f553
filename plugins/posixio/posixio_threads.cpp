/*
 * posixio_threads.cpp - the thread-pool engine of asynchronous requests:
 * a few threads take requests from one queue and run them with pread and
 * pwrite. Submitted from any thread; started and stopped under the engine
 * lock of posixio_async.cpp.
 */
#include <deque>
#include <thread>

#include "posixio.h"

namespace posixio {
namespace {

constexpr int kThreads = 8;

// The queue and the stop flag, guarded by g_lock.
std::mutex g_lock;
std::condition_variable g_wake;
std::deque<Request*> g_queue;
bool g_stop = false;
bool g_running = false;
std::thread g_threads[kThreads];

void Worker() {
  for (;;) {
    Request* req;
    {
      std::unique_lock<std::mutex> guard(g_lock);
      g_wake.wait(guard, [] { return g_stop || !g_queue.empty(); });
      if (g_queue.empty()) return;  // stopping, and every request has run
      req = g_queue.front();
      g_queue.pop_front();
    }
    Complete(req, RunRequest(req));
  }
}

}  // namespace

bool ThreadsStart() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_running) return true;
  g_stop = false;
  int started = 0;
  try {
    for (; started < kThreads; ++started) g_threads[started] = std::thread(Worker);
  } catch (...) {
  }
  if (started == 0) return false;
  g_running = true;
  return true;
}

bool ThreadsSubmit(Request* req) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_running || g_stop) return false;
    try {
      g_queue.push_back(req);
    } catch (...) {
      return false;
    }
  }
  g_wake.notify_one();
  return true;
}

void ThreadsStop() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_running) return;
    g_stop = true;
  }
  g_wake.notify_all();
  for (std::thread& t : g_threads)
    if (t.joinable()) t.join();
  std::lock_guard<std::mutex> guard(g_lock);
  g_running = false;
  g_stop = false;
}

}  // namespace posixio
