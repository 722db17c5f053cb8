// The embedding step with a tiny generated model over a git copy of a
// source tree:
//   1. the first index run with the default workers: texts embedded per
//      second of the embedding step;
//   2. the unchanged re-run with the model set, against the unchanged re-run
//      of the same tree indexed without a model;
//   3. a re-run after editing one doc comment: embedding calls, and the
//      embedding step's time next to the parse step's;
//   4. a pool sweep: up to SWEEP_TEXTS texts of that index embedded with 1, 2, 4,
//      8 and 16 workers (wall time, texts/s and CPU use), with the default
//      threads per context and with one.
//
//   tavro-bench-embed [FOLDER [SWEEP_TEXTS]]
//                              (defaults /usr/share/go-1.19/src and 20000)
//
// FOLDER is copied into a fresh scratch folder under /tmp and committed to a
// new git repository there; the data folders and the model live there too.

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tavro/cli/index_command.hpp"
#include "tavro/embed/embedder.hpp"
#include "tavro/embed/pool.hpp"
#include "tavro/embed/testing/tiny_model.hpp"
#include "tavro/store/db.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavro::embed::testing::engine_use;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timed {
  double seconds = 0;
  tavro::cli::IndexOutcome outcome;
  std::map<std::string, double> steps;  // label -> seconds
  std::uint64_t texts_embedded = 0;
  std::uint64_t pools_started = 0;
};

bool index_once(const stdfs::path& folder, Timed& timed) {
  tavro::cli::IndexOptions options;
  options.root = folder;
  const auto use_before = engine_use();
  const Clock::time_point start = Clock::now();
  Clock::time_point step_start = start;
  std::string step = "prepare";
  bool any = false;
  auto result = tavro::cli::run_index_with_events(options, [&](tavro::cli::IndexEvent event) {
    any = true;
    if (const auto* begun = event.get<tavro::cli::IndexEvent::Step>()) {
      timed.steps[step] = seconds_since(step_start);
      step = begun->label;
      step_start = Clock::now();
    }
  });
  timed.seconds = seconds_since(start);
  if (any) timed.steps[step] = seconds_since(step_start);
  timed.texts_embedded = engine_use().texts_embedded - use_before.texts_embedded;
  timed.pools_started = engine_use().pools_started - use_before.pools_started;
  if (!result) {
    std::fprintf(stderr, "index failed: %s\n", result.error().display().c_str());
    return false;
  }
  timed.outcome = *result;
  return true;
}

void report(const char* title, const Timed& timed) {
  std::printf("%s: %.2f s, reused=%s, embedded %llu texts (pools started %llu), added %u, cached %u\n", title,
              timed.seconds, timed.outcome.reused_existing ? "yes" : "no",
              static_cast<unsigned long long>(timed.texts_embedded),
              static_cast<unsigned long long>(timed.pools_started), timed.outcome.embeddings_added,
              timed.outcome.embeddings_cached);
  for (const char* label : {"parsing", "embeddings"}) {
    if (auto it = timed.steps.find(label); it != timed.steps.end()) {
      std::printf("  %-12s %7.2f s\n", label, it->second);
    }
  }
}

int shell(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const stdfs::path& path) { return "'" + path.string() + "'"; }

