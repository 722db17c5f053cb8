#pragma once
// How poorly a function's documentation explains it: 0 is well explained,
// 1 is undocumented. Coverage of the body by doc text, and the overlap of the
// words of the name with the words of the doc.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/enrich/error.hpp"
#include "tavro/enrich/score_column.hpp"
#include "tavro/store/db.hpp"

namespace tavro::enrich::ambiguity {

// One scored symbol.
struct Row {
  std::int64_t symbol_id = 0;
  std::string name;
  std::string doc;  // empty when undocumented
  std::int32_t loc_physical = 0;
};

// The distinct lower-case words of a text: split at characters that are
// neither alphabetic nor numeric, before an upper-case letter that follows a
// lower-case one, and before the last capital of a capital run that a
// lower-case letter follows (parseJSONValue: parse, json, value). Words
// shorter than 2 bytes and stop words are dropped.
std::set<std::string> tokenize(std::string_view text);

// The score of one row, in [0, 1]; bodies under 2 lines score 0.
double score(const Row& row);

// Pass 5: scores every non-test function and method of the project; returns
// how many were scored.
Expected<std::uint32_t, EnrichError> compute_ambiguity(store::Store& store, std::int64_t project_id);

// The pass in two halves, for a caller that scores the rows while earlier
// passes run: they read nothing those passes write. The scores of the
// project's rows, read on any connection of the store (failing as the pass
// does on a non-finite score)...
Expected<std::vector<ScoreValue>, EnrichError> score_rows(store::Session& session, std::int64_t project_id);
// ...and their writing, in a transaction of its own on the store's connection.
Expected<std::uint32_t, EnrichError> write_scores(store::Store& store, std::int64_t project_id,
                                                  std::span<const ScoreValue> scores);

}  // namespace tavro::enrich::ambiguity
