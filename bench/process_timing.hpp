#pragma once
// What the whole-process benchmarks share: a child timed from spawn to exit,
// and the p50/p90/max of a set of samples.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace tavro::bench {

using Clock = std::chrono::steady_clock;

inline double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figures {
  double p50 = 0;
  double p90 = 0;
  double max = 0;
};

inline Figures summarize(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  return {at(0.5), at(0.9), samples.back()};
}

// Where a timed child reads and writes; standard error is always discarded.
struct ChildStreams {
  std::filesystem::path in = "/dev/null";
  std::filesystem::path out = "/dev/null";
  // Exit statuses up to this one count as a finished run (grep exits 1 when
  // nothing matched).
  int last_good_status = 0;
};

// Runs `program` (looked up on PATH when it names no folder) with `args` in
// `cwd`; the milliseconds from spawn to exit, or a negative value when it
// failed. A program that cannot be started ends the benchmark.
inline double timed_run(const std::string& program, const std::vector<std::string>& args,
                        const std::filesystem::path& cwd, const ChildStreams& streams = {}) {
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, streams.in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, streams.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double elapsed = millis_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) && WEXITSTATUS(status) <= streams.last_good_status ? elapsed : -1.0;
}

// The 1-minute load average: the machine is shared, so figures need it.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one.empty() ? "?" : one;
}

}  // namespace tavro::bench
