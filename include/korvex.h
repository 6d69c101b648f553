/*
 * korvex.h - the interface of libkorvexu for hosts and plug-in modules.
 *
 * A host opens files through providers (FORMAT, IO, MEM, COM) that plug-in
 * modules or the host itself register, and reads or writes them as frames of
 * objects, either synchronously (KVX_Open, KVX_Read, KVX_Write) or through
 * rings served by a worker thread (KVX_OpenRing, KVX_ReadRing, KVX_WriteRing).
 * Every exported function may be called from any host thread.
 *
 * The records below cross the library boundary. On the 32-bit build they have
 * exactly the sizes and byte offsets noted beside them; on 64-bit builds
 * addresses, function addresses and instance values widen to pointer size and
 * every other field keeps its width and order.
 */
#ifndef KORVEX_H
#define KORVEX_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KVX_VERSION_MAJOR 1
#define KVX_VERSION_MINOR 0
#define KVX_VERSION_PATCH 0
/* The version as one number, (major << 16) | (minor << 8) | patch, as
 * KVX_GetVersion returns the running library's. */
#define KVX_VERSION_NUMBER \
  ((KVX_VERSION_MAJOR << 16) | (KVX_VERSION_MINOR << 8) | KVX_VERSION_PATCH)

#if defined(KVX_BUILDING_LIBRARY) || defined(KVX_BUILDING_MODULE)
#define KVX_EXPORT __attribute__((visibility("default")))
#else
#define KVX_EXPORT
#endif

/* ------------------------------------------------------------------------ */
/* Basic types                                                              */
/* ------------------------------------------------------------------------ */

/* A handle value: entry number in bits 0..15 (1..1000), for a multi-file ring
 * the 1-based file number in bits 16..31. 0 is never a handle. */
typedef uint32_t KVX_HANDLE;

/* An event: 0 = none. On POSIX an eventfd descriptor used as a manual-reset
 * event (see korvex_event.h). */
typedef intptr_t KVX_EVENT;

/* A provider instance value, as a provider's Open returned it; 0 = failure. */
typedef uintptr_t KVX_INST;

/* A provider identifier (GUID layout), compared over all 16 bytes. Sixteen
 * zero bytes name no provider; a registered provider's first four bytes are
 * non-zero. */
typedef struct ProviderId {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
} ProviderId; /* 16 bytes */

/* The name field of every provider record is 60 bytes. */
#define KVX_PROVIDER_NAME_CHARS (60 / sizeof(wchar_t))

/* A slot of a provider record that the library copies and never calls. */
typedef void (*KVX_RESERVED_PROC)(void);

/* ------------------------------------------------------------------------ */
/* Result codes                                                             */
/* ------------------------------------------------------------------------ */

#define KVX_OK 0
#define KVX_ERR_FAILED (-1)        /* wrong kind, provider error, no memory, op missing */
#define KVX_ERR_RANGE (-2)         /* handle or number out of range, null pointer */
#define KVX_ERR_NOT_OPEN (-3)      /* handle or its file instance not open */
#define KVX_ERR_BUFFER_SMALL (-4)  /* KVX_Read: buffer too small, length = size needed */
#define KVX_ERR_READ (-5)          /* IO read failed (also a ring's last error) */
#define KVX_ERR_QUEUE_FULL (-6)    /* request queue of a multi-file ring full */
#define KVX_ERR_NO_MEMORY (-7)     /* no memory for a request copy or buffer */
#define KVX_ERR_WRITE (-9)         /* a ring's last error after a write failure */
#define KVX_ERR_MOI_OPEN (-10)     /* a file of a multi-file ring failed to open */
#define KVX_ERR_EOF (-11)          /* adaptor read at or past the end of the file */
#define KVX_ERR_NO_IO_PROVIDER (-13) /* KVX_GetFileAttributes: IO provider not found */
#define KVX_ERR_NOT_AVAILABLE (-14)  /* GetObjects: frame not available yet */

/* ------------------------------------------------------------------------ */
/* Open flags                                                               */
/* ------------------------------------------------------------------------ */

