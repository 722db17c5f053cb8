// Runs `tavro metrics` and `tavro callgraph` on stores seeded with exact
// shapes, and checks the renderers' escaping of hostile package paths.

#include <gtest/gtest.h>
#include "tavro/store/session.hpp"

#include <csignal>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "index_fixture.hpp"
#include "tavro/cli/commands/callgraph.hpp"
#include "tavro/cli/commands/metrics.hpp"

namespace tavro::cli::testing {
namespace {

namespace cg = commands::callgraph;

// Splits on newlines with getline, so a final newline adds no empty entry: "graph LR\n" gives one
// line and empty text gives none. The line-count checks below depend on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Seeds rows straight into the store, then runs the built program as a child process on the same
// home folder. The exec helpers hold their store in a local variable, so it is destroyed before
// tavro() starts the child. Seeded rows must carry project_, the id registered for ws_, because
// tavro() uses ws_ as its working directory.
class GraphCommands : public IndexEnvTest {
 protected:
  void SetUp() override {
    IndexEnvTest::SetUp();
    // With the signal ignored, a write to a pipe whose reader has already exited returns an error
    // instead of ending the whole test program.
    std::signal(SIGPIPE, SIG_IGN);
    ws_ = workspace("ws");
    store::Store store = open_store();
    auto id = store.ensure_project("ws", ws_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with project_
    // still at 0.
    ASSERT_TRUE(id.has_value()) << id.error().display();
    project_ = *id;
  }

  // Arguments go over as a vector and no shell splits them here, which lets the metrics test pass
  // "" and " " as real arguments.
  ProcessResult tavro(std::vector<std::string> args) {
    const std::map<std::string, std::string> env{{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                                                 {"HOME", home_.string()},
                                                 {"TAVRO_HOME", home_.string()},
                                                 {"TAVRO_DB_KEY", std::string(63, '0') + "7"}};
    return run_process(ProcessLaunch{kTavro, std::move(args), env, ws_, StdoutMode::Pipe, {}, ""});
  }

  // ASSERT leaves just this helper when the SQL fails: the test is marked as failed, but its body
  // carries on with whatever was seeded.
  void exec(const std::string& sql) {
    store::Store store = open_store();
    auto result = store.session().run_script(sql);
    ASSERT_TRUE(result) << result.error().display() << "\n" << sql;
  }
  // Values are bound as parameters rather than pasted into the SQL, so package paths holding
  // quotes, backslashes or newlines need no escaping on their way in.
  void exec(const std::string& sql, const store::Params& params) {
    store::Store store = open_store();
    auto result = store.session().execute(sql, params);
    ASSERT_TRUE(result) << result.error().display() << "\n" << sql;
  }

  // One function per package path (ids from 1 in the given order) and one
  // call per (from index, to index) pair given, each at its own site.
  void seed_packages(const std::vector<std::string>& paths) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Package and function share one id, the 1-based position in paths, so seed_call(1, 2, ...)
      // reads as a call from the first package to the second. In the symbols insert $1 fills both
      // id and package_id, and $3 both object_path and name.
      const auto id = static_cast<std::int64_t>(i + 1);
      exec("INSERT INTO packages(id, project_id, import_path) VALUES ($1, $2, $3)", {id, project_, paths[i]});
      exec("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind) VALUES ($1, $2, $1, $3, $3, "
           "'function')",
           {id, project_, "f" + std::to_string(id)});
    }
  }
  // Each row counts as one call, and site keeps repeated calls between the same two functions
  // apart. Give every call in a test its own site number.
  void seed_call(int from, int to, int site) {
    exec("INSERT INTO calls_resolved(project_id, caller_id, callee_id, site_offset) VALUES ($1, $2, $3, $4)",
         {project_, from, to, site});
  }

