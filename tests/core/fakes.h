// fakes.h - small counted providers for the core tests: an in-memory IO
// provider over named files that enforces its boundaries, a FORMAT provider
// that describes a configurable object list over it, and a pellax sink that
// collects the library's messages. Every call is counted; failures are
// injected through the fields of Fakes().
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "korvex.h"
#include "pellax.h"
#include "support/log_capture.h"
#include "support/position.h"

namespace corefake {

// Identifiers of the fake providers; nothing else registers them.
inline ProviderId MakeId(uint32_t n) {
  ProviderId id{};
  // The number lands in data1 and again, cut to one byte, in the last byte of data4. For n = 3
  // that gives 0xC0DE0003 and 3; above 255 only data1 still tells two ids apart.
  id.data1 = 0xC0DE0000u + n;
  id.data2 = 0x5eed;
  id.data4[7] = static_cast<uint8_t>(n);
  return id;
}
inline const ProviderId kIo = MakeId(1);          // all operations
inline const ProviderId kIoNoReopen = MakeId(2);  // without Reopen and file management
inline const ProviderId kFormat = MakeId(3);      // all operations
inline const ProviderId kFormatBare =
    MakeId(4);  // without Reopen, PutObjectsDone, Release, file ops
inline const ProviderId kFormatOther = MakeId(5);     // all operations, another record
inline const ProviderId kFormatFullName = MakeId(6);  // a name that fills its field, no NUL
inline const ProviderId kNobody = MakeId(99);         // never registered
inline const ProviderId kZero{};

// The byte at position p of every fake file.
inline uint8_t ByteAt(int64_t p) { return static_cast<uint8_t>((p * 7 + (p >> 8)) & 0xFF); }

// One open of a fake file. The position belongs to the instance, but the bytes live in
// State::files under the path, so two instances of one path read and write the same contents.
struct IoInst {
  std::wstring path;
  int64_t position = 0;
  bool closed = false;
};

// Records what the library passed to the format open. The fakes never call through the adaptor; it
// is kept for tests to compare.
struct FormatInst {
  std::wstring path;
  uint32_t flags = 0;
  const IoProvider* adaptor = nullptr;
  KVX_INST adaptorInstance = 0;
  bool closed = false;
  bool released = false;
};

// Counters and injections, shared by every instance.
struct State {
  // Held around the file map, the object list and additions to the instance lists. The counters
  // are atomic because the fakes raise them without it.
  std::mutex mutex;
  // Contents outlive a close and even a delete call, so a later open of the same path sees earlier
  // writes until Reset.
  std::map<std::wstring, std::vector<uint8_t>> files;  // contents; created on demand
  // Applies when a path is first opened. Changing it later does not resize a file already in the
  // map.
  uint32_t fileSize = 65536;                           // size of a file created by an open

  // IO
  std::atomic<int> ioOpen{0}, ioClose{0}, ioRead{0}, ioWrite{0}, ioSeek{0}, ioGetPosition{0},
      ioGetInfo{0}, ioReopen{0}, ioDelete{0}, ioRename{0}, ioAttributes{0};
  // A misaligned transfer is counted but not refused, so it shows up here and not in the library's
  // result.
  std::atomic<int> boundaryViolations{0};
  std::atomic<int> ioOpenCalls{0};  // every Open call, failed ones included
  bool failIoOpen = false, failIoRead = false, failIoWrite = false, failIoReopen = false;
  int32_t renameResult = 0;
  // Used as divisors, so they must not be 0. The value 1 accepts every position, length and
  // address.
  uint32_t memBoundary = 1, ioBoundary = 1;
  uint32_t lastIoOption = 0, lastReopenIoOption = 0, lastOpenFlags = 0;
  // -1 stands for no seek since Reset, because 0 is a real target.
  int64_t lastSeek = -1;
  uint32_t lastReadLength = 0;
  int64_t lastReadPosition = -1;
  const void* lastReadTarget = nullptr;
  // Owned by this list: a close only marks an instance, and Reset frees it. The raw pointers
  // double as the handles given to the library.
  std::vector<IoInst*> ioInstances;  // every instance ever opened, for the tests to look at

