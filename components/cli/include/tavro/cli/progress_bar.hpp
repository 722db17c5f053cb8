#pragma once
// The one-line progress display of long operations, drawn on stderr. In a
// terminal it redraws a 30-cell bar in place; otherwise it writes one plain
// "{unix seconds} {pct}% {message}" line per update.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::cli {

class TerminalProgress {
 public:
  // Enabled when both stdout and stderr are terminals.
  TerminalProgress();
  explicit TerminalProgress(bool enabled) : enabled_(enabled) {}

  void render(std::string_view message, float fraction);
  void finish(std::string_view message);

  bool enabled() const { return enabled_; }

 private:
  bool enabled_;
};

// The pieces of one update, exposed for tests.
float clamp_fraction(float fraction);
std::uint32_t progress_percent(float fraction);
std::uint32_t progress_filled_cells(float fraction);
// The drawn line width: a COLUMNS value that is a decimal >= 40; otherwise
// the terminal's own width (0 when unknown), at least 40; otherwise 80.
std::size_t progress_width(std::optional<std::string> columns, std::size_t terminal_columns = 0);
// The terminal line (without the reset sequence) for a width.
std::string progress_line(std::string_view message, float fraction, std::size_t width);
// The plain line (without newline) for a time.
std::string progress_plain_line(std::string_view message, float fraction, std::uint64_t unix_seconds);

}  // namespace tavro::cli
