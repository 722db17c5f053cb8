// Desktop frame timings, offscreen.
//
//   tavro-bench-desktop [RUNS] [views]
//
// 1. Start-up: a child process (this program again) goes from exec to the
//    first painted frame of the dashboard window on a fresh data folder with
//    five projects indexed by the real `tavro index`.
// 2. Keys: typing, arrows and Escape in the palette over 3,643 files and
//    5,000 symbols, each key followed by a whole 1500x930 frame (build,
//    layout, paint).
// 3. A 1500x930 frame holding a 5,000-row list, beside a QListView of 5,000
//    uniform items painted into an image of the same size.
// 4. The project sidebar scrolled over 50,000 files in 2,000 folders up to
//    8 deep (5,000 indexed, the rest walked), beside a QTreeView of the same
//    rows; the code view of a 10,000-line file scrolled and Control-zoomed,
//    beside a QPlainTextEdit holding it; opening that file (state and first
//    frame). Each frame is timed from the event to the painted image.
// 5. The flow canvas of a function with 2,000 calls, jumped to spread
//    offsets and scrolled by the wheel, with a hover card open; beside it
//    the same frames with every box of the chain built.
// 6. `tavro-bench-desktop RUNS git REPO`: REPO indexed by `tavro index`, the
//    Git tab of its busiest file opened (state and first frame) and scrolled.
// 7. "overview-chart": the project overview of the Go standard library (indexed
//    with the real `tavro index`) with a lineage of 100,000 commits seeded
//    over its functions: hovering the threshold chart and dragging the
//    threshold, each move timed from the event to the painted frame.
// 8. "overview": the project overview of the Go standard library (indexed
//    with enrichment) with a 100,000-commit history seeded: each sort click
//    and filter keystroke to the painted frame, beside a
//    QSortFilterProxyModel over the same rows sorting and filtering a
//    QTableView. With TAVRO_HOME set, that data folder is used and kept (a
//    re-run indexes and seeds nothing anew).
#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QHeaderView>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QStandardItemModel>
#include <QTreeView>
#include <QStringListModel>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "tavro/desktop/git_tab.hpp"
#include "tavro/desktop/overview.hpp"
#include "tavro/desktop/startup.hpp"
#include "tavro/store/db.hpp"
#include "tavro/desktop/view.hpp"
#include "tavro/ui/frame.hpp"
#include "tavro/ui/offscreen_app.hpp"

// Times whole desktop frames without a screen: a case changes some dashboard state, renders the
// element tree, lays it out and paints it into an image, and stores the milliseconds that took.
// Data comes either from canned answers (palette_data, with single calls replaced per case) or
// from a real store filled by running the command-line program first. Samples are reduced by stats
// and printed as one result line per case, often beside a plain Qt widget doing similar work. main
// picks the cases from its arguments, and the same program also serves as the child process of the
// start-up case, told apart by an environment variable. The data folder and key must be in the
// environment before a store is opened or the indexer runs, and the Qt application must exist
// before fonts are registered.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavro;

// Milliseconds on the monotonic clock, which all processes of one machine share. The start-up case
// relies on that: the child subtracts a reading taken by its parent. Setting the wall clock during
// a run does not disturb it.
double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// This thread's processor time, which other processes' load does not inflate.
double cpu_ms() {
  // Only the calling thread is counted, so time spent waiting or in other threads is left out and
  // the figure can be lower than the now_ms difference over the same span.
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Figures in milliseconds over one set of samples; stats fills all four.
struct Stats {
  double p50, p90, p99 = 0, max = 0;
};
// Takes the samples by value, so sorting leaves the caller's vector in its order. There must be at
// least one sample, since the figures are picked by index. With 200 samples they are entries 100,
// 180 and 198 of the sorted list and the last one; with 20 they are 10, 18 and 19, so p99 and the
// maximum are then the same sample.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)], v[std::min(v.size() - 1, v.size() * 99 / 100)],
          v.back()};
}

// Runs in the spawned process; started is the parent's now_ms reading from before the spawn. It
// prints five numbers on one line in the order run_startup_child reads them. The four stages share
// their end points, so they add up to the total apart from rounding.
int startup_child(double started) {
  const double entered = now_ms();
  desktop::init_logging();
  // QApplication keeps references to argc and argv, so they are locals declared before it and
  // outlive it.
  int argc = 1;
  char name[] = "tavro-bench-desktop";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  desktop::register_fonts();
  const double ui_ready = now_ms();
  // The window reads the real store, through the data folder and key that the child inherited in
  // its environment.
  auto window = desktop::open_dashboard_window(desktop::window_bounds(), desktop::DataAccess::from_store(),
                                               desktop::TabBuilders::defaults());
  const double constructed = now_ms();
  (void)window.host->grab_frame();
  const double painted = now_ms();
  // Total, then the stages: exec to main, logging and Qt, dashboard, first frame.
  std::printf("%.3f %.3f %.3f %.3f %.3f\n", painted - started, entered - started, ui_ready - entered,
              constructed - ui_ready, painted - constructed);
  // Draining the log comes after the last clock reading, so it does not count towards start-up.
  desktop::drain_log();
  return 0;
}

// Starts this program again as a child, waits for it and returns its total in milliseconds, or -1
// when the spawn fails or the child printed nothing. The stages go to stderr, which keeps stdout
// for the result lines.
double run_startup_child(const std::string& self) {
  // Read before anything is prepared, so copying the environment and setting up the spawn count
  // towards the "to main" stage.
  const std::string started = std::to_string(now_ms());
  std::vector<std::string> env;
  // The whole environment is passed on, because the child needs the TAVRO_HOME and TAVRO_DB_KEY
  // set by main to find the five indexed projects.
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  // The presence of this variable is what makes main in the child go to startup_child; its value
  // is the start time.
  env.push_back("TAVRO_BENCH_STARTED=" + started);
  // Holds pointers into the strings of env, so it is filled only after the last push_back there: a
  // growing vector moves its strings and would leave these pointers dangling. The list must end in
  // a null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const fs::path out = fs::temp_directory_path() / "tavro-bench-desktop.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes this file. O_TRUNC empties it on every run, so a child that prints
  // nothing cannot leave the previous run's numbers to be read as its own.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = self;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn reports failure by returning an error number, not -1, hence the comparison with
  // zero.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The wait must come before the read: the child's stdout is a file, so its line may stay in the
  // stdio buffer until the process exits.
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  // The -1 survives when the file is empty or missing, because the extraction then stops before it
  // writes to the variable.
  double ms = -1, to_main = 0, qt = 0, dashboard = 0, paint = 0;
  in >> ms >> to_main >> qt >> dashboard >> paint;
  std::fprintf(stderr, "  start-up run: %.1f ms (to main %.1f, logging and Qt %.1f, dashboard %.1f, first frame %.1f)\n",
               ms, to_main, qt, dashboard, paint);
  return ms;
}

