/*
 * Builds JSON values and serialises them, writes everything a command prints through a locked
 * Output, aligns Table columns, and formats times, sizes, durations and file modes as text. A Json
 * tree is filled with set and push, then dump walks it recursively through write, which uses
 * json_quote for every string and key. Output::put and Output::write take the same mutex, and
 * after the first failed write both stop printing. Table::print first measures every cell, then
 * renders each row through Output::line.
 */
#include "output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "sys.h"

// Turns any value into an object. A key that is already present is replaced where it stands, so
// keys keep the order of their first set; the search is linear in the number of members.
Json& Json::set(const std::string& key, Json value) {
  kind_ = kObject;
  for (auto& m : members_) {
    if (m.first == key) {
      m.second = std::move(value);
      return *this;
    }
  }
  members_.emplace_back(key, std::move(value));
  return *this;
}

// Turns any value into an array and appends to it; unlike set, it never replaces an item.
Json& Json::push(Json value) {
  kind_ = kArray;
  items_.push_back(std::move(value));
  return *this;
}

std::string Json::dump(bool pretty) const {
  std::string out;
  write(out, pretty, 0);
  return out;
}

// Only in pretty mode: a line end, then two spaces for each level, so depth 2 indents by four
// spaces.
static void indent(std::string& out, bool pretty, int depth) {
  if (!pretty) return;
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void Json::write(std::string& out, bool pretty, int depth) const {
  switch (kind_) {
    case kNull:
      out += "null";
      break;
    case kBool:
      out += int_ ? "true" : "false";
      break;
    case kInt:
      out += std::to_string(int_);
      break;
    // JSON has no form for NaN or infinity, so such a value becomes null; any other double is
    // printed with three decimals, so 1.5 gives "1.500".
    case kDouble: {
      if (!std::isfinite(double_)) {
        out += "null";
        break;
      }
      char buf[64];
      snprintf(buf, sizeof buf, "%.3f", double_);
      out += buf;
      break;
    }
    case kString:
      out += json_quote(string_);
      break;
    // The text goes out unchanged and unchecked, so it must already be valid JSON.
    case kRaw:
      out += string_;
      break;
    case kArray:
      // An empty array or object prints as "[]" or "{}" even when pretty, so no empty indented
      // line appears inside it.
      if (items_.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (size_t i = 0; i < items_.size(); ++i) {
        if (i) out += ',';
        indent(out, pretty, depth + 1);
        items_[i].write(out, pretty, depth + 1);
      }
      // The closing bracket goes back to the parent's depth, lining up with the line that opened
      // it.
      indent(out, pretty, depth);
      out += ']';
      break;
    case kObject:
      if (members_.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      for (size_t i = 0; i < members_.size(); ++i) {
        if (i) out += ',';
        indent(out, pretty, depth + 1);
        out += json_quote(members_[i].first);
        out += pretty ? ": " : ":";
        members_[i].second.write(out, pretty, depth + 1);
      }
      indent(out, pretty, depth);
      out += '}';
      break;
  }
}

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid.
static size_t utf8_length(const std::string& s, size_t i) {
  // Lead bytes C0 and C1 and anything above F4 are refused, and each following byte must have the
  // form 10xxxxxx. For example, "\xC3\xA9" gives 2, while a sequence cut off at the end of the
  // text gives 0.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // These five characters have short JSON escapes; each of them uses up exactly one byte.
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
      continue;
    }
    size_t n = utf8_length(text, i);
    // A byte that cannot start a valid sequence becomes U+FFFD, and only that one byte is skipped,
    // so the scan picks up again at the next byte.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
  out += '"';
  return out;
}

void Output::put(const std::string& text) {
  // The whole text is written under the lock, so lines from different threads never interleave.
  // After one failed write, nothing more is written, so a closed pipe does not cause repeated
  // errors.
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ok_) return;
  // Set before the write, so even a text that failed to write counts as printed.
  printed_ = true;
  // Each put is flushed, so a streaming command's lines show up at once instead of waiting in the
  // buffer.
  if (fwrite(text.data(), 1, text.size(), stream_) != text.size() || fflush(stream_) != 0) ok_ = false;
}

void Output::line(const std::string& text) { put(text + "\n"); }

void Output::emit(const Json& value) {
  put(value.dump(sys_is_terminal(fileno(stream_))) + "\n");
}

void Output::emit_line(const Json& value) { put(value.dump(false) + "\n"); }

void Output::write(const char* data, size_t count) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!ok_) return;
  printed_ = true;
  // Unlike put, this does not flush, so large file contents stay buffered.
  if (fwrite(data, 1, count, stream_) != count) ok_ = false;
}