#define KVX_RD 0x0001u    /* open for reading */
#define KVX_WR 0x0002u    /* open for writing; a ring with Wr is a write ring */
#define KVX_ASY 0x0008u   /* asynchronous IO; decided by the library for rings */
#define KVX_DEL 0x0010u   /* plain open: delete the file instead */
#define KVX_SHR 0x0020u   /* passed to the providers unchanged */
#define KVX_SHW 0x0040u   /* passed to the providers unchanged */
#define KVX_NOW 0x0080u   /* ring memory gets a no-wrap extension */
#define KVX_DEFER 0x0100u /* multi-file ring: defer the open of an added file */
#define KVX_LOP 0x0200u   /* low-priority arbitration */
#define KVX_CACHE 0x0400u /* the file pair may be parked in the open-file cache */
#define KVX_RNG 0x8000u   /* set by the library on the FORMAT open of a ring's file */

/* Accepted by the handle calls as "no handle": they return 0 and do nothing. */
#define KVX_DUMMY_HANDLE 0xFFFEFFFEu

/* ------------------------------------------------------------------------ */
/* Codes of the service callback, plug-in entry and notifications           */
/* ------------------------------------------------------------------------ */

#define KVX_REG_COM 1u
#define KVX_REG_MEM 2u
#define KVX_REG_IO 3u
#define KVX_REG_FORMAT 4u
#define KVX_UNREG_COM 5u
#define KVX_UNREG_MEM 6u
#define KVX_UNREG_IO 7u
#define KVX_UNREG_FORMAT 8u

#define KVX_MODULE_LOAD 1u   /* argument: the address of the service callback */
#define KVX_MODULE_UNLOAD 2u /* argument: 0 */

#define KVX_NOTIFY_CLOSE 1u     /* payload: the handle value */
#define KVX_NOTIFY_OPEN 2u      /* payload: address of an OpenNotifyPayload */
#define KVX_NOTIFY_PROVIDERS 3u /* payload: address of a ProviderQueryPayload */

/* Thread priorities for KVX_SetRingPriority. */
#define KVX_PRIORITY_IDLE (-15)
#define KVX_PRIORITY_LOWEST (-2)
#define KVX_PRIORITY_BELOW_NORMAL (-1)
#define KVX_PRIORITY_NORMAL 0
#define KVX_PRIORITY_ABOVE_NORMAL 1
#define KVX_PRIORITY_HIGHEST 2
#define KVX_PRIORITY_TIME_CRITICAL 15

/* ------------------------------------------------------------------------ */
/* Records exchanged with providers                                         */
/* ------------------------------------------------------------------------ */

/* Filled by an IO provider's GetInfo. Both boundaries are powers of two. */
typedef struct IoInfo {
  uint32_t memBoundary; /* 0x00 alignment of memory buffers of Read/Write */
  uint32_t ioBoundary;  /* 0x04 granularity of file positions and lengths */
  uint32_t optReadSize; /* 0x08 preferred length of one read */
  uint32_t reserved[7]; /* 0x0C copied, not read by the library */
  int64_t fileSize;     /* 0x28 file size in bytes */
} IoInfo;               /* 48 bytes */

#define KVX_MAX_STREAMS 10

/* Filled by a FORMAT provider's GetInfo. */
typedef struct FormatInfo {
  uint32_t word0;       /* 0x00 passed to the host unchanged */
  uint32_t word1;       /* 0x04 passed to the host unchanged */
  uint32_t objectSize;  /* 0x08 average object size */
  uint32_t streamCount; /* 0x0C at most 10 */
  uint32_t streamWords[KVX_MAX_STREAMS]; /* 0x10 passed to the host */
} FormatInfo;                            /* 56 bytes */

/* Filled by a MEM provider's GetInfo. */
typedef struct MemInfo {
  void* address;     /* 0x00 the memory */
  uint32_t size;     /* 0x04 size in bytes */
  uint32_t boundary; /* 0x08 its access boundary */
} MemInfo;           /* 12 bytes */

/* One object of a frame. A list is an array of KVX_OBJECT_LIST entries,
 * ended by the first entry whose stream is -1; a provider fills at most 39
 * objects and the terminator. */
#define KVX_OBJECT_LIST 40
typedef struct ObjectEntry {
  int32_t stream;       /* 0x00 stream index 0..9, -1 ends a list */
  uint32_t positionLow; /* 0x04 file position, low half */
  int32_t positionHigh; /* 0x08 file position, high half */
  uint32_t ringOffset;  /* 0x0C ring offset (write rings) */
  uint32_t length;      /* 0x10 length in bytes */
  uint32_t tag;         /* 0x14 frame tag */
  uint32_t user;        /* 0x18 passed through */
} ObjectEntry;          /* 28 bytes */

