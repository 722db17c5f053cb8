#pragma once
// The data the desktop shows, reached through one seam: each operation opens
// the store, asks one question and closes it again. `DataAccess::from_store`
// answers from the real store; tests pass their own functions.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavro/app/data.hpp"
#include "tavro/app/overview.hpp"
#include "tavro/app/registry.hpp"
#include "tavro/base/expected.hpp"
#include "tavro/base/one_of.hpp"
#include "tavro/cli/index_command.hpp"
#include "tavro/store/db.hpp"

namespace tavro::desktop {

// Why a data operation failed: "store: {}" or "query: {}" with the inner text.
struct DataError : OneOf<DataError> {
  // "store: {}".
  struct Store {
    std::string message;
    bool busy = false;  // the store is held by another process
    std::string display() const;
  };
  // "project registry: {}".
  struct Registry {
    std::string message;
    std::string display() const;
  };
  // "query: {}".
  struct Query {
    std::string message;
    std::string display() const;
  };
  // "symbol not found: {}" with the name.
  struct SymbolNotFound {
    std::string name;
    std::string display() const;
  };

  using Value = std::variant<Store, Registry, Query, SymbolNotFound>;

  // A store failure without text; spelled out because the variant's own
  // default cannot see Store's member defaults inside this class.
  DataError() : value(Store{}) {}
  template <AlternativeOf<DataError> T>
  DataError(T&& error) : value(std::forward<T>(error)) {}

  // Whether the store is held by another process.
  bool busy() const;

  static DataError from_app(const app::AppError& error);

  Value value;
};

struct Summary {
  std::uint64_t files = 0, packages = 0, symbols = 0, calls = 0;
  friend bool operator==(const Summary&, const Summary&) = default;
};

struct FileRow {
  std::string path;
  std::string language;
  friend bool operator==(const FileRow&, const FileRow&) = default;
};

struct OutlineRow {
  std::optional<std::uint64_t> start_byte = {};
  std::optional<double> score = {};
  std::string object_path = {}, display_name = {}, kind = {}, doc = {}, signature = {};
};

struct SymbolEntry {
  std::string object_path, display_name, kind, relative_path;
};

struct SymbolLocation {
  std::string relative_path, object_path;
};

struct LanguageSlice {
  std::string language;
  std::uint64_t files = 0;
};

// Freshness of one file against the index.
enum class FileStatus : std::uint8_t { Stale, Current, NotIndexed };
using FileStatuses = std::map<std::string, FileStatus>;

// Carried unchanged into the open project's state; read by the views.
using OverviewData = app::OverviewData;

template <class T>
using DataResult = Expected<T, DataError>;

struct DataAccess {
  std::function<DataResult<std::optional<std::string>>(std::string_view key)> get_setting;
  std::function<DataResult<void>(std::string_view key, std::string_view value)> set_setting;
  // The registry entries restored into a rebuilt or incomplete store; none
  // when nothing was restored.
  std::function<DataResult<std::optional<std::vector<app::ProjectEntry>>>()> rebuild_store_if_needed;
  std::function<std::vector<app::ProjectEntry>()> load_projects;
  // Adds or updates the project in the registry.
  std::function<Expected<void, app::AppError>(const app::ProjectEntry& entry)> record_project;
  // Opens the store once and closes it: whether it can be opened at all.
  std::function<DataResult<void>()> check_store;
  // Deletes the store and registers every registry project in a new one;
  // the registry's entries with their new ids.
  std::function<DataResult<std::vector<app::ProjectEntry>>()> rebuild_store_from_registry;
  // One blocking index run (on the job thread).
  std::function<Expected<cli::IndexOutcome, cli::IndexError>(const cli::IndexOptions&, const cli::EventCallback&)>
      index_project;
  std::function<DataResult<Summary>(std::int64_t project_id)> summary;
  std::function<DataResult<std::vector<LanguageSlice>>(std::int64_t project_id)> language_breakdown;
  std::function<DataResult<std::optional<store::ProjectIndexStatus>>(std::int64_t project_id)>
      project_index_status;
  std::function<DataResult<OverviewData>(std::int64_t project_id, std::uint32_t limit)> overview_data;
  std::function<DataResult<std::vector<FileRow>>(std::int64_t project_id)> file_tree;
  std::function<DataResult<std::optional<SymbolLocation>>(std::int64_t project_id, std::string_view object_path)>
      resolve_symbol;
  std::function<DataResult<std::vector<OutlineRow>>(std::int64_t project_id, std::string_view path)> file_outline;
  std::function<DataResult<std::optional<std::string>>(std::int64_t project_id, std::string_view path)>
      primary_symbol_for_file;
  std::function<DataResult<std::vector<SymbolEntry>>(std::int64_t project_id)> project_symbols;