  fs::path ws_;
  std::int64_t project_ = 0;
};

TEST_F(GraphCommands, CallgraphCountsCrossPackageCallsStrongestFirst) {
  seed_packages({"a", "b", "c"});
  // Id 9 stays clear of ids 1 to 3, which seed_packages has just used. This second function in
  // package a makes a call inside one package possible.
  exec("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind) VALUES (9, $1, 1, 'a.g', 'g', "
       "'function')",
       {project_});
  for (int site = 1; site <= 3; ++site) seed_call(1, 2, site);
  seed_call(2, 1, 4);
  seed_call(1, 9, 5);  // inside package a: never shown
  // Five call rows give two edges: three from a to b, one from b to a, and the one inside a is
  // dropped. Package c has no calls and does not appear.
  const auto text = tavro({"callgraph"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "callgraph: top 2 cross-package edge(s) by call count\na -> b  (3)\nb -> a  (1)\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
  };
  // A limit of 0 means no edges, not "unlimited". Text then prints the same message as a project
  // without such calls, while Mermaid and DOT still print a valid empty graph.
  const Case cases[] = {
      {"limit 0 text", {"callgraph", "--limit", "0"}, "callgraph: no cross-package calls found for this project\n"},
      {"limit 0 mermaid", {"callgraph", "--limit", "0", "--format", "mermaid"}, "graph LR\n"},
      {"limit 0 dot", {"callgraph", "--limit", "0", "--format", "dot"}, "digraph tavro {\n}\n"},
      {"limit 1 dot", {"callgraph", "--limit", "1", "--format", "dot"},
       "digraph tavro {\n  \"a\" -> \"b\" [label=\"3\"];\n}\n"},
      {"mermaid", {"callgraph", "--format", "mermaid"},
       "graph LR\n  a[\"a\"] -->|3| b[\"b\"]\n  b[\"b\"] -->|1| a[\"a\"]\n"},
  };
  for (const Case& c : cases) {
    const auto result = tavro(c.args);
    EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.name;
  }

  // JSON: packages are never cut; truncated says whether edges were.
  const std::pair<std::vector<std::string>, std::pair<std::size_t, bool>> json_cases[] = {
      {{"--json", "callgraph"}, {2, false}},
      {{"callgraph", "--format", "json", "--limit", "1"}, {1, true}},
      {{"--json", "callgraph", "--format", "json", "--limit", "0"}, {0, true}},
      {{"--json", "callgraph", "--limit", "2"}, {2, false}},
  };
  // Two edges exist, so limits 1 and 0 cut something and set truncated, while a limit of exactly 2
  // does not. Asking for JSON twice, by --json and by --format json, is accepted.
  for (const auto& [args, expected] : json_cases) {
    const auto result = tavro(args);
    // This one is fatal because parsing the output of a failed run would throw and hide the
    // program's own message.
    ASSERT_EQ(result.status, 0) << result.err;
    const auto doc = nlohmann::json::parse(result.out);
    EXPECT_EQ(doc["command"], "callgraph");
    EXPECT_EQ(doc["data"]["packages"], nlohmann::json::array({"a", "b"}));
    EXPECT_EQ(doc["data"]["edges"].size(), expected.first);
    EXPECT_EQ(doc["meta"]["truncated"], expected.second) << args.back();
  }
  // Under a limit of 1 the surviving edge must be the one with the highest count, a to b with 3.
  const auto one = nlohmann::json::parse(tavro({"--json", "callgraph", "--limit", "1"}).out);
  EXPECT_EQ(one["data"]["edges"][0], (nlohmann::json{{"from", "a"}, {"to", "b"}, {"calls", 3}}));

  // The conflict is reported as plain text on stderr even though --json was given, and stdout
  // stays empty so that a JSON reader gets no partial document.
  const auto conflict = tavro({"--json", "callgraph", "--format", "mermaid"});
  EXPECT_EQ(conflict.status, 1);
  EXPECT_EQ(conflict.out, "");
  EXPECT_EQ(conflict.err, "tavro: choose either --json or --format text|mermaid|dot; they conflict\n");
}

TEST_F(GraphCommands, CallgraphWithoutCrossPackageCalls) {
  seed_packages({"solo"});
  exec("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind) VALUES (9, $1, 1, 'solo.g', 'g', "
       "'function')",
       {project_});
  // The store does hold a call here, but both ends lie in package solo, so the empty results come
  // from the filter and not from an empty table.
  seed_call(1, 9, 1);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"callgraph"}, "callgraph: no cross-package calls found for this project\n"},
      {{"callgraph", "--format", "mermaid"}, "graph LR\n"},
      {{"callgraph", "--format", "dot"}, "digraph tavro {\n}\n"},
  };
  for (const auto& [args, out] : cases) EXPECT_EQ(tavro(args).out, out) << args.back();
  const auto doc = nlohmann::json::parse(tavro({"--json", "callgraph"}).out);
  // An empty graph keeps both keys with empty arrays. Truncated is false because nothing was cut,
  // unlike the limit 0 case of the previous test.
  EXPECT_EQ(doc["data"], (nlohmann::json{{"packages", nlohmann::json::array()}, {"edges", nlohmann::json::array()}}));
  EXPECT_EQ(doc["meta"]["truncated"], false);
}

