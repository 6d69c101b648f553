/*
 * posixio_threads.cpp - the thread-pool engine of asynchronous requests:
 * a few threads take requests from one queue and run them with pread and
 * pwrite. Submitted from any thread; started and stopped under the engine
 * lock of posixio_async.cpp.
 *
 * The pool's state is plain data with nothing to destroy: a host that
 * returns from main without stopping the library leaves the threads waiting
 * while the process runs its static destructors, and the library's stop at
 * unload, which runs after them, still finds the pool intact and joins it.
 */
#include <pthread.h>

#include "posixio.h"

namespace posixio {
namespace {

constexpr int kThreads = 8;

// The queue and the stop flag, guarded by g_lock.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
// Requests waiting for a thread, oldest first, linked through Request::next;
// g_tail is the last one (null when g_head is).
Request* g_head = nullptr;
Request* g_tail = nullptr;
bool g_stop = false;
bool g_running = false;
// g_threads[0, g_started) are running and not yet joined.
pthread_t g_threads[kThreads];
int g_started = 0;

void* Worker(void*) {
  for (;;) {
    pthread_mutex_lock(&g_lock);
    while (!g_stop && g_head == nullptr) pthread_cond_wait(&g_wake, &g_lock);
    Request* req = g_head;
    if (req == nullptr) {  // stopping, and every request has run
      pthread_mutex_unlock(&g_lock);
      return nullptr;
    }
    g_head = req->next;
    if (g_head == nullptr) g_tail = nullptr;
    pthread_mutex_unlock(&g_lock);
    Complete(req, RunRequest(req));
  }
}

}  // namespace

bool ThreadsStart() {
  pthread_mutex_lock(&g_lock);
  const bool running = g_running;
  g_stop = false;
  pthread_mutex_unlock(&g_lock);
  if (running) return true;
  // Only the engine lock's holder starts or stops the pool: no other thread
  // changes g_threads meanwhile.
  while (g_started < kThreads &&
         pthread_create(&g_threads[g_started], nullptr, Worker, nullptr) == 0)
    ++g_started;
  if (g_started == 0) return false;
  pthread_mutex_lock(&g_lock);
  g_running = true;
  pthread_mutex_unlock(&g_lock);
  return true;
}

bool ThreadsSubmit(Request* req) {
  pthread_mutex_lock(&g_lock);
  const bool taken = g_running && !g_stop;
  if (taken) {
    req->next = nullptr;
    if (g_tail != nullptr)
      g_tail->next = req;
    else
      g_head = req;
    g_tail = req;
  }
  pthread_mutex_unlock(&g_lock);
  if (taken) pthread_cond_signal(&g_wake);
  return taken;
}

void ThreadsStop() {
  pthread_mutex_lock(&g_lock);
  if (!g_running) {
    pthread_mutex_unlock(&g_lock);
    return;
  }
  g_stop = true;
  pthread_mutex_unlock(&g_lock);
  pthread_cond_broadcast(&g_wake);
  for (int i = 0; i < g_started; ++i) pthread_join(g_threads[i], nullptr);
  g_started = 0;
  pthread_mutex_lock(&g_lock);
  g_running = false;
  g_stop = false;
  pthread_mutex_unlock(&g_lock);
}

}  // namespace posixio
