/*
 * posixio_async.cpp - choice of the engine that serves asynchronous
 * requests, once per load of the module, from KVX_POSIXIO_ASYNC and from what
 * the machine allows. Any thread; the choice is made under a lock.
 */
#include <cstdlib>
#include <cstring>

#include "pellax.h"
#include "posixio.h"

namespace posixio {
namespace {

// Guards the choice and the start and stop of the engines.
std::mutex g_engineLock;
// The engine chosen (Engine as a number). Written under g_engineLock;
// read without it by Submit and GetInfo. Acquire/release: a reader that
// sees an engine also sees it started.
std::atomic<uint32_t> g_engine{static_cast<uint32_t>(Engine::kNone)};

Engine StartThreadsOrSync() {
  if (ThreadsStart()) return Engine::kThreads;
  wPrintf(KVX_LOG_POSIXIO, 1,
          L"posixio: no threads for asynchronous IO, requests run synchronously\n\r");
  return Engine::kSync;
}

Engine Choose() {
  const char* env = getenv(KVX_POSIXIO_ASYNC_ENV);
  if (env && *env) {
    if (strcmp(env, "sync") == 0) return Engine::kSync;
    if (strcmp(env, "threads") == 0) return StartThreadsOrSync();
    if (strcmp(env, "uring") != 0)
      wPrintf(KVX_LOG_POSIXIO, 1, L"posixio: unknown %s value, using the default engine\n\r",
              L"KVX_POSIXIO_ASYNC");
  }
#ifdef POSIXIO_HAVE_URING
  int error = 0;
  if (UringStart(&error)) return Engine::kUring;
  wPrintf(KVX_LOG_POSIXIO, 1,
          L"posixio: io_uring refused (errno %d), asynchronous IO runs on a thread pool\n\r",
          -error);
#else
  if (env && strcmp(env, "uring") == 0)
    wPrintf(KVX_LOG_POSIXIO, 1,
            L"posixio: built without io_uring, asynchronous IO runs on a thread pool\n\r");
#endif
  return StartThreadsOrSync();
}

}  // namespace

Engine PeekEngine() { return static_cast<Engine>(g_engine.load(std::memory_order_acquire)); }

Engine CurrentEngine() {
  Engine e = PeekEngine();
  if (e != Engine::kNone) return e;
  std::lock_guard<std::mutex> guard(g_engineLock);
  e = PeekEngine();
  if (e == Engine::kNone) {
    e = Choose();
    // Release: the engine's start happens before its use by other threads.
    g_engine.store(static_cast<uint32_t>(e), std::memory_order_release);
  }
  return e;
}

bool Submit(Request* req) {
  switch (CurrentEngine()) {
#ifdef POSIXIO_HAVE_URING
    case Engine::kUring:
      return UringSubmit(req);
#endif
    case Engine::kThreads:
      return ThreadsSubmit(req);
    default:
      return false;
  }
}

void ShutdownEngines() {
  std::lock_guard<std::mutex> guard(g_engineLock);
  Engine e = PeekEngine();
#ifdef POSIXIO_HAVE_URING
  if (e == Engine::kUring) UringStop();
#endif
  if (e == Engine::kThreads) ThreadsStop();
  g_engine.store(static_cast<uint32_t>(Engine::kNone), std::memory_order_release);
}

}  // namespace posixio
