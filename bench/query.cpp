// Call-graph queries over the index of a real code base, the way a coding
// agent pays for them: one fresh `tavro query ...` process per question, run
// from the project folder, beside the store-open time and the in-process
// query time so the gap is visible.
//
//   tavro-bench-query [--pick] [SOURCE] [QNAMES] [TAVRO_BINARY]
//
// SOURCE defaults to /usr/share/go-1.19/src and QNAMES to query_qnames.txt
// next to this file. The source is indexed into a fresh data folder. While
// the index holds no resolved call edges, the program seeds them from the
// stored call sites by plain name matching (a callee named in the caller's own
// package, or in a package named by the qualifier), so the graph has the
// shape of the real one. --pick chooses the fixed list of qualified names once
// (20 most-called functions, 20 from the middle of the fan-in order, 10
// leaves, each resolving to exactly one symbol) and writes it to QNAMES.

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
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "tavro/query/anatomy.hpp"
#include "tavro/query/graph.hpp"
#include "tavro/query/impact.hpp"
#include "tavro/query/lookup.hpp"
#include "tavro/store/db.hpp"
#include "process_timing.hpp"


namespace {

using namespace tavro::bench;

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "tavro-bench-query: %s\n", message.c_str());
  std::exit(1);
}

tavro::store::Store open_store() {
  auto store = tavro::store::Store::open_default();
  if (!store) fail("open store: " + store.error().display());
  return std::move(*store);
}

constexpr const char* kCountEdges = "SELECT COUNT(*) FROM calls_resolved WHERE project_id = $1";

std::int64_t count_edges(tavro::store::Store& store, std::int64_t project_id) {
  auto count = store.session().query_one<std::int64_t>(kCountEdges, {project_id});
  if (!count) fail(std::string(kCountEdges) + ": " + count.error().detail());
  return count->value_or(0);
}

// Call edges by name: the caller is every symbol with the call site's body
// hash; the callee is the function of that name in the caller's package (no
// qualifier) or in the package whose import path is, or ends with "/" and,
// the qualifier; the smallest id wins where several match.
constexpr const char* kSeedEdges = R"SQL(
INSERT INTO calls_resolved (project_id, caller_id, callee_id, site_offset, confidence, resolver)
SELECT rc.project_id, caller.id, MIN(callee.id), rc.site_offset, 1.0, 'bench'
FROM raw_calls rc
JOIN symbols caller ON caller.project_id = rc.project_id AND caller.body_hash = rc.caller_body_hash
JOIN packages cp ON cp.id = caller.package_id
JOIN packages pk ON pk.project_id = rc.project_id
  AND ((rc.qualifier = '' AND pk.id = cp.id)
       OR (rc.qualifier <> '' AND (pk.import_path = rc.qualifier OR pk.import_path LIKE '%/' || rc.qualifier)))
JOIN symbols callee ON callee.package_id = pk.id AND callee.name = rc.callee_name
  AND callee.kind IN ('function', 'method')
WHERE rc.project_id = $1
GROUP BY rc.project_id, caller.id, rc.site_offset, rc.callee_name
ON CONFLICT DO NOTHING
)SQL";

// Functions whose object path names exactly one symbol, by fan-in.
constexpr const char* kByFanIn = R"SQL(
WITH unique_paths AS (
  SELECT object_path FROM symbols WHERE project_id = $1 GROUP BY object_path HAVING COUNT(*) = 1
), fan_in AS (
  SELECT callee_id, COUNT(DISTINCT caller_id) AS n FROM calls_resolved WHERE project_id = $1 GROUP BY callee_id
), fan_out AS (
  SELECT caller_id, COUNT(*) AS n FROM calls_resolved WHERE project_id = $1 GROUP BY caller_id
)
SELECT sy.object_path, COALESCE(fi.n, 0), COALESCE(fo.n, 0)
FROM symbols sy
JOIN unique_paths u ON u.object_path = sy.object_path
LEFT JOIN fan_in fi ON fi.callee_id = sy.id
LEFT JOIN fan_out fo ON fo.caller_id = sy.id
WHERE sy.project_id = $1 AND sy.kind IN ('function', 'method') AND sy.object_path NOT LIKE '%/testdata/%'
ORDER BY COALESCE(fi.n, 0) DESC, sy.object_path
)SQL";

