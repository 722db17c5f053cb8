/*
 * Lets a Dashboard run without a real store. access() fills a DataAccess with lambdas over one
 * shared FakeData, and a test steers the answers by changing that object's fields.
 * counting_builders() counts tab builds, and open_fixture() fills the fake, makes the dashboard
 * and opens its project, in that order. Index jobs end through the Qt event loop, so a test that
 * starts one calls settle() before it looks at the result.
 */
#pragma once
// An in-memory stand-in for the store behind the data seam, with counters
// of the tab states the dashboard builds, and the offscreen Qt application.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/startup.hpp"
#include "tavro/ui/offscreen_app.hpp"

namespace tavro::desktop::testing {

// The order in SetUp matters: fontconfig reads FONTCONFIG_FILE when it initializes, so the
// variable has to be set before the Qt application starts.
class OffscreenApp : public ::testing::Environment {
 public:
  void SetUp() override {
    use_only_test_fonts();
    ui::ensure_offscreen_app();
    register_fonts();
  }

  // Frames must not depend on the fonts of the machine: besides the
  // embedded ones, only DejaVu Sans (Hebrew, Arabic, symbols) and WenQuanYi
  // Micro Hei (CJK) may stand in for missing glyphs.
  static void use_only_test_fonts() {
    // One folder per user, shared by the test processes (its font cache too).
    const auto dir = std::filesystem::temp_directory_path() / ("tavro-test-fonts-" + std::to_string(::getuid()));
    // Succeeds when the folders already exist, so test processes running side by side can all call
    // it.
    std::filesystem::create_directories(dir / "cache");
    // The process id keeps two processes from writing into the same unfinished file.
    const auto part = dir / ("fonts.conf." + std::to_string(::getpid()));
    std::ofstream conf(part);
    conf << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
         << "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n  <dir>/usr/share/fonts/truetype/wqy</dir>\n"
         << "  <cachedir>" << (dir / "cache").string() << "</cachedir>\n</fontconfig>\n";
    // Closing flushes the buffer; a rename before that could publish a half-written configuration.
    conf.close();
    // A rename within one folder replaces the old file in one step, so another process reads
    // either the old or the new configuration, whole.
    std::filesystem::rename(part, dir / "fonts.conf");
    ::setenv("FONTCONFIG_FILE", (dir / "fonts.conf").c_str(), 1);
  }
};

// Only removed and touched are written under worker_mutex. The other fields have no lock, so
// change them while no worker is using them.
struct FakeData {
  std::map<std::string, std::string> settings;
  // Makes settings, the rebuild check, the summary, the language breakdown and the index status
  // fail. The file tree, outlines, symbols and overview still answer.
  bool store_fails = false;
  std::vector<app::ProjectEntry> projects;
  std::vector<FileRow> files;
  std::map<std::string, SymbolLocation> symbols;  // by object path
  std::map<std::string, std::vector<OutlineRow>> outlines;
  std::map<std::string, std::string> primary;  // file -> symbol
  std::vector<SymbolEntry> symbol_list;
  // The callers and graph tabs' answers, by object path; `calls_fail` makes
  // every one of them fail as a held store does.
  std::map<std::string, std::vector<app::CallSite>> callers, callees;
  std::map<std::string, app::FlowGraph> graphs;
  bool calls_fail = false;
  Summary summary{3, 1, 4, 2};
  OverviewData overview;  // what each project open loads
  std::map<std::string, int> builds;  // "graph", "callers", ...
  // Each successful write as "key=value", in order, so repeated writes of one key stay visible
  // although the map keeps just the last.
  std::vector<std::string> setting_writes;
  // The index queue's seams.
  std::string registry_refuses;  // a root the registry cannot record
  // While unset, the matching call succeeds; once set, this error is returned on each call.
  std::optional<DataError> store_check_error;
  std::optional<DataError> rebuild_error;
  int rebuilds = 0;
  // While this is empty, each request gets an empty FileStatuses.
  std::function<DataResult<FileStatuses>(const std::vector<std::string>&)> scan;  // exact file statuses
  std::vector<std::string> recorded;  // root paths, in order
  // Removals and last-opened marks run on worker threads.
  std::mutex worker_mutex;
  std::vector<std::string> removed, touched;
  // Copies the removed roots under the lock, so the result can be read while workers go on.
  // Touched roots are not part of it.
  std::vector<std::string> worker_log() {
    std::lock_guard lock(worker_mutex);
    return removed;
  }
  // By default a job succeeds at once and reports no events. A test puts its own function here to
  // delay, fail or observe a job.
  std::function<Expected<cli::IndexOutcome, cli::IndexError>(const cli::IndexOptions&, const cli::EventCallback&)> run =
      [](const cli::IndexOptions&, const cli::EventCallback&) -> Expected<cli::IndexOutcome, cli::IndexError> {
    return cli::IndexOutcome{};
  };
};

// Runs the UI thread's event loop until no index job runs or waits, or the
// time is up; whether the queue went idle.
inline bool settle(const std::shared_ptr<Dashboard>& d, std::chrono::seconds limit = std::chrono::seconds(120)) {
  // The steady clock keeps the limit right even if the system time is changed.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Work posted to the UI thread runs only while events are processed, so sleeping alone would
    // leave a finished job unnoticed.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Both are checked because a job can wait while none runs, and the last one can run while none
    // waits.
    if (!d->index_queue.current && d->index_queue.waiting.empty()) {
      // One more pass delivers what the end of the last job may have posted.
      QCoreApplication::processEvents();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The one error that both store_fails and calls_fail lead to.
inline DataError failure() { return DataError::Store{"database is locked", true}; }

// Each lambda shares ownership of the fake and reads it when called, so it outlives the caller's
// pointer, and a field changed after the dashboard was made counts from the next call.
inline DataAccess access(const std::shared_ptr<FakeData>& f) {
  DataAccess d;
  d.get_setting = [f](std::string_view key) -> DataResult<std::optional<std::string>> {
    if (f->store_fails) return unexpected(failure());
    auto it = f->settings.find(std::string(key));
    // A missing key is a success with no value, which callers can tell from the failure above.
    if (it == f->settings.end()) return std::optional<std::string>();
    return std::optional(it->second);
  };
  d.set_setting = [f](std::string_view key, std::string_view value) -> DataResult<void> {
    if (f->store_fails) return unexpected(failure());
    f->settings[std::string(key)] = std::string(value);
    f->setting_writes.push_back(std::string(key) + "=" + std::string(value));
    return {};
  };
  d.rebuild_store_if_needed = [f]() -> DataResult<std::optional<std::vector<app::ProjectEntry>>> {
    if (f->store_fails) return unexpected(failure());
    // No value means that nothing was rebuilt, so there is no new project list to take over.
    return std::optional<std::vector<app::ProjectEntry>>();
  };
  d.load_projects = [f] { return f->projects; };
  d.record_project = [f](const app::ProjectEntry& entry) -> Expected<void, app::AppError> {
    // A refused root returns before the push below, so recorded holds just the roots that were
    // accepted.
    if (entry.root_path == f->registry_refuses) {
      return unexpected(app::AppError{app::AppError::Registry{}});
    }
    f->recorded.push_back(entry.root_path.string());
    return {};
  };
  d.check_store = [f]() -> DataResult<void> {
    if (f->store_check_error) return unexpected(*f->store_check_error);
    return {};
  };
  d.rebuild_store_from_registry = [f]() -> DataResult<std::vector<app::ProjectEntry>> {
    // Counted before the error is looked at, so failed attempts count too.
    ++f->rebuilds;
    if (f->rebuild_error) return unexpected(*f->rebuild_error);
    return f->projects;
  };
  d.file_statuses_for = [f](std::int64_t, const std::filesystem::path&,
                            const std::vector<std::string>& paths) -> DataResult<FileStatuses> {
    // Calling an empty std::function would throw, so the unset case is answered here.
    if (!f->scan) return FileStatuses{};
    return f->scan(paths);
  };
  d.remove_project = [f](const std::filesystem::path& root) -> DataResult<void> {
    std::lock_guard lock(f->worker_mutex);
    f->removed.push_back(root.string());
    return {};
  };
  d.touch_project = [f](const std::filesystem::path& root) -> DataResult<void> {
    std::lock_guard lock(f->worker_mutex);
    f->touched.push_back(root.string());
    return {};
  };
  d.index_project = [f](const cli::IndexOptions& options, const cli::EventCallback& on_event) {
    // Looks up run at each call, so a test can swap it between two jobs.
    return f->run(options, on_event);
  };
  d.summary = [f](std::int64_t) -> DataResult<Summary> {
    if (f->store_fails) return unexpected(failure());
    return f->summary;
  };
  d.language_breakdown = [f](std::int64_t) -> DataResult<std::vector<LanguageSlice>> {
    if (f->store_fails) return unexpected(failure());
    return std::vector<LanguageSlice>{{"go", 3}};
  };
  d.project_index_status = [f](std::int64_t) -> DataResult<std::optional<store::ProjectIndexStatus>> {
    if (f->store_fails) return unexpected(failure());
    store::ProjectIndexStatus s;
    s.index_state = "ready";
    s.last_indexed_at = 1;
    return std::optional(s);
  };
  d.overview_data = [f](std::int64_t, std::uint32_t) -> DataResult<OverviewData> { return f->overview; };
  d.file_tree = [f](std::int64_t) -> DataResult<std::vector<FileRow>> { return f->files; };
  d.resolve_symbol = [f](std::int64_t, std::string_view name) -> DataResult<std::optional<SymbolLocation>> {
    auto it = f->symbols.find(std::string(name));
    if (it == f->symbols.end()) return std::optional<SymbolLocation>();
    return std::optional(it->second);
  };
  d.file_outline = [f](std::int64_t, std::string_view path) -> DataResult<std::vector<OutlineRow>> {
    // An unknown path yields an empty outline and not an error; operator[] also adds that path to
    // the map.
    return f->outlines[std::string(path)];
  };
  d.primary_symbol_for_file = [f](std::int64_t, std::string_view path) -> DataResult<std::optional<std::string>> {
    auto it = f->primary.find(std::string(path));
    if (it == f->primary.end()) return std::optional<std::string>();
    return std::optional(it->second);
  };
  d.project_symbols = [f](std::int64_t) -> DataResult<std::vector<SymbolEntry>> { return f->symbol_list; };
  // The pointer to member picks the map, so callers and callees share one lookup; the map's
  // content is still read at call time.
  auto sites = [f](std::map<std::string, std::vector<app::CallSite>> FakeData::*which) {
    return [f, which](std::int64_t, std::string_view name) -> DataResult<std::vector<app::CallSite>> {
      if (f->calls_fail) return unexpected(failure());
      auto it = ((*f).*which).find(std::string(name));
      // A symbol without an entry has no call sites, which is a success.
      if (it == ((*f).*which).end()) return std::vector<app::CallSite>{};
      return it->second;
    };
  };
  d.callers_for = sites(&FakeData::callers);
  d.callees_for = sites(&FakeData::callees);
  d.graph_for_symbol = [f](std::int64_t, std::string_view name) -> DataResult<std::optional<app::FlowGraph>> {
    if (f->calls_fail) return unexpected(failure());
    auto it = f->graphs.find(std::string(name));
    if (it == f->graphs.end()) return std::optional<app::FlowGraph>();
    return std::optional(it->second);
  };
  return d;
}

// Starts from the default builders and replaces five. Graph and callers count and then build for
// real from the fake's data; code, siblings and git return fixed states without asking it.
inline TabBuilders counting_builders(const std::shared_ptr<FakeData>& f) {
  TabBuilders b = TabBuilders::defaults();
  b.code = [f](const DataAccess&, std::int64_t, const std::string& path, std::uint8_t axis,
               const std::filesystem::path&) {
    ++f->builds["code"];
    CodeTabState s;
    s.relative_path = path;
    s.axis = axis;
    code_tab::FilePreview preview;
    preview.path = "/src/shop/" + path;
    preview.text = std::make_shared<const std::string>("line0\nline1\nline2\nline3\nline4\n");
    preview.line_starts = {0, 6, 12, 18, 24, 30};
    preview.kind = code_tab::FileKind::Text;
    s.preview = std::make_shared<const code_tab::FilePreview>(preview);
    return s;
  };
  b.graph = [f](const DataAccess& data, std::int64_t id, const std::string& symbol, bool auto_selected) {
    ++f->builds["graph"];
    return graph_tab::build_state_for(data, id, symbol, auto_selected);
  };
  b.callers = [f](const DataAccess& data, std::int64_t id, const std::string& symbol) {
    ++f->builds["callers"];
    return callers_tab::build_state_for(data, id, symbol);
  };
  b.siblings = [f](const DataAccess&, std::int64_t, const std::string& symbol) {
    ++f->builds["siblings"];
    SiblingsTabState s;
    s.symbol = symbol;
    // An empty list and not a null pointer, so the state reads as loaded with no siblings found.
    s.clusters = std::make_shared<const std::vector<app::SiblingCluster>>();
    return s;
  };
  b.git = [f](const DataAccess&, std::int64_t, const std::string&) {
    ++f->builds["git"];
    GitTabState s;
    s.loaded = true;
    return s;
  };
  return b;
}

// A dashboard over the fake with one loaded project open on its overview.
inline std::shared_ptr<Dashboard> open_fixture(const std::shared_ptr<FakeData>& f) {
  f->projects = {{"shop", "/src/shop", 1, 0}};
  // The fake must be filled before open_project() below, which loads from it.
  f->files = {{"src/a.go", "go"}, {"src/b.go", "go"}, {"README.md", ""}};
  // shop.A and shop.A2 share a file. shop.Gone resolves to src/gone.go, which is not among the
  // files above, for tests of a symbol whose file has left the tree.
  f->symbols = {{"shop.A", {"src/a.go", "shop.A"}},
                {"shop.A2", {"src/a.go", "shop.A2"}},
                {"shop.B", {"src/b.go", "shop.B"}},
                {"shop.Gone", {"src/gone.go", "shop.Gone"}}};
  // The offsets fit the text of the fake code tab: 6 is the start of line1, 12 of line2 and 0 of
  // line0. The struct comes last although it starts first, so the rows are not in byte order.
  f->outlines["src/a.go"] = {
      {.start_byte = 6, .object_path = "shop.A", .display_name = "A", .kind = "function"},
      {.start_byte = 12, .object_path = "shop.A2", .display_name = "A2", .kind = "function"},
      {.start_byte = 0, .object_path = "shop.T", .display_name = "T", .kind = "struct"}};
  auto d = Dashboard::with_persisted_theme(access(f), counting_builders(f));
  d->open_project(f->projects[0]);
  // Drops the builds that opening caused, so a test counts from zero.
  f->builds.clear();
  return d;
}

}  // namespace tavro::desktop::testing
