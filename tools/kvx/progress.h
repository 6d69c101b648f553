// A one-line progress bar on standard error for kvx's long-running commands.
// Shown only when standard error is a terminal and --quiet is not given;
// otherwise every call is a no-op. Drawn through the console (console.h),
// which clears it before any message. Used from one thread at a time (the
// command's consumer loop).
#ifndef KVX_TOOL_PROGRESS_H
#define KVX_TOOL_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <string>

namespace kvxtool {

struct ProgressState {
  uint64_t frames = 0;
  uint64_t totalFrames = 0;  // 0 when unknown: no bar, only the counters
  uint64_t bytes = 0;
  uint32_t fillPercent = 0;  // ring fill as the consumer sees it
  uint64_t dropped = 0;
};

class Progress {
 public:
  // label: short text in front of the bar ("read", "copy"...). force: show the
  // bar even when standard error is not a terminal (never used by kvx itself).
  explicit Progress(std::string label, bool force = false);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  bool enabled() const { return enabled_; }
  // Redraws the line when at least the refresh interval passed since the last
  // draw; cheap otherwise, so it may be called once per frame.
  void update(const ProgressState& state);
  // Draws the final state and ends the line; later updates do nothing.
  void finish(const ProgressState& state);

 private:
  void draw(const ProgressState& state, std::chrono::steady_clock::time_point now);

  std::string label_;
  bool enabled_;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  uint64_t callsSinceCheck_ = 0;
};

// "1.50 GiB", "512.0 KiB", "17 B".
std::string FormatBytes(double bytes);

}  // namespace kvxtool

#endif  // KVX_TOOL_PROGRESS_H
