/*
 * Writes JSON to a stream token by token and reads it through nlohmann::json, with parse failures
 * returned as JsonError. Values and opening brackets go through `before_value()`, which places the
 * comma and indent of an array element; for an object member `key()` has done that already and
 * sets `after_key_` so that the value adds nothing. `stack_` holds one frame per open container,
 * so begin and end calls must pair up. Output passes through `put()`, where the first stream
 * failure silences later writes until `status()` reports it.
 */
#include "tavro/base/json.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <optional>
#include <cstdlib>
#include <set>

namespace tavro::json {
namespace {

// Lays out the shortest round-trip digits of a value given by to_chars in
// scientific form ("-1.25e-03") as plain or scientific text.
std::string layout_number(std::string_view sci, int min_plain_exp, int max_plain_exp) {
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  const std::string_view mantissa = sci.substr(0, e_pos);
  // atoi takes the sign and leading zeros of the exponent, so "-1.25e-03" gives -3, with "125" as
  // its digits.
  const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }

  // Writes the exponent anew without padding: "1e-07" becomes "1e-7", and "1.5e+16" stays as it
  // is.
  if (exponent < min_plain_exp || exponent > max_plain_exp) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    out.append(std::to_string(std::abs(exponent)));
    return out;
  }
  // The point falls before the first digit: exponent -3 with digits "125" gives "0." then two
  // zeros then "125", or 0.00125.
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return out;
  }
  // A value with exponent n has n + 1 digits before the point. "1.5e+03" is padded to "1500.0",
  // while "1.2345e+02" is split into "123.45". The ".0" keeps a whole number recognisable as a
  // real.
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out.append(digits);
    out.append(int_len - digits.size(), '0');
    out.append(".0");
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
  return out;
}

template <class F>
std::string format_float(F value, int min_plain_exp, int max_plain_exp) {
  // JSON has no such numbers, and their to_chars text has no exponent for `layout_number()` to
  // split at.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits for the type F itself. A float must
  // not be widened first: 0.1f gives "0.1" here, but as a double it would need many more digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return layout_number(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)), min_plain_exp,
                       max_plain_exp);
}

}  // namespace

std::string format_f64(double value) { return format_float(value, -5, 15); }
std::string format_f32(float value) { return format_float(value, -6, 12); }

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative where char is
  // signed; they pass through unchanged.
  const auto plain = [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\'; };
  out.push_back('"');
  // Most texts need no escape: bytes that pass through are copied a run at a
  // time rather than one by one.
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t run = at;
    while (run < text.size() && plain(text[run])) ++run;
    out.append(text.data() + at, run - at);
    // The rest held nothing to escape, so there is no byte at `run` to look at.
    if (run == text.size()) break;
    const char c = text[run];
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        out.append("\\u00");
        out.push_back(hex[byte >> 4]);
        out.push_back(hex[byte & 0xF]);
      }
    }
    at = run + 1;
  }
  out.push_back('"');
}

Writer::Writer(std::ostream& out, Layout layout) : out_(out), layout_(layout) {}

void Writer::put(std::string_view text) {
  if (failed_) return;
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Stays set for the writer's life, so output never resumes after a gap.
  if (!out_) failed_ = true;
}

void Writer::newline_indent(std::size_t depth) {
  if (layout_ != Layout::Pretty) return;
  scratch_.assign(1, '\n');
  scratch_.append(depth * 2, ' ');
  put(scratch_);
}

void Writer::before_value() {
  // `key()` has already written the comma, indent and colon for this value.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no frame and gets no separator.
  if (stack_.empty()) return;
  Frame& frame = stack_.back();
  assert(!frame.is_object && "a value inside an object needs a key first");
  if (frame.has_members) put(",");
  frame.has_members = true;
  newline_indent(stack_.size());
}

Writer& Writer::key(std::string_view name) {
  assert(!stack_.empty() && stack_.back().is_object && !after_key_);
  Frame& frame = stack_.back();
  if (frame.has_members) put(",");
  frame.has_members = true;
  newline_indent(stack_.size());
  // `newline_indent()` uses the same scratch buffer, so the key text can be built only after that
  // call.
  scratch_.clear();
  append_string(scratch_, name);
  scratch_.append(layout_ == Layout::Pretty ? ": " : ":");
  put(scratch_);
  after_key_ = true;
  return *this;
}

void Writer::open(char bracket, bool is_object) {
  // Must run before the push: the comma and indent belong to the parent's frame, not to the new
  // one.
  before_value();
  put(std::string_view(&bracket, 1));
  stack_.push_back(Frame{is_object, false});
}

void Writer::close(char bracket) {
  assert(!stack_.empty() && !after_key_);
  // Read before the pop discards the frame. An empty container closes on the same line as "{}" or
  // "[]"; otherwise the bracket takes the parent's indent, which is the depth after the pop.
  const bool had_members = stack_.back().has_members;
  stack_.pop_back();
  if (had_members) newline_indent(stack_.size());
  put(std::string_view(&bracket, 1));
}

Writer& Writer::begin_object() {
  open('{', true);
  return *this;
}
Writer& Writer::end_object() {
  assert(!stack_.empty() && stack_.back().is_object);
  close('}');
  return *this;
}
Writer& Writer::begin_array() {
  open('[', false);
  return *this;
}
Writer& Writer::end_array() {
  assert(!stack_.empty() && !stack_.back().is_object);
  close(']');
  return *this;
}

Writer& Writer::write_scalar(std::string_view text) {
  before_value();
  put(text);
  return *this;
}

Writer& Writer::string(std::string_view text) {
  // Kept out of `scratch_`, which `before_value()` may overwrite with an indent before this text
  // is written.
  std::string quoted;
  quoted.reserve(text.size() + 2);
  append_string(quoted, text);
  return write_scalar(quoted);
}
Writer& Writer::boolean(bool flag) { return write_scalar(flag ? "true" : "false"); }
Writer& Writer::null() { return write_scalar("null"); }
Writer& Writer::f64(double number) { return write_scalar(format_f64(number)); }
Writer& Writer::f32(float number) { return write_scalar(format_f32(number)); }

// Reflects the stream as it stood after the last `put()`; nothing is flushed here.
Expected<void, JsonError> Writer::status() const {
  if (failed_) return unexpected(JsonError{std::string(kWriteFailed)});
  return {};
}

Expected<nlohmann::json, JsonError> parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return unexpected(JsonError{e.what()});
  }
}

Expected<nlohmann::json, JsonError> parse_unique_keys(std::string_view text) {
  // One key set per open object, innermost last, so a key counts as repeated only within its own
  // object: {"a":{"a":1}} passes and {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> keys_per_object;
  std::optional<std::string> repeated;
  const nlohmann::json::parser_callback_t watch_keys = [&](int, nlohmann::json::parse_event_t event,
                                                           nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      keys_per_object.emplace_back();
    } else if (event == Event::object_end) {
      if (!keys_per_object.empty()) keys_per_object.pop_back();
    } else if (event == Event::key && !keys_per_object.empty()) {
      // Keeps the first repeated key for the message; parsing goes on, so a later syntax error is
      // reported in its place.
      if (!keys_per_object.back().insert(parsed.get<std::string>()).second && !repeated) {
        repeated = parsed.get<std::string>();
      }
    }
    // True keeps the parsed element; the callback only watches.
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value, which is tested next.
  auto doc = nlohmann::json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return unexpected(JsonError{"not valid JSON"});
  if (repeated) return unexpected(JsonError{"key given twice: " + *repeated});
  return doc;
}

}  // namespace tavro::json
