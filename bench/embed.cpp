// The embedding step, side by side with the engine's own embedding example
// (llama-embedding, built from the same pinned source with the same options:
// `bash scripts/build.sh build tavro-bench-llama-tools`), in one run:
//
//   1. the tiny test model: a first index of a git copy of FOLDER with the
//      model set (the whole step, cache writes included: texts/s and the
//      step's share of the run), the unchanged re-run against the re-run of
//      the copy indexed without a model, and the engine tool over the same
//      texts at 1, 2 and 4 threads (more only spin in its barriers);
//   2. the production-shaped model (random weights, the production model's
//      architecture and shape, written once into ~/.cache/tavro-bench): a
//      sample of SAMPLE texts of that index through pools of cores x 1,
//      cores/2 x 2, cores/4 x 4 and 2 x cores/2 workers x threads, through tavro's step with the default
//      layout, and through the engine tool at 16, 8 and 4 threads; then the
//      default layout and the engine tool's best again beside one busy
//      process per core; and the step's projected share of a first index of
//      FOLDER with that model;
//   3. cancel during the step with the production-shaped model: SIGINT and
//      SIGTERM to `tavro index`, and the cancel flag the desktop sets, each
//      timed from the signal (or flag) to the end; then whether the next run
//      finds the vectors written before the cancel.
//
//   tavro-bench-embed [FOLDER [SAMPLE]]
//        (defaults /usr/lib/python3/dist-packages/django and 128; SAMPLE 0
//        measures the cancel alone)
//
// FOLDER is copied into a fresh scratch folder under /tmp and committed to a
// new git repository there; the data folders and the tiny model live there
// too. The load average is printed before every figure: the machine may be
// shared.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <llama.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "index/embed_pass.hpp"
#include "tavro/cli/index_command.hpp"
#include "tavro/embed/embedder.hpp"
#include "tavro/embed/pool.hpp"
#include "tavro/embed/testing/shaped_model.hpp"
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

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  std::string five;
  in >> one >> five;
  return "load " + one + " " + five;
}

int shell(const std::string& command) { return std::system(command.c_str()); }
std::string quoted(const stdfs::path& path) { return "'" + path.string() + "'"; }

// ---- index runs -----------------------------------------------------------

struct Timed {
  double seconds = 0;
  tavro::cli::IndexOutcome outcome;
  std::map<std::string, double> steps;  // label -> seconds
  std::uint64_t texts_embedded = 0;
  std::uint64_t pools_started = 0;
};

bool index_once(const stdfs::path& folder, Timed& timed, const tavro::cli::CancelFlag& cancel = nullptr,
                const std::function<void(const tavro::cli::IndexEvent&)>& watch = {}) {
  tavro::cli::IndexOptions options;
  options.root = folder;
  options.cancel = cancel;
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
    if (watch) watch(event);
  });
  timed.seconds = seconds_since(start);
  if (any) timed.steps[step] = seconds_since(step_start);
  timed.texts_embedded = engine_use().texts_embedded - use_before.texts_embedded;
  timed.pools_started = engine_use().pools_started - use_before.pools_started;
  if (!result) {
    if (!cancel) std::fprintf(stderr, "index failed: %s\n", result.error().display().c_str());
    return false;
  }
  timed.outcome = *result;
  return true;
}

double step_seconds(const Timed& timed, const char* label) {
  const auto it = timed.steps.find(label);
  return it == timed.steps.end() ? 0.0 : it->second;
}

// ---- texts ----------------------------------------------------------------

struct SymbolTexts {
  std::string doc;
  std::string signature;
  std::string name;
  std::string name_expanded;
  // What the step embeds for this symbol: the doc comment when there is
  // one, then the signature or, without one, the expanded name or the name.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    if (!doc.empty()) out.push_back(doc);
    const std::string& sig = !signature.empty() ? signature : !name_expanded.empty() ? name_expanded : name;
    if (!sig.empty()) out.push_back(sig);
    return out;
  }
};