/* One buffer of ring memory handed between the library and a consumer or
 * producer. The bytes are contiguous from ringOffset for length bytes as long
 * as ringOffset + length stays within the ring size plus the no-wrap area;
 * beyond that they wrap to the ring's start. All buffers of a frame carry the
 * same tag. */
typedef struct BufferDesc {
  uint32_t ringOffset; /* 0x00 below the ring size */
  uint32_t length;     /* 0x04 bytes */
  uint32_t tag;        /* 0x08 frame tag */
  uint32_t user;       /* 0x0C passed through */
} BufferDesc;          /* 16 bytes */

/* ------------------------------------------------------------------------ */
/* Provider records                                                         */
/* ------------------------------------------------------------------------ */

struct IoProvider;

typedef struct IoProvider {
  ProviderId id;                          /* 0x00 */
  wchar_t name[KVX_PROVIDER_NAME_CHARS];  /* 0x10 NUL-terminated */
  KVX_RESERVED_PROC reserved0;            /* 0x4C never called */
  KVX_INST (*Open)(const wchar_t* path, uint32_t flags, uint32_t ioOption); /* 0x50 */
  int32_t (*Close)(KVX_INST inst);                                          /* 0x54 */
  int32_t (*Read)(KVX_INST inst, void* buffer, uint32_t length);            /* 0x58 */
  int32_t (*Write)(KVX_INST inst, const void* buffer, uint32_t length);     /* 0x5C */
  int32_t (*Seek)(KVX_INST inst, uint32_t positionLow, int32_t positionHigh); /* 0x60 */
  int32_t (*GetPosition)(KVX_INST inst, uint32_t* positionLow, int32_t* positionHigh); /* 0x64 */
  int32_t (*GetInfo)(KVX_INST inst, IoInfo* info);                          /* 0x68 */
  int32_t (*ReadAsync)(KVX_INST inst, void* buffer, uint32_t length, KVX_EVENT event); /* 0x6C */
  int32_t (*WriteAsync)(KVX_INST inst, const void* buffer, uint32_t length,
                        KVX_EVENT event);                                   /* 0x70 */
  int32_t (*Reopen)(KVX_INST inst, uint32_t ioOption);                      /* 0x74 */
  int32_t (*DeleteFile)(const wchar_t* path);                               /* 0x78 */
  int32_t (*RenameFile)(const wchar_t* path1, const wchar_t* path2);        /* 0x7C */
  int32_t (*GetFileAttributes)(const wchar_t* path, uint32_t attributes);   /* 0x80 */
  /* 0x84, optional: the result of the ReadAsync or WriteAsync request that
   * signalled event, asked once it has: 0 when all its bytes were
   * transferred, else the failure (negative). The library asks before it
   * uses a single byte of a completed read, so that a failed request never
   * hands out what its memory held before; a failure reported here is not
   * reported again by the instance's next call. A provider without it (null:
   * the slot was reserved before) reports failures only through the next
   * call. */
  int32_t (*AsyncResult)(KVX_INST inst, KVX_EVENT event);
  KVX_RESERVED_PROC reserved1[13];                                          /* 0x88 */
} IoProvider;                                                               /* 188 bytes */

