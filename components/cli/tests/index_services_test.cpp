// The index run's services against a real store: replaying cached facts,
// the head-branch rows and the embedding pass over a fake embedding pool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "index/embed_pass.hpp"
#include "index/fact_cache.hpp"
#include "index/fact_index.hpp"
#include "tavro/base/sha256.hpp"
#include "tavro/embed/cache.hpp"
#include "tavro/embed/testing/tiny_model.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/session.hpp"
#include "tavro/testing/home.hpp"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

// An isolated data folder and key, an open store and one project.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_home_.emplace("services", "home");
    dir_ = temp_home_->root();
    root_ = dir_ / "ws";
    fs::create_directories(root_);
    auto opened = store::Store::open_default();
    ASSERT_TRUE(opened) << opened.error().display();
    store_ = std::make_unique<store::Store>(std::move(*opened));
    auto project = store_->ensure_project("ws", root_);
    ASSERT_TRUE(project);
    project_ = *project;
  }
  void TearDown() override {
    store_.reset();
    temp_home_.reset();
  }

  fs::path add(const std::string& rel, const std::string& text) const {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << text;
    return root_ / rel;
  }

  std::int64_t count(const std::string& sql, const store::Params& params = {}) {
    auto result = store_->session().query_one<std::int64_t>(sql, params);
    EXPECT_TRUE(result) << (result ? "" : result.error().display());
    return result && *result ? **result : 0;
  }
  // Rows of the project in a table, optionally narrowed by a condition whose
  // values are bound from $2 on.
  std::int64_t rows(const std::string& table, const std::string& condition = "", store::Params values = {}) {
    values.insert(values.begin(), project_);
    return count("SELECT COUNT(*) FROM " + table + " WHERE project_id = $1" +
                     (condition.empty() ? "" : " AND " + condition),
                 values);
  }

  std::optional<::tavro::testing::TempHome> temp_home_;
  fs::path dir_;
  fs::path root_;
  std::unique_ptr<store::Store> store_;
  std::int64_t project_ = 0;
};

// ---- parse-fact cache -------------------------------------------------------

constexpr const char* kFactTables[] = {"packages",     "files",       "file_contents",        "symbols",
                                       "symbol_ranges", "raw_calls",  "local_symbol_metrics", "region_spans",
                                       "field_uses"};

using RowDump = std::map<std::string, std::vector<std::string>>;

// Every fact row of the project, time stamps left out, in a stable order.
RowDump dump_facts(store::Store& store, std::int64_t project_id) {
  RowDump dump;
  for (const char* table : kFactTables) {
    auto result = store.session().each_row(std::string("SELECT * FROM ") + table + " WHERE project_id = $1 ORDER BY ALL",
                                           {project_id}, [&](const store::Cells& row) {
                                             std::string line;
                                             for (std::size_t col = 0; col < row.size(); ++col) {
                                               if (row.name(col).ends_with("_at")) continue;
                                               line += std::string(row.name(col)) + "=" + row.display(col) + ";";
                                             }
                                             dump[table].push_back(line);
                                             return true;
                                           });
    EXPECT_TRUE(result) << (result ? "" : result.error().display());
  }
  return dump;
}

struct SourceFile {
  fs::path path;
  std::string content;
  std::string rel_path;
};

class FactCacheTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    add("go.mod", "module example.com/shop\n");
    files_.push_back(source("cart/cart.go",
                            "package cart\n\n// Cart holds items.\ntype Cart struct {\n\titems []int\n\tcount int\n}\n\n"
                            "// Add appends one item.\nfunc (c *Cart) Add(price int) {\n\tif price > 0 && c.count < 10 {\n"
                            "\t\tc.items = append(c.items, price)\n\t\tc.count++\n\t}\n\tfmt.Println(len(c.items))\n}\n"));
    files_.push_back(source("tools/report.py",
                            "import os\n\nclass Report:\n    def render(self, rows):\n        for r in rows:\n"
                            "            print(os.path.join(r, self.base))\n"));
    files_.push_back(source("web/app.ts",
                            "export function total(xs: number[]): number {\n  return xs.reduce((a, b) => a + b, 0);\n}\n"));
    files_.push_back(source("lib/src/lib.rs", "/// Adds.\npub fn add(a: i32, b: i32) -> i32 {\n    a + b\n}\n"));
  }

  SourceFile source(const std::string& rel, const std::string& text) {
    return SourceFile{add(rel, text), text, rel};
  }

  // One batch through `handle_file`, committed.
  template <class HandleFile>
  void batch(HandleFile handle_file) {
    auto writer = store_->writer(project_);
    ASSERT_TRUE(writer);
    for (const SourceFile& file : files_) handle_file(*writer, file);
    auto committed = std::move(*writer).commit();
    ASSERT_TRUE(committed) << committed.error().display();
  }

  std::vector<SourceFile> files_;
  const std::string repo_id_ = "repo";
};

