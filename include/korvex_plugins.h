/*
 * korvex_plugins.h - identifiers, names and options of the reference plug-in
 * modules shipped beside libkorvexu (posixio.kvx, heapmem.kvx, queuecom.kvx,
 * rawfile.kvx, kxf.kvx, isomedia.kvx, wave.kvx).
 *
 * A host names a provider by its ProviderId in the open calls and passes the
 * option words below in RingOptions. Everything here is plain C11 / C++ and
 * depends on korvex.h alone. The values are stable: files and hosts rely on
 * them.
 */
#ifndef KORVEX_PLUGINS_H
#define KORVEX_PLUGINS_H

#include <stdint.h>

#include "korvex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Provider identifiers                                                     */
/* ------------------------------------------------------------------------ */

/* The *_INIT forms initialise a ProviderId in a static initializer (C needs
 * a constant expression there); the objects serve everywhere else. */
#define KVX_ID_POSIXIO_INIT                                                           \
  {                                                                                   \
    0x6b760001u, 0x6b76u, 0x0001u, { 0x70, 0x6f, 0x73, 0x69, 0x78, 0x69, 0x6f, 0x00 } \
  }
#define KVX_ID_HEAPMEM_INIT                                                           \
  {                                                                                   \
    0x6b760002u, 0x6b76u, 0x0002u, { 0x68, 0x65, 0x61, 0x70, 0x6d, 0x65, 0x6d, 0x00 } \
  }
#define KVX_ID_QUEUECOM_INIT                                                          \
  {                                                                                   \
    0x6b760003u, 0x6b76u, 0x0003u, { 0x71, 0x75, 0x65, 0x75, 0x65, 0x63, 0x6f, 0x6d } \
  }
#define KVX_ID_RAWFILE_INIT                                                           \
  {                                                                                   \
    0x6b760004u, 0x6b76u, 0x0004u, { 0x72, 0x61, 0x77, 0x66, 0x69, 0x6c, 0x65, 0x00 } \
  }
#define KVX_ID_KXF_INIT                                                               \
  {                                                                                   \
    0x6b760005u, 0x6b76u, 0x0005u, { 0x6b, 0x78, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00 } \
  }
#define KVX_ID_ISOMEDIA_INIT                                                          \
  {                                                                                   \
    0x6b760006u, 0x6b76u, 0x0006u, { 0x69, 0x73, 0x6f, 0x6d, 0x65, 0x64, 0x69, 0x61 } \
  }
#define KVX_ID_WAVE_INIT                                                              \
  {                                                                                   \
    0x6b760007u, 0x6b76u, 0x0007u, { 0x77, 0x61, 0x76, 0x65, 0x00, 0x00, 0x00, 0x00 } \
  }

static const ProviderId KVX_ID_POSIXIO = KVX_ID_POSIXIO_INIT;   /* IO */
static const ProviderId KVX_ID_HEAPMEM = KVX_ID_HEAPMEM_INIT;   /* MEM */
static const ProviderId KVX_ID_QUEUECOM = KVX_ID_QUEUECOM_INIT; /* COM */
static const ProviderId KVX_ID_RAWFILE = KVX_ID_RAWFILE_INIT;   /* FORMAT */
static const ProviderId KVX_ID_KXF = KVX_ID_KXF_INIT;           /* FORMAT */
static const ProviderId KVX_ID_ISOMEDIA = KVX_ID_ISOMEDIA_INIT; /* FORMAT */
static const ProviderId KVX_ID_WAVE = KVX_ID_WAVE_INIT;         /* FORMAT */

/* Provider names, as they stand in the records' name fields. */
#define KVX_NAME_POSIXIO L"posixio"
#define KVX_NAME_HEAPMEM L"heapmem"
#define KVX_NAME_QUEUECOM L"queuecom"
#define KVX_NAME_RAWFILE L"rawfile"
#define KVX_NAME_KXF L"kxf"
#define KVX_NAME_ISOMEDIA L"isomedia"
#define KVX_NAME_WAVE L"wave"

/* Module numbers of the plug-ins' diagnostics (pellax wPrintf). */
#define KVX_LOG_POSIXIO 20
#define KVX_LOG_HEAPMEM 21
#define KVX_LOG_QUEUECOM 22
#define KVX_LOG_RAWFILE 23
#define KVX_LOG_KXF 24
#define KVX_LOG_ISOMEDIA 25
#define KVX_LOG_WAVE 26

