// What qmc prints: text for people, JSON for scripts.  A command prints one
// JSON value (an object or an array) in JSON mode, or lines of text; a
// command that follows a stream prints one JSON object per line instead.
// Output is written whole lines at a time under a lock, so a monitor thread
// and the main thread never mix their lines.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A JSON value whose objects keep their keys in insertion order, so that
// output is stable from one run to the next.
class Json {
 public:
  enum Kind { kNull, kBool, kInt, kDouble, kString, kArray, kObject, kRaw };

  Json() = default;
  Json(bool b) : kind_(kBool), int_(b) {}
  Json(int v) : kind_(kInt), int_(v) {}
  Json(long v) : kind_(kInt), int_(v) {}
  Json(long long v) : kind_(kInt), int_(v) {}
  Json(unsigned v) : kind_(kInt), int_(v) {}
  Json(unsigned long v) : kind_(kInt), int_(static_cast<int64_t>(v)) {}
  Json(double v) : kind_(kDouble), double_(v) {}
  Json(const char* s) : kind_(kString), string_(s) {}
  Json(std::string s) : kind_(kString), string_(std::move(s)) {}

  static Json array() { Json j; j.kind_ = kArray; return j; }
  static Json object() { Json j; j.kind_ = kObject; return j; }
  // A value that is already serialised JSON text, embedded unchanged.
  static Json raw(std::string text) { Json j; j.kind_ = kRaw; j.string_ = std::move(text); return j; }

  Json& set(const std::string& key, Json value);  // object
  Json& push(Json value);                           // array
  size_t size() const { return kind_ == kObject ? members_.size() : items_.size(); }

  std::string dump(bool pretty = false) const;

 private:
  void write(std::string& out, bool pretty, int depth) const;

  Kind kind_ = kNull;
  int64_t int_ = 0;
  double double_ = 0;
  std::string string_;
  std::vector<Json> items_;
  std::vector<std::pair<std::string, Json>> members_;
};

// Quotes a text as a JSON string (bytes that are not valid UTF-8 become
// U+FFFD, so the output always parses).
std::string json_quote(const std::string& text);

class Output {
 public:
  Output(bool json, FILE* stream) : json_(json), stream_(stream) {}

  bool json() const { return json_; }
  // One line of text (a line end is added).
  void line(const std::string& text);
  // The command's JSON value, printed pretty on a terminal, compact otherwise.
  void emit(const Json& value);
  // One object of a stream, on a line of its own.
  void emit_line(const Json& value);
  // Raw bytes, for file contents.
  void write(const char* data, size_t count);
  // False once a write has failed (for instance a closed pipe).
  bool ok() const { return ok_; }
  // True once anything has been printed: a failure then adds no JSON value
  // of its own, so that standard output stays one value.
  bool printed() const { return printed_; }

 private:
  void put(const std::string& text);

  bool json_;
  FILE* stream_;
  bool ok_ = true;
  bool printed_ = false;
  std::mutex mutex_;
};

// Columns of text aligned on their widest cell; the last column is not
// padded.
class Table {
 public:
  explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  bool empty() const { return rows_.empty(); }
  void print(Output& out) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// "2026-12-12 23:01:02" in the local time zone.
std::string local_time_text(time_t t);
// "2026-12-12T23:01:02+01:00", or with milliseconds when millis >= 0.
std::string iso_time(time_t t, int millis = -1);
// "12.3 KiB", "512 B".
std::string human_size(double bytes);
// "1:02:03", "4:05".
std::string human_duration(long seconds);
// "rw-r--r--" with a leading type letter: "d", "-", "l", ...
std::string mode_text(unsigned mode);
