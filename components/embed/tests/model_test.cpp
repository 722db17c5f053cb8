// Runs the real loader and inference path over a tiny generated model.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavro/embed/embedder.hpp"
#include "tavro/embed/pool.hpp"
#include <llama.h>

#include "tavro/embed/testing/tiny_model.hpp"
#include "tavro/testing/scoped_env.hpp"
#include "tavro/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace tavro::embed;
using tavro::embed::testing::DeclaredPooling;
using tavro::embed::testing::TinyModelOptions;

// Read from the default options, so the expected width follows when that default changes.
constexpr std::size_t kTinyWidth = TinyModelOptions{}.width;

namespace {

using tavro::testing::ScopedEnv;
// The names of this process's threads that belong to the embedding pool.
std::multiset<std::string> embed_threads() {
  // A multiset keeps duplicates, so two threads with the same name would show up in a comparison.
  std::multiset<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // Linux keeps at most 15 characters of a thread name here; "tavro-embed-0" has 13 and fits. A
    // thread that ends between the listing and this read leaves the name empty, and the prefix
    // test skips it.
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name.starts_with("tavro-embed-")) names.insert(name);
  }
  return names;
}

// Euclidean length, 0 for an empty vector.
float norm(const std::vector<float>& vector) {
  float sum = 0.0F;
  for (const float value : vector) sum += value * value;
  return std::sqrt(sum);
}

// `count` words of the vocabulary, one token each, cycling so that
// neighbouring positions hold different tokens.
std::string words(std::size_t count) {
  // Eleven words, so the twelfth word of a longer text is "the" again. An entry missing from the
  // tiny vocabulary would become several tokens and upset the token counts the callers rely on.
  static const std::vector<std::string> cycle = {"the",  "quick", "brown", "fox",  "jumps", "over",
                                                 "lazy", "dog",   "parse", "file", "query"};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += cycle[i % cycle.size()];
  }
  return text;
}

// Fixture that writes the default tiny model once for the whole suite, in a temporary directory
// where the tests also put their own variants. Tests load their own embedders from it, so
// interrupting or breaking one does not affect the next.
class TinyModel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tavro::testing::TempDir("embed-model");
    ASSERT_TRUE(tavro::embed::testing::write_tiny_model(model_path()));
  }
  static void TearDownTestSuite() {
    // Deleted by hand because the pointer is static. The path helpers dereference it, so they work
    // only between suite set-up and this point.
    delete dir_;
    dir_ = nullptr;
  }

  static fs::path model_path() { return *dir_ / "tiny.gguf"; }
  static fs::path dir() { return dir_->path(); }

  // One small context keeps each load cheap; the width does not depend on it.
  static Embedder load() {
    auto loaded = Embedder::load_with(model_path(), 0, 2);
    if (!loaded) ADD_FAILURE() << loaded.error().display();
    return std::move(*loaded);
  }

  // Unwraps a result for tests that expect success. A failure is recorded with its text and gives
  // an empty vector, so the caller's size or value comparison fails as well.
  static std::vector<float> embed(Embedder& embedder, const std::string& text) {
    auto vector = embedder.embed(text);
    if (!vector) {
      ADD_FAILURE() << '"' << text << "\": " << vector.error().display();
      return {};
    }
    return *vector;
  }

 private:
  static tavro::testing::TempDir* dir_;
};

tavro::testing::TempDir* TinyModel::dir_ = nullptr;

TEST_F(TinyModel, LoadsAndGivesFiniteUnitVectorsOfTheModelWidth) {
  auto loaded = Embedder::load(model_path());
  ASSERT_TRUE(loaded) << loaded.error().display();
  Embedder& embedder = *loaded;
  // The id is not taken from the file, which calls itself "tiny test embedder".
  EXPECT_EQ(embedder.model_id(), "qwen3-embedding:0.6b");
  EXPECT_EQ(embedder.dim(), kTinyWidth);

  // Known words, spelled-out words, unknown pieces, a text of blanks only
  // (still tokenised: the special tokens alone) and non-ASCII text.
  std::string long_text;
  while (long_text.size() < 10000) long_text += "fox jumps over ";
  // Invalid UTF-8 and control-token text are embedded like any other text.
  for (const std::string& text : {std::string("the quick brown fox"), std::string("zebra"), std::string("42 !?"),
                                 std::string("   "), std::string("Ünïcödé naïve café"), std::string("[CLS] fox"),
                                 std::string("[CLS]"), std::string("bad \xC3\x28 bytes \xFF"), long_text}) {
    const std::vector<float> vector = embed(embedder, text);
    ASSERT_EQ(vector.size(), kTinyWidth) << text;
    for (const float value : vector) EXPECT_TRUE(std::isfinite(value)) << text;
    EXPECT_NEAR(norm(vector), 1.0F, 1e-5F) << text;
  }
}