/* ------------------------------------------------------------------------ */
/* posixio: IO provider over POSIX files (ioOption)                         */
/* ------------------------------------------------------------------------ */

/* Direct IO (O_DIRECT): boundaries from statx STATX_DIOALIGN where the file
 * system reports them, else 512 for IO and 4096 for memory. */
#define KVX_POSIXIO_DIRECT 0x00000001u
/* ReadAsync and WriteAsync run the request on the caller's thread and signal
 * its event before they return. */
#define KVX_POSIXIO_NO_ASYNC 0x00000002u
/* Durable writes: a file opened for writing is flushed to its storage device
 * (fsync) when it is closed or parked; Close returns -1 when that fails. For
 * recorders that must not lose a finished recording to a power cut. */
#define KVX_POSIXIO_DURABLE 0x00000004u
/* Emulated IO access boundary for buffered files, bits 8..12: log2 of the
 * boundary (0 = none). GetInfo reports it as ioBoundary and min(boundary,
 * 4096) as memBoundary, and every access that breaks either is refused, as a
 * direct file would refuse it. With KVX_POSIXIO_DIRECT the larger of the two
 * boundaries counts. At most 2^20. */
#define KVX_POSIXIO_BOUNDARY_SHIFT 8
#define KVX_POSIXIO_BOUNDARY_MASK 0x00001F00u
#define KVX_POSIXIO_BOUNDARY(log2) \
  (((uint32_t)(log2) << KVX_POSIXIO_BOUNDARY_SHIFT) & KVX_POSIXIO_BOUNDARY_MASK)
/* IO opt. read size, bits 16..20: log2 of the size (0 = the default of
 * 1 MiB, KVX_POSIXIO_DEFAULT_READ_SIZE). Values below 12 count as 12, above
 * 30 as 30; never below the reported boundaries. */
#define KVX_POSIXIO_READ_SIZE_SHIFT 16
#define KVX_POSIXIO_READ_SIZE_MASK 0x001F0000u
#define KVX_POSIXIO_READ_SIZE(log2) \
  (((uint32_t)(log2) << KVX_POSIXIO_READ_SIZE_SHIFT) & KVX_POSIXIO_READ_SIZE_MASK)
#define KVX_POSIXIO_DEFAULT_READ_SIZE (1u << 20)

/* Selects the engines of ReadAsync/WriteAsync for the whole process, read at
 * the first asynchronous request. Unset, where the module was built with
 * io_uring: io_uring serves writes and reads of direct-IO files, and a small
 * pool of threads serves reads of buffered files (io_uring would copy cached
 * pages on the submitting thread; the pool copies several requests at once).
 * "uring": io_uring serves every request (buffered reads handed to its
 * kernel workers); "threads": the pool serves every request; "sync": each
 * request runs on the caller's thread. When io_uring cannot be set up (EPERM,
 * ENOSYS, ...) the thread pool serves, with one level-1 message. */
#define KVX_POSIXIO_ASYNC_ENV "KVX_POSIXIO_ASYNC"

/* posixio's GetInfo also fills IoInfo.reserved[KVX_POSIXIO_INFO_ENGINE] with
 * the engine of the instance's asynchronous reads (KVX_POSIXIO_ENGINE_*; NONE
 * before the first asynchronous request of the process),
 * reserved[KVX_POSIXIO_INFO_WRITE_ENGINE] with the engine of its asynchronous
 * writes, and reserved[KVX_POSIXIO_INFO_DIRECT] with 1 for a file opened for
 * direct IO. */
#define KVX_POSIXIO_INFO_ENGINE 0
#define KVX_POSIXIO_INFO_DIRECT 1
#define KVX_POSIXIO_INFO_WRITE_ENGINE 2
#define KVX_POSIXIO_ENGINE_NONE 0u
#define KVX_POSIXIO_ENGINE_URING 1u
#define KVX_POSIXIO_ENGINE_THREADS 2u
#define KVX_POSIXIO_ENGINE_SYNC 3u

/* A failed asynchronous request still signals its event. AsyncResult with
 * that event returns its failure; a failure not taken that way is returned,
 * once, by the next Read, Write, ReadAsync or WriteAsync on the same instance
 * (which then does nothing else), or by Close, which waits for the
 * instance's requests in flight. */