// Builds the canned data source for the cases that need no store. The two lists are static and
// filled on the first call only; the lambdas refer to them without capturing, so the returned
// object may outlive this call. Each query hands out a copy of the list. Other cases take this
// object and replace single members, such as file_tree, with their own answers.
desktop::DataAccess palette_data() {
  static std::vector<desktop::FileRow> files;
  static std::vector<desktop::SymbolEntry> symbols;
  if (files.empty()) {
    const char* dirs[] = {"net/http", "crypto/tls", "encoding/json", "go/types", "runtime", "internal/abi"};
    // Folders are dealt in turn and every fifth file is a test: 0 gives net/http/file_0_test.go, 1
    // gives crypto/tls/file_1.go, 5 gives internal/abi/file_5_test.go.
    for (int i = 0; i < 3643; ++i)
      files.push_back({std::string(dirs[i % 6]) + "/file_" + std::to_string(i) + (i % 5 == 0 ? "_test.go" : ".go"), "go"});
    // Every third symbol is a method and the rest are functions. The file index wraps, so symbol
    // 3643 belongs to file 0 again.
    for (int i = 0; i < 5000; ++i) {
      const std::string name = "Handler" + std::to_string(i);
      symbols.push_back({"net/http." + name, name, i % 3 ? "function" : "method", files[static_cast<std::size_t>(i) % files.size()].path});
    }
  }
  desktop::DataAccess d;
  // Reading a setting finds nothing and writing one succeeds without keeping it, so neither the
  // user's own settings nor an earlier case can change the frames.
  d.get_setting = [](std::string_view) -> desktop::DataResult<std::optional<std::string>> { return std::optional<std::string>(); };
  d.set_setting = [](std::string_view, std::string_view) -> desktop::DataResult<void> { return {}; };
  d.rebuild_store_if_needed = []() -> desktop::DataResult<std::optional<std::vector<app::ProjectEntry>>> {
    return std::optional<std::vector<app::ProjectEntry>>();
  };
  d.load_projects = [] { return std::vector<app::ProjectEntry>{}; };
  // The first and third figures match the number of canned files and symbols above.
  d.summary = [](std::int64_t) -> desktop::DataResult<desktop::Summary> { return desktop::Summary{3643, 300, 5000, 20000}; };
  d.overview_data = [](std::int64_t, std::uint32_t) -> desktop::DataResult<desktop::OverviewData> { return desktop::OverviewData{}; };
  d.file_tree = [](std::int64_t) -> desktop::DataResult<std::vector<desktop::FileRow>> { return files; };
  d.project_symbols = [](std::int64_t) -> desktop::DataResult<std::vector<desktop::SymbolEntry>> { return symbols; };
  return d;
}

// Lays out and paints an already built element tree and returns the time of those two steps.
// Building the tree happens in the caller's argument, before the clock starts, so cases that want
// it included ignore the result and take their own readings around the call. The painter ends on
// return, which frees the image for the next frame.
double frame_ms(const ui::El& root, QImage& target) {
  const double t0 = now_ms();
  ui::Frame frame(root, {1500, 930, std::nullopt});
  QPainter p(&target);
  frame.paint(p);
  return now_ms() - t0;
}

// Each run types 11 letters, presses Down four times, then Backspace and Escape: 17 samples, so 20
// runs give 340. Opening the palette itself is not timed.
void bench_keys(int runs) {
  auto d = desktop::Dashboard::with_persisted_theme(palette_data(), desktop::TabBuilders::defaults());
  d->open_project({"std", "/usr/share/go-1.19/src", 1, 0});
  QImage target(1500, 930, QImage::Format_ARGB32_Premultiplied);
  std::vector<double> samples;
  const std::string word = "handlerfile";
  for (int r = 0; r < runs; ++r) {
    d->open_palette();
    std::vector<ui::KeyEvent> keys;
    for (char c : word) keys.push_back({.key = std::string(1, c), .text = std::string(1, c)});
    for (int i = 0; i < 4; ++i) keys.push_back({.key = "down"});
    keys.push_back({.key = "backspace"});
    keys.push_back({.key = "escape"});
    for (const auto& k : keys) {
      // The span covers handling the key, rebuilding the tree, layout and paint, which is why the
      // value returned by frame_ms is not used.
      const double t0 = now_ms();
      d->handle_key(k);
      frame_ms(desktop::render(d), target);
      samples.push_back(now_ms() - t0);
    }
  }
  const Stats s = stats(samples);
  std::printf("palette key to painted frame (%zu keys): p50 %.2f ms, p90 %.2f ms\n", samples.size(), s.p50, s.p90);
}

// Paints a 5,000-row list at changing offsets, then the same number of frames of a QListView with
// similar text. The samples for the first list come straight from frame_ms, so building the root
// element is not in them.
void bench_list(int runs) {
  QImage target(1500, 930, QImage::Format_ARGB32_Premultiplied);
  auto scroll = std::make_shared<ui::ScrollHandle>();
  std::vector<double> ours;
  for (int r = 0; r < runs; ++r) {
    // Offsets are negative because the content moves up. Steps of 37 pixels at 22 pixels a row
    // show a slightly different set of rows each time, and the limit of 90,000 stays inside the
    // 110,000 pixels of the list.
    scroll->y = -static_cast<float>(r * 37 % 90000);
    ui::El root = ui::column().bg(QColor(250, 250, 250)).font_size(13).child(
        ui::uniform_list(5000, 22, [](std::size_t i) {
          return ui::row().gap(12).pad(0, 12).items(ui::Align::Center)
              .child(ui::text("row " + std::to_string(i)).w(120))
              .child(ui::text("net/http/file_" + std::to_string(i) + ".go").flex1())
              .child(ui::text(std::to_string(i * 7) + " lines").shrink(0));
        }, scroll).flex1());
    ours.push_back(frame_ms(root, target));
  }
  QStringList items;
  // arg replaces the lowest-numbered marker wherever it occurs, so the first call fills both
  // places of %1 and the second fills %2: row 3 reads "row 3   net/http/file_3.go   21 lines".
  for (int i = 0; i < 5000; ++i) items << QStringLiteral("row %1   net/http/file_%1.go   %2 lines").arg(i).arg(i * 7);
  QStringListModel model(items);
  QListView view;
  // Lets the view take one item's size for all of them instead of measuring 5,000, which matches
  // the fixed row height given to uniform_list.
  view.setUniformItemSizes(true);
  view.setModel(&model);
  view.resize(1500, 930);
  std::vector<double> theirs;
  for (int r = 0; r < runs; ++r) {
    // Scrolling is done before the clock starts, as the offset above is set before frame_ms. The
    // step here is 37 rows, not 37 pixels.
    view.scrollTo(model.index(r * 37 % 5000));
    const double t0 = now_ms();
    view.render(&target);
    theirs.push_back(now_ms() - t0);
  }
  const Stats a = stats(ours), b = stats(theirs);
  std::printf("5,000-row list frame: p50 %.2f ms, p90 %.2f ms; QListView: p50 %.2f ms, p90 %.2f ms\n", a.p50, a.p90,
              b.p50, b.p90);
}

