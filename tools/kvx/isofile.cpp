// isofile.cpp - kvx's side of MP4 and QuickTime files (see isofile.h).
#include "isofile.h"

#include <algorithm>
#include <thread>

namespace kvxtool {

IsoFile::IsoFile(const std::string& file) : file_(file) {
  RequireReadable(file);
  Providers p = DefaultProviders();
  p.format = KVX_ID_ISOMEDIA;
  RequireProviders(p, file);
  std::wstring path = Widen(file);
  handle_ = Handle(KVX_Open(path.c_str(), KVX_RD, p.format, p.io, p.mem, p.com, &info_, nullptr));
  if (!handle_)
    throw Failure(Format("%s: does not open as an MP4 or QuickTime file", file.c_str()));
  ProviderSet set{};
  KVX_GetProvider(p.format, p.io, p.mem, p.com, &set, 0);
  KVX_ISOMEDIA_FINDPROC find = KVX_IsoMediaFind(set.format);
  getStream_ = KVX_IsoMediaGetStream(set.format);
  getObject_ = KVX_IsoMediaGetObject(set.format);
  inst_ = find ? find(info_.word1) : 0;
  if (inst_ == 0 || !getStream_ || !getObject_)
    throw Failure(Format("%s: the isomedia provider offers no stream information", file.c_str()));
}

KvxIsoStreamInfo IsoFile::stream(uint32_t s) const {
  KvxIsoStreamInfo si{};
  if (getStream_(inst_, s, &si) != 0) throw Failure(Format("%s: no stream %u", file_.c_str(), s));
  return si;
}

KvxIsoObjectInfo IsoFile::object(uint32_t s, uint32_t k) const {
  KvxIsoObjectInfo oi{};
  if (getObject_(inst_, s, k, &oi) != 0)
    throw Failure(Format("%s: stream %u has no object %u", file_.c_str(), s, k));
  return oi;
}

std::string FourccString(uint32_t code) {
  std::string s;
  for (int i = 3; i >= 0; --i) {
    char c = static_cast<char>((code >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  return s;
}

std::string HandlerName(uint32_t handler) {
  switch (handler) {
    case KVX_FOURCC('v', 'i', 'd', 'e'):
      return "video";
    case KVX_FOURCC('s', 'o', 'u', 'n'):
      return "audio";
    case KVX_FOURCC('t', 'e', 'x', 't'):
    case KVX_FOURCC('s', 'b', 't', 'l'):
    case KVX_FOURCC('s', 'u', 'b', 't'):
      return "text";
    case KVX_FOURCC('t', 'm', 'c', 'd'):
      return "timecode";
    default:
      return FourccString(handler);
  }
}

void AddIsoStreams(const std::string& file, Summary& summary) {
  IsoFile iso(file);
  std::string json = "[", text;
  for (uint32_t s = 0; s < iso.streams(); ++s) {
    KvxIsoStreamInfo si = iso.stream(s);
    std::string kind = HandlerName(si.handler);
    std::string shape = si.handler == KVX_FOURCC('s', 'o', 'u', 'n')
                            ? Format("%u Hz %u ch", si.sampleRate, si.channels)
                            : Format("%ux%u", si.width, si.height);
    double seconds = si.timescale ? static_cast<double>(si.duration) / si.timescale : 0;
    json += (s ? "," : "") +
            Format(
                "{\"index\":%u,\"kind\":%s,\"codec\":%s,\"timescale\":%u,\"width\":%u,"
                "\"height\":%u,\"sample_rate\":%u,\"channels\":%u,\"samples\":%u,"
                "\"objects\":%u,\"duration\":%lld,\"seconds\":%.3f}",
                s, JsonString(kind).c_str(), JsonString(FourccString(si.codec)).c_str(),
                si.timescale, si.width, si.height, si.sampleRate, si.channels, si.sampleCount,
                si.objectCount, static_cast<long long>(si.duration), seconds);
    text += Format("\n  %u: %s %s, timescale %u, %s, %u samples, %.3f s", s, kind.c_str(),
                   FourccString(si.codec).c_str(), si.timescale, shape.c_str(), si.sampleCount,
                   seconds);
  }
  summary.addRaw("stream_list", json + "]", text);
}

// Requests of frames in file order. The read worker releases the ring behind
// the oldest buffer the consumer holds, and a frame whose data begins behind
// what was released is never delivered: within one request, no frame may
// begin before an object of an earlier frame of that request. MP4 muxers
// interleave tracks so that this breaks every few dozen frames; each break
// starts a new request.
std::vector<std::pair<uint32_t, uint32_t>> FileOrderRuns(const IsoFile& iso) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  const uint32_t streams = iso.streams();
  std::vector<uint32_t> next(streams, 0), count(streams, 0);
  for (uint32_t s = 0; s < streams; ++s) count[s] = iso.info().streamWords[s];
  uint64_t runMaxStart = 0;
  for (uint32_t f = 0; f < iso.frames(); ++f) {
    uint64_t lowest = UINT64_MAX, maxStart = 0;
    for (uint32_t s = 0; s < streams; ++s) {
      for (; next[s] < count[s]; ++next[s]) {
        KvxIsoObjectInfo oi = iso.object(s, next[s]);
        if (oi.frame != f) break;
        lowest = std::min(lowest, oi.position);
        maxStart = std::max(maxStart, oi.position);
      }
    }
    if (runs.empty() || (lowest != UINT64_MAX && lowest < runMaxStart)) {
      runs.emplace_back(f, 0);
      runMaxStart = 0;
    }
    ++runs.back().second;
    runMaxStart = std::max(runMaxStart, maxStart);
  }
  return runs;
}

IsoRingResult ReadIsoRing(const std::string& file, uint32_t ringSize, bool sync, bool direct,
                          const IsoBufferSink& sink) {
  Providers p = DefaultProviders(sync);
  p.format = KVX_ID_ISOMEDIA;
  RequireProviders(p, file);
  uint64_t objects = 0;
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  {
    IsoFile iso(file);
    for (uint32_t s = 0; s < iso.streams(); ++s) objects += iso.info().streamWords[s];
    runs = FileOrderRuns(iso);
  }
  if (runs.empty()) throw Failure(Format("%s: the file holds no frames", file.c_str()));
  RingOptions options{};
  if (direct) options.ioOption |= KVX_POSIXIO_DIRECT;
  std::wstring path = Widen(file);
  RingInfo info{};
  Handle h(
      KVX_OpenRing(path.c_str(), KVX_RD, ringSize, p.format, p.io, p.mem, p.com, &info, &options));
  if (!h)
    throw Failure(Format("%s: does not open as a read ring of %u bytes", file.c_str(), ringSize));
  Event done;
  IsoRingResult result;
  const uint8_t* base = static_cast<const uint8_t*>(info.ringAddress);
  const uint32_t size = info.ringSize ? info.ringSize : 1;
  TakenBuffer b;
  const double start = Now();
  for (const auto& run : runs) {
    KvxFrameRequest request{run.first, 0};
    done.reset();
    int32_t r = KVX_ReadRing(h.get(), &request, run.second, done.get());
    if (r != 0)
      throw Failure(Format("%s: KVX_ReadRing failed: %d (%s)", file.c_str(), r, ResultText(r)));
    for (bool ended = false;;) {
      bool took = false;
      for (uint32_t s = 0; s < info.streamCount; ++s) {
        // Take every buffer queued on this stream.
        while (info.getBuffer(info.comInstance[s], 0, &b.desc) == 0) {
          b.stream = static_cast<int>(s);
          const uint32_t offset = b.desc.ringOffset % size;
          uint32_t first = b.desc.length;
          if (offset + static_cast<uint64_t>(first) > size) first = size - offset;
          b.data[0] = base + offset;
          b.length[0] = first;
          b.data[1] = first < b.desc.length ? base : nullptr;
          b.length[1] = b.desc.length - first;
          if (sink) sink(b);
          info.releaseBuffer(info.comInstance[s]);
          ++result.buffers;
          result.bytes += b.desc.length;
          took = true;
        }
      }
      if (took) continue;
      if (ended) break;
      // The request has ended once its event is set: one more sweep takes
      // what it queued last.
      if (done.signalled()) {
        ended = true;
        continue;
      }
      std::this_thread::yield();
    }
    int32_t last = KVX_GetRingLastError(h.get());
    if (last != 0)
      throw Failure(Format("%s: ring last error %d (%s)", file.c_str(), last, ResultText(last)));
  }
  result.seconds = Now() - start;
  result.requests = static_cast<uint32_t>(runs.size());
  if (result.buffers != objects)
    throw Failure(Format("%s: the ring delivered %llu of %llu objects", file.c_str(),
                         static_cast<unsigned long long>(result.buffers),
                         static_cast<unsigned long long>(objects)));
  return result;
}

}  // namespace kvxtool
