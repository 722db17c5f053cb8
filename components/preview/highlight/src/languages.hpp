#pragma once
// The language table: grammars and query texts behind each canonical name.

#include <optional>
#include <string_view>

struct TSLanguage;

namespace tavro::highlight {

// The canonical name's grammar, or null where none is built in.
const TSLanguage* grammar_for(std::string_view canonical_name);
// The highlights query text of a canonical name (composed where the language
// builds on another's), empty when the language has none.
std::string_view highlights_query_for(std::string_view canonical_name);

}  // namespace tavro::highlight