// Appends a word to the last comment line above the first function of the
// first indexed Go file (in walk order; tests and test data are not indexed)
// that has one; the edited file.
std::optional<stdfs::path> edit_one_doc_comment(const stdfs::path& tree) {
  for (const auto& entry : stdfs::recursive_directory_iterator(tree)) {
    const std::string path = entry.path().string();
    if (!entry.is_regular_file() || !path.ends_with(".go") || path.ends_with("_test.go") ||
        path.find("/.git/") != std::string::npos || path.find("/testdata/") != std::string::npos) {
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::size_t func = text.find("\nfunc ");
    if (func == std::string::npos || func == 0) continue;
    const std::size_t line = text.rfind('\n', func - 1);
    if (line == std::string::npos || text.compare(line + 1, 3, "// ") != 0) continue;
    text.insert(func, " Edited.");
    std::ofstream(entry.path(), std::ios::binary) << text;
    return entry.path();
  }
  return std::nullopt;
}

// Up to `limit` texts of the index: doc comments, then signatures or names.
std::vector<std::string> index_texts(std::size_t limit) {
  std::vector<std::string> texts;
  auto store = tavro::store::Store::open_default();
  if (!store) return texts;
  auto result = store->connection().Query(
      "SELECT doc FROM symbols WHERE doc <> '' UNION ALL SELECT COALESCE(NULLIF(signature_structured, ''), "
      "NULLIF(name_expanded, ''), name) FROM symbols LIMIT " + std::to_string(limit));
  if (result->HasError()) return texts;
  for (duckdb::idx_t row = 0; row < result->RowCount(); ++row) texts.push_back(result->GetValue(0, row).ToString());
  return texts;
}

// Embeds `texts` with pools of 1 to 16 workers whose contexts have
// `threads` threads each.
void sweep(const stdfs::path& model, const std::vector<std::string>& texts, std::int32_t threads) {
  std::printf("pool sweep over %zu texts, %d threads per context:\n", texts.size(), threads);
  for (const std::size_t workers : {1, 2, 4, 8, 16}) {
    auto pool = tavro::embed::EmbedderPool::start(
        workers, [&](std::size_t) -> tavro::Expected<tavro::embed::WorkerModel, tavro::embed::EmbedError> {
          auto loaded = tavro::embed::Embedder::load_with(model, 2048, threads);
          if (!loaded) return tavro::unexpected(std::move(loaded).error());
          auto embedder = std::make_shared<tavro::embed::Embedder>(std::move(*loaded));
          return tavro::embed::WorkerModel{embedder->model_id(), embedder->dim(), [embedder](const std::string& text) {
                                             return embedder->embed_one(text);
                                           }};
        });
    if (!pool) {
      std::printf("  workers %2zu: %s\n", workers, pool.error().display().c_str());
      continue;
    }
    const double cpu_start = cpu_seconds();
    const Clock::time_point start = Clock::now();
    std::thread submitter([&] {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!pool->submit(tavro::embed::EmbedJob{texts[i], i})) return;
      }
    });
    std::size_t failed = 0;
    for (std::size_t received = 0; received < texts.size(); ++received) {
      auto result = pool->next_result();
      if (!result) break;
      if (!result->vector) ++failed;
    }
    submitter.join();
    const double wall = seconds_since(start);
    const double cpu = cpu_seconds() - cpu_start;
    pool->shutdown();
    std::printf("  workers %2zu: %6.2f s, %7.0f texts/s, CPU %6.1f s (%4.1f cores busy), %zu failed\n", workers, wall,
                static_cast<double>(texts.size()) / wall, cpu, cpu / wall, failed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) {
    std::fprintf(stderr, "usage: %s [FOLDER [SWEEP_TEXTS]]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  const stdfs::path source = argc >= 2 ? stdfs::path(argv[1]) : stdfs::path("/usr/share/go-1.19/src");
  const std::size_t sweep_texts = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 20000;
  char pattern[] = "/tmp/tavro-bench-embed-XXXXXX";
  const char* scratch_dir = mkdtemp(pattern);
  if (scratch_dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const stdfs::path scratch(scratch_dir);
  const stdfs::path tree = scratch / "tree";
  const stdfs::path model = scratch / "model.gguf";
  setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  setenv("HOME", (scratch / "user").c_str(), 1);  // no model of the machine's own
  if (!tavro::embed::testing::write_tiny_model(model)) {
    std::fprintf(stderr, "cannot write the model\n");
    return 1;
  }
  if (shell("cp -r " + quoted(source) + " " + quoted(tree) + " && cd " + quoted(tree) +
            " && git init -q && git add -A && git -c user.name=bench -c user.email=bench@example.invalid commit -q "
            "-m tree") != 0) {
    std::fprintf(stderr, "cannot make the git copy\n");
    return 1;
  }
  std::printf("folder: %s (git copy), model: tiny, 16 wide; default workers %zu, threads per context %d\n",
              source.c_str(), tavro::embed::default_workers(), tavro::embed::default_embed_threads());

  // The same tree indexed without a model, for the unchanged re-run's base.
  setenv("TAVRO_HOME", (scratch / "home-without").c_str(), 1);
  unsetenv("TAVRO_EMBED_MODEL");
  Timed without_first;
  Timed without_again;
  if (!index_once(tree, without_first) || !index_once(tree, without_again)) return 1;
  report("without a model, unchanged re-run", without_again);

  setenv("TAVRO_HOME", (scratch / "home").c_str(), 1);
  setenv("TAVRO_EMBED_MODEL", model.c_str(), 1);
  Timed first;
  if (!index_once(tree, first)) return 1;
  report("with the model, first run", first);
  std::printf("  embedding step: %.0f texts/s\n",
              static_cast<double>(first.outcome.embeddings_added) / first.steps["embeddings"]);

  Timed again;
  if (!index_once(tree, again)) return 1;
  report("with the model, unchanged re-run", again);
  std::printf("  more than without a model: %+.3f s\n", again.seconds - without_again.seconds);

  // One doc comment edited: the first comment line right above a function.
  if (const auto edited = edit_one_doc_comment(tree)) {
    Timed one;
    if (!index_once(tree, one)) return 1;
    std::printf("edited %s\n", edited->c_str());
    report("one doc comment edited", one);
  } else {
    std::printf("one doc comment edited: no commented function found; skipped\n");
  }

  const std::vector<std::string> texts = index_texts(sweep_texts);
  sweep(model, texts, tavro::embed::default_embed_threads());
  sweep(model, texts, 1);

  std::error_code ec;
  stdfs::remove_all(scratch, ec);
  return 0;
}