TEST_F(TinyModel, SameTextSameVectorDifferentTextDifferentVector) {
  Embedder embedder = load();
  const std::vector<float> first = embed(embedder, "parse the file");
  // Embedded between two runs of the first text, so that anything left in the context would change
  // the second run.
  const std::vector<float> other = embed(embedder, "search the index");
  // Memory is cleared between texts: the text in between leaves no trace.
  EXPECT_EQ(embed(embedder, "parse the file"), first);
  EXPECT_NE(other, first);
  // The tokens are the same and no causal mask orders them; the position table is what makes the
  // vectors differ.
  EXPECT_NE(embed(embedder, "file the parse"), first);  // word order counts

  // A second, independently loaded copy agrees.
  Embedder second = load();
  EXPECT_EQ(embed(second, "parse the file"), first);
}

TEST_F(TinyModel, EmptyTextIsAllZerosWithoutTheEngine) {
  Embedder embedder = load();
  const auto vector = embedder.embed("");
  ASSERT_TRUE(vector) << vector.error().display();
  // The zero vector has length 0, so this is the one kind of text whose vector is not of unit
  // length.
  EXPECT_EQ(*vector, std::vector<float>(kTinyWidth, 0.0F));
}

TEST_F(TinyModel, ZeroByteFailsThatTextOnly) {
  Embedder embedder = load();
  const std::vector<float> before = embed(embedder, "open file");
  // The explicit length of 9 keeps the zero byte and what follows; without it the string would end
  // after "open".
  const auto failed = embedder.embed(std::string("open\0file", 9));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<EmbedError::Llama>());
  // rfind with start 0 can match at the beginning only, so this tests for a prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(failed.error().display().rfind("llama: tokenize: ", 0), 0U) << failed.error().display();
  // The failed text must leave the embedder as it was, so the vector has to match exactly.
  EXPECT_EQ(embed(embedder, "open file"), before);

  // A batch stops at its first failure and gives no vector.
  const auto batch = embedder.embed_batch({"open", std::string("a\0b", 3), "file"});
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().display().rfind("llama: tokenize: ", 0), 0U);
  const auto whole = embedder.embed_batch({"open file", ""});
  ASSERT_TRUE(whole) << whole.error().display();
  // An empty text inside a batch keeps its place and gets zeros, so results still line up with the
  // inputs.
  EXPECT_EQ(*whole, (std::vector<std::vector<float>>{before, std::vector<float>(kTinyWidth, 0.0F)}));
  EXPECT_TRUE(embedder.embed_batch({})->empty());
}

TEST_F(TinyModel, LongTextsAreCutToWhatTheModelTakes) {
  // Tokens are [CLS], one per word, [SEP]. A model with a position table of
  // P entries keeps min(P, 512) tokens: P - 1 words fill them exactly (the
  // cut drops [SEP]), so any longer text gives the same vector, while P - 2
  // words still end with [SEP]. The 128-entry table would abort the process
  // if the cut ignored it.
  struct Case {
    // Size of the position table written to the file.
    std::uint32_t positions;
    // Tokens left after the cut, with [CLS] among them.
    std::size_t kept;
  };
  // The first two cases are limited by the table, the third by the cap of 512 although its table
  // has 2048 entries.
  for (const Case c : {Case{512, 512}, Case{128, 128}, Case{2048, 512}}) {
    const fs::path path = dir() / ("positions-" + std::to_string(c.positions) + ".gguf");
    ASSERT_TRUE(tavro::embed::testing::write_tiny_model(path, TinyModelOptions{.positions = c.positions}));
    auto loaded = Embedder::load_with(path, 2048, 2);
    ASSERT_TRUE(loaded) << loaded.error().display();
    const std::vector<float> cut = embed(*loaded, words(c.kept - 1));
    EXPECT_EQ(embed(*loaded, words(600)), cut) << c.positions;
    EXPECT_EQ(embed(*loaded, words(c.kept)), cut) << c.positions;
    // Both texts fill the limit and differ in the last token alone. With 128 positions, 127 words
    // end in word index 126, which is "over" (126 % 11 = 5), while 126 words end in [SEP].
    EXPECT_NE(embed(*loaded, words(c.kept - 2)), cut) << c.positions;
  }
}

