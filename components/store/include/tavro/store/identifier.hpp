#pragma once
// Turns source identifiers into lower-case words for lexical search:
// camel case, acronyms, snake case and digits all become word breaks.

#include <string>
#include <string_view>

namespace tavro::store {

// "parseJSONRequest2Fast" -> "parse json request 2 fast"; "" when the
// identifier has no letter or digit.
std::string expand_identifier(std::string_view identifier);

// Splits at Unicode white space, expands every piece and joins the
// non-empty expansions with single spaces.
std::string expand_text(std::string_view text);

}  // namespace tavro::store
