// The desktop's query library over the index of a real code base, the way the
// desktop pays for it: every operation opens and closes the store itself, so
// the bare store open is shown beside it.
//
//   tavro-bench-desktop_data [--pick] [SOURCE] [HISTORY_REPO] [LIST]
//
// SOURCE defaults to /usr/share/go-1.19/src, LIST to desktop_data_list.txt
// next to this file (lines "file PATH", relative to SOURCE, and "symbol QNAME"). HISTORY_REPO, when
// given (bench/make-history-repo.sh builds one), is indexed too and its git
// tab and overview are timed with the overview's peak memory. With TAVRO_HOME
// set, that data folder is used and kept (a re-run indexes nothing anew);
// otherwise a fresh one is made and removed. --pick chooses the fixed list
// once and writes it to LIST.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tavro/app/data.hpp"
#include "tavro/app/overview.hpp"
#include "tavro/store/db.hpp"
#include "process_timing.hpp"


namespace {

using namespace tavro::bench;

namespace fs = std::filesystem;
namespace app = tavro::app;

// Ends the process through std::exit, so a helper that calls it needs no error path of its own and
// its caller may take the result as valid. The stack is not unwound: nothing after the call runs,
// the clean-up at the end of main included.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "tavro-bench-desktop_data: %s\n", message.c_str());
  std::exit(1);
}

// Linux gives ru_maxrss in KiB, hence the single division by 1024. The value is a high-water mark
// for the whole life of the process and does not fall when memory is freed, so it can't be used to
// compare two steps of one run.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Two things are checked before the double dereference: the outer result holds a store error, the
// inner one is empty when the root has no project. Both end in the same message. The root has to
// be spelled as it was when indexed, which main ensures by passing canonical paths.
std::int64_t project_of(const fs::path& root) {
  auto store = tavro::store::Store::open_default();
  if (!store) fail("open store: " + store.error().display());
  auto id = store->project_id_for(root);
  if (!id || !*id) fail("no project for " + root.string());
  return **id;
}

// Indexing is done by the tavro program in a process of its own, and the id is then looked up from
// this one. Both must therefore use the same data folder, so TAVRO_HOME has to be set before the
// first call. A negative time from timed_run means the run failed.
std::int64_t index(const std::string& tavro, const fs::path& root) {
  const auto started = Clock::now();
  if (timed_run(tavro, {"index", root.string()}, root) < 0) fail("tavro index " + root.string() + " failed");
  std::printf("indexed %s in %.1f s\n", root.c_str(), millis_since(started) / 1000.0);
  return project_of(root);
}

// Stored paths relative to the root, as the desktop's walker gives them.
std::vector<std::string> relative_files(std::int64_t project_id, const fs::path& root) {
  auto tree = app::file_tree(project_id);
  if (!tree) fail("file_tree: " + tree.error().display());
  std::vector<std::string> out;
  // lexically_relative compares path text and does not touch the disk: with root /a/src,
  // /a/src/fmt/print.go becomes fmt/print.go. A root spelled differently from the stored prefix
  // would give a path full of "..".
  for (const auto& f : *tree) out.push_back(fs::path(f.path).lexically_relative(root).generic_string());
  return out;
}

// Unwraps a result or ends the run, with `what` naming the operation in the message. The result is
// taken by value, so its content can be moved out to the caller without a copy.
template <class T>
T must(tavro::Expected<T, app::AppError> r, const std::string& what) {
  if (!r) fail(what + ": " + r.error().display());
  return std::move(*r);
}

// One timed operation. `call` receives 0 to items - 1, so an operation that indexes a list must
// have that list's size as `items`. Where the index is ignored, `items` is just the number of
// repeats per round. The label is a bare pointer and must outlive the Op; string literals do.
struct Op {
  const char* label;
  std::function<void(std::size_t)> call;  // by item index
  std::size_t items;
};

