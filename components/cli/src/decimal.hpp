#pragma once
// Decimal unsigned integers as people type them: an optional leading plus
// sign, then one or more digits 0-9 ("010" is ten; no sign, spaces or hex).

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tavro::cli {

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = static_cast<T>(value * 10 + digit);
  }
  return value;
}

}  // namespace tavro::cli