// Rows produced from cached facts are exactly those of a fresh extraction.
TEST_F(FactCacheTest, ReplayedFactsGiveTheRowsOfAFreshExtraction) {
  batch([&](store::DuckWriter& writer, const SourceFile& file) {
    ASSERT_TRUE(index_source_into(writer, {root_}, file.path, file.content)) << file.rel_path;
  });
  const RowDump fresh = dump_facts(*store_, project_);
  for (const char* table : kFactTables) EXPECT_FALSE(fresh.at(table).empty()) << table;

  FactCacheKeys keys;
  const auto key_of = [&](const SourceFile& file) { return keys.content_key(file.path, sha256::hex_digest(file.content)); };

  ASSERT_TRUE(store_->clear_project_data(project_));
  batch([&](store::DuckWriter& writer, const SourceFile& file) {
    EXPECT_FALSE(writer.cached_facts(repo_id_, file.rel_path, key_of(file)).has_value());
    EXPECT_TRUE(capture_store_replay(writer, root_, file.path, file.content, repo_id_, file.rel_path, key_of(file),
                                     file.path.string()));
  });
  EXPECT_EQ(dump_facts(*store_, project_), fresh) << "captured and replayed at once";
  EXPECT_EQ(count("SELECT COUNT(*) FROM parse_cache"), static_cast<std::int64_t>(files_.size()));

  ASSERT_TRUE(store_->clear_project_data(project_));
  batch([&](store::DuckWriter& writer, const SourceFile& file) {
    const auto blob = writer.cached_facts(repo_id_, file.rel_path, key_of(file));
    ASSERT_TRUE(blob.has_value()) << file.rel_path;
    const auto captured = read_captured_file(*blob);
    ASSERT_TRUE(captured.has_value()) << file.rel_path;
    replay(*captured, file.content, file.path.string(), writer);
  });
  EXPECT_EQ(dump_facts(*store_, project_), fresh) << "replayed from the stored record";
  EXPECT_EQ(count("SELECT COUNT(*) FROM parse_cache"), static_cast<std::int64_t>(files_.size()));
}