// 50,000 paths in 2,000 folders, up to 8 deep.
std::vector<std::string> tree_paths() {
  // The closing leaf number makes every folder distinct, while the levels above it are shared.
  // Folder 9 is pkg9/sub1/leaf9; folder 83 has 83 % 8 = 3 middle levels that start at (83 / 40 +
  // 1) % 7 = 3, which gives pkg3/sub3/sub4/sub5/leaf83.
  std::vector<std::string> folders;
  for (int i = 0; i < 2000; ++i) {
    std::string f = "pkg" + std::to_string(i % 40);
    for (int depth = 1; depth < 1 + i % 8; ++depth) f += "/sub" + std::to_string((i / 40 + depth) % 7);
    f += "/leaf" + std::to_string(i);
    folders.push_back(f);
  }
  std::vector<std::string> files;
  // Files are dealt to the folders in turn, 25 to each. The first 5,000 paths therefore already
  // touch all 2,000 folders, two or three files apiece.
  for (int i = 0; i < 50000; ++i)
    files.push_back(folders[static_cast<std::size_t>(i) % folders.size()] + "/file_" + std::to_string(i) + ".go");
  return files;
}

// Splits the generated paths into 5,000 that the data source reports as indexed and 45,000 put
// into the dashboard as walked, then scrolls the sidebar over the merged tree. The Qt half builds
// the same folders and files as model items.
void bench_tree(int runs) {
  const auto paths = tree_paths();
  desktop::DataAccess data = palette_data();
  std::vector<desktop::FileRow> indexed;
  for (std::size_t i = 0; i < 5000; ++i) indexed.push_back({paths[i], "go"});
  data.file_tree = [indexed](std::int64_t) -> desktop::DataResult<std::vector<desktop::FileRow>> { return indexed; };
  auto d = desktop::Dashboard::with_persisted_theme(data, desktop::TabBuilders::defaults());
  // The listing comes from the two lists built here; this root is a made-up path.
  d->open_project({"tree", "/nonexistent/tavro-bench-tree", 1, 0});
  std::vector<tavro::fs::FsNode> walked;
  std::set<std::string> folders;
  for (std::size_t i = 5000; i < paths.size(); ++i) {
    walked.push_back({paths[i], true});
    for (std::size_t slash = paths[i].find('/'); slash != std::string::npos; slash = paths[i].find('/', slash + 1))
      folders.insert(paths[i].substr(0, slash));
  }
  for (const auto& f : folders) walked.push_back({f, false});
  *d->walked_files = walked;
  QImage target(1500, 930, QImage::Format_ARGB32_Premultiplied);
  // The first frame is timed apart from the scrolling ones, since it meets the tree for the first
  // time. tree_cache is read only after it.
  const double t0 = now_ms();
  frame_ms(desktop::render(d), target);
  const double first = now_ms() - t0;
  const std::size_t rows = d->tree_cache->rows->size();
  std::vector<double> ours;
  for (int r = 0; r < runs; ++r) {
    const double start = now_ms();
    // A step of 7,919 pixels is nearly 360 rows at 22 pixels each, so successive frames have no
    // rows in common until the offset wraps. Taking 900 off the range keeps the last offsets about
    // a window short of the end; the tree needs more than 40 rows for the divisor to stay
    // positive.
    d->sidebar_scroll->y = -static_cast<float>((r * 7919) % static_cast<int>(rows * 22 - 900));
    frame_ms(desktop::render(d), target);
    ours.push_back(now_ms() - start);
  }
  QStandardItemModel model;
  std::map<std::string, QStandardItem*> made;
  // Returns the item for a folder path, making it and any missing parents on the way. For
  // "pkg9/sub1" it asks for "pkg9", which asks for the empty path and gets the model's root. made
  // remembers finished folders, so siblings share one parent. It is a std::function because the
  // lambda calls itself.
  std::function<QStandardItem*(const std::string&)> folder = [&](const std::string& path) -> QStandardItem* {
    if (path.empty()) return model.invisibleRootItem();
    if (auto it = made.find(path); it != made.end()) return it->second;
    const auto slash = path.rfind('/');
    QStandardItem* parent = folder(slash == std::string::npos ? std::string() : path.substr(0, slash));
    auto* item = new QStandardItem(QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1)));
    // The parent takes ownership of the item, so the model frees the whole tree and made holds
    // plain pointers.
    parent->appendRow(item);
    made[path] = item;
    return item;
  };
  for (const auto& p : paths) {
    // Every generated path has at least two folders above the file, so a slash is always found.
    const auto slash = p.rfind('/');
    folder(p.substr(0, slash))->appendRow(new QStandardItem(QString::fromStdString(p.substr(slash + 1))));
  }
  QTreeView view;
  view.setUniformRowHeights(true);
  view.setModel(&model);
  // Opens every folder so that the scroll bar covers all rows.
  view.expandAll();
  // Only a 276-pixel column is painted here, while the frames above include the whole 1500x930
  // window around the sidebar.
  view.resize(276, 930);
  std::vector<double> theirs;
  for (int r = 0; r < runs; ++r) {
    const double start = now_ms();
    // The lower bound of 1 avoids a division by zero when there is nothing to scroll.
    view.verticalScrollBar()->setValue((r * 7919) % std::max(1, view.verticalScrollBar()->maximum()));
    view.render(&target);
    theirs.push_back(now_ms() - start);
  }
  const Stats a = stats(ours), b = stats(theirs);
  std::printf("tree of 50,000 files (%zu rows), first frame %.1f ms; scroll frame p50 %.2f, p99 %.2f, max %.2f ms; "
              "QTreeView p50 %.2f, p99 %.2f, max %.2f ms\n",
              rows, first, a.p50, a.p99, a.max, b.p50, b.p99, b.max);
}

