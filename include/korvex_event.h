/*
 * korvex_event.h - manual-reset events for hosts and providers.
 *
 * A KVX_EVENT is an eventfd descriptor used as a manual-reset event: once set
 * it stays signalled for every waiter until it is reset. A host passes one to
 * KVX_ReadRing / KVX_WriteRing to learn when a request has ended; an IO
 * provider signals the event of an asynchronous request, from any thread,
 * with kvx_event_set (or a plain write of an 8-byte 1 to the descriptor).
 */
#ifndef KORVEX_EVENT_H
#define KORVEX_EVENT_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "korvex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ThreadSanitizer sees no hand-off in an eventfd that is set with write and
 * waited on with poll. In a build with it, setting an event releases, and a
 * wait that finds it signalled acquires, one byte of kvx_tsan_event_sync
 * picked by the descriptor number: what the setter wrote before the set is
 * then seen as ordered before what the waiter does after the wait. The table
 * is weak and exported, so that the host, the library and every module of
 * the process use the one that is found first (a program that loads modules
 * without linking the library exports its own: link it with
 * -Wl,--export-dynamic-symbol=kvx_tsan_event_sync). Descriptors that share a byte
 * only add orderings. Other builds compile none of it. */
#if defined(__SANITIZE_THREAD__)
#define KVX_BUILT_WITH_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KVX_BUILT_WITH_TSAN 1
#endif
#endif

#ifdef KVX_BUILT_WITH_TSAN
#include <sys/syscall.h>
#if !defined(__cplusplus) && !defined(__USE_MISC)
long syscall(long number, ...);
#endif
#define KVX_EVENT_TSAN_SLOTS 65536u
void __tsan_acquire(void* address);
void __tsan_release(void* address);
__attribute__((weak, visibility("default"))) char kvx_tsan_event_sync[KVX_EVENT_TSAN_SLOTS];
static inline void kvx_event_tsan_release(KVX_EVENT event) {
  __tsan_release(&kvx_tsan_event_sync[(uint32_t)event % KVX_EVENT_TSAN_SLOTS]);
}
static inline void kvx_event_tsan_acquire(KVX_EVENT event) {
  __tsan_acquire(&kvx_tsan_event_sync[(uint32_t)event % KVX_EVENT_TSAN_SLOTS]);
}
#else
static inline void kvx_event_tsan_release(KVX_EVENT event) { (void)event; }
static inline void kvx_event_tsan_acquire(KVX_EVENT event) { (void)event; }
#endif

/* The write that signals an eventfd. With ThreadSanitizer it bypasses the
 * write interceptor: the hand-off is the annotation's release, and a write
 * the tool sees would be reported as racing with the waiter's close of the
 * descriptor, which the waiter can only reach after the kernel took the
 * write in. */
static inline ssize_t kvx_event_write_(KVX_EVENT event, const uint64_t* value) {
#ifdef KVX_BUILT_WITH_TSAN
  return (ssize_t)syscall(SYS_write, (int)event, value, sizeof *value);
#else
  return write((int)event, value, sizeof *value);
#endif
}

/* Wait without a time limit. */
#define KVX_WAIT_INFINITE 0xFFFFFFFFu

/* Creates an event that is not signalled; 0 on failure. Never descriptor 0. */
static inline KVX_EVENT kvx_event_create(void) {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd == 0) {
    /* F_DUPFD and FD_CLOEXEC, not F_DUPFD_CLOEXEC: strict C11 hosts see
     * only the former. */
    int moved = fcntl(fd, F_DUPFD, 1);
    if (moved >= 0) fcntl(moved, F_SETFD, FD_CLOEXEC);
    close(fd);
    fd = moved;
  }
  return fd < 0 ? 0 : (KVX_EVENT)fd;
}

/* Signals the event; it stays signalled until kvx_event_reset. 0 on success. */
static inline int kvx_event_set(KVX_EVENT event) {
  uint64_t one = 1;
  kvx_event_tsan_release(event);
  for (;;) {
    ssize_t n = kvx_event_write_(event, &one);
    if (n == (ssize_t)sizeof one) return 0;
    if (n < 0 && errno == EINTR) continue;
    /* EAGAIN: the counter is at its limit, which still reads as signalled. */
    return (n < 0 && errno == EAGAIN) ? 0 : -1;
  }
}

/* Clears the event. 0 on success. */
static inline int kvx_event_reset(KVX_EVENT event) {
  uint64_t value;
  for (;;) {
    ssize_t n = read((int)event, &value, sizeof value);
    if (n == (ssize_t)sizeof value) return 0;
    if (n < 0 && errno == EINTR) continue;
    return (n < 0 && errno == EAGAIN) ? 0 : -1;
  }
}

/* Waits until the event is signalled, without clearing it. Returns 1 when
 * signalled, 0 after timeoutMs (KVX_WAIT_INFINITE: no limit), -1 on error. */
static inline int kvx_event_wait(KVX_EVENT event, uint32_t timeoutMs) {
  struct pollfd p;
  p.fd = (int)event;
  p.events = POLLIN;
  p.revents = 0;
  for (;;) {
    int timeout = timeoutMs == KVX_WAIT_INFINITE ? -1
                  : timeoutMs > 0x7FFFFFFFu      ? 0x7FFFFFFF
                                                 : (int)timeoutMs;
    int r = poll(&p, 1, timeout);
    if (r > 0) {
      if (!(p.revents & POLLIN)) return -1;
      kvx_event_tsan_acquire(event);
      return 1;
    }
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

/* Closes the event. */
static inline void kvx_event_close(KVX_EVENT event) {
  if (event > 0) close((int)event);
}

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_EVENT_H */