TEST_F(FactCacheTest, DeclinedFilesAreNeitherCachedNorWritten) {
  const fs::path notes = add("notes.md", "# notes\n");
  batch([&](store::DuckWriter& writer, const SourceFile&) {
    EXPECT_FALSE(capture_store_replay(writer, root_, notes, "# notes\n", repo_id_, "notes.md", "k", notes.string()));
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM parse_cache"), 0);
  EXPECT_EQ(rows("files"), 0);
}

TEST_F(FactCacheTest, HeadBranchRowsAreRebuiltIdentically) {
  batch([&](store::DuckWriter& writer, const SourceFile& file) {
    ASSERT_TRUE(index_source_into(writer, {root_}, file.path, file.content));
  });
  ASSERT_TRUE(populate_head_branch(*store_, project_));
  const std::int64_t branch_symbols = rows("branch_symbols");
  EXPECT_EQ(branch_symbols,
            count("SELECT COUNT(DISTINCT symbol_id) FROM symbol_ranges WHERE project_id = $1", {project_}));
  EXPECT_EQ(rows("branch_files"), rows("files"));
  ASSERT_TRUE(populate_head_branch(*store_, project_));
  EXPECT_EQ(rows("branch_symbols"), branch_symbols);
  EXPECT_EQ(rows("branch_files"), rows("files"));
  EXPECT_EQ(rows("branches"), 1);
}

TEST_F(FactCacheTest, ASymbolOfABlobHeldByTwoFilesPointsAtTheFirstPath) {
  // The later path is written first, so the first row the engine meets is
  // not the one the rule picks.
  files_.clear();
  const std::string text = "package twin\n\nfunc Twin() int {\n\treturn 1\n}\n";
  files_.push_back(source("z/twin.go", text));
  files_.push_back(source("a/twin.go", text));
  batch([&](store::DuckWriter& writer, const SourceFile& file) {
    ASSERT_TRUE(index_source_into(writer, {root_}, file.path, file.content));
  });
  ASSERT_TRUE(populate_head_branch(*store_, project_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM branch_symbols WHERE rel_path NOT LIKE '%/a/twin.go'"), 0);
  EXPECT_NE(rows("branch_symbols"), 0);
}

// ---- embedding pass ----------------------------------------------------------

constexpr StepWeights kWeights = {0.12F, 0.58F, 0.08F, 0.22F, 0.0F};

// The fake model embeds a text as (length, 1, 0, 0); a text containing
// "fail" is an embedding error. `on_embed` runs before every embedding.
struct FakeModel {
  std::size_t workers = 1;
  std::string identity = "fake model file";
  std::function<void(const std::string&)> on_embed;
  // Held by every worker's embed function: its use count shows whether
  // the workers are still alive.
  std::shared_ptr<int> tracker = std::make_shared<int>(0);
  // Slow: every embedding waits until the pool interrupts its worker.
  bool slow = false;
  std::shared_ptr<std::atomic<bool>> interrupted = std::make_shared<std::atomic<bool>>(false);

  EmbedPoolFactory factory() const {
    return [this]() -> Expected<EmbedModel, embed::EmbedError> {
      auto pool = embed::EmbedderPool::start(workers, [this](std::size_t) -> Expected<embed::WorkerModel, embed::EmbedError> {
        auto held = tracker;
        auto hook = on_embed;
        auto gate = slow ? interrupted : nullptr;
        embed::WorkerModel worker{
            "fake:1", 4, [held, hook, gate](const std::string& text) -> Expected<std::vector<float>, embed::EmbedError> {
              if (hook) hook(text);
              if (gate) {
                // A decode that only ends when the pool interrupts it.
                while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return unexpected(embed::EmbedError::llama("decode: interrupted"));
              }
              if (text.find("fail") != std::string::npos) return unexpected(embed::EmbedError::llama("cannot embed"));
              return std::vector<float>{static_cast<float>(text.size()), 1.0F, 0.0F, 0.0F};
            }};
        if (gate) worker.interrupt = [gate] { gate->store(true); };
        return worker;
      });
      if (!pool) return unexpected(std::move(pool).error());
      return EmbedModel{std::move(*pool), identity};
    };
  }
};

class EmbedPassTest : public StoreTest {
 protected:
  void add_symbol(std::int64_t id, const std::string& doc, const std::string& signature, const std::string& name,
                  const std::string& name_expanded) {
    auto result = store_->session().execute(
        "INSERT INTO symbols(id, project_id, package_id, object_path, name, name_expanded, signature_structured, doc) "
        "VALUES (?, ?, 1, ?, ?, ?, ?, ?)",
        {id, project_, "p.s" + std::to_string(id), name, name_expanded, signature, doc});
    ASSERT_TRUE(result) << result.error().display();
  }
  void add_signatures(int n, const std::string& failing_text = "") {
    for (int i = 0; i < n; ++i) {
      const std::string sig = "func S" + std::to_string(i) + "()";
      add_symbol(1000 + i, "", sig == failing_text ? "fail " + sig : sig, "", "");
    }
  }

  Expected<EmbedPassCounts, EmbedSkip> run(const FakeModel& model, const CancelFlag& cancel = nullptr) {
    return run_embedding_pass_with(*store_, project_, [&](IndexEvent event) { events_.push_back(std::move(event)); },
                                   cancel, kWeights, model.factory());
  }

  std::vector<IndexEvent> events_;
};

TEST_F(EmbedPassTest, WritesResultsInTransactionsOf64ThenTheRest) {
  add_signatures(150);
  FakeModel model;
  std::vector<std::pair<std::uint64_t, std::int64_t>> progress;  // (done, rows committed at that moment)
  auto result = run_embedding_pass_with(
      *store_, project_,
      [&](IndexEvent event) {
        if (const auto* p = event.get<IndexEvent::EmbedProgress>()) {
          EXPECT_EQ(p->total, 150u);
          EXPECT_EQ(p->kind, "sig");
          progress.emplace_back(p->done, rows("embeddings"));
        }
        events_.push_back(std::move(event));
      },
      nullptr, kWeights, model.factory());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->added, 150u);
  EXPECT_EQ(result->cached, 0u);
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::int64_t>>{{0, 0}, {64, 64}, {128, 128}, {150, 150}}));
  EXPECT_EQ(rows("vec_symbol_embeddings"), 150);
  const auto* last = events_.back().get<IndexEvent::Status>();
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->text, "Indexed.");
  EXPECT_EQ(last->fraction, 1.0F);
  EXPECT_EQ(rows("embeddings", "model = 'fake:1' AND dim = 4"), 150);
}

