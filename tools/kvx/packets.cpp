// kvx packets: every object of an MP4 or QuickTime file, frame by frame (so
// each stream's objects in decode order): stream, position, size, decode and
// presentation time, duration, sync flag and the SHA-256 of the bytes that
// KVX_Read delivers. With --json one JSON object per packet, one a line.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "common.h"
#include "isofile.h"
#include "sha256.h"

namespace kvxtool {

namespace {

struct PacketsOptions {
  std::string file;
  bool json = false;
};

void AddPacketsOptions(CLI::App* sub, PacketsOptions& o) {
  sub->add_option("FILE", o.file, "MP4 or QuickTime file")->required();
  sub->add_flag("--json", o.json, "One JSON object per packet, one a line");
}

void RunPackets(const PacketsOptions& o) {
  LibrarySession library;
  // Refuses special files, and names a damaged file's reason.
  FileFacts facts = ExamineFile(o.file, FormatChoice::kAuto);
  if (facts.formatName != "isomedia") {
    throw Failure(o.file +
                  ": not an MP4 or QuickTime file (no ftyp, moov or mdat box at its "
                  "start); kvx packets lists the objects of MP4 and QuickTime files");
  }
  IsoFile iso(o.file);
  const uint32_t streams = iso.streams();
  std::vector<uint32_t> next(streams, 0), count(streams, 0);
  std::vector<KvxIsoStreamInfo> info(streams);
  for (uint32_t s = 0; s < streams; ++s) {
    info[s] = iso.stream(s);
    count[s] = info[s].objectCount;
  }
  if (!o.json)
    std::printf("%6s %8s %7s %14s %10s %14s %14s %9s %4s  %s\n", "stream", "object", "frame",
                "position", "size", "dts", "pts", "duration", "sync", "sha256");
  std::vector<uint8_t> buffer(1 << 16);
  for (uint32_t f = 0; f < iso.frames(); ++f) {
    KvxFrameRequest request{f, 0};
    // The provider lists a frame's objects stream by stream, each stream's
    // in decode order: the selector counts them in that order.
    uint32_t selector = 0;
    for (uint32_t s = 0; s < streams; ++s) {
      for (; next[s] < count[s]; ++next[s], ++selector) {
        KvxIsoObjectInfo oi = iso.object(s, next[s]);
        if (oi.frame != f) break;
        if (buffer.size() < oi.size) buffer.resize(oi.size);
        uint32_t length = 0, user = 0;
        int32_t r =
            KVX_Read(iso.handle(), &request, buffer.data(), static_cast<uint32_t>(buffer.size()),
                     &length, nullptr, &user, selector);
        if (r != 0 || length != oi.size || user != next[s]) {
          throw Failure(Format("%s: KVX_Read of frame %u object %u (stream %u) failed: %d (%s)",
                               o.file.c_str(), f, selector, s, r, ResultText(r)));
        }
        std::string hash = Sha256Hex(buffer.data(), length);
        if (o.json) {
          std::printf(
              "{\"stream\":%u,\"object\":%u,\"frame\":%u,\"pos\":%llu,\"size\":%u,\"dts\":%lld,"
              "\"pts\":%lld,\"duration\":%u,\"samples\":%u,\"sync\":%s,\"sha256\":\"%s\"}\n",
              s, next[s], f, static_cast<unsigned long long>(oi.position), oi.size,
              static_cast<long long>(oi.decodeTime), static_cast<long long>(oi.presentationTime),
              oi.duration, oi.sampleCount, (oi.flags & KVX_ISOMEDIA_OBJECT_SYNC) ? "true" : "false",
              hash.c_str());
        } else {
          std::printf("%6u %8u %7u %14llu %10u %14lld %14lld %9u %4s  %s\n", s, next[s], f,
                      static_cast<unsigned long long>(oi.position), oi.size,
                      static_cast<long long>(oi.decodeTime),
                      static_cast<long long>(oi.presentationTime), oi.duration,
                      (oi.flags & KVX_ISOMEDIA_OBJECT_SYNC) ? "K" : "-", hash.c_str());
        }
      }
    }
  }
  for (uint32_t s = 0; s < streams; ++s) {
    if (next[s] != count[s])
      throw Failure(Format("%s: stream %u: %u of %u objects are in no frame", o.file.c_str(), s,
                           count[s] - next[s], count[s]));
  }
}

}  // namespace

Action AddPackets(CLI::App& root) {
  auto o = std::make_shared<PacketsOptions>();
  CLI::App* sub = root.add_subcommand(
      "packets", "List every object (packet) of an MP4 or QuickTime file with its times and hash");
  AddPacketsOptions(sub, *o);
  return [o] { RunPackets(*o); };
}

}  // namespace kvxtool
