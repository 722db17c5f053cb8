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

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the program with stdout and stderr on /dev/null; returns milliseconds.
double timed_run(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

struct Figures {
  double median;
  double p90;
};

Figures summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.5), at(0.9)};
}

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
      {"status (store opened twice)", {"status"}},
      {"status --json", {"status", "--json"}},
  };
  std::printf("%-30s %8s %8s  (%d runs)\n", "command", "median", "p90", runs);
  for (const Case& c : cases) {
    timed_run(program, c.args, project);  // the first run creates the store
    std::vector<double> samples;
    for (int i = 0; i < runs; ++i) samples.push_back(timed_run(program, c.args, project));
    const Figures figures = summarize(samples);
    std::printf("%-30s %6.1fms %6.1fms\n", c.label, figures.median, figures.p90);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