TEST_F(EmbedPassTest, DocAndSignatureKindsShareHashesOfEqualText) {
  add_symbol(1, "Adds  two\r\nnumbers ", "func A()", "A", "a");
  add_symbol(2, "Adds two numbers", "", "B", "b words");
  add_symbol(3, "", "", "", "");
  FakeModel model;
  auto result = run(model);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->added, 4u);
  EXPECT_EQ(rows("embeddings", "kind = 'doc'"), 1);
  EXPECT_EQ(rows("embeddings", "kind = 'sig'"), 2);
  EXPECT_EQ(rows("vec_symbol_embeddings"), 4);
  // The signature falls back to the expanded name; the stored bytes are the
  // vector's little-endian floats.
  auto vector = store_->session().query<store::Blob>(
      "SELECT embedding FROM vec_symbol_embeddings WHERE symbol_id = 2 AND kind = 'sig'");
  ASSERT_TRUE(vector);
  ASSERT_EQ(vector->size(), 1u);
  EXPECT_EQ(embed::bytes_to_f32(vector->front().bytes), (std::vector<float>{7.0F, 1.0F, 0.0F, 0.0F}));

  // A later pass finds every vector in the cache.
  events_.clear();
  auto again = run(model);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->added, 0u);
  EXPECT_EQ(again->cached, 4u);
  for (const IndexEvent& event : events_) EXPECT_FALSE(event.is<IndexEvent::EmbedProgress>());
}

TEST_F(EmbedPassTest, TheCacheKeepsTheCurrentTextsOfTheCurrentModelOnly) {
  add_symbol(1, "", "func A()", "A", "");
  add_symbol(2, "", "func B()", "B", "");
  add_symbol(3, "Gone soon.", "func C()", "C", "");
  FakeModel model;
  auto first = run(model);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->added, 4u);

  // Symbol 3 is gone and symbol 2's signature changed: its old text and
  // symbol 3's texts leave the cache; symbol 1's vector is reused.
  ASSERT_TRUE(store_->session().run_script("DELETE FROM symbols WHERE id = 3"));
  ASSERT_TRUE(store_->session().run_script("UPDATE symbols SET signature_structured = 'func B(x int)' WHERE id = 2"));
  auto second = run(model);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->added, 1u);
  EXPECT_EQ(second->cached, 1u);
  EXPECT_EQ(rows("embeddings"), 2);
  EXPECT_EQ(rows("embeddings", "hash = $2", {embed::hash_doc("fake:1", "func B(x int)")}), 1);

  // A cached vector of another width than the model's is a miss.
  ASSERT_TRUE(store_->session().execute("UPDATE embeddings SET vector = '\\x00\\x00\\x80\\x3f'::BLOB, dim = 1 WHERE hash = $1",
                                        {embed::hash_doc("fake:1", "func A()")}));
  auto third = run(model);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->added, 1u);
  EXPECT_EQ(third->cached, 1u);
  EXPECT_EQ(rows("embeddings", "dim = 4"), 2);

  // Another model file under the same model id: nothing is reused.
  model.identity = "another model file";
  auto fourth = run(model);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->added, 2u);
  EXPECT_EQ(fourth->cached, 0u);
  EXPECT_EQ(rows("embeddings"), 2);
}

TEST_F(EmbedPassTest, AFailingJobStopsThePassAndKeepsWhatWasWrittenBefore) {
  add_signatures(150, "func S70()");
  FakeModel model;
  auto result = run(model);
  ASSERT_FALSE(result);
  const auto* failed = result.error().get<EmbedSkip::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text, "embed_one: llama: cannot embed");
  EXPECT_EQ(rows("embeddings"), 70) << "the vectors before the failed job, none after it";
  EXPECT_EQ(rows("vec_symbol_embeddings"), 70);
  EXPECT_EQ(model.tracker.use_count(), 1) << "the pool was shut down";
}