#define KVX_POSIXIO_ERR_ASYNC (-20)

/* GetFileAttributes: -1 for a missing path, else these bits. */
#define KVX_ATTR_READONLY 0x00000001u
#define KVX_ATTR_DIRECTORY 0x00000010u
#define KVX_ATTR_NORMAL 0x00000080u /* a writable file, nothing else set */

/* ------------------------------------------------------------------------ */
/* heapmem: MEM provider over anonymous mappings (memOption)                */
/* ------------------------------------------------------------------------ */

#define KVX_HEAPMEM_NO_ALIGN_2M 0x00000001u /* page alignment only */
#define KVX_HEAPMEM_NO_THP 0x00000002u      /* no MADV_HUGEPAGE advice */
#define KVX_HEAPMEM_NO_PRETOUCH 0x00000004u /* pages are not touched at Open */
#define KVX_HEAPMEM_BOUNDARY 4096u          /* MemInfo.boundary */

/* ------------------------------------------------------------------------ */
/* queuecom: COM provider, one bounded queue of BufferDesc per stream        */
/* ------------------------------------------------------------------------ */

/* queuecom offers the COM wait operation of korvex.h (KVX_COM_WAITPROC in
 * reserved1[KVX_COM_WAIT_SLOT], offset 0x78 on the 32-bit build); fetch it
 * with KVX_QueueComWaitOf. It spins briefly before it sleeps. A consumer
 * waits AT_LEAST index + 1 before GetBuffer(index); a producer waits AT_MOST
 * entries - 1 for room in the queue, lower for released ring space, or
 * RELEASE for the consumer's next release. The names below are the COM
 * interface's. */
typedef KVX_COM_WAITPROC KVX_QUEUECOM_WAITPROC;
#define KVX_QUEUECOM_WAIT_SLOT KVX_COM_WAIT_SLOT
#define KVX_QUEUECOM_WAIT_AT_LEAST KVX_COM_WAIT_AT_LEAST
#define KVX_QUEUECOM_WAIT_AT_MOST KVX_COM_WAIT_AT_MOST
#define KVX_QUEUECOM_WAIT_RELEASE KVX_COM_WAIT_RELEASE
#define KVX_QUEUECOM_TIMEOUT KVX_COM_WAIT_TIMEOUT
#define KVX_QUEUECOM_INFINITE KVX_COM_WAIT_INFINITE

/* Returns the wait operation of a queuecom record, or null. */
static inline KVX_QUEUECOM_WAITPROC KVX_QueueComWaitOf(const ComProvider* com) {
  return com ? (KVX_QUEUECOM_WAITPROC)com->reserved1[KVX_QUEUECOM_WAIT_SLOT] : 0;
}

/* The 24 bytes that GetStreamInfo fills. Counters wrap at 2^32. */
typedef struct KvxQueueComStreamInfo {
  uint32_t added;        /* 0x00 buffers accepted by AddBuffer */
  uint32_t released;     /* 0x04 buffers removed by ReleaseBuffer */
  uint32_t refused;      /* 0x08 AddBuffer calls refused (queue full) */
  uint32_t queued;       /* 0x0C buffers queued now */
  uint32_t entries;      /* 0x10 capacity, as given to Open */
  uint32_t resets;       /* 0x14 Reset calls */
} KvxQueueComStreamInfo; /* 24 bytes */

/* ------------------------------------------------------------------------ */
/* rawfile and kxf: FORMAT providers                                        */
/* ------------------------------------------------------------------------ */

/* The request record of both (FormatProvider.requestSize 8). Frame k of a
 * request (GetObjects, and PutObjects of a ring) is file frame firstFrame + k.
 * KVX_Write passes no frame of its own: there firstFrame alone names the frame
 * of the written object. A null request counts as firstFrame 0 (kxf writing:
 * as the frame in progress). */
typedef struct KvxFrameRequest {
  uint32_t firstFrame; /* 0x00 */
  uint32_t reserved;   /* 0x04 zero */
} KvxFrameRequest;     /* 8 bytes */

/* rawfile formatOption: the object size in bytes (0 = 1 MiB). Frame k is the
 * object at k * objectSize; the last one is shorter. FormatInfo.word0 holds
 * the frame count. */
#define KVX_RAWFILE_DEFAULT_OBJECT_SIZE (1u << 20)

