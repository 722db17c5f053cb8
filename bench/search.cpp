// Search and rank over the index of a real code base, the way an agent pays
// for them: one fresh `tavro` process per question, run from the project
// folder, beside the store-open time and the in-process time, with
// `grep -rniw` of each query's first word over the tree as the reference.
//
//   tavro-bench-search [SOURCE] [QUERIES] [TAVRO_BINARY]
//
// SOURCE defaults to /usr/share/go-1.19/src and QUERIES to search_queries.txt
// next to this file: one query per line, optionally followed by a tab and the
// object path the query should find among the first five hits (relevance,
// lexical only: no model is used).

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
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavro/cli/commands/qname.hpp"
#include "tavro/cli/commands/rank.hpp"
#include "tavro/cli/commands/search.hpp"
#include "tavro/retrieve/search.hpp"
#include "tavro/store/db.hpp"
#include "process_timing.hpp"


namespace {

using namespace tavro::bench;

namespace fs = std::filesystem;

// Search and rank processes are repeated this often per argument list, while grep and the
// in-process calls run once each. Ten queries therefore give 100 search process samples against
// ten grep samples.
constexpr int kRuns = 10;

// Never returns, so a caller can use a result straight after its check without an else branch.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "tavro-bench-search: %s\n", message.c_str());
  std::exit(1);
}

// Moves the store out to the caller, whose scope then decides how long it stays open. Call it only
// once main has set the environment, so that it opens the same store the child processes use.
tavro::store::Store open_store() {
  auto store = tavro::store::Store::open_default();
  if (!store) fail("open store: " + store.error().display());
  return std::move(*store);
}

struct Query {
  std::string text;
  std::string target;  // empty: no relevance check
};

// A file that cannot be opened yields an empty list, just like an empty file; main stops on both.
std::vector<Query> read_queries(const fs::path& file) {
  std::vector<Query> queries;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    // Without a tab, find gives npos and substr(0, npos) keeps the whole line as the text. With
    // one, "parse url", tab, "url.Parse" becomes the text "parse url" and the target "url.Parse".
    queries.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
  }
  return queries;
}