TEST_F(TinyModel, VectorsAgreeWhateverTheThreadsOfTheContext) {
  // Texts of a few tokens up to the cut: the engine splits larger matrices
  // over its threads differently.
  std::vector<std::string> texts = {"open file", words(37), words(200), words(600), "zebra crossing"};
  auto one = Embedder::load_with(model_path(), 2048, 1);
  ASSERT_TRUE(one) << one.error().display();
  for (const std::int32_t threads : {2, 4, 16}) {
    auto many = Embedder::load_with(model_path(), 2048, threads);
    ASSERT_TRUE(many) << many.error().display();
    for (const std::string& text : texts) {
      const auto alone = one->embed_one(text);
      const auto shared = many->embed_one(text);
      ASSERT_TRUE(alone && shared);
      ASSERT_EQ(shared->size(), kTinyWidth);
      // Compared within a tolerance, because work split in another way may round differently.
      for (std::size_t k = 0; k < kTinyWidth; ++k) {
        EXPECT_NEAR((*shared)[k], (*alone)[k], 1e-5F) << threads << " threads, component " << k << ": " << text;
      }
    }
  }
}

TEST_F(TinyModel, AnInterruptedEmbedderFailsItsDecodes) {
  Embedder embedder = load();
  // Shows that the embedder works first, so the later failure can be put down to the interrupt.
  ASSERT_TRUE(embedder.embed_one("open file"));
  // Called while no decode is running, yet the next one fails: the request stays in force and is
  // not limited to work under way.
  embedder.interrupt();
  const auto stopped = embedder.embed_one("open file");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), "llama: decode: interrupted");
  EXPECT_TRUE(embedder.embed_one("")) << "an empty text needs no decode";
}

// The per-token outputs of `text` from the model loaded with pooling NONE,
// averaged and scaled to unit length.
std::vector<float> mean_of_token_outputs(const fs::path& model_path, const std::string& text) {
  llama_model* model = llama_model_load_from_file(model_path.c_str(), llama_model_default_params());
  // Fatal assertions need a function that returns void, so this one records the failure and leaves
  // by hand.
  EXPECT_NE(model, nullptr);
  if (model == nullptr) return {};
  llama_context_params params = llama_context_default_params();
  params.embeddings = true;
  // Overrides the pooling declared in the file, so the engine hands out one row per token and the
  // averaging below is independent of the embedder's own.
  params.pooling_type = LLAMA_POOLING_TYPE_NONE;
  params.n_ctx = 512;
  params.n_threads = 2;
  params.n_threads_batch = 2;
  llama_context* context = llama_init_from_model(model, params);
  EXPECT_NE(context, nullptr);
  // Room for one token per byte plus the special tokens, enough for the plain words passed in
  // here.
  std::vector<llama_token> tokens(text.size() + 8);
  // The first flag adds [CLS] and [SEP], which therefore count in the average; the second would
  // read special-token text as tokens.
  const std::int32_t count = llama_tokenize(llama_model_get_vocab(model), text.data(),
                                            static_cast<std::int32_t>(text.size()), tokens.data(),
                                            static_cast<std::int32_t>(tokens.size()), true, true);
  EXPECT_GT(count, 0);
  // The 0 selects token ids as input instead of ready-made vectors, and the 1 reserves a single
  // sequence id per token.
  llama_batch batch = llama_batch_init(count, 0, 1);
  for (std::int32_t i = 0; i < count; ++i) {
    batch.token[i] = tokens[static_cast<std::size_t>(i)];
    batch.pos[i] = i;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    // Requests an output for this token; a row that was not requested cannot be fetched after the
    // decode.
    batch.logits[i] = 1;
  }
  // llama_batch_init reserves space but leaves the count at 0, so without this the batch would be
  // empty.
  batch.n_tokens = count;
  EXPECT_EQ(llama_decode(context, batch), 0);
  const auto width = static_cast<std::size_t>(llama_model_n_embd(model));
  // Summed in double to keep rounding well below the 1e-6 the caller allows.
  std::vector<double> sum(width, 0.0);
  for (std::int32_t i = 0; i < count; ++i) {
    // The row belongs to the context, so it is added up before the context is freed.
    const float* row = llama_get_embeddings_ith(context, i);
    EXPECT_NE(row, nullptr);
    if (row == nullptr) break;
    for (std::size_t k = 0; k < width; ++k) sum[k] += row[k];
  }
  llama_batch_free(batch);
  // The context uses the model, so it goes first.
  llama_free(context);
  llama_model_free(model);
  double length = 0.0;
  for (const double value : sum) length += value * value;
  std::vector<float> mean(width);
  // Dividing by the token count is unnecessary, since scaling to unit length cancels it. Rows (3,
  // 0) and (0, 4) sum to (3, 4) with length 5, giving (0.6, 0.8); their mean (1.5, 2) has length
  // 2.5 and gives the same.
  for (std::size_t k = 0; k < width; ++k) mean[k] = static_cast<float>(sum[k] / std::sqrt(length));
  return mean;
}

