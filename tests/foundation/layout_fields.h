/*
 * layout_fields.h - every documented field of the records that cross the
 * library boundary, in declaration order, shared by the C and the C++ side of
 * the layout test.
 *
 * F(record, field, offset on 32-bit, element count, element width on 32-bit,
 *   widens): widens is 1 for addresses, function addresses and instance
 *   values, whose elements grow to pointer size on 64-bit builds.
 * R(record, size on 32-bit)
 */
#ifndef KVX_TESTS_FOUNDATION_LAYOUT_FIELDS_H
#define KVX_TESTS_FOUNDATION_LAYOUT_FIELDS_H

/* Each entry passes the record type and its size on a 32-bit build, in the order that fixes the
   array index: kvx_c_record_sizes[i] from the C side is compared with kRecords[i] from the C++
   side. The expanding macro has to supply the comma after each entry, since the list has none. A
   size is where the last field ends: IoProvider's reserved1 starts at 0x88, which is 136, and 13
   elements of 4 bytes bring it to 188. A record with fields listed below but no entry here gets
   size 0 from RecordSize, so its field checks fail. */
#define KVX_LAYOUT_RECORDS(R) \
  R(ProviderId, 16)           \
  R(IoInfo, 48)               \
  R(FormatInfo, 56)           \
  R(MemInfo, 12)              \
  R(ObjectEntry, 28)          \
  R(BufferDesc, 16)           \
  R(IoProvider, 188)          \
  R(FormatProvider, 180)      \
  R(MemProvider, 184)         \
  R(ComProvider, 200)         \
  R(RingOptions, 16)          \
  R(RingInfo, 124)            \
  R(HandleInfo, 812)          \
  R(ProviderSet, 16)          \
  R(OpenNotifyPayload, 96)    \
  R(ProviderQueryPayload, 88)

/* The header common to the four provider records. */
#define KVX_LAYOUT_PROVIDER_HEADER(F, rec) \
  F(rec, id, 0x00, 1, 16, 0)               \
  F(rec, name, 0x10, 15, 4, 0)             \
  F(rec, reserved0, 0x4C, 1, 4, 1)         \
  F(rec, Open, 0x50, 1, 4, 1)              \
  F(rec, Close, 0x54, 1, 4, 1)

/* Fields of one record must stay together and in declaration order, because the coverage test
   takes a change of record name as a new record and expects offset 0 there. Reserved fields are
   listed too; leaving one out shows up as a gap on 32-bit. The expected width is the count times
   the element width, or times the pointer size where widens is 1: RingInfo's comInstance is 10 * 4
   = 40 bytes on 32-bit and 10 * 8 = 80 on 64-bit. The offsets given here are compared on 32-bit
   builds alone, since widened fields move everything behind them. */
