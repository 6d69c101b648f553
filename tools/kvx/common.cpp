// Shared pieces of the kvx subcommands (see common.h).
#include "common.h"

#include <fcntl.h>
#include <korvex_plugins.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "console.h"
#include "files.h"
#include "isofile.h"

namespace kvxtool {

// Two passes over the same arguments: the first measures, the second writes. A va_list cannot be
// read twice, hence the copy. When vsnprintf reports an encoding error with a negative length, the
// result is an empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The extra byte in the size lets vsnprintf put its terminator where std::string already keeps
  // one; without it the last character would be cut off.
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string WithReason(const std::string& what, const std::string& reason) {
  return reason.empty() ? what : what + ": " + reason;
}

// Builds a CLI11 validator, which answers with an empty string to accept the text and with a
// message to refuse it. The bounds are captured by value because the lambda runs at parse time,
// after this call has returned.
CLI::Validator WholeNumber(uint64_t min, uint64_t max) {
  std::string description = Format("%" PRIu64 "..%" PRIu64, min, max);
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        // Digits are checked first because strtoull is more lenient: it skips leading spaces,
        // stops at trailing text and turns "-1" into the largest value.
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
          return "'" + text + "' is not a whole number";
        }
        // strtoull sets errno on overflow but does not clear it on success, so an earlier ERANGE
        // would otherwise refuse a good number. The ERANGE test matters when max is the largest
        // 64-bit value, which is also what an overflow returns.
        errno = 0;
        unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == ERANGE || value < min || value > max) {
          return Format("%s is out of range %" PRIu64 " to %" PRIu64, text.c_str(), min, max);
        }
        return std::string();
      },
      description);
}

// Differs from the posixio ID in its first field alone, so both can be registered side by side and
// an open chooses between them by ID.
const ProviderId kSyncPosixioId = {
    0x6b76f001u,
    KVX_ID_POSIXIO.data2,
    KVX_ID_POSIXIO.data3,
    {KVX_ID_POSIXIO.data4[0], KVX_ID_POSIXIO.data4[1], KVX_ID_POSIXIO.data4[2],
     KVX_ID_POSIXIO.data4[3], KVX_ID_POSIXIO.data4[4], KVX_ID_POSIXIO.data4[5],
     KVX_ID_POSIXIO.data4[6], KVX_ID_POSIXIO.data4[7]}};

// Registers a second IO provider: posixio's own function table with the two asynchronous entries
// set to null, under kSyncPosixioId. DefaultProviders(true) relies on this registration, so a
// session has to exist before that set is used.
LibrarySession::LibrarySession() {
  KVX_Initialize();
  const ProviderId none{};
  ProviderSet set{};
  KVX_GetProvider(none, KVX_ID_POSIXIO, none, none, &set, 0);
  if (set.io == nullptr) return;  // RequireProviders names the missing module
  syncIo_ = *set.io;
  syncIo_.id = kSyncPosixioId;
  syncIo_.ReadAsync = nullptr;
  syncIo_.WriteAsync = nullptr;
  syncRegistered_ = KVX_GetServiceProc()(KVX_REG_IO, &syncIo_, 0, 0) == 0;
}

// Undoes the constructor in reverse order: the copy is unregistered while the library is still up,
// and just when its registration had succeeded.
LibrarySession::~LibrarySession() {
  if (syncRegistered_) KVX_GetServiceProc()(KVX_UNREG_IO, &syncIo_, 0, 0);
  KVX_Shutdown();
}

// Converts by the current C locale's character encoding, so the result depends on the LC_CTYPE
// setting at the time of the call. The first pass measures, the second fills.
std::wstring Widen(const std::string& text) {
  std::mbstate_t state{};
  const char* source = text.c_str();
  size_t length = std::mbsrtowcs(nullptr, &source, 0, &state);
  if (length == static_cast<size_t>(-1)) {
    // Not valid in the locale's encoding: keep the bytes as they are.
    return std::wstring(text.begin(), text.end());
  }
  std::wstring wide(length, L'\0');
  // The second pass has to start again at the first byte with a fresh shift state. It writes
  // exactly length characters, leaving the terminator to std::wstring.
  source = text.c_str();
  state = std::mbstate_t{};
  std::mbsrtowcs(wide.data(), &source, length, &state);
  return wide;
}

