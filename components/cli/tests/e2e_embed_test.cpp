// The real `tavro` program with a generated embedding model: the vectors an
// index run stores, the run's notices when the model is missing or broken,
// and where an installed program finds its model.

#include <nlohmann/json.hpp>

#include "index_fixture.hpp"
#include "tavro/embed/cache.hpp"
#include "tavro/embed/embedder.hpp"
#include "tavro/embed/pool.hpp"
#include "tavro/embed/testing/tiny_model.hpp"

namespace tavro::cli::testing {
namespace {

// Both sides need the same key: program_env passes it to the child processes, and open_store sets
// it in this process so that a test can open the store the program wrote.
const std::string kKey = std::string(63, '0') + "7";
// The fixed part of the notice. Tests append the searched paths in the form `["a", "b"]` or `[]`,
// and also check for its absence, so nothing that depends on a path belongs here.
const std::string kNotFound = "embedding model not found \u2014 semantic search disabled. Searched: ";

class E2eEmbed : public ::testing::Test {
 protected:
  // env_ is the base environment; tests copy it and change the copy. A failed ASSERT here keeps
  // the test body from running, so no test goes on without a model file.
  void SetUp() override {
    root_dir_.emplace("e2e-embed");
    root_ = root_dir_->path();
    model_ = root_ / "model.gguf";
    ASSERT_TRUE(embed::testing::write_tiny_model(model_));
    env_ = program_env(root_, kKey);
    repo_ = root_ / "repo";
    fs::create_directories(repo_);
    make_two_commit_repo(repo_);
  }
  // open_store changes the environment of the test process itself, so both variables are removed
  // here, or the next test in this process would start with a home that is gone.
  void TearDown() override {
    unsetenv("TAVRO_HOME");
    unsetenv("TAVRO_DB_KEY");
    root_dir_.reset();
  }

  // The repository is the working directory of the child process, which is why the tests can pass
  // "." as the path to index.
  ProcessResult run(const std::string& program, std::vector<std::string> args,
                    const std::map<std::string, std::string>& env) {
    return run_process(ProcessLaunch{program, std::move(args), env, repo_, StdoutMode::Pipe, {}, ""});
  }

  // Opens in this process the store that a run with the same env has written. The env must hold
  // TAVRO_HOME, as at() throws without it. Errors are thrown because gtest's ASSERT macros cannot
  // be used in a function that returns a value.
  store::Store open_store(const std::map<std::string, std::string>& env) {
    // The last argument makes setenv overwrite, which a test needs when it opens the stores of
    // several homes one after another.
    setenv("TAVRO_HOME", env.at("TAVRO_HOME").c_str(), 1);
    setenv("TAVRO_DB_KEY", kKey.c_str(), 1);
    auto store = store::Store::open_default();
    if (!store) throw std::runtime_error(store.error().display());
    return std::move(*store);
  }

  // A query that fails throws, so an error cannot pass for a count of 0 in the checks that expect
  // an empty table.
  static std::int64_t count(store::Store& store, const std::string& sql) {
    auto result = store.session().query_one<std::int64_t>(sql);
    if (!result) throw std::runtime_error(result.error().display());
    return result->value_or(0);
  }