std::vector<SymbolTexts> indexed_symbols() {
  std::vector<SymbolTexts> symbols;
  auto store = tavro::store::Store::open_default();
  if (!store) return symbols;
  auto rows = store->session().query<std::tuple<std::string, std::string, std::string, std::string>>(
      "SELECT COALESCE(doc, ''), COALESCE(signature_structured, ''), COALESCE(name, ''), COALESCE(name_expanded, '') "
      "FROM symbols ORDER BY id");
  if (!rows) return symbols;
  for (auto& [doc, signature, name, name_expanded] : *rows) {
    SymbolTexts symbol{std::move(doc), std::move(signature), std::move(name), std::move(name_expanded)};
    // A text the engine tool cannot be handed (a zero byte) is left out on
    // both sides.
    bool usable = true;
    for (const std::string& t : symbol.texts()) usable = usable && t.find('\0') == std::string::npos;
    if (usable) symbols.push_back(std::move(symbol));
  }
  return symbols;
}

// Every `stride`-th symbol, so that the sample mixes doc comments and
// signatures as the whole index does.
std::vector<SymbolTexts> sample_symbols(const std::vector<SymbolTexts>& symbols, std::size_t texts_wanted) {
  std::size_t total = 0;
  for (const auto& s : symbols) total += s.texts().size();
  const std::size_t stride = std::max<std::size_t>(1, total / std::max<std::size_t>(texts_wanted, 1));
  std::vector<SymbolTexts> sample;
  std::size_t texts = 0;
  for (std::size_t i = 0; i < symbols.size() && texts < texts_wanted; i += stride) {
    texts += symbols[i].texts().size();
    sample.push_back(symbols[i]);
  }
  return sample;
}

std::vector<std::string> all_texts(const std::vector<SymbolTexts>& symbols) {
  std::vector<std::string> texts;
  for (const auto& s : symbols) {
    for (std::string& t : s.texts()) texts.push_back(std::move(t));
  }
  return texts;
}

// The model's tokenizer alone: token counts, and texts cut to the tokens the
// step keeps (the engine tool refuses a text longer than its batch).
class Tokenizer {
 public:
  explicit Tokenizer(const stdfs::path& model) {
    llama_model_params params = llama_model_default_params();
    params.vocab_only = true;
    model_ = llama_model_load_from_file(model.c_str(), params);
  }
  ~Tokenizer() {
    if (model_ != nullptr) llama_model_free(model_);
  }
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;
  bool ok() const { return model_ != nullptr; }

  std::size_t count(std::string_view text) const {
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    std::vector<llama_token> tokens(text.size() + 8);
    std::int32_t n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                                    static_cast<std::int32_t>(tokens.size()), true, true);
    if (n < 0) {
      tokens.resize(static_cast<std::size_t>(-n));
      n = llama_tokenize(vocab, text.data(), static_cast<std::int32_t>(text.size()), tokens.data(),
                         static_cast<std::int32_t>(tokens.size()), true, true);
    }
    return n < 0 ? 0 : static_cast<std::size_t>(n);
  }

  // The longest prefix (at a character boundary) of at most `limit` tokens.
  std::string cut(const std::string& text, std::size_t limit) const {
    if (count(text) <= limit) return text;
    std::size_t low = 0;
    std::size_t high = text.size();
    while (low + 1 < high) {
      std::size_t mid = (low + high) / 2;
      while (mid > low && (static_cast<unsigned char>(text[mid]) & 0xC0) == 0x80) --mid;
      if (mid == low) break;
      if (count(std::string_view(text).substr(0, mid)) <= limit) low = mid; else high = mid;
    }
    return text.substr(0, low);
  }

 private:
  llama_model* model_ = nullptr;
};

// ---- the engine's own tool ------------------------------------------------