// Carries the running CRC from piece to piece, so the result equals that of one pass over the
// whole buffer. A 2.5 GiB buffer goes in as 1 GiB, 1 GiB and 0.5 GiB; an empty one gives 0.
uint32_t Crc32(const void* data, size_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const Bytef* bytes = static_cast<const Bytef*>(data);
  // zlib takes lengths as uInt: feed large buffers in pieces.
  while (length > 0) {
    uInt piece = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
    crc = crc32(crc, bytes, piece);
    bytes += piece;
    length -= piece;
  }
  return static_cast<uint32_t>(crc);
}

// Seconds on the monotonic clock, which does not jump when the system time is set. The starting
// point is arbitrary, so use differences between two calls.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A zero event means creation failed. Throwing here also keeps the destructor from running, so it
// does not close an event that was not created.
Event::Event() : event_(kvx_event_create()) {
  if (event_ == 0) throw Failure("cannot create an event");
}
Event::~Event() { kvx_event_close(event_); }

// The handle is zeroed before KVX_Close runs, so a second call returns 0 without closing twice.
// The handle is given up even when the close reports an error.
int32_t Handle::close() {
  if (handle_ == 0) return 0;
  return KVX_Close(std::exchange(handle_, 0));
}

const char* ResultText(int32_t code) {
  switch (code) {
    case KVX_OK:
      return "no error";
    case KVX_ERR_FAILED:
      return "operation failed";
    case KVX_ERR_RANGE:
      return "bad handle or argument";
    case KVX_ERR_NOT_OPEN:
      return "not open";
    case KVX_ERR_BUFFER_SMALL:
      return "buffer too small";
    case KVX_ERR_READ:
      return "read failure";
    case KVX_ERR_QUEUE_FULL:
      return "request queue full";
    case KVX_ERR_NO_MEMORY:
      return "out of memory";
    case KVX_ERR_WRITE:
      return "write failure";
    case KVX_ERR_MOI_OPEN:
      return "file of a multi-file ring did not open";
    case KVX_ERR_EOF:
      return "end of file";
    case KVX_ERR_NO_IO_PROVIDER:
      return "IO provider not found";
    case KVX_ERR_NOT_AVAILABLE:
      return "frame not available";
    default:
      return "unknown error";
  }
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Reading as unsigned char matters: where char is signed, UTF-8 bytes would be negative, pass
  // the test below 0x20 and be escaped wrongly.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += Format("\\u%04x", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// An item stores two renderings of its value, one for JSON and one for people, and print() picks
// between them. Here the JSON form is quoted and escaped while the text form stays as given.
void Summary::add(const std::string& key, const std::string& value) {
  items_.push_back({key, JsonString(value), value});
}
void Summary::add(const std::string& key, uint64_t value) {
  std::string text = Format("%" PRIu64, value);
  items_.push_back({key, text, text});
}
void Summary::add(const std::string& key, int64_t value) {
  std::string text = Format("%" PRId64, value);
  items_.push_back({key, text, text});
}
// JSON gets six significant digits and the text three decimals: 1234.5678 is stored as 1234.57 and
// as 1234.568.
void Summary::add(const std::string& key, double value) {
  items_.push_back({key, Format("%.6g", value), Format("%.3f", value)});
}
void Summary::add(const std::string& key, bool value) {
  items_.push_back({key, value ? "true" : "false", value ? "yes" : "no"});
}
// The json argument goes into print()'s output unchanged, so it must already be valid JSON; a
// string needs JsonString first.
void Summary::addRaw(const std::string& key, const std::string& json, const std::string& text) {
  items_.push_back({key, json, text});
}

// Writes the items in the order they were added, either as a one-line JSON object or as aligned
// "key: value" lines.
void Summary::print(bool json) const {
  if (json) {
    std::string out = "{";
    for (size_t i = 0; i < items_.size(); ++i) {
      if (i != 0) out += ",";
      out += JsonString(items_[i].key) + ":" + items_[i].json;
    }
    std::printf("%s}\n", out.c_str());
  } else {
    size_t width = 0;
    for (const Item& item : items_) width = item.key.size() > width ? item.key.size() : width;
    for (const Item& item : items_) {
      // The colon is joined to the key before padding, hence width + 1. With a longest key of 10
      // characters, values start after 11 columns and two spaces.
      std::printf("%-*s  %s\n", static_cast<int>(width + 1), (item.key + ":").c_str(),
                  item.text.c_str());
    }
  }
  std::fflush(stdout);
}

// Divides by 1024 until the number drops below 1024 or GiB/s is reached. For 3145728 bytes in 2
// seconds: 1572864 B/s, then 1536 KiB/s, then "1.50 MiB/s". A zero or negative time gives "-"
// instead of a division.
std::string Rate(double bytes, double seconds) {
  if (seconds <= 0.0) return "-";
  double rate = bytes / seconds;
  static const char* const kUnits[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
  int unit = 0;
  while (rate >= 1024.0 && unit < 3) {
    rate /= 1024.0;
    ++unit;
  }
  return Format("%.2f %s", rate, kUnits[unit]);
}

// Adds the rate twice: as a plain whole number for programs and as scaled text for people. The
// number goes through addRaw because add(double) would round it to six digits and could switch to
// an exponent. Without elapsed time the pair is 0 and "-".
void AddThroughput(Summary& summary, double bytes, double seconds) {
  std::string number = Format("%.0f", seconds > 0 ? bytes / seconds : 0.0);
  summary.addRaw("throughput_bytes_per_second", number, number);
  summary.add("throughput", Rate(bytes, seconds));
}

}  // namespace kvxtool

// ---------------------------------------------------------------------------
// Providers and files
// ---------------------------------------------------------------------------

namespace kvxtool {

// The synchronous choice names the copy that LibrarySession registers; if that registration did
// not happen, RequireProviders reports it as missing.
Providers DefaultProviders(bool sync) {
  return {KVX_ID_KXF, sync ? kSyncPosixioId : KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM};
}

// Looks up the four providers in one call and throws for the first one absent, in the order
// format, IO, memory, COM. A format ID other than rawfile, isomedia or wave is reported as kxf, so
// a new format needs its own branch here.
void RequireProviders(const Providers& providers, const std::string& file) {
  ProviderSet set{};
  KVX_GetProvider(providers.format, providers.io, providers.mem, providers.com, &set, 0);
  const char* missing = nullptr;
  if (set.format == nullptr) {
    if (std::memcmp(&providers.format, &KVX_ID_RAWFILE, sizeof(ProviderId)) == 0) {
      missing = "FORMAT provider rawfile (rawfile.kvx)";
    } else if (std::memcmp(&providers.format, &KVX_ID_ISOMEDIA, sizeof(ProviderId)) == 0) {
      missing = "FORMAT provider isomedia (isomedia.kvx)";
    } else if (std::memcmp(&providers.format, &KVX_ID_WAVE, sizeof(ProviderId)) == 0) {
      missing = "FORMAT provider wave (wave.kvx)";
    } else {
      missing = "FORMAT provider kxf (kxf.kvx)";
    }
  } else if (set.io == nullptr) {
    missing = std::memcmp(&providers.io, &kSyncPosixioId, sizeof(ProviderId)) == 0
                  ? "IO provider posixio's synchronous copy (posixio.kvx)"
                  : "IO provider posixio (posixio.kvx)";
  } else if (set.mem == nullptr) {
    missing = "MEM provider heapmem (heapmem.kvx)";
  } else if (set.com == nullptr) {
    missing = "COM provider queuecom (queuecom.kvx)";
  }
  if (missing != nullptr) {
    throw Failure(
        Format("%s: %s is not registered: its plug-in module is missing beside "
               "libkorvexu.so",
               file.c_str(), missing));
  }
}

// Returns null when the queuecom provider is not registered. RingWriter's constructor refuses a
// null provider with a Failure.
const ComProvider* DefaultComProvider() {
  Providers p = DefaultProviders();
  ProviderSet set{};
  KVX_GetProvider(p.format, p.io, p.mem, p.com, &set, 0);
  return set.com;
}

void RequireReadable(const std::string& file) { RequireRegularFile(file); }

// Prefers the text from TakeReason and falls back to the ring's error code. The result is empty
// when neither has anything to say, which WithReason accepts.
std::string RingReason(const std::string& file, int32_t lastError) {
  std::string reason = TakeReason(file);
  if (reason.empty() && lastError != 0) {
    reason = Format("ring last error %d (%s)", lastError, ResultText(lastError));
  }
  return reason;
}

namespace {

// True when the file starts with the kxf magic: a kxf file, whole or damaged.
bool HasKxfMagic(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t bytes[4] = {};
  // Assembles the four bytes with the first as the lowest, independent of the machine's byte
  // order. The last byte is cast to unsigned because shifting a set top bit into an int's sign
  // would be a problem. A file shorter than four bytes does not match.
  bool magic = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) &&
               (bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                static_cast<uint32_t>(bytes[3]) << 24) == KVX_KXF_MAGIC;
  ::close(fd);
  return magic;
}

// True when the file starts as a WAV or RF64 file: "RIFF" or "RF64", then
// "WAVE" at offset 8.
bool LooksLikeWave(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char head[12] = {};
  const bool got = ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
  ::close(fd);
  // Both tags are needed, since other RIFF files such as AVI share the first one. Bytes 4 to 7
  // hold a size and are not looked at; a file shorter than 12 bytes does not match.
  return got && (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) &&
         std::memcmp(head + 8, "WAVE", 4) == 0;
}

}  // namespace

// Maps the flag to a choice: true probes the formats and allows raw, false accepts kxf alone.
FileFacts ExamineFile(const std::string& file, bool rawAllowed) {
  return ExamineFile(file, rawAllowed ? FormatChoice::kAuto : FormatChoice::kKxf);
}

// Finds the format by trial: MP4 or QuickTime, then WAV, then kxf, then raw. A recognised
// signature commits the file to that format, so damage is an error instead of a fall to raw. The
// file is opened just long enough to fill facts.info, and the handle is closed before returning.
FileFacts ExamineFile(const std::string& file, FormatChoice choice) {
  RequireRegularFile(file);
  Providers p = DefaultProviders();
  std::wstring path = Widen(file);
  FileFacts facts;
  KVX_HANDLE h = 0;
  if (choice == FormatChoice::kAuto && LooksLikeIsoMedia(file)) {
    // An MP4 or QuickTime file opens as one or not at all, never as raw.
    p.format = KVX_ID_ISOMEDIA;
    RequireProviders(p, file);
    h = KVX_Open(path.c_str(), KVX_RD, KVX_ID_ISOMEDIA, p.io, p.mem, p.com, &facts.info, nullptr);
    if (h == 0) {
      std::string reason = TakeReason(file);
      if (reason.empty()) reason = "the isomedia provider refused it";
      throw Failure(file + ": damaged MP4 or QuickTime file: " + reason);
    }
    KVX_Close(h);
    facts.formatName = "isomedia";
    facts.formatId = KVX_ID_ISOMEDIA;
    // word0 is the frame count. facts.objects keeps its initial value here, because the frames of
    // these files hold varying numbers of objects.
    facts.frames = facts.info.word0;
    return facts;
  }
  if (choice == FormatChoice::kAuto && LooksLikeWave(file)) {
    // A WAV file too opens as one or not at all. One stream; a frame holds
    // a run of sample frames (plugins/wave/README.md).
    p.format = KVX_ID_WAVE;
    RequireProviders(p, file);
    h = KVX_Open(path.c_str(), KVX_RD, KVX_ID_WAVE, p.io, p.mem, p.com, &facts.info, nullptr);
    if (h == 0) {
      std::string reason = TakeReason(file);
      if (reason.empty()) reason = "the wave provider refused it";
      throw Failure(file + ": damaged WAV file: " + reason);
    }
    KVX_Close(h);
    facts.formatName = "wave";
    facts.formatId = KVX_ID_WAVE;
    facts.frames = facts.info.word0;
    // With a single stream, a frame holds one object, so the two counts are equal.
    facts.objects = facts.info.word0;
    return facts;
  }
  // An explicit raw choice skips this attempt and the signature tests above, so even an intact kxf
  // file can be read as raw bytes.
  if (choice != FormatChoice::kRaw) {
    RequireProviders(p, file);
    h = KVX_Open(path.c_str(), KVX_RD, KVX_ID_KXF, p.io, p.mem, p.com, &facts.info, nullptr);
    if (h != 0) {
      facts.formatName = "kxf";
      facts.formatId = KVX_ID_KXF;
    } else {
      std::string reason = TakeReason(file);
      // The magic separates a damaged kxf file from a file of another kind. Without this test,
      // auto would quietly read a damaged kxf file as raw.
      if (HasKxfMagic(file)) {
        // A header that does not check is the provider's "no kxf header".
        if (reason.empty() || reason == "no kxf header") reason = "its header is damaged";
        throw Failure(file + ": damaged kxf file: " + reason);
      }
      if (choice == FormatChoice::kKxf) {
        throw Failure(file + ": not a kxf file (no kxf header); give a kxf file");
      }
    }
  }
  // Reached without a handle in two cases: raw was asked for, or auto found no known signature and
  // the kxf open failed.
  if (h == 0) {
    p.format = KVX_ID_RAWFILE;
    RequireProviders(p, file);
    h = KVX_Open(path.c_str(), KVX_RD, KVX_ID_RAWFILE, p.io, p.mem, p.com, &facts.info, nullptr);
    if (h == 0) {
      throw Failure(WithReason(file + ": does not open as a raw file", TakeReason(file)));
    }
    facts.formatName = "raw";
    facts.formatId = KVX_ID_RAWFILE;
  }
  KVX_Close(h);
  facts.frames = facts.info.word0;
  facts.objects = facts.info.word1;
  return facts;
}

// The option writes into choice while the command line is parsed, so the variable must live until
// then. default_str sets just the default shown in the help; the value in force without the option
// is what the caller stored in choice.
void AddFormatOption(CLI::App* sub, FormatChoice& choice) {
  static const std::map<std::string, FormatChoice> kNames = {
      {"auto", FormatChoice::kAuto}, {"kxf", FormatChoice::kKxf}, {"raw", FormatChoice::kRaw}};
  sub->add_option("--format", choice,
                  "kxf, raw, or auto: kxf, MP4/QuickTime or WAV by the header, and raw for a file "
                  "no FORMAT provider recognises (a damaged file is refused, never read as raw)")
      ->transform(CLI::CheckedTransformer(kNames))
      ->default_str("auto");
}

// Lists the streams a command should handle and refuses files whose frames are uneven. In a kxf
// file of 100 frames, object counts 100, 0, 100 give streams 0 and 2, while 100, 50 throws.
std::vector<int> RegularStreams(const std::string& file, const FileFacts& facts) {
  std::vector<int> streams;
  uint32_t count = facts.info.streamCount;
  // The count comes from the opened file and serves as an index into streamWords below, so it is
  // capped first.
  if (count > KVX_MAX_STREAMS) count = KVX_MAX_STREAMS;
  if (facts.formatName == "isomedia") {
    throw Failure(
        Format("%s: the frames of an MP4 or QuickTime file hold varying numbers of "
               "objects; this command takes kxf files",
               file.c_str()));
  }
  if (facts.formatName != "kxf") {
    // Raw and WAV files are not checked stream by stream; a reported count of zero still yields
    // stream 0.
    for (uint32_t i = 0; i < (count == 0 ? 1 : count); ++i) streams.push_back(static_cast<int>(i));
    return streams;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t objects = facts.info.streamWords[i];
    if (objects == 0) continue;
    if (objects != facts.frames) {
      throw Failure(
          Format("%s: stream %u holds %u objects in %u frames; kvx reads files whose "
                 "frames hold one object of every stream",
                 file.c_str(), i, objects, facts.frames));
    }
    streams.push_back(static_cast<int>(i));
  }
  // A kxf file without frames is accepted and gives an empty list, so callers must cope with
  // having no streams.
  if (streams.empty() && facts.frames != 0) {
    throw Failure(Format("%s: no stream holds objects", file.c_str()));
  }
  return streams;
}

// ---------------------------------------------------------------------------
// RingReader
// ---------------------------------------------------------------------------

uint32_t Crc32(const TakenBuffer& buffer) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (int i = 0; i < 2; ++i) {
    // The empty piece has to be skipped: take() leaves its pointer null, and zlib's crc32 answers
    // a null buffer with its initial value, which would discard the CRC of the first piece.
    if (buffer.length[i] != 0) crc = crc32(crc, buffer.data[i], buffer.length[i]);
  }
  return static_cast<uint32_t>(crc);
}

