#pragma once
// Shared set-up of the index run tests: the shared test support under the
// names these tests use, and runs that keep their events and log lines.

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

#include "tavro/cli/index_command.hpp"
#include "tavro/store/db.hpp"
#include "tavro/testing/git.hpp"
#include "tavro/testing/process.hpp"
#include "tavro/testing/store.hpp"
#include "tavro/testing/temp_dir.hpp"

namespace tavro::cli::testing {

namespace fs = std::filesystem;

using ::tavro::testing::Commit;
using ::tavro::testing::git_env;
using ::tavro::testing::IndexEnvTest;
using ::tavro::testing::init_and_commit;
using ::tavro::testing::kTavro;
using ::tavro::testing::make_temp_dir;
using ::tavro::testing::make_two_commit_repo;
using ::tavro::testing::open_store_in;
using ::tavro::testing::ProcessLaunch;
using ::tavro::testing::ProcessResult;
using ::tavro::testing::program_env;
using ::tavro::testing::read_file;
using ::tavro::testing::run_process;
using ::tavro::testing::sh;
using ::tavro::testing::shell_quoted;
using ::tavro::testing::StdoutMode;
using ::tavro::testing::TempDir;
using ::tavro::testing::TempHome;
using ::tavro::testing::test_key_hex;
using ::tavro::testing::write_file;

// `git -C REPO ARGS` with the fixture identity; a failure fails the test.
inline void git(const fs::path& repo, const std::string& args) { ::tavro::testing::git_shell(repo, args); }

// A statement's rows as lines of `|`-separated values ("NULL" for a null),
// for comparing what two runs stored; a failed statement fails the test.
inline std::string rows_text(store::Store& store, const std::string& sql, std::int64_t project_id) {
  std::string out;
  auto result = store.session().each_row(sql, {project_id}, [&](const store::Cells& row) {
    for (std::size_t column = 0; column < row.size(); ++column) {
      if (column != 0) out += '|';
      out += row.is_null(column) ? "NULL" : row.text(column);
    }
    out += '\n';
    return true;
  });
  EXPECT_TRUE(result) << sql << ": " << (result ? "" : result.error().display());
  return out;
}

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