// Writes a 10,000-line source file to a temporary folder and times three things in the code view:
// opening it, jumping through it and zooming it. A QPlainTextEdit with the same text is then
// scrolled for comparison.
void bench_code(int runs) {
  char pattern[] = "/tmp/tavro-bench-code-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  std::string text;
  for (int i = 1; i <= 10000; ++i)
    text += "func f" + std::to_string(i) + "(x int) int { return x * " + std::to_string(i) + " } // line " +
            std::to_string(i) + "\n";
  // The stream is a temporary that closes at the end of the statement, so the whole text is on
  // disk before the dashboard opens the file.
  std::ofstream(root / "big.go") << text;
  desktop::DataAccess data = palette_data();
  data.file_tree = [](std::int64_t) -> desktop::DataResult<std::vector<desktop::FileRow>> {
    return std::vector<desktop::FileRow>{{"big.go", "go"}};
  };
  // Outline and primary symbol answer with nothing, so no symbol data adds to the time of opening
  // the file.
  data.file_outline = [](std::int64_t, std::string_view) -> desktop::DataResult<std::vector<desktop::OutlineRow>> {
    return std::vector<desktop::OutlineRow>{};
  };
  data.primary_symbol_for_file = [](std::int64_t, std::string_view) -> desktop::DataResult<std::optional<std::string>> {
    return std::optional<std::string>();
  };
  auto d = desktop::Dashboard::with_persisted_theme(data, desktop::TabBuilders::defaults());
  d->open_project({"code", root, 1, 0});
  QImage target(1500, 930, QImage::Format_ARGB32_Premultiplied);
  std::vector<double> opens;
  // Opening is repeated less often than scrolling: 200 runs give 10 openings, and there are at
  // least 3.
  for (int r = 0; r < std::max(3, runs / 20); ++r) {
    const double start = now_ms();
    d->set_file_scope_with_symbol_loading("big.go", std::nullopt, 0, true);
    frame_ms(desktop::render(d), target);
    opens.push_back(now_ms() - start);
  }
  // Taken after the opening loop, so it refers to the file scope left by the last opening.
  auto& code = d->file_scope()->code;
  std::vector<double> scrolls, zooms;
  for (int r = 0; r < runs; ++r) {
    const double start = now_ms();
    // Jumps of 7,919 pixels, wrapped at 190,000: run 23 lands on 182,137 and run 24 wraps round to
    // 56.
    code.scroll->y = -static_cast<float>((r * 7919) % 190000);
    frame_ms(desktop::render(d), target);
    scrolls.push_back(now_ms() - start);
  }
  // The wheel event goes to a frame that is already laid out, and the frame built in response
  // receives the next one. So one frame is kept across the iterations and replaced in each.
  ui::Frame frame(desktop::render(d), {1500, 930, std::nullopt});
  for (int r = 0; r < runs; ++r) {
    const double start = now_ms();
    // The sign alternates, so the zoom goes one step out and back rather than running on in one
    // direction. The last argument stands for the Control key; the scrolling cases pass false.
    frame.wheel(700, 500, r % 2 ? -60.0f : 60.0f, true);
    frame = ui::Frame(desktop::render(d), {1500, 930, std::nullopt});
    QPainter p(&target);
    frame.paint(p);
    zooms.push_back(now_ms() - start);
  }
  QPlainTextEdit edit;
  edit.setFont(QFont(QString::fromLatin1(design::kMonoFamily), 14));
  edit.setPlainText(QString::fromStdString(text));
  edit.resize(1000, 800);
  std::vector<double> theirs;
  for (int r = 0; r < runs; ++r) {
    const double start = now_ms();
    edit.verticalScrollBar()->setValue((r * 7919) % std::max(1, edit.verticalScrollBar()->maximum()));
    edit.render(&target);
    theirs.push_back(now_ms() - start);
  }
  const Stats o = stats(opens), a = stats(scrolls), z = stats(zooms), b = stats(theirs);
  std::printf("10,000-line file: open (state and first frame) p50 %.1f ms, max %.1f ms; scroll frame p50 %.2f, p99 %.2f, "
              "max %.2f ms; Ctrl+wheel zoom frame p50 %.2f, p99 %.2f, max %.2f ms; QPlainTextEdit scroll p50 %.2f, "
              "p99 %.2f, max %.2f ms\n",
              o.p50, o.max, a.p50, a.p99, a.max, z.p50, z.p99, z.max, b.p50, b.p99, b.max);
  fs::remove_all(root);
}

// The flow canvas of a function with 2,000 outbound calls, each callee
// documented, scrolled to spread offsets with the hover card open.
void bench_flow(int runs) {
  // The graph is built by hand, with two parameters and an empty call list that the loop below
  // fills.
  app::FlowGraph graph{.qname = "net/http.Serve", .display_name = "Serve", .kind = "function",
                       .signature = "func Serve(l net.Listener, handler Handler) error", .params = {{"l", "net.Listener", ""},
                       {"handler", "Handler", "the handler to call"}}, .returns = "error",
                       .doc = "Serve accepts incoming HTTP connections on the listener l.\n\nThe handler is typically nil.",
                       .calls = {}};
  // Each callee has its own name and a four-line doc text that starts with its number, so no two
  // boxes hold the same text.
  for (int i = 0; i < 2000; ++i)
    graph.calls.push_back({"net/http.internal.callee" + std::to_string(i), i * 12,
                           "Callee " + std::to_string(i) + " does one thing.\nA second line.\nA third.\nA fourth."});
  desktop::DataAccess data = palette_data();
  data.file_tree = [](std::int64_t) -> desktop::DataResult<std::vector<desktop::FileRow>> {
    return std::vector<desktop::FileRow>{{"net/http/server.go", "go"}};
  };
  data.file_outline = [](std::int64_t, std::string_view) -> desktop::DataResult<std::vector<desktop::OutlineRow>> {
    return std::vector<desktop::OutlineRow>{};
  };
  data.primary_symbol_for_file = [](std::int64_t, std::string_view) -> desktop::DataResult<std::optional<std::string>> {
    return std::optional<std::string>("net/http.Serve");
  };
  // Captures its own copy of the graph and returns another on each query, whichever symbol is
  // asked for.
  data.graph_for_symbol = [graph](std::int64_t, std::string_view) -> desktop::DataResult<std::optional<app::FlowGraph>> {
    return std::optional(graph);
  };
  auto d = desktop::Dashboard::with_persisted_theme(data, desktop::TabBuilders::defaults());
  d->open_project({"flow", "/nonexistent/tavro-bench-flow", 1, 0});
  d->set_file_scope_with_symbol_loading("net/http/server.go", std::nullopt, 1, false);
  QImage target(1500, 930, QImage::Format_ARGB32_Premultiplied);
  const double t0 = now_ms();
  frame_ms(desktop::render(d), target);
  const double first = now_ms() - t0;
  // The hovered call is set only now, after the first frame has been timed; the jump, wheel and
  // whole-chain frames that follow run with it set.
  auto& state = d->file_scope()->graph;
  *state.hovered_call = 7;
  // Full height of the canvas for 2,000 calls; the jumps below are spread over it.
  const float content = desktop::graph_tab::canvas_height(2000);
  std::vector<double> jumps, wheels;
  for (int r = 0; r < runs; ++r) {
    const double start = now_ms();
    state.scroll->y = -static_cast<float>((r * 7919) % static_cast<int>(content));
    frame_ms(desktop::render(d), target);
    jumps.push_back(now_ms() - start);
  }
  // Wheel steps of three lines, each followed by the frame it asks for.
  state.scroll->y = 0;
  ui::Frame frame(desktop::render(d), {1500, 930, std::nullopt});
  {
    // An image accepts one active painter at a time, so this block ends the painter before the
    // loop makes its own on the same image.
    QPainter p(&target);
    frame.paint(p);
  }
  for (int r = 0; r < runs; ++r) {
    const double start = now_ms();
    frame.wheel(600, 700, -60.0f, false);
    frame = ui::Frame(desktop::render(d), {1500, 930, std::nullopt});
    QPainter p(&target);
    frame.paint(p);
    wheels.push_back(now_ms() - start);
  }
  // For comparison: every box built, as if the view held the whole chain.
  std::vector<double> whole;
  // A tenth of the runs, but at least three: 200 runs give 20 samples. Before each render the
  // recorded view rectangle is set to the height of the whole canvas.
  for (int r = 0; r < std::max(3, runs / 10); ++r) {
    const double start = now_ms();
    state.scroll->y = -static_cast<float>((r * 7919) % static_cast<int>(content));
    *state.measured->view = ui::Rect{0, 0, 1500, content};
    frame_ms(desktop::render(d), target);
    whole.push_back(now_ms() - start);
  }
  const Stats a = stats(jumps), b = stats(wheels), c = stats(whole);
  std::printf("flow canvas of 2,000 calls: first frame %.1f ms; jump frame p50 %.2f, p99 %.2f, max %.2f ms; "
              "wheel frame p50 %.2f, p99 %.2f, max %.2f ms; every box built p50 %.2f, max %.2f ms\n",
              first, a.p50, a.p99, a.max, b.p50, b.p99, b.max, c.p50, c.max);
}

