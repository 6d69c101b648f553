// A host that uses the library and leaves by returning from main without
// KVX_Shutdown, as hosts do. Usage: kvx_exit_host DIRECTORY MODE, where MODE
// is "closed" (the ring was closed, the library stays started) or "open" (a
// ring stays open with its request running). It writes a two-stream file,
// reads it through an asynchronous read ring and returns 0 once it has seen
// the first buffers; the process must then end with that 0.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "korvex.h"
#include "korvex_event.h"
#include "korvex_plugins.h"

namespace {

constexpr uint32_t kStreams = 2;
constexpr uint32_t kFrames = 400;
constexpr uint32_t kObjectBytes = 16384;
const ProviderId kNone{};

int Fail(const char* what) {
  fprintf(stderr, "kvx_exit_host: %s\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: kvx_exit_host DIRECTORY closed|open");
  const bool keepOpen = strcmp(argv[2], "open") == 0;
  const std::string narrow = std::string(argv[1]) + "/exit.kxf";
  const std::wstring path(narrow.begin(), narrow.end());
  if (KVX_Initialize() != 0) return Fail("KVX_Initialize");

  RingOptions options{KVX_KXF_OPTION_STREAMS(kStreams), 0, 0, 0};
  RingInfo info;
  const KVX_HANDLE file =
      KVX_Open(path.c_str(), KVX_WR, KVX_ID_KXF, KVX_ID_POSIXIO, kNone, kNone, &info, &options);
  if (file == 0) return Fail("KVX_Open");
  std::vector<uint8_t> object(kObjectBytes);
  for (uint32_t f = 0; f < kFrames; ++f) {
    for (uint32_t s = 0; s < kStreams; ++s) {
      memset(object.data(), static_cast<int>(f * kStreams + s), object.size());
      const KvxFrameRequest request{f, 0};
      if (KVX_Write(file, &request, object.data(), kObjectBytes, f, static_cast<int32_t>(s), f) !=
          0)
        return Fail("KVX_Write");
    }
  }
  if (KVX_Close(file) != 0) return Fail("KVX_Close of the file");

  // A ring much smaller than the file: the request is still running when
  // the host leaves, with reads in flight in posixio's engine.
  const KVX_HANDLE ring = KVX_OpenRing(path.c_str(), KVX_RD, 1u << 18, KVX_ID_KXF, KVX_ID_POSIXIO,
                                       KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, nullptr);
  if (ring == 0) return Fail("KVX_OpenRing");
  const KVX_EVENT done = kvx_event_create();
  const KvxFrameRequest request{0, 0};
  if (KVX_ReadRing(ring, &request, kFrames, done) != 0) return Fail("KVX_ReadRing");
  uint32_t taken = 0;
  for (int spins = 0; taken < 8 && spins < 20000; ++spins) {
    BufferDesc d;
    if (info.getBuffer(info.comInstance[taken % kStreams], 0, &d) == 0) {
      if (d.tag != taken / kStreams) return Fail("wrong frame");
      info.releaseBuffer(info.comInstance[taken % kStreams]);
      ++taken;
    } else {
      kvx_event_wait(done, 1);
    }
  }
  if (taken < 8) return Fail("no buffers");
  if (!keepOpen && KVX_Close(ring) != 0) return Fail("KVX_Close of the ring");
  return 0;
}
