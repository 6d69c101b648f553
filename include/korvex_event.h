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
  for (;;) {
    ssize_t n = write((int)event, &one, sizeof one);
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
    if (r > 0) return (p.revents & POLLIN) ? 1 : -1;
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
