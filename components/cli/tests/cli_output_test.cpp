/*
 * Pins what the command-line tool prints and logs: the JSON envelope around an answer, the choice
 * of format, error texts, the support log, the progress bar and the status report. Tables of
 * inputs cover the edge cases, and layouts are compared as whole strings. Two tiny payload types
 * keep the attention on the envelope, and a stream with a fixed capacity brings about write errors
 * at a chosen byte. The log directory test changes the environment of the whole process and puts
 * it back, so it must not run beside threads that read it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "output.hpp"
#include "tavro/cli/commands/status.hpp"
#include "tavro/cli/envelope.hpp"
#include "tavro/cli/main.hpp"
#include "tavro/cli/progress_bar.hpp"
#include "tavro/cli/support_log.hpp"

namespace tavro::cli {

// The smallest payload: it serializes to [], so the envelope tests see little but the envelope's
// own fields. Its write_json sits in the same namespace as the type, where argument-dependent
// lookup finds it.
struct EmptyList {};
void write_json(json::Writer& writer, const EmptyList&) { writer.begin_array().end_array(); }

struct Texts {
  std::string text;
};
void write_json(json::Writer& writer, const Texts& data) {
  writer.begin_object().member("text", data.text).end_object();
}

namespace {

// Compares the whole document, so key order, two-space indentation and the final newline are all
// fixed.
TEST(CliEnvelope, ExampleByteForByte) {
  std::ostringstream out;
  const auto started = std::chrono::steady_clock::now() - std::chrono::microseconds(12'400);
  auto written = write_json_answer(out, "search", EmptyList{}, started);
  ASSERT_TRUE(written);
  std::string text = out.str();
  // The elapsed time is measured; pin it to the example's value.
  const std::string key = "\"elapsed_ms\": ";
  // This is the first character after the key; the number runs up to the next comma, whatever its
  // length.
  const auto at = text.find(key) + key.size();
  text.replace(at, text.find(',', at) - at, "12");
  EXPECT_EQ(text,
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"command\": \"search\",\n"
            "  \"data\": [],\n"
            "  \"meta\": {\n"
            "    \"elapsed_ms\": 12,\n"
            "    \"tavro_version\": \"0.1.0-preview.16\",\n"
            "    \"truncated\": false\n"
            "  }\n"
            "}\n");
}

// whole_millis cuts off instead of rounding, so 2999 us is 2 ms, and a negative span gives 0
// rather than wrapping around in an unsigned result.
TEST(CliEnvelope, ElapsedCountsFromTheHandlersStart) {
  using std::chrono::microseconds;
  EXPECT_EQ(whole_millis(microseconds(0)), 0U);
  EXPECT_EQ(whole_millis(microseconds(999)), 0U);
  EXPECT_EQ(whole_millis(microseconds(2'999)), 2U);
  EXPECT_EQ(whole_millis(microseconds(-5)), 0U);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_GE(envelope("x", EmptyList{}, now - std::chrono::seconds(3)).meta.elapsed_ms, 3000U);
  const auto env = envelope("status", EmptyList{}, now);
  EXPECT_EQ(env.schema_version, 1U);
  EXPECT_EQ(env.command, "status");
  EXPECT_EQ(env.meta.tavro_version, "0.1.0-preview.16");
  EXPECT_FALSE(env.meta.truncated);
  EXPECT_TRUE(envelope("query callers", EmptyList{}, now, true).meta.truncated);
  std::ostringstream cut;
  ASSERT_TRUE(write_json_answer(cut, "query callers", EmptyList{}, now, true));
  EXPECT_NE(cut.str().find("\"truncated\": true\n"), std::string::npos) << cut.str();
}

// The expected text runs on to the closing braces, which also proves that truncated is the last
// field of meta and meta the last of the document.
TEST(CliEnvelope, TruncatedIsTrueOnlyWhenTheHandlerSaysRowsWereDropped) {
  for (const bool cut : {false, true}) {
    std::ostringstream out;
    ASSERT_TRUE(write_json_answer(out, "callgraph", EmptyList{}, std::chrono::steady_clock::now(), cut));
    const std::string expected = std::string("\"truncated\": ") + (cut ? "true" : "false") + "\n  }\n}\n";
    EXPECT_NE(out.str().find(expected), std::string::npos) << out.str();
  }
}

// Newline, tab, quote and backslash get their short escapes and the control byte 0x01 becomes a
// four-digit one, while the slash and the two-byte é pass through unchanged. The raw string
// literal shows the escapes as they appear in the output.
TEST(CliEnvelope, PayloadStringEscapes) {
  std::ostringstream out;
  ASSERT_TRUE(write_json_answer(out, "x", Texts{"a\nb\tc\"d\\e\x01/é"}, std::chrono::steady_clock::now()));
  EXPECT_NE(out.str().find(R"("text": "a\nb\tc\"d\\e\u0001/é")"), std::string::npos) << out.str();
}

// A stream that accepts `room` bytes and then fails.
class LimitedBuf : public std::streambuf {
 public:
  // The room counts down across both write paths, so the total accepted is the same whether the
  // stream sends single characters or blocks.
  explicit LimitedBuf(std::size_t room) : room_(room) {}

 protected:
  // The character itself is dropped, since only the count matters. Returning eof tells the ostream
  // that the write failed.
  int_type overflow(int_type c) override {
    if (room_ == 0) return traits_type::eof();
    --room_;
    return c;
  }
  // Takes what still fits and reports a short count, which the ostream treats as a failure: with
  // 10 bytes left, a block of 25 returns 10.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    const auto taken = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
    room_ -= static_cast<std::size_t>(taken);
    return taken;
  }

 private:
  std::size_t room_;
};

// The kind of error depends on where the stream fills up: inside the document it is a formatting
// error, at the closing newline an I/O error.
TEST(CliEnvelope, WriteFailuresPickTheirErrorKind) {
  std::ostringstream probe;
  ASSERT_TRUE(write_json_answer(probe, "search", EmptyList{}, std::chrono::steady_clock::now()));
  const std::size_t document = probe.str().size() - 1;  // without the final newline

  LimitedBuf mid(10);
  std::ostream mid_out(&mid);
  auto broken = write_json_answer(mid_out, "search", EmptyList{}, std::chrono::steady_clock::now());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display(), "tavro couldn't format the output");

  LimitedBuf newline(document);
  std::ostream newline_out(&newline);
  auto no_newline = write_json_answer(newline_out, "search", EmptyList{}, std::chrono::steady_clock::now());
  ASSERT_FALSE(no_newline);
  EXPECT_EQ(no_newline.error().display(), "tavro ran into an i/o problem");
}

// Format names are matched by exact case, and a refused one is quoted back with its quotes and
// backslashes escaped. pick_format combines --format with --json: neither means text, both may
// agree on json, and text together with --json is a conflict.
TEST(CliFormat, ParseUserAndPickFormat) {
  EXPECT_EQ(*parse_format_user("text"), Format::Text);
  EXPECT_EQ(*parse_format_user("json"), Format::Json);
  EXPECT_EQ(parse_format_user("JSON").error().display(), "invalid format \"JSON\" (expected text|json)");
  EXPECT_EQ(parse_format_user("x\"y\\").error().display(), "invalid format \"x\\\"y\\\\\" (expected text|json)");

  const std::string conflict = "choose either --json or --format text; they conflict";
  const struct {
    std::optional<std::string> format;
    bool json;
    std::optional<Format> expected;
    std::string error;
  } cases[] = {
      {std::nullopt, false, Format::Text, ""},
      {std::nullopt, true, Format::Json, ""},
      {"json", true, Format::Json, ""},
      {"json", false, Format::Json, ""},
      {"text", false, Format::Text, ""},
      {"text", true, std::nullopt, conflict},
      {"xml", false, std::nullopt, "invalid format \"xml\" (expected text|json)"},
  };
  for (const auto& c : cases) {
    auto picked = pick_format(c.format, c.json);
    if (c.expected) {
      ASSERT_TRUE(picked) << c.format.value_or("-");
      EXPECT_EQ(*picked, *c.expected);
    } else {
      ASSERT_FALSE(picked);
      EXPECT_EQ(picked.error().display(), c.error);
    }
  }
  EXPECT_EQ(format_name(Format::Text), "Text");
  EXPECT_EQ(format_name(Format::Json), "Json");
}

// display() is the short text for the user and hides the storage engine's message, while detail()
// keeps the cause. A project id of 0 is refused as not indexed, and the folder appears in the
// message just as it was passed.
TEST(CliErrors, DisplayTextsAndProjectCheck) {
  EXPECT_EQ(CommandError(store::StoreError::duckdb("IO Error: boom")).display(), "tavro couldn't read its data");
  EXPECT_EQ(CommandError(store::StoreError::duckdb("IO Error: boom")).detail(), "storage: IO Error: boom");
  EXPECT_EQ(CommandError(CommandError::Io{EPIPE}).display(), "tavro ran into an i/o problem");
  EXPECT_NE(CommandError(CommandError::Io{EPIPE}).detail().find("(os error 32)"), std::string::npos);
  EXPECT_EQ(CommandError(json::JsonError{"x"}).display(), "tavro couldn't format the output");
  EXPECT_EQ(CommandError::user("no such symbol").display(), "no such symbol");

  EXPECT_EQ(*require_project_id(5, "/w"), 5);
  auto missing = require_project_id(0, "/home/me/link");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "this folder is not indexed yet: /home/me/link. Run `tavro index .` from the project root first.");
}

// The storage engine's name and store_sql are replaced by "storage" wherever they occur, even
// twice in a row. Only certain spellings match: DUCKDB in capitals and store-sql with a hyphen are
// left alone.
TEST(CliSupportLog, SanitizeError) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"DuckDB failed in store_sql", "storage failed in storage"},
      {"duckdb / DuckDb / DuckDBDuckDB", "storage / storage / storagestorage"},
      {"DUCKDB and store-sql stay", "DUCKDB and store-sql stay"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_error(c.in), c.out);
}

TEST(CliSupportLog, RunIdAndFilter) {
  EXPECT_EQ(run_id_from(std::nullopt, 4242), "0-4242");
  EXPECT_EQ(run_id_from(1767225600123ULL, 7), "1767225600123-7");
  // Only the part after the dash is predictable, so only that part is compared.
  const std::string id = new_run_id();
  EXPECT_EQ(id.substr(id.find('-') + 1), std::to_string(::getpid()));

  // The default filter lets tavro_cli and its submodules through from Info, while the other
  // targets tried here need Warn.
  const LogFilter defaults = parse_log_filter_lenient(kDefaultLogFilter);
  EXPECT_EQ(kDefaultLogFilter.size(), 91U);
  EXPECT_TRUE(defaults.enabled("tavro_cli", LogLevel::Info));
  EXPECT_TRUE(defaults.enabled("tavro_cli::index", LogLevel::Info));
  EXPECT_FALSE(defaults.enabled("tavro_cli", LogLevel::Debug));
  EXPECT_FALSE(defaults.enabled("tavro_embed", LogLevel::Info));
  EXPECT_TRUE(defaults.enabled("tavro_embed", LogLevel::Warn));
  EXPECT_TRUE(defaults.enabled("anything", LogLevel::Warn));
  EXPECT_FALSE(defaults.enabled("anything", LogLevel::Info));

  // The bare word sets the level for targets without a rule of their own, and tavro_embed
  // overrides it. An unknown level such as "loud" makes this strict parser fail.
  auto custom = parse_log_filter("error,tavro_embed=debug");
  ASSERT_TRUE(custom);
  EXPECT_FALSE(custom->enabled("tavro_cli", LogLevel::Info));
  EXPECT_TRUE(custom->enabled("tavro_embed", LogLevel::Debug));
  EXPECT_FALSE(parse_log_filter("tavro_cli=loud"));
}

// TAVRO_HOME wins, then HOME with .tavro below it, and with neither set the logs go to
// ./tavro-logs. An empty TAVRO_HOME still counts as set, so the path becomes the relative "logs"
// and HOME isn't consulted.
TEST(CliSupportLog, LogDir) {
  const char* saved_home = std::getenv("HOME");
  const std::string home = saved_home != nullptr ? saved_home : "";
  const char* saved_tavro = std::getenv("TAVRO_HOME");
  const std::string tavro = saved_tavro != nullptr ? saved_tavro : "";

  ::setenv("TAVRO_HOME", "/data/t", 1);
  EXPECT_EQ(log_dir(), std::filesystem::path("/data/t/logs"));
  ::setenv("TAVRO_HOME", "", 1);
  EXPECT_EQ(log_dir(), std::filesystem::path("logs"));
  ::unsetenv("TAVRO_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(log_dir(), std::filesystem::path("/home/u/.tavro/logs"));
  ::unsetenv("HOME");
  EXPECT_EQ(log_dir(), std::filesystem::path("./tavro-logs"));

  // A variable that was unset at the start needs no restoring, because the steps above leave both
  // unset.
  if (saved_home != nullptr) ::setenv("HOME", home.c_str(), 1);
  if (saved_tavro != nullptr) ::setenv("TAVRO_HOME", tavro.c_str(), 1);
}

// The bar has 30 cells and rounds to the nearest, but the last cell is kept for a finished job:
// 0.42 gives 12.6 and shows 13, while 0.984 gives 29.52 and still shows 29. The percentage rounds
// without that cap, so 0.996 reads 100 beside 29 cells. Fractions out of range are clamped, and
// NaN counts as 0.
TEST(CliProgress, FractionTable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float fraction;
    std::uint32_t filled;
    std::uint32_t percent;
  } cases[] = {
      {-0.5F, 0, 0}, {0.0F, 0, 0},     {0.5F, 15, 50},   {0.984F, 29, 98},
      {0.99F, 29, 99}, {0.996F, 29, 100}, {1.0F, 30, 100}, {1.7F, 30, 100},
      {nan, 0, 0},     {0.42F, 13, 42},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_filled_cells(c.fraction), c.filled) << c.fraction;
    EXPECT_EQ(progress_percent(c.fraction), c.percent) << c.fraction;
  }
}

// With no terminal width passed, COLUMNS counts when it is a decimal number of at least 40,
// optionally with a plus sign or leading zeros; otherwise the width is 80. Spaces, exponents,
// overflow and a byte that isn't UTF-8 make it invalid, and so does 39.
TEST(CliProgress, ColumnsTable) {
  const struct {
    std::optional<std::string> columns;
    std::size_t width;
  } cases[] = {
      {std::nullopt, 80}, {"", 80},      {"abc", 80},  {"-100", 80},  {"39", 80},    {" 100", 80},
      {"100 ", 80},       {"40", 40},    {"+120", 120}, {"0100", 100}, {"1e3", 80},  {"99999999999999999999", 80},
      {"\xff", 80},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_width(c.columns), c.width) << c.columns.value_or("(unset)");
}

// Without a valid COLUMNS the terminal's own width decides; a valid one wins.
TEST(CliProgress, TerminalWidthWhenColumnsIsMissing) {
  // A terminal width of 20 is raised to the minimum of 40, whereas 0 gives the default of 80. A
  // COLUMNS of 39 isn't raised but ignored, so the terminal's 132 is used.
  const struct {
    std::optional<std::string> columns;
    std::size_t terminal;
    std::size_t width;
  } cases[] = {
      {std::nullopt, 50, 50}, {"abc", 50, 50},  {"39", 132, 132},    {"100", 50, 100},
      {std::nullopt, 20, 40}, {std::nullopt, 0, 80}, {"", 0, 80},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress_width(c.columns, c.terminal), c.width) << c.columns.value_or("(unset)") << " " << c.terminal;
  }
}

// Counts code points by skipping UTF-8 continuation bytes, whose top bits are 10; size() would
// count each three-byte block character three times.
std::size_t char_count(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The prefix takes 39 characters: 32 for the bar with its two edges, 5 for the percentage and 2
// spaces, so a width of 80 leaves 41 for the message. A longer text gives up its end for one
// ellipsis: 42 x become 40 and the ellipsis. Width 40 leaves a single character, so "ab" shrinks
// to the ellipsis alone. Cutting counts characters, not bytes, so an é isn't split.
TEST(CliProgress, LineLayoutAndCutting) {
  const std::string bar_half = "\u2595" + [] {
    std::string cells;
    for (int i = 0; i < 15; ++i) cells += "\u2588";
    for (int i = 0; i < 15; ++i) cells += "\u2591";
    return cells;
  }() + "\u258F";
  EXPECT_EQ(progress_line("Parsing", 0.5F, 80), bar_half + "  50%  Parsing");
  EXPECT_EQ(char_count(progress_line("", 0.0F, 80)), 39U);

  const struct {
    std::string message;
    std::size_t width;
    std::string shown;
  } cases[] = {
      {"a", 40, "a"},
      {"ab", 40, "\u2026"},
      {std::string(41, 'x'), 80, std::string(41, 'x')},
      {std::string(42, 'x'), 80, std::string(40, 'x') + "\u2026"},
      {"\u00e9\u00e9\u00e9", 41, "\u00e9\u2026"},
      {"\u00e9\u00e9", 41, "\u00e9\u00e9"},
  };
  for (const auto& c : cases) {
    const std::string line = progress_line(c.message, 0.0F, c.width);
    const std::string prefix = progress_line("", 0.0F, c.width);
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    EXPECT_EQ(line.substr(prefix.size()), c.shown) << c.message << " @" << c.width;
    EXPECT_LE(char_count(line), c.width);
  }
  EXPECT_EQ(char_count(progress_line(std::string(42, 'x'), 0.0F, 80)), 80U);

  // The plain form starts with the given time, pads the percentage to three places and isn't cut
  // to a width.
  EXPECT_EQ(progress_plain_line("Scanning project\u2026", 0.0F, 1767225600), "1767225600   0% Scanning project\u2026");
  EXPECT_EQ(progress_plain_line("m", 1.0F, 5), "5 100% m");
  EXPECT_EQ(progress_plain_line(std::string(200, 'y'), 0.42F, 5), "5  42% " + std::string(200, 'y'));
}

// Builds a status row with fixed times, so each case names only what differs.
store::ProjectIndexStatus index_status(std::string state, std::optional<std::string> error = std::nullopt,
                                       std::optional<std::int64_t> pid = std::nullopt, bool alive = false) {
  store::ProjectIndexStatus status;
  status.index_state = std::move(state);
  status.last_indexed_at = 1700000000;
  status.index_finished_at = 1700000005;
  status.index_error = std::move(error);
  status.index_pid = pid;
  status.pid_alive = alive;
  return status;
}

// The state comes from the counts, the project flag and the status row. No project gives
// not-indexed whatever the counts say, and failed or interrupted report no indexed code even with
// 9 symbols. A ready run without symbols turns into empty, and a project without a status row is
// judged by its counts alone. Semantic search needs embeddings as well as code, and timestamps
// appear only with a status row.
TEST(CliStatus, SummaryTable) {
  status::Counts code;
  code.packages = 2;
  code.files = 3;
  code.symbols = 9;
  status::Counts code_and_vectors = code;
  code_and_vectors.embeddings = 4;
  status::Counts no_symbols = code;
  no_symbols.symbols = 0;

  const struct {
    const char* name;
    status::Counts counts;
    bool has_project;
    std::optional<store::ProjectIndexStatus> status;
    const char* state;
    const char* next;
    std::optional<std::string> detail;
    bool code;
    bool semantic;
    bool timestamps;
  } cases[] = {
      {"no project", code_and_vectors, false, std::nullopt, "not-indexed",
       "run `tavro index .` from the project root", "This folder has not been indexed yet.", false, false, false},
      {"failed with text", code, true, index_status("failed", "disk went away"), "failed",
       "fix the reported issue and run `tavro index .` again", "disk went away", false, false, true},
      {"failed bare", code, true, index_status("failed"), "failed",
       "fix the reported issue and run `tavro index .` again", std::nullopt, false, false, true},
      {"interrupted", code, true, index_status("interrupted"), "interrupted",
       "run `tavro index .` again; the previous run did not finish",
       "The latest index run exited before completion.", false, false, true},
      {"interrupted with text", code, true, index_status("interrupted", "killed"), "interrupted",
       "run `tavro index .` again; the previous run did not finish", "killed", false, false, true},
      {"indexing", code_and_vectors, true, index_status("running", std::nullopt, 4242, true), "indexing",
       "wait for `tavro index` to finish; do not open stale results yet", "indexer pid 4242 is still running", true,
       true, true},
      {"indexing no pid", no_symbols, true, index_status("running", std::nullopt, std::nullopt, true), "indexing",
       "wait for `tavro index` to finish; do not open stale results yet", std::nullopt, false, false, true},
      {"ready", code, true, index_status("ready"), "ready",
       "query with `tavro search`, `tavro rank`, or `tavro query`", std::nullopt, true, false, true},
      {"ready no status row", code_and_vectors, true, std::nullopt, "ready",
       "query with `tavro search`, `tavro rank`, or `tavro query`", std::nullopt, true, true, false},
      {"empty", no_symbols, true, index_status("ready"), "empty", "run `tavro index .` from the project root",
       std::nullopt, false, false, true},
  };
  for (const auto& c : cases) {
    const auto summary = status::summarize_counts(c.counts, c.has_project, c.status);
    EXPECT_EQ(summary.state, c.state) << c.name;
    EXPECT_EQ(summary.next_action, c.next) << c.name;
    EXPECT_EQ(summary.detail, c.detail) << c.name;
    EXPECT_EQ(summary.has_indexed_code, c.code) << c.name;
    EXPECT_EQ(summary.semantic_search_ready, c.semantic) << c.name;
    EXPECT_EQ(summary.last_indexed_at.has_value(), c.timestamps) << c.name;
    EXPECT_EQ(summary.index_finished_at.has_value(), c.timestamps) << c.name;
  }
}

// Each count gets its own number, so a swapped field shows up. The text form leaves out embeddings
// (3) and prints branches as history snapshots and impls as type edges.
TEST(CliStatus, TextAndJsonLayout) {
  status::StatusData data;
  data.counts = {1, 2, 3, 4, 5, 6, 7};
  data.db_path = "/h/data/storepool.bin";
  data.summary = status::summarize_counts(data.counts, false, std::nullopt);
  EXPECT_EQ(status::status_text(data),
            "tavro project status: not-indexed\n"
            "  next: run `tavro index .` from the project root\n"
            "  detail: This folder has not been indexed yet.\n"
            "  packages indexed:     6\n"
            "  files indexed:        4\n"
            "  symbols indexed:      7\n"
            "  call edges indexed:   2\n"
            "  type edges indexed:   5\n"
            "  history snapshots:    1\n");

  data.project_id = 3;
  data.summary = status::summarize_counts(data.counts, true, index_status("ready"));
  const std::string ready = status::status_text(data);
  EXPECT_EQ(ready.substr(0, ready.find("  packages")),
            "tavro project status: ready\n"
            "  last indexed at: 1700000000\n"
            "  next: query with `tavro search`, `tavro rank`, or `tavro query`\n");

  std::ostringstream out;
  json::Writer writer(out);
  status::write_json(writer, data);
  // Unlike the text, the JSON keeps a missing detail as null and lists the embeddings, whose count
  // of 3 makes semantic_search_ready true. The payload ends without a newline.
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"counts\": {\n"
            "    \"branches\": 1,\n"
            "    \"calls\": 2,\n"
            "    \"embeddings\": 3,\n"
            "    \"files\": 4,\n"
            "    \"impls\": 5,\n"
            "    \"packages\": 6,\n"
            "    \"symbols\": 7\n"
            "  },\n"
            "  \"db_path\": \"/h/data/storepool.bin\",\n"
            "  \"project_id\": 3,\n"
            "  \"summary\": {\n"
            "    \"has_indexed_code\": true,\n"
            "    \"last_indexed_at\": 1700000000,\n"
            "    \"index_finished_at\": 1700000005,\n"
            "    \"semantic_search_ready\": true,\n"
            "    \"state\": \"ready\",\n"
            "    \"next_action\": \"query with `tavro search`, `tavro rank`, or `tavro query`\",\n"
            "    \"detail\": null\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace tavro::cli
