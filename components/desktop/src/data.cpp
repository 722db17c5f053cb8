/*
 * Gives the desktop its functions for reading and changing the project store and the project
 * registry, gathered in the DataAccess that from_store returns. A call goes one of three ways: SQL
 * run here through with_store, a method of the store wrapped by on_store, or an operation of the
 * query library wrapped by in_turn. Store opens made here wait for a process-wide mutex held by a
 * StoreTurn, while a session keeps one store open for its thread and with_store reuses it. Rows
 * are copied out before the store closes, stored paths are made relative to the project root, and
 * failures are turned into DataError.
 */
#include "tavro/desktop/data.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <set>
#include <system_error>
#include <thread>
#include <type_traits>

#include "tavro/base/sha256.hpp"
#include "tavro/cli/index_command.hpp"

namespace tavro::desktop {
namespace fs = std::filesystem;

namespace {

// The newest branch row of a project stands for its current branch.
constexpr const char* kCurrentBranch =
    "(SELECT max(id) FROM branches WHERE project_id = $1)";

// One query per count, so that a count whose query fails reads 0 alone.
constexpr const char* kSummaryCounts[] = {
    "SELECT count(*) FROM files WHERE project_id = $1",
    "SELECT count(*) FROM packages WHERE project_id = $1",
    "SELECT count(*) FROM symbols WHERE project_id = $1",
    "SELECT count(*) FROM calls_resolved WHERE project_id = $1",
};

// Files without a language are left out, so the slices can add up to less than the file count of
// the summary. The second sort key keeps languages with equal counts in a fixed order.
constexpr const char* kLanguageBreakdown =
    "SELECT language, count(*) AS n FROM files WHERE project_id = $1 AND language IS NOT NULL "
    "GROUP BY language ORDER BY n DESC, language";

// The order is that of the stored path. file_tree makes paths relative afterwards and does not
// sort again.
constexpr const char* kFileTree =
    "SELECT path, coalesce(language, '') FROM files WHERE project_id = $1 ORDER BY path";

// Builds a symbol query from two pieces of SQL that are pasted in as they stand, so each needs its
// leading space and the condition must begin with AND. $1 is the project id, also inside
// kCurrentBranch. Because of the left join, a symbol with no row on the current branch is still
// returned, with an empty path. Callers read the columns by position, so a new column belongs at
// the end.
std::string symbols_on_branch(const std::string& where, const std::string& order) {
  return std::string("SELECT s.object_path, coalesce(s.display_name, s.name), s.kind, coalesce(bs.rel_path, ''), "
                     "bs.start_byte, coalesce(s.doc, ''), coalesce(s.signature_structured, ''), s.id "
                     "FROM symbols s LEFT JOIN branch_symbols bs ON bs.symbol_id = s.id AND bs.branch_id = ") +
         kCurrentBranch + " WHERE s.project_id = $1" + where + order;
}

// Capped at the 5000 lowest ids. A larger project gets a partial list with no sign that it was
// cut.
const std::string kProjectSymbols = symbols_on_branch("", " ORDER BY s.id LIMIT 5000");
// The test on rel_path undoes the left join: a symbol that is not on the current branch yields no
// row. When several symbols share an object path, the one with the lowest id wins.
const std::string kResolveSymbol =
    symbols_on_branch(" AND s.object_path = $2 AND bs.rel_path IS NOT NULL", " ORDER BY s.id LIMIT 1");

// Busy is decided by the index command's own classifier, so the desktop and an index run agree on
// it. The flag matters: it separates an error worth retrying from one that leads to a rebuild of
// the store.
DataError store_error(const store::StoreError& e) {
  DataError::Store out{e.display(), false};
  out.busy = cli::classify_store_error(e).is<cli::IndexError::IndexBusy>();
  return out;
}

DataError query_error(std::string text) { return DataError::Query{std::move(text)}; }

// Stores opened by this process take turns. A second open of the file in
// one process fails as busy, so without turns a worker's short open (a file
// scan, the last-opened mark, a removal) would make a settings write or a
// tile load on the UI thread fail. Index runs open the store themselves and
// are not part of this.
thread_local int t_turns = 0;

// A function-local static is built on first use, and C++ makes that first use well defined even
// when two threads arrive together.
std::mutex& turn_mutex() {
  static std::mutex m;
  return m;
}

// A turn that may be nested on one thread. The outermost one locks the mutex and the inner ones
// just count, so a function that takes a turn can call another that does too, as
// rebuild_store_if_needed does with rebuild_from_registry. Turns must end on the thread that began
// them, the inner before the outer, because the count is per thread and the lock belongs to the
// outermost object.
class StoreTurn {
 public:
  StoreTurn() {
    // With the count at 0 the mutex is locked and the count becomes 1; a nested turn sees 1,
    // leaves lock_ empty and makes it 2. Locking again here would deadlock, as std::mutex is not
    // recursive.
    if (t_turns++ == 0) lock_ = std::unique_lock<std::mutex>(turn_mutex());
  }
  // The count drops first; the mutex is released right after, when lock_ is destroyed.
  ~StoreTurn() { --t_turns; }
  StoreTurn(const StoreTurn&) = delete;
  StoreTurn& operator=(const StoreTurn&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
};

// Takes no turn itself, so the caller must already hold a StoreTurn and keep it until the returned
// store is gone.
DataResult<store::Store> open_store() {
  auto s = store::Store::open_default();
  if (!s) return unexpected(store_error(s.error()));
  return std::move(*s);
}

// A held cell: its value as the engine prints it, and an integer column's
// number.
struct Cell {
  // A null cell keeps the defaults, an empty text and 0, so code that must tell null from an empty
  // string has to look at this flag.
  bool null = true;
  std::string text;
  std::int64_t integer = 0;
};
using Rows = std::vector<std::vector<Cell>>;

// Copies the whole result into memory, so the rows stay valid after the store is closed. A failed
// query gives a Query error, and rows read before the failure are dropped.
DataResult<Rows> run(store::Store& s, const std::string& sql, const store::Params& params) {
  Rows rows;
  auto read = s.session().each_row(sql, params, [&](const store::Cells& cells) {
    std::vector<Cell> row;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      Cell cell;
      cell.null = cells.is_null(c);
      if (!cell.null) {
        // Text is taken byte for byte; other types go through the engine's own formatting.
        cell.text = cells.is_text(c) ? std::string(cells.bytes_view(c)) : cells.display(c);
        // Columns of other types leave integer at 0, so a numeric reader must select an integer
        // column such as count(*).
        if (cells.type(c) == store::ColumnType::Integer) cell.integer = cells.int64(c);
      }
      row.push_back(std::move(cell));
    }
    rows.push_back(std::move(row));
    return true;
  });
  if (!read) return unexpected(query_error(read.error().detail()));
  return rows;
}

// The store of the session open on this thread, if any.
thread_local store::Store* t_session = nullptr;

// Runs f on this thread's session if there is one, since a second open in the process would fail
// as busy, and otherwise on a store opened for this call. T cannot be deduced and must be named by
// the caller. f must not keep the store or anything that points into it, because the store may
// close as soon as f returns.
template <class T, class F>
DataResult<T> with_store(F&& f) {
  if (t_session) return f(*t_session);
  // Declared before the store, so it is destroyed after it: the next thread gets its turn once
  // this store has closed.
  StoreTurn turn;
  auto s = open_store();
  if (!s) return unexpected(s.error());
  return f(*s);
}

std::string text_of(const Cell& v) { return v.null ? std::string() : v.text; }

constexpr const char* kProjectRoot = "SELECT root_path FROM projects WHERE id = $1";

// Paths are stored relative to the project root or absolute below it; the
// desktop works with the relative form.
struct RootPaths {
  // Empty when the project is unknown or its lookup failed; relative() then returns paths as
  // stored.
  fs::path root;

