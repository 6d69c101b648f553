// objects.h - object lists of FORMAT providers: extent and sort.
// Pure functions; any thread.
#pragma once

#include <cstdint>

#include "korvex.h"

namespace kvx {

// Count, lowest file position and extent of the entries of list (all of
// them for selector >= 10, else entry selector alone); with ringOffset, the
// lowest ring offset (offsets below *ringOffset count as + ringSize).
// Computed in 64 bits; false, with extent 0, when the entries span more
// than 32 bits can hold.
bool ObjectExtent(const ObjectEntry* list, uint32_t* count, int64_t* lowest, uint32_t* extent,
                  uint32_t* ringOffset, uint32_t ringSize, uint32_t selector);
// Sorts the list by file position (signed 64-bit).
void SortObjects(ObjectEntry* list);

}  // namespace kvx