  std::optional<TempDir> root_dir_;
  fs::path root_;
  fs::path model_;
  fs::path repo_;
  std::map<std::string, std::string> env_;
};

TEST_F(E2eEmbed, IndexStoresTheVectorsTheEmbedderGives) {
  auto env = env_;
  env["TAVRO_EMBED_MODEL"] = model_.string();
  const ProcessResult indexed = run(kTavro, {"index", ".", "--json"}, env);
  ASSERT_EQ(indexed.status, 0) << indexed.err;
  const auto data = nlohmann::json::parse(indexed.out)["data"];
  EXPECT_EQ(data["embedding_ran"], true);
  // The store is new, so no vector can have come from the cache yet.
  EXPECT_EQ(data["embeddings_cached"], 0);

  store::Store store = open_store(env);
  // The same model file is loaded in this process to compute the expected vectors independently of
  // what the run stored.
  auto embedder = embed::Embedder::load(model_);
  ASSERT_TRUE(embedder) << embedder.error().display();
  // Each symbol's texts: its doc comment, and its signature, expanded name
  // or name, whichever comes first non-empty.
  auto texts = store.session().query<std::tuple<std::int64_t, std::string, std::string>>(
      "SELECT id, 'doc', doc FROM symbols WHERE doc <> '' UNION ALL SELECT id, 'sig', "
      "COALESCE(NULLIF(signature_structured, ''), NULLIF(name_expanded, ''), NULLIF(name, '')) FROM symbols "
      "WHERE COALESCE(NULLIF(signature_structured, ''), NULLIF(name_expanded, ''), NULLIF(name, '')) IS NOT NULL");
  ASSERT_TRUE(texts) << texts.error().display();
  // Without a lower bound, an empty list would skip the loop below and the test would pass without
  // comparing a vector.
  ASSERT_GE(texts->size(), 5U);
  EXPECT_EQ(data["embeddings_added"], texts->size());
  // The totals match here and the loop finds exactly one row for each symbol and kind, so together
  // they also rule out surplus or doubled rows.
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vec_symbol_embeddings"), static_cast<std::int64_t>(texts->size()));
  for (const auto& [id, kind, text] : *texts) {
    auto stored = store.session().query<store::Blob>(
        "SELECT embedding FROM vec_symbol_embeddings WHERE symbol_id = $1 AND kind = $2", {id, kind});
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_EQ(stored->size(), 1U) << kind << " " << text;
    const std::string bytes = stored->front().bytes;
    // Each value takes four bytes as a 32-bit float, so the 16 dimensions checked below make a
    // blob of 64 bytes.
    EXPECT_EQ(bytes.size(), 4 * embedder->dim());
    auto expected = embedder->embed(text);
    ASSERT_TRUE(expected) << expected.error().display();
    // The comparison is exact, with no tolerance: the run must store the very floats that
    // embedding this one text gives here.
    EXPECT_EQ(embed::bytes_to_f32(bytes), *expected) << kind << " " << text;
  }
  // This counts the rows that differ, so an empty table would pass too; the next check closes that
  // gap.
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM embeddings WHERE model <> 'qwen3-embedding:0.6b' OR dim <> 16"), 0);
  EXPECT_GE(count(store, "SELECT COUNT(*) FROM embeddings"), 1);
}

TEST_F(E2eEmbed, WithoutTheModelNoOutputClaimsVectorsThatOnlyTheCacheHolds) {
  auto env = env_;
  env["TAVRO_EMBED_MODEL"] = model_.string();
  // This first run fills both tables: the vectors of the symbols and the cache in embeddings.
  ASSERT_EQ(run(kTavro, {"index", "."}, env).status, 0);
  // The model goes; a change makes the next run index again, which keeps the
  // vector cache but gives no symbol a vector.
  env["TAVRO_EMBED_MODEL"] = (root_ / "missing.gguf").string();
  write_file(repo_ / "extra.go", "package main\n\nfunc Extra() {}\n");
  ASSERT_EQ(run(kTavro, {"index", "."}, env).status, 0);
  {
    // The inner scope closes the store before the next run starts, since DuckDB does not let a
    // second process open a database file that one holds for writing.
    store::Store store = open_store(env);
    // These two are the precondition for the rest: a filled cache beside no symbol vectors. If
    // either failed, the later zeros would prove nothing, so both are ASSERTs.
    ASSERT_EQ(count(store, "SELECT COUNT(*) FROM vec_symbol_embeddings"), 0);
    ASSERT_GT(count(store, "SELECT COUNT(*) FROM embeddings"), 0);
  }
  // Nothing has changed since the last run, so this one reuses the index. Its figures must come
  // from the symbols' vectors, not from the cache rows that are still there.
  const ProcessResult unchanged = run(kTavro, {"index", ".", "--json"}, env);
  ASSERT_EQ(unchanged.status, 0) << unchanged.err;
  const auto outcome = nlohmann::json::parse(unchanged.out)["data"];
  EXPECT_EQ(outcome["reused_existing"], true);
  EXPECT_EQ(outcome["embedding_ran"], false);
  EXPECT_EQ(outcome["embeddings_cached"], 0);
  const ProcessResult status = run(kTavro, {"status", "--json"}, env);
  ASSERT_EQ(status.status, 0) << status.err;
  const auto data = nlohmann::json::parse(status.out)["data"];
  EXPECT_EQ(data["summary"]["semantic_search_ready"], false);
  EXPECT_EQ(data["counts"]["embeddings"], 0);

  // With the model back, a run that changes nothing else gives vectors, and
  // every output says so.
  env["TAVRO_EMBED_MODEL"] = model_.string();
  // Renaming the function changes the tree, so the run indexes again instead of reusing the index
  // that was made without a model.
  write_file(repo_ / "extra.go", "package main\n\nfunc Extra2() {}\n");
  ASSERT_EQ(run(kTavro, {"index", "."}, env).status, 0);
  // A second run without a change has to report the vectors that the run before it gave.
  const auto again = nlohmann::json::parse(run(kTavro, {"index", ".", "--json"}, env).out)["data"];
  EXPECT_EQ(again["embedding_ran"], true);
  EXPECT_GT(again["embeddings_cached"], 0);
  const auto ready = nlohmann::json::parse(run(kTavro, {"status", "--json"}, env).out)["data"];
  EXPECT_EQ(ready["summary"]["semantic_search_ready"], true);
  // Two commands report the same number by different routes, so they are compared with each other
  // rather than with a fixed count.
  EXPECT_EQ(ready["counts"]["embeddings"], again["embeddings_cached"]);
}

TEST_F(E2eEmbed, AMissingOrBrokenModelLeavesAReadyIndexWithoutVectors) {
  const fs::path broken = root_ / "broken.gguf";
  // Just the four letters that open a GGUF file: the path exists, so the model is found, but
  // loading it fails. This reaches the other notice than a missing file does.
  write_file(broken, "GGUF");
  const fs::path missing = root_ / "missing.gguf";
  struct Case {
    fs::path model;
    std::string notice;
  };
  const Case cases[] = {
      {missing, "      " + kNotFound + "[\"" + missing.string() + "\"]. Install with: "},
      {broken, "      embedding error: llama: load_from_file(" + broken.string() + "): "},
  };
  int home = 0;
  for (const Case& c : cases) {
    auto env = env_;
    env["TAVRO_EMBED_MODEL"] = c.model.string();
    // Each case gets its own home, home-1 and home-2, so the second run cannot reuse the index of
    // the first.
    env["TAVRO_HOME"] = (root_ / ("home-" + std::to_string(++home))).string();
    const ProcessResult indexed = run(kTavro, {"index", ".", "--verbose"}, env);
    ASSERT_EQ(indexed.status, 0) << indexed.err;
    // The leading newline ties the notice to the start of a line, so its six spaces are checked as
    // the exact indentation.
    EXPECT_NE(indexed.err.find("\n" + c.notice), std::string::npos) << indexed.err;
    store::Store store = open_store(env);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM projects WHERE index_state = 'ready'"), 1);
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM vec_symbol_embeddings"), 0);
    // The cache must be empty as well: a model that did not load may leave no rows behind.
    EXPECT_EQ(count(store, "SELECT COUNT(*) FROM embeddings"), 0);
  }
}

TEST_F(E2eEmbed, AnInstalledProgramFindsTheModelInItsBundleOnly) {
  // The notice checked below prints the bundle path with symlinks resolved, and a temporary
  // directory can itself lie behind a symlink, so the expected path has to start from the
  // canonical root.
  const fs::path contents = fs::canonical(root_) / "tavro.app" / "Contents";
  const fs::path program = contents / "MacOS" / "tavro";
  fs::create_directories(program.parent_path());
  // A real copy is needed: the program follows symlinks to find its bundle, so a link to kTavro
  // would lead out of this one.
  fs::copy_file(kTavro, program);
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directories(root_ / "bin");
  fs::create_symlink(program, root_ / "bin" / "tavro");

  const std::string odd_case_name = "QWEN3-Embedding-0.6B-Q8_0.GGUF";
  const fs::path bundle_models = contents / "Resources" / "models";
  const fs::path home_models = root_ / "user" / ".tavro" / "models";
  fs::create_directories(bundle_models);
  fs::copy_file(model_, bundle_models / odd_case_name);

  int home = 0;
  // Each call takes the next home number, so every run indexes from nothing and prints its
  // embedding notices instead of reusing an earlier index.
  const auto index = [&](const std::string& binary, const std::map<std::string, std::string>& base) {
    auto env = base;
    env["TAVRO_HOME"] = (root_ / ("home-" + std::to_string(++home))).string();
    return run(binary, {"index", ".", "--verbose"}, env);
  };
  // Started directly and through the link in bin, the program must find the same bundle, even
  // though no Contents folder surrounds the link.
  for (const fs::path& started : {program, root_ / "bin" / "tavro"}) {
    const ProcessResult found = index(started.string(), env_);
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.err.find(kNotFound), std::string::npos) << started << "\n" << found.err;
    // The missing notice alone would not prove that a model ran; this part of the summary shows
    // that vectors were made, none of them from a cache.
    EXPECT_NE(found.err.find(" new, 0 cached"), std::string::npos) << started << "\n" << found.err;
  }