// The file of `repo` that most commits touched, by git's own count.
std::string busiest_file(const fs::path& repo) {
  // The log prints nothing but paths, so after sorting, uniq -c counts how often each one occurs,
  // the largest count comes first and awk drops the count: a top line of "42 src/a.go" gives
  // src/a.go. Paths are relative to the root of the repository. The result is empty when the
  // command cannot be started or prints nothing.
  const std::string cmd = "git -C '" + repo.string() +
                          "' log --format= --name-only | sort | uniq -c | sort -rn | head -1 | awk '{print $2}'";
  std::string out;
  if (FILE* pipe = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (fgets(buf, sizeof buf, pipe)) out += buf;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The Git tab of the busiest file of an indexed repository: opening it on
// the open file (the tab's four queries and the first frame), then
// scrolling it.
void bench_git(int runs, const fs::path& repo, const fs::path& tavro) {
  // The store lives in a new folder, so the repository being indexed is the only project in it.
  char pattern[] = "/tmp/tavro-bench-git-XXXXXX";
  const fs::path home = mkdtemp(pattern);
  // Set before the indexer starts and before the dashboard opens the store: the shell command
  // inherits both variables, so both sides use the same folder and key.
  setenv("TAVRO_HOME", home.c_str(), 1);
  setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  const double index_start = now_ms();
  const std::string cmd = "'" + tavro.string() + "' index '" + repo.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "indexing %s failed\n", repo.c_str());
    return;
  }
  std::fprintf(stderr, "  indexed %s in %.1f s\n", repo.c_str(), (now_ms() - index_start) / 1000);
  const std::string file = busiest_file(repo);
  auto d = desktop::Dashboard::with_persisted_theme(desktop::DataAccess::from_store(), desktop::TabBuilders::defaults());
  // A dashboard just created stands on its start page, and the tiles there are the registered
  // projects. The fresh data folder holds one, so the first tile is the repository.
  const auto* start = std::get_if<desktop::StartRoute>(&d->route);
  if (!start || start->tiles.empty()) {
    std::fprintf(stderr, "no project after indexing\n");
    return;
  }
  d->open_project(start->tiles.front().entry);
  QImage target(1500, 930, QImage::Format_ARGB32_Premultiplied);
  std::vector<double> opens, loads;
  for (int r = 0; r < std::max(3, runs / 20); ++r) {
    d->set_file_scope_with_symbol_loading(file, std::nullopt, 0, false);
    // This frame is painted before the clock starts, so what gets measured is switching to the Git
    // tab of a file already on screen.
    frame_ms(desktop::render(d), target);
    // As the tab strip does: the active tab, its state, the next frame.
    const double t0 = now_ms();
    d->file_scope()->tab = 4;
    // The load is timed by itself and again as the first part of the open, so the two figures
    // overlap and must not be added.
    d->ensure_tab_loaded(4);
    loads.push_back(now_ms() - t0);
    frame_ms(desktop::render(d), target);
    opens.push_back(now_ms() - t0);
  }
  // The content holds the lists only when loading worked; with any other alternative get_if gives
  // null. The pointer is used again for the counts in the result line.
  const auto* lists = std::get_if<desktop::git_tab::GitLists>(&d->file_scope()->git.content);
  if (!lists) {
    std::fprintf(stderr, "the git tab of %s failed to load\n", file.c_str());
    return;
  }
  std::vector<double> frames;
  ui::Frame frame(desktop::render(d), {1500, 930, std::nullopt});
  for (int r = 0; r < runs; ++r) {
    const double t0 = now_ms();
    // Four steps one way, then four back, so every eight frames the steps cancel out and the same
    // stretch is painted again.
    frame.wheel(700, 500, r % 8 < 4 ? -120.0f : 120.0f, false);
    frame = ui::Frame(desktop::render(d), {1500, 930, std::nullopt});
    QPainter p(&target);
    frame.paint(p);
    frames.push_back(now_ms() - t0);
  }
  const Stats o = stats(opens), l = stats(loads), f = stats(frames);
  std::printf("git tab of %s (%zu commits shown, %zu co-changing): open (queries and first frame) p50 %.1f ms, max %.1f ms, "
              "of which the four queries p50 %.1f ms; scroll frame p50 %.2f, p99 %.2f, max %.2f ms\n",
              file.c_str(), lists->commits.size(), lists->co_change.size(), o.p50, o.max, l.p50, f.p50, f.p99, f.max);
  fs::remove_all(home);
}