#define KVX_LAYOUT_FIELDS(F)                        \
  F(ProviderId, data1, 0x00, 1, 4, 0)               \
  F(ProviderId, data2, 0x04, 1, 2, 0)               \
  F(ProviderId, data3, 0x06, 1, 2, 0)               \
  F(ProviderId, data4, 0x08, 8, 1, 0)               \
  F(IoInfo, memBoundary, 0x00, 1, 4, 0)             \
  F(IoInfo, ioBoundary, 0x04, 1, 4, 0)              \
  F(IoInfo, optReadSize, 0x08, 1, 4, 0)             \
  F(IoInfo, reserved, 0x0C, 7, 4, 0)                \
  F(IoInfo, fileSize, 0x28, 1, 8, 0)                \
  F(FormatInfo, word0, 0x00, 1, 4, 0)               \
  F(FormatInfo, word1, 0x04, 1, 4, 0)               \
  F(FormatInfo, objectSize, 0x08, 1, 4, 0)          \
  F(FormatInfo, streamCount, 0x0C, 1, 4, 0)         \
  F(FormatInfo, streamWords, 0x10, 10, 4, 0)        \
  F(MemInfo, address, 0x00, 1, 4, 1)                \
  F(MemInfo, size, 0x04, 1, 4, 0)                   \
  F(MemInfo, boundary, 0x08, 1, 4, 0)               \
  F(ObjectEntry, stream, 0x00, 1, 4, 0)             \
  F(ObjectEntry, positionLow, 0x04, 1, 4, 0)        \
  F(ObjectEntry, positionHigh, 0x08, 1, 4, 0)       \
  F(ObjectEntry, ringOffset, 0x0C, 1, 4, 0)         \
  F(ObjectEntry, length, 0x10, 1, 4, 0)             \
  F(ObjectEntry, tag, 0x14, 1, 4, 0)                \
  F(ObjectEntry, user, 0x18, 1, 4, 0)               \
  F(BufferDesc, ringOffset, 0x00, 1, 4, 0)          \
  F(BufferDesc, length, 0x04, 1, 4, 0)              \
  F(BufferDesc, tag, 0x08, 1, 4, 0)                 \
  F(BufferDesc, user, 0x0C, 1, 4, 0)                \
  KVX_LAYOUT_PROVIDER_HEADER(F, IoProvider)         \
  F(IoProvider, Read, 0x58, 1, 4, 1)                \
  F(IoProvider, Write, 0x5C, 1, 4, 1)               \
  F(IoProvider, Seek, 0x60, 1, 4, 1)                \
  F(IoProvider, GetPosition, 0x64, 1, 4, 1)         \
  F(IoProvider, GetInfo, 0x68, 1, 4, 1)             \
  F(IoProvider, ReadAsync, 0x6C, 1, 4, 1)           \
  F(IoProvider, WriteAsync, 0x70, 1, 4, 1)          \
  F(IoProvider, Reopen, 0x74, 1, 4, 1)              \
  F(IoProvider, DeleteFile, 0x78, 1, 4, 1)          \
  F(IoProvider, RenameFile, 0x7C, 1, 4, 1)          \
  F(IoProvider, GetFileAttributes, 0x80, 1, 4, 1)   \
  F(IoProvider, AsyncResult, 0x84, 1, 4, 1)         \
  F(IoProvider, reserved1, 0x88, 13, 4, 1)          \
  KVX_LAYOUT_PROVIDER_HEADER(F, FormatProvider)     \
  F(FormatProvider, GetObjects, 0x58, 1, 4, 1)      \
  F(FormatProvider, PutObjects, 0x5C, 1, 4, 1)      \
  F(FormatProvider, GetInfo, 0x60, 1, 4, 1)         \
  F(FormatProvider, requestSize, 0x64, 1, 4, 0)     \
  F(FormatProvider, Reopen, 0x68, 1, 4, 1)          \
  F(FormatProvider, DeleteFile, 0x6C, 1, 4, 1)      \
  F(FormatProvider, RenameFile, 0x70, 1, 4, 1)      \
  F(FormatProvider, Release, 0x74, 1, 4, 1)         \
  F(FormatProvider, PutObjectsDone, 0x78, 1, 4, 1)  \
  F(FormatProvider, reserved1, 0x7C, 14, 4, 1)      \
  KVX_LAYOUT_PROVIDER_HEADER(F, MemProvider)        \
  F(MemProvider, reserved1, 0x58, 2, 4, 1)          \
  F(MemProvider, GetInfo, 0x60, 1, 4, 1)            \
  F(MemProvider, SetRegion, 0x64, 1, 4, 1)          \
  F(MemProvider, reserved2, 0x68, 20, 4, 1)         \
  KVX_LAYOUT_PROVIDER_HEADER(F, ComProvider)        \
  F(ComProvider, Reset, 0x58, 1, 4, 1)              \
  F(ComProvider, AddBuffer, 0x5C, 1, 4, 1)          \
  F(ComProvider, GetBuffer, 0x60, 1, 4, 1)          \
  F(ComProvider, ReleaseBuffer, 0x64, 1, 4, 1)      \
  F(ComProvider, SetRingPosition, 0x68, 1, 4, 1)    \
  F(ComProvider, GetRingPosition, 0x6C, 1, 4, 1)    \
  F(ComProvider, GetPending, 0x70, 1, 4, 1)         \
  F(ComProvider, GetStreamInfo, 0x74, 1, 4, 1)      \
  F(ComProvider, reserved1, 0x78, 20, 4, 1)         \
  F(RingOptions, formatOption, 0x00, 1, 4, 0)       \
  F(RingOptions, ioOption, 0x04, 1, 4, 0)           \
  F(RingOptions, memOption, 0x08, 1, 4, 0)          \
  F(RingOptions, comOption, 0x0C, 1, 4, 0)          \
  F(RingInfo, word0, 0x00, 1, 4, 0)                 \
  F(RingInfo, word1, 0x04, 1, 4, 0)                 \
  F(RingInfo, streamCount, 0x08, 1, 4, 0)           \
  F(RingInfo, streamWords, 0x0C, 10, 4, 0)          \
  F(RingInfo, ringAddress, 0x34, 1, 4, 1)           \
  F(RingInfo, ringSize, 0x38, 1, 4, 0)              \
  F(RingInfo, getBuffer, 0x3C, 1, 4, 1)             \
  F(RingInfo, releaseBuffer, 0x40, 1, 4, 1)         \
  F(RingInfo, reset, 0x44, 1, 4, 1)                 \
  F(RingInfo, addBuffer, 0x48, 1, 4, 1)             \
  F(RingInfo, setRingPosition, 0x4C, 1, 4, 1)       \
  F(RingInfo, getPending, 0x50, 1, 4, 1)            \
  F(RingInfo, comInstance, 0x54, 10, 4, 1)          \
  F(HandleInfo, bufferCount, 0x00, 1, 4, 0)         \
  F(HandleInfo, droppedTotal, 0x04, 1, 4, 0)        \
  F(HandleInfo, droppedRequest, 0x08, 1, 4, 0)      \
  F(HandleInfo, reserved, 0x0C, 800, 1, 0)          \
  F(ProviderSet, format, 0x00, 1, 4, 1)             \
  F(ProviderSet, io, 0x04, 1, 4, 1)                 \
  F(ProviderSet, mem, 0x08, 1, 4, 1)                \
  F(ProviderSet, com, 0x0C, 1, 4, 1)                \
  F(OpenNotifyPayload, path, 0x00, 1, 4, 1)         \
  F(OpenNotifyPayload, flags, 0x04, 1, 4, 1)        \
  F(OpenNotifyPayload, providerIds, 0x08, 1, 4, 1)  \
  F(OpenNotifyPayload, options, 0x0C, 1, 4, 1)      \
  F(OpenNotifyPayload, reserved, 0x10, 80, 1, 0)    \
  F(ProviderQueryPayload, userValue, 0x00, 1, 4, 1) \
  F(ProviderQueryPayload, providers, 0x04, 1, 4, 1) \
  F(ProviderQueryPayload, reserved, 0x08, 80, 1, 0)

#endif /* KVX_TESTS_FOUNDATION_LAYOUT_FIELDS_H */
