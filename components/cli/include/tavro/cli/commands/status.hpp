#pragma once
// `tavro status`: the state of the current folder's index, what to do next,
// and how much has been indexed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "tavro/base/expected.hpp"
#include "tavro/base/json.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/cli/envelope.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::status {

// Row counts; declared (and written to JSON) in alphabetical order.
struct Counts {
  std::int64_t branches = 0;
  std::int64_t calls = 0;
  std::int64_t embeddings = 0;  // vectors of the current symbols, what search uses
  std::int64_t files = 0;
  std::int64_t impls = 0;
  std::int64_t packages = 0;
  std::int64_t symbols = 0;
};

struct StatusSummary {
  bool has_indexed_code = false;
  std::optional<std::int64_t> last_indexed_at;
  std::optional<std::int64_t> index_finished_at;
  bool semantic_search_ready = false;
  std::string state;
  std::string next_action;
  std::optional<std::string> detail;
};

struct StatusData {
  Counts counts;
  std::string db_path;
  std::optional<std::int64_t> project_id;
  StatusSummary summary;
};

void write_json(json::Writer& writer, const StatusData& data);

// The seven counts of the project, or of all projects without one. Failing
// counts of calls and embeddings read as 0; any other failure is returned.
Expected<Counts, store::StoreError> read_counts(store::Store& store, std::optional<std::int64_t> project_id);

// The state, next action and detail from the counts and the index status.
StatusSummary summarize_counts(const Counts& counts, bool has_project,
                               const std::optional<store::ProjectIndexStatus>& status);

// The prose answer, every line ending in a newline.
std::string status_text(const StatusData& data);

// Reads the counts on `store`, or on a store it opens when none is given.
Expected<void, CommandError> run(std::optional<std::int64_t> project_id, const std::filesystem::path& db_path,
                                 Format format, std::ostream& out, std::optional<store::Store> store);

// The answer while another process writes the store, which cannot be read
// then: the index is being written, by the process holding the file when
// that is known; no counts.
StatusData status_while_written(const std::filesystem::path& db_path, std::optional<std::int64_t> writer_pid);
Expected<void, CommandError> run_while_written(const std::filesystem::path& db_path, Format format,
                                               std::ostream& out);

}  // namespace tavro::cli::status
