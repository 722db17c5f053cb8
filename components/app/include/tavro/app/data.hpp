#pragma once
// The desktop's query library over the index store. Every operation opens the
// default store, runs its statements and closes the store before returning;
// nothing of the database stays open between calls (stored file bytes and a
// project's root and current branch are kept in memory while the store file
// is unchanged, so one click reads a file once). Calls of this process are
// serialised on one mutex (the store answers a second open of the file in one
// process as busy); another process holding the store makes them fail at once
// with AppError::Store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavro/app/error.hpp"
#include "tavro/base/expected.hpp"
#include "tavro/store/db.hpp"

namespace tavro::app {

template <class T>
using AppResult = Expected<T, AppError>;

struct ProjectSummary {
  std::uint64_t files = 0;
  std::uint64_t packages = 0;
  std::uint64_t symbols = 0;
  std::uint64_t calls = 0;
};

// A path as the caller passed it and the other form of the same file's path.
struct PathPair {
  std::string given;
  std::string other;
};

struct FileRow {
  std::string path;
  std::string language;  // empty when the file has none
};

struct FileSource {
  std::vector<std::string> lines;  // without line ends, invalid UTF-8 replaced
  std::optional<std::string> language;
  std::string encoding;
  std::uint32_t line_count = 0;  // as stored
  // compute_byte_starts of the stored bytes: where each line begins, so a
  // stored byte offset finds its line whatever the line ends or encoding.
  std::vector<std::uint64_t> line_starts;
};

struct OutlineRow {
  std::string object_path;
  std::string display_name;
  std::string kind;
  std::optional<std::int64_t> start_byte;
  std::optional<double> combined_score;
  std::string doc;
  std::string signature;
};

struct LanguageSlice {
  std::string language;  // "other" for files without one
  std::uint64_t file_count = 0;
};

struct SymbolEntry {
  std::string object_path;
  std::string display_name;
  std::string kind;
  std::string relative_path;  // empty when the symbol has no branch row
};

struct SymbolLocation {
  std::string object_path;
  std::string display_name;
  std::string relative_path;
  std::optional<std::uint32_t> line;  // 1-based
};

enum class FileStatus { Modified, Indexed, NotIndexed };

struct CallSite {
  std::string qname;
  std::string display_name;
  std::optional<std::string> rel_path;
  float score = 0.0F;
};

struct OutboundCall {
  std::string callee;
  std::uint32_t line = 0;  // 1-based
};

// Settings, status and counts.
AppResult<std::optional<std::string>> get_setting(std::string_view key);
AppResult<void> set_setting(std::string_view key, std::string_view value);
AppResult<std::optional<store::ProjectIndexStatus>> project_index_status(std::int64_t project_id);
AppResult<ProjectSummary> summary(std::int64_t project_id);

// Steps shared by the operations; each takes the store the operation opened.
std::optional<std::int64_t> current_branch_id(store::Store& s, std::int64_t project_id);
PathPair path_query_pair(store::Store& s, std::int64_t project_id, std::string_view path);
std::string relativize_to_project(store::Store& s, std::int64_t project_id, std::string_view path);
// Rows of one project in a table; a count that fails reads 0.
std::uint64_t count_for_project(store::Store& s, store::Table table, std::int64_t project_id);

// Files, sources and symbols, read from stored rows only.
AppResult<std::vector<FileRow>> file_tree(std::int64_t project_id);
AppResult<std::optional<FileSource>> file_source(std::int64_t project_id, std::string_view path);
AppResult<std::vector<OutlineRow>> file_outline(std::int64_t project_id, std::string_view path);
AppResult<std::optional<std::string>> primary_symbol_for_file(std::int64_t project_id, std::string_view path);
AppResult<std::vector<LanguageSlice>> language_breakdown(std::int64_t project_id);
AppResult<std::vector<SymbolEntry>> project_symbols(std::int64_t project_id);
AppResult<std::optional<SymbolLocation>> resolve_symbol(std::int64_t project_id, std::string_view object_path);

// Stored bytes to display lines: split at line feeds, one trailing carriage
// return dropped per line, invalid UTF-8 replaced; a final line feed adds no
// line.
std::vector<std::string> split_lines(std::string_view bytes);
// Offsets of the line starts in the stored bytes (the lines of split_lines),
// plus one final entry: the text's length as if every line ended in one line
// feed. Symbol and call offsets are byte offsets into the stored bytes, so the
// starts are taken from those bytes, not from the decoded lines.
std::vector<std::uint64_t> compute_byte_starts(std::string_view bytes);
// 0-based line index of a byte offset; one past the last line for a byte
// beyond the final entry.
std::size_t line_index_of(const std::vector<std::uint64_t>& starts, std::uint64_t byte);

// Freshness of files under the caller's project root, by the project-relative
// paths of its walker.
AppResult<std::unordered_map<std::string, FileStatus>> file_statuses_for(
    std::int64_t project_id, const std::filesystem::path& root, const std::vector<std::string>& paths);
AppResult<std::unordered_map<std::string, FileStatus>> file_statuses_for_quick(
    std::int64_t project_id, const std::vector<std::string>& paths);

// Heat per line of a file's stored text on one axis (0 off, 1 combined,
// 2 complexity, 3 coupling, 4 churn, 5 side effects, 6 and above ambiguity).
AppResult<std::vector<float>> file_line_scores(std::int64_t project_id, std::string_view path, std::uint8_t axis);
void paint_byte_range(std::vector<float>& values, const std::vector<std::uint64_t>& starts, std::uint64_t text_length,
                      std::int64_t start_byte, std::int64_t end_byte, float value);

AppResult<std::vector<CallSite>> callers_for(std::int64_t project_id, std::string_view qname);
AppResult<std::vector<CallSite>> callees_for(std::int64_t project_id, std::string_view qname);
AppResult<std::vector<OutboundCall>> file_outbound_calls(std::int64_t project_id, std::string_view path);

// ---- flow graph ----

struct FlowParam {
  std::string name;
  std::string type_name;
  std::string description;
};

struct FlowCall {
  std::string callee;
  std::int64_t offset = 0;
  std::optional<std::string> doc;
};

struct FlowGraph {
  std::string qname;
  std::string display_name;
  std::string kind;
  std::string signature;
  std::vector<FlowParam> params;
  std::string returns;
  std::string doc;
  std::vector<FlowCall> calls;
};

// Parameters and return text of a stored signature: a JSON document with
// "params" and "returns", else the plain text of a declaration.
struct SignatureParts {
  std::vector<FlowParam> params;
  std::string returns;
};
SignatureParts read_signature(std::string_view signature);
// Fills empty parameter descriptions from doc lines such as "- `x`: text"
// or "x - text"; the first line naming a parameter wins.
void read_param_descriptions(std::string_view doc, std::vector<FlowParam>& params);

AppResult<std::optional<FlowGraph>> graph_for_symbol(std::int64_t project_id, std::string_view qname);

// ---- siblings ----

struct SiblingMember {
  std::string qname;
  std::string display_name;
  std::optional<std::string> rel_path;
  float score = 0.0F;
};

struct SiblingCluster {
  std::string cluster_id;
  std::string label;
  std::vector<SiblingMember> members;
  float confidence = 0.0F;
};

enum class HashColumn { Body, Token };

AppResult<std::vector<SiblingCluster>> siblings_for(std::int64_t project_id, std::string_view qname);
AppResult<std::vector<SiblingCluster>> hash_sibling_clusters(store::Store& s, std::int64_t project_id,
                                                             std::string_view qname, std::string_view body_hash,
                                                             std::string_view token_hash,
                                                             std::optional<std::int64_t> branch);
AppResult<std::optional<SiblingCluster>> hash_sibling_cluster(store::Store& s, std::int64_t project_id,
                                                              std::string_view qname, HashColumn column,
                                                              std::string_view hash, std::optional<std::int64_t> branch,
                                                              float confidence);
std::string clone_kind_label(std::string_view kind);

// ---- git activity ----

struct CommitRow {
  std::string sha;  // trimmed, first eight characters
  std::optional<std::string> author;
  std::int64_t timestamp = 0;
  std::string subject;
};

struct CoChangeFile {
  std::string path;
  double score = 0.0;
  std::optional<std::int64_t> last_seen;
};

struct ActivityBucket {
  std::int64_t day_start = 0;  // 00:00 UTC
  std::uint32_t commits = 0;
};

AppResult<bool> project_has_git_history(std::int64_t project_id);
AppResult<std::vector<CommitRow>> file_recent_commits(std::int64_t project_id, std::string_view path,
                                                      std::uint32_t limit);
// Commits per day over the last `days` days, today last.
AppResult<std::vector<ActivityBucket>> file_activity(std::int64_t project_id, std::string_view path,
                                                     std::uint32_t days);
// The same with "now" given in unix seconds.
AppResult<std::vector<ActivityBucket>> file_activity_at(std::int64_t project_id, std::string_view path,
                                                        std::uint32_t days, std::int64_t now);
// Files committed with the file (found by either path form), named relative
// to the project root when below it, highest score first.
AppResult<std::vector<CoChangeFile>> file_co_change(std::int64_t project_id, std::string_view path,
                                                    std::uint32_t limit);
AppResult<std::optional<std::string>> file_last_author(std::int64_t project_id, std::string_view path);

}  // namespace tavro::app
