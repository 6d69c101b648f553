// Shared pieces of the kvx subcommands: failures that end a command with a
// one-line reason, the library session, path conversion, provider choice,
// CRC-32, summaries (text or one JSON object) and clocks.
#ifndef KVX_TOOL_COMMON_H
#define KVX_TOOL_COMMON_H

#include <korvex.h>
#include <korvex_event.h>
#include <korvex_plugins.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kvxtool {

// Ends a subcommand: main prints "kvx <command>: <what>" on standard error and
// exits with status 1. The text names the file and what failed, and ends with
// the system's or the provider's reason where there is one.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& what) : std::runtime_error(what) {}
};

// A command line that asks for what cannot be done (more frames than the file
// holds): as Failure, with exit status 2.
class UsageError : public Failure {
 public:
  explicit UsageError(const std::string& what) : Failure(what) {}
};

// "printf"-style helper for Failure texts, of any length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "what: reason", or what alone when reason is empty.
std::string WithReason(const std::string& what, const std::string& reason);

// Checks an option's text as a whole number in [min, max] (decimal digits
// only: no sign, no fraction), naming the text when it is not.
CLI::Validator WholeNumber(uint64_t min, uint64_t max);

// kvx's synchronous IO provider: a copy of posixio's record registered under
// this id, with ReadAsync and WriteAsync taken out. The library makes a ring
// asynchronous whenever its IO provider offers them, and posixio always does;
// rings of --sync are opened with this id, so that the ring's thread reads
// and writes one request at a time with Read and Write. The id is posixio's
// with its first word 0x6b76f001 (instead of 0x6b760001).
extern const ProviderId kSyncPosixioId;

// KVX_Initialize for the lifetime of the object, KVX_Shutdown after it. In
// between, the synchronous copy of posixio (kSyncPosixioId) is registered
// when posixio is; it is unregistered before the shutdown unloads posixio.
class LibrarySession {
 public:
  LibrarySession();
  ~LibrarySession();
  LibrarySession(const LibrarySession&) = delete;
  LibrarySession& operator=(const LibrarySession&) = delete;

 private:
  IoProvider syncIo_{};
  bool syncRegistered_ = false;
};

// The library's paths are wide strings; the command line's are in the locale's
// multibyte encoding (UTF-8).
std::wstring Widen(const std::string& text);

// The four providers a command opens its files with.
struct Providers {
  ProviderId format;
  ProviderId io;
  ProviderId mem;
  ProviderId com;
};

// The reference plug-ins' kxf format, POSIX IO, aligned MEM and queue COM;
// with `sync`, the IO provider is the synchronous copy of posixio
// (kSyncPosixioId).
Providers DefaultProviders(bool sync = false);

// Fails, naming the file, when one of the providers is not registered (its
// plug-in module is missing beside the library).
void RequireProviders(const Providers& providers, const std::string& file);

// The objects of kvx gen and kvx record: random bytes that depend only on
// seed, frame and stream (their CRC-32 goes into the user word).
void FillObject(uint8_t* data, uint32_t length, uint64_t seed, uint32_t frame, uint32_t stream);

// zlib's CRC-32 of a buffer.
uint32_t Crc32(const void* data, size_t length);

// Seconds on a steady clock.
double Now();

// A manual-reset event for request completion, closed with the object.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  KVX_EVENT get() const { return event_; }
  bool signalled() const { return kvx_event_wait(event_, 0) == 1; }
  void reset() { kvx_event_reset(event_); }

 private:
  KVX_EVENT event_;
};

// An open handle (file or ring), closed with the object.
class Handle {
 public:
  Handle() = default;
  explicit Handle(KVX_HANDLE handle) : handle_(handle) {}
  ~Handle() { close(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, 0);
    }
    return *this;
  }
  KVX_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }
  // KVX_Close's result; 0 when nothing was open.
  int32_t close();

 private:
  KVX_HANDLE handle_ = 0;
};

// Text of a result code of the library.
const char* ResultText(int32_t code);

