// A one-line progress bar for file transfers, drawn on standard error and
// redrawn at most ten times a second.  It draws nothing when disabled, which
// the caller decides (on a terminal, not when piped or quiet).
#pragma once

#include <chrono>
#include <string>

class Progress {
 public:
  // total < 0: unknown size (a byte count and a rate are shown instead).
  Progress(bool enabled, std::string label, long total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void update(long done);
  // The bytes that were already there before this run (a resumed
  // transfer): they count towards the bar but not towards the rate.
  void resumed(long done);
  // Draws the final state and ends the line.
  void finish();

  // The text of the bar for a given state, as drawn (without "\r"); width is
  // the terminal's column count; `base` bytes of `done` were there before
  // the clock started (they count towards the bar, not towards the rate).
  static std::string render(const std::string& label, long done, long total, double seconds,
                            int width, long base = 0);

 private:
  void draw(bool final);

  bool enabled_;
  std::string label_;
  long total_;
  long done_ = 0;
  long base_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};
