#pragma once
// The one JSON writer of tavro: a streaming writer with a pretty layout
// (two-space indent, used for the command-line envelope) and a compact
// layout (no whitespace, used for cache records). Keys are written in the
// caller's order. Reading goes through nlohmann::json (see parse()).

#include <concepts>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavro/base/expected.hpp"

namespace tavro::json {

enum class Layout { Pretty, Compact };

struct JsonError {
  std::string message;
  std::string display() const { return message; }
};

// The error of output that could not be written.
inline constexpr std::string_view kWriteFailed = "failed to write JSON output";

// Shortest text that reads back as the same value of its own width, plain
// notation for decimal exponents in [-5, 15] (f64) / [-6, 12] (f32),
// scientific otherwise ("1e-7", "1.5e+16"); NaN and infinities give "null".
std::string format_f64(double value);
std::string format_f32(float value);

// Appends `text` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view text);

class Writer {
 public:
  explicit Writer(std::ostream& out, Layout layout = Layout::Pretty);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // Inside an object: the next member's key; the value call follows.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& boolean(bool flag);
  Writer& null();
  Writer& f64(double number);
  Writer& f32(float number);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Writer& integer(I number) {
    if constexpr (std::is_signed_v<I>) {
      return write_scalar(std::to_string(static_cast<long long>(number)));
    } else {
      return write_scalar(std::to_string(static_cast<unsigned long long>(number)));
    }
  }

  // Key and value in one call, for the common case of a record's member.
  Writer& member(std::string_view name, std::string_view text) { return key(name).string(text); }
  Writer& member(std::string_view name, const char* text) { return key(name).string(text); }
  Writer& member(std::string_view name, bool flag) { return key(name).boolean(flag); }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Writer& member(std::string_view name, I number) {
    return key(name).integer(number);
  }

  // Ok while every write to the stream succeeded; the first failure otherwise.
  Expected<void, JsonError> status() const;
  bool ok() const { return !failed_; }

 private:
  struct Frame {
    bool is_object;
    bool has_members;
  };
  Writer& write_scalar(std::string_view text);
  void before_value();
  void open(char bracket, bool is_object);
  void close(char bracket);
  void put(std::string_view text);
  void newline_indent(std::size_t depth);

  std::ostream& out_;
  Layout layout_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
  bool failed_ = false;
  std::string scratch_;
};

// Parses JSON text; a syntax error becomes a JsonError.
Expected<nlohmann::json, JsonError> parse(std::string_view text);

// Parses JSON text of a file format that treats a key given twice in one
// object as damage (the reader would silently keep the last one).
Expected<nlohmann::json, JsonError> parse_unique_keys(std::string_view text);

}  // namespace tavro::json
