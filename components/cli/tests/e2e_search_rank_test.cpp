// Runs `tavro search` and `tavro rank` on small indexed Go repositories, with
// and without an embedding model, with seeded scores and damaged rows.

#include <gtest/gtest.h>
#include "tavro/store/session.hpp"

#include <csignal>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "index_fixture.hpp"
#include "tavro/cli/commands/rank.hpp"
#include "tavro/cli/commands/search.hpp"
#include "tavro/store/db.hpp"
#include "tavro/embed/testing/tiny_model.hpp"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using testing::read_file;
using testing::kTavro;
using testing::ProcessResult;
using testing::StdoutMode;
using Json = nlohmann::ordered_json;

// The same key goes to the child program through program_env and to open_store_in in this process,
// so both sides work on one store.
const std::string kKey = std::string(63, '0') + "7";

constexpr std::string_view kRetry = R"(package net

// Retry calls fn until it succeeds or the attempts run out.
func Retry(attempts int, fn func() error) error {
	var err error
	for i := 0; i < attempts; i++ {
		if err = fn(); err == nil {
			return nil
		}
	}
	return err
}

// Backoff doubles the delay between two attempts.
func Backoff(delay int) int {
	a := delay
	b := a * 2
	c := b + 1
	d := c - 1
	e := d
	return e
}
)";

constexpr std::string_view kConfig = "package config\n\n"
                                     "// ParseConfig reads the configuration file named by path.\n"
                                     "func ParseConfig(path string) (string, error) {\n\treturn path, nil\n}\n\n"
                                     "// Cafe names the caf\xC3\xA9.\n"
                                     "func Cafe() string { return \"cafe\" }\n\n"
                                     "// Settings holds the parsed values.\ntype Settings struct{ Values map[string]string }\n";

// TestParseConfig shares its words with ParseConfig, so the query "parse config" would match it
// too if test symbols were not left out of search.
constexpr std::string_view kConfigTest = "package config\n\nimport \"testing\"\n\n"
                                         "func TestParseConfig(t *testing.T) { ParseConfig(\"x\") }\n";

// One data folder and one indexed repository.
struct Indexed {
  // Passed to the program as TAVRO_HOME. It lies beside the repository and not inside it, so
  // indexing "." does not walk over the data folder.
  fs::path home;
  fs::path repo;
  // The environment for each run on this repository. It is kept here so that indexing and later
  // searches agree on data folder, key and model.
  std::map<std::string, std::string> env;
};

