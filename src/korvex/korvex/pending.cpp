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

// lowprio.h

// ringstate.h

// ring.h

// moi.h

}  // namespace kvx
