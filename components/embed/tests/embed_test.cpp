/*
 * Tests the embedding library without a real model: worker and thread counts, the search for the
 * model file, cache keys, vector decoding and the life of the worker pool. The pool tests pass
 * EmbedderPool::start a factory that is called with a worker index and returns either a fake
 * WorkerModel or an error. Jobs then go in through submit and come back through next_result,
 * matched by index and not by order. Environment variables and the home directory are replaced for
 * the length of a scope, so settings of the machine do not leak in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "tavro/embed/cache.hpp"
#include "tavro/embed/pool.hpp"
#include "tavro/testing/scoped_env.hpp"
#include "tavro/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace tavro::embed;
using tavro::Expected;

namespace {

using tavro::testing::ScopedEnv;
TEST(DefaultWorkers, ReadsPositiveDecimalsOnly) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t fallback = cpus;
  // A leading plus sign is accepted but a leading blank is not; zero, negative and non-numeric
  // values fall back to the core count.
  const std::vector<std::pair<const char*, std::size_t>> cases = {
      {"3", 3}, {"+3", 3}, {"0", fallback}, {"-1", fallback}, {" 3", fallback}, {"three", fallback}, {"", fallback},
  };
  for (const auto& [value, expected] : cases) {
    ScopedEnv env("TAVRO_EMBED_WORKERS", value);
    EXPECT_EQ(default_workers(), expected) << '"' << value << '"';
  }
}

TEST(DefaultWorkers, TheCoresAreSharedOutNeverExceeded) {
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  for (const std::size_t workers : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                    std::size_t{cpus}, std::size_t{cpus} * 4}) {
    const std::int32_t threads = threads_per_worker(workers);
    EXPECT_GE(threads, 1) << workers;
    // Past this point the bound cannot hold, since a worker gets at least one thread. Within it, 8
    // cores and 3 workers allow at most 2 threads each, because 3 * 3 would be 9. A count of 0 is
    // checked as if it were 1.
    if (workers <= cpus) {
      EXPECT_LE(static_cast<std::size_t>(threads) * std::max<std::size_t>(workers, 1), cpus) << workers;
    }
  }
  EXPECT_EQ(threads_per_worker(1), static_cast<std::int32_t>(cpus));
  EXPECT_EQ(threads_per_worker(cpus), 1);
}

TEST(ModelPath, ExplicitVariableAloneIsTried) {
  const tavro::testing::TempDir home_dir("embed");
  const fs::path home = home_dir.path();
  // Points the home lookup at an empty directory, so a model installed for the current user cannot
  // change the result.
  ScopedEnv home_env("HOME", home.c_str());
  {
    ScopedEnv env("TAVRO_EMBED_MODEL", (home / "missing.gguf").c_str());
    const auto result = resolve_model_path(std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "model not found at any of: [\"" + (home / "missing.gguf").string() + "\"]");
    EXPECT_FALSE(default_model_available());
  }
  // A null value removes the variable, which brings the home location back into the search. The
  // inner scope has ended, so its value is gone by now.
  ScopedEnv env("TAVRO_EMBED_MODEL", nullptr);
  const fs::path in_home = home / ".tavro" / "models" / DEFAULT_MODEL_FILE;
  auto result = resolve_model_path(std::nullopt);
  ASSERT_FALSE(result);
  ASSERT_TRUE(result.error().is<EmbedError::NotFound>());
  EXPECT_EQ(result.error().get<EmbedError::NotFound>()->searched, std::vector<fs::path>{in_home});

  fs::create_directories(in_home.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next lookup. Its content is not a model, yet the lookup succeeds: it does not look inside.
  std::ofstream(in_home) << "gguf";
  result = resolve_model_path(std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, in_home);
  // The file exists but is no model: the pool fails to start.
  const auto pool = EmbedderPool::create(1, std::nullopt);
  ASSERT_FALSE(pool);
  EXPECT_TRUE(pool.error().is<EmbedError::Llama>());
}

TEST(HashDoc, CollapsesWhiteSpaceAndKeysByModel) {
  // printf 'qwen3-embedding:0.6b\0Returns the sum of two numbers.' | sha256sum
  const std::string expected = "a13d38ebcb16c2124b5181c6a5c9f6e677353ba0f02d394784bed4cd1dfcce6f";
  EXPECT_EQ(hash_doc("qwen3-embedding:0.6b", "Returns the sum of two numbers."), expected);
  // Leading and trailing blanks vanish, and CR LF, a tab and the UTF-8 no-break space (C2 A0) each
  // count as one space, so a reformatted text keeps its key.
  EXPECT_EQ(hash_doc("qwen3-embedding:0.6b", "  Returns the\r\nsum\tof two\xC2\xA0numbers.\n"), expected);
  // Vectors of different models are not comparable, so the same text must get a separate key under
  // another model.
  EXPECT_NE(hash_doc("other-model", "Returns the sum of two numbers."), expected);
}

TEST(BytesToF32, DecodesLittleEndianAndDropsTrailingBytes) {
  // The length is passed because the bytes contain zeros. 00 00 80 3f is 0x3f800000, or 1.0; 00 00
  // 00 c0 is 0xc0000000, or -2.0; the last two bytes do not fill a float.
  const std::string bytes("\x00\x00\x80\x3f\x00\x00\x00\xc0\x01\x02", 10);
  EXPECT_EQ(bytes_to_f32(bytes), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_TRUE(bytes_to_f32("abc").empty());
}

// Wraps an embedding function as a worker model with a fixed id and a declared width of 2. The
// interrupt hook is left unset; BlockingModel adds its own.
WorkerModel fake_model(std::function<Expected<std::vector<float>, EmbedError>(const std::string&)> embed) {
  return WorkerModel{"fake:1", 2, std::move(embed)};
}

TEST(EmbedderPool, EmbedsEveryJobAndKeepsGoingAfterAFailedOne) {
  auto pool = EmbedderPool::start(3, [](std::size_t) -> Expected<WorkerModel, EmbedError> {
    return fake_model([](const std::string& text) -> Expected<std::vector<float>, EmbedError> {
      if (text == "bad") return tavro::unexpected(EmbedError::llama("decode failed"));
      // The text length doubles as a check value: job 12 sends twelve letters and must come back
      // with 12.0 first, which ties a result to its job.
      return std::vector<float>{static_cast<float>(text.size()), 0.5f};
    });
  });
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->model_id(), "fake:1");
  EXPECT_EQ(pool->dim(), 2u);
  // Submitting from a second thread while this one collects keeps the test independent of how many
  // jobs or results the pool can hold.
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
  // Fifty results with fifty different indices mean that no job was lost or answered twice.
  EXPECT_EQ(seen.size(), 50u);
  pool->shutdown();
  EXPECT_FALSE(pool->next_result());
  // A refused submit returns the job itself as the error, so the caller still has it.
  const auto handed_back = pool->submit(EmbedJob{"late", 99});
  ASSERT_FALSE(handed_back);
  EXPECT_EQ(handed_back.error().index, 99u);
}

TEST(EmbedderPool, ShutdownFinishesQueuedJobs) {
  std::atomic<int> done = 0;
  auto pool = EmbedderPool::start(1, [&](std::size_t) -> Expected<WorkerModel, EmbedError> {
    return fake_model([&](const std::string&) -> Expected<std::vector<float>, EmbedError> {
      // Slows the worker so that the second job is likely still queued when shutdown is called. No
      // result is read before that, so shutdown must not depend on a reader.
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
    // Counted before any failure, so the final 3 shows that start let every worker attempt its
    // load before it returned.
    ++loaded;
    if (index == 0) {
      // Fails well after worker 1: its failure arrives second.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return tavro::unexpected(EmbedError::llama("late failure"));
    }
    // Fails at once while worker 0 is still asleep. Reporting by index would give "late failure";
    // reporting by arrival gives this message.
    if (index == 1) return tavro::unexpected(EmbedError::llama("no memory"));
    return fake_model([](const std::string&) { return Expected<std::vector<float>, EmbedError>(std::vector<float>{}); });
  });
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().display(), "llama: no memory");
  EXPECT_EQ(loaded.load(), 3);
}

// A worker whose embedding blocks until it is interrupted, as a long
// decode of a large model does until the engine notices the interrupt.
struct BlockingModel {
  // Guards both fields below. One condition variable serves two waits, for a start and for an
  // interrupt, so notifications go to all waiters and each wait tests its own condition.
  std::mutex mutex;
  std::condition_variable changed;
  bool interrupted = false;
  int started = 0;

  // The returned hooks capture this object, so it has to outlive the pool that uses them; the test
  // declares it before the pool for that reason.
  WorkerModel worker() {
    WorkerModel model = fake_model([this](const std::string&) -> Expected<std::vector<float>, EmbedError> {
      std::unique_lock lock(mutex);
      ++started;
      changed.notify_all();
      // Waiting releases the mutex, which lets the interrupt hook get in. The flag is not reset,
      // so a later job would return at once but still raise started.
      changed.wait(lock, [&] { return interrupted; });
      return tavro::unexpected(EmbedError::llama("decode: interrupted"));
    });
    model.interrupt = [this] {
      std::lock_guard lock(mutex);
      interrupted = true;
      changed.notify_all();
    };
    return model;
  }
  void wait_started() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return started > 0; });
  }
};

TEST(EmbedderPool, AbandonDropsQueuedJobsAndInterruptsTheWorkUnderWay) {
  BlockingModel blocking;
  auto pool = EmbedderPool::start(1, [&](std::size_t) -> Expected<WorkerModel, EmbedError> { return blocking.worker(); });
  ASSERT_TRUE(pool);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(pool->submit(EmbedJob{"text", i}));
  // Without this wait, abandon could drop the first job from the queue before the worker took it,
  // and there would be no work to interrupt.
  blocking.wait_started();
  const auto waited = pool->next_result_within(std::chrono::milliseconds(20));
  EXPECT_FALSE(waited.result);
  EXPECT_FALSE(waited.closed) << "a wait that times out is not a closed pool";

  pool->abandon();
  EXPECT_FALSE(pool->submit(EmbedJob{"late", 9})) << "an abandoned pool takes no more jobs";
  pool->shutdown();  // would wait forever for the blocked worker without the interrupt
  EXPECT_EQ(blocking.started, 1) << "the queued jobs were dropped, not embedded";
  // The job under way still delivers its result, as an error; the two dropped jobs deliver none,
  // so the pool then reports itself closed.
  const auto interrupted = pool->next_result();
  ASSERT_TRUE(interrupted);
  EXPECT_FALSE(interrupted->vector);
  EXPECT_FALSE(pool->next_result());
  EXPECT_TRUE(pool->next_result_within(std::chrono::milliseconds(20)).closed);
}

}  // namespace