  // FORMAT
  std::atomic<int> fmtOpen{0}, fmtClose{0}, fmtGetObjects{0}, fmtPutObjects{0},
      fmtPutObjectsDone{0}, fmtGetInfo{0}, fmtReopen{0}, fmtRelease{0}, fmtDelete{0}, fmtRename{0};
  std::atomic<int> fmtOpenCalls{0};  // every Open call, failed ones included
  bool failFormatOpen = false, failGetObjects = false, failFormatReopen = false;
  uint32_t streamCount = 1;
  uint32_t lastFormatFlags = 0, lastReopenFormatOption = 0, lastFormatOption = 0;
  std::vector<ObjectEntry> objects;  // filled by GetObjects; terminator added unless unterminated
  bool unterminated = false;         // fill all 40 entries, no terminator
  ObjectEntry lastPut{};
  int64_t positionAtPut = -1;  // the adaptor's position reported by PutObjects' list
  std::vector<FormatInst*> formatInstances;

  // Frees every instance, so the library must hold none at this point; that is why the fixture
  // flushes the cache first. An instance closed after a Reset would be used after its deletion and
  // would also turn OpenIo() to -1.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    files.clear();
    fileSize = 65536;
    // The loop goes over addresses because atomics cannot be copied. A new counter has to be added
    // here, or its count carries over into the next test.
    for (auto* c : {&ioOpen,
                    &ioClose,
                    &ioRead,
                    &ioWrite,
                    &ioSeek,
                    &ioGetPosition,
                    &ioGetInfo,
                    &ioReopen,
                    &ioDelete,
                    &ioRename,
                    &ioAttributes,
                    &boundaryViolations,
                    &fmtOpen,
                    &fmtClose,
                    &fmtGetObjects,
                    &fmtPutObjects,
                    &fmtPutObjectsDone,
                    &fmtGetInfo,
                    &fmtReopen,
                    &fmtRelease,
                    &fmtDelete,
                    &fmtRename,
                    &ioOpenCalls,
                    &fmtOpenCalls})
      c->store(0);
    failIoOpen = failIoRead = failIoWrite = failIoReopen = false;
    failFormatOpen = failGetObjects = failFormatReopen = false;
    renameResult = 0;
    memBoundary = ioBoundary = 1;
    lastIoOption = lastReopenIoOption = lastOpenFlags = 0;
    lastSeek = -1;
    lastReadLength = 0;
    lastReadPosition = -1;
    lastReadTarget = nullptr;
    streamCount = 1;
    lastFormatFlags = lastReopenFormatOption = lastFormatOption = 0;
    objects.clear();
    unterminated = false;
    lastPut = ObjectEntry{};
    positionAtPut = -1;
    for (IoInst* i : ioInstances) delete i;
    for (FormatInst* f : formatInstances) delete f;
    ioInstances.clear();
    formatInstances.clear();
  }
  // Instances now open. This balances because ioOpen counts successful opens only; failed ones
  // appear just in ioOpenCalls.
  int OpenIo() const { return ioOpen - ioClose; }
  int OpenFormat() const { return fmtOpen - fmtClose; }
};

// Never destroyed: providers may still be called from the library's unload
// stop at exit.
inline State& Fakes() {
  static State* state = new State;
  return *state;
}

// --- IO -------------------------------------------------------------------

inline IoInst* Io(KVX_INST inst) { return reinterpret_cast<IoInst*>(inst); }