void Table::print(Output& out) const {
  // Column widths come from the header and every row. With header NAME, SIZE and a row a, 10, both
  // widths are 4, giving "NAME  SIZE" and "a     10".
  std::vector<size_t> width(header_.size(), 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size() && i < width.size(); ++i) {
      width[i] = std::max(width[i], cells[i].size());
    }
  };
  measure(header_);
  for (const auto& r : rows_) measure(r);
  auto render = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (size_t i = 0; i < cells.size(); ++i) {
      text += cells[i];
      // Each cell except the last is padded to its column's width plus a two-space gap.
      if (i + 1 < cells.size()) text.append(width[i] - cells[i].size() + 2, ' ');
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    out.line(text);
  };
  render(header_);
  for (const auto& r : rows_) render(r);
}

std::string local_time_text(time_t t) {
  struct tm tmv;
  char buf[64];
  // If local time cannot be worked out, the raw count of seconds is printed instead of a date.
  if (!sys_local_time(t, &tmv)) return std::to_string(static_cast<long long>(t));
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
  return buf;
}

std::string iso_time(time_t t, int millis) {
  struct tm tmv;
  if (!sys_local_time(t, &tmv)) return std::to_string(static_cast<long long>(t));
  char date[48];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tmv);
  std::string out = date;
  if (millis >= 0) {
    char ms[8];
    // Only millis modulo 1000 is used, so 1250 prints as ".250".
    snprintf(ms, sizeof ms, ".%03d", millis % 1000);
    out += ms;
  }
  // The offset is in seconds east of UTC: 3600 gives "+01:00" and -16200 gives "-04:30".
  long off = sys_utc_offset(t, tmv);
  char zone[32];
  snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
           (std::labs(off) % 3600) / 60);
  return out + zone;
}

std::string human_size(double bytes) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  // The value is divided by 1024 until it is below 1024 or TiB is reached. For example, 1536 gives
  // "1.5 KiB" and 512 gives "512 B".
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char buf[32];
  if (u == 0) snprintf(buf, sizeof buf, "%.0f B", bytes);
  else snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  return buf;
}

std::string human_duration(long seconds) {
  // A negative duration prints as "0:00". For example, 3723 gives "1:02:03" and 245 gives "4:05".
  if (seconds < 0) seconds = 0;
  char buf[32];
  if (seconds >= 3600) {
    snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
  } else {
    snprintf(buf, sizeof buf, "%ld:%02ld", seconds / 60, seconds % 60);
  }
  return buf;
}

std::string mode_text(unsigned mode) {
  std::string s;
  if (S_ISDIR(mode)) s += 'd';
  else if (S_ISLNK(mode)) s += 'l';
  else if (S_ISCHR(mode)) s += 'c';
  else if (S_ISBLK(mode)) s += 'b';
  else if (S_ISFIFO(mode)) s += 'p';
  else if (S_ISSOCK(mode)) s += 's';
  else s += '-';
  const char* letters = "rwxrwxrwx";
  // The mask starts at 0400 (owner read) and moves one bit lower for each letter, so a regular
  // file with mode 0644 gives "-rw-r--r--". The setuid, setgid and sticky bits are not shown.
  for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? letters[i] : '-';
  return s;
}
