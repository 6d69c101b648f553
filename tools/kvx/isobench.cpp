// isobench.cpp - kvx bench's figures on MP4 and QuickTime files (see
// isofile.h): a read ring against ffmpeg's own demuxer copying the packets
// to nowhere, and the open time with and without the open-file cache.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "isofile.h"

namespace kvxtool {

namespace {

// Bytes of every packet of the file, as the provider lists them.
uint64_t PacketBytes(const std::string& file) {
  IsoFile iso(file);
  uint64_t bytes = 0;
  for (uint32_t s = 0; s < iso.streams(); ++s) {
    const uint32_t n = iso.stream(s).objectCount;
    for (uint32_t k = 0; k < n; ++k) bytes += iso.object(s, k).size;
  }
  return bytes;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

bool LooksLikeIsoMedia(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return false;
  unsigned char head[8];
  const bool got = std::fread(head, 1, sizeof head, f) == sizeof head;
  std::fclose(f);
  if (!got) return false;
  static const char* const kTypes[] = {"ftyp", "moov", "mdat", "free", "skip",
                                       "wide", "moof", "styp", "uuid", "pnot"};
  for (const char* t : kTypes)
    if (std::memcmp(head + 4, t, 4) == 0) return true;
  return false;
}

double IsoRingBytesPerSecond(const std::string& file, uint32_t ringSize) {
  IsoRingResult r = ReadIsoRing(file, ringSize, false, 0, {});
  return static_cast<double>(r.bytes) / r.seconds;
}

double FfmpegCopyBytesPerSecond(const std::string& file) {
  static uint64_t bytes = 0;  // the same file every round
  if (bytes == 0) bytes = PacketBytes(file);
  const std::string command =
      "ffmpeg -nostdin -v error -i " + ShellQuote(file) + " -map 0 -c copy -f null - >/dev/null";
  const double start = Now();
  if (std::system(command.c_str()) != 0)
    throw Failure(Format("%s: ffmpeg -c copy failed (is ffmpeg installed?)", file.c_str()));
  return static_cast<double>(bytes) / (Now() - start);
}

double IsoOpensPerSecond(const std::string& file, bool cached, uint32_t opens) {
  Providers p = DefaultProviders();
  p.format = KVX_ID_ISOMEDIA;
  std::wstring path = Widen(file);
  const uint32_t flags = KVX_RD | (cached ? KVX_CACHE : 0u);
  if (cached) {
    // Park the pair once, so that every timed open takes it back.
    RingInfo info{};
    Handle h(KVX_Open(path.c_str(), flags, p.format, p.io, p.mem, p.com, &info, nullptr));
  }
  const double start = Now();
  for (uint32_t i = 0; i < opens; ++i) {
    RingInfo info{};
    Handle h(KVX_Open(path.c_str(), flags, p.format, p.io, p.mem, p.com, &info, nullptr));
    if (!h) throw Failure(Format("%s: does not open", file.c_str()));
  }
  const double seconds = Now() - start;
  if (cached) KVX_FlushCache();
  return opens / seconds;
}

}  // namespace kvxtool
