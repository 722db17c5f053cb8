/*
 * Parses, orders and prints versions of the form major.minor.patch with an optional "-"
 * pre-release part and an optional "+" build part. parse_version cuts the optional parts off the
 * end, checks each piece through the small helpers and fills a Version, which compare ranks and
 * to_string writes back. Identifiers stay as text, split at the dots, so leading zeros in build
 * metadata survive a round trip. Nothing here keeps state between calls.
 */
#include "tavro/update/version.hpp"

#include <algorithm>

#include "tavro/fs/text.hpp"

namespace tavro::update {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Gives at least one part: "" yields one empty part and "1." yields "1" and "". Callers rely on
// this, as the empty part then fails their digit or identifier check. The views point into `text`.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// A numeric core part: digits, no leading zero, at most 2^64 - 1.
bool parse_number(std::string_view text, std::uint64_t& out) {
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return false;
  out = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since the product would wrap silently. With `out` at
    // 1844674407370955161 a digit 5 still fits and gives 2^64 - 1, while a digit 6 is refused.
    if (out > (UINT64_MAX - digit) / 10) return false;
    out = out * 10 + digit;
  }
  return true;
}

// Identifiers of a "-" or "+" part; numeric pre-release identifiers may not
// carry leading zeros.
bool parse_identifiers(std::string_view text, bool pre_release, std::vector<std::string>& out) {
  for (std::string_view part : split_dots(text)) {
    if (!is_identifier(part)) return false;
    if (pre_release && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
    out.emplace_back(part);
  }
  return true;
}

// Digit strings by value; leading zeros are ignored, then fewer digits rank lower.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // find_first_not_of gives npos for "0" or "000"; the min turns that into the size, so substr
  // yields an empty value instead of throwing.
  const std::string_view a_value = a.substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view b_value = b.substr(std::min(b.find_first_not_of('0'), b.size()));
  if (a_value.size() != b_value.size()) return a_value.size() <=> b_value.size();
  if (const auto order = a_value.compare(b_value) <=> 0; order != 0) return order;
  // Equal values still rank by length, so "7" is below "007". Among parsed versions this matters
  // only for build metadata.
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const bool a_numeric = is_digits(a[i]);
    const bool b_numeric = is_digits(b[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    if (a_numeric && b_numeric) {
      order = compare_numeric(a[i], b[i]);
    } else if (a_numeric != b_numeric) {
      // A number ranks below a word, so "16" is below "beta".
      order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = a[i].compare(b[i]) <=> 0;
    }
    if (order != 0) return order;
  }
  // When the shared identifiers tie, the longer list is higher: "preview" is below "preview.1".
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += '.';
    text += part;
  }
  return text;
}

}  // namespace

Expected<Version, Error> parse_version(std::string_view text) {
  auto refuse = [text](std::string why) {
    return unexpected(Error(Error::InvalidVersion{std::string(text), std::move(why)}));
  };
  if (!fs::is_valid_utf8(text)) return refuse("not UTF-8");
  std::string_view rest = fs::trim_whitespace(text);

  Version version;
  // The "+" is cut first because build metadata may itself hold a "-": "1.0.0+a-b" has no
  // pre-release part.
  const std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    if (!parse_identifiers(rest.substr(plus + 1), false, version.build)) return refuse("bad build metadata");
    rest = rest.substr(0, plus);
  }
  const std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    if (!parse_identifiers(rest.substr(dash + 1), true, version.pre)) return refuse("bad pre-release");
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return refuse("expected major.minor.patch");
  if (!parse_number(core[0], version.major) || !parse_number(core[1], version.minor) ||
      !parse_number(core[2], version.patch)) {
    return refuse("bad numeric part");
  }
  return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (const auto order = compare_identifiers(a.pre, b.pre); order != 0) return order;
  // Build metadata breaks the last tie, and an empty list ranks lowest, so "0.1.0-preview.16+7" is
  // above "0.1.0-preview.16".
  return compare_identifiers(a.build, b.build);
}

std::string to_string(const Version& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre.empty()) text += "-" + join(version.pre);
  if (!version.build.empty()) text += "+" + join(version.build);
  return text;
}

}  // namespace tavro::update