/* kxf: an indexed container of up to 10 streams (layout in plugins/kxf/README.md).
 * formatOption (writing): bits 0..3 the stream count the file will have
 * (0 = as many as the objects written use; a write ring needs it); the
 * growing-file bits below. Reading takes only the follow time-out. FormatInfo: word0 frame count, word1 object count,
 * streamWords[i] objects of stream i. */
#define KVX_KXF_MAGIC 0x3146584Bu /* "KXF1" in file byte order */
#define KVX_KXF_VERSION 1u
#define KVX_KXF_HEADER_SIZE 64u
#define KVX_KXF_INDEX_ENTRY_SIZE 24u
#define KVX_KXF_MAX_STREAMS 10u
#define KVX_KXF_MAX_OBJECTS_PER_FRAME 39u
#define KVX_KXF_OPTION_STREAMS(n) ((uint32_t)(n)&0xFu)
/* Writing: the empty frames one PutObjects may skip (frames between the last
 * frame written, or the file's start, and the frame it names). A write that
 * would skip more is refused (-1), as is one that would make the index larger
 * than a reader loads. */
#define KVX_KXF_MAX_FRAME_SKIP (1u << 20)

/* kxf files that can be read while they are recorded. Writing: with
 * KVX_KXF_OPTION_GROWING the writer reserves a journal behind the header and,
 * every KVX_KXF_OPTION_EVERY_FRAMES frames or every KVX_KXF_OPTION_EVERY_MS
 * milliseconds, whichever comes first, appends the entries of the frames
 * whose data is in the file and then updates the frame count of the header,
 * which carries version KVX_KXF_VERSION_GROWING until the close writes the
 * final header (version 1). Defaults (0): 25 frames, 500 ms, a journal of
 * 4 MiB (KVX_KXF_OPTION_JOURNAL_MIB; a recording that outgrows it is
 * followed only up to there). Reading a growing file: GetObjects answers -14
 * for frames not yet published, and gives up waiting once no frame has come
 * for KVX_KXF_OPTION_FOLLOW_TIMEOUT_MS (0 = 10 s): the file is then read as
 * what it holds. */
#define KVX_KXF_VERSION_GROWING 2u
#define KVX_KXF_JOURNAL_ENTRY_SIZE 32u
#define KVX_KXF_OPTION_GROWING 0x10u
#define KVX_KXF_OPTION_EVERY_FRAMES(n) (((uint32_t)(n)&0xFFu) << 8)
#define KVX_KXF_OPTION_EVERY_MS(ms) ((((uint32_t)(ms) / 10u) & 0xFFu) << 16)
#define KVX_KXF_OPTION_JOURNAL_MIB(n) (((uint32_t)(n)&0xFFu) << 24)
#define KVX_KXF_OPTION_FOLLOW_TIMEOUT_MS(ms) ((((uint32_t)(ms) / 10u) & 0xFFFFu) << 8)

/* ------------------------------------------------------------------------ */
/* isomedia: FORMAT provider of MP4 and QuickTime files                    */
/* ------------------------------------------------------------------------ */

/* Request record: KvxFrameRequest (requestSize 8). Frame i is the i-th sample
 * of the first video track in decode order (layout and frame model in
 * plugins/isomedia/README.md). FormatInfo: word0 the frame count, word1 the
 * instance's key for KVX_IsoMediaFind (RingInfo.word1 of a handle),
 * streamWords[i] the object count of stream i. ObjectEntry.tag is the frame
 * index and ObjectEntry.user (BufferDesc.user of a ring) the object's index
 * among the objects of its stream.
 *
 * formatOption, bits 0..19: sample frames in a frame of a file whose frames
 * are made of uncompressed audio (no video track); 0 = 1024.
 * Writing: bits 20..23 the stream count the file will have (a write ring
 * needs it before the streams are added: its COM instances are made at the
 * open); bit 24 keeps a recording journal (PATH.kvxjournal, removed at a
 * clean close) from which `kvx repair` rebuilds a file whose writer was
 * killed (plugins/isomedia/README.md). */
#define KVX_ISOMEDIA_OPTION_PCM_FRAMES(n) ((uint32_t)(n)&0xFFFFFu)
#define KVX_ISOMEDIA_OPTION_WRITE_STREAMS(n) (((uint32_t)(n)&0xFu) << 20)
#define KVX_ISOMEDIA_OPTION_WRITE_STREAMS_OF(option) (((uint32_t)(option) >> 20) & 0xFu)
#define KVX_ISOMEDIA_OPTION_JOURNAL 0x01000000u
#define KVX_ISOMEDIA_DEFAULT_PCM_FRAMES 1024u