typedef struct FormatProvider {
  ProviderId id;                         /* 0x00 */
  wchar_t name[KVX_PROVIDER_NAME_CHARS]; /* 0x10 */
  KVX_RESERVED_PROC reserved0;           /* 0x4C */
  /* 0x50: all file access of the instance goes through the adaptor record
   * with adaptorInstance as its inst. */
  KVX_INST (*Open)(const wchar_t* path, uint32_t flags, const IoProvider* adaptor,
                   KVX_INST adaptorInstance, uint32_t formatOption);
  int32_t (*Close)(KVX_INST inst); /* 0x54 */
  /* 0x58: 0 = list filled, KVX_ERR_NOT_AVAILABLE = frame not available yet. */
  int32_t (*GetObjects)(KVX_INST inst, const void* request, uint32_t frame,
                        ObjectEntry* objects);
  /* 0x5C: where the frame's objects go in the file; memory, size and
   * boundary describe the memory the data comes from. */
  int32_t (*PutObjects)(KVX_INST inst, const void* request, uint32_t frame,
                        const ObjectEntry* objects, const void* memory, uint32_t size,
                        uint32_t boundary);
  int32_t (*GetInfo)(KVX_INST inst, FormatInfo* info); /* 0x60 */
  uint32_t requestSize; /* 0x64 bytes of the request record of KVX_ReadRing/KVX_WriteRing */
  int32_t (*Reopen)(KVX_INST inst, uint32_t formatOption);           /* 0x68 */
  int32_t (*DeleteFile)(const wchar_t* path);                        /* 0x6C */
  int32_t (*RenameFile)(const wchar_t* path1, const wchar_t* path2); /* 0x70 */
  int32_t (*Release)(KVX_INST inst); /* 0x74 last call, after Close and the IO close */
  int32_t (*PutObjectsDone)(KVX_INST inst, const void* request, uint32_t frame,
                            const ObjectEntry* objects, const void* memory, uint32_t size,
                            uint32_t boundary); /* 0x78 */
  /* PutObjectsDone (optional): the data PutObjects announced is in the file.
   * KVX_Write calls it after each object; write rings once a frame's data is
   * written, with the request's frame and an empty object list (earlier
   * frames of the request are written too). */
  KVX_RESERVED_PROC reserved1[14];              /* 0x7C */
} FormatProvider;                               /* 180 bytes */

typedef struct MemProvider {
  ProviderId id;                                        /* 0x00 */
  wchar_t name[KVX_PROVIDER_NAME_CHARS];                /* 0x10 */
  KVX_RESERVED_PROC reserved0;                          /* 0x4C */
  KVX_INST (*Open)(uint32_t size, uint32_t memOption);  /* 0x50 */
  int32_t (*Close)(KVX_INST inst);                      /* 0x54 */
  KVX_RESERVED_PROC reserved1[2];                       /* 0x58 */
  int32_t (*GetInfo)(KVX_INST inst, MemInfo* info);     /* 0x60 */
  int32_t (*SetRegion)(KVX_INST inst, void* address, uint32_t size, uint32_t boundary); /* 0x64 */
  KVX_RESERVED_PROC reserved2[20];                      /* 0x68 */
} MemProvider;                                          /* 184 bytes */

/* Optional wait operation of a COM provider, in reserved1[KVX_COM_WAIT_SLOT]
 * of its record (null: none). It waits until the instance holds at least
 * (KVX_COM_WAIT_AT_LEAST) or at most (KVX_COM_WAIT_AT_MOST) count queued
 * buffers, or (KVX_COM_WAIT_RELEASE, count not used) until the consumer
 * releases a buffer or the instance holds none. Results: 0 the condition
 * holds, KVX_COM_WAIT_TIMEOUT after timeoutMs (KVX_COM_WAIT_INFINITE: no
 * limit; 0: test only), -1 bad arguments. Any thread; an instance must not be
 * closed while a thread waits on it. The library waits with it for room in a
 * read ring and for a producer's buffers in a write ring, and sleeps in
 * 10 ms steps where a provider has none. */
typedef int32_t (*KVX_COM_WAITPROC)(KVX_INST inst, uint32_t mode, uint32_t count,
                                    uint32_t timeoutMs);
#define KVX_COM_WAIT_SLOT 0
#define KVX_COM_WAIT_AT_LEAST 1u
#define KVX_COM_WAIT_AT_MOST 2u
#define KVX_COM_WAIT_RELEASE 3u
#define KVX_COM_WAIT_TIMEOUT 1
#define KVX_COM_WAIT_INFINITE 0xFFFFFFFFu

typedef struct ComProvider {
  ProviderId id;                         /* 0x00 */
  wchar_t name[KVX_PROVIDER_NAME_CHARS]; /* 0x10 */
  KVX_RESERVED_PROC reserved0;           /* 0x4C */
  KVX_INST (*Open)(uint32_t entries, void* ringAddress, uint32_t ringSize, uint32_t boundary,
                   uint32_t comOption);                                    /* 0x50 */
  int32_t (*Close)(KVX_INST inst);                                         /* 0x54 */
  int32_t (*Reset)(KVX_INST inst);                                         /* 0x58 */
  int32_t (*AddBuffer)(KVX_INST inst, const BufferDesc* buffer);           /* 0x5C */
  int32_t (*GetBuffer)(KVX_INST inst, uint32_t index, BufferDesc* buffer); /* 0x60 */
  int32_t (*ReleaseBuffer)(KVX_INST inst);                                 /* 0x64 */
  int32_t (*SetRingPosition)(KVX_INST inst, uint32_t ringOffset);          /* 0x68 */
  int32_t (*GetRingPosition)(KVX_INST inst, uint32_t* ringOffset);         /* 0x6C */
  int32_t (*GetPending)(KVX_INST inst, uint32_t* ringOffset, uint32_t* length); /* 0x70 */
  int32_t (*GetStreamInfo)(KVX_INST inst, void* info24);                   /* 0x74 */
  KVX_RESERVED_PROC reserved1[20];                                         /* 0x78 */
} ComProvider;                                                             /* 200 bytes */

