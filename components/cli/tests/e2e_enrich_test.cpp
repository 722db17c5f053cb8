// Indexes a small repository in four languages with the real `tavro` and
// checks how its call sites were resolved, what the run logged, and that a
// second run in a fresh store gives the same edges and scores.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "tavro/enrich/ambiguity.hpp"
#include "tavro/enrich/resolve.hpp"
#include "index_fixture.hpp"

namespace tavro::cli::testing {
namespace {

// Each file supplies call shapes for the case table in the test below. Another method called Save,
// Close or new, or a changed import, can turn a resolved call into an unresolved one, so the
// sources and the table have to change together.
void write_fixture(const fs::path& repo) {
  write_file(repo / "go.mod", "module example.com/shop\n\ngo 1.21\n");
  // The same method is called in two ways: Total goes through its receiver variable c, while Grand
  // names the type, as in Cart.sum(c). The table expects a different resolver for each.
  write_file(repo / "shop/cart.go",
             "package shop\n\ntype Cart struct{ items []int }\n\n"
             "func (c *Cart) sum() int {\n\tt := 0\n\tfor _, v := range c.items {\n\t\tt += v\n\t}\n\treturn t\n}\n\n"
             "func (c *Cart) Total() int {\n\treturn c.sum()\n}\n\n"
             "func Grand(c *Cart) int {\n\treturn Cart.sum(c)\n}\n");
  // Save has one implementation, on Disk, so the call through the interface can resolve. Close has
  // two, on A and B, which leaves the call in Shut without a single target.
  write_file(repo / "store/saver.go",
             "package store\n\ntype Saver interface{ Save() error }\n\ntype Disk struct{}\n\n"
             "func (d Disk) Save() error { return nil }\n\nfunc Flush(s Saver) error {\n\treturn s.Save()\n}\n\n"
             "type Closer interface{ Close() error }\n\ntype A struct{}\ntype B struct{}\n\n"
             "func (A) Close() error { return nil }\nfunc (B) Close() error { return nil }\n\n"
             "func Shut(c Closer) error {\n\treturn c.Close()\n}\n");
  write_file(repo / "py/util.py", "def parse(text):\n    return text.strip()\n");
  // util is imported once as a module and once for its function, each under another name, so
  // resolving u.parse and p depends on following the aliases.
  write_file(repo / "py/repo.py",
             "import util as u\nfrom util import parse as p\n\n\nclass Repo:\n    def save(self):\n        return 1\n\n"
             "    def run(self):\n        return self.save()\n\n\ndef use_alias():\n    return u.parse(\"x\")\n\n\n"
             "def use_from():\n    return p(\"x\")\n\n\ndef use_class(r):\n    return Repo.save(r)\n");
  write_file(repo / "Cargo.toml", "[package]\nname = \"demo\"\nversion = \"0.1.0\"\n");
  write_file(repo / "src/parser.rs",
             "pub struct Parser {}\n\nimpl Parser {\n    pub fn new() -> Parser {\n        Parser {}\n    }\n}\n");
  write_file(repo / "src/util.rs", "pub fn assist() -> i32 {\n    1\n}\n");
  // Left and Right both define new in this one file, so the Self::new() inside Left has two
  // candidates. Parser::new() names its type and stays clear.
  write_file(repo / "src/main.rs",
             "use crate::parser::Parser;\n\nstruct Left {}\nstruct Right {}\n\n"
             "impl Left {\n    fn new() -> Self {\n        Self::new()\n    }\n}\n\n"
             "impl Right {\n    fn new() -> Self {\n        Right {}\n    }\n}\n\n"
             "fn build() -> Parser {\n    Parser::new()\n}\n\nfn call_assist() -> i32 {\n    crate::util::assist()\n}\n");
  write_file(repo / "lib/helper.ts", "export function helper(): number {\n  return 1;\n}\n");
  // This file only passes helper on, so it defines nothing that a call through "../lib" could
  // resolve to directly.
  write_file(repo / "lib/index.ts", "export { helper } from \"./helper\";\n");
  write_file(repo / "app/main.ts",
             "import { helper } from \"../lib/helper\";\nimport { helper as h } from \"../lib/helper\";\n\n"
             "export function direct(): number {\n  return helper();\n}\n\n"
             "export function aliased(): number {\n  return h();\n}\n\n"
             "export class Box {\n  store(): number {\n    return 1;\n  }\n  run(): number {\n"
             "    return this.store();\n  }\n}\n");
  // The added zero keeps this body different from that of direct in app/main.ts. The test joins
  // call sites to callers by body hash, and equal hashes would credit one function's calls to the
  // other.
  write_file(repo / "app/viaindex.ts",
             "import { helper } from \"../lib\";\n\nexport function throughIndex(): number {\n  return helper() + 0;\n}\n");
  git(repo, "init -q -b main");
  git(repo, "add -A");
  git(repo, "commit -q -m fixture");
}

class EnrichEndToEnd : public IndexEnvTest {
 protected:
  // home_ is read at each call, so once a test has pointed it at a new directory, the next run
  // works on a fresh store there.
  ProcessResult tavro(std::vector<std::string> args, const fs::path& cwd) {
    const std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                 {"HOME", home_.string()},
                                                 {"TAVRO_HOME", home_.string()},
                                                 {"TAVRO_DB_KEY", std::string(63, '0') + "7"}};
    return run_process(ProcessLaunch{kTavro, std::move(args), env, cwd, StdoutMode::Pipe, {}, ""});
  }