TEST_F(EmbedPassTest, CancellationStopsThePassAndShutsThePoolDown) {
  add_signatures(300);
  FakeModel model;
  model.workers = 2;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  model.on_embed = [&](const std::string& text) {
    if (text == "func S20()") cancel->store(true);
  };
  auto result = run(model, cancel);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<EmbedSkip::Cancelled>());
  EXPECT_EQ(model.tracker.use_count(), 1) << "every worker joined";
  EXPECT_LT(rows("embeddings"), 300);

  bool factory_called = false;
  auto before = run_embedding_pass_with(
      *store_, project_, [](IndexEvent) {}, cancel, kWeights, [&] {
        factory_called = true;
        return model.factory()();
      });
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().is<EmbedSkip::Cancelled>());
  EXPECT_FALSE(factory_called) << "a cancelled run loads no model";
}

TEST_F(EmbedPassTest, CancellationStopsTheDecodesUnderWay) {
  add_signatures(50);
  FakeModel model;
  model.workers = 2;
  model.slow = true;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  model.on_embed = [&](const std::string&) { cancel->store(true); };
  // Without the interrupt the pass would wait forever for the first result.
  auto result = run(model, cancel);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is<EmbedSkip::Cancelled>());
  EXPECT_TRUE(model.interrupted->load());
  EXPECT_EQ(model.tracker.use_count(), 1) << "every worker joined";
  EXPECT_EQ(rows("embeddings"), 0);
}

// Every stored row of the project's vectors: cache rows (kind, hash, model,
// dim, bytes) and symbol vectors (symbol, kind, bytes), in a fixed order.
std::vector<std::string> stored_rows(store::Store& store) {
  std::vector<std::string> rows;
  for (const char* sql : {"SELECT kind || ' ' || hash || ' ' || model || ' ' || dim::VARCHAR, vector FROM embeddings "
                          "ORDER BY kind, hash",
                          "SELECT symbol_id::VARCHAR || ' ' || kind, embedding FROM vec_symbol_embeddings ORDER BY "
                          "symbol_id, kind"}) {
    auto result = store.session().for_each<std::tuple<std::string, store::Blob>>(
        sql, {}, [&](const std::tuple<std::string, store::Blob>& row) {
          rows.push_back(std::get<0>(row) + " " + sha256::hex(sha256::digest(std::get<1>(row).bytes)));
        });
    EXPECT_TRUE(result) << (result ? "" : result.error().display());
  }
  return rows;
}

TEST_F(EmbedPassTest, TheThreadLayoutChangesNoStoredRow) {
  const fs::path model_file = dir_ / "tiny.gguf";
  ASSERT_TRUE(embed::testing::write_tiny_model(model_file));
  for (int i = 0; i < 120; ++i) {
    const std::string n = std::to_string(i);
    add_symbol(1 + i, i % 3 == 0 ? "parse the file " + n : "", "func read" + n + "(path string) error", "read" + n, "");
  }
  const auto run_with = [&](std::size_t workers, std::int32_t threads) {
    auto result = run_embedding_pass_with(*store_, project_, [](IndexEvent) {}, nullptr, kWeights,
                                          [&]() -> Expected<EmbedModel, embed::EmbedError> {
                                            auto pool = embed::EmbedderPool::create_with(workers, model_file, 2048,
                                                                                         threads);
                                            if (!pool) return unexpected(std::move(pool).error());
                                            return EmbedModel{std::move(*pool), "tiny"};
                                          });
    EXPECT_TRUE(result);
    if (result) {
      EXPECT_EQ(result->added, 160u);
    }
    auto rows = stored_rows(*store_);
    // The next layout computes every vector again.
    EXPECT_TRUE(store_->session().run_script("DELETE FROM embeddings"));
    EXPECT_TRUE(store_->session().run_script("DELETE FROM vec_symbol_embeddings"));
    return rows;
  };
  const std::vector<std::string> single = run_with(1, 1);
  ASSERT_EQ(single.size(), 320u);
  EXPECT_EQ(run_with(3, 4), single);
  EXPECT_EQ(run_with(2, 1), single);
}

TEST_F(EmbedPassTest, WithoutAModelThePassReportsTheSearchedPaths) {
  add_signatures(3);
  setenv("TAVRO_EMBED_MODEL", (dir_ / "missing.gguf").c_str(), 1);
  auto result = run_embedding_pass(*store_, project_, [&](IndexEvent e) { events_.push_back(std::move(e)); },
                                   nullptr, kWeights);
  unsetenv("TAVRO_EMBED_MODEL");
  ASSERT_FALSE(result);
  const auto* missing = result.error().get<EmbedSkip::ModelNotFound>();
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->searched, (std::vector<std::string>{(dir_ / "missing.gguf").string()}));
  EXPECT_EQ(rows("embeddings"), 0);
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace tavro::cli
