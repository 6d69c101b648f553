// pending.cpp - TEMPORARY: subsystems not built yet answer failure here so that
// the library links. Each subsystem removes its functions from this file as
// it lands; the file goes once it is empty.

#include "registry.h"
#include "notify.h"
#include "flags.h"
#include "kvx_db.h"
#include "lifecycle.h"
#include "cache.h"
#include "fileinst.h"
#include "handles.h"
#include "plainfile.h"
#include "objects.h"
#include "lowprio.h"
#include "ringstate.h"
#include "ring.h"
#include "moi.h"

namespace kvx {

// kvx_db.h
int32_t DbOpen(uint32_t /*ringMode*/, uint32_t /*flags*/, const IoProvider* /*ioProvider*/, KVX_INST /*ioInstance*/, const IoProvider** /*providerRecord*/) { return KVX_ERR_FAILED; }
int32_t DbClose(uint32_t /*instance*/) { return KVX_ERR_FAILED; }
int32_t DbSetKeepPosition(uint32_t /*instance*/, uint32_t /*value*/) { return KVX_ERR_FAILED; }
int32_t DbResyncPosition(uint32_t /*instance*/) { return KVX_ERR_FAILED; }
int32_t DbGetInfo(uint32_t /*instance*/, IoInfo* /*info*/) { return KVX_ERR_FAILED; }
int32_t DbRead(uint32_t /*instance*/, void* /*buffer*/, uint32_t /*length*/) { return KVX_ERR_FAILED; }
int32_t DbWrite(uint32_t /*instance*/, const void* /*buffer*/, uint32_t /*length*/) { return KVX_ERR_FAILED; }
int32_t DbSeek(uint32_t /*instance*/, uint32_t /*positionLow*/, int32_t /*positionHigh*/) { return KVX_ERR_FAILED; }
int32_t DbGetPosition(uint32_t /*instance*/, uint32_t* /*positionLow*/, int32_t* /*positionHigh*/) { return KVX_ERR_FAILED; }

// lowprio.h

// ringstate.h

// ring.h

// moi.h

}  // namespace kvx
