// Runs the real loader and inference path over a tiny generated model.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavro/embed/embedder.hpp"
#include "tavro/embed/pool.hpp"
#include "tiny_model.hpp"

namespace fs = std::filesystem;
using namespace tavro::embed;
using tavro::embed::testing::kTinyWidth;

namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

float norm(const std::vector<float>& vector) {
  float sum = 0.0F;
  for (const float value : vector) sum += value * value;
  return std::sqrt(sum);
}

// `count` words of the vocabulary, one token each, cycling so that
// neighbouring positions hold different tokens.
std::string words(std::size_t count) {
  static const std::vector<std::string> cycle = {"the",  "quick", "brown", "fox",  "jumps", "over",
                                                 "lazy", "dog",   "parse", "file", "query"};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += cycle[i % cycle.size()];
  }
  return text;
}

class TinyModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/tavro-embed-model-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    dir_ = new fs::path(made);
    ASSERT_TRUE(tavro::embed::testing::write_tiny_model(model_path()));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path model_path() { return *dir_ / "tiny.gguf"; }
  static fs::path dir() { return *dir_; }

  // One small context keeps each load cheap; the width does not depend on it.
  static Embedder load() {
    auto loaded = Embedder::load_with(model_path(), 0, 2);
    if (!loaded) ADD_FAILURE() << loaded.error().display();
    return std::move(*loaded);
  }

  static std::vector<float> embed(Embedder& embedder, const std::string& text) {
    auto vector = embedder.embed(text);
    if (!vector) {
      ADD_FAILURE() << '"' << text << "\": " << vector.error().display();
      return {};
    }
    return *vector;
  }

 private:
  static fs::path* dir_;
};

fs::path* TinyModel::dir_ = nullptr;

TEST_F(TinyModel, LoadsAndGivesFiniteUnitVectorsOfTheModelWidth) {
  auto loaded = Embedder::load(model_path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  Embedder& embedder = *loaded;
  EXPECT_EQ(embedder.model_id(), "qwen3-embedding:0.6b");
  EXPECT_EQ(embedder.dim(), kTinyWidth);

  // Known words, spelled-out words, unknown pieces, a text of blanks only
  // (still tokenised: the special tokens alone) and non-ASCII text.
  for (const std::string text : {"the quick brown fox", "zebra", "42 !?", "   ", "Ünïcödé naïve café", "[CLS] fox"}) {
    const std::vector<float> vector = embed(embedder, text);
    ASSERT_EQ(vector.size(), kTinyWidth) << text;
    for (const float value : vector) EXPECT_TRUE(std::isfinite(value)) << text;
    EXPECT_NEAR(norm(vector), 1.0F, 1e-5F) << text;
  }
}

TEST_F(TinyModel, SameTextSameVectorDifferentTextDifferentVector) {
  Embedder embedder = load();
  const std::vector<float> first = embed(embedder, "parse the file");
  const std::vector<float> other = embed(embedder, "search the index");
  // Memory is cleared between texts: the text in between leaves no trace.
  EXPECT_EQ(embed(embedder, "parse the file"), first);
  EXPECT_NE(other, first);
  EXPECT_NE(embed(embedder, "file the parse"), first);  // word order counts

  // A second, independently loaded copy agrees.
  Embedder second = load();
  EXPECT_EQ(embed(second, "parse the file"), first);
}

TEST_F(TinyModel, EmptyTextIsAllZerosWithoutTheEngine) {
  Embedder embedder = load();
  const auto vector = embedder.embed("");
  ASSERT_TRUE(vector) << vector.error().display();
  EXPECT_EQ(*vector, std::vector<float>(kTinyWidth, 0.0F));
}

TEST_F(TinyModel, ZeroByteFailsThatTextOnly) {
  Embedder embedder = load();
  const std::vector<float> before = embed(embedder, "open file");
  const auto failed = embedder.embed(std::string("open\0file", 9));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EmbedError::Kind::Llama);
  EXPECT_EQ(failed.error().display().rfind("llama: tokenize: ", 0), 0U) << failed.error().display();
  EXPECT_EQ(embed(embedder, "open file"), before);
}

