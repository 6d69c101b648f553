// locks.h - the five library locks and the order in which they are taken.
// The locks live from library load to unload; every one is re-entrant, so a
// thread may take a lock it already holds.
//
// Lock order: csecFuncs, csecMOI, csecCache, csecDB. csecFIArr is taken only
// under csecFuncs, and no other lock is taken while it is held. Ring worker
// and multi-file loader threads never take csecFuncs.
#pragma once

#include "zemaru/zemaru.h"

namespace kvx {

// Every exported call on handles, files or rings, for its whole run but its
// waits for a ring: a post or abort waiting for the ring to be idle, a close
// waiting for a write ring's drain or for a ring's thread or loader to end.
extern CCritSec csecFuncs;
extern CCritSec csecMOI;    // file pairs of multi-file rings
extern CCritSec csecCache;  // the open-file cache, for a whole file-pair open
extern CCritSec csecDB;     // reservation of adaptor instances
extern CCritSec csecFIArr;  // reservation of file instances

// Takes lock for the rest of the enclosing scope.
#define KVX_LOCK(lock) CLock kvxLockGuard_##lock((lock), #lock, __LINE__, __FILE__)

}  // namespace kvx
