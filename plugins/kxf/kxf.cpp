/*
 * kxf.cpp - the kxf FORMAT provider: an indexed container of up to ten
 * streams (layout in README.md). Reading parses header and index at Open;
 * writing puts a provisional header at Open, collects the index from
 * PutObjects and writes index and final header at Close. A growing file's
 * writer also publishes a journal of the frames written while it records,
 * and its readers follow it. All file access goes through the adaptor record
 * given to Open, positioned by a seek before every access. An instance is
 * used by one thread at a time.
 */
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <string>

#include "korvex.h"
#include "korvex_plugins.h"
#include "kxf_layout.h"
#include "module_entry.h"
#include "pellax.h"

namespace {

using kxf::Header;
using kxf::Index;
using kxf::Object;

// Largest index a reader loads (its bytes and the parsed copy stay in memory).
constexpr uint64_t kMaxIndexBytes = sizeof(void*) == 4 ? (256u << 20) : (1ull << 30);
// Object size reported while writing, before any object is known.
constexpr uint32_t kWritingObjectSize = 4096;

// Growing files. Defaults of the writer's rhythm and journal, and of the
// reader's time-out; a reader looks at the header at most every kPollMs.
constexpr uint32_t kDefaultEveryFrames = 25;
constexpr uint32_t kDefaultEveryMs = 500;
constexpr uint32_t kDefaultJournalMiB = 4;
constexpr uint32_t kDefaultFollowTimeoutMs = 10000;
constexpr uint32_t kPollMs = 4;
// A header read while its writer rewrites it fails its CRC: Open reads again.
constexpr int kHeaderReadTries = 5;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

struct Instance {
  const IoProvider* io = nullptr;  // the adaptor record and its instance
  KVX_INST ioInst = 0;
  uint32_t flags = 0;
  bool writing = false;
  bool ringMode = false;  // opened for a ring: PutObjects numbers frames
  std::wstring path;      // for messages
  Header header;          // reading: as parsed; writing: as it will be written
  Index index;
  // Writing: streams the option announced, the highest stream written + 1,
  // the end of the furthest object and the bytes of all objects.
  uint32_t optionStreams = 0;
  uint32_t usedStreams = 0;
  uint64_t dataEnd = KVX_KXF_HEADER_SIZE;
  uint64_t dataBytes = 0;
  // Writing: the bytes the indexed objects cover, as [start, end) keyed by
  // start, touching spans merged (a recording keeps only a few).
  std::map<uint64_t, uint64_t> covered;
  bool failed = false;  // writing: an access failed, the file will be incomplete

  // Growing file, writing. The journal lies at [64, dataStart); entries
  // [0, publishedObjects) of it and the header's count publishedFrames are in
  // the file; frames below writtenFrames have all their data in the file
  // (publishedFrames <= writtenFrames <= frames indexed).
  bool growing = false;
  uint32_t everyFrames = 0;
  uint32_t everyMs = 0;
  uint64_t dataStart = KVX_KXF_HEADER_SIZE;  // first byte behind the journal
  uint32_t writtenFrames = 0;
  uint32_t publishedFrames = 0;
  uint32_t publishedObjects = 0;
  uint32_t journalCrc = 0;  // of entries [0, publishedObjects)
  uint64_t publishedBytes = 0;
  uint64_t lastPublishMs = 0;
  bool journalStopped = false;  // full or a write failed: nothing more is published

