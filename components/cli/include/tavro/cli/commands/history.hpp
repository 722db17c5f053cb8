/*
 * Declares the handlers of the history commands and the records they answer with. Each run_
 * function takes one options struct, writes to the given stream and returns either nothing or a
 * CommandError. The data structs are plain values with a write_json overload each, which keeps the
 * JSON form apart from the work of gathering the data.
 */
#pragma once
// `tavro history sync|materialize|log|symbol|as-of`: the git-derived data of
// the current project: churn signals, materialised history, the commits of
// a path, and a symbol's metrics over the commits or at one of them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/base/json.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/store/db.hpp"
#include "tavro/temporal/error.hpp"

namespace tavro::cli::history {

// Shared by run_sync and run_materialize, which both get a repository as well as a data path and
// project.
struct SyncOpts {
  std::filesystem::path data_path;
  std::filesystem::path repo;
  std::int64_t project_id = 0;
  bool json = false;
};

// Has no data path or project id: a log request is described by the repository and a path alone.
struct LogOpts {
  std::filesystem::path repo;
  std::string path;
  bool json = false;
};

// Has no repository, unlike AsOfOpts, so run_symbol is given only the data path, project and name
// to work from.
struct SymbolOpts {
  std::filesystem::path data_path;
  std::string qname;
  std::int64_t project_id = 0;
  bool json = false;
};

struct AsOfOpts {
  std::filesystem::path data_path;
  std::filesystem::path repo;
  std::string sha;
  std::string qname;
  std::int64_t project_id = 0;
  bool json = false;
};

struct SyncData {
  std::uint32_t commits_scanned = 0;
  std::uint32_t files_with_signal = 0;
  std::uint32_t window_days = 0;
};

struct MaterializeData {
  std::uint32_t commits_processed = 0;
  std::uint32_t files_changed = 0;
  std::uint32_t file_intervals_opened = 0;
  std::uint32_t file_intervals_closed = 0;
  std::uint32_t symbol_intervals_opened = 0;
  std::uint32_t symbol_intervals_closed = 0;
};

// The fields stand in the order of the tab-separated log format that parse_log_output reads: hash,
// author, time, subject. committed_at is therefore the committer time in Unix seconds.
struct LogEntry {
  std::string sha;
  std::string author;
  std::int64_t committed_at = 0;
  std::string subject;
};

struct LogData {
  std::string path;
  std::vector<LogEntry> commits;
};

// One point of a symbol's history: the metrics of AsOfData plus commit_ord, a number beside the
// hash, since hashes themselves carry no order.
struct SymbolHistoryEntry {
  std::string commit_sha;
  std::uint64_t commit_ord = 0;
  std::int32_t cyclomatic = 0;
  std::int32_t cognitive = 0;
  double halstead_volume = 0.0;
  std::int32_t loc_physical = 0;
  double side_effect_score = 0.0;
  std::string body_hash;
};

// The name is held once here, not repeated in each entry.
struct SymbolHistoryData {
  std::string qname;
  std::vector<SymbolHistoryEntry> history;
};

// Repeats the sha and qname beside the metrics, so an answer can be understood without the
// request.
struct AsOfData {
  std::string sha;
  std::string qname;
  std::int32_t cyclomatic = 0;
  std::int32_t cognitive = 0;
  double halstead_volume = 0.0;
  std::int32_t loc_physical = 0;
  double side_effect_score = 0.0;
  std::string body_hash;
};

void write_json(json::Writer& writer, const SyncData& data);
void write_json(json::Writer& writer, const MaterializeData& data);
void write_json(json::Writer& writer, const LogData& data);
void write_json(json::Writer& writer, const SymbolHistoryData& data);
// Takes an optional because there may be no row to show; an empty one stays distinct from a row
// whose metrics are all 0.
void write_json(json::Writer& writer, const std::optional<AsOfData>& data);

// The entries of `git log --pretty=format:%H%x09%an%x09%ct%x09%s` output;
// lines without a valid time are skipped.
std::vector<LogEntry> parse_log_output(std::string_view text);

// The user message of a history library error; logs one warning.
CommandError map_temporal_err(std::string_view command, const temporal::TemporalError& error);

// Success carries no value, because the answer itself goes to out; callers must check the result
// to learn of a failure.
Expected<void, CommandError> run_sync(const SyncOpts& opts, std::ostream& out);
Expected<void, CommandError> run_materialize(const SyncOpts& opts, std::ostream& out);
Expected<void, CommandError> run_log(const LogOpts& opts, std::ostream& out);
Expected<void, CommandError> run_symbol(const SymbolOpts& opts, std::ostream& out);
Expected<void, CommandError> run_as_of(const AsOfOpts& opts, std::ostream& out);

}  // namespace tavro::cli::history