// Each test builds its own repository with make or standard, which runs the real indexer. It may
// then edit rows through sql and finally starts the program again with run to compare output. The
// store is opened in this process just for the length of a helper call, so it is closed again
// before the next child process starts. All folders live under one root until the suite ends, so
// every test needs a repository name of its own.
class E2eSearchRank : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writing to a pipe whose reader has already exited would otherwise kill the whole test
    // process. With the signal ignored, the write just fails.
    std::signal(SIGPIPE, SIG_IGN);
    // The optional delays creating the folder until the suite starts, and lets TearDownTestSuite
    // destroy it at a fixed point instead of during static destruction.
    root_dir_.emplace("e2e-search");
    root_ = root_dir_->path();
    model_ = root_ / "tiny.gguf";
    // The model is written once and shared. A repository uses it when make puts its path into the
    // environment.
    ASSERT_TRUE(embed::testing::write_tiny_model(model_));
  }
  static void TearDownTestSuite() { root_dir_.reset(); }

  // A fresh repository with `files`, committed and indexed into a fresh data
  // folder; with the model, the index run stores symbol vectors too.
  static Indexed make(const std::string& name, const std::map<std::string, std::string_view>& files, bool model) {
    Indexed out{root_ / (name + "-home"), root_ / name, {}};
    out.env = testing::program_env(root_, kKey);
    out.env["TAVRO_HOME"] = out.home.string();
    // Set before the index run and kept in env, so the same model embeds the symbols now and the
    // query later. Without it, no model path is handed over by this function.
    if (model) out.env["TAVRO_EMBED_MODEL"] = model_.string();
    // The module path becomes the front of the Go names the tests expect: Retry in net/retry.go is
    // example.com/demo/net.Retry.
    write_file(out.repo / "go.mod", "module example.com/demo\n\ngo 1.21\n");
    // The views in `files` are read during this call and not kept, so a caller may pass text from
    // a local string, as RankingsAndTheirEdges does.
    for (const auto& [path, text] : files) write_file(out.repo / path, text);
    const auto git = testing::init_and_commit(out.repo, out.env);
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns Indexed. A failed step is recorded and the function goes on.
    EXPECT_EQ(git.status, 0) << git.err;
    // Test files are included so that TestParseConfig gets a row. That lets the tests show that
    // search hides it while rank still prints its card.
    const auto index = run(out, {"index", "--include-tests", "."});
    EXPECT_EQ(index.status, 0) << index.err;
    // The Go extractor does not flag test functions yet; the rows say what a
    // test symbol is.
    sql(out, {"UPDATE symbols SET is_test = 1 WHERE name LIKE 'Test%'"});
    return out;
  }

  // The repository most tests share: two packages, five ordinary symbols and one test function.
  // Tests that need other sources call make directly.
  static Indexed standard(const std::string& name, bool model = false) {
    return make(name, {{"net/retry.go", kRetry}, {"config/config.go", kConfig}, {"config/config_test.go", kConfigTest}},
                model);
  }

  static ProcessResult run(const Indexed& at, std::vector<std::string> args) {
    // The working directory is the repository, which is how "." and commands without a path find
    // the project.
    return testing::run_process({kTavro, std::move(args), at.env, at.repo, StdoutMode::Pipe, {}, ""});
  }

  static store::Store open(const Indexed& at) {
    auto store = testing::open_store_in(at.home, kKey);
    // A function that returns a Store cannot use ASSERT, so a store that does not open is thrown.
    // GoogleTest reports the exception as a failure of the running test.
    if (!store) throw std::runtime_error(store.error().display());
    return std::move(*store);
  }

  // Runs each text as a script without bound values, so it suits fixed statements. A failing
  // statement stops this helper, not the calling test: ASSERT returns from the function it is in,
  // and the caller continues with the failure recorded.
  static void sql(const Indexed& at, const std::vector<std::string>& statements) {
    store::Store store = open(at);
    for (const std::string& statement : statements) {
      auto result = store.session().run_script(statement);
      ASSERT_TRUE(result) << statement << ": " << result.error().display();
    }
  }

  // One statement with its values bound.
  static void sql(const Indexed& at, const std::string& statement, const store::Params& params) {
    // Chosen by its third argument. Values go in as parameters, so they need no quoting inside the
    // statement.
    store::Store store = open(at);
    auto result = store.session().execute(statement, params);
    ASSERT_TRUE(result) << statement << ": " << result.error().display();
  }

  // Reads the first column of the first row as text. SQL NULL comes back as "NULL", which a stored
  // text of that spelling would match, and a query without rows gives an empty string.
  static std::string text(const Indexed& at, const std::string& query) {
    store::Store store = open(at);
    std::string first;
    auto result = store.session().each_row(query, {}, [&](const store::Cells& cells) {
      first = cells.is_null(0) ? "NULL" : cells.text(0);
      // Answering false asks for no further rows, so `first` keeps the value of the first one.
      return false;
    });
    if (!result) throw std::runtime_error(result.error().display());
    return first;
  }

  // The limit is a string because it goes straight onto the command line. Output that is not JSON
  // makes parse throw, which fails the test.
  static Json search_json(const Indexed& at, const std::string& query, const std::string& limit = "10") {
    const auto result = run(at, {"search", query, "--json", "--limit", limit});
    EXPECT_EQ(result.status, 0) << result.err;
    // The element belongs to a temporary document, but the return value is a copy made before that
    // document is destroyed. An absent "data" would come back as null.
    return Json::parse(result.out)["data"];
  }

  // Looks a hit up by the end of its qualified name, so tests need not depend on rank order. The
  // package belongs in the suffix: "net.Retry" is more exact than "Retry".
  static Json hit_named(const Json& hits, const std::string& suffix) {
    for (const Json& hit : hits) {
      if (hit["qname"].get<std::string>().ends_with(suffix)) return hit;
    }
    // Prints all hits, since a missing one is hard to explain without seeing what was found
    // instead.
    ADD_FAILURE() << "no hit " << suffix << " in " << hits.dump();
    return Json::object();
  }

  // Static because GoogleTest creates a new fixture object for every test, while these three are
  // set once for the suite.
  static inline std::optional<testing::TempDir> root_dir_;
  static inline fs::path root_;
  static inline fs::path model_;
};