  // Home's models folder is searched by the exact name only.
  fs::create_directories(home_models);
  // The move empties the bundle folder and puts the oddly cased name into home's folder, so one
  // run shows both that the bundle has no model and that home does not accept this name.
  fs::rename(bundle_models / odd_case_name, home_models / odd_case_name);
  const ProcessResult missing = index(program.string(), env_);
  ASSERT_EQ(missing.status, 0) << missing.err;
  // The order matters: the bundle's path comes before the home path, and both show the default
  // file name, not the one on disk.
  const std::string both = "[\"" + (bundle_models / embed::DEFAULT_MODEL_FILE).string() + "\", \"" +
                           (home_models / embed::DEFAULT_MODEL_FILE).string() + "\"]";
  EXPECT_NE(missing.err.find(kNotFound + both + ". Install with: "), std::string::npos) << missing.err;

  // Neither a bundle around the program nor a home folder: nothing to search.
  auto no_home = env_;
  no_home.erase("HOME");
  // This starts kTavro itself rather than the copy, so there is no bundle around it, and the list
  // of searched paths is empty.
  const ProcessResult nowhere = index(kTavro, no_home);
  ASSERT_EQ(nowhere.status, 0) << nowhere.err;
  EXPECT_NE(nowhere.err.find(kNotFound + "[]. Install with: "), std::string::npos) << nowhere.err;
}

}  // namespace
}  // namespace tavro::cli::testing
