/*
 * posixio_uring.cpp - the io_uring engine of asynchronous requests: one ring
 * per process, submissions under a lock from any thread, one completion
 * thread that finishes short transfers and signals the requests' events.
 * Started and stopped under the engine lock of posixio_async.cpp.
 *
 * Its state is plain data with nothing to destroy (see posixio_threads.cpp):
 * the library's stop at process exit runs after the static destructors.
 */
#include <liburing.h>
#include <pthread.h>

#include <cerrno>

#include "posixio.h"

namespace posixio {
namespace {

constexpr unsigned kRingEntries = 256;

// The ring's submission side is guarded by g_submitLock; its completion
// side belongs to g_completer.
std::mutex g_submitLock;
io_uring g_ring;
bool g_running = false;  // guarded by g_submitLock
pthread_t g_completer;   // started and joined with g_running's changes
// Requests submitted and not yet completed. Incremented under g_submitLock,
// decremented by the completion thread; relaxed: only the completion thread
// acts on the value, to decide when it may stop.
std::atomic<uint32_t> g_pending{0};
// user_data of the entry that stops the completion thread; entries without
// data are no-ops left behind by a failed submission.
char g_stopMarker;

// Finishes a request whose transfer ended with `res` (bytes, or -errno).
void Finish(Request* req, int res) {
  int32_t result;
  if (res == -EINTR || res == -EAGAIN) {
    result = RunRequest(req);
  } else if (res < 0) {
    result = res;
  } else if (req->write) {
    result =
        WriteFully(req->inst, req->buffer, req->length, req->offset, static_cast<uint32_t>(res));
  } else {
    // A short read goes on from where it stopped; behind the end of the
    // file the rest is zero.
    uint32_t done = static_cast<uint32_t>(res);
    result =
        done == req->length ? 0 : ReadFully(req->inst, req->buffer, req->length, req->offset, done);
  }
  Complete(req, result);
}

void* CompletionLoop(void*) {
  bool stopping = false;
  while (!stopping || g_pending.load(std::memory_order_relaxed) != 0) {
    io_uring_cqe* cqe = nullptr;
    int r = io_uring_wait_cqe(&g_ring, &cqe);
    if (r == -EINTR) continue;
    if (r < 0) return nullptr;
    Request* req = static_cast<Request*>(io_uring_cqe_get_data(cqe));
    // The request was filled before its submission; the hand-off runs
    // through the kernel, where ThreadSanitizer does not see it.
    if (req != nullptr) TsanAcquire(req);
    int res = cqe->res;
    io_uring_cqe_seen(&g_ring, cqe);
    if (static_cast<void*>(req) == &g_stopMarker) {
      stopping = true;  // requests still in flight are finished first
      continue;
    }
    if (!req) continue;
    Finish(req, res);
    g_pending.fetch_sub(1, std::memory_order_relaxed);
  }
  return nullptr;
}

}  // namespace

bool UringStart(int* uringError) {
  std::lock_guard<std::mutex> guard(g_submitLock);
  if (g_running) return true;
  int r = io_uring_queue_init(kRingEntries, &g_ring, 0);
  if (r < 0) {
    *uringError = r;
    return false;
  }
  if (pthread_create(&g_completer, nullptr, CompletionLoop, nullptr) != 0) {
    io_uring_queue_exit(&g_ring);
    *uringError = -EAGAIN;
    return false;
  }
  g_running = true;
  return true;
}

bool UringSubmit(Request* req) {
  std::lock_guard<std::mutex> guard(g_submitLock);
  if (!g_running) return false;
  io_uring_sqe* sqe = io_uring_get_sqe(&g_ring);
  if (!sqe) {
    io_uring_submit(&g_ring);
    sqe = io_uring_get_sqe(&g_ring);
    if (!sqe) return false;
  }
  if (req->write)
    io_uring_prep_write(sqe, req->inst->fd, req->buffer, req->length,
                        static_cast<__u64>(req->offset));
  else
    io_uring_prep_read(sqe, req->inst->fd, req->buffer, req->length,
                       static_cast<__u64>(req->offset));
  // A buffered read of cached pages would be copied here, inside
  // io_uring_enter; IOSQE_ASYNC hands it to the kernel's workers, which copy
  // several requests at once.
  if (!req->write && !req->inst->direct) io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
  io_uring_sqe_set_data(sqe, req);
  TsanRelease(req);  // pairs with the completion thread's acquire
  g_pending.fetch_add(1, std::memory_order_relaxed);
  int r;
  do {
    r = io_uring_submit(&g_ring);
  } while (r == -EINTR);
  if (r < 0) {
    // The entry may stay queued; turn it into a no-op for nobody.
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data(sqe, nullptr);
    g_pending.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void UringStop() {
  {
    std::lock_guard<std::mutex> guard(g_submitLock);
    if (!g_running) return;
    // The completion thread ends once it has seen the marker and every
    // request submitted before it has completed.
    io_uring_sqe* sqe = io_uring_get_sqe(&g_ring);
    if (!sqe) {
      io_uring_submit(&g_ring);
      sqe = io_uring_get_sqe(&g_ring);
    }
    if (sqe) {
      io_uring_prep_nop(sqe);
      io_uring_sqe_set_data(sqe, &g_stopMarker);
      io_uring_submit(&g_ring);
    }
    g_running = false;
  }
  pthread_join(g_completer, nullptr);
  io_uring_queue_exit(&g_ring);
}

}  // namespace posixio