  // Gives each row as one line with its cells joined by bars, such as `a|NULL|3`, so that whole
  // tables can be compared as lists of strings. The store is opened for this call and closed on
  // return, which leaves it free for the next run of the program.
  std::vector<std::string> rows(const std::string& sql) {
    store::Store store = open_store();
    std::vector<std::string> out;
    auto result = store.session().each_row(sql, {}, [&](const store::Cells& cells) {
      std::string line;
      for (std::size_t col = 0; col < cells.size(); ++col) {
        line += (col == 0 ? "" : "|") + (cells.is_null(col) ? std::string("NULL") : cells.text(col));
      }
      out.push_back(line);
      return true;
    });
    if (!result) throw std::runtime_error(result.error().display());
    return out;
  }
};

TEST_F(EnrichEndToEnd, CallSitesResolveByTheirShape) {
  const fs::path repo = workspace("repo");
  write_fixture(repo);
  const auto indexed = tavro({"index", "--json", "."}, repo);
  ASSERT_EQ(indexed.status, 0) << indexed.err;
  const auto outcome = nlohmann::json::parse(indexed.out)["data"];

  // caller object path and callee name -> "resolver confidence" or "unresolved".
  std::map<std::pair<std::string, std::string>, std::string> got;
  // An edge belongs to a call site when caller and site offset both match. A site without an edge
  // still gives a row, marked 'unresolved', so the map tells an unresolved call from one that was
  // not extracted.
  for (const std::string& row :
       rows("SELECT s.object_path, r.callee_name, COALESCE((SELECT cr.resolver || ' ' || CAST(cr.confidence AS TEXT) "
            "FROM calls_resolved cr WHERE cr.caller_id = s.id AND cr.site_offset = r.site_offset), 'unresolved') "
            "FROM raw_calls r JOIN symbols s ON s.body_hash = r.caller_body_hash AND s.project_id = r.project_id")) {
    // Only the first two bars split the line: `demo.build|new|unresolved` would give the key
    // {demo.build, new} and the value unresolved. Neither name may contain a bar.
    const auto first = row.find('|');
    const auto second = row.find('|', first + 1);
    got[{row.substr(0, first), row.substr(first + 1, second - first - 1)}] = row.substr(second + 1);
  }
  // The extractor's confidence was stored as REAL and is widened before the
  // product, which is narrowed again when stored.
  auto stored = [](const char* resolver, double weight, float raw) {
    return std::string(resolver) + " " +
           duckdb::Value::FLOAT(static_cast<float>(weight * static_cast<double>(raw))).ToString();
  };
  struct Case {
    const char* caller;
    const char* callee;
    std::string expected;
  };
  // The last factor follows the form of the call: 0.8 for a bare name such as helper(), 0.75
  // through self or this, and 0.62 through another variable, type or path. The weight before it
  // goes with the resolver, except that global_name and method share 0.7.
  const Case cases[] = {
      {"example.com/shop/shop.Cart.Total", "sum", stored("receiver", 0.9, 0.62F)},  // its receiver variable
      {"example.com/shop/shop.Grand", "sum", stored("method", 0.7, 0.62F)},
      {"example.com/shop/store.Flush", "Save", stored("qualified_global", 0.5, 0.62F)},  // one implementation
      {"example.com/shop/store.Shut", "Close", "unresolved"},                             // two implementations
      {"py.repo.use_alias", "parse", stored("package", 0.9, 0.62F)},  // the module beside it
      {"py.repo.use_from", "p", stored("package", 0.9, 0.8F)},
      {"py.repo.Repo.run", "save", stored("receiver", 0.9, 0.75F)},
      {"py.repo.use_class", "save", stored("method", 0.7, 0.62F)},
      {"demo.build", "new", stored("method", 0.7, 0.62F)},
      {"demo.Left.new", "new", "unresolved"},  // Self:: with new in two impls
      {"demo.call_assist", "assist", stored("qualified_global", 0.5, 0.62F)},
      {"app.main.direct", "helper", stored("package", 0.9, 0.8F)},
      {"app.viaindex.throughIndex", "helper", stored("global_name", 0.7, 0.8F)},  // a re-export adds no symbol
      {"app.main.aliased", "h", stored("package", 0.9, 0.8F)},
      {"app.main.Box.run", "store", stored("receiver", 0.9, 0.75F)},
  };
  for (const Case& c : cases) {
    const auto found = got.find({c.caller, c.callee});
    // A missing entry stops the test here, because reading the end iterator on the next line would
    // be undefined.
    ASSERT_NE(found, got.end()) << c.caller << " " << c.callee;
    EXPECT_EQ(found->second, c.expected) << c.caller << " " << c.callee;
  }

  // The counts agree with the tables and the log.
  const std::int64_t raw_calls = count("SELECT COUNT(*) FROM raw_calls");
  const std::int64_t edges = count("SELECT COUNT(*) FROM calls_resolved");
  EXPECT_EQ(outcome["calls"].get<std::int64_t>(), edges);
  // Just one run has used this home so far, so the first entry of the logs folder is taken as its
  // log. This has to come before home_ is changed below.
  const std::string log = read_file(home_ / "logs" / fs::directory_iterator(home_ / "logs")->path().filename());
  for (const char* pass : {"resolve_calls", "compute_degrees", "compute_pagerank", "compute_scores",
                           "compute_ambiguity", "compute_risk", "compute_churn"}) {
    // The space after the name keeps a pass from being matched by a longer name that starts the
    // same way.
    EXPECT_NE(log.find(std::string("enrichment pass completed: ") + pass + " "), std::string::npos) << pass;
  }
  std::smatch match;
  ASSERT_TRUE(std::regex_search(log, match, std::regex(R"(resolved (\d+) raw call sites into (\d+) edges \((\d+) unresolved\))")));
  // Sites and edges are counted apart: the resolved and the unresolved sites add up to the rows of
  // raw_calls, while the middle number has to equal the rows of calls_resolved.
  EXPECT_EQ(std::stoll(match[1]) + std::stoll(match[3]), raw_calls);
  EXPECT_EQ(std::stoll(match[2]), edges);

  // A fresh store indexes the same tree into the same edges and scores.
  const std::string edges_sql = "SELECT * EXCLUDE (project_id) FROM calls_resolved ORDER BY ALL";
  const std::string scores_sql = "SELECT * EXCLUDE (project_id) FROM scores ORDER BY ALL";
  const auto first_edges = rows(edges_sql);
  const auto first_scores = rows(scores_sql);
  // Two empty lists would be equal, so the comparisons below mean something only if the first run
  // gave edges.
  ASSERT_FALSE(first_edges.empty());
  home_ = make_temp_dir("home2");
  cleanup_.push_back(home_);
  // tavro() takes the new home from home_, but the store opened in this process goes by the
  // environment, so both must change before the next run.
  setenv("TAVRO_HOME", home_.c_str(), 1);
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  EXPECT_EQ(rows(edges_sql), first_edges);
  EXPECT_EQ(rows(scores_sql), first_scores);

  // The run scores ambiguity beside the passes before it and checkpoints
  // beside resolution; the passes one after another on one connection give
  // the same rows.
  {
    // The scope closes this store before rows opens it again for the comparison.
    store::Store store = open_store();
    auto project = store.session().query_one<std::int64_t>("SELECT id FROM projects");
    ASSERT_TRUE(project) << project.error().display();
    const std::int64_t id = project->value_or(0);
    // The passes run on a store that already holds their results, so they must replace the rows of
    // calls_resolved and scores rather than add to them, or the lists would no longer match. The
    // order matters too, with calls resolved before the degrees, ranks and scores are computed.
    ASSERT_TRUE(enrich::resolve::resolve_calls(store, id));
    ASSERT_TRUE(enrich::resolve::compute_degrees(store, id));
    ASSERT_TRUE(enrich::resolve::compute_pagerank(store, id));
    ASSERT_TRUE(enrich::resolve::compute_scores(store, id));
    ASSERT_TRUE(enrich::ambiguity::compute_ambiguity(store, id));
    ASSERT_TRUE(enrich::resolve::compute_risk(store, id));
    ASSERT_TRUE(enrich::resolve::compute_churn(store, id));
  }
  // Compared with the rows of the very first run, so the fresh store and the passes run one by one
  // are held to the same result.
  EXPECT_EQ(rows(edges_sql), first_edges);
  EXPECT_EQ(rows(scores_sql), first_scores);
}

}  // namespace
}  // namespace tavro::cli::testing
