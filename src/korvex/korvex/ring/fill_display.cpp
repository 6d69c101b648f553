// fill_display.cpp - the level-10 listing of the rings' fill states, at most
// every 300 ms. Called by the ring workers on their own threads; it reads
// handle and file-instance fields without a lock and only reads them.
#include "ring/fill_display.h"

#include <atomic>

#include "core/common.h"
#include "core/locks.h"
#include "files/fileinst.h"
#include "files/handles.h"

namespace kvx {

namespace {

constexpr uint32_t kListingIntervalMs = 300;
constexpr uint32_t kListingLines = 10;
constexpr uint32_t kBarHalves = 50;

// Tick count of the last listing; 0 at load. Relaxed: two workers may both
// decide to list, which the display allows.
std::atomic<uint32_t> lastListing{0};

}  // namespace

void ShowFillStates() {
  if (!Is_wPrintf_User_Level_Active(kLogModule, 10)) return;
  const uint32_t now = platform::TickCount();
  if (now - lastListing.load(std::memory_order_relaxed) < kListingIntervalMs) return;
  lastListing.store(now, std::memory_order_relaxed);

  wPrintf(kLogModule, 10, L"KVX: ring fill states: (shrink Nimbrel until this is the top line)\n");
  uint32_t lines = 0;
  for (uint32_t i = 0; i < kListedHandles; ++i) {
    const HandleEntry& h = handles[i];
    if (h.open.load(std::memory_order_acquire) == 0) continue;
    if (h.kind != kKindRing && h.kind != kKindMulti) continue;
    const uint32_t number = h.fileInstance.load(std::memory_order_relaxed);
    const uint32_t index = h.kind == kKindRing ? number - 1 : number;
    if (index >= kMaxFileInstances) continue;  // no file instance (yet, or any more)
    const FileInstance& f = FIArr[index];
    if (f.open.load(std::memory_order_acquire) == 0) continue;

    uint32_t half = f.fillState.load(std::memory_order_relaxed) / 2;
    if (half > kBarHalves) half = kBarHalves;
    wchar_t full[kBarHalves + 1];
    wchar_t empty[kBarHalves + 1];
    for (uint32_t k = 0; k < half; ++k) full[k] = L'#';
    full[half] = 0;
    for (uint32_t k = 0; k < kBarHalves - half; ++k) empty[k] = L'-';
    empty[kBarHalves - half] = 0;
    wchar_t extension[kExtensionChars + 1];
    for (uint32_t k = 0; k < kExtensionChars; ++k) extension[k] = h.extension[k];
    extension[kExtensionChars] = 0;
    wPrintf(kLogModule, 10, L"%3ld: %5s %s%s  %3ld %%\n", index, extension, full, empty, half * 2);
    ++lines;
  }
  for (; lines < kListingLines; ++lines) wPrintf(kLogModule, 10, L"\n");
}

}  // namespace kvx
