// instance.h - what the reading and the writing side of the isomedia
// provider share: the head of every instance and the table of keys that
// hosts holding only a handle find their instance by. The key table takes
// its own lock; any thread may call these.
#pragma once

#include <cstdint>

#include "korvex.h"
#include "korvex_plugins.h"

namespace isomedia {

// First base of every instance; KVX_INST is a pointer to it.
struct InstanceHead {
  bool writer = false;  // a writing instance (writer.cpp), else a reading one
  uint32_t key = 0;     // FormatInfo.word1, for KVX_IsoMediaFind
};

inline InstanceHead* HeadOf(KVX_INST inst) { return reinterpret_cast<InstanceHead*>(inst); }

// Gives the instance a key of its own (never 0) and registers it.
uint32_t AddKey(InstanceHead* inst);
void RemoveKey(uint32_t key);

// The writing side, called by the provider's operations for an instance
// opened with KVX_WR (see writer.cpp).
KVX_INST WriterOpen(const wchar_t* path, uint32_t flags, const IoProvider* adaptor,
                    KVX_INST adaptorInstance, uint32_t formatOption);
int32_t WriterClose(KVX_INST inst);
int32_t WriterPutObjects(KVX_INST inst, const void* request, uint32_t frame,
                         const ObjectEntry* objects);
int32_t WriterPutObjectsDone(KVX_INST inst, const void* request, uint32_t frame);
int32_t WriterGetInfo(KVX_INST inst, FormatInfo* info);
int32_t WriterAddStream(KVX_INST inst, uint32_t stream, const KvxIsoStreamInfo* info,
                        const void* entry, uint32_t size);
int32_t WriterSetObject(KVX_INST inst, uint32_t stream, uint32_t object,
                        const KvxIsoObjectInfo* info);

}  // namespace isomedia