// The summary a command prints at its end: as aligned "key: value" lines, or
// with --json as one JSON object on one line.
class Summary {
 public:
  void add(const std::string& key, const std::string& value);
  void add(const std::string& key, const char* value) { add(key, std::string(value)); }
  void add(const std::string& key, uint64_t value);
  void add(const std::string& key, int64_t value);
  void add(const std::string& key, int value) { add(key, static_cast<int64_t>(value)); }
  void add(const std::string& key, uint32_t value) { add(key, static_cast<uint64_t>(value)); }
  void add(const std::string& key, double value);
  void add(const std::string& key, bool value);
  // A JSON value given as its text (an array or object built by the caller);
  // in text mode shown as it stands.
  void addRaw(const std::string& key, const std::string& json, const std::string& text);
  void print(bool json) const;

 private:
  struct Item {
    std::string key;
    std::string json;
    std::string text;
  };
  std::vector<Item> items_;
};

// A JSON string literal, quoted and escaped.
std::string JsonString(const std::string& text);

// Throughput text: bytes per second as "1.23 GiB/s".
std::string Rate(double bytes, double seconds);

// Adds throughput_bytes_per_second (a number in both forms of the summary)
// and throughput (the same as text, "1.23 GiB/s").
void AddThroughput(Summary& summary, double bytes, double seconds);

}  // namespace kvxtool

namespace kvxtool {

// ---------------------------------------------------------------------------
// Consumer side of a reading ring
// ---------------------------------------------------------------------------

// One buffer taken from a reading ring; its bytes are data[0], then data[1]
// when the buffer wraps around the ring's end.
struct TakenBuffer {
  int stream = 0;
  BufferDesc desc{};
  const uint8_t* data[2] = {nullptr, nullptr};
  uint32_t length[2] = {0, 0};
};

// CRC-32 of a taken buffer's bytes (both pieces).
uint32_t Crc32(const TakenBuffer& buffer);

// Takes the buffers of a reading ring frame by frame, as a player does: one
// buffer of every stream in use, through the COM operations of RingInfo, and
// waits with queuecom's wait operation (polling when the COM provider has
// none). Used from one consumer thread.
class RingReader {
 public:
  // streams: the streams that hold one object in every frame. finished:
  // returns true once no more buffers will be added (the request ended).
  RingReader(const RingInfo& info, const ComProvider* com, std::vector<int> streams);

  // Fills frame with the next frame's buffers. Returns 1 when a frame was
  // taken, 0 when the request ended with nothing more queued, -1 when it
  // ended in the middle of a frame (frame then holds what was taken).
  // finished is asked while no buffer is there.
  template <typename Finished>
  int next(std::vector<TakenBuffer>& frame, Finished&& finished);
  // Gives the buffers of the last frame back, oldest first.
  void release(const std::vector<TakenBuffer>& frame);
  // Share of the ring the COM instances hold, in percent.
  uint32_t fillPercent() const;

  const std::vector<int>& streams() const { return streams_; }

 private:
  // 1: a buffer is queued on the stream; 0: none within timeoutMs.
  bool waitFor(int stream, uint32_t timeoutMs);
  void take(int stream, TakenBuffer& out);

