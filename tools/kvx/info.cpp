// kvx info: what the library and the providers tell about a file: format,
// streams, frames, object size, file size and the IO boundaries.
#include <memory>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "isofile.h"

namespace kvxtool {

namespace {

struct InfoOptions {
  std::string file;
  FormatChoice format = FormatChoice::kAuto;
  bool json = false;
};

// Length of one object (selector 0..9) or of a frame's whole span (10) of
// frame 0, as KVX_Read reports it for a buffer that is too small; 0 if none.
uint32_t ObjectLength(KVX_HANDLE h, uint32_t selector) {
  KvxFrameRequest request{0, 0};
  uint8_t byte = 0;
  uint32_t length = 0;
  int32_t r = KVX_Read(h, &request, &byte, 0, &length, nullptr, nullptr, selector);
  return r == KVX_ERR_BUFFER_SMALL || r == 0 ? length : 0;
}

// A WAV file's one stream as the wave provider describes it (h open on it).
void AddWaveStream(KVX_HANDLE h, const RingInfo& info, Summary& s) {
  ProviderSet set{};
  KVX_GetProvider(KVX_ID_WAVE, KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &set, 0);
  KVX_ISOMEDIA_FINDPROC find = KVX_IsoMediaFind(set.format);
  KvxIsoStreamInfo si{};
  if (h == 0 || !find || KVX_IsoMediaGetStream(set.format)(find(info.word1), 0, &si) != 0) return;
  s.add("sample_rate", si.sampleRate);
  s.add("channels", si.channels);
  s.add("samples", si.sampleCount);
  s.add("seconds", si.sampleRate ? static_cast<double>(si.duration) / si.sampleRate : 0.0);
}

void AddInfoOptions(CLI::App* sub, InfoOptions& o) {
  sub->add_option("FILE", o.file, "File to describe")->required();
  AddFormatOption(sub, o.format);
  sub->add_flag("--json", o.json, "Print the description as one JSON object");
}

void RunInfo(const InfoOptions& o) {
  LibrarySession library;
  FileFacts facts = ExamineFile(o.file, o.format);
  Providers p = DefaultProviders();
  std::wstring path = Widen(o.file);

  // The IO provider's own view of the file: size and boundaries.
  ProviderSet set{};
  KVX_GetProvider(facts.formatId, p.io, p.mem, p.com, &set, 0);
  IoInfo io{};
  KVX_INST inst = set.io->Open(path.c_str(), KVX_RD, 0);
  if (inst == 0) {
    throw Failure(WithReason(o.file + ": the IO provider does not open it", TakeReason(o.file)));
  }
  set.io->GetInfo(inst, &io);
  set.io->Close(inst);

  RingInfo info{};
  Handle h(KVX_Open(path.c_str(), KVX_RD, facts.formatId, p.io, p.mem, p.com, &info, nullptr));
  if (!h) {
    throw Failure(WithReason(o.file + ": does not open through the library", TakeReason(o.file)));
  }
  uint32_t objectSize = ObjectLength(h.get(), 0);
  uint32_t frameSpan = ObjectLength(h.get(), 10);

  Summary s;
  s.add("file", o.file);
  s.add("format", facts.formatName);
  s.add("streams", facts.info.streamCount);
  s.add("frames", facts.frames);
  if (facts.formatName == "kxf") {
    s.add("objects", facts.objects);
    std::string json = "[", text;
    for (uint32_t i = 0; i < facts.info.streamCount && i < KVX_MAX_STREAMS; ++i) {
      json += (i ? "," : "") + Format("%u", facts.info.streamWords[i]);
      text += (i ? " " : "") + Format("%u", facts.info.streamWords[i]);
    }
    s.addRaw("objects_per_stream", json + "]", text);
  }
  if (facts.formatName == "isomedia") AddIsoStreams(o.file, s);
  if (facts.formatName == "wave") AddWaveStream(h.get(), info, s);
  s.add("object_size", objectSize);
  s.add("frame_span", frameSpan);
  s.add("file_size", static_cast<int64_t>(io.fileSize));
  s.add("io_boundary", io.ioBoundary);
  s.add("mem_boundary", io.memBoundary);
  s.add("opt_read_size", io.optReadSize);
  s.print(o.json);
}

}  // namespace

Action AddInfo(CLI::App& root) {
  auto o = std::make_shared<InfoOptions>();
  CLI::App* sub = root.add_subcommand(
      "info", "Describe a file: format, streams, frames, object size, file size, boundaries");
  AddInfoOptions(sub, *o);
  return [o] { RunInfo(*o); };
}

}  // namespace kvxtool