// The column widths have to match the heading row printed in main.
void print_row(const char* label, const Figures& process, const Figures& alone) {
  std::printf("%-34s %8.1fms %8.1fms %10.2fms %10.2fms\n", label, process.p50, process.p90, alone.p50, alone.p90);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // canonical throws if the folder does not exist. The resolved absolute path serves both as the
  // children's working folder and as the key for looking up the project.
  const fs::path source = fs::canonical(args.size() > 0 ? args[0] : "/usr/share/go-1.19/src");
  const fs::path queries_file = args.size() > 1 ? fs::path(args[1]) : fs::path(TAVRO_BENCH_DIR) / "search_queries.txt";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The default is found relative to this binary: /b/bench/tavro-bench-search leads to
  // /b/programs/tavro/tavro.
  const std::string program =
      args.size() > 2 ? args[2] : (self.parent_path().parent_path() / "programs/tavro/tavro").string();
  const std::vector<Query> queries = read_queries(queries_file);
  if (queries.empty()) fail("no queries in " + queries_file.string());

  std::string pattern = (fs::temp_directory_path() / "tavro-bench-search-XXXXXX").string();
  // mkdtemp replaces the X characters in the buffer itself, so root may be taken from pattern only
  // after this call.
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const fs::path root = pattern;
  // Must come before the first child process and the first open_store, or the two sides would work
  // on different stores.
  setenv("TAVRO_HOME", (root / "home").c_str(), 1);
  setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  setenv("HOME", root.c_str(), 1);  // no model under ~/.tavro/models
  unsetenv("TAVRO_EMBED_MODEL");

  const auto index_started = Clock::now();
  if (timed_run(program, {"index", source.string()}, root) < 0) fail("tavro index failed");
  std::printf("indexed %s in %.1f s\n", source.c_str(), millis_since(index_started) / 1000.0);

  std::int64_t project_id = 0;
  {
    // The block closes this store before the query loop opens its own.
    tavro::store::Store store = open_store();
    auto id = store.project_id_for(source);
    // Two separate cases: the lookup itself failed, or it succeeded and found no project.
    if (!id || !*id) fail("no project for " + source.string());
    project_id = **id;
  }

  // In process: the store open every process pays, the search as the command
  // asks for it (ten times the limit), and the relevance of the JSON answer.
  std::vector<double> opens;
  std::vector<double> searches;
  int relevant = 0;
  int judged = 0;
  for (const Query& q : queries) {
    // Every query opens the store anew, which gives one open sample per query and keeps that time
    // out of the search sample.
    const auto opened = Clock::now();
    tavro::store::Store store = open_store();
    opens.push_back(millis_since(opened));
    const auto started = Clock::now();
    auto hits = tavro::retrieve::search(store, q.text,
                                        {.embedding_kinds = {"doc", "sig"}, .kinds = {}, .exported_only = false,
                                         .include_tests = false, .query_embedding = std::nullopt,
                                         .project_id = project_id, .limit = 100, .dedupe_token_hash = true});
    searches.push_back(millis_since(started));
    if (!hits) fail(q.text + ": " + hits.error().display());
    // A query without a target still counts for the timings but not for the hit rate.
    if (q.target.empty()) continue;
    std::ostringstream out;
    // Read the path first, because the next call moves the store away.
    const fs::path db_path = store.path();
    // The limit of 5 is what makes the result a hit@5 figure.
    auto ran = tavro::cli::commands::search::run_with({db_path, q.text, project_id, 5, tavro::cli::Format::Json, false},
                                                      out, std::move(store));
    if (!ran) fail(q.text + ": " + ran.error().display());
    ++judged;
    std::string found;
    const nlohmann::json answer = nlohmann::json::parse(out.str());
    for (const auto& hit : answer["data"]) {
      const std::string qname = hit["qname"];
      found += " " + qname;
      // The slash makes a short target match whole path parts only: "url.Parse" accepts
      // "std/net/url.Parse" but not "std/myurl.Parse".
      if (qname == q.target || qname.ends_with("/" + q.target)) {
        ++relevant;
        found += " (hit)";
        // Stopping here counts a query at most once and leaves the matching hit last in the
        // printed list, so its rank can be read off.
        break;
      }
    }
    std::printf("  %-36s %s ->%s\n", q.text.c_str(), q.target.c_str(), found.c_str());
  }
  std::printf("hit@5 (lexical only): %d of %d\n", relevant, judged);

  // No store is open in this process from here on, which the child processes need to open the file
  // themselves.
  std::vector<double> search_runs;
  std::vector<double> grep_runs;
  for (const Query& q : queries) {
    for (int r = 0; r < kRuns; ++r) {
      const double ms = timed_run(program, {"search", q.text, "--json"}, source);
      if (ms < 0) fail("search process failed for " + q.text);
      search_runs.push_back(ms);
    }
    const std::string first_word = q.text.substr(0, q.text.find(' '));
    // grep exits with 1 when no line matches, which is a valid timing here; higher codes are
    // errors.
    const double ms = timed_run("grep", {"-rniw", first_word, "."}, source, {.last_good_status = 1});
    if (ms < 0) fail("grep failed for " + first_word);
    grep_runs.push_back(ms);
  }

  // Six rankings followed by four cards; the label of the printed rank row repeats these counts.
  const std::vector<std::vector<std::string>> rank_args = {
      {"rank"},           {"rank", "complexity"}, {"rank", "coupling"},      {"rank", "churn"},
      {"rank", "effects"}, {"rank", "ambiguity"}, {"rank", "std/net/url.Parse"}, {"rank", "std/io.ReadAll"},
      {"rank", "std/strings.Split"}, {"rank", "std/strconv.Atoi"}};
  std::vector<double> rank_runs;
  std::vector<double> rank_alone;
  for (const auto& rank : rank_args) {
    for (int r = 0; r < kRuns; ++r) {
      const double ms = timed_run(program, rank, source);
      if (ms < 0) fail("rank process failed for " + rank.back());
      rank_runs.push_back(ms);
    }
    // Opened only after the child runs have ended, and before the clock starts, so the in-process
    // figure excludes the open.
    tavro::store::Store store = open_store();
    const auto started = Clock::now();
    std::optional<std::string> target;
    if (rank.size() > 1) target = rank[1];
    if (!target || tavro::cli::commands::rank::is_dimension_target(*target)) {
      const tavro::cli::commands::rank::Dimension dimension =
          target ? std::optional(tavro::cli::commands::rank::theme_from_str(*target)) : std::nullopt;
      if (!tavro::cli::commands::rank::query_rows(store, project_id, dimension, 80)) fail("rank rows");
    } else {
      // The card reads one definition of the path, as `tavro rank` does.
      const auto shown = tavro::cli::commands::qname::pick_definition(store, project_id, *target);
      // The first test short-circuits, so symbol_id is not used when no definition was found.
      if (shown.definitions == 0 || !tavro::cli::commands::rank::query_one(store, project_id, shown.symbol_id)) {
        fail("no rank row for " + *target);
      }
    }
    rank_alone.push_back(millis_since(started));
  }

  std::printf("%zu queries x %d runs; store open in process: p50 %.1f ms, p90 %.1f ms\n", queries.size(), kRuns,
              summarize(opens).p50, summarize(opens).p90);
  std::printf("%-34s %10s %10s %12s %12s\n", "", "proc p50", "proc p90", "alone p50", "alone p90");
  print_row("tavro search Q --json", summarize(search_runs), summarize(searches));
  print_row("tavro rank (6 rankings, 4 cards)", summarize(rank_runs), summarize(rank_alone));
  const Figures grep = summarize(grep_runs);
  std::printf("%-34s %8.1fms %8.1fms\n", "grep -rniw FIRST_WORD .", grep.p50, grep.p90);
  // With an error code, a failed cleanup neither throws nor changes the exit status.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
