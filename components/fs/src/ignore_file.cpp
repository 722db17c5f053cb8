/*
 * Turns a root's ignore file into a list of patterns, one per line, in file order and with
 * duplicates kept. A file that is absent, not regular, unreadable or not valid UTF-8 gives an
 * empty list, so a caller cannot tell it from a file without patterns.
 */
#include "tavro/fs/ignore_file.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "tavro/fs/text.hpp"

namespace tavro::fs {

std::vector<std::string> read_tavroignore(const std::filesystem::path& root) {
  const std::filesystem::path file = root / ".tavroignore";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole text is checked before any line is cut, because trim_whitespace decodes its input
  // and needs valid UTF-8.
  if (in.bad() || !is_valid_utf8(text)) return {};

  // Editors on some systems start UTF-8 files with a byte order mark; it is
  // no part of the first pattern.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::vector<std::string> patterns;
  std::size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = trim_whitespace(line);
    if (!trimmed.empty() && trimmed.front() != '#') patterns.emplace_back(trimmed);
    start = end + 1;
  }
  return patterns;
}

}  // namespace tavro::fs
