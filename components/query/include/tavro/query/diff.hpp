#pragma once
// Diff review: which indexed symbols the changed lines of a unified diff (as
// `git diff` prints it) touch, with their metrics, risk, churn and impact.
// The review only reads the store; a path named in the diff is compared with
// the indexed paths and never opened.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/base/json.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/query/lookup.hpp"
#include "tavro/query/types.hpp"
#include "tavro/store/db.hpp"

namespace tavro::query::diff {

// Touched symbols that get an impact when the options say 0.
inline constexpr std::uint32_t kDefaultMaxSymbols = 50;

// Consecutive new-side line numbers, first to last inclusive.
struct LineRun {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// One file section of a diff. Paths are decoded from git's quoting and are
// valid UTF-8: bytes that were not are replaced by U+FFFD. The parse keeps
// no line texts, only the new-side lines each hunk changes: its added lines,
// or its new start when it adds none (the place of a pure removal).
struct DiffFile {
  std::string old_path;  // empty when no header named it; "/dev/null" kept as is
  std::string new_path;
  std::vector<LineRun> changed;  // in diff order, possibly overlapping
};

struct UnifiedDiff {
  std::vector<DiffFile> files;  // in the order their sections start
};

// Fails only on a malformed hunk header (QueryError::DiffParse). Inside a
// hunk, a line that starts with a side's marker is content while that side's
// count lasts, and an empty line is an empty context line; once the counts
// are used up, further marker lines are still taken. Sections of a combined
// diff ("diff --cc") start a file whose hunks are not taken.
Expected<UnifiedDiff, QueryError> parse_unified_diff(std::string_view text);

// A path from a "--- "/"+++ " header: white space around it removed; a
// double-quoted path unquoted with git's escapes decoded; an unquoted one cut
// at its first tab (what follows is a date); then one leading "a/" or "b/"
// removed. "/dev/null" and the empty text come back unchanged.
std::string clean_diff_path(std::string_view text);

// One range of a hunk header ("-12,5" with marker '-'): its start and count,
// the count 1 when none is given.
Expected<std::pair<std::uint32_t, std::uint32_t>, QueryError> parse_hunk_range(std::string_view text, char marker);

// The file's changed new-side lines, ascending, each once.
std::vector<std::uint32_t> changed_lines(const DiffFile& file);

struct DiffReviewOptions {
  std::int64_t project_id = 0;     // 0 reads every project
  std::uint32_t max_symbols = 0;   // 0 = kDefaultMaxSymbols
  std::uint32_t depth = 0;         // impact walk depth; 0 = its default
};

struct DiffFileImpact {
  std::string path;          // the new path, or the old one for a deleted file
  std::string old_path;      // as parsed
  std::string indexed_path;  // the matched indexed file; empty when skipped
  std::vector<std::uint32_t> changed_lines;
  std::vector<std::string> touched_symbols;  // qualified names, ascending byte order, each once
  std::string skipped;                       // why the file was not reviewed; empty when it was
};

struct DiffSymbolImpact {
  model::Symbol symbol;  // with cyclomatic, cognitive and lines_effective filled
  std::string file;      // the indexed file in which it was hit first
  std::vector<std::uint32_t> changed_lines;
  std::int32_t cyclomatic = 0;
  std::int32_t cognitive = 0;
  std::int32_t lines_effective = 0;
  std::int32_t churn_changes_90d = 0;  // of the symbol's file; 0 without a git signal
  double risk = 0.0;                   // 0 without a score row
  ImpactRow impact;
};

struct DiffReview {
  std::vector<DiffFileImpact> files;  // one per file section, in diff order
  // The riskiest touched symbols (ties: lower id), at most max_symbols, by
  // ascending id.
  std::vector<DiffSymbolImpact> symbols;
  // More symbols were touched than got an entry, or an impact's direct
  // callers were cut at their limit. Not part of the JSON form.
  bool truncated = false;
};

Expected<DiffReview, QueryError> diff_review(store::Store& store, std::string_view text,
                                             const DiffReviewOptions& options);

void write_json(json::Writer& writer, const DiffFileImpact& file);
void write_json(json::Writer& writer, const DiffSymbolImpact& symbol);
void write_json(json::Writer& writer, const DiffReview& review);

}  // namespace tavro::query::diff

namespace tavro::query {
using diff::diff_review;
}  // namespace tavro::query
