// korvex.hpp - a small header-only C++ layer over korvex.h for hosts.
//
// korvex::Library starts the library for its lifetime, korvex::Handle closes
// a handle, korvex::Event owns a completion event, and korvex::ReadRing opens
// a read ring and yields the buffers of its requests one by one, giving each
// back to the ring when the next is taken. Failures throw korvex::Error with
// the library's result code and its text (KVX_ErrorText). Nothing here adds
// state to the library: every object is a thin owner of what the C interface
// hands out, and each object is used by one host thread at a time.
#ifndef KORVEX_HPP
#define KORVEX_HPP

#include <korvex.h>
#include <korvex_event.h>
#include <korvex_plugins.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvex {

// A failed call: code() is the library's result code (KVX_ERR_*, or
// KVX_ERR_FAILED for an open call that returned no handle).
class Error : public std::runtime_error {
 public:
  Error(const std::string& what, int32_t code)
      : std::runtime_error(what + ": " + KVX_ErrorText(code)), code_(code) {}
  int32_t code() const noexcept { return code_; }

 private:
  int32_t code_;
};

// Throws Error for a negative result; returns the result otherwise.
inline int32_t Check(int32_t result, const char* what) {
  if (result < 0) throw Error(what, result);
  return result;
}

// The library's paths are wide strings; a host's are in the locale's
// multibyte encoding (UTF-8 once setlocale(LC_CTYPE, "") ran).
inline std::wstring Widen(const std::string& text) {
  std::wstring out(text.size() + 1, L'\0');
  const size_t n = std::mbstowcs(out.data(), text.c_str(), out.size());
  if (n == static_cast<size_t>(-1)) throw Error("path '" + text + "' is not text", KVX_ERR_RANGE);
  out.resize(n);
  return out;
}

