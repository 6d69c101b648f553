/*
 * posixio_file.cpp - opening POSIX files and the synchronous operations of
 * the posixio provider. An instance is used by one thread at a time; the
 * transfer helpers are also run by the engines' threads.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "korvex_event.h"
#include "pellax.h"
#include "posixio.h"

namespace posixio {
namespace {

constexpr uint32_t kDefaultDirectIo = 512;
constexpr uint32_t kDefaultDirectMem = 4096;
constexpr uint32_t kMaxEmulatedLog2 = 20;
constexpr uint32_t kMemBoundaryCap = 4096;

Instance* FromInst(KVX_INST inst) { return reinterpret_cast<Instance*>(inst); }

int64_t Join(uint32_t low, int32_t high) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low);
}

bool IsMultiple(uint64_t value, uint32_t boundary) { return (value & (boundary - 1)) == 0; }

// The boundaries and read size an ioOption asks for on an open file.
void ApplyOption(Instance* inst, uint32_t ioOption) {
  inst->ioOption = ioOption;
  inst->noAsync = (ioOption & KVX_POSIXIO_NO_ASYNC) != 0;
  inst->durable = (ioOption & KVX_POSIXIO_DURABLE) != 0 && (inst->flags & KVX_WR) != 0;
  uint32_t io = 1;
  uint32_t mem = 1;
  if (inst->direct) {
    if (!DirectIoAlignment(inst->fd, &mem, &io)) {
      io = kDefaultDirectIo;
      mem = kDefaultDirectMem;
    }
  }
  uint32_t emulated = (ioOption & KVX_POSIXIO_BOUNDARY_MASK) >> KVX_POSIXIO_BOUNDARY_SHIFT;
  if (emulated > kMaxEmulatedLog2) emulated = kMaxEmulatedLog2;
  if (emulated != 0) {
    uint32_t b = 1u << emulated;
    if (b > io) io = b;
    uint32_t m = b < kMemBoundaryCap ? b : kMemBoundaryCap;
    if (m > mem) mem = m;
  }
  inst->ioBoundary = io;
  inst->memBoundary = mem;
  inst->checkAlignment = emulated != 0;

  uint32_t sizeLog2 = (ioOption & KVX_POSIXIO_READ_SIZE_MASK) >> KVX_POSIXIO_READ_SIZE_SHIFT;
  uint32_t size = KVX_POSIXIO_DEFAULT_READ_SIZE;
  if (sizeLog2 != 0) {
    if (sizeLog2 < 12) sizeLog2 = 12;
    if (sizeLog2 > 30) sizeLog2 = 30;
    size = 1u << sizeLog2;
  }
  if (size < io) size = io;
  if (size < mem) size = mem;
  inst->optReadSize = size;
}

// True when an access of `length` bytes at the instance's position from
// `buffer` keeps the reported boundaries (always true without an emulated
// boundary: the kernel checks direct IO itself).
bool AccessAligned(Instance* inst, const void* buffer, uint32_t length) {
  if (!inst->checkAlignment) return true;
  if (IsMultiple(static_cast<uint64_t>(inst->position), inst->ioBoundary) &&
      IsMultiple(length, inst->ioBoundary) &&
      IsMultiple(reinterpret_cast<uintptr_t>(buffer), inst->memBoundary))
    return true;
  wPrintf(KVX_LOG_POSIXIO, 1,
          L"posixio: access of %u bytes at %u:%u from %x breaks boundaries %u/%u, refused\n\r",
          length, static_cast<uint32_t>(static_cast<uint64_t>(inst->position) >> 32),
          static_cast<uint32_t>(inst->position),
          static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer)), inst->ioBoundary,
          inst->memBoundary);
  return false;
}

int64_t FileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// True when a read may start at `position`: it lies before the end of the file.
bool StartsBeforeEnd(Instance* inst, int64_t position) {
  if (position < inst->knownSize) return true;
  int64_t size = FileSize(inst->fd);
  if (size > inst->knownSize) inst->knownSize = size;
  return position < inst->knownSize;
}

}  // namespace

int32_t ReadFully(Instance* inst, void* buffer, uint32_t length, int64_t offset, uint32_t done) {
  char* p = static_cast<char*>(buffer);
  while (done < length) {
    if (done != 0) {
      // After a short read: behind the end of the file the rest is zero.
      // (A direct file returns the bytes up to the end in one piece; asking
      // again at the unaligned end would be refused.)
      int64_t size = FileSize(inst->fd);
      if (size >= 0 && offset + done >= size) break;
    }
    ssize_t n = pread(inst->fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<uint32_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return -errno;
    }
  }
  if (done < length) memset(p + done, 0, length - done);
  return 0;
}

int32_t WriteFully(Instance* inst, const void* buffer, uint32_t length, int64_t offset,
                   uint32_t done) {
  const char* p = static_cast<const char*>(buffer);
  while (done < length) {
    ssize_t n = pwrite(inst->fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n > 0) {
      done += static_cast<uint32_t>(n);
    } else if (n == 0) {
      return -EIO;
    } else if (errno != EINTR) {
      return -errno;
    }
  }
  return 0;
}

void ReleaseInflight(Instance* inst) {
  uint32_t n = inst->inflight.load(std::memory_order_relaxed);
  // Release: this request's uses of the instance happen before a closer
  // sees the count drop.
  while (n > 1) {
    if (inst->inflight.compare_exchange_weak(n, n - 1, std::memory_order_release,
                                             std::memory_order_relaxed))
      return;
  }
  std::lock_guard<std::mutex> guard(inst->idleLock);
  if (inst->inflight.fetch_sub(1, std::memory_order_release) == 1) inst->idle.notify_all();
}

int32_t RunRequest(Request* req) {
  return req->write ? WriteFully(req->inst, req->buffer, req->length, req->offset, 0)
                    : ReadFully(req->inst, req->buffer, req->length, req->offset, 0);
}

void Complete(Request* req, int32_t result) {
  Instance* inst = req->inst;
  KVX_EVENT event = req->event;
  if (result != 0) {
    int32_t none = 0;
    // Relaxed: the word carries no other data; the caller learns of it on
    // its next call after the event, which passes through the kernel.
    inst->asyncError.compare_exchange_strong(none, KVX_POSIXIO_ERR_ASYNC,
                                             std::memory_order_relaxed);
    wPrintf(KVX_LOG_POSIXIO, 1, L"posixio: asynchronous %s of %u bytes failed on %s (errno %d)\n\r",
            req->write ? L"write" : L"read", req->length, inst->path.c_str(), -result);
  }
  req->result = result != 0 ? KVX_POSIXIO_ERR_ASYNC : 0;
  // Release: the engine's uses of the slot (and its result) happen before
  // the submitting thread takes it again or asks for the result (its
  // acquire load of busy).
  req->busy.store(false, std::memory_order_release);
  kvx_event_set(event);
  ReleaseInflight(inst);
}

KVX_INST Open(const wchar_t* path, uint32_t flags, uint32_t ioOption) {
  std::string name;
  if (!PathToUtf8(path, &name)) return 0;
  bool rd = (flags & KVX_RD) != 0;
  bool wr = (flags & KVX_WR) != 0;
  int oflags = O_CLOEXEC;
  if (wr && !rd) {
    // Created or replaced; opened for reading too, so that the library's
    // adaptor can complete partial blocks.
    oflags |= O_RDWR | O_CREAT | O_TRUNC;
  } else if (wr) {
    oflags |= O_RDWR | O_CREAT;
  } else {
    oflags |= O_RDONLY;
  }
  bool direct = (ioOption & KVX_POSIXIO_DIRECT) != 0;
  if (direct) oflags |= O_DIRECT;
  int fd = open(name.c_str(), oflags, 0666);
  if (fd < 0) {
    wPrintf(KVX_LOG_POSIXIO, 2, L"posixio: cannot open %s (errno %d)\n\r", path, errno);
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    wPrintf(KVX_LOG_POSIXIO, 2, L"posixio: %s is a directory\n\r", path);
    close(fd);
    return 0;
  }
  Instance* inst = new (std::nothrow) Instance;
  if (!inst) {
    close(fd);
    return 0;
  }
  inst->fd = fd;
  inst->flags = flags;
  inst->direct = direct;
  inst->path = path;
  inst->knownSize = static_cast<int64_t>(st.st_size);
  ApplyOption(inst, ioOption);
  for (Request& slot : inst->slots) slot.inst = inst;
  return reinterpret_cast<KVX_INST>(inst);
}

int32_t Close(KVX_INST handle) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  {
    std::unique_lock<std::mutex> guard(inst->idleLock);
    // Acquire: pairs with the release decrements of the completions.
    inst->idle.wait(guard, [inst] { return inst->inflight.load(std::memory_order_acquire) == 0; });
  }
  int32_t result = inst->asyncError.exchange(0, std::memory_order_relaxed);
  if (inst->durable && fsync(inst->fd) != 0) {
    wPrintf(KVX_LOG_POSIXIO, 1, L"posixio: %s is not on its storage device: fsync failed (%hs)\n\r",
            inst->path.c_str(), strerror(errno));
    if (result == 0) result = -1;
  }
  if (close(inst->fd) != 0 && result == 0) result = -1;
  delete inst;
  return result;
}

int32_t Read(KVX_INST handle, void* buffer, uint32_t length) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  if (int32_t e = inst->asyncError.exchange(0, std::memory_order_relaxed)) return e;
  if (length == 0) return 0;
  if (!buffer || !AccessAligned(inst, buffer, length)) return -1;
  if (!StartsBeforeEnd(inst, inst->position)) return -1;
  if (ReadFully(inst, buffer, length, inst->position, 0) != 0) return -1;
  inst->position += length;
  return 0;
}

int32_t Write(KVX_INST handle, const void* buffer, uint32_t length) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  if (int32_t e = inst->asyncError.exchange(0, std::memory_order_relaxed)) return e;
  if (length == 0) return 0;
  if (!buffer || !AccessAligned(inst, buffer, length)) return -1;
  if (WriteFully(inst, buffer, length, inst->position, 0) != 0) return -1;
  inst->position += length;
  if (inst->position > inst->knownSize) inst->knownSize = inst->position;
  return 0;
}

int32_t Seek(KVX_INST handle, uint32_t positionLow, int32_t positionHigh) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  int64_t position = Join(positionLow, positionHigh);
  if (position < 0) return -1;
  inst->position = position;
  return 0;
}

int32_t GetPosition(KVX_INST handle, uint32_t* positionLow, int32_t* positionHigh) {
  Instance* inst = FromInst(handle);
  if (!inst || !positionLow || !positionHigh) return -1;
  *positionLow = static_cast<uint32_t>(inst->position);
  *positionHigh = static_cast<int32_t>(static_cast<uint64_t>(inst->position) >> 32);
  return 0;
}

int32_t GetInfo(KVX_INST handle, IoInfo* info) {
  Instance* inst = FromInst(handle);
  if (!inst || !info) return -1;
  memset(info, 0, sizeof *info);
  info->memBoundary = inst->memBoundary;
  info->ioBoundary = inst->ioBoundary;
  info->optReadSize = inst->optReadSize;
  info->reserved[KVX_POSIXIO_INFO_ENGINE] =
      static_cast<uint32_t>(PeekEngineFor(inst->direct, false));
  info->reserved[KVX_POSIXIO_INFO_WRITE_ENGINE] =
      static_cast<uint32_t>(PeekEngineFor(inst->direct, true));
  info->reserved[KVX_POSIXIO_INFO_DIRECT] = inst->direct ? 1u : 0u;
  int64_t size = FileSize(inst->fd);
  info->fileSize = size < 0 ? 0 : size;
  return size < 0 ? -1 : 0;
}

int32_t Reopen(KVX_INST handle, uint32_t ioOption) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  // The library keeps the boundaries it learnt at the first open: an option
  // that changes them (or direct IO) needs a fresh open.
  const uint32_t fixed =
      KVX_POSIXIO_DIRECT | KVX_POSIXIO_BOUNDARY_MASK | KVX_POSIXIO_READ_SIZE_MASK;
  if ((ioOption & fixed) != (inst->ioOption & fixed)) return -1;
  {
    std::unique_lock<std::mutex> guard(inst->idleLock);
    // Acquire: pairs with the release decrements of the completions.
    inst->idle.wait(guard, [inst] { return inst->inflight.load(std::memory_order_acquire) == 0; });
  }
  inst->asyncError.store(0, std::memory_order_relaxed);
  ApplyOption(inst, ioOption);
  inst->position = 0;
  int64_t size = FileSize(inst->fd);
  inst->knownSize = size < 0 ? 0 : size;
  return 0;
}

// -------------------------------------------------------------------------
// Asynchronous requests
// -------------------------------------------------------------------------

namespace {

int32_t StartAsync(Instance* inst, void* buffer, uint32_t length, KVX_EVENT event, bool write) {
  if (int32_t e = inst->asyncError.exchange(0, std::memory_order_relaxed)) return e;
  if (event <= 0) return -1;
  if (length != 0 && (!buffer || !AccessAligned(inst, buffer, length))) return -1;
  if (!write && length != 0 && !StartsBeforeEnd(inst, inst->position)) return -1;

  Request* req = nullptr;
  for (Request& slot : inst->slots) {
    // Acquire: pairs with the release in Complete, so the engine is done
    // with the slot before it is filled again.
    if (!slot.busy.load(std::memory_order_acquire)) {
      req = &slot;
      break;
    }
  }
  Request local;
  bool pooled = req != nullptr;
  if (!pooled) req = &local;  // all slots in flight: this one runs here
  req->inst = inst;
  req->buffer = buffer;
  req->length = length;
  req->write = write;
  req->offset = inst->position;
  req->event = event;
  req->result = 0;
  req->sequence = ++inst->submitted;
  inst->position += length;
  if (write && inst->position > inst->knownSize) inst->knownSize = inst->position;

  if (length != 0 && pooled && !inst->noAsync && CurrentEngine() != Engine::kSync) {
    req->busy.store(true, std::memory_order_relaxed);
    // Relaxed: only this thread (the instance's user) raises it and waits for 0.
    inst->inflight.fetch_add(1, std::memory_order_relaxed);
    if (Submit(req)) return 0;
    // Not taken: undo the hand-off and run it here.
    req->busy.store(false, std::memory_order_relaxed);
    ReleaseInflight(inst);
  }
  int32_t result = length == 0 ? 0 : RunRequest(req);
  req->result = result != 0 ? KVX_POSIXIO_ERR_ASYNC : 0;
  kvx_event_set(event);
  if (result != 0) {
    inst->position -= length;
    return -1;
  }
  return 0;
}

}  // namespace

int32_t AsyncResult(KVX_INST handle, KVX_EVENT event) {
  Instance* inst = FromInst(handle);
  if (!inst || event <= 0) return -1;
  // The latest request that carried the event; earlier ones that used the
  // same event are over.
  const Request* latest = nullptr;
  for (const Request& slot : inst->slots) {
    if (slot.event != event || slot.sequence == 0) continue;
    if (latest == nullptr || slot.sequence > latest->sequence) latest = &slot;
  }
  // A request that ran on the caller's thread outside the slots returned
  // its result at once.
  if (latest == nullptr) return 0;
  // Acquire: pairs with Complete's release, so the result is the request's.
  if (latest->busy.load(std::memory_order_acquire)) return 1;  // still running
  if (latest->result == 0) return 0;
  // Reported here: the next call does not report it again.
  int32_t held = KVX_POSIXIO_ERR_ASYNC;
  inst->asyncError.compare_exchange_strong(held, 0, std::memory_order_relaxed);
  return latest->result;
}

int32_t ReadAsync(KVX_INST handle, void* buffer, uint32_t length, KVX_EVENT event) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  return StartAsync(inst, buffer, length, event, false);
}

int32_t WriteAsync(KVX_INST handle, const void* buffer, uint32_t length, KVX_EVENT event) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  return StartAsync(inst, const_cast<void*>(buffer), length, event, true);
}

}  // namespace posixio
