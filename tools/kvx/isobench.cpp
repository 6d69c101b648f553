// isobench.cpp - kvx bench's pieces for MP4 and QuickTime files (see
// isofile.h): the check of a --mp4 file, every packet through a read ring,
// ffmpeg's own demuxer copying the same packets to nowhere, and opens with
// and without the open-file cache. The file is only ever opened for reading.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "isofile.h"

extern char** environ;

namespace kvxtool {

bool LooksLikeIsoMedia(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char head[8];
  const bool got = ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  if (!got) return false;
  static const char* const kTypes[] = {"ftyp", "moov", "mdat", "free", "skip",
                                       "wide", "moof", "styp", "uuid", "pnot"};
  for (const char* t : kTypes)
    if (std::memcmp(head + 4, t, 4) == 0) return true;
  return false;
}

std::string CheckIsoMediaFile(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return file + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return file + ": not a regular file";
  if (::access(file.c_str(), R_OK) != 0) return file + ": " + std::strerror(errno);
  if (!LooksLikeIsoMedia(file)) return file + ": not an MP4 or QuickTime file";
  return std::string();
}

IsoPackets CountIsoPackets(const std::string& file) {
  IsoFile iso(file);
  IsoPackets packets;
  packets.frames = iso.frames();
  for (uint32_t s = 0; s < iso.streams(); ++s) {
    const uint32_t n = iso.stream(s).objectCount;
    packets.count += n;
    for (uint32_t k = 0; k < n; ++k) packets.bytes += iso.object(s, k).size;
  }
  return packets;
}

void FfmpegCopy(const std::string& file) {
  // "file:" keeps ffmpeg from taking a name such as "pipe:1" or "concat:a|b"
  // for a protocol; each argument is one argument, no shell in between.
  const std::vector<std::string> args = {"ffmpeg",       "-nostdin", "-v", "error", "-i",
                                         "file:" + file, "-map",     "0",  "-c",    "copy",
                                         "-f",           "null",     "-"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int e = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) {
    throw Failure(Format("%s: ffmpeg does not start: %s%s", file.c_str(), std::strerror(e),
                         e == ENOENT ? " (is ffmpeg installed?)" : ""));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      throw Failure(Format("%s: waitpid: %s", file.c_str(), std::strerror(errno)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Failure(Format("%s: ffmpeg -c copy failed (%s %d)", file.c_str(),
                         WIFEXITED(status) ? "exit status" : "signal",
                         WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)));
  }
}

void IsoOpens(const std::string& file, bool cached, uint32_t opens) {
  Providers p = DefaultProviders();
  p.format = KVX_ID_ISOMEDIA;
  std::wstring path = Widen(file);
  const uint32_t flags = KVX_RD | (cached ? KVX_CACHE : 0u);
  for (uint32_t i = 0; i < opens; ++i) {
    RingInfo info{};
    Handle h(KVX_Open(path.c_str(), flags, p.format, p.io, p.mem, p.com, &info, nullptr));
    if (!h) throw Failure(Format("%s: does not open", file.c_str()));
  }
}

}  // namespace kvxtool