TEST_F(E2eSearchRank, LexicalSearchWithoutAModel) {
  const Indexed at = standard("lexical");
  // Both words stand in Retry's doc comment, and "retry" is its name as well, so it must come
  // first.
  const Json hits = search_json(at, "retry the attempts");
  ASSERT_FALSE(hits.empty());
  const Json& best = hits[0];
  EXPECT_TRUE(best["qname"].get<std::string>().ends_with("net.Retry")) << hits.dump();
  std::vector<std::string> keys;
  for (const auto& item : best.items()) keys.push_back(item.key());
  // The order of the keys is checked along with their names. This works because ordered_json keeps
  // the order of the document, where plain json would sort them.
  EXPECT_EQ(keys, (std::vector<std::string>{"symbol_id", "qname", "kind", "file", "line", "snippet", "score", "explain"}));
  keys.clear();
  for (const auto& item : best["explain"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"bm25", "vector", "combined"}));
  EXPECT_EQ(best["file"], "net/retry.go") << best.dump();
  EXPECT_EQ(best["line"], 4);
  // With no model the lexical score is taken whole: bm25, combined and score are equal and vector
  // is zero. The halving seen in HybridSearchWithTheTinyModel does not apply.
  for (const Json& hit : hits) {
    EXPECT_EQ(hit["score"], hit["explain"]["bm25"]) << hit.dump();
    EXPECT_EQ(hit["score"], hit["explain"]["combined"]) << hit.dump();
    EXPECT_EQ(hit["explain"]["vector"], 0.0) << hit.dump();
  }
  // The test function is never a hit.
  for (const Json& hit : search_json(at, "parse config")) EXPECT_FALSE(hit["qname"].get<std::string>().ends_with("TestParseConfig"));

  // Zero is a valid limit that means no hits, not "no limit". JSON answers with an empty array,
  // and text with its usual line for no result.
  const auto zero_json = run(at, {"search", "retry", "--json", "--limit", "0"});
  EXPECT_EQ(Json::parse(zero_json.out)["data"], Json::array());
  const auto zero_text = run(at, {"search", "retry", "--limit", "0"});
  EXPECT_EQ(zero_text.out, "(no symbols)\n");

  const auto prose = run(at, {"search", "backoff", "--limit", "1"});
  ASSERT_EQ(prose.status, 0) << prose.err;
  EXPECT_TRUE(prose.out.starts_with("symbols (1 total)\nfunction  example.com/demo/net.Backoff\n")) << prose.out;
  EXPECT_EQ(prose.out.find("score:"), std::string::npos);
  // --explain stands before the command name, as an option of the whole program. Without it the
  // text output has no score line, which the check above confirms.
  const auto explained = run(at, {"--explain", "search", "backoff", "--limit", "1"});
  EXPECT_NE(explained.out.find("    score: 1.0000\n"), std::string::npos) << explained.out;
}

TEST_F(E2eSearchRank, AHandedOverStoreAnswersLikeTheCommand) {
  const Indexed at = standard("handed");
  // The data folder holds one indexed repository, so the smallest project id is its id.
  const auto project = std::stoll(text(at, "SELECT min(project_id) FROM symbols"));
  const auto command = run(at, {"search", "retry the attempts"});
  ASSERT_EQ(command.status, 0) << command.err;
  ::unsetenv("TAVRO_EMBED_MODEL");
  std::ostringstream out;
  // This call runs inside the test process and sees that process's environment, not at.env, which
  // is why the model variable is removed first. Its arguments repeat what the command line used:
  // same query, text format, no explanation. The child has already exited when open(at) hands over
  // the store.
  const auto result = commands::search::run_with({at.home / "data" / "storepool.bin", "retry the attempts", project, 10,
                                                  Format::Text, false},
                                                 out, open(at));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(out.str(), command.out);
}