#ifndef TAVRO_LLAMA_TOOLS_DIR
#define TAVRO_LLAMA_TOOLS_DIR ""
#endif

stdfs::path engine_tool() { return stdfs::path(TAVRO_LLAMA_TOOLS_DIR) / "bin" / "llama-embedding"; }

constexpr const char* kSeparator = "<#tavro-bench#>";

// Runs the example over the texts of `file` and returns its wall time, or a
// negative number when it failed.
double run_engine_tool(const stdfs::path& model, const stdfs::path& file, int threads, bool causal) {
  std::vector<std::string> args = {engine_tool().string(), "-m", model.string(), "-f", file.string(),
                                   "--embd-separator", kSeparator, "--pooling", "mean", "--embd-normalize", "2",
                                   "-t", std::to_string(threads), "-tb", std::to_string(threads), "-c", "2048",
                                   "-b", "2048", "--log-disable"};
  if (!causal) {
    // The tiny model takes 512 positions; its batch is one unit.
    args = {engine_tool().string(), "-m", model.string(), "-f", file.string(), "--embd-separator", kSeparator,
            "--pooling", "mean", "--embd-normalize", "2", "-t", std::to_string(threads), "-tb",
            std::to_string(threads), "-c", "512", "-b", "512", "-ub", "512", "--log-disable"};
  }
  const Clock::time_point start = Clock::now();
  const pid_t child = fork();
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  const double wall = seconds_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wall : -1.0;
}

void write_texts(const stdfs::path& file, const std::vector<std::string>& texts) {
  std::ofstream out(file, std::ios::binary);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out << kSeparator;
    out << texts[i];
  }
}

// Texts per second of the engine tool: the run over all texts less a run
// over one text (loading, start and exit), best of `threads`.
struct EngineFigure {
  double texts_per_second = 0;
  int threads = 0;
};
EngineFigure engine_figure(const stdfs::path& model, const stdfs::path& scratch, const std::vector<std::string>& texts,
                           const std::vector<int>& threads, bool causal, const char* title) {
  EngineFigure best;
  if (!stdfs::exists(engine_tool())) {
    std::printf("  engine tool: not built (bash scripts/build.sh build tavro-bench-llama-tools); skipped\n");
    return best;
  }
  const stdfs::path all = scratch / "engine-texts.txt";
  const stdfs::path one = scratch / "engine-one.txt";
  write_texts(all, texts);
  write_texts(one, {texts.front()});
  for (const int t : threads) {
    const std::string load = load_average();
    const double base = run_engine_tool(model, one, t, causal);
    const double wall = run_engine_tool(model, all, t, causal);
    if (base < 0 || wall < 0) {
      std::printf("  %s, engine tool -t %2d: failed\n", title, t);
      continue;
    }
    const double rate = static_cast<double>(texts.size() - 1) / std::max(wall - base, 1e-6);
    std::printf("  %s, engine tool -t %2d: %7.2f s (start and load %.2f s), %8.1f texts/s  [%s]\n", title, t, wall,
                base, rate, load.c_str());
    if (rate > best.texts_per_second) best = EngineFigure{rate, t};
  }
  return best;
}

// ---- tavro's pool and step ----------------------------------------------

struct PoolFigure {
  double texts_per_second = 0;
  double cores_busy = 0;
};