// The first round is shown apart as well: the library keeps a file's stored
// bytes while the store is unchanged, so later rounds show a click after the
// first one on the same file.
void report(const std::vector<Op>& ops, int rounds) {
  std::printf("%-26s %10s %10s %8s %12s\n", "operation", "p50", "p90", "samples", "round 1 p50");
  for (const Op& op : ops) {
    std::vector<double> samples;
    std::vector<double> first;
    // Rounds are the outer loop, so an item comes up again only after all the others had their
    // turn. With 20 items and 3 rounds there are 60 samples, 20 of them in `first`. Round 1 is the
    // first visit by this operation only: operations higher in the list may already have read the
    // same files.
    for (int r = 0; r < rounds; ++r)
      for (std::size_t i = 0; i < op.items; ++i) {
        const auto started = Clock::now();
        op.call(i);
        samples.push_back(millis_since(started));
        if (r == 0) first.push_back(samples.back());
      }
    const Figures f = summarize(samples);
    std::printf("%-26s %8.1fms %8.1fms %8zu %10.1fms\n", op.label, f.p50, f.p90, samples.size(), summarize(first).p50);
  }
}

// Files: opGen.go, rewriteAMD64.go and 18 around the median line count.
// Symbols: the most-called functions, rewriteValueAMD64, a function without
// a body, the most-called method and an object path several symbols share.
void pick(std::int64_t project_id, const fs::path& root, const fs::path& list) {
  auto store = tavro::store::Store::open_default();
  if (!store) fail("open store: " + store.error().display());
  tavro::store::Session session = store->session();
  // The first column of every row; the project is $1.
  auto column = [&](const std::string& sql, tavro::store::Params more = {}) {
    // The project id always goes in first, so whatever the caller adds is numbered from $2 in the
    // order given.
    tavro::store::Params params{project_id};
    for (auto& param : more) params.push_back(std::move(param));
    std::vector<std::string> out;
    auto read = session.each_row(sql, params, [&](const tavro::store::Cells& cells) {
      out.push_back(cells.display(0));
      return true;
    });
    if (!read) fail(read.error().detail());
    return out;
  };
  std::vector<std::string> files = column(
      "SELECT path FROM files WHERE project_id = $1 AND (path LIKE '%/opGen.go' OR path LIKE '%/rewriteAMD64.go') "
      "ORDER BY path");
  const auto by_lines = column(
      "SELECT path FROM files WHERE project_id = $1 AND language = 'go' ORDER BY line_count, path");
  // Starts nine places below the middle of the list sorted by line count and walks up until 20
  // files are held. With 1000 Go files and two fixed ones already present, it takes indexes 491 to
  // 508. With fewer than 18 Go files the unsigned subtraction wraps to a huge number, the bound
  // check fails at once and nothing is added.
  for (std::size_t i = by_lines.size() / 2 - 9; files.size() < 20 && i < by_lines.size(); ++i)
    if (std::find(files.begin(), files.end(), by_lines[i]) == files.end()) files.push_back(by_lines[i]);

  // `u` keeps the object paths that belong to exactly one symbol, so a picked path is unambiguous.
  // `f` counts distinct callers, so five calls from one function count once. Ties are broken by
  // object path, which makes the choice repeatable over the same index.
  const char* unique_fan_in =
      "WITH u AS (SELECT object_path FROM symbols WHERE project_id = $1 GROUP BY object_path HAVING COUNT(*) = 1), "
      "f AS (SELECT callee_id, COUNT(DISTINCT caller_id) AS n FROM calls_resolved WHERE project_id = $1 "
      "GROUP BY callee_id) SELECT s.object_path FROM symbols s JOIN u USING (object_path) JOIN f ON f.callee_id = s.id "
      "WHERE s.project_id = $1 AND s.kind = $2 ORDER BY f.n DESC, s.object_path LIMIT $3";
  auto fan_in = [&](const std::string& kind, int n) { return column(unique_fan_in, {kind, n}); };
  std::vector<std::string> symbols = fan_in("function", 16);
  // This query and the ones below return at most one row. Looping over the result adds that row if
  // there is one and skips the entry otherwise, so a code base without such a symbol still gets a
  // list.
  for (const std::string& s : column("SELECT object_path FROM symbols WHERE project_id = $1 AND name = "
                                     "'rewriteValueAMD64' ORDER BY id LIMIT 1"))
    symbols.push_back(s);
  // A declaration without a body (implemented in assembly): no body hash.
  for (const std::string& s : column("SELECT object_path FROM symbols WHERE project_id = $1 AND kind = 'function' "
                                     "AND body_hash = '' AND object_path LIKE 'std/math.%' GROUP BY object_path "
                                     "HAVING COUNT(*) = 1 ORDER BY object_path LIMIT 1"))
    symbols.push_back(s);
  for (const std::string& s : fan_in("method", 1)) symbols.push_back(s);
  for (const std::string& s : column("SELECT object_path FROM symbols WHERE project_id = $1 AND kind = 'function' "
                                     "GROUP BY object_path HAVING COUNT(*) > 1 ORDER BY COUNT(*) DESC, object_path "
                                     "LIMIT 1"))
    symbols.push_back(s);

  // Replaces an existing list. File paths are written relative to the root and main joins them to
  // SOURCE again, so the list still fits when the same tree lies in another folder.
  std::ofstream out(list);
  for (const auto& f : files) out << "file " << fs::path(f).lexically_relative(root).generic_string() << '\n';
  for (const auto& s : symbols) out << "symbol " << s << '\n';
  std::printf("wrote %zu files and %zu symbols to %s\n", files.size(), symbols.size(), list.c_str());
}