RingReader::RingReader(const RingInfo& info, const ComProvider* com, std::vector<int> streams)
    : info_(info), wait_(KVX_QueueComWaitOf(com)), streams_(std::move(streams)) {}

// Returns true once the stream has a buffer queued and false on timeout; the buffer stays queued
// for take().
bool RingReader::waitFor(int stream, uint32_t timeoutMs) {
  KVX_INST inst = info_.comInstance[stream];
  if (wait_ != nullptr) {
    return wait_(inst, KVX_QUEUECOM_WAIT_AT_LEAST, 1, timeoutMs) == 0;
  }
  // A COM provider without a wait operation: poll.
  BufferDesc desc;
  // Counts sleeps of 1 ms, not real time, so the wait can last somewhat longer than timeoutMs. A
  // timeout of 0 still tests once.
  for (uint32_t waited = 0;; ++waited) {
    if (info_.getBuffer(inst, 0, &desc) == 0) return true;
    if (waited >= timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Describes the stream's next buffer as one or two pieces inside the ring, without copying, so the
// pointers hold until release(). Call it after waitFor() has returned true, since getBuffer's
// result is not checked here.
void RingReader::take(int stream, TakenBuffer& out) {
  out.stream = stream;
  info_.getBuffer(info_.comInstance[stream], 0, &out.desc);
  const uint8_t* base = static_cast<const uint8_t*>(info_.ringAddress);
  uint32_t size = info_.ringSize;
  uint32_t offset = out.desc.ringOffset % (size == 0 ? 1 : size);
  uint32_t first = out.desc.length;
  // A buffer running past the ring's end continues at its start. In a ring of 1000 bytes, offset
  // 900 and length 250 give 100 bytes at 900 and 150 at 0. The 64-bit sum keeps the comparison
  // from overflowing.
  if (offset + static_cast<uint64_t>(first) > size) first = size - offset;
  out.data[0] = base + offset;
  out.length[0] = first;
  out.data[1] = first < out.desc.length ? base : nullptr;
  out.length[1] = out.desc.length - first;
}

// releaseBuffer is told the stream but not which buffer, so pass a taken buffer once and stop
// using its pointers afterwards.
void RingReader::release(const std::vector<TakenBuffer>& frame) {
  for (const TakenBuffer& b : frame) info_.releaseBuffer(info_.comInstance[b.stream]);
}

// Share of the ring still held by the reader's streams, or 0 if the ring cannot report it. The sum
// is 64-bit because held * 100 passes 32 bits from about 43 MB on.
uint32_t RingReader::fillPercent() const {
  if (info_.getPending == nullptr || info_.ringSize == 0) return 0;
  uint64_t held = 0;
  for (int stream : streams_) {
    uint32_t offset = 0, length = 0;
    if (info_.getPending(info_.comInstance[stream], &offset, &length) == 0) held += length;
  }
  uint64_t percent = held * 100 / info_.ringSize;
  return static_cast<uint32_t>(percent > 100 ? 100 : percent);
}

// ---------------------------------------------------------------------------
// RingWriter
// ---------------------------------------------------------------------------

RingWriter::RingWriter(const std::string& file, const RingInfo& info, const ComProvider* com,
                       uint32_t streamCount)
    : file_(file),
      info_(info),
      com_(com),
      wait_(KVX_QueueComWaitOf(com)),
      streamCount_(streamCount),
      added_(streamCount, 0) {
  // start() and retire() depend on the released counters from GetStreamInfo, so it is required; a
  // missing wait operation is replaced by short sleeps.
  if (com_ == nullptr || com_->GetStreamInfo == nullptr) {
    throw Failure(Format("%s: the COM provider reports no stream information", file.c_str()));
  }
}

// Must run before the first queue() and again after the ring is repositioned: it empties the
// stream queues, forgets old regions and puts head_ and the ring's own position both at 0.
void RingWriter::start() {
  for (uint32_t i = 0; i < streamCount_; ++i) {
    info_.reset(info_.comInstance[i]);
    // Count buffers from the stream's released counter on: with its queue
    // empty, every buffer queued from now on is released after it.
    KvxQueueComStreamInfo si{};
    com_->GetStreamInfo(info_.comInstance[i], &si);
    added_[i] = si.released;
  }
  regions_.clear();
  regionsFront_ = 0;
  info_.setRingPosition(info_.comInstance[0], 0);
  head_ = 0;
}

// Drops the regions already written and returns the bytes from the oldest remaining one up to
// head_. It stops at the first region still held, even if later ones of other streams are free,
// because ring space is reused in order.
uint32_t RingWriter::retire() {
  // The worker releases each stream's buffers oldest first once their bytes
  // are in the file; a region is free when its stream's released count has
  // passed it.
  std::vector<uint32_t> released(streamCount_, 0);
  std::vector<bool> known(streamCount_, false);
  while (regionsFront_ < regions_.size()) {
    const Region& r = regions_[regionsFront_];
    if (!known[r.stream]) {
      KvxQueueComStreamInfo si{};
      com_->GetStreamInfo(info_.comInstance[r.stream], &si);
      released[r.stream] = si.released;
      known[r.stream] = true;
    }
    // The signed difference stays right when the 32-bit counters wrap: seq 4294967295 with
    // released 0 gives 1, so the region is free. Equal values mean that it is the next to be
    // released and still in use.
    if (static_cast<int32_t>(released[r.stream] - r.seq) <= 0) break;
    ++regionsFront_;
  }
  // Erasing moves the remaining elements, so it waits until the finished part is long and makes up
  // more than half of the vector.
  if (regionsFront_ > 4096 && regionsFront_ * 2 > regions_.size()) {
    regions_.erase(regions_.begin(), regions_.begin() + static_cast<long>(regionsFront_));
    regionsFront_ = 0;
  }
  if (regionsFront_ == regions_.size()) return 0;
  uint32_t oldest = regions_[regionsFront_].offset;
  // Adding the ring size keeps the subtraction from going negative once head_ has wrapped: size
  // 1000, head 100 and oldest 900 give 200.
  return (head_ + info_.ringSize - oldest) % info_.ringSize;
}

// Waits briefly for the oldest region, which must exist, so call it after retire() has returned
// more than 0. The wait may time out after 20 ms; call retire() again to see whether space came
// free.
void RingWriter::waitOldest() {
  const Region& r = regions_[regionsFront_];
  // With 10 buffers added and seq 7, buffers 7, 8 and 9 may be queued; once at most 10 - 7 - 1 = 2
  // remain, buffer 7 has been released.
  if (wait_ != nullptr) {
    // Released once at most added - seq - 1 buffers of its stream are queued.
    uint32_t atMost = added_[r.stream] - r.seq - 1;
    wait_(info_.comInstance[r.stream], KVX_QUEUECOM_WAIT_AT_MOST, atMost, 20);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Places one buffer at head_ and hands it to its stream, blocking while that queue is full. Free
// ring space is not checked here: the caller makes room first with retire() and waitOldest(). Null
// data skips the copy and queues the bytes already in the ring.
void RingWriter::queue(int stream, const void* data, uint32_t length, uint32_t tag, uint32_t user) {
  uint8_t* base = static_cast<uint8_t*>(info_.ringAddress);
  uint32_t size = info_.ringSize;
  uint32_t first = length;
  if (head_ + static_cast<uint64_t>(length) > size) first = size - head_;
  if (data != nullptr) {
    // The copy comes before addBuffer because the worker may read the bytes as soon as the buffer
    // is queued. At head 900 in a ring of 1000, 250 bytes split into 100 here and 150 at the
    // start, and head_ becomes 150.
    std::memcpy(base + head_, data, first);
    if (first < length) {
      std::memcpy(base, static_cast<const uint8_t*>(data) + first, length - first);
    }
  }
  BufferDesc desc{head_, length, tag, user};
  // The sequence number is the stream's count before this buffer, so the region is free when the
  // released count reaches one more.
  regions_.push_back({stream, added_[stream], head_, length});
  head_ = static_cast<uint32_t>((head_ + static_cast<uint64_t>(length)) % size);
  KVX_INST inst = info_.comInstance[stream];
  while (info_.addBuffer(inst, &desc) != 0) {
    // The stream's queue is full: wait for the worker to release one.
    if (wait_ != nullptr) {
      KvxQueueComStreamInfo si{};
      com_->GetStreamInfo(inst, &si);
      // Waits until a place is free: with 8 entries, until at most 7 are queued. The zero test
      // stops the unsigned subtraction from wrapping to a huge limit.
      wait_(inst, KVX_QUEUECOM_WAIT_AT_MOST, si.entries > 0 ? si.entries - 1 : 0, 20);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ++added_[stream];
}

// Calls retire() first, so the figure is current and the region list may shrink. Bytes released
// behind an older, unfinished region still count as held.
uint32_t RingWriter::fillPercent() {
  uint64_t held = retire();
  return static_cast<uint32_t>(held * 100 / (info_.ringSize == 0 ? 1 : info_.ringSize));
}

}  // namespace kvxtool