// Seeds a lineage "main" of 100,000 commits over which every function
// changes eight times, unless the project has it already.
void seed_long_history(std::int64_t project) {
  // Opens the store named by the environment, so the data folder and key must be set and the
  // project indexed beforehand. An error ends the whole program, since figures over a half-filled
  // history would mean nothing.
  auto store = store::Store::open_default();
  if (!store) {
    std::fprintf(stderr, "open store: %s\n", store.error().display().c_str());
    std::exit(1);
  }
  // Every statement takes the project as $1.
  store::Session session = store->session();
  // Runs one statement with the project bound as $1; on failure it prints the message with the
  // statement and exits.
  auto run = [&](const std::string& sql) {
    auto r = session.execute(sql, {project});
    if (!r) {
      std::fprintf(stderr, "seeding failed: %s\n%s\n", r.error().detail().c_str(), sql.c_str());
      std::exit(1);
    }
  };
  const std::string count_ticks =
      "SELECT count(*) FROM temporal_lineage_ticks t JOIN temporal_lineages l ON l.id = t.lineage_id "
      "WHERE l.project_id = $1 AND l.name = 'main'";
  auto ticks = session.query_one<std::int64_t>(count_ticks, {project});
  if (!ticks) {
    std::fprintf(stderr, "seeding failed: %s\n%s\n", ticks.error().detail().c_str(), count_ticks.c_str());
    std::exit(1);
  }
  // Exactly 100,000 ticks means an earlier run finished the seeding. With any other count,
  // including none, the history is cleared and built from the start.
  if (ticks->value_or(0) == 100000) return;
  const double started = now_ms();
  // Rows that refer to others go first: intervals and ticks before their lineages, ticks before
  // their changes.
  run("DELETE FROM temporal_symbol_intervals WHERE project_id = $1");
  run("DELETE FROM temporal_lineage_ticks WHERE project_id = $1");
  run("DELETE FROM temporal_lineages WHERE project_id = $1");
  // Seeded changes have ids from 50,000,000 up, so the ones the indexer recorded below that stay.
  run("DELETE FROM temporal_changes WHERE project_id = $1 AND id >= 50000000");
  // The lineage id is fixed because the ticks and intervals below name it directly.
  run("INSERT INTO temporal_lineages(id, project_id, name) VALUES (990001, $1, 'main')");
  // Commit i gets id 50,000,000 + i, a hash of i padded with zeros to 40 characters, one of seven
  // authors and a time 600 after the one before: commit 3 is stamped 1600001800.
  run("INSERT INTO temporal_changes(id, project_id, source, git_sha, actor_name, committed_at, subject) "
      "SELECT 50000000 + i, $1, 'git', lpad(i::VARCHAR, 40, '0'), 'author ' || (i % 7), 1600000000 + i * 600, "
      "'change ' || i FROM range(100000) t(i)");
  // Position i in the lineage points to change 50,000,000 + i, the same numbering as above; the
  // two statements must stay in step.
  run("INSERT INTO temporal_lineage_ticks(project_id, lineage_id, ord, change_id) SELECT $1, 990001, i, 50000000 + i "
      "FROM range(100000) t(i)");
  // Gives every non-test function or method eight back-to-back intervals of 12,500 commits, the
  // last left open with NULL. Symbol 10 at k = 3 is valid from 37,500 to 50,000 with cyclomatic 1
  // + 13 % 9 = 5, fan-in 3, churn 3 and side-effect score 0.3. Since k enters the values, each
  // interval differs from its neighbour.
  run("INSERT INTO temporal_symbol_intervals(project_id, lineage_id, symbol_origin_id, valid_from_ord, valid_to_ord, "
      "symbol_id, file_origin_id, qname, cyclomatic, fan_in, churn, side_effect_score, ambiguity_score) "
      "SELECT $1, 990001, s.id, k * 12500, CASE WHEN k = 7 THEN NULL ELSE (k + 1) * 12500 END, s.id, 1, "
      "s.object_path, 1 + (s.id + k) % 9, s.id % 7, k, ((s.id + k) % 10) / 10.0, 0.3 FROM symbols s, range(8) b(k) "
      "WHERE s.project_id = $1 AND s.kind IN ('function', 'method') AND s.is_test = 0");
  std::printf("seeded 100,000 commits in %.1f s\n", (now_ms() - started) / 1000.0);
}

// Indexes the Go sources into a fresh store, adds the long history and opens the project overview.
// It then moves the pointer over the threshold chart and drags the slider below, timing each event
// up to the painted frame.
void bench_overview_chart(int runs, const fs::path& tavro) {
  const fs::path source = "/usr/share/go-1.19/src";
  char pattern[] = "/tmp/tavro-bench-overview-XXXXXX";
  const fs::path home = mkdtemp(pattern);
  setenv("TAVRO_HOME", home.c_str(), 1);
  setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  const double indexing = now_ms();
  const std::string cmd = "'" + tavro.string() + "' index '" + source.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "indexing %s failed\n", source.c_str());
    return;
  }
  // Zero stands for "not found". The store opened in the condition is released when the if
  // statement ends, before the seeding and the dashboard open theirs.
  std::int64_t project = 0;
  if (auto store = store::Store::open_default())
    if (auto id = store->project_id_for(source); id && *id) project = **id;
  if (project == 0) return;
  seed_long_history(project);
  const app::ProjectEntry entry{"src", source, project, 0};
  std::fprintf(stderr, "  indexed and seeded in %.1f s\n", (now_ms() - indexing) / 1000.0);

  auto d = desktop::Dashboard::with_persisted_theme(desktop::DataAccess::from_store(), desktop::TabBuilders::defaults());
  // Only open_project is inside this span; the first frame is built later.
  const double opening = now_ms();
  d->open_project(entry);
  const double opened = now_ms() - opening;
  const auto* loaded = d->loaded_project();
  if (!loaded || !d->overview()) {
    std::fprintf(stderr, "the overview did not open\n");
    return;
  }
  // Total number of runs in the Combined histories of all functions, printed so that timings can
  // be read against the amount of data.
  std::size_t runs_held = 0;
  for (const auto& f : *loaded->overview.functions) runs_held += f.history_for(app::QualityDimension::Combined).run_count();
  QImage target(1500, 930, QImage::Format_ARGB32_Premultiplied);
  // Events go to the latest frame, and repaint replaces it with one built from the new state.
  // Replacing destroys the old frame together with its nodes.
  auto frame = std::make_unique<ui::Frame>(desktop::render(d), ui::FrameInput{1500, 930, std::nullopt});
  auto repaint = [&] {
    frame = std::make_unique<ui::Frame>(desktop::render(d), ui::FrameInput{1500, 930, std::nullopt});
    QPainter p(&target);
    frame->paint(p);
  };
  repaint();
  const ui::Node* chart = frame->find("overview-threshold-chart");
  const ui::Node* slider = frame->find("OVERVIEW-ThresholdSlider");
  if (!chart || !slider) {
    std::fprintf(stderr, "no threshold chart drawn\n");
    return;
  }
  // The rectangles are copied because chart and slider point into the current frame and would
  // dangle after the next repaint.
  const ui::Rect c = chart->rect, s = slider->rect;
  std::vector<double> hovers, drags;
  for (int r = 0; r < runs; ++r) {
    // Spreads the pointer over the chart from 44 pixels inside its left edge to 8 before its right
    // edge (52 - 44). On a chart 552 wide, run 1 gives 44 + 0.919 * 500 = 503.5 from the left.
    const float x = c.x + 44 + static_cast<float>((r * 7919) % 1000) / 1000.0f * (c.w - 52);
    const double start = now_ms();
    frame->move(x, c.y + 50, false);
    repaint();
    hovers.push_back(now_ms() - start);
  }
  {
    // The drag starts with a press at the left end of the slider, counted as the first sample; the
    // moves after it are sent with the button held.
    const double start = now_ms();
    frame->press(s.x, s.y + 8, false);
    repaint();
    drags.push_back(now_ms() - start);
  }
  for (int r = 1; r < runs; ++r) {
    // Sweeps from left to right in 100 positions: run 99 reaches the right end and run 100 starts
    // again at the left.
    const float x = s.x + s.w * static_cast<float>(r % 100) / 99.0f;
    const double start = now_ms();
    frame->move(x, s.y + 8, true);
    repaint();
    drags.push_back(now_ms() - start);
  }
  // Ends the drag outside the timing.
  frame->release(s.x + s.w, s.y + 8, std::nullopt);
  const Stats h = stats(hovers), g = stats(drags);
  std::printf("overview of %zu functions, %zu commits (%zu Combined runs; opening %.0f ms): hover the threshold "
              "chart p50 %.2f, p99 %.2f, max %.2f ms; drag the threshold p50 %.2f, p99 %.2f, max %.2f ms\n",
              loaded->overview.functions->size(), loaded->overview.commits.size(), runs_held, opened, h.p50, h.p99,
              h.max, g.p50, g.p99, g.max);
  fs::remove_all(home);
}