// Damages the stored ranges of three symbols and adds a second range for a fourth before any
// search runs, then checks each fallback in turn. Every symbol has its own kind of damage, so the
// checks do not disturb each other.
TEST_F(E2eSearchRank, SnippetsFollowTheStoredRange) {
  const Indexed at = standard("snippets");
  const std::string config = read_file(at.repo / "config/config.go");
  // A byte offset into the file, matching the byte offsets in branch_symbols. Adding one lands on
  // the second byte of the letter, where no character begins.
  const auto e_acute = config.find("\xC3\xA9");
  // One million is far beyond the end of this small file, so the reader has to clamp the range to
  // the content.
  sql(at, "UPDATE branch_symbols SET end_byte = 1000000 WHERE symbol_id = (SELECT id FROM symbols WHERE name = $1)",
      {"ParseConfig"});
  sql(at, "UPDATE branch_symbols SET start_byte = $1 WHERE symbol_id = (SELECT id FROM symbols WHERE name = $2)",
      {static_cast<std::int64_t>(e_acute + 1), "Cafe"});
  // Without a branch row, Retry has neither a path nor a range, though its symbol row remains and
  // can still be found.
  sql(at, "DELETE FROM branch_symbols WHERE symbol_id = (SELECT id FROM symbols WHERE name = $1)", {"Retry"});
  // A later branch's row with another range: the lowest branch's row is the one shown.
  sql(at,
      "INSERT INTO branch_symbols SELECT branch_id + 1, project_id, symbol_id, rel_path, 0, 10 "
      "FROM branch_symbols WHERE symbol_id = (SELECT id FROM symbols WHERE name = $1)",
      {"Backoff"});

  const Json backoff = hit_named(search_json(at, "backoff"), "net.Backoff");
  // Six lines are shown and the remaining two, "return e" and the brace, become "...". Had the
  // added row with bytes 0 to 10 been used, the snippet would be "package ne".
  EXPECT_EQ(backoff["snippet"], "func Backoff(delay int) int {\n\ta := delay\n\tb := a * 2\n\tc := b + 1\n\td := c - 1\n\te := d\n...");

  // Cut at the end of the content: the rest of the file, trimmed.
  const Json parse = hit_named(search_json(at, "parseconfig"), "config.ParseConfig");
  const std::string rest = parse["snippet"];
  EXPECT_TRUE(rest.starts_with("func ParseConfig(path string) (string, error) {\n\treturn path, nil\n}\n")) << rest;
  EXPECT_TRUE(rest.ends_with("\n...")) << rest;

  // A start inside the two-byte letter: the line still counts, the snippet
  // falls back to the signature.
  const Json cafe = hit_named(search_json(at, "cafe"), "config.Cafe");
  EXPECT_EQ(cafe["line"], 8);
  EXPECT_EQ(cafe["snippet"], text(at, "SELECT trim(signature_structured) FROM symbols WHERE name = 'Cafe'"));

  const Json retry = hit_named(search_json(at, "retry"), "net.Retry");
  // Null, not an empty string or zero, tells a JSON reader that the location is unknown.
  EXPECT_TRUE(retry["file"].is_null());
  EXPECT_TRUE(retry["line"].is_null());
  EXPECT_EQ(retry["snippet"], text(at, "SELECT trim(signature_structured) FROM symbols WHERE name = 'Retry'"));
}

TEST_F(E2eSearchRank, HybridSearchWithTheTinyModel) {
  const Indexed at = standard("hybrid", true);
  // Makes sure the index run really stored vectors. Otherwise the rest could pass on lexical
  // results alone.
  ASSERT_NE(text(at, "SELECT count(*) FROM vec_symbol_embeddings"), "0");
  const auto first = run(at, {"search", "parse the configuration file", "--json"});
  ASSERT_EQ(first.status, 0) << first.err;
  const Json hits = Json::parse(first.out)["data"];
  ASSERT_FALSE(hits.empty());
  bool any_vector = false;
  for (const Json& hit : hits) {
    // Scores are read back as float so that the sum can be compared exactly. Each side counts
    // half: a bm25 of 1.0 and a vector score of 0.5 would give 0.75.
    const float bm25 = hit["explain"]["bm25"].get<float>();
    const float vector = hit["explain"]["vector"].get<float>();
    const float half_lexical = 0.5F * bm25;
    const float half_vector = 0.5F * vector;
    EXPECT_EQ(hit["score"].get<float>(), half_lexical + half_vector) << hit.dump();
    EXPECT_EQ(hit["score"], hit["explain"]["combined"]);
    // If every vector score were zero, the formula above would still hold, so at least one hit has
    // to show a real contribution.
    any_vector = any_vector || vector > 0.0F;
  }
  EXPECT_TRUE(any_vector) << hits.dump();
  // The elapsed time differs from run to run. With it removed, two identical searches must give
  // the same document, including scores and order.
  auto without_elapsed = [](std::string out) {
    Json doc = Json::parse(out);
    doc["meta"].erase("elapsed_ms");
    return doc.dump();
  };
  EXPECT_EQ(without_elapsed(run(at, {"search", "parse the configuration file", "--json"}).out), without_elapsed(first.out));

  // The empty query embeds to zeros: no vector, and so no symbols.
  EXPECT_EQ(run(at, {"search", ""}).out, "(no symbols)\n");

  {
    // The block closes the store before the next child process opens it.
    store::Store store = open(at);
    // The length is given explicitly, because zero bytes would end a C string at once. 768 * 4
    // makes 3072 bytes, and `bytes` outlives the statement that reads it.
    const std::string bytes(768 * 4, '\0');
    auto insert = store.session().execute(
        "INSERT INTO vec_symbol_embeddings (symbol_id, project_id, kind, embedding) "
        "SELECT id, project_id, 'doc', $1 FROM symbols WHERE name = 'Retry'",
        {store::Blob{bytes}});
    ASSERT_TRUE(insert) << insert.error().display();
  }
  // The added row does not fit the vectors from this index run. The search must stop with a
  // request to index again instead of ranking the ones that fit.
  const auto mismatch = run(at, {"search", "retry"});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.err, "tavro: search context does not match this index; run `tavro index .` and try again\n");
}

