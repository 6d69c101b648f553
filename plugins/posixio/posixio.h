/*
 * posixio.h - internals of the posixio IO provider, shared by its files.
 *
 * An Instance is used by one thread at a time (the library's ring thread, or
 * a host thread under the library's lock); only the fields marked "shared"
 * are touched by the completion threads of asynchronous requests.
 */
#ifndef KVX_PLUGINS_POSIXIO_H
#define KVX_PLUGINS_POSIXIO_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "korvex.h"
#include "korvex_plugins.h"
#include "path_utf8.h"

namespace posixio {

using kvxmodule::PathToUtf8;

// Requests in flight per instance; the library keeps at most 20 per ring.
// A request beyond them runs on the caller's thread.
constexpr uint32_t kSlotsPerInstance = 32;

struct Instance;

// One asynchronous request. Filled by the submitting thread while `busy` is
// false; owned by the engine from submission until Complete.
struct Request {
  Instance* inst = nullptr;
  void* buffer = nullptr;
  uint32_t length = 0;
  bool write = false;
  int64_t offset = 0;
  KVX_EVENT event = 0;
  // The next request in the thread pool's queue; guarded by the pool's lock.
  Request* next = nullptr;
  // The request's result (0 or KVX_POSIXIO_ERR_ASYNC), written by Complete
  // before it clears busy; AsyncResult reads it after an acquire of busy.
  int32_t result = 0;
  // Submission number within the instance: of the slots that carried an
  // event, the highest is the request that signalled it last.
  uint64_t sequence = 0;
  // Set by the submitting thread when it takes the slot, cleared by Complete
  // (release: the engine's last use of the slot happens before its reuse).
  std::atomic<bool> busy{false};
};

struct Instance {
  int fd = -1;
  uint32_t flags = 0;
  uint32_t ioOption = 0;
  bool direct = false;
  bool noAsync = false;
  bool durable = false;         // fsync at Close (a file opened for writing)
  bool checkAlignment = false;  // emulated boundary: refuse unaligned accesses
  uint32_t ioBoundary = 1;
  uint32_t memBoundary = 1;
  uint32_t optReadSize = KVX_POSIXIO_DEFAULT_READ_SIZE;
  int64_t position = 0;   // where the next request starts
  int64_t knownSize = 0;  // a size the file is known to have reached (own writes)
  std::wstring path;      // for messages

  // shared: first failure of an asynchronous request not yet reported
  // (0 = none). Written by the completion threads, taken by the next call.
  std::atomic<int32_t> asyncError{0};
  uint64_t submitted = 0;  // requests started; the submitting thread only

  // shared: requests in flight. Raised by the submitting thread; lowered by
  // the completion threads without a lock, except the decrement that may
  // reach 0, which runs under idleLock and wakes `idle` (Close and Reopen
  // wait there for 0, so the instance outlives its last completion's use).
  std::mutex idleLock;
  std::condition_variable idle;
  std::atomic<uint32_t> inflight{0};

  Request slots[kSlotsPerInstance];
};

// Hand-offs that pass through the kernel, out of ThreadSanitizer's sight
// (io_uring submissions and completions), announced to it in a build with it:
// what a thread did before TsanRelease(p) happens before what another does
// after TsanAcquire(p). No-ops in other builds.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
inline void TsanAcquire(void* address) { __tsan_acquire(address); }
inline void TsanRelease(void* address) { __tsan_release(address); }
#else
inline void TsanAcquire(void*) {}
inline void TsanRelease(void*) {}
#endif

// Result of a whole-range transfer: 0, or a negative errno value.
// ReadFully zero-fills the part of the range behind the end of the file;
// `done` bytes of the range are already in the buffer.
int32_t ReadFully(Instance* inst, void* buffer, uint32_t length, int64_t offset, uint32_t done);
int32_t WriteFully(Instance* inst, const void* buffer, uint32_t length, int64_t offset,
                   uint32_t done);

// Runs a request to its end on the calling thread; 0 or a negative errno.
int32_t RunRequest(Request* req);

// Ends a request: records a failure in the instance, signals the event,
// frees the slot and the instance's in-flight count. The request and the
// instance must not be touched afterwards.
void Complete(Request* req, int32_t result);
// Lowers the instance's count of requests in flight by one, waking Close or
// Reopen when it reaches 0. The instance must not be touched afterwards.
void ReleaseInflight(Instance* inst);

// The engine serving asynchronous requests of the process.
enum class Engine : uint32_t { kNone = 0, kUring = 1, kThreads = 2, kSync = 3 };

// The engine in use, choosing it on first use (from KVX_POSIXIO_ASYNC).
Engine CurrentEngine();
// The engine chosen so far, kNone before the first asynchronous request.
Engine PeekEngine();
// The engine chosen so far for requests of a file opened with or without
// direct IO, reads or writes; kNone before the first asynchronous request.
Engine PeekEngineFor(bool direct, bool write);
// Hands a request to the engine. False: the engine did not take it and the
// caller runs it itself.
bool Submit(Request* req);
// Stops the engines' threads (after their requests ended) and forgets the
// choice, so that the next load chooses again. Called at module unload.
void ShutdownEngines();

// The thread pool and the io_uring engine (posixio_threads.cpp,
// posixio_uring.cpp). Start returns false when the engine is unavailable;
// uringError receives the reason (a negative errno value).
bool ThreadsStart();
bool ThreadsSubmit(Request* req);
void ThreadsStop();
bool UringStart(int* uringError);
bool UringSubmit(Request* req);
void UringStop();

// Direct IO boundaries of an open file from statx STATX_DIOALIGN; false when
// the file system does not report them.
bool DirectIoAlignment(int fd, uint32_t* memAlign, uint32_t* offsetAlign);

// Operations of the record that live in other files.
KVX_INST Open(const wchar_t* path, uint32_t flags, uint32_t ioOption);
int32_t Close(KVX_INST inst);
int32_t Read(KVX_INST inst, void* buffer, uint32_t length);
int32_t Write(KVX_INST inst, const void* buffer, uint32_t length);
int32_t Seek(KVX_INST inst, uint32_t positionLow, int32_t positionHigh);
int32_t GetPosition(KVX_INST inst, uint32_t* positionLow, int32_t* positionHigh);
int32_t GetInfo(KVX_INST inst, IoInfo* info);
int32_t ReadAsync(KVX_INST inst, void* buffer, uint32_t length, KVX_EVENT event);
int32_t AsyncResult(KVX_INST inst, KVX_EVENT event);
int32_t WriteAsync(KVX_INST inst, const void* buffer, uint32_t length, KVX_EVENT event);
int32_t Reopen(KVX_INST inst, uint32_t ioOption);
int32_t DeleteFile(const wchar_t* path);
int32_t RenameFile(const wchar_t* path1, const wchar_t* path2);
int32_t GetFileAttributes(const wchar_t* path, uint32_t attributes);

}  // namespace posixio

#endif  // KVX_PLUGINS_POSIXIO_H