TEST_F(GraphCommands, MermaidStopsAtTwoHundredEdges) {
  // range(251) yields 0 to 250, giving ids 1 to 251 and paths pkg000 to pkg250. The zero padding
  // makes text order equal to numeric order, which the tie check below needs.
  exec("INSERT INTO packages(id, project_id, import_path) SELECT range + 1, $1, "
       "'pkg' || lpad(range::TEXT, 3, '0') FROM range(251)",
       {project_});
  exec("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind) SELECT range + 1, $1, "
       "range + 1, 'f' || range, 'f', 'function' FROM range(251)",
       {project_});
  // Function 1 calls functions 2 to 251 once each, so there are 250 edges with equal counts and no
  // call within a package.
  exec("INSERT INTO calls_resolved(project_id, caller_id, callee_id, site_offset) SELECT $1, 1, range + 2, range "
       "FROM range(250)",
       {project_});
  // Text prints a heading plus 250 edges, 251 lines; DOT adds a closing brace, 252. Mermaid gives
  // its heading plus 200, so its cap holds even when --limit asks for 10000.
  EXPECT_EQ(lines_of(tavro({"callgraph", "--limit", "10000"}).out).size(), 251U);
  EXPECT_EQ(lines_of(tavro({"callgraph", "--limit", "10000", "--format", "dot"}).out).size(), 252U);
  EXPECT_EQ(lines_of(tavro({"callgraph", "--limit", "10000", "--format", "mermaid"}).out).size(), 201U);
  // Ties by count fall back to the paths, so every run prints the same bytes.
  const auto text = lines_of(tavro({"callgraph", "--limit", "3"}).out);
  EXPECT_EQ(text, (std::vector<std::string>{"callgraph: top 3 cross-package edge(s) by call count",
                                            "pkg000 -> pkg001  (1)", "pkg000 -> pkg002  (1)",
                                            "pkg000 -> pkg003  (1)"}));
}

