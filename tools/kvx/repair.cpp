// kvx repair: finishes an MP4 or QuickTime recording whose writer ended
// without closing it (no moov), from the recording journal the isomedia
// writer keeps beside it (FILE.kvxjournal, KVX_ISOMEDIA_OPTION_JOURNAL):
// the moov of every object whose bytes are in the file is appended, then
// the mdat size is set, then the journal is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "commands.h"
#include "common.h"
#include "files.h"
#include "isofile.h"
#include "journal.h"
#include "moov_writer.h"

namespace kvxtool {

namespace {

struct RepairOptions {
  std::string file;
  bool json = false;
};

// Writes all of data at position; fails naming the file.
void PwriteAll(int fd, const std::string& file, const void* data, size_t size, uint64_t at) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size != 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(file + ": cannot be written: " + std::strerror(errno));
    p += n;
    size -= static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
  }
}

void Be32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void RunRepair(const RepairOptions& o) {
  RequireRegularFile(o.file);
  const std::string journalPath = o.file + isomedia::kJournalSuffix;
  std::ifstream in(journalPath, std::ios::binary);
  if (!in) {
    throw Failure(o.file + ": no recording journal (" + journalPath +
                  "); only a recording made with the isomedia writer's journal "
                  "(KVX_ISOMEDIA_OPTION_JOURNAL) can be repaired");
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  {
    LibrarySession library;
    bool complete = false;
    try {
      IsoFile iso(o.file);
      complete = true;
    } catch (const Failure&) {
    }
    (void)TakeReason(o.file);
    if (complete)
      throw Failure(o.file + ": already complete (it opens with its moov); " + journalPath +
                    " is left from an earlier run and can be removed");
  }
  struct stat st {};
  if (::stat(o.file.c_str(), &st) != 0) throw Failure(o.file + ": " + std::strerror(errno));
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  isomedia::Journal journal;
  std::string why;
  if (!isomedia::ParseJournal(bytes.data(), bytes.size(), fileSize, &journal, &why))
    throw Failure(journalPath + ": damaged recording journal: " + why);
  // The mdat header the writer left: a free box and an mdat of size 0.
  const int fd = ::open(o.file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw Failure(o.file + ": cannot be opened for writing: " + std::strerror(errno));
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  uint8_t header[16] = {};
  if (::pread(fd, header, sizeof header, static_cast<off_t>(journal.freePosition)) != 16 ||
      std::memcmp(header + 4, "free", 4) != 0 || std::memcmp(header + 12, "mdat", 4) != 0)
    throw Failure(o.file + ": its mdat header is not where the journal has it");

  const std::vector<uint8_t> moov =
      isomedia::BuildMoov(journal.tracks, journal.movieTimescale, journal.quickTime);
  // The moov first: until the mdat size is set the file reads as before.
  PwriteAll(fd, o.file, moov.data(), moov.size(), fileSize);
  if (::fsync(fd) != 0) throw Failure(o.file + ": cannot be flushed: " + std::strerror(errno));
  const uint64_t mdatSize = fileSize - (journal.dataStart - 8);
  if (mdatSize <= UINT32_MAX) {
    uint8_t size[4];
    Be32(size, static_cast<uint32_t>(mdatSize));
    PwriteAll(fd, o.file, size, 4, journal.dataStart - 8);
  } else {
    const uint64_t large = fileSize - journal.freePosition;
    uint8_t h[16];
    Be32(h, 1);
    std::memcpy(h + 4, "mdat", 4);
    Be32(h + 8, static_cast<uint32_t>(large >> 32));
    Be32(h + 12, static_cast<uint32_t>(large));
    PwriteAll(fd, o.file, h, sizeof h, journal.freePosition);
  }
  if (::fsync(fd) != 0) throw Failure(o.file + ": cannot be flushed: " + std::strerror(errno));
  closer.reset();
  {
    LibrarySession library;
    IsoFile check(o.file);  // fails naming the file if the result does not read
  }
  ::unlink(journalPath.c_str());

  Summary s;
  s.add("file", o.file);
  s.add("streams", static_cast<uint64_t>(journal.tracks.size()));
  s.add("objects", journal.objects);
  s.add("moov_bytes", static_cast<uint64_t>(moov.size()));
  s.add("journal_cut_short", journal.cutShort);
  s.print(o.json);
}

}  // namespace

Action AddRepair(CLI::App& root) {
  auto o = std::make_shared<RepairOptions>();
  CLI::App* sub = root.add_subcommand(
      "repair", "Finish an MP4/QuickTime recording whose writer was killed, from its journal");
  sub->add_option("FILE", o->file, "MP4 or QuickTime file without its moov")->required();
  sub->add_flag("--json", o->json, "Print the summary as one JSON object");
  return [o] { RunRepair(*o); };
}

}  // namespace kvxtool
