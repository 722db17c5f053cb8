// Wall time of whole `tavro` runs that do little work of their own: what a
// coding agent pays per call before any query runs.
//
//   tavro-bench-cli_startup [RUNS] [TAVRO_BINARY]
//
// The program defaults to programs/tavro/tavro of the same build folder. Each
// run gets a fresh data folder and key in a temporary directory.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include "process_timing.hpp"


namespace {

using namespace tavro::bench;

namespace fs = std::filesystem;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string program =
      argc > 2 ? argv[2] : (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "programs/tavro/tavro").string();

  std::string pattern = (fs::temp_directory_path() / "tavro-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  const fs::path project = root / "project";
  fs::create_directories(project);
  setenv("TAVRO_HOME", (root / "home").c_str(), 1);
  setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);

  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"--version (parser only)", {"--version"}},
      {"setup (no store)", {"setup"}},
      {"status (one store open)", {"status"}},
      {"status --json", {"status", "--json"}},
  };
  std::printf("%-30s %8s %8s  (%d runs)\n", "command", "median", "p90", runs);
  for (const Case& c : cases) {
    timed_run(program, c.args, project);  // the first run creates the store
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) samples.push_back(timed_run(program, c.args, project));
    const Figures figures = summarize(samples);
    std::printf("%-30s %6.1fms %6.1fms\n", c.label, figures.p50, figures.p90);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