TEST(CallgraphRender, HostilePathsStayOneNodeEach) {
  const std::vector<std::string> packages{"#35;", "(auth)", "<script>", "a\"b", "a.b", "a/b", "a_b", "c\\",
                                          "end", "has space", "line\nbreak", "p|q", "x[y]", "é/ü"};
  struct Case {
    std::string path;
    // Characters outside letters, digits and underscore turn into underscores in the id, while the
    // label keeps the original text with Mermaid's entity codes where needed.
    std::string mermaid_node;  // id and quoted label
    // DOT has no separate id: the quoted path is the node's name. Quotes and backslashes gain a
    // backslash, and a newline becomes the two characters \n.
    std::string dot;
  };
  // Four paths reduce to a_b. In byte order a"b comes first and takes the plain id; a.b, a/b and
  // a_b get _2, _3 and _4. The word end is reserved in Mermaid, hence end_2. In "#35;" the leading
  // # is itself written as #35;, giving #35;35;. The path é/ü becomes three underscores, one per
  // character rather than per UTF-8 byte.
  const Case cases[] = {
      {"#35;", "_35_[\"#35;35;\"]", "#35;"},
      {"(auth)", "_auth_[\"(auth)\"]", "(auth)"},
      {"<script>", "_script_[\"#lt;script#gt;\"]", "<script>"},
      {"a\"b", "a_b[\"a#quot;b\"]", "a\\\"b"},
      {"a.b", "a_b_2[\"a.b\"]", "a.b"},
      {"a/b", "a_b_3[\"a/b\"]", "a/b"},
      {"a_b", "a_b_4[\"a_b\"]", "a_b"},
      {"c\\", "c_[\"c\\\"]", "c\\\\"},
      {"end", "end_2[\"end\"]", "end"},
      {"has space", "has_space[\"has space\"]", "has space"},
      {"line\nbreak", "line_break[\"line#10;break\"]", "line\\nbreak"},
      {"p|q", "p_q[\"p|q\"]", "p|q"},
      {"x[y]", "x_y_[\"x[y]\"]", "x[y]"},
      {"é/ü", "___[\"é/ü\"]", "é/ü"},
  };
  std::vector<cg::CallgraphEdge> edges;
  for (const Case& c : cases) edges.push_back({c.path, "sink", 1});
  std::vector<std::string> all = packages;
  all.push_back("sink");
  // Puts sink between p|q and x[y]. The expected number suffixes follow this byte order.
  std::sort(all.begin(), all.end());
  const std::string mermaid = cg::render_mermaid(edges, all);
  const std::string dot = cg::render_dot(edges);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // The two leading spaces and the final newline pin the whole line, so extra text on either
    // side of the edge would fail the search.
    EXPECT_NE(mermaid.find("  " + c.mermaid_node + " -->|1| sink[\"sink\"]\n"), std::string::npos) << c.path;
    EXPECT_NE(dot.find("  \"" + c.dot + "\" -> \"sink\" [label=\"1\"];\n"), std::string::npos) << c.path;
  }
  // One line per edge: no path breaks a line.
  EXPECT_EQ(lines_of(mermaid).size(), std::size(cases) + 1);
  // DOT has two lines besides the edges, the opening one and the closing brace; Mermaid has just
  // its heading.
  EXPECT_EQ(lines_of(dot).size(), std::size(cases) + 2);
  const std::vector<std::string> ids = cg::mermaid_ids(all);
  // A set drops duplicates, so equal sizes prove that no two packages share an id and merge into
  // one node.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), all.size());
  EXPECT_EQ(cg::id("acme/web-ui.core"), "acme_web_ui_core");
  // Nothing else in this list reduces to graph, yet it gets a suffix: reserved words are renamed
  // as well as duplicates.
  EXPECT_EQ(cg::mermaid_ids({"acme/web-ui.core", "graph", "x"}),
            (std::vector<std::string>{"acme_web_ui_core", "graph_2", "x"}));
}

TEST_F(GraphCommands, HostilePathsKeepTheirTextInTextAndJson) {
  seed_packages({"sink", "a\"b", "c\\", "line\nbreak"});
  seed_call(2, 1, 1);
  seed_call(3, 1, 2);
  seed_call(4, 1, 3);
  const auto text = tavro({"callgraph"});
  // Text output writes paths raw, so the path with a newline takes up two lines. The graph formats
  // escape it instead.
  EXPECT_NE(text.out.find("a\"b -> sink  (1)\nc\\ -> sink  (1)\nline\nbreak -> sink  (1)\n"), std::string::npos)
      << text.out;
  const auto doc = nlohmann::json::parse(tavro({"--json", "callgraph"}).out);
  EXPECT_EQ(doc["data"]["packages"], nlohmann::json::array({"a\"b", "c\\", "line\nbreak", "sink"}));
}

