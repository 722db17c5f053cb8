#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "tavro/embed/cache.hpp"
#include "tavro/embed/pool.hpp"
#include "tavro/base/testing/scoped_env.hpp"

namespace fs = std::filesystem;
using namespace tavro::embed;
using tavro::Expected;

namespace {

using tavro::testing::ScopedEnv;
TEST(DefaultWorkers, ReadsPositiveDecimalsOnly) {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t fallback = std::min<std::size_t>(cpus, 2);
  const std::vector<std::pair<const char*, std::size_t>> cases = {
      {"3", 3}, {"+3", 3}, {"0", fallback}, {"-1", fallback}, {" 3", fallback}, {"three", fallback}, {"", fallback},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("TAVRO_EMBED_WORKERS", value);
    EXPECT_EQ(default_workers(), expected) << '"' << value << '"';
  }
}

TEST(ModelPath, ExplicitVariableAloneIsTried) {
  char pattern[] = "/tmp/tavro-embed-XXXXXX";
  const fs::path home = mkdtemp(pattern);
  ScopedEnv home_env("HOME", home.c_str());
  {
    ScopedEnv env("TAVRO_EMBED_MODEL", (home / "missing.gguf").c_str());
    const auto result = resolve_model_path(std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "model not found at any of: [\"" + (home / "missing.gguf").string() + "\"]");
    EXPECT_FALSE(default_model_available());
  }
  ScopedEnv env("TAVRO_EMBED_MODEL", nullptr);
  const fs::path in_home = home / ".tavro" / "models" / DEFAULT_MODEL_FILE;
  auto result = resolve_model_path(std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, EmbedError::Kind::NotFound);
  EXPECT_EQ(result.error().searched, std::vector<fs::path>{in_home});

  fs::create_directories(in_home.parent_path());
  std::ofstream(in_home) << "gguf";
  result = resolve_model_path(std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, in_home);
  // The file exists but is no model: the pool fails to start.
  const auto pool = EmbedderPool::create(1, std::nullopt);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind, EmbedError::Kind::Llama);
  fs::remove_all(home);
}

TEST(HashDoc, CollapsesWhiteSpaceAndKeysByModel) {
  // printf 'qwen3-embedding:0.6b\0Returns the sum of two numbers.' | sha256sum
  const std::string expected = "a13d38ebcb16c2124b5181c6a5c9f6e677353ba0f02d394784bed4cd1dfcce6f";
  EXPECT_EQ(hash_doc("qwen3-embedding:0.6b", "Returns the sum of two numbers."), expected);
  EXPECT_EQ(hash_doc("qwen3-embedding:0.6b", "  Returns the\r\nsum\tof two\xC2\xA0numbers.\n"), expected);
  EXPECT_NE(hash_doc("other-model", "Returns the sum of two numbers."), expected);
}

TEST(BytesToF32, DecodesLittleEndianAndDropsTrailingBytes) {
  const std::string bytes("\x00\x00\x80\x3f\x00\x00\x00\xc0\x01\x02", 10);
  EXPECT_EQ(bytes_to_f32(bytes), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_TRUE(bytes_to_f32("abc").empty());
}

WorkerModel fake_model(std::function<Expected<std::vector<float>, EmbedError>(const std::string&)> embed) {
  return WorkerModel{"fake:1", 2, std::move(embed)};
}

TEST(EmbedderPool, EmbedsEveryJobAndKeepsGoingAfterAFailedOne) {
  auto pool = EmbedderPool::start(3, [](std::size_t) -> Expected<WorkerModel, EmbedError> {
    return fake_model([](const std::string& text) -> Expected<std::vector<float>, EmbedError> {
      if (text == "bad") return tavro::unexpected(EmbedError::llama("decode failed"));
      return std::vector<float>{static_cast<float>(text.size()), 0.5f};
    });
  });
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->model_id(), "fake:1");
  EXPECT_EQ(pool->dim(), 2u);
  std::thread submitter([&] {
    for (std::size_t i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool->submit(EmbedJob{i == 7 ? "bad" : std::string(i, 'x'), i}));
    }
  });
  std::set<std::size_t> seen;
  for (int i = 0; i < 50; ++i) {
    auto result = pool->next_result();
    ASSERT_TRUE(result);
    seen.insert(result->index);
    if (result->index == 7) {
      ASSERT_FALSE(result->vector);
      EXPECT_EQ(result->vector.error().display(), "llama: decode failed");
    } else {
      ASSERT_TRUE(result->vector);
      EXPECT_EQ((*result->vector)[0], static_cast<float>(result->index));
    }
  }
  submitter.join();
  EXPECT_EQ(seen.size(), 50u);
  pool->shutdown();
  EXPECT_FALSE(pool->next_result());
  const auto handed_back = pool->submit(EmbedJob{"late", 99});
  ASSERT_FALSE(handed_back);
  EXPECT_EQ(handed_back.error().index, 99u);
}

TEST(EmbedderPool, ShutdownFinishesQueuedJobs) {
  std::atomic<int> done = 0;
  auto pool = EmbedderPool::start(1, [&](std::size_t) -> Expected<WorkerModel, EmbedError> {
    return fake_model([&](const std::string&) -> Expected<std::vector<float>, EmbedError> {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++done;
      return std::vector<float>{1.0f};
    });
  });
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->submit(EmbedJob{"a", 0}));
  ASSERT_TRUE(pool->submit(EmbedJob{"b", 1}));
  pool->shutdown();
  EXPECT_EQ(done.load(), 2);
}

TEST(EmbedderPool, OneFailingWorkerFailsTheStartWithTheFirstFailureToArrive) {
  std::atomic<int> loaded = 0;
  auto pool = EmbedderPool::start(3, [&](std::size_t index) -> Expected<WorkerModel, EmbedError> {
    ++loaded;
    if (index == 0) {
      // Fails well after worker 1: its failure arrives second.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return tavro::unexpected(EmbedError::llama("late failure"));
    }
    if (index == 1) return tavro::unexpected(EmbedError::llama("no memory"));
    return fake_model([](const std::string&) { return Expected<std::vector<float>, EmbedError>(std::vector<float>{}); });
  });
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().display(), "llama: no memory");
  EXPECT_EQ(loaded.load(), 3);
}

}  // namespace