TEST_F(E2eSearchRank, UnreadableKindIsReportedOnceInTheLog) {
  const Indexed at = standard("kind");
  // The kind is stored in lower case, as in "function", and is compared exactly, so a capital
  // letter is enough to make the row unreadable.
  sql(at, {"UPDATE symbols SET kind = 'Function' WHERE name = 'Retry'"});
  const auto failed = run(at, {"search", "retry"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  // The user gets a general message with the way out, and nothing on stdout. The offending value
  // appears in the log alone.
  EXPECT_EQ(failed.err, "tavro: search found index data in an unexpected format; run `tavro index .` and try again\n");
  std::string log;
  // Every file in the folder is read, so the test does not depend on how the log files are named.
  for (const auto& entry : fs::directory_iterator(at.home / "logs")) log += read_file(entry.path());
  std::size_t warnings = 0;
  for (auto at_pos = log.find("query failed"); at_pos != std::string::npos; at_pos = log.find("query failed", at_pos + 1)) {
    ++warnings;
  }
  // One failure must give one entry. A second would mean that two layers each logged the same
  // error on its way up.
  EXPECT_EQ(warnings, 1U) << log;
  // The log escapes quotes, so the text searched for holds a backslash before each one:
  // \"Function\".
  EXPECT_NE(log.find("unknown symbol kind in DB: \\\"Function\\\""), std::string::npos) << log;
}

TEST_F(E2eSearchRank, HostileInputNeverBreaksSearchOrRank) {
  std::string long_query;
  while (long_query.size() < 10000) long_query += "parse, the (config) file; retry?! ";
  // The loop overshoots by part of a sentence, and resize cuts the query to exactly 10000 bytes.
  long_query.resize(10000);
  // Queries with no words, one very long query, the wildcards of LIKE, and characters that end a
  // string in SQL or JSON.
  const std::string inputs[] = {"", "   ", "?!.,", long_query, "%", "_", "'; DROP TABLE symbols; --", "\"", "\\"};
  for (bool model : {false, true}) {
    // A separate name for each round, since the folders of the first round still exist when the
    // second one starts.
    const Indexed at = standard(model ? "hostile-model" : "hostile", model);
    const std::string symbols = text(at, "SELECT count(*) FROM symbols");
    for (const std::string& input : inputs) {
      const auto found = run(at, {"search", input});
      // Any text is a valid search: it finds something or nothing, but never fails. The same text
      // is not a valid symbol name, so rank below has to answer with status 1.
      EXPECT_EQ(found.status, 0) << input << ": " << found.err;
      EXPECT_TRUE(found.out == "(no symbols)\n" || found.out.starts_with("symbols (")) << input << ": " << found.out;
      const auto card = run(at, {"rank", input});
      EXPECT_EQ(card.status, 1) << input;
      EXPECT_TRUE(card.err.starts_with("tavro: symbol not found: ") || card.err == "tavro: symbol qname is required\n")
          << input << ": " << card.err;
    }
    // The command line refuses bytes that are not UTF-8 before any handler.
    for (const char* command : {"search", "rank"}) {
      const auto refused = run(at, {command, "\xFF\xFE retry"});
      // Status 2 is a command line that was refused, unlike the 1 of a command that ran and
      // failed.
      EXPECT_EQ(refused.status, 2) << command;
      EXPECT_TRUE(refused.err.starts_with("error: ")) << refused.err;
    }
    // The count is unchanged, so the quoted DROP TABLE was treated as text and no input removed a
    // symbol.
    EXPECT_EQ(text(at, "SELECT count(*) FROM symbols"), symbols);
  }
}

TEST_F(E2eSearchRank, CardOfBytesThatAreNotUtf8NamesNothing) {
  const Indexed at = standard("not-utf8");
  const auto project = std::stoll(text(at, "SELECT min(project_id) FROM symbols"));
  std::ostringstream out;
  // Called directly because the command line would refuse these bytes first. No store is handed
  // over here, so the function has to work from the path.
  const auto result = commands::rank::run_with(
      {at.home / "data" / "storepool.bin", std::string("\xFF\xFE"), project, 10, Format::Text, false}, out);
  ASSERT_FALSE(result);
  // Each of the two bad bytes is replaced by U+FFFD, which is EF BF BD in UTF-8, so the message
  // itself is valid text.
  EXPECT_EQ(result.error().display(), "symbol not found: \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(out.str(), "");
}

TEST_F(E2eSearchRank, RankingsAndTheirEdges) {
  // The one symbol is a type. Rankings list functions and methods, so this project has symbols but
  // nothing to rank.
  const Indexed empty = make("rank-empty", {{"a/a.go", "package a\n\ntype T struct{}\n"}}, false);
  // The first element spells out its type so that the compiler can deduce what the list holds.
  // Both spellings give the same message with status 0: an empty ranking is not an error.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"rank"}, {"rank", "combined", "--limit", "3"}}) {
    const auto result = run(empty, args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "rank: no function or method rows found for this project\n");
  }
  // The "rows" key is there even when empty, and "explain" joins it when asked for, so a reader
  // can rely on both.
  EXPECT_EQ(Json::parse(run(empty, {"rank", "--json"}).out)["data"], Json::parse(R"({"rows": []})"));
  EXPECT_EQ(Json::parse(run(empty, {"--explain", "rank", "--json"}).out)["data"],
            Json::parse(R"({"rows": [], "explain": []})"));

  // 60 functions, two of which differ only in case, every score pending, and
  // the source order the reverse of the names' order: the rows cut at the
  // statement's limit must not depend on the engine's row order.
  std::string many = "package a\n";
  // F57 down to F0 makes 58 functions, and b and B bring the total to 60.
  for (int i = 57; i >= 0; --i) many += "\nfunc F" + std::to_string(i) + "() {}\n";
  many += "\nfunc b() {}\n\nfunc B() {}\n";
  const Indexed at = make("rank-many", {{"a/a.go", many}}, false);
  // With every score equal, the name is all that can decide the order. Deleting the metrics also
  // shows that functions without them stay in the ranking, with zeros.
  sql(at, {"UPDATE scores SET combined_score = 0, complexity_rank = 0, coupling_rank = 0, churn_rank = 0, "
           "ambiguity_score = 0, fan_in = 0, fan_out = 0, degree = 0",
           "DELETE FROM local_symbol_metrics"});
  const auto first = run(at, {"rank", "--limit", "3"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, run(at, {"rank", "--limit", "3"}).out);
  const std::string row_prefix = "0.000  0.000  0.000  0.000  0.000   0.000  ";
  // Ties are ordered by the bytes of the name: B comes first, then F0 and F1, and lower-case b
  // would be last. Ordering without regard to case would have put b ahead of F0.
  EXPECT_EQ(first.out,
            "rank combined (3 rows)\n"
            "comb   cplx   coup   churn  effects ambig  symbol                                 summary\n" +
                row_prefix + "example.com/demo/a.B                   looks healthy\n" + row_prefix +
                "example.com/demo/a.F0                  looks healthy\n" + row_prefix +
                "example.com/demo/a.F1                  looks healthy\n");
  EXPECT_EQ(run(at, {"rank", "--limit", "0"}).out, "rank: no function or method rows found for this project\n");
  // The number is 2 to the power of 60. The limit is capped at 50, so 10 of the 60 functions are
  // left out even for such a request.
  const Json huge = Json::parse(run(at, {"rank", "--json", "--limit", "1152921504606846976"}).out);
  EXPECT_EQ(huge["data"]["rows"].size(), 50U);

  // A target that is no ranking word is looked up as a symbol. Ranking words are matched exactly:
  // capitals turn "combined" into a symbol name, and so does the space in "side effects", although
  // the heading prints it that way.
  const std::pair<const char*, const char*> targets[] = {
      {"Complexity", "tavro: symbol not found: Complexity\n"},
      {"COMBINED", "tavro: symbol not found: COMBINED\n"},
      {"side effects", "tavro: symbol not found: side effects\n"},
      {"", "tavro: symbol qname is required\n"},
  };
  for (const auto& [target, err] : targets) {
    const auto result = run(at, {"rank", target});
    EXPECT_EQ(result.status, 1) << target;
    EXPECT_EQ(result.err, err) << target;
  }
  // Four accepted spellings lead to one ranking, and the heading shows the same title for each.
  for (const char* word : {"effects", "sideeffects", "side-effects", "side_effects"}) {
    EXPECT_TRUE(run(at, {"rank", word, "--limit", "1"}).out.starts_with("rank side effects (1 rows)\n")) << word;
  }
}

TEST_F(E2eSearchRank, ExplainedRankingsAndReportCards) {
  const Indexed at = standard("cards");
  // Clears the scores from the index run, so that Retry and then Backoff are sure to lead the
  // ranking.
  sql(at, {"UPDATE scores SET combined_score = 0"});
  sql(at,
      "UPDATE scores SET combined_score = 0.9, complexity_rank = 0.85, coupling_rank = 0.25, churn_rank = 0.5, "
      "ambiguity_score = 0.126, fan_in = 3, fan_out = 2 WHERE symbol_id = (SELECT id FROM symbols WHERE name = $1)",
      {"Retry"});
  // Metrics are found by the hash of the body, not by symbol id, so symbols with identical bodies
  // would share this row.
  sql(at, {"UPDATE local_symbol_metrics SET cyclomatic = 18, cognitive = 20, nesting = 3, loc_physical = 250, "
           "side_effect_score = 0.376 WHERE body_hash = (SELECT body_hash FROM symbols WHERE name = 'Retry')"});
  sql(at, "UPDATE scores SET combined_score = 0.5 WHERE symbol_id = (SELECT id FROM symbols WHERE name = $1)",
      {"Backoff"});
  sql(at, "DELETE FROM branch_symbols WHERE symbol_id = (SELECT id FROM symbols WHERE name = $1)", {"Backoff"});

  const auto card = run(at, {"--explain", "rank", "net.Retry"});
  ASSERT_EQ(card.status, 0) << card.err;
  // Each verdict follows a seeded value: complexity 0.85 is a warning, churn 0.5 and side effects
  // 0.376 are weak, coupling 0.25 and ambiguity 0.126 are ok. The inputs below print these values
  // to three places. The short name net.Retry was enough to find the symbol.
  EXPECT_EQ(card.out,
            "example.com/demo/net.Retry \u00b7 function \u00b7 net/retry.go\n250 lines\n\n"
            "  complexity  warning   250 lines, many decision branches\n"
            "  coupling    ok      \n"
            "  churn       weak      changed several times recently\n"
            "  side effects  weak      some side effects\n"
            "  ambiguity   ok      \n\n"
            "suggested: consider splitting this into smaller pieces\n"
            "\ninputs:\n"
            "  combined     0.900\n"
            "  complexity   18\n"
            "  cognitive    20\n"
            "  nesting      3\n"
            "  lines        250\n"
            "  side effects       0.376\n"
            "  callers / callees  3 / 2\n"
            "  complexity rank  0.850\n"
            "  coupling rank    0.250\n"
            "  churn rank    0.500\n"
            "  ambiguity          0.126\n");

  // A symbol without a file, a type and a test function get cards too.
  EXPECT_TRUE(run(at, {"rank", "Backoff"}).out.starts_with("example.com/demo/net.Backoff \u00b7 function \u00b7 \n"));
  EXPECT_TRUE(run(at, {"rank", "Settings"}).out.starts_with("example.com/demo/config.Settings \u00b7 type \u00b7 "
                                                            "config/config.go\n"));
  // Test functions are hidden from search, but asking for one by name still works.
  EXPECT_TRUE(run(at, {"rank", "TestParseConfig"}).out.starts_with("example.com/demo/config.TestParseConfig \u00b7 function"));

  const Json card_json = Json::parse(run(at, {"--explain", "rank", "Retry", "--json"}).out)["data"];
  EXPECT_EQ(card_json["card"]["suggestion"], "consider splitting this into smaller pieces");
  EXPECT_EQ(card_json["explain"]["cyclomatic"], 18);
  EXPECT_FALSE(Json::parse(run(at, {"rank", "Retry", "--json"}).out)["data"].contains("explain"));

  const auto ranking = run(at, {"--explain", "rank", "--limit", "2"});
  ASSERT_EQ(ranking.status, 0) << ranking.err;
  // Lists round to two places, so 0.376 becomes 0.38 and 0.126 becomes 0.13, and "fan=3+2" is
  // fan_in and fan_out. The line for Backoff is checked up to "cyc=" because its metrics come from
  // the real index run.
  EXPECT_NE(ranking.out.find(
                "\n\ninputs:\n"
                "  example.com/demo/net.Retry  combined=0.900 cyc=18 cog=20 loc=250 fan=3+2 side_effects=0.38 ambiguity=0.13\n"
                "  example.com/demo/net.Backoff  combined=0.500 cyc="),
            std::string::npos)
      << ranking.out;
  const Json list = Json::parse(run(at, {"--explain", "rank", "complexity", "--json", "--limit", "2"}).out)["data"];
  ASSERT_EQ(list["rows"].size(), 2U);
  EXPECT_EQ(list["rows"][0]["qname"], "example.com/demo/net.Retry");
  // The theme shown for a row is the one that stands out most, here the seeded 0.85 for
  // complexity.
  EXPECT_EQ(list["rows"][0]["headline_theme"], "complexity");
  EXPECT_EQ(list["explain"].size(), 2U);
  std::vector<std::string> keys;
  for (const auto& item : list["rows"][0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"qname", "loc", "combined_score", "complexity_rank", "coupling_rank",
                                            "churn_rank", "side_effect_score", "ambiguity_score", "headline_theme",
                                            "headline_verdict", "summary"}));
}

// A Python function documents itself with its docstring: the card weighs
// that text, and search finds the function by its words.
TEST_F(E2eSearchRank, PythonDocstringsAreDocumentation) {
  // The first function has a real docstring. The second has a comment in the same place, which
  // must not count as one.
  constexpr std::string_view kHashers = R"(def make_password(password, salt=None):
    """
    Turn a plain-text password into a hash for database storage.

    Same as encode() but generate a new random salt.
    """
    if password is None:
        return None
    if salt is None:
        salt = new_salt()
    a = 1
    b = 2
    c = 3
    d = 4
    return hash(password, salt)


def check_password(password, encoded):
    # Not a docstring: a comment.
    if password is None:
        return False
    if encoded is None:
        return False
    a = 1
    b = 2
    c = 3
    d = 4
    e = 5
    f = 6
    g = 7
    h = 8
    return encoded == password
)";
  const Indexed at = make("docstrings", {{"auth/hashers.py", kHashers}}, false);
  const auto documented = run(at, {"rank", "auth.hashers.make_password"});
  ASSERT_EQ(documented.status, 0) << documented.err;
  // The ambiguity line has to be present first. Otherwise the missing words "no documentation"
  // would prove nothing.
  EXPECT_NE(documented.out.find("  ambiguity "), std::string::npos) << documented.out;
  EXPECT_EQ(documented.out.find("no documentation"), std::string::npos) << documented.out;
  const auto undocumented = run(at, {"rank", "auth.hashers.check_password"});
  ASSERT_EQ(undocumented.status, 0) << undocumented.err;
  EXPECT_NE(undocumented.out.find("no documentation"), std::string::npos) << undocumented.out;

  // These words occur in the docstring and in no name or code, so a hit shows that docstrings are
  // searched. The name comes from the path auth/hashers.py, without the Go module in front.
  const Json hits = search_json(at, "database storage");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["qname"], "auth.hashers.make_password") << hits.dump();
}

}  // namespace
}  // namespace tavro::cli
