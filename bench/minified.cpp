// Indexes workspaces that each hold one generated single-line TypeScript
// file, the shape of minified bundles, and prints wall time and peak memory
// of each run: one file of 50 MB (above the extraction size limit, recorded
// without symbols), one just below the limit (every function extracted), and
// a one-line workspace as the base line.
//
//   tavro-bench-minified
//
// Every run happens in a child process of its own, in a fresh data folder
// under /tmp with a fixed database key, so that its peak memory is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavro/cli/index_command.hpp"
#include "tavro/cli/support_log.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Functions on one line until the text reaches `bytes`.
std::string one_line_bundle(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  for (std::size_t i = 0; text.size() < bytes; ++i) {
    text += "/*f*/function f" + std::to_string(i) + "(a){return a+" + std::to_string(i) + "};";
  }
  return text;
}

struct Case {
  const char* name;
  std::size_t bytes;
};

// Runs one index in a child process; false when it failed.
bool run_case(const stdfs::path& base, const Case& c) {
  const stdfs::path workspace = base / c.name / "ws";
  stdfs::create_directories(workspace);
  std::ofstream(workspace / "bundle.ts", std::ios::binary) << one_line_bundle(c.bytes);

  std::fflush(nullptr);
  const Clock::time_point start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setenv("TAVRO_HOME", (base / c.name / "home").c_str(), 1);
    ::setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000042", 1);
    // Log lines go to the run's own support log, as with `tavro index`.
    tavro::cli::init("tavro-bench");
    tavro::cli::IndexOptions options;
    options.root = workspace;
    auto result = tavro::cli::run_index_with_events(options, [](tavro::cli::IndexEvent) {});
    if (!result) std::fprintf(stderr, "%s: %s\n", c.name, result.error().display().c_str());
    tavro::cli::shutdown_log();
    std::fflush(nullptr);
    ::_exit(result ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-22s %9.1f MB %8.2f s %9.0f MiB peak\n", c.name, static_cast<double>(c.bytes) / 1e6, seconds,
              static_cast<double>(usage.ru_maxrss) / 1024.0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/tavro-bench-minified-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const stdfs::path base = pattern;
  const Case cases[] = {
      {"one-line-tiny", 100},
      {"one-line-below-limit", 4'000'000},
      {"one-line-50MB", 50'000'000},
  };
  std::printf("%-22s %12s %10s %14s\n", "workspace", "file", "wall", "memory");
  bool ok = true;
  for (const Case& c : cases) ok = run_case(base, c) && ok;
  std::error_code ec;
  stdfs::remove_all(base, ec);
  return ok ? 0 : 1;
}