  RingInfo info_;
  KVX_QUEUECOM_WAITPROC wait_;
  std::vector<int> streams_;
};

template <typename Finished>
int RingReader::next(std::vector<TakenBuffer>& frame, Finished&& finished) {
  frame.clear();
  for (int stream : streams_) {
    for (;;) {
      if (waitFor(stream, 2)) break;
      if (finished()) {
        // The request has ended: whatever it added is queued by now.
        if (waitFor(stream, 0)) break;
        return frame.empty() ? 0 : -1;
      }
    }
    frame.emplace_back();
    take(stream, frame.back());
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Producer side of a writing ring
// ---------------------------------------------------------------------------

// Places objects into the ring memory of a writing ring, one after another
// and wrapping at its end, and queues them with AddBuffer; waits for the
// write worker to release buffers when the ring is full. Used from one
// producer thread.
class RingWriter {
 public:
  RingWriter(const std::string& file, const RingInfo& info, const ComProvider* com,
             uint32_t streamCount);
  // Empties the COM instances and tells the worker where the data starts;
  // call before KVX_WriteRing.
  void start();
  // Copies length bytes into the ring and queues them as the next buffer of
  // stream; with data null the ring's bytes are queued as they stand (a
  // producer that writes in place, at head()). failed is asked while the ring is full (a write
  // failure ends the wait). Fails when the object cannot fit into the ring at all.
  template <typename Failed>
  void put(int stream, const void* data, uint32_t length, uint32_t tag, uint32_t user,
           Failed&& failed);
  // Waits until the worker has released every queued buffer, or failed says so.
  template <typename Failed>
  void drain(Failed&& failed);
  uint32_t fillPercent();
  // Ring memory where the next object will be placed.
  uint8_t* head() const { return static_cast<uint8_t*>(info_.ringAddress) + head_; }

 private:
  struct Region {
    int stream;
    uint32_t seq;  // index of the buffer among its stream's buffers
    uint32_t offset;
    uint32_t length;
  };
  // Forgets the regions the worker has released; returns the bytes still held.
  uint32_t retire();
  // Waits a little for the oldest held region to be released.
  void waitOldest();
  void queue(int stream, const void* data, uint32_t length, uint32_t tag, uint32_t user);

  std::string file_;
  RingInfo info_;
  const ComProvider* com_;
  KVX_QUEUECOM_WAITPROC wait_;
  uint32_t streamCount_;
  uint32_t head_ = 0;            // ring offset of the next byte to place
  std::vector<Region> regions_;  // placed and not known to be released, oldest first
  size_t regionsFront_ = 0;
  std::vector<uint32_t> added_;  // buffers queued per stream
};

template <typename Failed>
void RingWriter::put(int stream, const void* data, uint32_t length, uint32_t tag, uint32_t user,
                     Failed&& failed) {
  if (length >= info_.ringSize) {
    throw Failure(Format("%s: an object of %u bytes does not fit into a ring of %u bytes",
                         file_.c_str(), length, info_.ringSize));
  }
  // Keep one byte free so that a full ring is never mistaken for an empty one.
  while (retire() + length >= info_.ringSize) {
    if (failed()) return;
    waitOldest();
  }
  queue(stream, data, length, tag, user);
}

template <typename Failed>
void RingWriter::drain(Failed&& failed) {
  while (retire() != 0) {
    if (failed()) return;
    waitOldest();
  }
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

// Which FORMAT provider a command reads a file with.
enum class FormatChoice {
  kKxf,   // kxf only: any other file is refused
  kAuto,  // MP4/QuickTime (isomedia) or kxf by the header, and raw for a file
          // no FORMAT provider recognises
  kRaw,   // raw, as the user asked (--format raw)
};

// What KVX_Open tells about a file, with the format it opened with.
struct FileFacts {
  std::string formatName;  // "kxf", "isomedia" or "raw"
  ProviderId formatId{};
  RingInfo info{};
  uint32_t frames = 0;
  uint32_t objects = 0;
};

// Opens the file plainly with the chosen format and closes it again. Fails
// naming the file when it is not a regular readable file, and when it is a
// damaged kxf file (it starts with the kxf magic) or, with kAuto, a damaged
// MP4 or QuickTime file (it starts with one of their boxes), with the
// provider's reason ("index CRC mismatch", "stsz: ..."); such a file is never
// read as raw.
FileFacts ExamineFile(const std::string& file, FormatChoice choice);
// kxf only, or kAuto when rawAllowed.
FileFacts ExamineFile(const std::string& file, bool rawAllowed);

// Adds --format kxf|raw|auto to a subcommand.
void AddFormatOption(CLI::App* sub, FormatChoice& choice);

// The streams that hold objects, when every frame holds one object of each;
// fails naming the file otherwise.
std::vector<int> RegularStreams(const std::string& file, const FileFacts& facts);

// The COM provider record the library holds for the default providers.
const ComProvider* DefaultComProvider();

// Fails naming the file when the path does not exist, cannot be read or is
// not a regular file (RequireRegularFile).
void RequireReadable(const std::string& file);

// The system's or the library's reason for a failure of a ring or an open on
// file: what the library and the plug-ins logged about it, else the ring's
// last error as text; empty when neither says anything.
std::string RingReason(const std::string& file, int32_t lastError);

}  // namespace kvxtool

#endif  // KVX_TOOL_COMMON_H
