/*
 * Holds the small helpers for command output: reading and naming formats, measuring elapsed time
 * and framing JSON answers. The frame comes in two halves: the head stops right after the "data"
 * key, the caller writes exactly one value, and the tail adds "meta" and closes the object.
 */
#include "tavro/cli/envelope.hpp"

#include <limits>

namespace tavro::cli {

// The match is exact and case-sensitive, so "JSON" is an error.
Expected<Format, CommandError> parse_format_user(std::string_view text) {
  if (text == "text") return Format::Text;
  if (text == "json") return Format::Json;
  return unexpected(CommandError::user("invalid format " + debug_quoted(text) + " (expected text|json)"));
}

std::string_view format_name(Format format) { return format == Format::Json ? "Json" : "Text"; }

std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed) {
  // A negative duration would wrap to a huge number in the unsigned cast. Fractions are cut off:
  // 1999 microseconds give 1.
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
