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
// and stores &AdaptorProvider in *providerRecord; 0 on failure.
int32_t DbOpen(uint32_t ringMode, uint32_t flags, const IoProvider* ioProvider,
               KVX_INST ioInstance, const IoProvider** providerRecord);
// Writes the pending block (plain mode) and frees the instance; the IO
// instance stays open. 0, the final write's failure, -2 or -3.
int32_t DbClose(uint32_t instance);
int32_t DbSetKeepPosition(uint32_t instance, uint32_t value);
int32_t DbResyncPosition(uint32_t instance);
int32_t DbGetInfo(uint32_t instance, IoInfo* info);
int32_t DbRead(uint32_t instance, void* buffer, uint32_t length);
int32_t DbWrite(uint32_t instance, const void* buffer, uint32_t length);
int32_t DbSeek(uint32_t instance, uint32_t positionLow, int32_t positionHigh);
int32_t DbGetPosition(uint32_t instance, uint32_t* positionLow, int32_t* positionHigh);

}  // namespace kvx
