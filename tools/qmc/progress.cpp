/*
 * Draws a one-line progress bar on standard error. update stores the byte count and redraws at
 * most once per 100 ms after the first drawing. draw measures the seconds since construction, gets
 * the text from render, and writes it over the current line. finish draws once more and ends the
 * line. The destructor ends the line instead when something was drawn but finish never ran.
 * resumed sets base_, so that bytes already present count towards the bar but not towards the
 * rate.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>

#include "output.h"
#include "sys.h"

Progress::Progress(bool enabled, std::string label, long total)
    : enabled_(enabled), label_(std::move(label)), total_(total),
      start_(std::chrono::steady_clock::now()), last_(start_) {}

Progress::~Progress() {
  if (drawn_ && !finished_) fputc('\n', stderr);
}

void Progress::update(long done) {
  done_ = done;
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  // The first draw always happens. After that, calls less than 100 ms apart only record done_,
  // which the next draw or finish shows.
  if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  draw(false);
}

void Progress::resumed(long done) {
  base_ = done;
  update(done);
}

void Progress::finish() {
  if (!enabled_ || finished_) return;
  draw(true);
  fputc('\n', stderr);
  fflush(stderr);
  finished_ = true;
}


std::string Progress::render(const std::string& label, long done, long total, double seconds,
                            int width, long base) {
  // Only bytes that arrived since the clock started count towards the rate. For example, base 400
  // and done 1000 after 2 seconds give 300 per second.
  double rate = seconds > 0 && done > base ? (done - base) / seconds : 0;
  std::string right;
  char buf[128];
  if (total >= 0) {
    // A total of 0 counts as complete at 100%. Otherwise, for example, 250 of 1000 gives 25.
    int percent = total > 0 ? static_cast<int>(100.0 * done / total) : 100;
    percent = std::clamp(percent, 0, 100);
    std::string eta = "--:--";
    // Once the transfer is done, the time column shows the elapsed time instead of the time left.
    if (done >= total) eta = human_duration(static_cast<long>(seconds + 0.5));
    else if (rate > 0) eta = human_duration(static_cast<long>((total - done) / rate + 0.5));
    snprintf(buf, sizeof buf, " %3d%%  %s / %s  %s/s  %s", percent, human_size(done).c_str(),
             human_size(total).c_str(), human_size(rate).c_str(), eta.c_str());
  } else {
    snprintf(buf, sizeof buf, "  %s  %s/s", human_size(done).c_str(), human_size(rate).c_str());
  }
  right = buf;

  // Label on the left, cut to leave room for a bar of at least 10 cells.
  int room = width - 1 - static_cast<int>(right.size());
  std::string name = label;
  // The label gets a third of the room but never fewer than 8 columns. A longer label keeps its
  // tail behind "...". For example, room 39 gives 13 columns, so a 20-character label becomes
  // "..." plus its last 10 characters.
  int name_room = std::max(8, room / 3);
  if (static_cast<int>(name.size()) > name_room) {
    name = "..." + name.substr(name.size() - static_cast<size_t>(name_room - 3));
  }
  // The 4 columns are the two spaces and the two brackets around the bar.
  int bar = room - static_cast<int>(name.size()) - 4;
  if (total < 0 || bar < 10) return name + right;
  // For example, a 30-cell bar at 500 of 1000 bytes fills 15 cells.
  int filled = total > 0 ? static_cast<int>(static_cast<double>(bar) * done / total) : bar;
  filled = std::clamp(filled, 0, bar);
  return name + "  [" + std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(bar - filled), '.') + "]" + right;
}

void Progress::draw(bool final) {
  (void)final;
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string text = render(label_, done_, total_, seconds, sys_terminal_width(), base_);
  // The escape erases whatever remains of a longer earlier line after the new text.
  fprintf(stderr, "\r%s\033[K", text.c_str());
  fflush(stderr);
  drawn_ = true;
}