// The texts through a pool of `workers` x `threads`, fed and drained as the
// step does (model loading not timed).
PoolFigure pool_figure(const stdfs::path& model, const std::vector<std::string>& texts, std::size_t workers,
                       std::int32_t threads) {
  auto pool = tavro::embed::EmbedderPool::create_with(workers, model, 2048, threads);
  if (!pool) {
    std::printf("    %zu x %d: %s\n", workers, threads, pool.error().display().c_str());
    return {};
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
  if (failed != 0) std::printf("    (%zu texts failed)\n", failed);
  return PoolFigure{static_cast<double>(texts.size()) / wall, cpu / wall};
}

// The step itself (cache pass, pool, reorder, transactions) over a project
// holding only the sample's symbols, with the default pool: texts/s.
double step_figure(const stdfs::path& home, const std::vector<SymbolTexts>& symbols) {
  setenv("TAVRO_HOME", home.c_str(), 1);
  auto store = tavro::store::Store::open_default();
  if (!store) return 0;
  auto project = store->ensure_project("sample", home);
  if (!project) return 0;
  tavro::store::Session session = store->session();
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const SymbolTexts& s = symbols[i];
    auto done = session.execute(
        "INSERT INTO symbols(id, project_id, package_id, object_path, name, name_expanded, signature_structured, doc) "
        "VALUES (?, ?, 1, ?, ?, ?, ?, ?)",
        {static_cast<std::int64_t>(i + 1), *project, "s" + std::to_string(i), s.name, s.name_expanded, s.signature,
         s.doc});
    if (!done) return 0;
  }
  const Clock::time_point start = Clock::now();
  auto counts = tavro::cli::run_embedding_pass(*store, *project, [](tavro::cli::IndexEvent) {}, nullptr,
                                               {0.2F, 0.2F, 0.2F, 0.2F, 0.2F});
  const double wall = seconds_since(start);
  if (!counts) return 0;
  return static_cast<double>(counts->added) / wall;
}

// One busy process per core until the returned guard goes.
struct BusyLoad {
  std::vector<pid_t> children;
  explicit BusyLoad(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        volatile std::uint64_t x = 0;
        for (;;) x = x + 1;
      }
      if (child > 0) children.push_back(child);
    }
  }
  ~BusyLoad() {
    for (const pid_t child : children) kill(child, SIGKILL);
    for (const pid_t child : children) waitpid(child, nullptr, 0);
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
};

// ---- cancel ---------------------------------------------------------------

stdfs::path tavro_program() {
  return stdfs::read_symlink("/proc/self/exe").parent_path().parent_path() / "programs" / "tavro" / "tavro";
}

// Starts `tavro index --verbose` in `tree`, waits until the embedding step
// has run for `into_step` seconds, sends `signal` and times the exit.
void signal_during_step(const stdfs::path& tree, int signal, double into_step, const char* name) {
  int out[2];
  if (pipe(out) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    if (chdir(tree.c_str()) != 0) _exit(126);
    const std::string program = tavro_program().string();
    execl(program.c_str(), program.c_str(), "index", "--verbose", ".", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string seen;
  char buffer[4096];
  bool in_step = false;
  for (;;) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find("[5/5]") != std::string::npos) {
      in_step = true;
      break;
    }
  }
  if (!in_step) {
    std::printf("  %s: the run ended before its embedding step\n", name);
    waitpid(child, nullptr, 0);
    close(out[0]);
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(into_step));
  const Clock::time_point sent = Clock::now();
  kill(child, signal);
  int status = 0;
  waitpid(child, &status, 0);
  const double latency = seconds_since(sent);
  close(out[0]);
  std::printf("  %s %.1f s into the step: exited after %.3f s (%s)\n", name, into_step, latency,
              WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : ("status " + std::to_string(WEXITSTATUS(status))).c_str());
}

// The pending signature texts the next run finds (fewer than all when
// vectors written before a cancel are reused); the run is cancelled then.
std::optional<std::uint64_t> pending_sigs_of_next_run(const stdfs::path& tree) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::uint64_t> pending;
  Timed timed;
  index_once(tree, timed, cancel, [&](const tavro::cli::IndexEvent& event) {
    if (const auto* p = event.get<tavro::cli::IndexEvent::EmbedProgress>();
        p != nullptr && p->kind == "sig" && !pending) {
      pending = p->total;
      cancel->store(true);
    }
  });
  return pending;
}