TEST_F(TinyModel, PoolsByTheMeanWhateverTheModelDeclares) {
  const fs::path cls = dir() / "cls-pooling.gguf";
  // The file asks for the output of the first token, so an embedder that followed the declaration
  // would miss the expected mean.
  ASSERT_TRUE(tavro::embed::testing::write_tiny_model(cls, TinyModelOptions{.pooling = DeclaredPooling::Cls}));
  auto loaded = Embedder::load_with(cls, 2048, 2);
  ASSERT_TRUE(loaded) << loaded.error().display();
  for (const std::string text : {"the quick brown fox", "parse file", "zebra crossing"}) {
    const std::vector<float> vector = embed(*loaded, text);
    const std::vector<float> expected = mean_of_token_outputs(cls, text);
    ASSERT_EQ(vector.size(), expected.size()) << text;
    for (std::size_t k = 0; k < vector.size(); ++k) EXPECT_NEAR(vector[k], expected[k], 1e-6F) << text << " " << k;
  }
}

TEST_F(TinyModel, TheWidthIsTheModelsWidth) {
  const fs::path wide = dir() / "wide.gguf";
  // A second width shows that the reported size is read from the file and is not a constant.
  ASSERT_TRUE(tavro::embed::testing::write_tiny_model(wide, TinyModelOptions{.width = 32}));
  auto loaded = Embedder::load_with(wide, 0, 1);
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->dim(), 32U);
  const std::vector<float> vector = embed(*loaded, "open file");
  ASSERT_EQ(vector.size(), 32U);
  EXPECT_NEAR(norm(vector), 1.0F, 1e-5F);
}

TEST_F(TinyModel, TheModelVariableAloneNamesTheFile) {
  // Even with a model in the home location, a variable that names no file
  // is the only path tried.
  const fs::path home = dir() / "home";
  fs::create_directories(home / ".tavro" / "models");
  fs::copy_file(model_path(), home / ".tavro" / "models" / DEFAULT_MODEL_FILE, fs::copy_options::overwrite_existing);
  // A directory with a model-like name: existing is not enough, the path must name a file.
  fs::create_directories(dir() / "a-folder.gguf");
  ScopedEnv home_env("HOME", home.c_str());
  for (const std::string& value : {(dir() / "missing.gguf").string(), (dir() / "a-folder.gguf").string(),
                                  std::string()}) {
    ScopedEnv model("TAVRO_EMBED_MODEL", value.c_str());
    const auto loaded = Embedder::load(std::nullopt);
    ASSERT_FALSE(loaded) << value;
    EXPECT_EQ(loaded.error().display(), "model not found at any of: [\"" + value + "\"]");
    EXPECT_EQ(default_model_identity(), "none") << value;
  }
  // With the variable removed, the same home file loads. That shows the failures above came from
  // the variable and not from a bad copy.
  ScopedEnv model("TAVRO_EMBED_MODEL", nullptr);
  EXPECT_TRUE(Embedder::load(std::nullopt)) << "found in the home location";
}

