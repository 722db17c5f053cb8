#pragma once
// Writing a command's answer to its output stream, with the error kinds the
// user sees when that fails.

#include <chrono>
#include <ostream>
#include <sstream>
#include <string_view>

#include "tavro/base/expected.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/cli/envelope.hpp"

namespace tavro::cli {

// Text lines: a failed write or flush is an i/o error.
inline Expected<void, CommandError> write_text(std::ostream& out, std::string_view text) {
  errno = 0;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) return unexpected(CommandError::io_from_errno());
  return {};
}

// The envelope (a failure while writing it is a JSON error) and the newline
// after it (an i/o error). The envelope is made whole first and written in
// one piece: standard output passes each line to the system on its own, and
// a long answer has thousands of lines.
template <class T>
Expected<void, CommandError> write_json_answer(std::ostream& out, std::string_view command, const T& data,
                                               std::chrono::steady_clock::time_point started,
                                               bool truncated = false) {
  errno = 0;
  const auto env = envelope(command, data, started, truncated);
  std::ostringstream document;
  auto written =
      write_envelope(document, env, [](json::Writer& writer, const T& payload) { write_json(writer, payload); });
  if (!written) return unexpected(CommandError(std::move(written).error()));
  const std::string_view text = document.view();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return unexpected(CommandError(json::JsonError{std::string(json::kWriteFailed)}));
  return write_text(out, "\n");
}

}  // namespace tavro::cli