/* ------------------------------------------------------------------------ */
/* Records of the open calls                                                */
/* ------------------------------------------------------------------------ */

/* One host word per provider kind: the last argument of that provider's
 * Open. Read only; the library works on its own copy. */
typedef struct RingOptions {
  uint32_t formatOption; /* 0x00 */
  uint32_t ioOption;     /* 0x04 */
  uint32_t memOption;    /* 0x08 */
  uint32_t comOption;    /* 0x0C */
} RingOptions;           /* 16 bytes */

/* Written by the open calls on success only. The consumer of a reading ring
 * calls getBuffer and releaseBuffer, the producer of a writing ring reset,
 * addBuffer and setRingPosition, both getPending, each with comInstance[i]
 * of its stream. Posting a new request on a single ring resets the COM
 * instances, so a consumer releases the previous request's buffers first. */
typedef struct RingInfo {
  uint32_t word0;                        /* 0x00 FormatInfo word 0 */
  uint32_t word1;                        /* 0x04 FormatInfo word 1 */
  uint32_t streamCount;                  /* 0x08 */
  uint32_t streamWords[KVX_MAX_STREAMS]; /* 0x0C */
  void* ringAddress;                     /* 0x34 ring memory, aligned */
  uint32_t ringSize;                     /* 0x38 usable size in bytes */
  int32_t (*getBuffer)(KVX_INST inst, uint32_t index, BufferDesc* buffer);      /* 0x3C */
  int32_t (*releaseBuffer)(KVX_INST inst);                                      /* 0x40 */
  int32_t (*reset)(KVX_INST inst);                                              /* 0x44 */
  int32_t (*addBuffer)(KVX_INST inst, const BufferDesc* buffer);                /* 0x48 */
  int32_t (*setRingPosition)(KVX_INST inst, uint32_t ringOffset);               /* 0x4C */
  int32_t (*getPending)(KVX_INST inst, uint32_t* ringOffset, uint32_t* length); /* 0x50 */
  KVX_INST comInstance[KVX_MAX_STREAMS];                                        /* 0x54 */
} RingInfo;                                                                     /* 124 bytes */

/* Output of KVX_GetInfo. */
typedef struct HandleInfo {
  uint32_t bufferCount;    /* 0x00 buffers handed over */
  uint32_t droppedTotal;   /* 0x04 frames dropped since the thread started */
  uint32_t droppedRequest; /* 0x08 frames dropped in the current or last request */
  uint8_t reserved[800];   /* 0x0C zero */
} HandleInfo;              /* 812 bytes */

/* Output of KVX_GetProvider: addresses of the library's copies, or null. */
typedef struct ProviderSet {
  const FormatProvider* format; /* 0x00 */
  const IoProvider* io;         /* 0x04 */
  const MemProvider* mem;       /* 0x08 */
  const ComProvider* com;       /* 0x0C */
} ProviderSet;                  /* 16 bytes */

/* Payload of KVX_NOTIFY_OPEN, valid during the callback. Changes made through
 * flags, providerIds (FORMAT, IO, MEM, COM) and options are what the open
 * call uses afterwards. */
typedef struct OpenNotifyPayload {
  const wchar_t* path;     /* 0x00 */
  uint32_t* flags;         /* 0x04 */
  ProviderId* providerIds; /* 0x08 four identifiers */
  RingOptions* options;    /* 0x0C the open call's copy */
  uint8_t reserved[80];    /* 0x10 zero */
} OpenNotifyPayload;       /* 96 bytes */