inline KVX_INST FakeIoOpen(const wchar_t* path, uint32_t flags, uint32_t ioOption) {
  State& s = Fakes();
  s.ioOpenCalls++;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lastIoOption = ioOption;
  s.lastOpenFlags = flags;
  // The option and flags are already recorded, but an injected failure creates neither file nor
  // instance, and 0 is the handle that means failure.
  if (s.failIoOpen) return 0;
  s.ioOpen++;
  auto it = s.files.find(path);
  // An unknown path is created whatever the flags say, so an open fails only by injection.
  if (it == s.files.end()) {
    std::vector<uint8_t> data(s.fileSize);
    // The pattern depends on the position, so data read from a wrong offset is noticeable. The p
    // >> 8 term shifts each 256-byte block: byte 0 is 0, while byte 256 is (1792 + 1) & 0xFF = 1.
    for (uint32_t i = 0; i < s.fileSize; ++i) data[i] = ByteAt(i);
    s.files[path] = std::move(data);
  }
  auto* inst = new IoInst{path};
  s.ioInstances.push_back(inst);
  return reinterpret_cast<KVX_INST>(inst);
}
// Only marks the instance, which stays readable for the tests until Reset.
inline int32_t FakeIoClose(KVX_INST inst) {
  Fakes().ioClose++;
  Io(inst)->closed = true;
  return 0;
}
inline bool Aligned(const void* p, uint32_t m) { return reinterpret_cast<uintptr_t>(p) % m == 0; }
inline int32_t FakeIoRead(KVX_INST inst, void* buffer, uint32_t length) {
  State& s = Fakes();
  s.ioRead++;
  std::lock_guard<std::mutex> lock(s.mutex);
  IoInst* io = Io(inst);
  // Recorded before the checks below, so a read that is made to fail still leaves its arguments
  // here.
  s.lastReadLength = length;
  s.lastReadPosition = io->position;
  s.lastReadTarget = buffer;
  // Position, length and buffer address are judged together, one violation at most per call. With
  // ioBoundary 2048, a read of 1000 bytes at position 2048 counts one because of its length.
  if (io->position % s.ioBoundary != 0 || length % s.ioBoundary != 0 ||
      !Aligned(buffer, s.memBoundary))
    s.boundaryViolations++;
  // A failed read leaves both the buffer and the position as they were.
  if (s.failIoRead) return -1;
  std::vector<uint8_t>& data = s.files[io->path];
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint32_t i = 0; i < length; ++i) {
    const int64_t p = io->position + i;
    // Bytes past the end read as zero and the call still succeeds. In a 65536-byte file, 16 bytes
    // from position 65530 are 6 file bytes and 10 zeros, and the position moves to 65546.
    out[i] = p < static_cast<int64_t>(data.size()) ? data[static_cast<size_t>(p)] : 0;
  }
  io->position += length;
  return 0;
}
inline int32_t FakeIoWrite(KVX_INST inst, const void* buffer, uint32_t length) {
  State& s = Fakes();
  s.ioWrite++;
  std::lock_guard<std::mutex> lock(s.mutex);
  IoInst* io = Io(inst);
  if (io->position % s.ioBoundary != 0 || length % s.ioBoundary != 0 ||
      !Aligned(buffer, s.memBoundary))
    s.boundaryViolations++;
  if (s.failIoWrite) return -1;
  std::vector<uint8_t>& data = s.files[io->path];
  const size_t end = static_cast<size_t>(io->position) + length;
  // Must come before the copy, since growing may move the storage. A gap left by a seek past the
  // end becomes zeros: 16 bytes written at 70000 to a 65536-byte file make it 70016 bytes long,
  // with zeros from 65536 to 69999.
  if (data.size() < end) data.resize(end);
  std::memcpy(data.data() + static_cast<size_t>(io->position), buffer, length);
  io->position += length;
  return 0;
}
// Any position is accepted without a look at the file size; the next read or write deals with one
// past the end.
inline int32_t FakeIoSeek(KVX_INST inst, uint32_t low, int32_t high) {
  Fakes().ioSeek++;
  const int64_t p = kvxtest::JoinPosition(low, high);
  Io(inst)->position = p;
  Fakes().lastSeek = p;
  return 0;
}
inline int32_t FakeIoGetPosition(KVX_INST inst, uint32_t* low, int32_t* high) {
  Fakes().ioGetPosition++;
  const int64_t p = Io(inst)->position;
  *low = static_cast<uint32_t>(p);
  *high = kvxtest::PositionHigh(p);
  return 0;
}
inline int32_t FakeIoGetInfo(KVX_INST inst, IoInfo* info) {
  State& s = Fakes();
  s.ioGetInfo++;
  std::lock_guard<std::mutex> lock(s.mutex);
  std::memset(info, 0, sizeof(*info));
  info->memBoundary = s.memBoundary;
  info->ioBoundary = s.ioBoundary;
  info->optReadSize = 65536;
  // The current size, so growth through FakeIoWrite is included.
  info->fileSize = static_cast<int64_t>(s.files[Io(inst)->path].size());
  return 0;
}
// Neither the instance nor its position changes; the effect is the count, the recorded option and
// the injected result.
inline int32_t FakeIoReopen(KVX_INST, uint32_t ioOption) {
  Fakes().ioReopen++;
  Fakes().lastReopenIoOption = ioOption;
  return Fakes().failIoReopen ? -1 : 0;
}
// Counts the call only; the contents stay in State::files.
inline int32_t FakeIoDelete(const wchar_t*) {
  Fakes().ioDelete++;
  return 0;
}
inline int32_t FakeIoRename(const wchar_t*, const wchar_t*) {
  Fakes().ioRename++;
  return Fakes().renameResult;
}
inline int32_t FakeIoAttributes(const wchar_t*, uint32_t attributes) {
  Fakes().ioAttributes++;
  // The result is derived from the argument, which proves that both passed through the library:
  // 0x20 in gives 0x21 back.
  return static_cast<int32_t>(attributes + 1);
}

