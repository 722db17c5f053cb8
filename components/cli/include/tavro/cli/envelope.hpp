#pragma once
// The output choice of a command and the JSON envelope that frames every JSON
// answer: schema version, command name, the command's payload, and meta.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "tavro/base/expected.hpp"
#include "tavro/base/json.hpp"
#include "tavro/base/text.hpp"
#include "tavro/cli/commands.hpp"

namespace tavro::cli {

enum class Format { Text, Json };

// "text" or "json", exactly; otherwise "invalid format \"xml\" (expected text|json)".
Expected<Format, CommandError> parse_format_user(std::string_view text);

// "Text" or "Json", as the format is logged.
std::string_view format_name(Format format);

using text::debug_quoted;

struct EnvelopeMeta {
  std::uint64_t elapsed_ms = 0;
  std::string tavro_version;
  bool truncated = false;
};

// Borrows its payload; `write_data` writes it as one JSON value.
template <class T>
struct Envelope {
  std::uint32_t schema_version = 1;
  std::string command;
  const T& data;
  EnvelopeMeta meta;
};

// Whole milliseconds of a duration (remainder dropped; 0 when negative).
std::uint64_t whole_millis(std::chrono::steady_clock::duration elapsed);
// Whole milliseconds since `started`.
std::uint64_t elapsed_millis(std::chrono::steady_clock::time_point started);

// `truncated` says that the command dropped rows of its answer (a limit cut
// it), so readers do not take a partial answer for the whole.
template <class T>
Envelope<T> envelope(std::string_view command, const T& data, std::chrono::steady_clock::time_point started,
                     bool truncated = false) {
  return Envelope<T>{1, std::string(command), data,
                     EnvelopeMeta{elapsed_millis(started), "0.1.0-preview.16", truncated}};
}

// Writes the envelope's frame around `write_data(writer, data)`; `write_data`
// is found by argument-dependent lookup or given explicitly.
void write_envelope_head(json::Writer& writer, std::uint32_t schema_version, std::string_view command);
void write_envelope_tail(json::Writer& writer, const EnvelopeMeta& meta);

template <class T, class WriteData>
Expected<void, json::JsonError> write_envelope(std::ostream& out, const Envelope<T>& env, WriteData&& write_data) {
  json::Writer writer(out, json::Layout::Pretty);
  write_envelope_head(writer, env.schema_version, env.command);
  write_data(writer, env.data);
  write_envelope_tail(writer, env.meta);
  return writer.status();
}

}  // namespace tavro::cli