/* Payload of KVX_NOTIFY_PROVIDERS, valid during the callback. */
typedef struct ProviderQueryPayload {
  uintptr_t userValue;    /* 0x00 as given to KVX_GetProvider */
  ProviderSet* providers; /* 0x04 already filled */
  uint8_t reserved[80];   /* 0x08 zero */
} ProviderQueryPayload;   /* 88 bytes */

/* ------------------------------------------------------------------------ */
/* Callbacks                                                                */
/* ------------------------------------------------------------------------ */

/* A host's notification callback; its result is ignored. The library catches
 * any C++ exception it throws and goes on with the next callback; a fault that
 * is not a C++ exception (a signal) cannot be caught on this platform and ends
 * the process. Open and close notifications arrive with the library-wide lock
 * held: a callback must not wait for another thread that calls the library. */
typedef int32_t (*NotifyProc)(uint32_t code, uintptr_t userValue, uintptr_t payload);

/* The service callback: registers (KVX_REG_*) or unregisters (KVX_UNREG_*) a
 * provider record, which the library copies. 0 done, -1 table full or not
 * registered, -2 null record; other codes do nothing and return 0. */
typedef int32_t (*KVX_SERVICEPROC)(uint32_t code, const void* record, uintptr_t reserved1,
                                   uintptr_t reserved2);

/* The entry a plug-in module ("*.kvx" beside the library) exports as
 * "KVX_GetSet": KVX_MODULE_LOAD with the service callback's address, then
 * KVX_MODULE_UNLOAD with 0 before the module is freed. */
typedef int32_t (*KVX_GETSETPROC)(uint32_t code, uintptr_t argument);

#ifdef KVX_BUILDING_MODULE
KVX_EXPORT int32_t KVX_GetSet(uint32_t code, uintptr_t argument);
#endif

/* ------------------------------------------------------------------------ */
/* Start, stop and providers                                                */
/* ------------------------------------------------------------------------ */

KVX_EXPORT int32_t KVX_Initialize(void);
KVX_EXPORT int32_t KVX_Shutdown(void);
KVX_EXPORT KVX_SERVICEPROC KVX_GetServiceProc(void);
KVX_EXPORT int32_t KVX_GetProvider(ProviderId formatId, ProviderId ioId, ProviderId memId,
                                   ProviderId comId, ProviderSet* providers,
                                   uintptr_t userValue);
KVX_EXPORT int32_t KVX_RegisterNotify(NotifyProc callback, uintptr_t userValue,
                                      uint32_t remove);

/* ------------------------------------------------------------------------ */
/* Plain files                                                              */
/* ------------------------------------------------------------------------ */

KVX_EXPORT KVX_HANDLE KVX_Open(const wchar_t* path, uint32_t flags, ProviderId formatId,
                               ProviderId ioId, ProviderId memId, ProviderId comId,
                               RingInfo* info, const RingOptions* options);
KVX_EXPORT int32_t KVX_Read(KVX_HANDLE handle, const void* request, void* buffer,
                            uint32_t bufferSize, uint32_t* length, uint32_t* offset,
                            uint32_t* user, uint32_t selector);
KVX_EXPORT int32_t KVX_ReadEx(KVX_HANDLE handle, const void* request, void* buffer,
                              uint32_t bufferSize, int32_t selector, uint32_t* user,
                              uint32_t* length, uint32_t* offset);
KVX_EXPORT int32_t KVX_Write(KVX_HANDLE handle, const void* request, const void* data,
                             uint32_t length, uint32_t user, int32_t stream, uint32_t tag);
KVX_EXPORT int32_t KVX_DeleteFile(const wchar_t* path, ProviderId formatId, ProviderId ioId,
                                  ProviderId memId, ProviderId comId);
KVX_EXPORT int32_t KVX_RenameFile(const wchar_t* path1, const wchar_t* path2,
                                  ProviderId formatId, ProviderId ioId, ProviderId memId,
                                  ProviderId comId);
KVX_EXPORT int32_t KVX_GetFileAttributes(const wchar_t* path, uint32_t attributes,
                                         ProviderId ioId);
KVX_EXPORT int32_t KVX_FlushCache(void);

/* ------------------------------------------------------------------------ */
/* Handles                                                                  */
/* ------------------------------------------------------------------------ */

KVX_EXPORT int32_t KVX_Close(KVX_HANDLE handle);
KVX_EXPORT int32_t KVX_GetInfo(KVX_HANDLE handle, HandleInfo* info);