TEST_F(TinyModel, OnlyTheFirst512TokensCount) {
  // Tokens are [CLS], one per word, [SEP]: 511 words fill the first 512
  // tokens exactly, so every longer text is cut to the same tokens; 510 words
  // still end with [SEP].
  auto loaded = Embedder::load_with(model_path(), 2048, 2);
  ASSERT_TRUE(loaded) << loaded.error().display();
  const std::vector<float> cut = embed(*loaded, words(511));
  EXPECT_EQ(embed(*loaded, words(512)), cut);
  EXPECT_EQ(embed(*loaded, words(900)), cut);
  EXPECT_NE(embed(*loaded, words(510)), cut);
}

TEST_F(TinyModel, BrokenFilesFailWithTheLoadError) {
  std::ifstream in(model_path(), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), 1000U);
  std::string bad_magic = whole;
  bad_magic[0] = 'X';
  std::string bad_tensor_count = whole;  // header: magic, version, then the tensor count
  bad_tensor_count[8] = static_cast<char>(0xFF);
  bad_tensor_count[15] = static_cast<char>(0x7F);

  const std::map<std::string, std::string> cases = {
      {"empty.gguf", ""},
      {"magic-only.gguf", "GGUF"},
      {"header-only.gguf", whole.substr(0, 24)},
      {"truncated-metadata.gguf", whole.substr(0, whole.size() / 8)},
      {"truncated-tensors.gguf", whole.substr(0, whole.size() - 100)},
      {"bad-magic.gguf", bad_magic},
      {"bad-tensor-count.gguf", bad_tensor_count},
  };
  for (const auto& [name, bytes] : cases) {
    const fs::path path = dir() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    const auto loaded = Embedder::load_with(path, 0, 1);
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(loaded.error().kind, EmbedError::Kind::Llama) << name;
    EXPECT_EQ(loaded.error().display().rfind("llama: load_from_file(" + path.string() + "): ", 0), 0U)
        << loaded.error().display();
  }
  // A failed load leaves the engine usable.
  Embedder embedder = load();
  EXPECT_EQ(embed(embedder, "fox").size(), kTinyWidth);
}

TEST_F(TinyModel, PoolLoadsTheModelNamedByTheEnvironment) {
  ScopedEnv model("TAVRO_EMBED_MODEL", model_path().c_str());
  ASSERT_TRUE(default_model_available());
  auto pool = EmbedderPool::create(2, std::nullopt);
  ASSERT_TRUE(pool) << pool.error().display();
  EXPECT_EQ(pool->model_id(), "qwen3-embedding:0.6b");
  EXPECT_EQ(pool->dim(), kTinyWidth);

  const std::vector<std::string> texts = {"the quick brown fox", "", "lazy dog", "write index", "the quick brown fox",
                                          "query"};
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(pool->submit(EmbedJob{texts[i], i}));
  std::map<std::size_t, std::vector<float>> vectors;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto result = pool->next_result();
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->vector) << result->vector.error().display();
    vectors[result->index] = std::move(*result->vector);
  }
  pool->shutdown();
  EXPECT_FALSE(pool->next_result());

  // Every worker's copy gives what a single embedder gives.
  auto single = Embedder::load(std::nullopt);
  ASSERT_TRUE(single) << single.error().display();
  ASSERT_EQ(vectors.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(vectors[i], embed(*single, texts[i])) << texts[i];
}

TEST_F(TinyModel, PoolOverABrokenModelFailsToStart) {
  const fs::path broken = dir() / "pool-broken.gguf";
  std::ofstream(broken, std::ios::binary) << "GGUF\x03";
  const auto pool = EmbedderPool::create(3, broken);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().display().rfind("llama: load_from_file(" + broken.string() + "): ", 0), 0U)
      << pool.error().display();
}

}  // namespace
