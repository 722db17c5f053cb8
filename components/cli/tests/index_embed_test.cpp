// Index runs with a real (tiny, generated) embedding model: which texts are
// embedded, which come from the vector cache across runs, and what installing
// or replacing the model does.
#include "index_fixture.hpp"
#include "tavro/embed/cache.hpp"
#include "tavro/embed/embedder.hpp"
#include "tavro/embed/testing/tiny_model.hpp"

namespace tavro::cli::testing {
namespace {

using embed::testing::engine_use;
using embed::testing::EngineUse;
using embed::testing::TinyModelOptions;

class IndexEmbedTest : public IndexEnvTest {
 protected:
  void SetUp() override {
    IndexEnvTest::SetUp();
    // The default model locations must not find a model of the machine.
    temp_home_->env().set("HOME", (home_ / "user").string());
    model_ = home_ / "model.gguf";
  }
  void TearDown() override {
    unsetenv("TAVRO_EMBED_MODEL");
    IndexEnvTest::TearDown();
  }

  void install_model(const TinyModelOptions& options = {}) {
    ASSERT_TRUE(embed::testing::write_tiny_model(model_, options));
    setenv("TAVRO_EMBED_MODEL", model_.c_str(), 1);
  }

  // What the embedding step has to embed for the project: one "doc" text per
  // documented symbol and one "sig" text per symbol with a signature or name.
  std::int64_t expected_texts(const fs::path& root) {
    return count("SELECT COUNT(*) FILTER (WHERE doc <> '') + COUNT(*) FILTER (WHERE "
                 "COALESCE(signature_structured, '') <> '' OR name_expanded <> '' OR name <> '') FROM symbols "
                 "WHERE project_id = $1",
                 {project_id(root)});
  }

  IndexOutcome run_ok(const fs::path& root) {
    IndexOptions options;
    options.root = root;
    RecordedRun run = run_recorded(options);
    if (!run.result) {
      ADD_FAILURE() << run.result.error().display();
      return {};
    }
    return *run.result;
  }

  fs::path model_;
};

TEST_F(IndexEmbedTest, TheCacheFollowsTheTextsAcrossRuns) {
  const fs::path repo = workspace("cache");
  make_two_commit_repo(repo);
  install_model();

  const IndexOutcome first = run_ok(repo);
  const std::int64_t texts = expected_texts(repo);
  ASSERT_GE(texts, 5);
  EXPECT_TRUE(first.embedding_ran);
  EXPECT_EQ(static_cast<std::int64_t>(first.embeddings_added), texts);
  EXPECT_EQ(first.embeddings_cached, 0u);

  // Unchanged: the stored index answers; no pool, no text embedded.
  const EngineUse before = engine_use();
  const IndexOutcome unchanged = run_ok(repo);
  EXPECT_TRUE(unchanged.reused_existing);
  EXPECT_EQ(engine_use().pools_started, before.pools_started);
  EXPECT_EQ(engine_use().texts_embedded, before.texts_embedded);

  struct Edit {
    const char* name;
    const char* doc_line;
    std::uint32_t added;
  };
  for (const Edit& edit : {Edit{"new doc text", "// Total adds all the prices.", 1},
                           Edit{"white space only", "// Total   adds all\tthe prices.", 0}}) {
    write_file(repo / "cart/cart.go", std::string("package cart\n\n") + edit.doc_line +
                                          "\nfunc Total(prices []int) int {\n\tsum := 0\n"
                                          "\tfor _, p := range prices {\n\t\tsum += p\n\t}\n\treturn sum\n}\n");
    const EngineUse start = engine_use();
    const IndexOutcome edited = run_ok(repo);
    EXPECT_EQ(edited.embeddings_added, edit.added) << edit.name;
    EXPECT_EQ(static_cast<std::int64_t>(edited.embeddings_cached), texts - edit.added) << edit.name;
    EXPECT_EQ(engine_use().texts_embedded - start.texts_embedded, edit.added) << edit.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM vec_symbol_embeddings"), texts) << edit.name;
  }

  // A removed symbol's texts leave the cache with it.
  const std::string apply_doc = embed::hash_doc(embed::MODEL_ID, "Apply takes a discount off the total.");
  const std::string cached_apply = "SELECT COUNT(*) FROM embeddings WHERE kind = 'doc' AND hash = $1";
  ASSERT_EQ(count(cached_apply, {apply_doc}), 1) << "the fixture's doc text as the extractor stores it";
  fs::remove(repo / "cart/discount.go");
  const IndexOutcome removed = run_ok(repo);
  EXPECT_EQ(removed.embeddings_added, 0u);
  EXPECT_EQ(count(cached_apply, {apply_doc}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), count("SELECT COUNT(DISTINCT (kind, hash)) FROM embeddings"));
  EXPECT_LE(count("SELECT COUNT(*) FROM embeddings"), expected_texts(repo));
}

TEST_F(IndexEmbedTest, InstallingAndReplacingTheModelReembeds) {
  const fs::path repo = workspace("install");
  make_two_commit_repo(repo);

  const IndexOutcome without = run_ok(repo);
  EXPECT_FALSE(without.embedding_ran);
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings"), 0);

  // Nothing in the workspace changed, yet the model is new.
  install_model();
  const IndexOutcome installed = run_ok(repo);
  const std::int64_t texts = expected_texts(repo);
  EXPECT_FALSE(installed.reused_existing);
  EXPECT_TRUE(installed.embedding_ran);
  EXPECT_EQ(static_cast<std::int64_t>(installed.embeddings_added), texts);

  // Another, wider model at the same path: every text again, one width kept.
  install_model(TinyModelOptions{.width = 32});
  const IndexOutcome replaced = run_ok(repo);
  EXPECT_FALSE(replaced.reused_existing);
  EXPECT_EQ(static_cast<std::int64_t>(replaced.embeddings_added), texts);
  EXPECT_EQ(replaced.embeddings_cached, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM embeddings WHERE dim <> 32 OR octet_length(vector) <> 128"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_symbol_embeddings WHERE octet_length(embedding) <> 128"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM vec_symbol_embeddings"), texts);
}

}  // namespace
}  // namespace tavro::cli::testing
