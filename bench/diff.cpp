// Diff review over the index of a real code base, the way a coding agent
// pays for it: `tavro diff review --json` as a fresh process reading a diff
// on standard input, from the project folder, beside `git apply --stat` of
// the same diff as a reference for merely reading it.
//
//   tavro-bench-diff [SOURCE] [TAVRO_BINARY]
//
// SOURCE defaults to /usr/share/go-1.19/src. The source is indexed into a
// fresh data folder. The diff is made with `git diff --no-index` from copies
// of 50 of its indexed Go files (chosen with a fixed seed among those of at
// least 150 lines outside test data) with 11 lines of each changed, its
// paths rewritten to the tree's, so that every file matches an indexed one.
// Beside the review, an empty diff through the same command shows the fixed
// cost of a process (start-up, store opens, exit).

#include <fcntl.h>
#include "tavro/store/session.hpp"
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tavro/query/diff.hpp"
#include "tavro/store/db.hpp"
#include "process_timing.hpp"


namespace {

using namespace tavro::bench;

namespace fs = std::filesystem;

constexpr int kRuns = 10;
constexpr std::size_t kFiles = 50;
constexpr std::size_t kChangedPerFile = 11;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "tavro-bench-diff: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) fail("popen " + command);
  char buffer[65536];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// The diff of 50 changed copies of indexed files, with "a/old/<rel>" and
// "b/new/<rel>" rewritten to "a/<rel>" and "b/<rel>".
std::string make_diff(const fs::path& source, const fs::path& scratch, std::vector<fs::path> indexed) {
  std::vector<fs::path> candidates;
  for (const fs::path& rel : indexed) {
    // Test data is not code of the tree.
    if (rel.extension() != ".go" || rel.string().find("testdata/") != std::string::npos) continue;
    if (lines_of(read_file(source / rel)).size() >= 150) candidates.push_back(rel);
  }
  std::sort(candidates.begin(), candidates.end());
  std::mt19937 random(20261218);
  std::shuffle(candidates.begin(), candidates.end(), random);
  if (candidates.size() < kFiles) fail("fewer than 50 indexed Go files of 150 lines");
  candidates.resize(kFiles);

  std::string diff;
  for (const fs::path& rel : candidates) {
    const std::string text = read_file(source / rel);
    std::vector<std::string> lines = lines_of(text);
    for (std::size_t k = 1; k <= kChangedPerFile; ++k) lines[lines.size() * k / (kChangedPerFile + 1)] += " // review";
    std::string changed;
    for (const std::string& line : lines) changed += line + "\n";
    write_file(scratch / "old" / rel, text);
    write_file(scratch / "new" / rel, changed);
    const std::string one = shell_output("cd " + quoted(scratch) + " && git diff --no-index " +
                                         quoted(fs::path("old") / rel) + " " + quoted(fs::path("new") / rel));
    for (const std::string& line : lines_of(one)) {
      std::string out = line;
      if (line.starts_with("diff --git ") || line.starts_with("--- ") || line.starts_with("+++ ")) {
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"a/old/", "a/"}, {"b/new/", "b/"}}) {
          if (const auto at = out.find(from); at != std::string::npos) out.replace(at, from.size(), to);
        }
      }
      diff += out + "\n";
    }
  }
  return diff;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const fs::path source = fs::canonical(args.size() > 0 ? args[0] : "/usr/share/go-1.19/src");
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string program =
      args.size() > 1 ? args[1] : (self.parent_path().parent_path() / "programs/tavro/tavro").string();

  std::string pattern = (fs::temp_directory_path() / "tavro-bench-diff-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const fs::path root = pattern;
  setenv("TAVRO_HOME", (root / "home").c_str(), 1);
  setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);

  const auto index_started = Clock::now();
  if (timed_run(program, {"index", source.string()}, root) < 0) fail("tavro index failed");
  std::printf("indexed %s in %.1f s\n", source.c_str(), millis_since(index_started) / 1000.0);

  std::vector<fs::path> indexed;
  std::int64_t project_id = 0;
  {
    auto store = tavro::store::Store::open_default();
    if (!store) fail("open store: " + store.error().display());
    auto id = store->project_id_for(source);
    if (!id || !*id) fail("no project for " + source.string());
    project_id = **id;
    tavro::store::Session session = store->session();
    auto edges = session.query_one<std::int64_t>("SELECT COUNT(*) FROM calls_resolved WHERE project_id = $1",
                                                 {project_id});
    if (!edges) fail(edges.error().display());
    std::printf("call edges in the index: %s\n", std::to_string(edges->value_or(0)).c_str());
    auto files = session.query<std::string>("SELECT path FROM files WHERE project_id = $1 ORDER BY path", {project_id});
    if (!files) fail(files.error().display());
    for (const std::string& path : *files) indexed.push_back(fs::path(path).lexically_relative(source));
  }
  const std::string diff = make_diff(source, root / "scratch", indexed);
  const fs::path diff_file = root / "change.diff";
  write_file(diff_file, diff);
  std::printf("diff: %zu files, %zu lines, %zu bytes\n", kFiles, lines_of(diff).size(), diff.size());

  {
    auto store = tavro::store::Store::open_default();
    if (!store) fail("open store: " + store.error().display());
    const auto started = Clock::now();
    auto review = tavro::query::diff_review(*store, diff, {.project_id = project_id});
    if (!review) fail("review: " + review.error().display());
    std::size_t matched = 0;
    std::size_t touched = 0;
    for (const auto& file : review->files) {
      matched += file.indexed_path.empty() ? 0 : 1;
      touched += file.touched_symbols.size();
    }
    std::size_t reached = 0;
    for (const auto& symbol : review->symbols) reached += symbol.impact.transitive_callers.size();
    const double whole = millis_since(started);
    // The files alone, and one impact: what the other impacts cost shows.
    const auto one_started = Clock::now();
    if (!tavro::query::diff_review(*store, diff, {.project_id = project_id, .max_symbols = 1})) fail("review");
    std::printf("review in process with one impact: %.1f ms\n", millis_since(one_started));
    std::printf("review in process: %.1f ms; %zu of %zu files matched, %zu touched symbols, %zu reviewed, "
                "%zu transitive callers in their impacts\n",
                whole, matched, review->files.size(), touched, review->symbols.size(), reached);
  }

  const fs::path empty_file = root / "empty.diff";
  write_file(empty_file, "");
  std::vector<double> tavro_runs;
  std::vector<double> empty_runs;
  std::vector<double> git_runs;
  const std::string load_before = load_average();
  for (int run = 0; run < kRuns; ++run) {
    const double ms = timed_run(program, {"diff", "review", "--json"}, source, {.in = diff_file});
    if (ms < 0) fail("tavro diff review failed");
    tavro_runs.push_back(ms);
    const double empty_ms = timed_run(program, {"diff", "review", "--json"}, source, {.in = empty_file});
    if (empty_ms < 0) fail("tavro diff review of an empty diff failed");
    empty_runs.push_back(empty_ms);
    const double git_ms = timed_run("git", {"apply", "--stat", diff_file.string()}, source);
    if (git_ms < 0) fail("git apply --stat failed");
    git_runs.push_back(git_ms);
  }
  const Figures tavro = summarize(tavro_runs);
  const Figures empty = summarize(empty_runs);
  const Figures git = summarize(git_runs);
  std::printf("load average (1 min) %s before the runs, %s after\n", load_before.c_str(), load_average().c_str());
  std::printf("%-32s %9s %9s %9s\n", "whole process, 10 runs", "p50", "p90", "max");
  std::printf("%-32s %7.1fms %7.1fms %7.1fms\n", "tavro diff review --json", tavro.p50, tavro.p90, tavro.max);
  std::printf("%-32s %7.1fms %7.1fms %7.1fms\n", "the same, empty diff", empty.p50, empty.p90, empty.max);
  std::printf("%-32s %7.1fms %7.1fms %7.1fms\n", "git apply --stat", git.p50, git.p90, git.max);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
