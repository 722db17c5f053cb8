// Prints the resolved call edges of an indexed folder as tab-separated
// lines, for the call-graph oracle script (bench/callgraph_oracle.py):
//
//   caller package, receiver, name, file, callee package, receiver, name,
//   kind, resolver
//
// Receivers are written without leading stars. With --symbols, every
// function and method instead: package, receiver, name. The store is the one
// TAVRO_HOME and TAVRO_DB_KEY name; the folder must have been indexed there.
//
//   tavro-bench-edges [--symbols] FOLDER

#include <cstdio>
#include <filesystem>
#include <string>

#include "tavro/store/db.hpp"

namespace {

constexpr const char* kEdges =
    "SELECT cp.import_path, LTRIM(COALESCE(cs.receiver_type, ''), '*'), cs.name, "
    "COALESCE((SELECT MIN(bs.rel_path) FROM branch_symbols bs WHERE bs.symbol_id = cs.id), ''), "
    "ep.import_path, LTRIM(COALESCE(es.receiver_type, ''), '*'), es.name, es.kind, c.resolver "
    "FROM calls_resolved c JOIN symbols cs ON cs.id = c.caller_id JOIN packages cp ON cp.id = cs.package_id "
    "JOIN symbols es ON es.id = c.callee_id JOIN packages ep ON ep.id = es.package_id WHERE c.project_id = $1";

constexpr const char* kSymbols =
    "SELECT p.import_path, LTRIM(COALESCE(s.receiver_type, ''), '*'), s.name FROM symbols s "
    "JOIN packages p ON p.id = s.package_id WHERE s.project_id = $1 AND s.kind IN ('function', 'method')";

}  // namespace

int main(int argc, char** argv) {
  const bool symbols = argc == 3 && std::string(argv[1]) == "--symbols";
  if (argc != 2 && !symbols) {
    std::fprintf(stderr, "usage: %s [--symbols] FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::canonical(argv[argc - 1]);
  auto store = tavro::store::Store::open_default();
  if (!store) {
    std::fprintf(stderr, "open store: %s\n", store.error().display().c_str());
    return 1;
  }
  auto project = store->project_id_for(folder);
  if (!project || !*project) {
    std::fprintf(stderr, "no project for %s\n", folder.c_str());
    return 1;
  }
  auto printed = store->session().each_row(symbols ? kSymbols : kEdges, {**project}, [](const tavro::store::Cells& row) {
    for (std::size_t col = 0; col < row.size(); ++col) {
      std::fputs(row.display(col).c_str(), stdout);
      std::fputc(col + 1 == row.size() ? '\n' : '\t', stdout);
    }
    return true;
  });
  if (!printed) {
    std::fprintf(stderr, "%s\n", printed.error().detail().c_str());
    return 1;
  }
  return 0;
}