  std::string relative(const std::string& stored) const {
    const fs::path p(stored);
    if (!p.is_absolute() || root.empty()) return stored;
    const fs::path rel = p.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") return stored;
    // Forward slashes on each platform, so the result can serve as a map key.
    return rel.generic_string();
  }
};

// A failed lookup is not reported. It costs the caller the relative form of absolute paths, not
// the whole answer.
RootPaths root_paths(store::Store& s, std::int64_t id) {
  auto rows = run(s, kProjectRoot, {id});
  if (!rows || rows->empty()) return {};
  return {fs::path(text_of(rows->front()[0]))};
}

// Reads columns 0 to 3 of symbols_on_branch by position.
SymbolEntry symbol_entry(const std::vector<Cell>& r, const RootPaths& paths) {
  return {.object_path = text_of(r[0]), .display_name = text_of(r[1]), .kind = text_of(r[2]),
          .relative_path = paths.relative(text_of(r[3]))};
}

// A lookup that fails counts as missing too, which makes the caller register the entries again
// rather than skip them.
bool registry_root_missing(store::Store& s, const std::vector<app::ProjectEntry>& entries) {
  for (const auto& e : entries) {
    auto id = s.project_id_for(e.root_path);
    if (!id || !*id) return true;
  }
  return false;
}

// Replaces the store by a new one that knows just the registered projects. Whatever else the old
// store held, such as settings and indexed files, is gone afterwards. The registry is read before
// the deletion, and the entries come back with the ids of the new store, so ids kept from before
// must be dropped.
DataResult<std::vector<app::ProjectEntry>> rebuild_from_registry() {
  auto path = store::Store::default_path();
  if (!path) return unexpected(store_error(path.error()));
  std::vector<app::ProjectEntry> entries = app::load_project_registry();
  std::error_code ec;
  // Taken before the files are removed, so no other thread that takes turns has the store open
  // while they go.
  StoreTurn turn;
  // The .wal and .tmp files go too, so that the new store does not meet leftovers of the old one.
  // The error code overload keeps a failed removal from throwing.
  for (const char* suffix : {"", ".wal", ".tmp"}) fs::remove(fs::path(path->string() + suffix), ec);
  auto s = open_store();
  if (!s) return unexpected(s.error());
  for (auto& e : entries) {
    auto id = s->ensure_project(e.name, e.root_path);
    if (!id) return unexpected(store_error(id.error()));
    e.id = *id;
  }
  return entries;
}

constexpr const char* kIndexedFiles =
    "SELECT path, coalesce(content_hash, '') FROM files WHERE project_id = $1";

// Every indexed file of the project by its relative path, with its stored hash.
DataResult<std::map<std::string, std::string>> indexed_hashes(std::int64_t id) {
  // Rows whose paths become the same relative path share one entry, and the row read last sets its
  // hash. A file stored without a hash gets an empty string.
  return with_store<std::map<std::string, std::string>>(
      [&](store::Store& s) -> DataResult<std::map<std::string, std::string>> {
        auto rows = run(s, kIndexedFiles, {id});
        if (!rows) return unexpected(rows.error());
        const RootPaths paths = root_paths(s, id);
        std::map<std::string, std::string> out;
        for (const auto& r : *rows) out[paths.relative(text_of(r[0]))] = text_of(r[1]);
        return out;
      });
}

// A removal waits for a store held by another process as an index run's start
// does, retrying this often for at most this long.
constexpr auto kBusyRetry = std::chrono::milliseconds(200);
// At 200 ms a wait this allows at most about 150 retries, fewer by the time the opens themselves
// take.
constexpr auto kBusyGiveUp = std::chrono::seconds(30);

// Takes the project out of the registry first and then deletes it from the store. If the store
// part fails, the registry entry is already gone, so a later rebuild does not bring the project
// back. The call can block its thread for about 30 seconds.
DataResult<void> remove_project_waiting(const fs::path& root) {
  auto written = app::update_project_registry([&](std::vector<app::ProjectEntry>& entries) {
    const auto before = entries.size();
    std::erase_if(entries, [&](const app::ProjectEntry& e) { return app::same_root(e.root_path, root); });
    // Tells the registry update whether an entry was erased.
    return entries.size() != before;
  });
  if (!written) return unexpected(DataError{DataError::Registry{written.error().display()}});
  const auto give_up = std::chrono::steady_clock::now() + kBusyGiveUp;
  for (;;) {
    StoreTurn turn;
    auto s = open_store();
    if (s) {
      auto id = s->project_id_for(root);
      if (!id) return unexpected(store_error(id.error()));
      // A project the store does not know counts as removed, so repeating the call succeeds.
      if (!*id) return {};
      auto deleted = s->delete_project(**id);
      if (!deleted) return unexpected(store_error(deleted.error()));
      return {};
    }
    // Just a busy store is worth waiting for; other errors are returned at once. The deadline is
    // checked after the open, so there is at least one attempt, and on giving up the caller gets
    // the busy error itself.
    if (!s.error().busy() || std::chrono::steady_clock::now() >= give_up) return unexpected(s.error());
    std::this_thread::sleep_for(kBusyRetry);
  }
}

}  // namespace

std::string DataError::Store::display() const { return "store: " + message; }
std::string DataError::Registry::display() const { return "project registry: " + message; }
std::string DataError::Query::display() const { return "query: " + message; }
std::string DataError::SymbolNotFound::display() const { return "symbol not found: " + name; }

// False for the kinds that do not come from opening or using the store.
bool DataError::busy() const {
  const auto* store = get<Store>();
  return store && store->busy;
}

// The last line takes whatever is left to be SymbolNotFound and dereferences it unchecked, so a
// new kind of AppError needs its own branch above it.
DataError DataError::from_app(const app::AppError& error) {
  if (const auto* e = error.get<app::AppError::Registry>()) return Registry{e->error.display()};
  if (const auto* e = error.get<app::AppError::Store>()) return store_error(e->error);
  if (const auto* e = error.get<app::AppError::Query>()) return query_error(e->message);
  return SymbolNotFound{error.get<app::AppError::SymbolNotFound>()->name};
}

namespace {

// The query library's answer with its error in the desktop's form.
template <class T>
DataResult<T> from_app(app::AppResult<T> result) {
  if (!result) return unexpected(DataError::from_app(result.error()));
  // A void result holds no value to move out, so success is an empty result.
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*result);
}

// An operation of the query library as a data operation. Each call takes its
// turn with this process's other store opens (file scans, the last-opened
// mark), which would otherwise make it fail as busy.
template <class Query>
auto in_turn(Query query) {
  // The query is captured by copy, so the returned function can outlive this call. The turn covers
  // the query and the conversion of its error.
  return [query](const auto&... args) {
    StoreTurn turn;
    return from_app(query(args...));
  };
}

// The same with the answer converted to the desktop's rows.
template <class Query, class Convert>
auto in_turn(Query query, Convert convert) {
  return [query, convert](const auto&... args) {
    // The inner call has ended its turn by the time convert runs, so convert must work from the
    // answer alone and not from the store.
    auto answer = in_turn(query)(args...);
    using Out = DataResult<decltype(convert(std::move(*answer)))>;
    if (!answer) return Out(unexpected(std::move(answer).error()));
    return Out(convert(std::move(*answer)));
  };
}

// A store operation as a data operation, on this thread's session or a store
// opened for the call.
template <class Method>
auto on_store(Method method) {
  // The value type is read from the method's own result type, so one wrapper serves both getters
  // and setters that return nothing.
  return [method](const auto&... args) {
    using T = typename std::invoke_result_t<Method, store::Store&, decltype(args)...>::value_type;
    return with_store<T>([&](store::Store& s) -> DataResult<T> {
      auto v = std::invoke(method, s, args...);
      if (!v) return unexpected(store_error(v.error()));
      if constexpr (std::is_void_v<T>) return {};
      else return std::move(*v);
    });
  };
}

// The rows are taken by value so that their strings can be moved rather than copied.
std::vector<OutlineRow> outline_rows(std::vector<app::OutlineRow> rows) {
  std::vector<OutlineRow> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    OutlineRow row{.score = r.combined_score, .object_path = std::move(r.object_path),
                   .display_name = std::move(r.display_name), .kind = std::move(r.kind), .doc = std::move(r.doc),
                   .signature = std::move(r.signature)};
    // A missing or negative offset leaves start_byte at its default. Cast without the test, -1
    // would become 18446744073709551615.
    if (r.start_byte && *r.start_byte >= 0) row.start_byte = static_cast<std::uint64_t>(*r.start_byte);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Opens nothing by itself: the functions it stores open the store when they are called.
DataAccess DataAccess::from_store() {
  DataAccess d;
  d.get_setting = on_store(&store::Store::get_setting);
  d.set_setting = on_store(&store::Store::set_setting);
  // Answers with no list when nothing had to be done, and otherwise with the registry entries
  // under their current ids, which the caller should use from then on.
  d.rebuild_store_if_needed = []() -> DataResult<std::optional<std::vector<app::ProjectEntry>>> {
    const std::vector<app::ProjectEntry> entries = app::load_project_registry();
    auto path = store::Store::default_path();
    if (!path) return unexpected(store_error(path.error()));
    std::error_code ec;
    // Read before the open, so that a file the open creates is not taken for a store that was
    // already there.
    const bool existed = fs::exists(*path, ec);
    // The entries an opened store lacks, registered again.
    auto restore_missing = [&](store::Store& s) -> DataResult<std::optional<std::vector<app::ProjectEntry>>> {
      auto projects = s.count("projects");
      // A failed count is not treated as empty; the decision then rests on whether each registered
      // root is found.
      const bool empty = projects && *projects == 0;
      // Nothing is restored if the file existed, holds projects and knows each registered root. If
      // one of three roots is missing, all three are registered again, and the answer holds all
      // three.
      if (existed && !empty && !registry_root_missing(s, entries)) return std::optional<std::vector<app::ProjectEntry>>();
      if (entries.empty()) return std::optional<std::vector<app::ProjectEntry>>();
      std::vector<app::ProjectEntry> restored = entries;
      for (auto& e : restored) {
        auto id = s.ensure_project(e.name, e.root_path);
        if (!id) return unexpected(store_error(id.error()));
        e.id = *id;
      }
      return std::optional(restored);
    };
    if (t_session) return restore_missing(*t_session);
    StoreTurn turn;
    auto s = store::Store::open_default();
    if (!s) {
      DataError e = store_error(s.error());
      // Busy means that someone else has the store open, not that it is damaged, so its file must
      // not be deleted. Other failures to open lead to the rebuild, which does delete it.
      if (e.busy()) return unexpected(e);
      auto rebuilt = rebuild_from_registry();
      if (!rebuilt) return unexpected(rebuilt.error());
      return std::optional(*rebuilt);
    }
    return restore_missing(*s);
  };
  // The registry decides which projects are listed. The store just supplies ids, so the list is
  // returned even if the store cannot be opened, with the ids as the registry gave them.
  d.load_projects = [] {
    std::vector<app::ProjectEntry> entries = app::load_project_registry();
    auto register_all = [&](store::Store& s) {
      for (auto& e : entries)
        if (auto id = s.ensure_project(e.name, e.root_path)) e.id = *id;
    };
    if (t_session) {
      register_all(*t_session);
      return entries;
    }
    StoreTurn turn;
    if (auto s = store::Store::open_default()) register_all(*s);
    return entries;
  };
  d.record_project = app::record_project;
  // Opens the store and closes it again at once. A session on this thread already proves that it
  // opens.
  d.check_store = []() -> DataResult<void> {
    if (t_session) return {};
    StoreTurn turn;
    auto s = open_store();
    if (!s) return unexpected(s.error());
    return {};
  };
  d.rebuild_store_from_registry = [] { return rebuild_from_registry(); };
  d.remove_project = [](const fs::path& root) { return remove_project_waiting(root); };
  d.touch_project = in_turn(app::touch_project);
  d.index_project = [](const cli::IndexOptions& options, const cli::EventCallback& on_event) {
    return cli::run_index_with_events(options, on_event);
  };
  // Judges by presence in the index without reading the files, so it never answers Stale and
  // changed files still read Current.
  d.file_statuses_for_quick = [](std::int64_t id, const std::vector<std::string>& paths) -> DataResult<FileStatuses> {
    auto indexed = indexed_hashes(id);
    if (!indexed) return unexpected(indexed.error());
    FileStatuses out;
    for (const auto& p : paths) out[p] = indexed->count(p) ? FileStatus::Current : FileStatus::NotIndexed;
    return out;
  };
  // Reads and hashes the content of each indexed file, so the cost grows with the file sizes. The
  // paths must be relative to root with forward slashes, the form in which indexed_hashes keeps
  // its keys.
  d.file_statuses_for = [](std::int64_t id, const fs::path& root,
                           const std::vector<std::string>& paths) -> DataResult<FileStatuses> {
    auto indexed = indexed_hashes(id);
    if (!indexed) return unexpected(indexed.error());
    FileStatuses out;
    for (const auto& p : paths) {
      auto it = indexed->find(p);
      if (it == indexed->end()) {
        out[p] = FileStatus::NotIndexed;
        continue;
      }
      std::ifstream in(root / p, std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      // A file that is gone or cannot be opened is Stale, and so is one stored without a hash,
      // since there is nothing to compare with.
      const bool same = in.is_open() && !it->second.empty() && sha256::hex_digest(bytes.str()) == it->second;
      out[p] = same ? FileStatus::Current : FileStatus::Stale;
    }
    return out;
  };
  // Keeps one store open for a series of calls on this thread until the returned handle is
  // released. Other threads that want a turn wait all that time, so it should be short. A null
  // handle is no error: either an outer session is already open and stays in charge, or the open
  // failed and calls open the store for themselves.
  d.session = []() -> std::shared_ptr<void> {
    if (t_session) return nullptr;
    // The turn lasts as long as the session; both end on this thread.
    auto turn = std::make_shared<StoreTurn>();
    auto s = store::Store::open_default();
    if (!s) return nullptr;
    auto held = std::make_shared<store::Store>(std::move(*s));
    t_session = held.get();
    // The order matters. The pointer is cleared before the store it points to goes, and the store
    // closes before the turn ends; otherwise a waiting thread could try to open it too early and
    // fail as busy.
    return std::shared_ptr<void>(held.get(), [held, turn](void*) mutable {
      t_session = nullptr;
      held.reset();
      turn.reset();
    });
  };
  d.summary = [](std::int64_t id) {
    return with_store<Summary>([&](store::Store& s) -> DataResult<Summary> {
      // A count whose query fails stays 0 and the summary still succeeds; just a failed open is
      // returned as an error.
      std::uint64_t counts[4] = {};
      for (std::size_t i = 0; i < 4; ++i) {
        auto rows = run(s, kSummaryCounts[i], {id});
        if (rows && !rows->empty() && !rows->front()[0].null)
          counts[i] = static_cast<std::uint64_t>(rows->front()[0].integer);
      }
      // Filled by position, so the order of kSummaryCounts must match the fields of Summary.
      const Summary out{counts[0], counts[1], counts[2], counts[3]};
      return out;
    });
  };
  d.language_breakdown = [](std::int64_t id) {
    return with_store<std::vector<LanguageSlice>>([&](store::Store& s) -> DataResult<std::vector<LanguageSlice>> {
      auto rows = run(s, kLanguageBreakdown, {id});
      if (!rows) return unexpected(rows.error());
      std::vector<LanguageSlice> out;
      for (const auto& r : *rows) out.push_back({text_of(r[0]), static_cast<std::uint64_t>(r[1].integer)});
      return out;
    });
  };
  d.project_index_status = on_store(&store::Store::project_index_status);
  d.overview_data = in_turn(app::overview_data);
  d.file_tree = [](std::int64_t id) {
    return with_store<std::vector<FileRow>>([&](store::Store& s) -> DataResult<std::vector<FileRow>> {
      auto rows = run(s, kFileTree, {id});
      if (!rows) return unexpected(rows.error());
      std::vector<FileRow> out;
      // Looked up once per call rather than once per row.
      const RootPaths paths = root_paths(s, id);
      for (const auto& r : *rows) out.push_back({paths.relative(text_of(r[0])), text_of(r[1])});
      return out;
    });
  };
  // A symbol that is not found is a successful empty answer, not a SymbolNotFound error.
  d.resolve_symbol = [](std::int64_t id, std::string_view object_path) {
    return with_store<std::optional<SymbolLocation>>(
        [&](store::Store& s) -> DataResult<std::optional<SymbolLocation>> {
          auto rows = run(s, kResolveSymbol, {id, std::string(object_path)});
          if (!rows) return unexpected(rows.error());
          if (rows->empty()) return std::optional<SymbolLocation>();
          const RootPaths paths = root_paths(s, id);
          return std::optional(SymbolLocation{paths.relative(text_of(rows->front()[3])), text_of(rows->front()[0])});
        });
  };
  // Neither is asked inside a session (only settings and tiles are), so the
  // query library's own open of the store meets no second one on this thread.
  d.file_outline = in_turn(app::file_outline, outline_rows);
  d.primary_symbol_for_file = in_turn(app::primary_symbol_for_file);
  d.project_symbols = [](std::int64_t id) {
    return with_store<std::vector<SymbolEntry>>([&](store::Store& s) -> DataResult<std::vector<SymbolEntry>> {
      auto rows = run(s, kProjectSymbols, {id});
      if (!rows) return unexpected(rows.error());
      // A symbol off the current branch has an empty stored path, which relative() passes through,
      // so it is listed with an empty relative_path.
      const RootPaths paths = root_paths(s, id);
      std::vector<SymbolEntry> out;
      for (const auto& r : *rows) out.push_back(symbol_entry(r, paths));
      return out;
    });
  };
  d.file_source = in_turn(app::file_source);
  d.file_line_scores = in_turn(app::file_line_scores);
  d.file_outbound_calls = in_turn(app::file_outbound_calls);
  d.file_last_author = in_turn(app::file_last_author);
  d.callers_for = in_turn(app::callers_for);
  d.callees_for = in_turn(app::callees_for);
  d.graph_for_symbol = in_turn(app::graph_for_symbol);
  d.siblings_for = in_turn(app::siblings_for);
  d.project_has_git_history = in_turn(app::project_has_git_history);
  d.file_recent_commits = in_turn(app::file_recent_commits);
  d.file_activity = in_turn(app::file_activity);
  d.file_co_change = in_turn(app::file_co_change);
  return d;
}

}  // namespace tavro::desktop