std::vector<std::string> pick(tavro::store::Store& store, std::int64_t project_id) {
  std::vector<std::string> called;
  std::vector<std::string> leaves;
  auto read = store.session().for_each<std::tuple<std::string, std::int64_t, std::int64_t>>(
      kByFanIn, {project_id}, [&](std::tuple<std::string, std::int64_t, std::int64_t> row) {
        auto& [path, fan_in, fan_out] = row;
        if (fan_in > 0) {
          called.push_back(std::move(path));
        } else if (fan_out == 0) {
          leaves.push_back(std::move(path));
        }
      });
  if (!read) fail(read.error().detail());
  std::vector<std::string> chosen;
  // `count` names from `first` on, one every `stride`, each resolving alone.
  auto take = [&](const std::vector<std::string>& from, std::size_t first, std::size_t count, std::size_t stride) {
    for (std::size_t i = first; i < from.size() && count > 0; i += std::max<std::size_t>(stride, 1)) {
      auto found = tavro::query::lookup_symbol_by_qname(store, from[i], project_id);
      if (!found || std::find(chosen.begin(), chosen.end(), from[i]) != chosen.end()) continue;
      chosen.push_back(from[i]);
      --count;
    }
  };
  take(called, 0, 20, 1);
  take(called, called.size() / 4, 20, called.size() / 2 / 20);  // spread over the middle half
  take(leaves, leaves.size() / 20, 10, leaves.size() / 10);
  return chosen;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool picking = !args.empty() && args.front() == "--pick";
  if (picking) args.erase(args.begin());
  const fs::path source = fs::canonical(args.size() > 0 ? args[0] : "/usr/share/go-1.19/src");
  const fs::path qnames_file = args.size() > 1 ? fs::path(args[1]) : fs::path(TAVRO_BENCH_DIR) / "query_qnames.txt";
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const std::string program =
      args.size() > 2 ? args[2] : (self.parent_path().parent_path() / "programs/tavro/tavro").string();

  std::string pattern = (fs::temp_directory_path() / "tavro-bench-query-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const fs::path root = pattern;
  setenv("TAVRO_HOME", (root / "home").c_str(), 1);
  setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);

  const auto index_started = Clock::now();
  if (timed_run(program, {"index", source.string()}, root) < 0) fail("tavro index failed");
  std::printf("indexed %s in %.1f s\n", source.c_str(), millis_since(index_started) / 1000.0);

  std::int64_t project_id = 0;
  {
    tavro::store::Store store = open_store();
    auto id = store.project_id_for(source);
    if (!id || !*id) fail("no project for " + source.string());
    project_id = **id;
    if (count_edges(store, project_id) == 0) {
      auto seeded = store.session().execute(kSeedEdges, {project_id});
      if (!seeded) fail(seeded.error().detail());
    }
    std::printf("call edges: %s\n", std::to_string(count_edges(store, project_id)).c_str());
    if (picking) {
      std::ofstream out(qnames_file);
      for (const std::string& qname : pick(store, project_id)) out << qname << '\n';
      std::printf("wrote %s\n", qnames_file.c_str());
      fs::remove_all(root);
      return 0;
    }
  }

  std::vector<std::string> qnames;
  {
    std::ifstream in(qnames_file);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) qnames.push_back(line);
    }
  }
  if (qnames.empty()) fail("no qualified names in " + qnames_file.string());

  // In process: one store open per question, as a process pays it, and the
  // query alone on an open store.
  std::vector<double> opens;
  std::vector<std::string> files;
  struct Sub {
    const char* label;
    std::function<std::vector<std::string>(std::size_t)> args;
    std::function<bool(tavro::store::Store&, std::size_t)> query;
  };
  const std::vector<Sub> subs = {
      {"callers", [&](std::size_t i) { return std::vector<std::string>{"query", "callers", qnames[i]}; },
       [&](tavro::store::Store& s, std::size_t i) {
         return tavro::query::callers(s, qnames[i], {.project_id = project_id, .limit = 10}).has_value();
       }},
      {"callees --depth 2",
       [&](std::size_t i) { return std::vector<std::string>{"query", "callees", qnames[i], "--depth", "2"}; },
       [&](tavro::store::Store& s, std::size_t i) {
         return tavro::query::callees(s, qnames[i], {.project_id = project_id, .limit = 10, .depth = 2}).has_value();
       }},
      {"impact", [&](std::size_t i) { return std::vector<std::string>{"query", "impact", qnames[i]}; },
       [&](tavro::store::Store& s, std::size_t i) {
         return tavro::query::impact(s, qnames[i], {.project_id = project_id}).has_value();
       }},
      {"anatomy (the symbol's file)",
       [&](std::size_t i) { return std::vector<std::string>{"query", "anatomy", files[i]}; },
       [&](tavro::store::Store& s, std::size_t i) {
         return tavro::query::anatomy(s, files[i], {.project_id = project_id}).has_value();
       }},
  };
  std::vector<std::vector<double>> in_process(subs.size());
  for (std::size_t i = 0; i < qnames.size(); ++i) {
    const auto opened = Clock::now();
    tavro::store::Store store = open_store();
    opens.push_back(millis_since(opened));
    auto found = tavro::query::lookup_symbol_by_qname(store, qnames[i], project_id);
    if (!found) fail(qnames[i] + ": " + found.error().display());
    files.push_back(found->file);
    for (std::size_t k = 0; k < subs.size(); ++k) {
      const auto started = Clock::now();
      if (!subs[k].query(store, i)) fail(std::string(subs[k].label) + " failed for " + qnames[i]);
      in_process[k].push_back(millis_since(started));
    }
  }

  const Figures open = summarize(opens);
  std::printf("%zu qualified names; store open in process: p50 %.1f ms, p90 %.1f ms\n", qnames.size(), open.p50,
              open.p90);
  std::printf("%-28s %10s %10s %14s %14s\n", "subcommand", "proc p50", "proc p90", "in-proc p50", "in-proc p90");
  for (std::size_t k = 0; k < subs.size(); ++k) {
    std::vector<double> samples;
    for (std::size_t i = 0; i < qnames.size(); ++i) {
      const double ms = timed_run(program, subs[k].args(i), source);
      if (ms < 0) fail(std::string(subs[k].label) + " process failed for " + qnames[i]);
      samples.push_back(ms);
    }
    const Figures process = summarize(samples);
    const Figures query = summarize(in_process[k]);
    std::printf("%-28s %8.1fms %8.1fms %12.2fms %12.2fms\n", subs[k].label, process.p50, process.p90, query.p50,
                query.p90);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
