#include "tavro/cli/envelope.hpp"

#include <limits>

namespace tavro::cli {

Expected<Format, std::string> parse_format_user(std::string_view text) {
  if (text == "text") return Format::Text;
  if (text == "json") return Format::Json;
  return unexpected("invalid format " + debug_quoted(text) + " (expected text|json)");
}

std::string_view format_name(Format format) { return format == Format::Json ? "Json" : "Text"; }

std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point started) {
  return whole_millis(std::chrono::steady_clock::now() - started);
}

void write_envelope_head(json::Writer& writer, std::uint32_t schema_version, std::string_view command) {
  writer.begin_object();
  writer.member("schema_version", schema_version);
  writer.member("command", command);
  writer.key("data");
}

void write_envelope_tail(json::Writer& writer, const EnvelopeMeta& meta) {
  writer.key("meta").begin_object();
  writer.member("elapsed_ms", meta.elapsed_ms);
  writer.member("tavro_version", meta.tavro_version);
  writer.member("truncated", meta.truncated);
  writer.end_object();
  writer.end_object();
}

}  // namespace tavro::cli
