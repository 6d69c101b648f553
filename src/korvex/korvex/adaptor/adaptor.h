// kvx_db.h - the double-buffered IO adaptor between every FORMAT provider
// instance and its IO provider instance.
// DbOpen reserves under csecDB; every other operation belongs to the one
// thread that uses the instance.
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

constexpr uint32_t kMaxAdaptors = 1000;

// The IoProvider-layout record handed to FORMAT providers; its operations
// take the adaptor instance number as inst.
extern const IoProvider AdaptorProvider;

// Opens an adaptor instance over ioInstance. Returns its number (1..1000)
// and stores &AdaptorProvider in *providerRecord. A result of 0 or less opens
// nothing: 0 all instances taken, -7 no memory for the buffer, -1 the IO
// provider reports a boundary that is not a power of two (logged), -2 a null
// provider or output pointer.
int32_t DbOpen(uint32_t ringMode, uint32_t flags, const IoProvider* ioProvider, KVX_INST ioInstance,
               const IoProvider** providerRecord);
// Writes the pending block (plain mode) and frees the instance; the IO
// instance stays open. 0, the final write's failure, -2 or -3.
int32_t DbClose(uint32_t instance);
// Every operation below returns -2 for a number out of range and -3 for an
// instance that is not open.
// Stores the value in keepIoPosition: while non-zero, ring-mode writes leave
// the IO provider behind the blocks they wrote. 0.
int32_t DbSetKeepPosition(uint32_t instance, uint32_t value);
// Takes the IO provider's position as the adaptor's position. 0, or the
// failure of the provider's GetPosition (the position is left as it was).
int32_t DbResyncPosition(uint32_t instance);
// From now on every DbWrite of the instance fails with code (non-zero): the
// file lacks data, and what is written on top must not make it look whole. 0.
int32_t DbFailWrites(uint32_t instance, int32_t code);
// The IO provider's GetInfo, its result unchanged.
int32_t DbGetInfo(uint32_t instance, IoInfo* info);
// 0: length bytes read at the position, which moves on. -11 at or past the
// end, -7 no memory, -1 a position no request can start at, -2 a null
// buffer, else the IO provider's failure; the position then stays.
int32_t DbRead(uint32_t instance, void* buffer, uint32_t length);
// 0: written at the position, which moves on (plain mode may keep the last
// partial block pending). -7, -1, -2 as DbRead, else the IO provider's
// failure; the position then stays.
int32_t DbWrite(uint32_t instance, const void* buffer, uint32_t length);
// Instances opened with Rd: 0, or -1 with the position set to the end when
// the target lies past it. Ring mode: 0. Plain mode: the IO provider's
// failure to write the pending block or to position itself, else 0.
int32_t DbSeek(uint32_t instance, uint32_t positionLow, int32_t positionHigh);
// The adaptor's position, 0; in ring mode without Rd the IO provider's own
// position and GetPosition result. -2 for a null pointer.
int32_t DbGetPosition(uint32_t instance, uint32_t* positionLow, int32_t* positionHigh);

}  // namespace kvx
