// kvx play: plays files one after another through one multi-file ring and
// reports where each file starts in the consumer's sequence of frames, and
// every gap, retry and alternate file the loader used.
#include <sys/stat.h>

#include <cerrno>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>

#include "commands.h"
#include "common.h"
#include "console.h"
#include "files.h"
#include "follow.h"
#include "progress.h"

namespace kvxtool {

namespace {

// Plays a list of files back to back through one multi-file ring, or hands a single growing file
// to FollowFile. RunPlay checks the paths, installs a message listener, opens the files onto the
// ring, queues one read request per file in list order, then drains the ring and prints a summary.
// Frames carry only their number within a file, so the consumer works out file changes and gaps
// from those numbers and the counts found at opening. The loader's messages supply retries,
// failures and alternates. Both sides write to the same file records and event list, under the
// listener's mutex.
struct PlayOptions {
  std::vector<std::string> files;
  std::string alternate;
  uint32_t ringSize = 64u << 20;
  uint32_t preload = 2;
  bool json = false;
  bool follow = false;
  uint32_t followTimeoutMs = 10000;
};

// What happened to one file of the list.
struct FilePlay {
  std::string path;
  // Also the length of the read request RunPlay queues for this file, and the base of the gap
  // arithmetic in Consume.
  uint32_t expected = 0;  // frames of the file as its check open found them
  bool checkedThroughAlternate = false;
  bool loadedThroughAlternate = false;
  bool continuedWithAlternate = false;
  bool failed = false;  // neither the file nor its alternate opened when its turn came
  bool shortRead = false;
  uint32_t retries = 0;
  // Consumer side.
  bool started = false;
  uint64_t start = 0;  // index of its first frame in the consumer's sequence
  uint64_t frames = 0;
};

// One line of the event report. For a "gap", count is the number of missing frames; the other
// kinds ("start", "alternate", "failed", "continue_alternate") carry 0.
struct PlayEvent {
  uint64_t frame;  // consumer position when it was seen
  std::string kind;
  std::string file;
  uint64_t count;
};

// The library reports the loader's retries and alternates as diagnostics of
// module 2; the player listens to them (console.h), in the order the loader
// serves its queue.
struct Listener {
  std::mutex mutex;
  std::vector<FilePlay>* files = nullptr;
  int adding = -1;   // file being added (main thread), -1 once playing
  int loading = -1;  // request the loader works on
  // Set by a "Retrying" message: the next "Load" message then repeats the same file and must not
  // advance loading.
  bool retryPending = false;
  std::vector<PlayEvent> events;
  // Copied here by Consume for each frame, so that an event noted by LoaderSink is stamped with
  // how far playback had come at that moment.
  uint64_t consumerFrame = 0;
};

// Level of the loader's messages the listener follows ("KVX: Load '...'").
constexpr int kLoaderLevel = 7;

bool Starts(const wchar_t* text, const wchar_t* prefix) {
  return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// Turns the loader's messages into file states. The messages are matched to files by counting
// loads, not by name. For example: Load 'a' sets loading to 0, "Load failed. Retrying" adds a
// retry to file 0, the second Load 'a' leaves loading at 0, and Load 'b' moves it to 1. A change
// to the wording of these messages in the library would break the matching.
void LoaderSink(int module, int, const wchar_t* text, void* user) {
  Listener* l = static_cast<Listener*>(user);
  if (module != 2) return;
  std::lock_guard<std::mutex> guard(l->mutex);
  std::vector<FilePlay>& files = *l->files;
  // During AddFiles the file is known from adding, and only the use of an alternate matters.
  // Returning here keeps loading at -1 until playing begins.
  if (l->adding >= 0) {
    if (Starts(text, L"KVX: trying alternate file")) {
      files[l->adding].checkedThroughAlternate = true;
    }
    return;
  }
  // Null before the first load message or when more loads are seen than there are files; the
  // branches below then change no file record.
  auto current = [&]() -> FilePlay* {
    return l->loading >= 0 && l->loading < static_cast<int>(files.size()) ? &files[l->loading]
                                                                          : nullptr;
  };
  // Appends to the shared event list, so it relies on the mutex taken above. Without a current
  // file the event is kept with an empty file name.
  auto note = [&](const char* kind, uint64_t count) {
    FilePlay* f = current();
    l->events.push_back({l->consumerFrame, kind, f ? f->path : "", count});
  };
  if (Starts(text, L"KVX: Load '")) {
    if (l->retryPending) {
      l->retryPending = false;
    } else {
      ++l->loading;
    }
  } else if (Starts(text, L"KVX: Load failed. Retrying")) {
    if (FilePlay* f = current()) ++f->retries;
    l->retryPending = true;
  } else if (Starts(text, L"KVX: trying alternate file")) {
    if (FilePlay* f = current()) f->loadedThroughAlternate = true;
    note("alternate", 0);
  } else if (Starts(text, L"KVX: Dynamic open (multi) failed!")) {
    // Consume's nextFile skips a file marked here and books all its expected frames as a gap.
    if (FilePlay* f = current()) f->failed = true;
    note("failed", 0);
  } else if (Starts(text, L"KVX: ReadRing didn't fully load")) {
    if (FilePlay* f = current()) f->shortRead = true;
  } else if (Starts(text, L"KVX: Continuing with alternate file")) {
    if (FilePlay* f = current()) f->continuedWithAlternate = true;
    note("continue_alternate", 0);
  }
}

// Fails naming the file when it cannot be played: a directory, FIFO or device,
// an unreadable file, or a missing one when there is no alternate to play in
// its place.
void RequirePlayable(const std::string& file, bool alternate) {
  struct stat st {};
  // Only a missing file is let through. Any other stat error, such as a directory that may not be
  // searched, still goes to RequireRegularFile.
  if (alternate && ::stat(file.c_str(), &st) != 0 && errno == ENOENT) return;
  RequireRegularFile(file);
}

// The parser keeps references into o and fills them when the command line is parsed, so o must
// outlive this call; AddPlay holds it in a shared pointer.
void AddPlayOptions(CLI::App* sub, PlayOptions& o) {
  sub->add_option("FILE", o.files, "kxf files, in playing order")->required();
  sub->add_option("--alternate", o.alternate,
                  "File to play in place of one that does not open or ends early");
  sub->add_option("--ring-size", o.ringSize, "Bytes of ring memory")
      ->capture_default_str()
      ->check(WholeNumber(1u << 16, 0x7FFFFFFFu));
  sub->add_option("--preload", o.preload, "Files the loader may keep open ahead")
      ->capture_default_str()
      ->check(WholeNumber(0, 1000));
  sub->add_flag("--json", o.json, "Print the summary as one JSON object");
  sub->add_flag("--follow", o.follow,
                "Play one kxf file or fragmented MP4 while it is recorded (kvx record), every "
                "frame as it "
                "arrives, through a read ring (a growing file is not played in a list)");
  sub->add_option("--follow-timeout", o.followTimeoutMs,
                  "With --follow: milliseconds without a new frame after which the recorder "
                  "counts as gone")
      ->capture_default_str()
      ->check(WholeNumber(10, 655350));
}

// Adds every file to one multi-file ring; returns its base handle and the
// streams every frame holds. Fails naming the file that does not open, or
// whose streams differ from the first file's.
uint32_t AddFiles(const PlayOptions& o, const Providers& p, Listener& listener,
                  std::vector<FilePlay>& files, std::vector<int>& streams) {
  std::wstring alternate = Widen(o.alternate);
  // Points into the wide string above, which therefore has to live through the whole loop. Null
  // means that no alternate was given.
  const wchar_t* alt = o.alternate.empty() ? nullptr : alternate.c_str();
  uint32_t base = 0;
  // Closes the half-built ring when any step below throws. It refers to base rather than copying
  // it, because base is still 0 here and is set after the first file opens; while it is 0 there is
  // nothing to close.
  struct CloseOnFailure {
    uint32_t& base;
    bool armed = true;
    ~CloseOnFailure() {
      if (armed && base != 0) KVX_Close(base);
    }
  } guard{base};
  for (size_t i = 0; i < o.files.size(); ++i) {
    files[i].path = o.files[i];
    std::wstring path = Widen(o.files[i]);
    RingInfo fileInfo{};
    {
      // The lock ends before the open call below: messages sent during that call enter LoaderSink,
      // which takes the same non-recursive mutex.
      std::lock_guard<std::mutex> lock(listener.mutex);
      listener.adding = static_cast<int>(i);
    }
    int32_t value = KVX_OpenRingMultiple(base, path.c_str(), KVX_RD, p.format, p.io, p.mem, p.com,
                                         &fileInfo, nullptr, o.preload, alt, nullptr);
    if (value == 0) {
      std::string reason = TakeReason(o.files[i]);
      if (alt != nullptr) {
        // The alternate's reason is used only when the file itself left none.
        std::string alternateReason = TakeReason(o.alternate);
        if (reason.empty()) reason = alternateReason;
      }
      throw Failure(WithReason(o.files[i] + ": does not open for playing" +
                                   (alt ? " (nor does its alternate " + o.alternate + ")" : ""),
                               reason));
    }
    ForgetMessages(o.files[i]);  // a file that opened through the alternate
    // The first call gets base 0 and its result names the ring. Only the low 16 bits are kept,
    // since RunPlay puts a file's number into the upper 16.
    if (base == 0) base = static_cast<uint32_t>(value) & 0xFFFFu;
    files[i].expected = fileInfo.word0;
    // Built from the open just made, so that RegularStreams can work out the streams without a
    // separate ExamineFile call.
    FileFacts facts;
    facts.formatName = "kxf";
    facts.info = fileInfo;
    facts.frames = fileInfo.word0;
    std::vector<int> s = RegularStreams(o.files[i], facts);
    if (i == 0) {
      streams = s;
    } else if (s != streams) {
      throw Failure(Format("%s: its streams differ from those of %s", o.files[i].c_str(),
                           o.files[0].c_str()));
    }
  }
  {
    std::lock_guard<std::mutex> lock(listener.mutex);
    // Switches LoaderSink from checking to playing. This has to precede the read requests, or
    // their load messages would be dropped by its early return.
    listener.adding = -1;
  }
  // From here the caller owns the ring; RunPlay wraps the returned base in a Handle.
  guard.armed = false;
  return base;
}

// The consumer's side of playing: where each file starts, and the gaps.
struct Played {
  ProgressState state;
  // Sum of missing frames, not the number of gap events.
  uint64_t gaps = 0;
  int current = -1;  // file the consumer is in
};

// Takes every frame of the ring as a player does and attributes it to its
// file (frame numbers start again at each file's start).
void Consume(RingReader& reader, std::vector<FilePlay>& files, Listener& listener,
             const std::vector<std::unique_ptr<Event>>& done, Played& played) {
  auto allDone = [&] {
    for (auto& e : done) {
      if (!e->signalled()) return false;
    }
    return true;
  };
  Progress progress("play");
  ProgressState& state = played.state;
  uint64_t totalExpected = 0;
  for (const FilePlay& f : files) totalExpected += f.expected;
  state.totalFrames = totalExpected;
  std::vector<TakenBuffer> frame;
  int& current = played.current;
  uint32_t lastTag = 0;
  // Advances to the next file that the loader did not give up on.
  auto nextFile = [&](int from) {
    int i = from + 1;
    while (i < static_cast<int>(files.size()) && files[i].failed) {
      listener.events.push_back({state.frames, "gap", files[i].path, files[i].expected});
      played.gaps += files[i].expected;
      ++i;
    }
    return i;
  };
  int got = 0;
  // The count is tested first, so the reader is not asked for another frame once all expected ones
  // have arrived.
  while (state.frames < totalExpected && (got = reader.next(frame, allDone)) == 1) {
    uint32_t tag = frame.front().desc.tag;
    {
      std::lock_guard<std::mutex> guard(listener.mutex);
      listener.consumerFrame = state.frames;
      // A file is finished when it has delivered its expected count, so the next frame opens a new
      // file whatever its number is. Otherwise the frame number decides below.
      bool newFile = current < 0 || files[current].frames >= files[current].expected;
      if (!newFile && tag <= lastTag && !files[current].continuedWithAlternate) {
        // The frame numbers start again: the file ended early.
        uint64_t missing = files[current].expected - files[current].frames;
        listener.events.push_back({state.frames, "gap", files[current].path, missing});
        played.gaps += missing;
        newFile = true;
      } else if (!newFile && tag > lastTag + 1 && !files[current].continuedWithAlternate) {
        // A jump forward within the file: after frame 4, frame 8 leaves 8 - 4 - 1 = 3 frames
        // missing. Once the loader has continued with the alternate, neither jumps nor restarts
        // are counted.
        listener.events.push_back({state.frames, "gap", files[current].path, tag - lastTag - 1});
        played.gaps += tag - lastTag - 1;
      }
      if (newFile) {
        current = nextFile(current);
        if (current >= static_cast<int>(files.size())) {
          throw Failure(Format("%s: the ring delivered more frames than its files hold",
                               files.back().path.c_str()));
        }
        files[current].started = true;
        // Counts delivered frames only: if the first file gave 80 of its 100 frames, the second
        // starts at 80.
        files[current].start = state.frames;
        listener.events.push_back({state.frames, "start", files[current].path, 0});
      }
      ++files[current].frames;
    }
    lastTag = tag;
    for (const TakenBuffer& b : frame) state.bytes += b.desc.length;
    // Comes after the last use of this frame's buffers, and outside the mutex so that the loader's
    // messages are not held up by it.
    reader.release(frame);
    ++state.frames;
    if (progress.enabled()) {
      state.fillPercent = reader.fillPercent();
      progress.update(state);
    }
  }
  // A negative result can leave buffers in frame that the loop body did not release.
  if (got < 0) reader.release(frame);
  progress.finish(state);
  std::lock_guard<std::mutex> guard(listener.mutex);
  // The ring ran dry inside the current file. No later frame will reveal the shortfall, so it is
  // booked here.
  if (current >= 0 && files[current].frames < files[current].expected) {
    uint64_t missing = files[current].expected - files[current].frames;
    listener.events.push_back({state.frames, "gap", files[current].path, missing});
    played.gaps += missing;
  }
  // Called for its side effect: failed files directly behind the last one played still get their
  // gap events. The mutex is still held here.
  nextFile(current);
}

// Prints the summary: every file with where it started, the events, totals.
void Report(const PlayOptions& o, const std::vector<FilePlay>& files,
            const std::vector<PlayEvent>& events, const Played& played, double seconds,
            int32_t last) {
  uint64_t retries = 0, alternates = 0;
  std::string json = "[", text;
  for (const FilePlay& f : files) {
    retries += f.retries;
    // A file counts once as using the alternate, however many of the three ways apply.
    bool alternateUsed =
        f.checkedThroughAlternate || f.loadedThroughAlternate || f.continuedWithAlternate;
    alternates += alternateUsed ? 1 : 0;
    // A length above 1 means that something follows the opening bracket, so a comma is due. A file
    // that never started is written with start -1, which tells it from one starting at frame 0.
    json += (json.size() > 1 ? "," : "") +
            Format(
                "{\"file\":%s,\"start\":%lld,\"frames\":%llu,\"expected\":%u,"
                "\"retries\":%u,\"alternate\":%s,\"failed\":%s}",
                JsonString(f.path).c_str(), f.started ? static_cast<long long>(f.start) : -1,
                static_cast<unsigned long long>(f.frames), f.expected, f.retries,
                alternateUsed ? "true" : "false", f.failed ? "true" : "false");
    text += Format("\n  %s: ", f.path.c_str());
    if (f.started) {
      text += Format("starts at frame %llu, %llu of %u frames",
                     static_cast<unsigned long long>(f.start),
                     static_cast<unsigned long long>(f.frames), f.expected);
    } else {
      text += Format("not played (%u frames missing)", f.expected);
    }
    if (f.retries) text += Format(", %u retries", f.retries);
    if (f.checkedThroughAlternate) text += ", opened through the alternate";
    if (f.loadedThroughAlternate) text += ", loaded from the alternate " + o.alternate;
    if (f.continuedWithAlternate) text += ", ended early, continued with the alternate";
  }
  json += "]";
  std::string eventsJson = "[", eventsText;
  for (const PlayEvent& e : events) {
    eventsJson += (eventsJson.size() > 1 ? "," : "") +
                  Format("{\"frame\":%llu,\"event\":%s,\"file\":%s,\"count\":%llu}",
                         static_cast<unsigned long long>(e.frame), JsonString(e.kind).c_str(),
                         JsonString(e.file).c_str(), static_cast<unsigned long long>(e.count));
    eventsText += Format("\n  frame %llu: %s %s", static_cast<unsigned long long>(e.frame),
                         e.kind.c_str(), e.file.c_str());
    if (e.count) eventsText += Format(" (%llu frames)", static_cast<unsigned long long>(e.count));
  }
  eventsJson += "]";

  Summary s;
  s.addRaw("files", json, text);
  s.addRaw("events", eventsJson, eventsText);
  s.add("frames", played.state.frames);
  s.add("bytes", played.state.bytes);
  s.add("seconds", seconds);
  AddThroughput(s, static_cast<double>(played.state.bytes), seconds);
  s.add("gaps", played.gaps);
  s.add("retries", retries);
  s.add("alternates", alternates);
  // A read error does not get this far, since RunPlay throws on it; other codes of the ring are
  // shown here.
  s.add("last_error", last);
  s.print(o.json);
}

void RunPlay(const PlayOptions& o) {
  // Following uses a read ring of its own in FollowFile; the preload setting is not passed on.
  if (o.follow) {
    if (o.files.size() != 1 || !o.alternate.empty())
      throw UsageError("--follow plays one file, without --alternate");
    FollowOptions f;
    f.file = o.files[0];
    f.ringSize = o.ringSize;
    f.timeoutMs = o.followTimeoutMs;
    f.json = o.json;
    f.command = "play";
    FollowFile(f);
    return;
  }
  // All paths are checked before the library session starts, so a bad last file fails before
  // anything has been opened on the ring.
  for (const std::string& file : o.files) RequirePlayable(file, !o.alternate.empty());
  if (!o.alternate.empty()) RequireRegularFile(o.alternate);
  LibrarySession library;
  Providers p = DefaultProviders();
  RequireProviders(p, o.files.front());
  // Sized once before the listener gets its pointer; later steps fill the entries in place, by
  // index.
  std::vector<FilePlay> files(o.files.size());
  Listener listener;
  listener.files = &files;
  // Has to come before AddFiles, or alternates used while the files are being opened would go
  // unnoticed.
  SetMessageListener(LoaderSink, &listener, kLoaderLevel);
  // Detaches the sink when an exception leaves this function. Being declared after listener and
  // files, it is destroyed before them, so the sink does not keep a pointer to dead objects.
  struct Unlisten {
    ~Unlisten() { SetMessageListener(nullptr, nullptr, -1); }
  } unlisten;

  std::vector<int> streams;
  Handle ring(AddFiles(o, p, listener, files, streams));
  uint32_t base = ring.get();
  RingInfo info{};
  int32_t r =
      KVX_OpenRingMultipleComplete(base, o.ringSize, p.format, p.io, p.mem, p.com, &info, nullptr);
  if (r != 0) {
    throw Failure(WithReason(Format("%s: the multi-file ring of %u bytes does not complete",
                                    o.files[0].c_str(), o.ringSize),
                             RingReason(o.files[0], r)));
  }

  std::vector<std::unique_ptr<Event>> done;
  KvxFrameRequest request{0, 0};
  double startTime = Now();
  // Requests go out in list order because LoaderSink finds the file by counting loads. Each asks
  // for the file's frames from 0 up to its expected count.
  for (size_t i = 0; i < files.size(); ++i) {
    // Held by pointer so that each Event stays at its address while the vector grows.
    done.push_back(std::make_unique<Event>());
    // The upper 16 bits select the file, counted from 1: with base 0x0005 the second file is
    // 0x00020005.
    KVX_HANDLE value = base | static_cast<uint32_t>((i + 1) << 16);
    r = KVX_ReadRing(value, &request, files[i].expected, done.back()->get());
    if (r != 0) {
      throw Failure(WithReason(files[i].path + ": the read request is refused",
                               RingReason(files[i].path, r)));
    }
  }
  RingReader reader(info, DefaultComProvider(), streams);
  Played played;
  Consume(reader, files, listener, done, played);
  double seconds = Now() - startTime;
  // Read while the ring is still open; the next line closes it.
  int32_t last = KVX_GetRingLastError(base);
  ring.close();
  // Report reads the events without taking the mutex, so the sink is detached first.
  SetMessageListener(nullptr, nullptr, -1);
  if (last == KVX_ERR_READ) {
    // Blames the file the consumer was in, or the first one when no frame had arrived.
    const std::string& file = played.current >= 0 && played.current < static_cast<int>(files.size())
                                  ? files[played.current].path
                                  : files[0].path;
    throw Failure(WithReason(file + ": read failure while playing", RingReason(file, last)));
  }
  // What the loader told is in the summary.
  for (const FilePlay& f : files) ForgetMessages(f.path);
  if (!o.alternate.empty()) ForgetMessages(o.alternate);
  Report(o, files, listener.events, played, seconds, last);
}

}  // namespace

Action AddPlay(CLI::App& root) {
  // Shared by the parser's bindings and the returned action: parsing fills it after this function
  // has returned, and the lambda's copy keeps it alive until the action runs.
  auto o = std::make_shared<PlayOptions>();
  CLI::App* sub =
      root.add_subcommand("play", "Play files one after another through one multi-file ring");
  AddPlayOptions(sub, *o);
  return [o] { RunPlay(*o); };
}

}  // namespace kvxtool