/* Fragmented recording, readable while it grows. Writing with
 * KVX_ISOMEDIA_OPTION_FRAGMENTED: a moov without samples (mvex/trex) and then
 * one moof every FRAGMENT_FRAMES frames (bits 0..7, 0 = 25) or FRAGMENT_MS
 * milliseconds (bits 8..15 in 10 ms, 0 = 1000), whichever comes first, each
 * written once its frames' data is in the file, into an area of
 * FRAGMENT_AREA_MIB (bits 16..19, 0 = 4) at the start of the file; fragments
 * that do not fit it are written behind the data at the close. Reading a
 * growing file (KVX_SHW): GetObjects answers -14 for frames not yet in a
 * fragment, and gives up waiting once no frame has come for
 * FOLLOW_TIMEOUT_MS (bits 20..31 in 10 ms, at most 40950 ms; 0 = 10 s); the
 * file is then read as it stands. Layout in plugins/isomedia/README.md. */
#define KVX_ISOMEDIA_OPTION_FRAGMENTED 0x02000000u
#define KVX_ISOMEDIA_OPTION_FRAGMENT_FRAMES(n) ((uint32_t)(n)&0xFFu)
#define KVX_ISOMEDIA_OPTION_FRAGMENT_MS(ms) ((((uint32_t)(ms) / 10u) & 0xFFu) << 8)
#define KVX_ISOMEDIA_OPTION_FRAGMENT_AREA_MIB(n) (((uint32_t)(n)&0xFu) << 16)
#define KVX_ISOMEDIA_OPTION_FRAGMENT_FRAMES_OF(option) ((uint32_t)(option)&0xFFu)
#define KVX_ISOMEDIA_OPTION_FRAGMENT_MS_OF(option) ((((uint32_t)(option) >> 8) & 0xFFu) * 10u)
#define KVX_ISOMEDIA_OPTION_FRAGMENT_AREA_MIB_OF(option) (((uint32_t)(option) >> 16) & 0xFu)
#define KVX_ISOMEDIA_OPTION_FOLLOW_TIMEOUT_MS(ms) ((((uint32_t)(ms) / 10u) & 0xFFFu) << 20)
#define KVX_ISOMEDIA_OPTION_FOLLOW_TIMEOUT_MS_OF(option) (((uint32_t)(option) >> 20) * 10u)
#define KVX_ISOMEDIA_MAX_OBJECTS_PER_FRAME 39u

/* Four-character codes as numbers, first character in the high byte. */
#define KVX_FOURCC(a, b, c, d) \
  (((uint32_t)(a) << 24) | ((uint32_t)(b) << 16) | ((uint32_t)(c) << 8) | (uint32_t)(d))

/* What a host needs to decode and present one stream. */
typedef struct KvxIsoStreamInfo {
  uint32_t trackId;         /* 0x00 the track's id in the file */
  uint32_t handler;         /* 0x04 handler kind: 'vide', 'soun', 'text', ... */
  uint32_t codec;           /* 0x08 type of the first sample entry: 'avc1', 'mp4a', ... */
  uint32_t timescale;       /* 0x0C ticks a second of the times below */
  uint32_t width;           /* 0x10 video: pixels (sample entry), else 0 */
  uint32_t height;          /* 0x14 */
  uint32_t sampleRate;      /* 0x18 audio: Hz (sample entry), else 0 */
  uint32_t channels;        /* 0x1C audio: channel count, else 0 */
  uint32_t sampleCount;     /* 0x20 samples of the track (moov and fragments) */
  uint32_t objectCount;     /* 0x24 objects of the stream (FormatInfo.streamWords) */
  uint32_t sampleEntrySize; /* 0x28 bytes of the first sample entry, header included */
  uint32_t flags;           /* 0x2C KVX_ISOMEDIA_STREAM_* */
  int64_t duration;         /* 0x30 sum of the sample durations, in timescale ticks */
  uint32_t movieTimescale;  /* 0x38 the movie's ticks a second (edit list durations) */
  uint32_t reserved0;       /* 0x3C zero */
  int64_t editMediaTime;    /* 0x40 media time where the first non-empty edit starts; -1 none */
  int64_t editEmptyTime;    /* 0x48 empty edits before it, in movie ticks */
  int64_t editDuration;     /* 0x50 duration of that edit, in movie ticks */
  uint32_t reserved[4];     /* 0x58 zero */
} KvxIsoStreamInfo;         /* 104 bytes */