// Times sort clicks, unchanged frames and filter keystrokes in the overview table, then gives the
// same sorts and filter texts to a Qt proxy model over the same functions.
void bench_overview(int runs) {
  const fs::path source = "/usr/share/go-1.19/src";
  // Read before the variable is set below. It decides both that the caller's folder is used and
  // that it is not removed at the end.
  const bool keep = std::getenv("TAVRO_HOME") != nullptr;
  char pattern[] = "/tmp/tavro-bench-overview-XXXXXX";
  fs::path home;
  if (!keep) {
    home = mkdtemp(pattern);
    setenv("TAVRO_HOME", home.c_str(), 1);
  }
  // A key already in the environment is kept, because a data folder from an earlier run has to be
  // opened with the key it was made with.
  if (!std::getenv("TAVRO_DB_KEY"))
    setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path tavro = self.parent_path().parent_path() / "programs/tavro/tavro";
  // Looks the source folder up among the registered projects. It is asked once to decide whether
  // to index and again afterwards to get the entry with its id.
  auto registered = [&]() -> std::optional<app::ProjectEntry> {
    for (const auto& e : app::load_projects())
      if (e.root_path == source) return e;
    return std::nullopt;
  };
  if (!registered()) {
    const double started = now_ms();
    const std::string cmd = "'" + tavro.string() + "' index '" + source.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "indexing %s failed\n", source.c_str());
      return;
    }
    std::printf("indexed %s in %.1f s\n", source.c_str(), (now_ms() - started) / 1000.0);
  }
  const auto entry = registered();
  if (!entry) return;
  // Returns at once when the kept data folder already has the history.
  seed_long_history(entry->id);

  auto d = desktop::Dashboard::with_persisted_theme(desktop::DataAccess::from_store(), desktop::TabBuilders::defaults());
  const double opening = now_ms();
  d->open_project(*entry);
  const desktop::LoadedProject* project = d->loaded_project();
  if (!project || !project->overview.functions) {
    std::fprintf(stderr, "the overview did not load\n");
    return;
  }
  // Refers to data held by the open project and is read until the last result line, so no other
  // project may be opened in between.
  const auto& functions = *project->overview.functions;
  std::printf("overview: %zu functions, %zu commits, loaded in %.0f ms\n", functions.size(),
              project->overview.commits.size(), now_ms() - opening);
  QImage target(1500, 930, QImage::Format_ARGB32_Premultiplied);
  // Returns the frame it painted, because the next click is delivered to it and the header
  // positions are looked up in it.
  auto paint = [&] {
    auto frame = std::make_unique<ui::Frame>(desktop::render(d), ui::FrameInput{1500, 930, std::nullopt});
    QPainter p(&target);
    frame->paint(p);
    return frame;
  };
  auto frame = paint();

  // Sort clicks: each header twice (descending, then ascending), in turn.
  std::vector<double> sorts, sort_cpu;
  for (int r = 0; r < runs; ++r) {
    // Two runs per column, six columns in turn: runs 0 and 1 take the first, 2 and 3 the second,
    // and run 12 is back at the first. The lower-case label forms the id of the header node.
    const std::string label = desktop::overview::ascii_lower(desktop::overview::kDimensionLabels[(r / 2) % 6]);
    const ui::Node* header = frame->find("overview-sort-" + label);
    if (!header) break;
    const float x = header->rect.x + header->rect.w / 2, y = header->rect.y + header->rect.h / 2;
    // Both clocks are read around the same work, so a slow wall time can be told apart from work
    // done on this thread.
    const double start = now_ms(), cpu = cpu_ms();
    // The click is a release at the centre of the header with that point passed again as the third
    // argument; no separate press is sent.
    frame->release(x, y, QPointF(x, y));
    frame = paint();
    sorts.push_back(now_ms() - start);
    sort_cpu.push_back(cpu_ms() - cpu);
  }
  // The same frame with nothing changed, and the row order alone.
  std::vector<double> idle, idle_cpu, orders;
  for (int r = 0; r < runs; ++r) {
    const double start = now_ms(), cpu = cpu_ms();
    frame = paint();
    idle.push_back(now_ms() - start);
    idle_cpu.push_back(cpu_ms() - cpu);
    // Times the computation of the row order without any frame, going through the columns and
    // directions in the same order as the clicks.
    const double order = now_ms();
    (void)desktop::overview::table_row_order(functions, d->overview_table->folded, "", std::nullopt, std::nullopt,
                                             static_cast<std::uint8_t>((r / 2) % 6), r % 2 == 0);
    orders.push_back(now_ms() - order);
  }
  // Filter keystrokes: a word typed and erased again.
  std::vector<double> keys, key_cpu;
  const std::string word = "readbyte";
  // One round is 16 events, eight letters and eight backspaces, hence the division: 200 runs make
  // 12 rounds or 192 samples. Every round erases what it typed, so the next starts from an empty
  // filter.
  for (int r = 0; r < std::max(1, runs / 16); ++r) {
    std::vector<ui::KeyEvent> events;
    for (char c : word) events.push_back({.key = std::string(1, c), .text = std::string(1, c)});
    for (std::size_t i = 0; i < word.size(); ++i) events.push_back({.key = "backspace"});
    for (const auto& k : events) {
      const double start = now_ms(), cpu = cpu_ms();
      d->handle_key(k);
      frame = paint();
      keys.push_back(now_ms() - start);
      key_cpu.push_back(cpu_ms() - cpu);
    }
  }

  // The same rows in a proxy model over a table view of the same size.
  QStandardItemModel model(static_cast<int>(functions.size()), 9);
  // Columns 0 to 2 hold the name, qualified name and path, columns 3 to 8 the six scores. The
  // model takes ownership of the items.
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const auto& f = functions[i];
    const int row = static_cast<int>(i);
    model.setItem(row, 0, new QStandardItem(QString::fromStdString(f.display_name)));
    model.setItem(row, 1, new QStandardItem(QString::fromStdString(f.qualified_name)));
    model.setItem(row, 2, new QStandardItem(QString::fromStdString(f.relative_path)));
    for (int dim = 0; dim < 6; ++dim) {
      auto* item = new QStandardItem;
      // Stored as a number, not as text, so the proxy compares scores by value when it sorts.
      item->setData(f.scores[static_cast<std::size_t>(dim)], Qt::DisplayRole);
      model.setItem(row, 3 + dim, item);
    }
  }
  QSortFilterProxyModel proxy;
  proxy.setSourceModel(&model);
  proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
  // Column -1 matches the filter against all columns.
  proxy.setFilterKeyColumn(-1);
  QTableView view;
  view.setModel(&proxy);
  view.verticalHeader()->setDefaultSectionSize(36);
  view.resize(1224, 700);
  // One paint before the loops keeps the view's first layout out of the samples.
  view.render(&target);
  std::vector<double> their_sorts, their_keys;
  // Repeats as many sorts as the clicks above produced, with the same column order and descending
  // first.
  for (int r = 0; r < static_cast<int>(sorts.size()); ++r) {
    const double start = now_ms();
    proxy.sort(3 + (r / 2) % 6, r % 2 ? Qt::AscendingOrder : Qt::DescendingOrder);
    view.render(&target);
    their_sorts.push_back(now_ms() - start);
  }
  for (int r = 0; r < std::max(1, runs / 16); ++r) {
    std::string typed;
    std::vector<std::string> texts;
    // Rebuilds the texts a user passes through: "r", "re" and so on to the full word, then shorter
    // again down to nothing, 16 in all like the key events above.
    for (char c : word) texts.push_back(typed += c);
    // The test comes before the decrement, so the unsigned counter covers 7 down to 0 and stops
    // without wrapping.
    for (std::size_t i = word.size(); i-- > 0;) texts.push_back(word.substr(0, i));
    for (const auto& text : texts) {
      const double start = now_ms();
      proxy.setFilterFixedString(QString::fromStdString(text));
      view.render(&target);
      their_keys.push_back(now_ms() - start);
    }
  }
  const Stats a = stats(sorts), b = stats(their_sorts), k = stats(keys), q = stats(their_keys), i = stats(idle),
              o = stats(orders);
  const Stats ic = stats(idle_cpu), sc = stats(sort_cpu), kc = stats(key_cpu);
  std::printf("unchanged overview frame p50 %.2f, p99 %.2f ms; row order alone (sort of every row) p50 %.2f, "
              "p99 %.2f ms\n",
              i.p50, i.p99, o.p50, o.p99);
  std::printf("processor time of this thread: unchanged frame p50 %.2f, p99 %.2f; sort click p50 %.2f, p99 %.2f, "
              "max %.2f; keystroke p50 %.2f, p99 %.2f, max %.2f ms\n",
              ic.p50, ic.p99, sc.p50, sc.p99, sc.max, kc.p50, kc.p99, kc.max);
  std::printf("overview table (%zu functions, %zu commits): sort click frame p50 %.2f, p99 %.2f, max %.2f ms; "
              "QSortFilterProxyModel sort p50 %.2f, p99 %.2f, max %.2f ms\n",
              functions.size(), project->overview.commits.size(), a.p50, a.p99, a.max, b.p50, b.p99, b.max);
  std::printf("filter keystroke frame p50 %.2f, p99 %.2f, max %.2f ms; QSortFilterProxyModel filter p50 %.2f, "
              "p99 %.2f, max %.2f ms\n",
              k.p50, k.p99, k.max, q.p50, q.p99, q.max);
  // Removes only the temporary folder made here, not one the caller supplied.
  if (!keep) fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;  // not tavro::fs
  // Checked before the arguments and before any Qt setup, because startup_child creates its own
  // application object and times that.
  if (const char* started = std::getenv("TAVRO_BENCH_STARTED")) return startup_child(std::atof(started));
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  // "overview-chart" runs the threshold history case alone.
  if (argc > 2 && std::string(argv[2]) == "overview-chart") {
    // The application must exist before the fonts are registered; every mode keeps this order.
    ui::ensure_offscreen_app();
    desktop::register_fonts();
    // The program lies two levels below the build folder's root: from
    // build/bench/tavro-bench-desktop this leads to build/programs/tavro/tavro.
    const fs::path self = fs::canonical("/proc/self/exe");
    bench_overview_chart(runs * 10, self.parent_path().parent_path() / "programs/tavro/tavro");
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "overview") {
    ui::ensure_offscreen_app();
    desktop::register_fonts();
    bench_overview(runs * 10);
    return 0;
  }
  // "views" runs the sidebar and code view cases alone.
  if (argc > 2 && std::string(argv[2]) == "views") {
    ui::ensure_offscreen_app();
    desktop::register_fonts();
    bench_tree(runs * 10);
    bench_code(runs * 10);
    // The flow canvas belongs to this set as well.
    bench_flow(runs * 10);
    return 0;
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path tavro = fs::path(self).parent_path().parent_path() / "programs/tavro/tavro";
  // "git REPO" opens the Git tab of REPO's busiest file (bench/make-history-repo.sh makes one).
  if (argc > 3 && std::string(argv[2]) == "git") {
    ui::ensure_offscreen_app();
    desktop::register_fonts();
    bench_git(runs * 10, fs::canonical(argv[3]), tavro);
    return 0;
  }

  // Five small indexed projects in a fresh data folder.
  char pattern[] = "/tmp/tavro-bench-desktop-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  // Set once here; the index commands and the start-up children all inherit them.
  setenv("TAVRO_HOME", (root / "home").c_str(), 1);
  setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  for (int i = 0; i < 5; ++i) {
    const fs::path p = root / ("project" + std::to_string(i));
    fs::create_directories(p);
    // Each stream closes at the end of its statement, so both files are complete before the
    // indexer reads them.
    std::ofstream(p / "go.mod") << "module example.com/p" << i << "\n\ngo 1.19\n";
    std::ofstream(p / "main.go") << "package main\n\nfunc F" << i << "() int { return " << i << " }\n\nfunc main() { F" << i << "() }\n";
    const std::string cmd = "'" + tavro.string() + "' index '" + p.string() + "' >/dev/null 2>&1";
    // A failed index is only reported, and the start-up case goes on with the projects that did
    // get indexed.
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "indexing %s failed\n", p.c_str());
  }
  std::vector<double> starts;
  // Half as many children as runs, at least three: 20 runs give 10.
  for (int r = 0; r < std::max(3, runs / 2); ++r) starts.push_back(run_startup_child(self));
  const Stats s = stats(starts);
  std::printf("process start to first painted frame (5 projects): p50 %.1f ms, p90 %.1f ms\n", s.p50, s.p90);
  // The folder can go here, because the cases below work on canned data and do not open the store.
  fs::remove_all(root);

  ui::ensure_offscreen_app();
  desktop::register_fonts();
  // The key case gets the plain run count because each run already yields 17 samples. With 20 runs
  // the list gets 100 frames and the scrolling cases 200 each.
  bench_keys(runs);
  bench_list(runs * 5);
  bench_tree(runs * 10);
  bench_code(runs * 10);
  bench_flow(runs * 10);
  return 0;
}
