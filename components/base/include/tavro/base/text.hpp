#pragma once
// Small text forms shared by the libraries that show user input back.

#include <string>
#include <string_view>

namespace tavro::text {

// The text in debug form: double-quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view text);

}  // namespace tavro::text