#define KVX_ISOMEDIA_STREAM_PCM 0x1u      /* uncompressed audio, objects coalesce samples */
#define KVX_ISOMEDIA_STREAM_MASTER 0x2u   /* the track whose samples make the frames */
#define KVX_ISOMEDIA_STREAM_EDITLIST 0x4u /* the track has an edit list */

/* What a host needs to present one object. An object is one sample, or for
 * uncompressed audio sampleCount samples that follow each other in the file. */
typedef struct KvxIsoObjectInfo {
  int64_t decodeTime;       /* 0x00 timescale ticks, raw table time (no edit list) */
  int64_t presentationTime; /* 0x08 decode time plus the composition offset */
  uint64_t position;        /* 0x10 file position of the first byte */
  uint32_t size;            /* 0x18 bytes */
  uint32_t duration;        /* 0x1C timescale ticks */
  uint32_t firstSample;     /* 0x20 index of its first sample in the track, decode order */
  uint32_t sampleCount;     /* 0x24 samples it holds */
  uint32_t frame;           /* 0x28 the frame that lists it */
  uint32_t flags;           /* 0x2C KVX_ISOMEDIA_OBJECT_* */
} KvxIsoObjectInfo;         /* 48 bytes */

#define KVX_ISOMEDIA_OBJECT_SYNC 0x1u /* a sync sample (decoding may start here) */

/* The extension sits in reserved slots of the FormatProvider record
 * (reserved1[KVX_ISOMEDIA_*_SLOT]); the library copies the record with them,
 * so the record that KVX_GetProvider returns for KVX_ID_ISOMEDIA holds them.
 * A host that holds a handle takes the instance from the key in word1 of its
 * RingInfo: KVX_IsoMediaFind(record)(info.word1). The instance and what the
 * operations return stay valid while the handle is open. Any thread may call
 * them; they only read what Open parsed.
 *   Find(key): the instance, or 0 for an unknown or closed one.
 *   GetStream(inst, stream, info): 0 filled; -1 bad instance or stream.
 *   GetObject(inst, stream, object, info): object index in decode order, as
 *     ObjectEntry.user names it; 0 filled; -1 out of range.
 *   GetSampleEntry(inst, stream, buffer, size, length): copies the first
 *     sample entry (stsd child, verbatim) when size is large enough; *length
 *     is its size; 0 copied, -4 buffer too small, -1 bad stream. */
typedef KVX_INST (*KVX_ISOMEDIA_FINDPROC)(uint32_t key);
typedef int32_t (*KVX_ISOMEDIA_STREAMPROC)(KVX_INST inst, uint32_t stream, KvxIsoStreamInfo* info);
typedef int32_t (*KVX_ISOMEDIA_OBJECTPROC)(KVX_INST inst, uint32_t stream, uint32_t object,
                                           KvxIsoObjectInfo* info);
typedef int32_t (*KVX_ISOMEDIA_ENTRYPROC)(KVX_INST inst, uint32_t stream, void* buffer,
                                          uint32_t size, uint32_t* length);
#define KVX_ISOMEDIA_FIND_SLOT 0
#define KVX_ISOMEDIA_STREAM_SLOT 1
#define KVX_ISOMEDIA_OBJECT_SLOT 2
#define KVX_ISOMEDIA_ENTRY_SLOT 3

