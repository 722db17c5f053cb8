#pragma once
// Small text helpers shared by the store's sources.

#include <string>
#include <string_view>

namespace tavro::store::text {

bool is_valid_utf8(std::string_view bytes);
// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);
// Without leading and trailing white space (any Unicode white space).
std::string_view trim(std::string_view text);
// Every single quote doubled, for a literal inside single quotes.
std::string double_quotes(std::string_view text);

}  // namespace tavro::store::text
