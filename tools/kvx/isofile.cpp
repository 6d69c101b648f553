// isofile.cpp - kvx's side of MP4 and QuickTime files (see isofile.h).
#include "isofile.h"

#include <algorithm>
#include <thread>

#include "console.h"

namespace kvxtool {

IsoFile::IsoFile(const std::string& file, const ProviderId& format) : file_(file) {
  RequireReadable(file);
  Providers p = DefaultProviders();
  p.format = format;
  RequireProviders(p, file);
  std::wstring path = Widen(file);
  handle_ = Handle(KVX_Open(path.c_str(), KVX_RD, p.format, p.io, p.mem, p.com, &info_, nullptr));
  if (!handle_) {
    std::string reason = TakeReason(file);
    if (reason.empty()) reason = "the isomedia provider refused it";
    throw Failure(file + ": damaged MP4 or QuickTime file: " + reason);
  }
  ProviderSet set{};
  KVX_GetProvider(p.format, p.io, p.mem, p.com, &set, 0);
  KVX_ISOMEDIA_FINDPROC find = KVX_IsoMediaFind(set.format);
  getStream_ = KVX_IsoMediaGetStream(set.format);
  getObject_ = KVX_IsoMediaGetObject(set.format);
  getEntry_ = KVX_IsoMediaGetSampleEntry(set.format);
  inst_ = find ? find(info_.word1) : 0;
  if (inst_ == 0 || !getStream_ || !getObject_ || !getEntry_)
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

std::vector<uint8_t> IsoFile::sampleEntry(uint32_t s) const {
  uint32_t length = 0;
  std::vector<uint8_t> entry(256);
  int32_t r = getEntry_(inst_, s, entry.data(), static_cast<uint32_t>(entry.size()), &length);
  if (r == KVX_ERR_BUFFER_SMALL) {
    entry.resize(length);
    r = getEntry_(inst_, s, entry.data(), length, &length);
  }
  if (r != 0) throw Failure(Format("%s: no sample entry for stream %u", file_.c_str(), s));
  entry.resize(length);
  return entry;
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

// The frames of a file as a ring consumer needs them: each frame's object
// count per stream, lowest object position, highest object start and end.
struct FrameLayout {
  uint32_t streams = 0;
  std::vector<uint8_t> counts;  // frames x streams objects
  std::vector<uint64_t> lowest, highestStart, end;
};

FrameLayout LayoutOf(const IsoFile& iso) {
  FrameLayout l;
  l.streams = iso.streams();
  const uint32_t frames = iso.frames();
  l.counts.assign(static_cast<size_t>(frames) * l.streams, 0);
  l.lowest.assign(frames, UINT64_MAX);
  l.highestStart.assign(frames, 0);
  l.end.assign(frames, 0);
  for (uint32_t s = 0; s < l.streams; ++s) {
    const uint32_t n = iso.info().streamWords[s];
    for (uint32_t k = 0; k < n; ++k) {
      KvxIsoObjectInfo oi = iso.object(s, k);
      if (oi.frame >= frames) continue;
      ++l.counts[static_cast<size_t>(oi.frame) * l.streams + s];
      l.lowest[oi.frame] = std::min(l.lowest[oi.frame], oi.position);
      l.highestStart[oi.frame] = std::max(l.highestStart[oi.frame], oi.position);
      l.end[oi.frame] = std::max(l.end[oi.frame], oi.position + oi.size);
    }
  }
  return l;
}

// Requests of frames in file order. The read worker releases the ring behind
// the oldest buffer the consumer holds, and a frame whose data begins behind
// what was released is never delivered. MP4 muxers interleave tracks so that
// a frame's audio now and then lies before the previous frame's video.
// A consumer that keeps the buffers of the last `hold` frames until the next
// frame is complete holds a buffer at or below the lowest position of each of
// them; a frame that begins below all of those starts a new request. With
// hold 0 the consumer releases at once and may hold any buffer of the
// request's earlier frames: a frame that begins below any of their objects
// starts a new request.
std::vector<std::pair<uint32_t, uint32_t>> FileOrderRuns(const FrameLayout& l, uint32_t hold) {
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  uint64_t runMaxStart = 0;
  const uint32_t frames = static_cast<uint32_t>(l.lowest.size());
  for (uint32_t f = 0; f < frames; ++f) {
    bool split = runs.empty();
    if (!split && l.lowest[f] != UINT64_MAX) {
      if (hold == 0) {
        split = l.lowest[f] < runMaxStart;
      } else {
        uint64_t keep = UINT64_MAX;
        for (uint32_t g = f - std::min(hold, f - runs.back().first); g < f; ++g)
          keep = std::min(keep, l.lowest[g]);
        split = l.lowest[f] < keep;
      }
    }
    if (split) {
      runs.emplace_back(f, 0);
      runMaxStart = 0;
    }
    ++runs.back().second;
    runMaxStart = std::max(runMaxStart, l.highestStart[f]);
  }
  return runs;
}

// Frames the consumer keeps while it waits for the next one; 0 when the ring
// is too small to hold them beside the data read ahead.
uint32_t HoldFor(const FrameLayout& l, uint32_t ringSize) {
  constexpr uint32_t kHold = 2;
  uint64_t span = 0;
  const size_t frames = l.lowest.size();
  for (size_t f = kHold; f < frames; ++f) {
    uint64_t low = UINT64_MAX, high = 0;
    for (size_t g = f - kHold; g <= f; ++g) {
      low = std::min(low, l.lowest[g]);
      high = std::max(high, l.end[g]);
    }
    if (low != UINT64_MAX && high > low) span = std::max(span, high - low);
  }
  return uint64_t(ringSize) >= 4 * span + 2 * uint64_t(KVX_POSIXIO_DEFAULT_READ_SIZE) ? kHold : 0;
}

std::vector<uint8_t> FrameObjectCounts(const IsoFile& iso) { return LayoutOf(iso).counts; }

namespace {

IsoRingResult ReadFrames(const std::string& file, const ProviderId& format, uint32_t ringSize,
                         bool sync, uint32_t ioOption, const IsoBufferSink& sink,
                         const IsoFrameSink& frameSink) {
  Providers p = DefaultProviders(sync);
  p.format = format;
  RequireProviders(p, file);
  uint64_t objects = 0;
  FrameLayout layout;
  {
    IsoFile iso(file, format);
    for (uint32_t s = 0; s < iso.streams(); ++s) objects += iso.info().streamWords[s];
    layout = LayoutOf(iso);
  }
  const uint32_t hold = HoldFor(layout, ringSize);
  const std::vector<std::pair<uint32_t, uint32_t>> runs = FileOrderRuns(layout, hold);
  if (runs.empty()) throw Failure(Format("%s: the file holds no frames", file.c_str()));
  RingOptions options{};
  options.ioOption = ioOption;
  std::wstring path = Widen(file);
  RingInfo info{};
  Handle h(
      KVX_OpenRing(path.c_str(), KVX_RD, ringSize, p.format, p.io, p.mem, p.com, &info, &options));
  if (!h) {
    throw Failure(
        WithReason(Format("%s: does not open as a read ring of %u bytes", file.c_str(), ringSize),
                   TakeReason(file)));
  }
  Event done;
  IsoRingResult result;
  const uint8_t* base = static_cast<const uint8_t*>(info.ringAddress);
  const uint32_t size = info.ringSize ? info.ringSize : 1;
  const uint32_t streams = std::min<uint32_t>(info.streamCount, layout.streams);
  TakenBuffer b;
  const double start = Now();
  for (const auto& run : runs) {
    KvxFrameRequest request{run.first, 0};
    done.reset();
    int32_t r = KVX_ReadRing(h.get(), &request, run.second, done.get());
    if (r != 0) {
      throw Failure(WithReason(file + ": the read request is refused", RingReason(file, r)));
    }
    // Buffers taken and not yet released, per stream; frames [released,
    // complete) are held, frame `complete` is still arriving.
    std::vector<uint32_t> taken(streams, 0);
    std::vector<uint32_t> got(run.second, 0);
    // With a frame sink: the buffers of the frames not yet handed to it.
    std::vector<std::vector<TakenBuffer>> frames(frameSink ? run.second : 0);
    uint32_t complete = 0, released = 0;
    auto releaseFrame = [&](uint32_t k) {
      const size_t row = static_cast<size_t>(run.first + k) * layout.streams;
      for (uint32_t s = 0; s < streams; ++s) {
        for (uint32_t i = 0; i < layout.counts[row + s] && taken[s] != 0; ++i) {
          info.releaseBuffer(info.comInstance[s]);
          --taken[s];
        }
      }
    };
    auto frameObjects = [&](uint32_t k) {
      uint32_t n = 0;
      const size_t row = static_cast<size_t>(run.first + k) * layout.streams;
      for (uint32_t s = 0; s < streams; ++s) n += layout.counts[row + s];
      return n;
    };
    for (bool ended = false;;) {
      bool took = false;
      for (uint32_t s = 0; s < streams; ++s) {
        // Take every buffer queued on this stream.
        while (info.getBuffer(info.comInstance[s], taken[s], &b.desc) == 0) {
          b.stream = static_cast<int>(s);
          const uint32_t offset = b.desc.ringOffset % size;
          uint32_t first = b.desc.length;
          if (offset + static_cast<uint64_t>(first) > size) first = size - offset;
          b.data[0] = base + offset;
          b.length[0] = first;
          b.data[1] = first < b.desc.length ? base : nullptr;
          b.length[1] = b.desc.length - first;
          if (sink) sink(b);
          ++taken[s];
          const uint32_t k = b.desc.tag - run.first;
          if (k < run.second) {
            ++got[k];
            if (frameSink) frames[k].push_back(b);
          }
          ++result.buffers;
          result.bytes += b.desc.length;
          took = true;
        }
      }
      while (complete < run.second && got[complete] >= frameObjects(complete)) {
        if (frameSink) {
          frameSink(run.first + complete, frames[complete]);
          std::vector<TakenBuffer>().swap(frames[complete]);
        }
        ++complete;
      }
      while (complete - released > hold) releaseFrame(released++);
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
    while (released < run.second) releaseFrame(released++);
    for (uint32_t s = 0; s < streams; ++s)
      while (taken[s] != 0 && info.releaseBuffer(info.comInstance[s]) == 0) --taken[s];
    int32_t last = KVX_GetRingLastError(h.get());
    if (last != 0) {
      throw Failure(WithReason(Format("%s: read failure after %llu objects", file.c_str(),
                                      static_cast<unsigned long long>(result.buffers)),
                               RingReason(file, last)));
    }
  }
  result.seconds = Now() - start;
  result.requests = static_cast<uint32_t>(runs.size());
  if (result.buffers != objects)
    throw Failure(Format("%s: the ring delivered %llu of %llu objects", file.c_str(),
                         static_cast<unsigned long long>(result.buffers),
                         static_cast<unsigned long long>(objects)));
  return result;
}

}  // namespace

IsoRingResult ReadIsoRing(const std::string& file, uint32_t ringSize, bool sync, uint32_t ioOption,
                          const IsoBufferSink& sink) {
  return ReadFrames(file, KVX_ID_ISOMEDIA, ringSize, sync, ioOption, sink, nullptr);
}

IsoRingResult ReadIsoRingFrames(const std::string& file, const ProviderId& format,
                                uint32_t ringSize, bool sync, const IsoFrameSink& frameSink) {
  return ReadFrames(file, format, ringSize, sync, 0, nullptr, frameSink);
}

}  // namespace kvxtool
