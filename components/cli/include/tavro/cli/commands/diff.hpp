#pragma once
// `tavro diff review`: reads a unified diff from standard input and prints
// which indexed symbols it touches, with their metrics, risk, churn and
// impact, as prose or as the JSON envelope around the review.

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tavro/base/expected.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/cli/envelope.hpp"
#include "tavro/query/diff.hpp"
#include "tavro/query/lookup.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::commands::diff {

// All of descriptor `fd` (standard input), read to its end; a failed read is
// the i/o error. Bytes that are not UTF-8 become U+FFFD (a path holding one
// then matches no indexed file).
Expected<std::string, CommandError> read_input(int fd);

// Reviews `input` (from `read_input`) on `store`, or on a store it opens when
// none is given.
Expected<void, CommandError> run_review(const std::filesystem::path& db_path, std::int64_t project_id, Format format,
                                        std::string_view input, std::ostream& out,
                                        std::optional<store::Store> store);

// The user message of a failed review; writes one "query failed" warning.
CommandError map_query_err(const tavro::query::QueryError& error);

// The prose answer. Control characters of paths and names are written as
// \xNN, so a hostile diff cannot drive the terminal.
std::string review_text(const tavro::query::diff::DiffReview& review);

}  // namespace tavro::cli::commands::diff
