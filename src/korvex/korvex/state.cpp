// state.cpp - storage of the shared tables and the library locks (state.h).
#include "state.h"

namespace kvx {

// The locks are constructed before any other static object of the library,
// so that the load-time start of the library can use them.
__attribute__((init_priority(101))) CCritSec csecFuncs;
__attribute__((init_priority(101))) CCritSec csecMOI;
__attribute__((init_priority(101))) CCritSec csecCache;
__attribute__((init_priority(101))) CCritSec csecDB;
__attribute__((init_priority(101))) CCritSec csecFIArr;

FileInstance FIArr[kMaxFileInstances];
HandleEntry handles[kMaxHandles];

}  // namespace kvx
