/* host.c - a host that opens a read ring over a kxf file and consumes every
 * buffer, as a player would. Build: cc -std=c11 host.c $(pkg-config --cflags
 * --libs korvex) */
#include <korvex.h>
#include <korvex_event.h>
#include <korvex_plugins.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  wchar_t path[4096];
  mbstowcs(path, argv[1], 4096);

  KVX_Initialize(); /* loads the plug-in modules (kvx plugins lists them) */
  RingInfo info;
  KVX_HANDLE ring = KVX_OpenRing(path, KVX_RD, 64u << 20, KVX_ID_KXF, KVX_ID_POSIXIO,
                                 KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &info, NULL);
  if (ring == 0) {
    fprintf(stderr, "%s: does not open as a read ring\n", argv[1]);
    KVX_Shutdown();
    return 1;
  }
  uint32_t frames = info.word0; /* kxf: FormatInfo word 0 is the frame count */

  /* The wait operation of queuecom, so the consumer need not poll. */
  ProviderSet set;
  KVX_GetProvider(KVX_ID_KXF, KVX_ID_POSIXIO, KVX_ID_HEAPMEM, KVX_ID_QUEUECOM, &set, 0);
  KVX_QUEUECOM_WAITPROC wait = KVX_QueueComWaitOf(set.com);

  KVX_EVENT done = kvx_event_create();
  KvxFrameRequest request = {0, 0}; /* from frame 0 on */
  KVX_ReadRing(ring, &request, frames, done);

  uint64_t bytes = 0;
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t s = 0; s < info.streamCount; ++s) {
      if (info.streamWords[s] == 0) continue; /* kxf: objects of stream s */
      KVX_INST com = info.comInstance[s];
      BufferDesc b;
      /* Wait for a buffer of stream s, or give up when the request ended. */
      while (wait(com, KVX_QUEUECOM_WAIT_AT_LEAST, 1, 100) != 0)
        if (kvx_event_wait(done, 0) == 1 && wait(com, KVX_QUEUECOM_WAIT_AT_LEAST, 1, 0) != 0)
          goto end;
      info.getBuffer(com, 0, &b);
      const uint8_t* data = (const uint8_t*)info.ringAddress + b.ringOffset;
      (void)data; /* b.length bytes; past the ring's end they go on at its start */
      bytes += b.length;
      info.releaseBuffer(com); /* gives the ring space back to the worker */
    }
  }
end:
  kvx_event_wait(done, KVX_WAIT_INFINITE);
  int32_t error = KVX_GetRingLastError(ring); /* -5 after a read failure */
  KVX_Close(ring);
  kvx_event_close(done);
  KVX_Shutdown();
  printf("%llu bytes, last error %d\n", (unsigned long long)bytes, error);
  return error == 0 ? 0 : 1;
}