TEST_F(TinyModel, BrokenFilesFailWithTheLoadError) {
  std::ifstream in(model_path(), std::ios::binary);
  // Stream-buffer iterators copy the bytes without skipping white space. The extra parentheses
  // keep this from being parsed as a function declaration.
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Guards the slices below, which would wrap around or cover the wrong part if the file were
  // tiny.
  ASSERT_GT(whole.size(), 1000U);
  std::string bad_magic = whole;
  bad_magic[0] = 'X';
  std::string bad_tensor_count = whole;  // header: magic, version, then the tensor count
  // The count is 64 bits, little-endian, in bytes 8 to 15. The model has 21 tensors, so the result
  // is 0x7F000000000000FF: huge, but still positive when read as signed.
  bad_tensor_count[8] = static_cast<char>(0xFF);
  bad_tensor_count[15] = static_cast<char>(0x7F);

  std::string random_bytes(4096, '\0');
  std::uint32_t state = 12345;
  for (char& c : random_bytes) {
    // A fixed start value gives the same bytes on every run, with the product wrapping at 32 bits.
    // The first state is 3554416254, whose top byte is 0xD3, so the data does not begin with the
    // GGUF magic.
    state = state * 1103515245U + 12345U;
    c = static_cast<char>(state >> 24);
  }

  // The 24 bytes of the header-only case are magic (4), version (4), tensor count (8) and metadata
  // count (8): a whole header that promises content which does not follow.
  const std::map<std::string, std::string> cases = {
      {"empty.gguf", ""},
      {"random.gguf", random_bytes},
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
    EXPECT_TRUE(loaded.error().is<EmbedError::Llama>()) << name;
    // Checks the prefix and the path; the reason after it differs from case to case.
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

  // Entries 0 and 4 are the same text, possibly handled by different workers, and entry 1 takes
  // the path that skips the engine.
  const std::vector<std::string> texts = {"the quick brown fox", "", "lazy dog", "write index", "the quick brown fox",
                                          "query"};
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(pool->submit(EmbedJob{texts[i], i}));
  // Keyed by job index, because two workers may finish in any order.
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
  // Six distinct indices must be present first; the lookup below would otherwise insert an empty
  // vector for a missing one.
  ASSERT_EQ(vectors.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(vectors[i], embed(*single, texts[i])) << texts[i];
}

TEST_F(TinyModel, PoolThreadsAreNamedAndEndAtShutdown) {
  ScopedEnv workers("TAVRO_EMBED_WORKERS", "3");
  auto pool = EmbedderPool::create(default_workers(), model_path());
  ASSERT_TRUE(pool) << pool.error().display();
  // Checked right after create returns, so the workers must already be running under their names
  // by then.
  EXPECT_EQ(embed_threads(), (std::multiset<std::string>{"tavro-embed-0", "tavro-embed-1", "tavro-embed-2"}));
  pool->shutdown();
  // A joined thread can still be listed under /proc for a moment after join
  // returns (the kernel wakes the joiner before it removes the task).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The deadline keeps a thread that does not end from hanging the test; the check after the loop
  // then reports it.
  while (!embed_threads().empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(embed_threads().empty());
}

TEST_F(TinyModel, PoolOverABrokenModelFailsToStart) {
  const fs::path broken = dir() / "pool-broken.gguf";
  // Five bytes: the magic and the first byte of a four-byte version, so loading breaks off inside
  // the header.
  std::ofstream(broken, std::ios::binary) << "GGUF\x03";
  const auto pool = EmbedderPool::create(3, broken);
  ASSERT_FALSE(pool);
  // All three workers fail on the same path, so whichever failure arrives first has this prefix.
  EXPECT_EQ(pool.error().display().rfind("llama: load_from_file(" + broken.string() + "): ", 0), 0U)
      << pool.error().display();
  EXPECT_TRUE(embed_threads().empty()) << "no worker outlives a failed start";
}

}  // namespace
