// Desktop frame timings, offscreen.
//
//   tavro-bench-desktop [RUNS]
//
// 1. Start-up: a child process (this program again) goes from exec to the
//    first painted frame of the dashboard window on a fresh data folder with
//    five projects indexed by the real `tavro index`.
// 2. Keys: typing, arrows and Escape in the palette over 3,643 files and
//    5,000 symbols, each key followed by a whole 1500x930 frame (build,
//    layout, paint).
// 3. A 1500x930 frame holding a 5,000-row list, beside a QListView of 5,000
//    uniform items painted into an image of the same size.
#include <QApplication>
#include <QImage>
#include <QListView>
#include <QPainter>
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
#include <vector>

#include "tavro/desktop/startup.hpp"
#include "tavro/desktop/view.hpp"
#include "tavro/ui/frame.hpp"
#include "tavro/ui/offscreen_app.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tavro;

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct Stats {
  double p50, p90;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 9 / 10)]};
}

int startup_child(double started) {
  const double entered = now_ms();
  desktop::init_logging();
  int argc = 1;
  char name[] = "tavro-bench-desktop";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  desktop::register_fonts();
  const double ui_ready = now_ms();
  auto window = desktop::open_dashboard_window(desktop::window_bounds(), desktop::DataAccess::from_store(),
                                               desktop::TabBuilders::defaults());
  const double constructed = now_ms();
  (void)window.host->grab_frame();
  const double painted = now_ms();
  // Total, then the stages: exec to main, logging and Qt, dashboard, first frame.
  std::printf("%.3f %.3f %.3f %.3f %.3f\n", painted - started, entered - started, ui_ready - entered,
              constructed - ui_ready, painted - constructed);
  desktop::drain_log();
  return 0;
}

double run_startup_child(const std::string& self) {
  const std::string started = std::to_string(now_ms());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  env.push_back("TAVRO_BENCH_STARTED=" + started);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const fs::path out = fs::temp_directory_path() / "tavro-bench-desktop.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = self;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  double ms = -1, to_main = 0, qt = 0, dashboard = 0, paint = 0;
  in >> ms >> to_main >> qt >> dashboard >> paint;
  std::fprintf(stderr, "  start-up run: %.1f ms (to main %.1f, logging and Qt %.1f, dashboard %.1f, first frame %.1f)\n",
               ms, to_main, qt, dashboard, paint);
  return ms;
}

desktop::DataAccess palette_data() {
  static std::vector<desktop::FileRow> files;
  static std::vector<desktop::SymbolEntry> symbols;
  if (files.empty()) {
    const char* dirs[] = {"net/http", "crypto/tls", "encoding/json", "go/types", "runtime", "internal/abi"};
    for (int i = 0; i < 3643; ++i)
      files.push_back({std::string(dirs[i % 6]) + "/file_" + std::to_string(i) + (i % 5 == 0 ? "_test.go" : ".go"), "go"});
    for (int i = 0; i < 5000; ++i) {
      const std::string name = "Handler" + std::to_string(i);
      symbols.push_back({"net/http." + name, name, i % 3 ? "function" : "method", files[static_cast<std::size_t>(i) % files.size()].path});
    }
  }
  desktop::DataAccess d;
  d.get_setting = [](std::string_view) -> desktop::DataResult<std::optional<std::string>> { return std::optional<std::string>(); };
  d.set_setting = [](std::string_view, std::string_view) -> desktop::DataResult<void> { return {}; };
  d.rebuild_store_if_needed = []() -> desktop::DataResult<std::optional<std::vector<app::ProjectEntry>>> {
    return std::optional<std::vector<app::ProjectEntry>>();
  };
  d.load_projects = [] { return std::vector<app::ProjectEntry>{}; };
  d.summary = [](std::int64_t) -> desktop::DataResult<desktop::Summary> { return desktop::Summary{3643, 300, 5000, 20000}; };
  d.overview_data = [](std::int64_t, std::uint32_t) -> desktop::DataResult<desktop::OverviewData> { return desktop::OverviewData{}; };
  d.file_tree = [](std::int64_t) -> desktop::DataResult<std::vector<desktop::FileRow>> { return files; };
  d.project_symbols = [](std::int64_t) -> desktop::DataResult<std::vector<desktop::SymbolEntry>> { return symbols; };
  return d;
}

double frame_ms(const ui::El& root, QImage& target) {
  const double t0 = now_ms();
  ui::Frame frame(root, {1500, 930, std::nullopt});
  QPainter p(&target);
  frame.paint(p);
  return now_ms() - t0;
}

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
      const double t0 = now_ms();
      d->handle_key(k);
      frame_ms(desktop::render(d), target);
      samples.push_back(now_ms() - t0);
    }
  }
  const Stats s = stats(samples);
  std::printf("palette key to painted frame (%zu keys): p50 %.2f ms, p90 %.2f ms\n", samples.size(), s.p50, s.p90);
}

void bench_list(int runs) {
  QImage target(1500, 930, QImage::Format_ARGB32_Premultiplied);
  auto scroll = std::make_shared<ui::ScrollHandle>();
  std::vector<double> ours;
  for (int r = 0; r < runs; ++r) {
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
  for (int i = 0; i < 5000; ++i) items << QStringLiteral("row %1   net/http/file_%1.go   %2 lines").arg(i).arg(i * 7);
  QStringListModel model(items);
  QListView view;
  view.setUniformItemSizes(true);
  view.setModel(&model);
  view.resize(1500, 930);
  std::vector<double> theirs;
  for (int r = 0; r < runs; ++r) {
    view.scrollTo(model.index(r * 37 % 5000));
    const double t0 = now_ms();
    view.render(&target);
    theirs.push_back(now_ms() - t0);
  }
  const Stats a = stats(ours), b = stats(theirs);
  std::printf("5,000-row list frame: p50 %.2f ms, p90 %.2f ms; QListView: p50 %.2f ms, p90 %.2f ms\n", a.p50, a.p90,
              b.p50, b.p90);
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;  // not tavro::fs
  if (const char* started = std::getenv("TAVRO_BENCH_STARTED")) return startup_child(std::atof(started));
  const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path tavro = fs::path(self).parent_path().parent_path() / "programs/tavro/tavro";

  // Five small indexed projects in a fresh data folder.
  char pattern[] = "/tmp/tavro-bench-desktop-XXXXXX";
  const fs::path root = mkdtemp(pattern);
  setenv("TAVRO_HOME", (root / "home").c_str(), 1);
  setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  for (int i = 0; i < 5; ++i) {
    const fs::path p = root / ("project" + std::to_string(i));
    fs::create_directories(p);
    std::ofstream(p / "go.mod") << "module example.com/p" << i << "\n\ngo 1.19\n";
    std::ofstream(p / "main.go") << "package main\n\nfunc F" << i << "() int { return " << i << " }\n\nfunc main() { F" << i << "() }\n";
    const std::string cmd = "'" + tavro.string() + "' index '" + p.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "indexing %s failed\n", p.c_str());
  }
  std::vector<double> starts;
  for (int r = 0; r < std::max(3, runs / 2); ++r) starts.push_back(run_startup_child(self));
  const Stats s = stats(starts);
  std::printf("process start to first painted frame (5 projects): p50 %.1f ms, p90 %.1f ms\n", s.p50, s.p90);
  fs::remove_all(root);

  ui::ensure_offscreen_app();
  desktop::register_fonts();
  bench_keys(runs);
  bench_list(runs * 5);
  return 0;
}