// The overview alone in a process of its own, for its peak memory.
int overview_child(const fs::path& root) {
  // The project lookup opens the store too, so it is done before the clock starts and stays out of
  // the reported time.
  const std::int64_t id = project_of(root);
  const auto started = Clock::now();
  auto data = must(app::overview_data(id, 25), "overview_data");
  const double ms = millis_since(started);
  std::size_t runs = 0;
  for (const auto& row : *data.functions)
    for (const auto& h : row.history) runs += h.run_count();
  // main reads these five values back by position: milliseconds, peak MiB, commits, functions,
  // runs. A change of order or count here has to be made there as well, and nothing else may be
  // printed to standard output before them.
  std::printf("%.1f %.1f %zu %zu %zu\n", ms, peak_rss_mib(), data.commits.size(), data.functions->size(), runs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Handled before the environment defaults below: the child has to open the data folder its
  // parent has indexed, not make an empty one of its own.
  if (args.size() == 2 && args[0] == "--overview-child") return overview_child(args[1]);
  const bool picking = !args.empty() && args.front() == "--pick";
  if (picking) args.erase(args.begin());
  // An empty SOURCE also selects the default, so HISTORY_REPO can be given without it. canonical
  // resolves links and throws when the folder does not exist; the result is the one spelling used
  // for indexing, lookup and relative paths.
  const fs::path source = fs::canonical(args.size() > 0 && !args[0].empty() ? args[0] : "/usr/share/go-1.19/src");
  const std::string history = args.size() > 1 ? args[1] : "";
  const fs::path list = args.size() > 2 ? fs::path(args[2]) : fs::path(TAVRO_BENCH_DIR) / "desktop_data_list.txt";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // Found relative to this binary: from build/bench/NAME two parents up is build, which gives
  // build/programs/tavro/tavro. The build tree's layout must stay that way.
  const std::string tavro = (self.parent_path().parent_path() / "programs/tavro/tavro").string();

  // Stays empty when the caller brought a data folder. The removals further down test for that, so
  // only a folder made here is deleted.
  fs::path scratch;
  if (!std::getenv("TAVRO_HOME")) {
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and `pattern` holds the
    // real name afterwards.
    std::string pattern = (fs::temp_directory_path() / "tavro-bench-desktop-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    scratch = pattern;
    setenv("TAVRO_HOME", scratch.c_str(), 1);
  }
  if (!std::getenv("TAVRO_DB_KEY"))
    setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);

  const std::int64_t id = index(tavro, source);
  if (picking) {
    pick(id, source, list);
    if (!scratch.empty()) fs::remove_all(scratch);
    return 0;
  }
  std::vector<std::string> files;
  std::vector<std::string> symbols;
  {
    std::ifstream in(list);
    for (std::string line; std::getline(in, line);) {
      // rfind with position 0 is a starts-with test, and 5 and 7 are the lengths of the two
      // prefixes. "file fmt/print.go" becomes SOURCE/fmt/print.go, while symbols are kept as
      // written. Lines with neither prefix are ignored.
      if (line.rfind("file ", 0) == 0) files.push_back((source / line.substr(5)).string());
      if (line.rfind("symbol ", 0) == 0) symbols.push_back(line.substr(7));
    }
  }
  if (files.empty() || symbols.empty()) fail("no files or symbols in " + list.string());

  const auto summary = must(app::summary(id), "summary");
  std::printf("%llu files, %llu symbols, %llu call edges; %zu listed files, %zu listed symbols; load %s",
              static_cast<unsigned long long>(summary.files), static_cast<unsigned long long>(summary.symbols),
              static_cast<unsigned long long>(summary.calls), files.size(), symbols.size(),
              [] {
                // Static, because the pointer is used by printf after the lambda has returned.
                // fgets keeps the newline of the file, which ends the printed line; the "?"
                // default carries its own for the case that the file can't be opened.
                static char text[128] = "?\n";
                if (FILE* f = std::fopen("/proc/loadavg", "r")) {
                  if (!std::fgets(text, sizeof text, f)) text[0] = 0;
                  std::fclose(f);
                }
                return text;
              }());

  constexpr int kRounds = 3;
  // The lambdas hold id, files and symbols by reference, so these must outlive `ops` and stay
  // unchanged while it runs. Results are dropped at once, but building and destroying them is part
  // of the measured time.
  const std::vector<Op> ops = {
      {"bare store open + close",
       [](std::size_t) {
         // The store is closed when `s` goes out of scope at the end of the lambda, which puts the
         // close inside the timed call.
         auto s = tavro::store::Store::open_default();
         if (!s) fail("open: " + s.error().display());
       },
       symbols.size()},
      {"file_tree", [&](std::size_t) { must(app::file_tree(id), "file_tree"); }, files.size()},
      {"file_source", [&](std::size_t i) { must(app::file_source(id, files[i]), "file_source"); }, files.size()},
      {"file_outline", [&](std::size_t i) { must(app::file_outline(id, files[i]), "file_outline"); }, files.size()},
      {"file_line_scores (combined)",
       [&](std::size_t i) { must(app::file_line_scores(id, files[i], 1), "file_line_scores"); }, files.size()},
      {"file_outbound_calls",
       [&](std::size_t i) { must(app::file_outbound_calls(id, files[i]), "file_outbound_calls"); }, files.size()},
      {"callers_for", [&](std::size_t i) { must(app::callers_for(id, symbols[i]), "callers_for"); }, symbols.size()},
      {"callees_for", [&](std::size_t i) { must(app::callees_for(id, symbols[i]), "callees_for"); }, symbols.size()},
      {"graph_for_symbol",
       [&](std::size_t i) { must(app::graph_for_symbol(id, symbols[i]), "graph_for_symbol"); }, symbols.size()},
      {"siblings_for", [&](std::size_t i) { must(app::siblings_for(id, symbols[i]), "siblings_for"); }, symbols.size()},
      {"file_recent_commits",
       [&](std::size_t i) { must(app::file_recent_commits(id, files[i], 50), "file_recent_commits"); }, files.size()},
      {"file_activity (90 days)",
       [&](std::size_t i) { must(app::file_activity(id, files[i], 90), "file_activity"); }, files.size()},
      {"overview_data (25)", [&](std::size_t) { must(app::overview_data(id, 25), "overview_data"); }, 8},
  };
  report(ops, kRounds);

  // Freshness of every file beside sha256sum of the same files.
  const auto all = relative_files(id, source);
  std::vector<double> ours;
  std::vector<double> theirs;
  // The two measurements take turns, so a change in machine load during the run falls on both.
  // Counting the indexed files happens after our time is taken.
  for (int r = 0; r < 3; ++r) {
    const auto started = Clock::now();
    const auto statuses = must(app::file_statuses_for(id, source, all), "file_statuses_for");
    ours.push_back(millis_since(started));
    std::size_t indexed = 0;
    for (const auto& [path, status] : statuses) indexed += status == app::FileStatus::Indexed ? 1 : 0;
    if (r == 0) std::printf("file_statuses_for: %zu files, %zu indexed\n", all.size(), indexed);
    const double ms = timed_run("sha256sum", all, source);
    if (ms < 0) fail("sha256sum failed");
    theirs.push_back(ms);
  }
  std::printf("file_statuses_for over all files: p50 %.0f ms; sha256sum of them: p50 %.0f ms\n",
              summarize(ours).p50, summarize(theirs).p50);

  if (!history.empty()) {
    const fs::path repo = fs::canonical(history);
    const std::int64_t hid = index(tavro, repo);
    auto hfiles = relative_files(hid, repo);
    std::vector<std::string> picked;
    // Spreads up to 20 picks over the list: 105 files give a step of 5 and indexes 0, 5, ... 95.
    // Below 20 files the division gives 0, and the minimum of 1 keeps the loop from picking the
    // first file again and again; all files are then taken.
    for (std::size_t i = 0; i < hfiles.size() && picked.size() < 20; i += std::max<std::size_t>(hfiles.size() / 20, 1))
      picked.push_back(hfiles[i]);
    std::printf("history repository: %zu files, %zu timed\n", hfiles.size(), picked.size());
    report({{"file_recent_commits",
             [&](std::size_t i) { must(app::file_recent_commits(hid, picked[i], 50), "file_recent_commits"); },
             picked.size()},
            {"file_activity (90 days)",
             [&](std::size_t i) { must(app::file_activity(hid, picked[i], 90), "file_activity"); }, picked.size()},
            {"overview_data (25)", [&](std::size_t) { must(app::overview_data(hid, 25), "overview_data"); }, 5}},
           kRounds);
    const std::string out = (fs::temp_directory_path() / "tavro-bench-desktop-overview.txt").string();
    for (int r = 0; r < 3; ++r) {
      // A new process for each of the three runs, because this one's peak already includes
      // everything timed above. The child's standard output goes to `out`, which is read back
      // below.
      if (timed_run(self.string(), {"--overview-child", repo.string()}, repo, {.out = out}) < 0)
        fail("overview child failed");
      std::ifstream in(out);
      double ms = 0;
      double rss = 0;
      std::size_t commits = 0;
      std::size_t functions = 0;
      std::size_t runs = 0;
      in >> ms >> rss >> commits >> functions >> runs;
      std::printf("overview in its own process: %.0f ms, peak RSS %.0f MiB (%zu commits, %zu functions, %zu runs)\n",
                  ms, rss, commits, functions, runs);
    }
    fs::remove(out);
  }
  // Covers this process alone, over its whole run; the indexing, sha256sum and overview children
  // are not in it.
  std::printf("peak RSS of this process: %.0f MiB\n", peak_rss_mib());
  if (!scratch.empty()) fs::remove_all(scratch);
  return 0;
}
