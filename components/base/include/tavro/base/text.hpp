#pragma once
// Small text forms shared by the libraries that show user input back.

#include <string>
#include <string_view>

namespace tavro::text {

// The text in debug form: double-quoted, with quotes, backslashes and control
// characters escaped.
std::string debug_quoted(std::string_view text);

// The text with every control character (C0, DEL, and C1 as UTF-8) written
// as \xNN, the C1 ones by their second byte: names and paths that users or
// repositories chose reach a terminal without driving it.
std::string escape_controls(std::string_view text);

}  // namespace tavro::text