// --- FORMAT -----------------------------------------------------------------

inline FormatInst* Fmt(KVX_INST inst) { return reinterpret_cast<FormatInst*>(inst); }

inline KVX_INST FakeFormatOpen(const wchar_t* path, uint32_t flags, const IoProvider* adaptor,
                               KVX_INST adaptorInstance, uint32_t formatOption) {
  State& s = Fakes();
  s.fmtOpenCalls++;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lastFormatFlags = flags;
  s.lastFormatOption = formatOption;
  // The flags and option above are recorded even for a failed open. By now the library has opened
  // the IO instance, which it has to close again; OpenIo() shows whether it did.
  if (s.failFormatOpen) return 0;
  s.fmtOpen++;
  // Aggregate initialisation: the values must follow the order of FormatInst's fields.
  auto* inst = new FormatInst{path, flags, adaptor, adaptorInstance};
  s.formatInstances.push_back(inst);
  return reinterpret_cast<KVX_INST>(inst);
}
inline int32_t FakeFormatClose(KVX_INST inst) {
  Fakes().fmtClose++;
  Fmt(inst)->closed = true;
  return 0;
}
// The request is ignored, so every call delivers the same configured list.
inline int32_t FakeGetObjects(KVX_INST, const void*, uint32_t, ObjectEntry* objects) {
  State& s = Fakes();
  s.fmtGetObjects++;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.failGetObjects) return -1;
  if (s.unterminated) {
    for (uint32_t i = 0; i < KVX_OBJECT_LIST; ++i) {
      // Repeats the configured objects in turn: with three of them, entry 4 is objects[4 % 3], the
      // second one.
      objects[i] = s.objects.empty() ? ObjectEntry{} : s.objects[i % s.objects.size()];
      // A stream of -1 would end the list early, so a configured one is overwritten.
      objects[i].stream = 0;
    }
    return 0;
  }
  size_t n = 0;
  // Stops one short of the list size to leave room for the terminator: of 40 slots, at most 39
  // hold objects.
  for (; n < s.objects.size() && n < KVX_OBJECT_LIST - 1; ++n) objects[n] = s.objects[n];
  objects[n] = ObjectEntry{};
  objects[n].stream = -1;
  return 0;
}
inline int32_t FakePutObjects(KVX_INST, const void*, uint32_t, const ObjectEntry* objects,
                              const void*, uint32_t, uint32_t) {
  State& s = Fakes();
  s.fmtPutObjects++;
  // Only the first entry is looked at, so the caller's list must hold at least one.
  s.lastPut = objects[0];
  s.positionAtPut = kvxtest::JoinPosition(objects[0].positionLow, objects[0].positionHigh);
  return 0;
}
inline int32_t FakePutObjectsDone(KVX_INST, const void*, uint32_t, const ObjectEntry*, const void*,
                                  uint32_t, uint32_t) {
  Fakes().fmtPutObjectsDone++;
  return 0;
}
inline int32_t FakeFormatGetInfo(KVX_INST, FormatInfo* info) {
  Fakes().fmtGetInfo++;
  std::memset(info, 0, sizeof(*info));
  info->word0 = 0x1111;
  info->word1 = 0x2222;
  info->objectSize = 4096;
  info->streamCount = Fakes().streamCount;
  // Filled for all streams, also those past streamCount; entry 2 holds 0x102.
  for (uint32_t i = 0; i < KVX_MAX_STREAMS; ++i) info->streamWords[i] = 0x100 + i;
  return 0;
}
inline int32_t FakeFormatReopen(KVX_INST, uint32_t formatOption) {
  Fakes().fmtReopen++;
  Fakes().lastReopenFormatOption = formatOption;
  return Fakes().failFormatReopen ? -1 : 0;
}
// Separate from closing: it neither sets closed nor changes OpenFormat().
inline int32_t FakeFormatRelease(KVX_INST inst) {
  Fakes().fmtRelease++;
  Fmt(inst)->released = true;
  return 0;
}
inline int32_t FakeFormatDelete(const wchar_t*) {
  Fakes().fmtDelete++;
  return 0;
}
inline int32_t FakeFormatRename(const wchar_t*, const wchar_t*) {
  Fakes().fmtRename++;
  return 0;
}

