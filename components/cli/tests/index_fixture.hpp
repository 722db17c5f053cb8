#pragma once
// Shared set-up of the index run tests: an isolated data folder and database
// key, throw-away workspaces, and a few helpers to build and inspect them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "duckdb.hpp"
#include "tavro/cli/index_command.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const char* tag) {
  std::string pattern = std::string("/tmp/tavro-") + tag + "-XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  return fs::canonical(made);
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a shell command line and returns its standard output; fails the
// test when it exits unsuccessfully.
inline std::string sh(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed: " << command;
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  return out;
}

inline std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

inline void git(const fs::path& repo, const std::string& args) {
  sh("git -C " + shell_quoted(repo) + " -c user.name=tavro -c user.email=tavro@example.invalid " + args +
     " >/dev/null 2>&1");
}

// A git repository with two commits holding Go and Python sources.
inline void make_two_commit_repo(const fs::path& repo) {
  git(repo, "init -q -b main");
  write_file(repo / "go.mod", "module example.com/shop\n\ngo 1.19\n");
  write_file(repo / "cart/cart.go",
             "package cart\n\n// Total adds the prices.\nfunc Total(prices []int) int {\n\tsum := 0\n"
             "\tfor _, p := range prices {\n\t\tsum += p\n\t}\n\treturn sum\n}\n");
  write_file(repo / "tools/report.py",
             "def render(rows):\n    \"\"\"Render rows.\"\"\"\n    return \"\\n\".join(str(r) for r in rows)\n");
  git(repo, "add -A");
  git(repo, "commit -q -m first");
  write_file(repo / "cart/discount.go",
             "package cart\n\n// Apply takes a discount off the total.\nfunc Apply(prices []int, off int) int {\n"
             "\tt := Total(prices)\n\tif t > off {\n\t\treturn t - off\n\t}\n\treturn 0\n}\n");
  git(repo, "add -A");
  git(repo, "commit -q -m second");
}

// Every test gets its own data folder and a fixed database key; the real
// home folder is never touched.
class IndexEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = make_temp_dir("home");
    setenv("TAVRO_HOME", home_.c_str(), 1);
    setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
    setenv("TAVRO_DUCKDB_THREADS", "2", 1);
    unsetenv("TAVRO_EMBED_MODEL");
    unsetenv("TAVRO_INDEX_BATCH_FILES");
  }
  void TearDown() override {
    unsetenv("TAVRO_HOME");
    unsetenv("TAVRO_DB_KEY");
    unsetenv("TAVRO_DUCKDB_THREADS");
    unsetenv("TAVRO_INDEX_BATCH_FILES");
    for (const auto& dir : cleanup_) fs::remove_all(dir);
    fs::remove_all(home_);
  }

  fs::path workspace(const char* tag) {
    fs::path dir = make_temp_dir(tag);
    cleanup_.push_back(dir);
    return dir;
  }

  store::Store open_store() {
    auto opened = store::Store::open_default();
    if (!opened) throw std::runtime_error("open store: " + opened.error().display());
    return std::move(*opened);
  }

  std::int64_t count(const std::string& sql) {
    store::Store store = open_store();
    auto result = store.connection().Query(sql);
    if (result->HasError()) throw std::runtime_error(result->GetError());
    return result->GetValue(0, 0).GetValue<std::int64_t>();
  }

  std::int64_t project_id(const fs::path& root) {
    store::Store store = open_store();
    auto id = store.project_id_for(root);
    if (!id || !*id) throw std::runtime_error("no project for " + root.string());
    return **id;
  }

  store::ProjectIndexStatus status(const fs::path& root) {
    const std::int64_t id = project_id(root);
    store::Store store = open_store();
    auto status = store.project_index_status(id);
    if (!status || !*status) throw std::runtime_error("no status");
    return **status;
  }

  fs::path home_;
  std::vector<fs::path> cleanup_;
};

// Runs an index with the given options and keeps every event.
struct RecordedRun {
  Expected<IndexOutcome, IndexError> result;
  std::vector<IndexEvent> events;

  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& event : events) {
      if (const T* value = event.get<T>()) out.push_back(*value);
    }
    return out;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& event : events) {
      if (auto text = event_text(event)) out.push_back(*text);
    }
    return out;
  }
};

inline RecordedRun run_recorded(const IndexOptions& options) {
  std::vector<IndexEvent> events;
  auto result = run_index_with_events(options, [&](IndexEvent event) { events.push_back(std::move(event)); });
  return RecordedRun{std::move(result), std::move(events)};
}

// A run whose log lines from `level` up are captured into `log`, for tests
// that count what the run logged.
inline RecordedRun run_with_log(const IndexOptions& options, spdlog::level::level_enum level, std::string& log) {
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto logger = spdlog::default_logger();
  const spdlog::level::level_enum kept = logger->level();
  logger->sinks().push_back(sink);
  logger->set_level(level);
  RecordedRun run = run_recorded(options);
  logger->sinks().pop_back();
  logger->set_level(kept);
  log = captured.str();
  return run;
}

}  // namespace tavro::cli::testing
