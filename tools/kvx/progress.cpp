// The progress bar of kvx: redrawn in place with a carriage return a few times
// a second, counting frames, bytes, throughput, ring fill and dropped frames.
#include "progress.h"

#include <unistd.h>

#include <cstdio>

#include "console.h"

namespace kvxtool {

namespace {
// Shortest time between two draws by update, so at most five a second; finish does not wait for
// it.
constexpr auto kRefresh = std::chrono::milliseconds(200);
constexpr int kBarWidth = 24;
}  // namespace

// Divides by 1024 until the value is below 1024 or the unit is TiB, so larger values stay in TiB.
// 1536 gives "1.50 KiB" and 10240 gives "10.0 KiB".
std::string FormatBytes(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024.0 && unit < 4) {
    bytes /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f %s", bytes, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.*f %s", bytes < 10.0 ? 2 : 1, bytes, kUnits[unit]);
  }
  return text;
}

// Whether to draw is settled once, here, and quiet wins over force. Setting lastDraw_ to the start
// holds back the first bar for one refresh interval.
Progress::Progress(std::string label, bool force)
    : label_(std::move(label)), enabled_((force || isatty(STDERR_FILENO) == 1) && !ConsoleQuiet()) {
  start_ = std::chrono::steady_clock::now();
  lastDraw_ = start_;
}

// Ends an open line when the command leaves without finish, for example by an exception.
Progress::~Progress() {
  if (enabled_ && !finished_) ProgressLineEnd();
}

void Progress::update(const ProgressState& state) {
  if (!enabled_ || finished_) return;
  // Look at the clock only every few calls: update runs once per frame.
  if (++callsSinceCheck_ < 16) return;
  // With a call about every 10 ms, the clock is read near 160 ms, too early to draw, and again
  // near 320 ms, when the bar is drawn.
  callsSinceCheck_ = 0;
  auto now = std::chrono::steady_clock::now();
  if (now - lastDraw_ < kRefresh) return;
  draw(state, now);
}

// Skips both throttles so that the last counts are shown. finished_ then keeps the destructor from
// ending the line again.
void Progress::finish(const ProgressState& state) {
  if (!enabled_ || finished_) return;
  draw(state, std::chrono::steady_clock::now());
  ProgressLineEnd();
  finished_ = true;
}

void Progress::draw(const ProgressState& state, std::chrono::steady_clock::time_point now) {
  lastDraw_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  // The average since construction, not the current speed.
  double rate = seconds > 0.0 ? static_cast<double>(state.bytes) / seconds : 0.0;
  std::string bar;
  if (state.totalFrames != 0) {
    // Clamped because more frames than the total would make the count of dots below negative,
    // which as a string length is enormous.
    uint64_t done = state.frames > state.totalFrames ? state.totalFrames : state.frames;
    // Multiplies before dividing, as integer division would otherwise give 0 until the end: 50 of
    // 200 frames is 1200 / 200, so 6 marks and 18 dots.
    int filled = static_cast<int>(done * kBarWidth / state.totalFrames);
    bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] ";
  }
  char line[256];
  if (state.totalFrames != 0) {
    std::snprintf(line, sizeof line, "%llu/%llu frames",
                  static_cast<unsigned long long>(state.frames),
                  static_cast<unsigned long long>(state.totalFrames));
  } else {
    std::snprintf(line, sizeof line, "%llu frames", static_cast<unsigned long long>(state.frames));
  }
  char text[512];
  std::snprintf(text, sizeof text, "%s %s%s  %s  %s/s  fill %3u%%  dropped %llu", label_.c_str(),
                bar.c_str(), line, FormatBytes(static_cast<double>(state.bytes)).c_str(),
                FormatBytes(rate).c_str(), state.fillPercent,
                static_cast<unsigned long long>(state.dropped));
  ProgressLineDraw(text);
}

}  // namespace kvxtool