// KVX_Initialize for the lifetime of the object and KVX_Shutdown after it:
// the plug-in modules are loaded while one exists.
class Library {
 public:
  Library() { KVX_Initialize(); }
  ~Library() { KVX_Shutdown(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The running library's version, as KVX_VERSION_NUMBER encodes it.
  static uint32_t Version() { return KVX_GetVersion(); }
};

// Owns a handle of an open call; KVX_Close at destruction. Movable.
class Handle {
 public:
  Handle() = default;
  explicit Handle(KVX_HANDLE handle) : handle_(handle) {}
  ~Handle() { Close(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  KVX_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }
  // Closes the handle now; the result of KVX_Close, 0 when none was held.
  int32_t Close() { return handle_ != 0 ? KVX_Close(std::exchange(handle_, 0)) : KVX_OK; }

 private:
  KVX_HANDLE handle_ = 0;
};

// A manual-reset completion event (korvex_event.h), closed at destruction.
class Event {
 public:
  Event() : event_(kvx_event_create()) {
    if (event_ == 0) throw Error("no event", KVX_ERR_FAILED);
  }
  ~Event() { kvx_event_close(event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  KVX_EVENT get() const { return event_; }
  void Reset() { kvx_event_reset(event_); }
  // True once the event is signalled, false after timeoutMs.
  bool Wait(uint32_t timeoutMs = KVX_WAIT_INFINITE) const {
    return kvx_event_wait(event_, timeoutMs) == 1;
  }

 private:
  KVX_EVENT event_;
};

// The four providers of an open call.
struct Providers {
  ProviderId format = KVX_ID_KXF;
  ProviderId io = KVX_ID_POSIXIO;
  ProviderId mem = KVX_ID_HEAPMEM;
  ProviderId com = KVX_ID_QUEUECOM;
};

// One buffer of ring memory handed to the consumer: `stream` of the object,
// its bytes in `first` and, where they run past the ring's end, on in
// `second` (from the ring's start). Valid until the next ReadRing::Next.
struct Buffer {
  uint32_t stream = 0;
  BufferDesc desc{};
  std::span<const uint8_t> first;
  std::span<const uint8_t> second;
  size_t size() const { return first.size() + second.size(); }
};

// A read ring (without the no-wrap extension) and its consumer. Read posts a
// request; Next then yields its buffers as the worker delivers them, each
// stream's in order, taking turns between streams, and gives each buffer
// back to the ring when the next one is taken (or the request is finished).
class ReadRing {
 public:
  ReadRing(const std::wstring& path, uint32_t ringSize, const Providers& providers = {},
           const RingOptions* options = nullptr) {
    handle_ = Handle(KVX_OpenRing(path.c_str(), KVX_RD, ringSize, providers.format, providers.io,
                                  providers.mem, providers.com, &info_, options));
    if (!handle_) throw Error("does not open as a read ring", KVX_ERR_FAILED);
    ProviderSet set{};
    if (KVX_GetProvider(providers.format, providers.io, providers.mem, providers.com, &set, 0) ==
        KVX_OK)
      wait_ = KVX_QueueComWaitOf(set.com);
  }
  ~ReadRing() { ReleaseHeld(); }
  ReadRing(const ReadRing&) = delete;
  ReadRing& operator=(const ReadRing&) = delete;

  const RingInfo& info() const { return info_; }
  KVX_HANDLE handle() const { return handle_.get(); }

  // Posts a request of `count` frames; the buffers of the previous one must
  // all have been taken (posting resets the COM instances).
  void Read(const void* request, uint32_t count) {
    ReleaseHeld();
    done_.Reset();
    ended_ = false;
    Check(KVX_ReadRing(handle_.get(), request, count, done_.get()), "KVX_ReadRing");
  }

  // The next buffer of the request, or false once the request has ended and
  // every buffer was taken. A ring's failure (KVX_GetRingLastError) throws.
  bool Next(Buffer& out) {
    ReleaseHeld();
    if (info_.streamCount == 0) {  // nothing to deliver: only the end to wait for
      done_.Wait();
      Check(KVX_GetRingLastError(handle_.get()), "ring");
      return false;
    }
    for (;;) {
      // A test of every stream, starting behind the one served last.
      for (uint32_t k = 0; k < info_.streamCount; ++k) {
        const uint32_t s = (next_ + k) % info_.streamCount;
        BufferDesc b;
        if (info_.getBuffer(info_.comInstance[s], 0, &b) != 0) continue;
        next_ = (s + 1) % info_.streamCount;
        held_ = static_cast<int32_t>(s);
        Fill(out, s, b);
        return true;
      }
      if (ended_) {
        Check(KVX_GetRingLastError(handle_.get()), "ring");
        return false;
      }
      // Nothing queued: wait a little on one stream, then look at the
      // request's end. A request that has ended is tested once more, since
      // the worker queues a frame's buffers before it signals the end.
      if (done_.Wait(0)) {
        ended_ = true;
        continue;
      }
      const KVX_INST com = info_.comInstance[next_];
      if (wait_ == nullptr || com == 0 || wait_(com, KVX_QUEUECOM_WAIT_AT_LEAST, 1, kPollMs) < 0) {
        done_.Wait(kPollMs);  // no wait operation for this stream: poll
      }
      next_ = (next_ + 1) % info_.streamCount;
    }
  }

 private:
  static constexpr uint32_t kPollMs = 10;

  void Fill(Buffer& out, uint32_t stream, const BufferDesc& b) const {
    const auto* ring = static_cast<const uint8_t*>(info_.ringAddress);
    const uint32_t head =
        b.length <= info_.ringSize - b.ringOffset ? b.length : info_.ringSize - b.ringOffset;
    out.stream = stream;
    out.desc = b;
    out.first = {ring + b.ringOffset, head};
    out.second = {ring, b.length - head};
  }

  void ReleaseHeld() {
    if (held_ >= 0) info_.releaseBuffer(info_.comInstance[held_]);
    held_ = -1;
  }

  // The event outlives the ring: the ring's close ends the worker that
  // signals it.
  Event done_;
  Handle handle_;
  RingInfo info_{};
  KVX_QUEUECOM_WAITPROC wait_ = nullptr;
  int32_t held_ = -1;   // stream of the buffer the consumer holds, -1: none
  uint32_t next_ = 0;   // stream tested first by the next Next
  bool ended_ = false;  // the request's event was seen signalled
};

}  // namespace korvex

#endif  // KORVEX_HPP