/* ------------------------------------------------------------------------ */
/* Rings                                                                    */
/* ------------------------------------------------------------------------ */

KVX_EXPORT KVX_HANDLE KVX_OpenRing(const wchar_t* path, uint32_t flags, uint32_t ringSize,
                                   ProviderId formatId, ProviderId ioId, ProviderId memId,
                                   ProviderId comId, RingInfo* info,
                                   const RingOptions* options);
KVX_EXPORT int32_t KVX_ReadRing(KVX_HANDLE handle, const void* request, uint32_t count,
                                KVX_EVENT event);
KVX_EXPORT int32_t KVX_WriteRing(KVX_HANDLE handle, const void* request, uint32_t count,
                                 KVX_EVENT event);
KVX_EXPORT int32_t KVX_SetRingPriority(KVX_HANDLE handle, int32_t priority);
KVX_EXPORT int32_t KVX_GetRingLastError(KVX_HANDLE handle);
KVX_EXPORT int32_t KVX_Drop(KVX_HANDLE handle);
KVX_EXPORT int32_t KVX_Abort(KVX_HANDLE handle);

/* ------------------------------------------------------------------------ */
/* Multi-file rings                                                         */
/* ------------------------------------------------------------------------ */

KVX_EXPORT int32_t KVX_OpenRingMultiple(KVX_HANDLE handle, const wchar_t* path, uint32_t flags,
                                        ProviderId formatId, ProviderId ioId, ProviderId memId,
                                        ProviderId comId, RingInfo* info,
                                        const RingOptions* options, uint32_t preloadCount,
                                        const wchar_t* alternatePath,
                                        const uint32_t* alternateOptions);
KVX_EXPORT int32_t KVX_OpenRingMultipleComplete(KVX_HANDLE handle, uint32_t ringSize,
                                                ProviderId formatId, ProviderId ioId,
                                                ProviderId memId, ProviderId comId,
                                                RingInfo* info, const RingOptions* options);

/* ------------------------------------------------------------------------ */
/* Version, result texts and plug-in modules                                */
/* ------------------------------------------------------------------------ */

/* The running library's version as KVX_VERSION_NUMBER encodes it; a host
 * compares it with the KVX_VERSION_NUMBER it was built with. */
KVX_EXPORT uint32_t KVX_GetVersion(void);

/* A fixed English text for a result code of the library or a ring's last
 * error ("the operation failed", ...); "unknown result code" for others.
 * Never null; the text lives as long as the library. */
KVX_EXPORT const char* KVX_ErrorText(int32_t code);

/* A module may export "KVX_ModuleVersion": its version and build features as
 * one line of text (the reference plug-ins: "1.0.0", posixio's with
 * " io_uring" when it was built with it). */
typedef const char* (*KVX_MODULEVERSIONPROC)(void);

#define KVX_MODULE_PATH_CHARS 4096
#define KVX_MODULE_VERSION_CHARS 64

/* A plug-in module of the running library. */
typedef struct KvxModuleInfo {
  wchar_t path[KVX_MODULE_PATH_CHARS];    /* absolute path it was loaded from */
  char version[KVX_MODULE_VERSION_CHARS]; /* its KVX_ModuleVersion text, or "" */
  uint32_t providerCount;                 /* providers it registered and still holds */
} KvxModuleInfo;

/* A provider a module registered. */
typedef struct KvxModuleProvider {
  uint32_t kind;                         /* KVX_REG_COM, _MEM, _IO or _FORMAT */
  ProviderId id;
  wchar_t name[KVX_PROVIDER_NAME_CHARS]; /* as registered */
  uint32_t shadowed; /* 1: registered after another provider of its kind with
                      * this identifier, which the lookups find instead */
} KvxModuleProvider;

/* Module `index` (0 = first loaded) of the running library. 0, or
 * KVX_ERR_RANGE for an index past the last module or a null record. Modules
 * are loaded once each, from the library's folder, then the installed
 * plug-in folder, then the folders of KVX_PLUGIN_PATH. */
KVX_EXPORT int32_t KVX_GetModuleInfo(uint32_t index, KvxModuleInfo* info);
/* Provider `provider` (0 .. providerCount - 1) of module `module`. 0, or
 * KVX_ERR_RANGE. */
KVX_EXPORT int32_t KVX_GetModuleProvider(uint32_t module, uint32_t provider,
                                         KvxModuleProvider* info);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_H */