inline void SetName(wchar_t* field, const wchar_t* name) {
  // Never writes the last element, so the name is terminated only because the records passed in
  // start out zeroed.
  std::wcsncpy(field, name, KVX_PROVIDER_NAME_CHARS - 1);
}

// Registers the fake providers through the public service callback (once
// per process; the library's tables keep host registrations across stops).
inline void RegisterFakes() {
  static bool done = false;
  if (done) return;
  done = true;
  KVX_SERVICEPROC service = KVX_GetServiceProc();
  IoProvider io{};
  io.id = kIo;
  SetName(io.name, L"fake-io");
  io.Open = FakeIoOpen;
  io.Close = FakeIoClose;
  io.Read = FakeIoRead;
  io.Write = FakeIoWrite;
  io.Seek = FakeIoSeek;
  io.GetPosition = FakeIoGetPosition;
  io.GetInfo = FakeIoGetInfo;
  io.Reopen = FakeIoReopen;
  io.DeleteFile = FakeIoDelete;
  io.RenameFile = FakeIoRename;
  io.GetFileAttributes = FakeIoAttributes;
  service(KVX_REG_IO, &io, 0, 0);
  // A copy of the full record with its optional operations nulled; the remaining ones are the same
  // functions and raise the same counters.
  IoProvider bare = io;
  bare.id = kIoNoReopen;
  SetName(bare.name, L"fake-io-bare");
  bare.Reopen = nullptr;
  bare.DeleteFile = nullptr;
  bare.RenameFile = nullptr;
  bare.GetFileAttributes = nullptr;
  service(KVX_REG_IO, &bare, 0, 0);

  FormatProvider fmt{};
  fmt.id = kFormat;
  SetName(fmt.name, L"fake-format");
  fmt.Open = FakeFormatOpen;
  fmt.Close = FakeFormatClose;
  fmt.GetObjects = FakeGetObjects;
  fmt.PutObjects = FakePutObjects;
  fmt.GetInfo = FakeFormatGetInfo;
  fmt.requestSize = 4;
  fmt.Reopen = FakeFormatReopen;
  fmt.DeleteFile = FakeFormatDelete;
  fmt.RenameFile = FakeFormatRename;
  fmt.Release = FakeFormatRelease;
  fmt.PutObjectsDone = FakePutObjectsDone;
  service(KVX_REG_FORMAT, &fmt, 0, 0);
  FormatProvider fbare = fmt;
  fbare.id = kFormatBare;
  SetName(fbare.name, L"fake-fmt-bare");
  fbare.Reopen = nullptr;
  fbare.PutObjectsDone = nullptr;
  fbare.Release = nullptr;
  fbare.DeleteFile = nullptr;
  fbare.RenameFile = nullptr;
  service(KVX_REG_FORMAT, &fbare, 0, 0);
  // Differs from kFormat only in id and name, so calls through either are counted together.
  FormatProvider other = fmt;
  other.id = kFormatOther;
  SetName(other.name, L"fake-fmt-other");
  service(KVX_REG_FORMAT, &other, 0, 0);
  // Copied from the bare record, so it lacks the optional operations too.
  FormatProvider full = fbare;
  full.id = kFormatFullName;
  // Fills every element with A, B and so on, leaving no terminator; a reader must stop at
  // KVX_PROVIDER_NAME_CHARS.
  for (size_t i = 0; i < KVX_PROVIDER_NAME_CHARS; ++i)
    full.name[i] = static_cast<wchar_t>(L'A' + i);
  service(KVX_REG_FORMAT, &full, 0, 0);
}

// --- Messages ---------------------------------------------------------------

using Message = kvxtest::LogMessage;

// The library's messages (module 2, up to level 10) from Install on.
class MessageLog : public kvxtest::LogCapture {
 public:
  // Never destroyed: the library still logs from its unload stop at exit.
  static MessageLog& Get() {
    static MessageLog* log = new MessageLog;
    return *log;
  }
  void Install() {
    Pellax_SetLevel(-1, 1);
    Pellax_SetLevel(2, 10);
    // Qualified because this method hides the base's; a plain Install() would call itself without
    // end.
    kvxtest::LogCapture::Install();
  }
  std::vector<Message> All() { return Snapshot(); }
};

}  // namespace corefake
