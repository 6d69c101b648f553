// locks.cpp - storage of the library locks (locks.h).
#include "core/locks.h"

namespace kvx {

// The locks are constructed before any other static object of the library,
// so that the load-time start of the library can use them.
__attribute__((init_priority(101))) CCritSec csecFuncs;
__attribute__((init_priority(101))) CCritSec csecMOI;
__attribute__((init_priority(101))) CCritSec csecCache;
__attribute__((init_priority(101))) CCritSec csecDB;
__attribute__((init_priority(101))) CCritSec csecFIArr;

}  // namespace kvx
