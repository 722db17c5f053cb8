/*
 * Draws a one-line progress display on standard error. An update turns a fraction into a bar and a
 * percentage, adds the message cut to the terminal's width, and overwrites the previous line in
 * place. When standard output or standard error is not a terminal, updates become plain lines with
 * a Unix time instead, and the closing message is left out.
 */
#include "tavro/cli/progress_bar.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "decimal.hpp"
#include "tavro/base/platform.hpp"

namespace tavro::cli {
namespace {

constexpr std::uint32_t kBarCells = 30;
constexpr std::size_t kDefaultWidth = 80;
// Must stay above kFixedColumns: progress_line subtracts that from the width in unsigned
// arithmetic and needs at least one column left.
constexpr std::size_t kMinWidth = 40;
// Columns before the message: 2 bar edges, 30 cells, 1 space, 4 for the percentage and 2 spaces.
// Changes with kBarCells and the layout in progress_line.
constexpr std::size_t kFixedColumns = 39;
// Back to column 0, then erase to the end of the line, so a shorter line leaves no tail of a
// longer one.
constexpr std::string_view kReset = "\r\x1b[K";

// Number of Unicode scalar values; `cut` gets the byte offset after `limit` of them.
std::size_t count_chars(std::string_view text, std::size_t limit, std::size_t* cut) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) are skipped, so a cut falls between characters.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit && cut != nullptr) *cut = i;
      ++count;
    }
  }
  if (count <= limit && cut != nullptr) *cut = text.size();
  return count;
}

void write_stderr(const std::string& text) {
  // One write per update keeps the line whole next to other stderr output.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::uint64_t now_unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string percent_text(float fraction) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%3u%%", progress_percent(fraction));
  return buffer;
}

}  // namespace

float clamp_fraction(float fraction) {
  // NaN needs its own test: it fails both comparisons, and converting it to an integer later would
  // be undefined.
  if (std::isnan(fraction) || fraction < 0.0F) return 0.0F;
  if (fraction > 1.0F) return 1.0F;
  return fraction;
}

std::uint32_t progress_percent(float fraction) {
  return static_cast<std::uint32_t>(std::round(clamp_fraction(fraction) * 100.0F));
}

// The bar is full only at 1.0: 0.99 gives 29.7, which rounds to 30 and is held at 29.
std::uint32_t progress_filled_cells(float fraction) {
  const float clamped = clamp_fraction(fraction);
  if (clamped >= 1.0F) return kBarCells;
  const auto filled = static_cast<std::uint32_t>(std::round(clamped * static_cast<float>(kBarCells)));
  return filled < kBarCells - 1 ? filled : kBarCells - 1;
}

// COLUMNS wins if it is a number of at least 40; otherwise the terminal's width, raised to 40 if
// smaller, then 80. COLUMNS=20 in a 100-column terminal gives 100.
std::size_t progress_width(std::optional<std::string> columns, std::size_t terminal_columns) {
  if (columns) {
    const auto parsed = parse_decimal<std::uint64_t>(*columns);
    if (parsed && *parsed >= kMinWidth) return static_cast<std::size_t>(*parsed);
  }
  // Shells keep COLUMNS to themselves, so the terminal is asked; a line wider
  // than the terminal wraps and leaves stale bar lines behind.
  if (terminal_columns != 0) return std::max(terminal_columns, kMinWidth);
  return kDefaultWidth;
}

std::string progress_line(std::string_view message, float fraction, std::size_t width) {
  const std::uint32_t filled = progress_filled_cells(fraction);
  std::string line = "\u2595";
  for (std::uint32_t i = 0; i < kBarCells; ++i) line += i < filled ? "\u2588" : "\u2591";
  line += "\u258F ";
  line += percent_text(fraction);
  line += "  ";
  const std::size_t room = width - kFixedColumns;
  std::size_t cut = 0;
  if (count_chars(message, room, nullptr) <= room) {
    line += message;
  } else {
    // One place is kept for the ellipsis: width 80 leaves 41, so a 50-character message keeps 40.
    count_chars(message, room - 1, &cut);
    line += message.substr(0, cut);
    line += "\u2026";
  }
  return line;
}

std::string progress_plain_line(std::string_view message, float fraction, std::uint64_t unix_seconds) {
  std::string line = std::to_string(unix_seconds);
  line += ' ';
  line += percent_text(fraction);
  line += ' ';
  line += message;
  return line;
}

TerminalProgress::TerminalProgress() : enabled_(::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1) {}

void TerminalProgress::render(std::string_view message, float fraction) {
  if (!enabled_) {
    write_stderr(progress_plain_line(message, fraction, now_unix_seconds()) + "\n");
    return;
  }
  const auto columns = platform::env("COLUMNS");
  const std::size_t width = progress_width(columns.set ? std::optional<std::string>(columns.value) : std::nullopt,
                                           platform::terminal_columns(STDERR_FILENO));
  // No newline: the cursor stays on this line for the next update or finish to overwrite.
  write_stderr(std::string(kReset) + progress_line(message, fraction, width));
}

void TerminalProgress::finish(std::string_view message) {
  if (!enabled_) return;
  write_stderr(std::string(kReset) + std::string(message) + "\n");
}

}  // namespace tavro::cli