  // Growing file, reading: following is set while the header said "open for
  // writing" at the last look; index holds the frames published then, whose
  // entries have journalCrc (above) and count publishedObjects.
  bool following = false;
  uint32_t followTimeoutMs = kDefaultFollowTimeoutMs;
  uint64_t lastPollMs = 0;
  uint64_t lastArrivalMs = 0;  // when the frame count last grew
};

Instance* FromInst(KVX_INST inst) { return reinterpret_cast<Instance*>(inst); }

uint32_t FirstFrame(const void* request) {
  return request ? static_cast<const KvxFrameRequest*>(request)->firstFrame : 0;
}

int32_t SeekTo(Instance* inst, uint64_t position) {
  return inst->io->Seek(inst->ioInst, static_cast<uint32_t>(position),
                        static_cast<int32_t>(position >> 32));
}

int32_t ReadAt(Instance* inst, uint64_t position, void* buffer, uint32_t length) {
  if (int32_t r = SeekTo(inst, position)) return r;
  return inst->io->Read(inst->ioInst, buffer, length);
}

int32_t WriteAt(Instance* inst, uint64_t position, const void* buffer, uint32_t length) {
  if (int32_t r = SeekTo(inst, position)) return r;
  return inst->io->Write(inst->ioInst, buffer, length);
}

// Writing: true when [position, position + length) has no byte in common
// with an indexed object; then records it as covered.
bool Cover(Instance* inst, uint64_t position, uint32_t length) {
  const uint64_t end = position + length;
  auto next = inst->covered.upper_bound(position);
  if (next != inst->covered.end() && next->first < end) return false;
  if (next != inst->covered.begin()) {
    auto previous = std::prev(next);
    if (previous->second > position) return false;
    if (previous->second == position) {
      previous->second = end;
      if (next != inst->covered.end() && next->first == end) {
        previous->second = next->second;
        inst->covered.erase(next);
      }
      return true;
    }
  }
  if (next != inst->covered.end() && next->first == end) {
    const uint64_t nextEnd = next->second;
    inst->covered.erase(next);
    inst->covered.emplace(position, nextEnd);
  } else {
    inst->covered.emplace(position, end);
  }
  return true;
}

uint32_t StreamCountForWriting(const Instance* inst) {
  uint32_t n = inst->optionStreams > inst->usedStreams ? inst->optionStreams : inst->usedStreams;
  return n == 0 ? 1 : n;
}

// Reads the 64 header bytes; false when they cannot be read or decoded (a
// header being rewritten is read again).
bool ReadHeader(Instance* inst, uint8_t* raw, Header* h) {
  for (int i = 0; i < kHeaderReadTries; ++i) {
    if (ReadAt(inst, 0, raw, KVX_KXF_HEADER_SIZE) == 0 && kxf::DecodeHeader(raw, h)) return true;
  }
  return false;
}

// Loads the final (version 1) index of a file whose header is h and raw.
// Null on success, else the fault.
const wchar_t* LoadFinal(Instance* inst, const uint8_t* raw, const Header& h, Index* index) {
  IoInfo info;
  memset(&info, 0, sizeof info);
  inst->io->GetInfo(inst->ioInst, &info);
  const wchar_t* why = nullptr;
  if (!(h.flags & kxf::kFlagFinal)) {
    why = L"not finished by its writer";
  } else if (h.flags & ~kxf::kKnownFlags) {
    why = L"unknown header flags";
  } else if (!kxf::HeaderReservedClear(raw)) {
    why = L"reserved header bytes not zero";
  } else if (h.streamCount == 0 || h.streamCount > KVX_KXF_MAX_STREAMS) {
    why = L"bad stream count";
  } else if (h.indexLength != kxf::IndexBytes(h.frameCount, h.objectCount) ||
             h.indexLength > kMaxIndexBytes) {
    why = L"bad index size";
  } else if (h.indexPosition < KVX_KXF_HEADER_SIZE ||
             h.indexPosition > static_cast<uint64_t>(info.fileSize) ||
             static_cast<uint64_t>(info.fileSize) - h.indexPosition < h.indexLength) {
    why = L"index outside the file";
  }
  if (!why) {
    std::vector<uint8_t> bytes;
    try {
      bytes.resize(static_cast<size_t>(h.indexLength));
    } catch (...) {
      why = L"no memory for the index";
    }
    if (!why && h.indexLength != 0 &&
        ReadAt(inst, h.indexPosition, bytes.data(), static_cast<uint32_t>(h.indexLength)) != 0)
      why = L"index unreadable";
    if (!why && kxf::Crc32(bytes.data(), bytes.size()) != h.indexCrc) why = L"index CRC mismatch";
    if (!why) {
      try {
        kxf::DecodeIndex(h, bytes.data(), index, &why);
      } catch (...) {
        why = L"no memory for the index";
      }
    }
  }
  return why;
}

// Growing file: reads the journal entries the header h publishes beyond those
// in the index and adds them, with the frames h counts. Null on success (the
// index then holds h's frames), else the fault; a CRC that does not match
// (entries read while written, or damaged) leaves the index as it was.
const wchar_t* TakeJournal(Instance* inst, const uint8_t* raw, const Header& h) {
  const uint64_t capacity = h.indexLength / KVX_KXF_JOURNAL_ENTRY_SIZE;
  if (h.flags & ~kxf::kKnownGrowingFlags) return L"unknown header flags";
  if (!(h.flags & kxf::kFlagOpen)) return L"growing header not open for writing";
  if (!kxf::HeaderReservedClear(raw)) return L"reserved header bytes not zero";
  if (h.streamCount == 0 || h.streamCount > KVX_KXF_MAX_STREAMS) return L"bad stream count";
  if (h.indexPosition != KVX_KXF_HEADER_SIZE || h.indexLength > kMaxIndexBytes ||
      h.objectCount > capacity)
    return L"bad journal";
  Index& index = inst->index;
  const uint32_t have = inst->publishedObjects;
  if (h.objectCount < have || h.frameCount < index.firstObject.size())
    return L"journal shrank";  // another recording replaced the file
  const uint64_t dataStart = h.indexPosition + h.indexLength;
  IoInfo info;
  memset(&info, 0, sizeof info);
  inst->io->GetInfo(inst->ioInst, &info);
  // What the header counts must fit the file and, as a final index, a reader;
  // the frame table the reader builds is never larger than the file (its
  // final index will be in it too), whatever the header claims.
  const uint64_t fileSize = static_cast<uint64_t>(info.fileSize);
  if (KVX_KXF_HEADER_SIZE + uint64_t{h.objectCount} * KVX_KXF_JOURNAL_ENTRY_SIZE > fileSize ||
      uint64_t{h.frameCount} * 4 > fileSize ||
      kxf::IndexBytes(h.frameCount, h.objectCount) > kMaxIndexBytes)
    return L"bad journal";
  const uint32_t more = h.objectCount - have;
  std::vector<uint8_t> bytes(static_cast<size_t>(more) * KVX_KXF_JOURNAL_ENTRY_SIZE);
  if (more != 0 && ReadAt(inst, KVX_KXF_HEADER_SIZE + uint64_t{have} * KVX_KXF_JOURNAL_ENTRY_SIZE,
                          bytes.data(), static_cast<uint32_t>(bytes.size())) != 0)
    return nullptr;  // not readable yet: the next look tries again
  const uint32_t crc = kxf::Crc32(bytes.data(), bytes.size(), inst->journalCrc);
  if (crc != h.indexCrc) return nullptr;
  std::vector<kxf::JournalEntry> entries(more);
  // Published frames are complete: new entries belong to later frames.
  uint32_t lastFrame = static_cast<uint32_t>(index.firstObject.size());
  for (uint32_t i = 0; i < more; ++i) {
    kxf::JournalEntry& e = entries[i];
    if (!kxf::DecodeJournalEntry(bytes.data() + size_t{i} * KVX_KXF_JOURNAL_ENTRY_SIZE, &e))
      return L"bad journal entry";
    const Object& o = e.object;
    if (e.frame >= h.frameCount || e.frame < lastFrame) return L"journal frames out of order";
    if (o.stream >= h.streamCount) return L"object of a stream the file does not have";
    if (o.length == 0) return L"empty object";
    if (o.position < dataStart || o.position > static_cast<uint64_t>(info.fileSize) ||
        static_cast<uint64_t>(info.fileSize) - o.position < o.length)
      return L"object outside the data area";
    lastFrame = e.frame;
  }
  // Frames of the index first count their objects as before.
  for (const kxf::JournalEntry& e : entries) {
    while (index.firstObject.size() <= e.frame)
      index.firstObject.push_back(static_cast<uint32_t>(index.objects.size()));
    if (index.objects.size() - index.firstObject.back() >= KVX_KXF_MAX_OBJECTS_PER_FRAME)
      return L"frame with more than 39 objects";
    index.objects.push_back(e.object);
    inst->publishedBytes += e.object.length;
  }
  while (index.firstObject.size() < h.frameCount)
    index.firstObject.push_back(static_cast<uint32_t>(index.objects.size()));
  inst->publishedObjects = h.objectCount;
  inst->journalCrc = crc;
  inst->header = h;
  return nullptr;
}

// Follows a growing file: at most every kPollMs, reads the header and takes
// what the writer has published since. Once the header is final the final
// index replaces the journal's; once nothing has arrived for the time-out,
// the file is read as it stands. Afterwards following says whether more may
// come.
void Refresh(Instance* inst) {
  const uint64_t now = NowMs();
  if (now - inst->lastPollMs < kPollMs) return;
  inst->lastPollMs = now;
  uint8_t raw[KVX_KXF_HEADER_SIZE];
  Header h;
  const wchar_t* why = nullptr;
  const uint32_t framesBefore = static_cast<uint32_t>(inst->index.firstObject.size());
  // The adaptor keeps the blocks of its last read (with an IO boundary) and
  // would serve the old header again: a read of the journal's last byte, in
  // another block, makes the header's block come from the file.
  uint8_t byte = 0;
  const uint64_t journalEnd = inst->header.indexPosition + inst->header.indexLength;
  if (journalEnd > KVX_KXF_HEADER_SIZE) ReadAt(inst, journalEnd - 1, &byte, 1);
  if (!ReadHeader(inst, raw, &h)) {
    // Being rewritten at each look, or damaged: the time-out decides.
  } else if (h.version == KVX_KXF_VERSION) {
    Index final;
    try {
      why = LoadFinal(inst, raw, h, &final);
    } catch (...) {
      why = L"no memory for the index";
    }
    if (!why && final.firstObject.size() < framesBefore) why = L"final index lost frames";
    if (!why) {
      inst->index.firstObject.swap(final.firstObject);
      inst->index.objects.swap(final.objects);
      inst->header = h;
      inst->following = false;
      return;
    }
  } else {
    try {
      why = TakeJournal(inst, raw, h);
    } catch (...) {
      why = L"no memory for the journal";
    }
  }
  if (why) {
    wPrintf(KVX_LOG_KXF, 1, L"kxf: %s stops growing: %s; read as it stands\n\r", inst->path.c_str(),
            why);
    inst->following = false;
    return;
  }
  if (inst->index.firstObject.size() > framesBefore) {
    inst->lastArrivalMs = now;
  } else if (now - inst->lastArrivalMs >= inst->followTimeoutMs) {
    wPrintf(KVX_LOG_KXF, 7,
            L"kxf: %s: no frame for %u ms, its writer is gone; read as it stands\n\r",
            inst->path.c_str(), inst->followTimeoutMs);
    inst->following = false;
  }
}

bool OpenForReading(Instance* inst, uint32_t formatOption) {
  IoInfo info;
  memset(&info, 0, sizeof info);
  inst->io->GetInfo(inst->ioInst, &info);
  uint8_t raw[KVX_KXF_HEADER_SIZE];
  const wchar_t* why = nullptr;
  Header h;
  if (info.fileSize < static_cast<int64_t>(KVX_KXF_HEADER_SIZE)) {
    why = L"too short for a header";
  } else if (!ReadHeader(inst, raw, &h)) {
    why = L"no kxf header";
  } else if (h.version == KVX_KXF_VERSION) {
    inst->header = h;
    why = LoadFinal(inst, raw, h, &inst->index);
  } else {
    const uint32_t timeout = (formatOption >> 8 & 0xFFFFu) * 10u;
    inst->followTimeoutMs = timeout != 0 ? timeout : kDefaultFollowTimeoutMs;
    // The stream count and the journal's place, even when the entries are
    // read only at the next look (their CRC did not match yet).
    inst->header = h;
    inst->header.frameCount = inst->header.objectCount = 0;
    why = TakeJournal(inst, raw, h);
    inst->following = true;
    inst->lastPollMs = inst->lastArrivalMs = NowMs();
  }
  if (why) {
    wPrintf(KVX_LOG_KXF, 1, L"kxf: cannot read %s: %s\n\r", inst->path.c_str(), why);
    return false;
  }
  return true;
}

// Growing file: the header that publishes the journal as it stands.
void EncodeGrowingHeader(const Instance* inst, uint8_t* raw) {
  Header h;
  h.version = KVX_KXF_VERSION_GROWING;
  h.streamCount = StreamCountForWriting(inst);
  h.averageObjectSize = kxf::AverageObjectSize(inst->publishedBytes, inst->publishedObjects);
  h.frameCount = inst->publishedFrames;
  h.objectCount = inst->publishedObjects;
  h.indexPosition = KVX_KXF_HEADER_SIZE;
  h.indexLength = inst->dataStart - KVX_KXF_HEADER_SIZE;
  h.flags = kxf::kFlagOpen | (inst->journalStopped ? kxf::kFlagJournalFull : 0u);
  h.indexCrc = inst->journalCrc;
  kxf::EncodeHeader(h, raw);
}

bool OpenForWriting(Instance* inst, uint32_t formatOption) {
  inst->writing = true;
  inst->optionStreams = KVX_KXF_OPTION_STREAMS(formatOption);
  if (inst->optionStreams > KVX_KXF_MAX_STREAMS) inst->optionStreams = KVX_KXF_MAX_STREAMS;
  Header& h = inst->header;
  h = Header();
  h.streamCount = StreamCountForWriting(inst);
  uint8_t raw[KVX_KXF_HEADER_SIZE];
  if (formatOption & KVX_KXF_OPTION_GROWING) {
    inst->growing = true;
    const uint32_t frames = formatOption >> 8 & 0xFFu;
    const uint32_t ms = (formatOption >> 16 & 0xFFu) * 10u;
    const uint32_t mib = formatOption >> 24 & 0xFFu;
    inst->everyFrames = frames != 0 ? frames : kDefaultEveryFrames;
    inst->everyMs = ms != 0 ? ms : kDefaultEveryMs;
    // The data starts on a MiB boundary, which suits every IO boundary.
    inst->dataStart = uint64_t{mib != 0 ? mib : kDefaultJournalMiB} << 20;
    inst->dataEnd = inst->dataStart;
    inst->lastPublishMs = NowMs();
    EncodeGrowingHeader(inst, raw);
  } else {
    kxf::EncodeHeader(h, raw);  // provisional: no index, not final
  }
  if (WriteAt(inst, 0, raw, sizeof raw) != 0) {
    wPrintf(KVX_LOG_KXF, 1, L"kxf: cannot write the header of %s\n\r", inst->path.c_str());
    return false;
  }
  if (inst->growing) {
    // The journal's last byte makes the file as long as the journal, and the
    // data goes behind it (a ring starts where this leaves the IO provider).
    const uint8_t zero = 0;
    if (WriteAt(inst, inst->dataStart - 1, &zero, 1) != 0 || SeekTo(inst, inst->dataStart) != 0) {
      wPrintf(KVX_LOG_KXF, 1, L"kxf: cannot reserve the journal of %s\n\r", inst->path.c_str());
      return false;
    }
  }
  return true;
}

// Growing file: appends the entries of the frames below writtenFrames that
// are not published yet, then the header that counts them; the data of those
// frames is in the file already, so a reader never meets an entry whose bytes
// are missing. The adaptor's position is kept for the data that follows. A
// journal without room, or a failed write, stops publishing (the close still
// writes the final index).
void Publish(Instance* inst) {
  Index& index = inst->index;
  const uint32_t frames = inst->writtenFrames;
  const uint32_t objects = frames < index.firstObject.size()
                               ? index.firstObject[frames]
                               : static_cast<uint32_t>(index.objects.size());
  const uint64_t capacity = (inst->dataStart - KVX_KXF_HEADER_SIZE) / KVX_KXF_JOURNAL_ENTRY_SIZE;
  uint32_t low = 0;
  int32_t high = 0;
  const bool keep =
      inst->io->GetPosition != nullptr && inst->io->GetPosition(inst->ioInst, &low, &high) == 0;
  uint8_t raw[KVX_KXF_HEADER_SIZE];
  if (objects > capacity) {
    inst->journalStopped = true;
    wPrintf(KVX_LOG_KXF, 1,
            L"kxf: %s: journal full after %u frames, readers wait for the close\n\r",
            inst->path.c_str(), inst->publishedFrames);
    EncodeGrowingHeader(inst, raw);
    WriteAt(inst, 0, raw, sizeof raw);
  } else {
    const uint32_t more = objects - inst->publishedObjects;
    std::vector<uint8_t> bytes(size_t{more} * KVX_KXF_JOURNAL_ENTRY_SIZE);
    for (uint32_t i = 0; i < more; ++i) {
      kxf::JournalEntry e;
      const uint32_t n = inst->publishedObjects + i;
      e.object = index.objects[n];
      // The frame of object n: the last frame that starts at or before it.
      e.frame = static_cast<uint32_t>(
          std::upper_bound(index.firstObject.begin(), index.firstObject.begin() + frames, n) -
          index.firstObject.begin() - 1);
      kxf::EncodeJournalEntry(e, bytes.data() + size_t{i} * KVX_KXF_JOURNAL_ENTRY_SIZE);
      inst->publishedBytes += e.object.length;
    }
    const uint64_t at =
        KVX_KXF_HEADER_SIZE + uint64_t{inst->publishedObjects} * KVX_KXF_JOURNAL_ENTRY_SIZE;
    if (more != 0 && WriteAt(inst, at, bytes.data(), static_cast<uint32_t>(bytes.size())) != 0) {
      inst->journalStopped = true;
    } else {
      inst->journalCrc = kxf::Crc32(bytes.data(), bytes.size(), inst->journalCrc);
      inst->publishedObjects = objects;
      inst->publishedFrames = frames;
      EncodeGrowingHeader(inst, raw);
      if (WriteAt(inst, 0, raw, sizeof raw) != 0) inst->journalStopped = true;
    }
    if (inst->journalStopped)
      wPrintf(KVX_LOG_KXF, 1,
              L"kxf: %s: the journal could not be written, readers wait for the "
              L"close\n\r",
              inst->path.c_str());
  }
  if (keep) inst->io->Seek(inst->ioInst, low, high);
  inst->lastPublishMs = NowMs();
}

// Growing file: frames below `frames` have their data in the file. Publishes
// when the rhythm says so.
void FramesWritten(Instance* inst, uint64_t frames) {
  if (!inst->growing || inst->journalStopped) return;
  if (frames > inst->index.firstObject.size()) frames = inst->index.firstObject.size();
  if (frames <= inst->writtenFrames) return;
  inst->writtenFrames = static_cast<uint32_t>(frames);
  if (inst->writtenFrames - inst->publishedFrames >= inst->everyFrames ||
      NowMs() - inst->lastPublishMs >= inst->everyMs)
    Publish(inst);
}

KVX_INST Open(const wchar_t* path, uint32_t flags, const IoProvider* adaptor,
              KVX_INST adaptorInstance, uint32_t formatOption) {
  if (!adaptor || !adaptor->Seek || !adaptor->Read || !adaptor->Write || !adaptor->GetInfo)
    return 0;
  if ((flags & KVX_RD) && (flags & KVX_WR)) {
    wPrintf(KVX_LOG_KXF, 1, L"kxf: %s: a kxf file is read or written, not updated\n\r",
            path ? path : L"");
    return 0;
  }
  Instance* inst = new (std::nothrow) Instance;
  if (!inst) return 0;
  bool ok = false;
  try {
    inst->io = adaptor;
    inst->ioInst = adaptorInstance;
    inst->flags = flags;
    inst->ringMode = (flags & KVX_RNG) != 0;
    inst->path = path ? path : L"";
    ok = (flags & KVX_WR) ? OpenForWriting(inst, formatOption) : OpenForReading(inst, formatOption);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    delete inst;
    return 0;
  }
  return reinterpret_cast<KVX_INST>(inst);
}

// Writes the index behind the objects and then the final header.
int32_t Finish(Instance* inst) {
  Header& h = inst->header;
  h.streamCount = StreamCountForWriting(inst);
  h.frameCount = static_cast<uint32_t>(inst->index.firstObject.size());
  h.objectCount = static_cast<uint32_t>(inst->index.objects.size());
  h.averageObjectSize = kxf::AverageObjectSize(inst->dataBytes, h.objectCount);
  h.indexPosition = inst->dataEnd;
  std::vector<uint8_t> raw;
  kxf::EncodeIndex(inst->index, &raw);
  h.indexLength = raw.size();
  h.indexCrc = kxf::Crc32(raw.data(), raw.size());
  h.flags = kxf::kFlagFinal;
  if (h.indexLength > UINT32_MAX ||
      (!raw.empty() &&
       WriteAt(inst, h.indexPosition, raw.data(), static_cast<uint32_t>(raw.size())) != 0))
    return -1;
  uint8_t header[KVX_KXF_HEADER_SIZE];
  kxf::EncodeHeader(h, header);
  return WriteAt(inst, 0, header, sizeof header) == 0 ? 0 : -1;
}

int32_t Close(KVX_INST handle) {
  Instance* inst = FromInst(handle);
  if (!inst) return -1;
  int32_t r = 0;
  if (inst->writing) {
    try {
      r = Finish(inst);
    } catch (...) {
      r = -1;
    }
    if (r != 0)
      wPrintf(KVX_LOG_KXF, 1, L"kxf: %s is incomplete: its index could not be written\n\r",
              inst->path.c_str());
    else if (inst->failed)
      wPrintf(KVX_LOG_KXF, 1, L"kxf: %s: some objects written are not in the index\n\r",
              inst->path.c_str());
  }
  delete inst;
  return r;
}

int32_t GetObjects(KVX_INST handle, const void* request, uint32_t frame, ObjectEntry* objects) {
  Instance* inst = FromInst(handle);
  if (!inst || !objects) return -1;
  objects[0].stream = -1;
  if (inst->writing) return -1;
  uint64_t f = static_cast<uint64_t>(FirstFrame(request)) + frame;
  const Index& index = inst->index;
  if (f >= index.firstObject.size() && inst->following) {
    try {
      Refresh(inst);
    } catch (...) {
      return -1;
    }
    if (f >= index.firstObject.size() && inst->following) return KVX_ERR_NOT_AVAILABLE;
  }
  if (f >= index.firstObject.size()) return -1;
  size_t first = index.firstObject[f];
  size_t end = f + 1 < index.firstObject.size() ? index.firstObject[f + 1] : index.objects.size();
  int n = 0;
  for (size_t i = first; i < end && n < KVX_OBJECT_LIST - 1; ++i, ++n) {
    const Object& o = index.objects[i];
    ObjectEntry& e = objects[n];
    e.stream = static_cast<int32_t>(o.stream);
    e.positionLow = static_cast<uint32_t>(o.position);
    e.positionHigh = static_cast<int32_t>(o.position >> 32);
    e.ringOffset = 0;
    e.length = o.length;
    e.tag = o.tag;
    e.user = o.user;
  }
  objects[n].stream = -1;
  return 0;
}

int32_t PutObjects(KVX_INST handle, const void* request, uint32_t frame, const ObjectEntry* objects,
                   const void* /*memory*/, uint32_t /*size*/, uint32_t /*boundary*/) {
  Instance* inst = FromInst(handle);
  if (!inst || !objects || !inst->writing) return -1;
  Index& index = inst->index;
  // A ring numbers the frames of its request; KVX_Write passes no frame of
  // its own, so there the request alone names it (null: the frame in progress).
  uint64_t f;
  if (inst->ringMode)
    f = static_cast<uint64_t>(FirstFrame(request)) + frame;
  else if (request)
    f = FirstFrame(request);
  else
    f = index.firstObject.empty() ? 0 : index.firstObject.size() - 1;
  uint64_t last = index.firstObject.empty() ? 0 : index.firstObject.size() - 1;
  if (!index.firstObject.empty() && f < last) {
    wPrintf(KVX_LOG_KXF, 1, L"kxf: %s: frame %u written after frame %u, not indexed\n\r",
            inst->path.c_str(), static_cast<uint32_t>(f), static_cast<uint32_t>(last));
    inst->failed = true;
    return -1;
  }
  if (f >= UINT32_MAX) return -1;
  // Frames skipped stay empty, at four index bytes each: a write may skip
  // KVX_KXF_MAX_FRAME_SKIP frames, and the index must stay small enough for
  // a reader to load.
  const uint64_t frames = index.firstObject.size();
  const uint64_t skipped = frames == 0 ? f : (f > last ? f - last - 1 : 0);
  if (skipped > KVX_KXF_MAX_FRAME_SKIP ||
      kxf::IndexBytes(f + 1, index.objects.size() + KVX_OBJECT_LIST) > kMaxIndexBytes) {
    wPrintf(KVX_LOG_KXF, 1, L"kxf: %s: frame %u would skip %llu frames, not indexed\n\r",
            inst->path.c_str(), static_cast<uint32_t>(f), static_cast<unsigned long long>(skipped));
    inst->failed = true;
    return -1;
  }
  int32_t result = 0;
  try {
    while (index.firstObject.size() <= f)
      index.firstObject.push_back(static_cast<uint32_t>(index.objects.size()));
    for (int i = 0; i < KVX_OBJECT_LIST && objects[i].stream != -1; ++i) {
      const ObjectEntry& e = objects[i];
      size_t inFrame = index.objects.size() - index.firstObject.back();
      uint64_t position =
          (static_cast<uint64_t>(static_cast<uint32_t>(e.positionHigh)) << 32) | e.positionLow;
      uint32_t limit = inst->optionStreams ? inst->optionStreams : KVX_KXF_MAX_STREAMS;
      const wchar_t* why = nullptr;
      if (e.stream < 0 || static_cast<uint32_t>(e.stream) >= limit)
        why = L"a stream the file does not have";
      else if (inFrame >= KVX_KXF_MAX_OBJECTS_PER_FRAME)
        why = L"more than 39 objects in the frame";
      else if (e.positionHigh < 0 || position < inst->dataStart)
        why = inst->growing ? L"a position inside the header or the journal"
                            : L"a position inside the header";
      else if (e.length == 0)
        why = L"empty";
      else if (!Cover(inst, position, e.length))
        why = L"bytes of another object";
      if (why) {
        wPrintf(KVX_LOG_KXF, 1, L"kxf: %s: object of stream %d in frame %u not indexed: %s\n\r",
                inst->path.c_str(), e.stream, static_cast<uint32_t>(f), why);
        inst->failed = true;
        result = -1;
        continue;
      }
      Object o;
      o.position = position;
      o.stream = static_cast<uint32_t>(e.stream);
      o.length = e.length;
      o.tag = e.tag;
      o.user = e.user;
      index.objects.push_back(o);
      if (o.stream + 1 > inst->usedStreams) inst->usedStreams = o.stream + 1;
      if (position + e.length > inst->dataEnd) inst->dataEnd = position + e.length;
      inst->dataBytes += e.length;
    }
  } catch (...) {
    inst->failed = true;
    return -1;
  }
  return result;
}

// The data announced by PutObjects is in the file. A ring reports the frame
// of the request whose data is written (and with it every earlier one);
// KVX_Write reports each object, so the frames before the one in progress are
// whole.
int32_t PutObjectsDone(KVX_INST handle, const void* request, uint32_t frame,
                       const ObjectEntry* /*objects*/, const void* /*memory*/, uint32_t /*size*/,
                       uint32_t /*boundary*/) {
  Instance* inst = FromInst(handle);
  if (!inst || !inst->writing) return -1;
  if (!inst->growing) return 0;
  const size_t frames = inst->index.firstObject.size();
  try {
    if (inst->ringMode)
      FramesWritten(inst, static_cast<uint64_t>(FirstFrame(request)) + frame + 1);
    else if (frames > 0)
      FramesWritten(inst, frames - 1);
  } catch (...) {
    inst->journalStopped = true;
  }
  return 0;
}

int32_t GetInfo(KVX_INST handle, FormatInfo* info) {
  Instance* inst = FromInst(handle);
  if (!inst || !info) return -1;
  memset(info, 0, sizeof *info);
  const Index& index = inst->index;
  info->word0 = static_cast<uint32_t>(index.firstObject.size());
  info->word1 = static_cast<uint32_t>(index.objects.size());
  if (inst->writing) {
    info->streamCount = StreamCountForWriting(inst);
    info->objectSize = index.objects.empty()
                           ? kWritingObjectSize
                           : static_cast<uint32_t>(inst->dataBytes / index.objects.size());
  } else {
    info->streamCount = inst->header.streamCount;
    info->objectSize = inst->header.averageObjectSize;
  }
  for (const Object& o : index.objects)
    if (o.stream < KVX_MAX_STREAMS) ++info->streamWords[o.stream];
  return 0;
}

int32_t Reopen(KVX_INST handle, uint32_t formatOption) {
  Instance* inst = FromInst(handle);
  if (!inst || inst->writing) return -1;
  // The index is kept; every access seeks for itself. A growing file is
  // followed anew, with this open's time-out.
  if (inst->header.version == KVX_KXF_VERSION_GROWING) {
    inst->following = true;
    const uint32_t timeout = (formatOption >> 8 & 0xFFFFu) * 10u;
    inst->followTimeoutMs = timeout != 0 ? timeout : kDefaultFollowTimeoutMs;
    inst->lastArrivalMs = NowMs();
  }
  return 0;
}

const FormatProvider kKxf = {
    .id = KVX_ID_KXF_INIT,
    .name = KVX_NAME_KXF,
    .reserved0 = nullptr,
    .Open = Open,
    .Close = Close,
    .GetObjects = GetObjects,
    .PutObjects = PutObjects,
    .GetInfo = GetInfo,
    .requestSize = sizeof(KvxFrameRequest),
    .Reopen = Reopen,
    .DeleteFile = nullptr,
    .RenameFile = nullptr,
    .Release = nullptr,
    .PutObjectsDone = PutObjectsDone,
    .reserved1 = {},
};

}  // namespace

KVX_MODULE_REGISTERS(kKxf)