/* Writing. A host that writes a file through a FORMAT provider with this
 * extension (isomedia, wave) describes each stream before the first object of
 * the file, and each object before the frame that holds it is written (with a
 * write ring: before the request that carries it). The instance is found as
 * for reading, from word1 of the handle's RingInfo.
 *   AddStream(inst, stream, info, entry, size): stream numbers from 0 in
 *     order. Uses info->handler, timescale, width and height (video) or
 *     sampleRate and channels (audio); the sample entry (for wave: the fmt
 *     chunk's body) is copied verbatim and its type is the codec. isomedia:
 *     with KVX_ISOMEDIA_STREAM_EDITLIST in info->flags the edit of
 *     editMediaTime, editEmptyTime and editDuration (movieTimescale ticks)
 *     is written as given (a remux keeps the source's edit), else an edit
 *     is written where the first presentation time is not 0. 0 added;
 *     -1 bad instance, stream out of order, a timescale of 0, an entry that
 *     is not one; -3 a stream added after the first object was written.
 *   SetObject(inst, stream, object, info): object index in decode order
 *     within its stream. Uses info->duration, flags (KVX_ISOMEDIA_OBJECT_SYNC)
 *     and presentationTime - decodeTime as the composition offset; position,
 *     size and frame come from the write itself. 0 kept; -1 bad instance,
 *     stream or object. An object written without its description is refused
 *     by PutObjects (-1, a level-1 message naming stream and object).
 *     isomedia: an object of length 0 holds no sample and takes no object
 *     index (a write ring host gives a stream that has nothing in a frame an
 *     empty buffer, so that every stream has a buffer in every frame). */
typedef int32_t (*KVX_ISOMEDIA_ADDSTREAMPROC)(KVX_INST inst, uint32_t stream,
                                              const KvxIsoStreamInfo* info, const void* entry,
                                              uint32_t size);
typedef int32_t (*KVX_ISOMEDIA_SETOBJECTPROC)(KVX_INST inst, uint32_t stream, uint32_t object,
                                              const KvxIsoObjectInfo* info);
#define KVX_ISOMEDIA_ADDSTREAM_SLOT 4
#define KVX_ISOMEDIA_SETOBJECT_SLOT 5

/* The extension's operations of an isomedia record, or null. */
static inline KVX_ISOMEDIA_FINDPROC KVX_IsoMediaFind(const FormatProvider* f) {
  return f ? (KVX_ISOMEDIA_FINDPROC)f->reserved1[KVX_ISOMEDIA_FIND_SLOT] : 0;
}
static inline KVX_ISOMEDIA_STREAMPROC KVX_IsoMediaGetStream(const FormatProvider* f) {
  return f ? (KVX_ISOMEDIA_STREAMPROC)f->reserved1[KVX_ISOMEDIA_STREAM_SLOT] : 0;
}
static inline KVX_ISOMEDIA_OBJECTPROC KVX_IsoMediaGetObject(const FormatProvider* f) {
  return f ? (KVX_ISOMEDIA_OBJECTPROC)f->reserved1[KVX_ISOMEDIA_OBJECT_SLOT] : 0;
}
static inline KVX_ISOMEDIA_ENTRYPROC KVX_IsoMediaGetSampleEntry(const FormatProvider* f) {
  return f ? (KVX_ISOMEDIA_ENTRYPROC)f->reserved1[KVX_ISOMEDIA_ENTRY_SLOT] : 0;
}
static inline KVX_ISOMEDIA_ADDSTREAMPROC KVX_IsoMediaAddStream(const FormatProvider* f) {
  return f ? (KVX_ISOMEDIA_ADDSTREAMPROC)f->reserved1[KVX_ISOMEDIA_ADDSTREAM_SLOT] : 0;
}
static inline KVX_ISOMEDIA_SETOBJECTPROC KVX_IsoMediaSetObject(const FormatProvider* f) {
  return f ? (KVX_ISOMEDIA_SETOBJECTPROC)f->reserved1[KVX_ISOMEDIA_SETOBJECT_SLOT] : 0;
}

/* ------------------------------------------------------------------------ */
/* wave: FORMAT provider of WAV and RF64 files                              */
/* ------------------------------------------------------------------------ */

/* Request record: KvxFrameRequest. One stream; frame k holds the sample
 * frames [k * N, (k + 1) * N) of the data chunk, the last frame fewer.
 * formatOption, bits 0..19: N (0 = 4096 / block_align, at least 1).
 * FormatInfo: word0 the frame count, word1 the instance's key for the
 * extension above (KVX_IsoMediaFind of the wave record), which describes the
 * stream with handler 'soun', codec KVX_WAVE_CODEC and the fmt chunk's body
 * as the sample entry; writing takes the same (layout in
 * plugins/wave/README.md). */
#define KVX_WAVE_OPTION_FRAME_SAMPLES(n) ((uint32_t)(n)&0xFFFFFu)
#define KVX_WAVE_CODEC KVX_FOURCC('W', 'A', 'V', 'E')

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_PLUGINS_H */