  // The code tab's questions, answered by the desktop's query library. An
  // unset operation counts as a file the index does not hold.
  std::function<DataResult<std::optional<app::FileSource>>(std::int64_t project_id, std::string_view path)>
      file_source;
  std::function<DataResult<std::vector<float>>(std::int64_t project_id, std::string_view path, std::uint8_t axis)>
      file_line_scores;
  std::function<DataResult<std::vector<app::OutboundCall>>(std::int64_t project_id, std::string_view path)>
      file_outbound_calls;
  std::function<DataResult<std::optional<std::string>>(std::int64_t project_id, std::string_view path)>
      file_last_author;

  // The selected function's callers and callees (best-scored callers first,
  // callees by their first call site) and its flow graph; none when no
  // symbol has that name. An unset operation counts as a failed query.
  std::function<DataResult<std::vector<app::CallSite>>(std::int64_t project_id, std::string_view qname)>
      callers_for, callees_for;
  std::function<DataResult<std::optional<app::FlowGraph>>(std::int64_t project_id, std::string_view qname)>
      graph_for_symbol;
  // The siblings and git tabs' questions, answered by the desktop's query
  // library. Unset, they answer as an index without similar functions or
  // history.
  std::function<DataResult<std::vector<app::SiblingCluster>>(std::int64_t project_id, std::string_view qualified_name)>
      siblings_for;
  std::function<DataResult<bool>(std::int64_t project_id)> project_has_git_history;
  std::function<DataResult<std::vector<app::CommitRow>>(std::int64_t project_id, std::string_view path,
                                                        std::uint32_t limit)>
      file_recent_commits;
  std::function<DataResult<std::vector<app::ActivityBucket>>(std::int64_t project_id, std::string_view path,
                                                             std::uint32_t days)>
      file_activity;
  std::function<DataResult<std::vector<app::CoChangeFile>>(std::int64_t project_id, std::string_view path,
                                                           std::uint32_t limit)>
      file_co_change;

  // Quick statuses from the index alone: indexed paths are Current.
  std::function<DataResult<FileStatuses>(std::int64_t project_id, const std::vector<std::string>& paths)>
      file_statuses_for_quick;
  // Exact statuses: an indexed file is Current when its bytes hash to the
  // stored content hash, else Stale.
  std::function<DataResult<FileStatuses>(std::int64_t project_id, const std::filesystem::path& root,
                                         const std::vector<std::string>& paths)>
      file_statuses_for;

  // Drops the project from the registry and deletes its rows from the store,
  // waiting while another process holds the store, as an index run does.
  std::function<DataResult<void>(const std::filesystem::path& root)> remove_project;
  // Marks the project opened now, in the registry and the store.
  std::function<DataResult<void>(const std::filesystem::path& root)> touch_project;

  // Keeps one store open for the operations called on this thread while the
  // returned handle lives, instead of one open per operation (an open costs
  // tens of milliseconds). Empty when not set or when the store cannot be
  // opened; the operations then open the store themselves.
  std::function<std::shared_ptr<void>()> session;

  // Every operation on the default store of TAVRO_HOME.
  static DataAccess from_store();
};

}  // namespace tavro::desktop