TEST_F(GraphCommands, HostilePathsPassTheRealParsersAsOneNodeEach) {
  const std::vector<std::string> hostile{"a\"b", "c\\",     "x[y]",     "(auth)", "p|q", "has space",
                                         "line\nbreak", "#35;", "<script>", "end",    "a.b", "a/b"};
  std::vector<std::string> paths{"sink"};
  paths.insert(paths.end(), hostile.begin(), hostile.end());
  seed_packages(paths);
  // Position 0 in hostile is function 2, because sink was placed first and holds id 1. Every
  // hostile package calls sink once, at its own site.
  for (std::size_t i = 0; i < hostile.size(); ++i) seed_call(static_cast<int>(i) + 2, 1, static_cast<int>(i));
  const std::string nodes = std::to_string(paths.size());
  const std::string edges = std::to_string(hostile.size());

  // Mermaid: the parser looks for its modules beside the script.
  const fs::path checker = workspace("mermaid");
  fs::copy_file(fs::path(TAVRO_SOURCE_DIR) / "components/cli/tests/mermaid/check.mjs", checker / "check.mjs");
  fs::create_directory_symlink(TAVRO_MERMAID_MODULES, checker / "node_modules");
  const auto mermaid = tavro({"callgraph", "--format", "mermaid"});
  ASSERT_EQ(mermaid.status, 0) << mermaid.err;
  write_file(checker / "graph.mmd", mermaid.out);
  // With 12 hostile paths and sink, the parser must report 13 nodes and 12 edges. A path that
  // split into two nodes or merged with another would change the first number.
  EXPECT_EQ(sh("node " + shell_quoted(checker / "check.mjs") + " " + shell_quoted(checker / "graph.mmd")),
            "nodes " + nodes + " edges " + edges + "\n")
      << mermaid.out;

  const auto dot = tavro({"callgraph", "--format", "dot"});
  ASSERT_EQ(dot.status, 0) << dot.err;
  write_file(checker / "graph.dot", dot.out);
  // The canon output makes Graphviz parse the file and print it back without computing a layout,
  // so this is a syntax check.
  sh("dot -Tcanon " + shell_quoted(checker / "graph.dot") + " >/dev/null");
  // gc right-aligns the node count in eight columns followed by a space. For 13 nodes the first
  // nine characters are six spaces, "13" and a space.
  EXPECT_EQ(sh("gc -n " + shell_quoted(checker / "graph.dot")).substr(0, 9), std::string(8 - nodes.size(), ' ') + nodes + " ")
      << dot.out;
}