// The desktop's cancel: the run's cancel flag set once `written` vectors are
// committed; timed from the flag to the run's end.
void cancel_flag_during_step(const stdfs::path& tree, std::uint64_t written) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  Clock::time_point set_at;
  std::uint64_t first_total = 0;
  Timed timed;
  index_once(tree, timed, cancel, [&](const tavro::cli::IndexEvent& event) {
    if (const auto* p = event.get<tavro::cli::IndexEvent::EmbedProgress>(); p != nullptr && p->kind == "sig") {
      if (first_total == 0) first_total = p->total;
      if (p->done >= written && !cancel->load()) {
        set_at = Clock::now();
        cancel->store(true);
      }
    }
  });
  if (!cancel->load()) {
    std::printf("  cancel flag: the step ended before %llu vectors were written\n",
                static_cast<unsigned long long>(written));
    return;
  }
  std::printf("  cancel flag after %llu of %llu signature vectors: the run returned after %.3f s\n",
              static_cast<unsigned long long>(written), static_cast<unsigned long long>(first_total),
              seconds_since(set_at));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3) {
    std::fprintf(stderr, "usage: %s [FOLDER [SAMPLE]]\n", argv[0]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  const stdfs::path source = argc >= 2 ? stdfs::path(argv[1]) : stdfs::path("/usr/lib/python3/dist-packages/django");
  const std::size_t sample_size = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 128;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  // The production-shaped model lives outside the work tree and the scratch
  // folder, written once per generator version.
  const char* cache_env = std::getenv("XDG_CACHE_HOME");
  const char* home_env = std::getenv("HOME");
  const stdfs::path cache = cache_env != nullptr && *cache_env != '\0' ? stdfs::path(cache_env) / "tavro-bench"
                                                                       : stdfs::path(home_env ? home_env : "/tmp") / ".cache" / "tavro-bench";
  const stdfs::path shaped = cache / (std::string(tavro::embed::testing::SHAPED_MODEL_VERSION) + ".gguf");
  if (!stdfs::exists(shaped)) {
    stdfs::create_directories(cache);
    std::printf("writing the production-shaped model to %s\n", shaped.c_str());
    const stdfs::path partial = shaped.string() + ".partial";
    if (!tavro::embed::testing::write_shaped_model(partial)) {
      std::fprintf(stderr, "cannot write the production-shaped model\n");
      return 1;
    }
    stdfs::rename(partial, shaped);
  }

  char pattern[] = "/tmp/tavro-bench-embed-XXXXXX";
  const char* scratch_dir = mkdtemp(pattern);
  if (scratch_dir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const stdfs::path scratch(scratch_dir);
  const stdfs::path tree = scratch / "tree";
  const stdfs::path tiny = scratch / "tiny.gguf";
  setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  setenv("HOME", (scratch / "user").c_str(), 1);  // no model of the machine's own
  if (!tavro::embed::testing::write_tiny_model(tiny)) {
    std::fprintf(stderr, "cannot write the tiny model\n");
    return 1;
  }
  if (shell("cp -r " + quoted(source) + " " + quoted(tree) + " && cd " + quoted(tree) +
            " && git init -q && git add -A && git -c user.name=bench -c user.email=bench@example.invalid commit -q "
            "-m tree") != 0) {
    std::fprintf(stderr, "cannot make the git copy\n");
    return 1;
  }
  const std::size_t workers = tavro::embed::default_workers();
  std::printf("folder: %s (git copy); %u cores; default pool %zu workers x %d threads; %s\n", source.c_str(), cores,
              workers, tavro::embed::threads_per_worker(workers), load_average().c_str());
  // SAMPLE 0: the cancel figures alone.
  const bool cancel_only = sample_size == 0;
  if (!cancel_only) {
    // ---- 1. tiny model ----
    std::printf("\n== tiny test model (16 wide) ==\n");
    setenv("TAVRO_HOME", (scratch / "home-without").c_str(), 1);
    unsetenv("TAVRO_EMBED_MODEL");
    Timed without_first;
    Timed without_again;
    if (!index_once(tree, without_first) || !index_once(tree, without_again)) return 1;
    std::printf("  first index without a model: %.2f s; unchanged re-run %.3f s\n", without_first.seconds,
                without_again.seconds);

    setenv("TAVRO_HOME", (scratch / "home-tiny").c_str(), 1);
    setenv("TAVRO_EMBED_MODEL", tiny.c_str(), 1);
    std::string load = load_average();
    Timed first;
    if (!index_once(tree, first)) return 1;
    const double tiny_step = step_seconds(first, "embeddings");
    const double tiny_rate = static_cast<double>(first.outcome.embeddings_added) / std::max(tiny_step, 1e-9);
    std::printf("  first index with the model: %.2f s, the step %.2f s (%.1f%% of the run): %u texts, %.0f texts/s "
                "through the whole step (target >= 1,000)  [%s]\n",
                first.seconds, tiny_step, 100.0 * tiny_step / first.seconds, first.outcome.embeddings_added, tiny_rate,
                load.c_str());
    Timed again;
    if (!index_once(tree, again)) return 1;
    std::printf("  unchanged re-run with the model: %.3f s (%+.3f s against the re-run without one), embedded %llu\n",
                again.seconds, again.seconds - without_again.seconds,
                static_cast<unsigned long long>(again.texts_embedded));

    const std::vector<SymbolTexts> symbols = indexed_symbols();
    std::vector<std::string> texts = all_texts(symbols);
    {
      Tokenizer tokenizer(tiny);
      if (!tokenizer.ok()) return 1;
      for (std::string& t : texts) t = tokenizer.cut(t, 510);
    }
    const EngineFigure tiny_engine = engine_figure(tiny, scratch, texts, {1, 2, 4}, false, "tiny");
    const PoolFigure tiny_pool = pool_figure(tiny, texts, workers, tavro::embed::threads_per_worker(workers));
    std::printf("  tavro's pool alone over the same %zu texts: %.0f texts/s (%.1f cores busy); the engine tool's best "
                "%.0f texts/s at -t %d\n",
                texts.size(), tiny_pool.texts_per_second, tiny_pool.cores_busy, tiny_engine.texts_per_second,
                tiny_engine.threads);

    // ---- 2. production-shaped model ----
    std::printf("\n== production-shaped model (28 layers, 1,024 wide, 16/8 heads, FFN 3,072, Q8_0; random) ==\n");
    const std::vector<SymbolTexts> sample = sample_symbols(symbols, sample_size);
    std::vector<std::string> sample_texts = all_texts(sample);
    std::size_t sample_tokens = 0;
    std::size_t sample_chars = 0;
    {
      Tokenizer tokenizer(shaped);
      if (!tokenizer.ok()) return 1;
      for (std::string& t : sample_texts) {
        t = tokenizer.cut(t, 511);
        sample_tokens += std::min<std::size_t>(tokenizer.count(t), 512);
        sample_chars += t.size();
      }
    }
    std::printf("  sample: %zu texts of %zu symbols, %zu tokens (%.1f per text, %.1f characters per token)\n",
                sample_texts.size(), sample.size(), sample_tokens,
                static_cast<double>(sample_tokens) / static_cast<double>(sample_texts.size()),
                static_cast<double>(sample_chars) / static_cast<double>(sample_tokens));
    std::printf("  pool layouts (workers x threads per context):\n");
    for (const auto& [w, t] : std::vector<std::pair<std::size_t, std::int32_t>>{
             {cores, 1}, {cores / 2, 2}, {cores / 4, 4}, {2, static_cast<std::int32_t>(cores / 2)}}) {
      if (w == 0 || t == 0) continue;
      load = load_average();
      const PoolFigure f = pool_figure(shaped, sample_texts, w, t);
      std::printf("    %2zu x %2d: %6.1f texts/s, %7.0f tokens/s (%.1f cores busy)  [%s]\n", w, t, f.texts_per_second,
                  f.texts_per_second * static_cast<double>(sample_tokens) / static_cast<double>(sample_texts.size()),
                  f.cores_busy, load.c_str());
    }
    setenv("TAVRO_EMBED_MODEL", shaped.c_str(), 1);
    load = load_average();
    const double shaped_step = step_figure(scratch / "home-step", sample);
    std::printf("  tavro's step, default pool (%zu x %d): %.1f texts/s  [%s]\n", workers,
                tavro::embed::threads_per_worker(workers), shaped_step, load.c_str());
    const EngineFigure shaped_engine = engine_figure(shaped, scratch, sample_texts, {16, 8, 4}, true, "shaped");
    if (shaped_engine.texts_per_second > 0) {
      std::printf("  tavro's step against the engine tool's best (-t %d): %.0f%% (target >= 80%%)\n",
                  shaped_engine.threads, 100.0 * shaped_step / shaped_engine.texts_per_second);
    }
    {
      std::printf("  beside %u busy processes (one per core):\n", cores);
      BusyLoad busy(cores);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      load = load_average();
      const double loaded_step = step_figure(scratch / "home-step-loaded", sample);
      std::printf("    tavro's step, default pool: %.1f texts/s, %.0f%% of quiet (target >= 50%%)  [%s]\n", loaded_step,
                  100.0 * loaded_step / std::max(shaped_step, 1e-9), load.c_str());
      if (shaped_engine.threads > 0) {
        const EngineFigure loaded_engine =
            engine_figure(shaped, scratch, sample_texts, {shaped_engine.threads}, true, "  shaped, loaded");
        std::printf("    engine tool -t %d: %.0f%% of its quiet figure\n", shaped_engine.threads,
                    100.0 * loaded_engine.texts_per_second / shaped_engine.texts_per_second);
      }
    }
    const double other_steps = first.seconds - tiny_step;
    const double projected_step = static_cast<double>(first.outcome.embeddings_added) / std::max(shaped_step, 1e-9);
    std::printf("  projected first index of the folder with this model: %.0f texts in %.0f s, the other steps %.1f s: "
                "the step is %.1f%% of %.0f s; per 10,000 symbols (%.2f texts each): %.0f s\n",
                static_cast<double>(first.outcome.embeddings_added), projected_step, other_steps,
                100.0 * projected_step / (projected_step + other_steps), projected_step + other_steps,
                static_cast<double>(texts.size()) / static_cast<double>(symbols.size()),
                10000.0 * static_cast<double>(texts.size()) / static_cast<double>(symbols.size()) /
                    std::max(shaped_step, 1e-9));

  }

  // ---- 3. cancel ----
  std::printf("\n== cancel during the step, production-shaped model ==\n");
  setenv("TAVRO_HOME", (scratch / "home-cancel").c_str(), 1);
  setenv("TAVRO_EMBED_MODEL", shaped.c_str(), 1);
  const auto all_sigs = pending_sigs_of_next_run(tree);
  for (const auto& [signal, name] : std::vector<std::pair<int, const char*>>{{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}}) {
    signal_during_step(tree, signal, 10.0, name);
    const auto pending = pending_sigs_of_next_run(tree);
    std::printf("    the next run has %llu of %llu signatures to embed\n",
                static_cast<unsigned long long>(pending.value_or(0)),
                static_cast<unsigned long long>(all_sigs.value_or(0)));
  }
  cancel_flag_during_step(tree, 64);
  const auto pending = pending_sigs_of_next_run(tree);
  std::printf("    the next run has %llu of %llu signatures to embed\n",
              static_cast<unsigned long long>(pending.value_or(0)), static_cast<unsigned long long>(all_sigs.value_or(0)));

  std::error_code ec;
  stdfs::remove_all(scratch, ec);
  return 0;
}
