// fill_display.h - the level-10 listing of every ring's fill state, called by
// the ring workers on their own threads.
#pragma once

namespace kvx {

// Lists the fill state of the open rings among the first 20 handles, at most
// every 300 ms, when level 10 of the library's module is active.
void ShowFillStates();

}  // namespace kvx