TEST_F(GraphCommands, MetricsSummaryAndRowLayouts) {
  const auto empty = tavro({"metrics"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  // With no symbols there is nothing to divide by, and the averages must come out as 0.00.
  EXPECT_EQ(empty.out,
            "metrics summary\n  symbols:        0\n  avg complexity: 0.00\n  avg cognitive:  0.00\n"
            "  avg lines:      0.00\n  max complexity: 0\n");
  // ordered_json keeps keys as they were written, so comparing the dump also checks their order;
  // plain nlohmann::json would sort them.
  const auto empty_json = nlohmann::ordered_json::parse(tavro({"metrics", "--format", "json"}).out);
  EXPECT_EQ(empty_json["data"].dump(),
            R"({"symbols":0,"avg_cyclomatic":0.0,"avg_cognitive":0.0,"avg_loc":0.0,"max_cyclomatic":0})");

  exec("INSERT INTO packages(id, project_id, import_path) VALUES (1, $1, 'internal/x/pkg')", {project_});
  // Averages over the three bodies with metrics; four functions and methods.
  exec("INSERT INTO symbols(id, project_id, package_id, object_path, name, kind, receiver_type, body_hash, is_test) "
       "VALUES (1, $1, 1, 'pkg.(*Writer).Flush', 'Flush', 'method', '*Writer', 'h1', 0),"
       "(2, $1, 1, 'pkg.Func', 'Func', 'function', '', 'h2', 0),"
       "(3, $1, 1, 'pkg.TestFunc', 'TestFunc', 'function', '', 'h3', 1),"
       "(4, $1, 1, 'pkg.NoMetrics', 'NoMetrics', 'function', '', 'h4', 0),"
       "(5, $1, 1, 'pkg.Config', 'Config', 'type', '', 'h5', 0)",
       {project_});
  // Metrics rows belong to a body hash, not to a symbol id. h4 and h5 get none, which leaves
  // NoMetrics and Config without numbers.
  exec("INSERT INTO local_symbol_metrics(project_id, body_hash, cyclomatic, cognitive, nesting, halstead_volume, "
       "halstead_difficulty, loc_physical, lines_effective, side_effect_score) VALUES "
       "($1, 'h1', 10, 3, 2, 12, 2.5, 20, 15, 0.5), ($1, 'h2', 5, 1, 0, 0, 0, 1, 1, 0), "
       "($1, 'h3', 7, 0, 0, 0, 0, 0, 0, 0)",
       {project_});
  exec("INSERT INTO scores(symbol_id, project_id, fan_in, fan_out) VALUES (1, $1, 4, 2)", {project_});

  const auto summary = tavro({"metrics"});
  ASSERT_EQ(summary.status, 0) << summary.err;
  // Complexity is (10+5+7)/3 = 7.33, cognitive (3+1+0)/3 = 1.33 and lines (20+1+0)/3 = 7.00.
  // NoMetrics counts as a symbol but not in the divisor, and the type Config counts in neither.
  EXPECT_EQ(summary.out,
            "metrics summary\n  symbols:        4\n  avg complexity: 7.33\n  avg cognitive:  1.33\n"
            "  avg lines:      7.00\n  max complexity: 10\n");
  const auto summary_json = nlohmann::json::parse(tavro({"--json", "metrics"}).out);
  // JSON carries the unrounded average; the two decimals belong to the text layout.
  EXPECT_EQ(summary_json["data"]["avg_cyclomatic"].get<double>(), 22.0 / 3.0);

  // The short form matches pkg.(*Writer).Flush without its package, parentheses or star.
  const auto row = tavro({"metrics", "Writer.Flush"});
  ASSERT_EQ(row.status, 0) << row.err;
  EXPECT_EQ(row.out,
            "metrics pkg.(*Writer).Flush\n  complexity:       10\n  cognitive:        3\n  nesting:          2\n"
            "  physical lines:   20\n  effective lines:  15\n  side effects:     0.500\n"
            "  fan-in / fan-out: 4 / 2\n  halstead volume:  12.00\n  lcom4:            0\n");
  // pkg.Func has no scores row and no file, so fan-in and fan-out fall back to 0 and file to an
  // empty string, with no key left out.
  const auto row_json = nlohmann::ordered_json::parse(tavro({"--json", "metrics", "pkg.Func"}).out);
  EXPECT_EQ(row_json["data"].dump(),
            R"({"qname":"pkg.Func","cyclomatic":5,"cognitive":1,"nesting":0,"halstead_volume":0.0,)"
            R"("halstead_difficulty":0.0,"loc_physical":1,"lines_effective":1,"cohesion_lcom4":0,)"
            R"("side_effect_score":0.0,"fan_in":0,"fan_out":0,"definitions":1,"file":""})");
  // A type without metrics still gets the full layout, a title and nine values, filled with zeros.
  const auto type_row = lines_of(tavro({"metrics", "Config"}).out);
  ASSERT_EQ(type_row.size(), 10U);
  EXPECT_EQ(type_row[1], "  complexity:       0");

  // A blank name is an error, whereas leaving the name out prints the summary. "pkg." shows that a
  // bare package prefix matches no symbol.
  const std::pair<std::vector<std::string>, std::string> errors[] = {
      {{"metrics", " "}, "tavro: symbol qname is required\n"},
      {{"metrics", ""}, "tavro: symbol qname is required\n"},
      {{"metrics", "pkg."}, "tavro: symbol not found: pkg.\n"},
      {{"metrics", "combined"}, "tavro: symbol not found: combined\n"},
      {{"--json", "metrics", "Func", "--format", "text"}, "tavro: choose either --json or --format text; they conflict\n"},
  };
  for (const auto& [args, err] : errors) {
    const auto result = tavro(args);
    EXPECT_EQ(result.status, 1) << args.back();
    EXPECT_EQ(result.out, "") << args.back();
    EXPECT_EQ(result.err, err) << args.back();
  }
}

TEST(MetricsText, DecimalsFollowTheLayout) {
  commands::metrics::MetricsSummary summary{.symbols = 3, .avg_cyclomatic = 3.14159, .avg_cognitive = 0.005,
                                            .avg_loc = 12, .max_cyclomatic = 9};
  const auto lines = commands::metrics::summary_lines(summary);
  // Index 0 is the title and index 1 the symbol count, so the averages start at 2. Each entry
  // carries its own newline.
  EXPECT_EQ(lines[2], "  avg complexity: 3.14\n");
  EXPECT_EQ(lines[4], "  avg lines:      12.00\n");
  std::ostringstream out;
  json::Writer writer(out, json::Layout::Pretty);
  commands::metrics::write_json(writer, summary);
  EXPECT_NE(out.str().find("\"avg_cyclomatic\": 3.14159,"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace tavro::cli::testing
