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
// The engine chosen (Engine as a number): it serves writes and direct
// reads. Written under g_engineLock; read without it by Submit and GetInfo.
// Acquire/release: a reader that sees an engine also sees it started.
std::atomic<uint32_t> g_engine{static_cast<uint32_t>(Engine::kNone)};
// The engine of buffered reads (reads of files opened without direct IO),
// stored before g_engine (whose release publishes it) and read after it;
// relaxed for that reason.
std::atomic<uint32_t> g_bufferedReads{static_cast<uint32_t>(Engine::kNone)};

Engine StartThreadsOrSync() {
  if (ThreadsStart()) return Engine::kThreads;
  wPrintf(KVX_LOG_POSIXIO, 1,
          L"posixio: no threads for asynchronous IO, requests run synchronously\n\r");
  return Engine::kSync;
}

// Chooses the engine of writes and direct reads (returned) and the one of
// buffered reads (*bufferedReads).
Engine Choose(Engine* bufferedReads) {
  const char* env = getenv(KVX_POSIXIO_ASYNC_ENV);
  bool byHand = false;
  if (env && *env) {
    if (strcmp(env, "sync") == 0) return *bufferedReads = Engine::kSync;
    if (strcmp(env, "threads") == 0) return *bufferedReads = StartThreadsOrSync();
    if (strcmp(env, "uring") == 0)
      byHand = true;
    else
      wPrintf(KVX_LOG_POSIXIO, 1, L"posixio: unknown %s value, using the default engine\n\r",
              L"KVX_POSIXIO_ASYNC");
  }
#ifdef POSIXIO_HAVE_URING
  int error = 0;
  if (UringStart(&error)) {
    // io_uring copies a buffered read of cached pages on the submitting
    // thread, inside io_uring_enter: by default the thread pool serves those
    // reads instead, several at once on its threads, unless io_uring was
    // asked for by hand.
    *bufferedReads = !byHand && ThreadsStart() ? Engine::kThreads : Engine::kUring;
    return Engine::kUring;
  }
  wPrintf(KVX_LOG_POSIXIO, 1,
          L"posixio: io_uring refused (errno %d), asynchronous IO runs on a thread pool\n\r",
          -error);
#else
  if (env && strcmp(env, "uring") == 0)
    wPrintf(KVX_LOG_POSIXIO, 1,
            L"posixio: built without io_uring, asynchronous IO runs on a thread pool\n\r");
#endif
  (void)byHand;
  return *bufferedReads = StartThreadsOrSync();
}

}  // namespace

Engine PeekEngine() { return static_cast<Engine>(g_engine.load(std::memory_order_acquire)); }

Engine CurrentEngine() {
  Engine e = PeekEngine();
  if (e != Engine::kNone) return e;
  std::lock_guard<std::mutex> guard(g_engineLock);
  e = PeekEngine();
  if (e == Engine::kNone) {
    Engine bufferedReads = Engine::kNone;
    e = Choose(&bufferedReads);
    g_bufferedReads.store(static_cast<uint32_t>(bufferedReads), std::memory_order_relaxed);
    // Release: the engine's start happens before its use by other threads.
    g_engine.store(static_cast<uint32_t>(e), std::memory_order_release);
  }
  return e;
}

Engine PeekEngineFor(bool direct, bool write) {
  Engine e = PeekEngine();
  if (e == Engine::kNone || direct || write) return e;
  return static_cast<Engine>(g_bufferedReads.load(std::memory_order_relaxed));
}

bool Submit(Request* req) {
  CurrentEngine();
  switch (PeekEngineFor(req->inst->direct, req->write)) {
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
  Engine reads = static_cast<Engine>(g_bufferedReads.load(std::memory_order_relaxed));
  if (e == Engine::kThreads || reads == Engine::kThreads) ThreadsStop();
  g_bufferedReads.store(static_cast<uint32_t>(Engine::kNone), std::memory_order_relaxed);
  g_engine.store(static_cast<uint32_t>(Engine::kNone), std::memory_order_release);
}

}  // namespace posixio
