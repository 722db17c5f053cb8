// Texts of an index run: verbose lines, status labels, errors and their
// classification, the outcome's JSON, and the environment knobs.
#include <cerrno>

#include "index_fixture.hpp"
#include "tavro/base/json.hpp"

namespace tavro::cli::testing {
namespace {

using E = IndexEvent;

// Checks the exact line, or lines, that an event adds to verbose output. Counted progress for git,
// history and enrichment prints once, when done equals a total above zero: git 10 of 10 gives a
// line, while 5 of 10 and 0 of 0 give none. Embedding progress differs and also reports part-way,
// as in 64 of 150. Parse progress stays silent even at 3 of 3.
TEST(EventText, VerboseLines) {
  struct Case {
    IndexEvent event;
    // Empty means that the event prints nothing, which the comparison keeps apart from printing an
    // empty line.
    std::optional<std::string> text;
  };
  // Indentation and line breaks are part of the contract, so skipped languages must come on a
  // second line with the same six spaces. The finish time is given in thousandths of a second and
  // cut to one decimal: 12345 becomes 12.3s.
  const std::vector<Case> cases = {
      {E::Step{1, 5, "parsing"}, "[1/5] parsing"},
      {E::Languages{{"go", "rust"}, {}}, "      languages: go, rust"},
      {E::Languages{{}, {}}, "      (native indexer unavailable)"},
      {E::Languages{{"go"}, {"rust"}}, "      languages: go\n      skipped (native indexer not found): rust"},
      {E::Totals{42, 0, {}}, "      42 files"},
      {E::Totals{42, 7, {}}, "      42 files, 7 commits"},
      {E::LanguageStarted{"go"}, "      Reading go files"},
      {E::LanguageFinished{1, 2, 3, 12345, "go"}, "        1 pkg, 2 sym, 3 call (12.3s)"},
      {E::LanguageFinished{0, 0, 0, 0, "go"}, "        0 pkg, 0 sym, 0 call (0.0s)"},
      {E::ParseProgress{3, 3, "go"}, std::nullopt},
      {E::GitProgress{5, 10}, std::nullopt},
      {E::GitProgress{10, 10}, "      Read 10 git commit(s)"},
      {E::GitProgress{0, 0}, std::nullopt},
      {E::GitSummary{4, 9}, "      4 commit(s), 9 file(s) with churn signal"},
      {E::HistorySummary{1, 2, 3}, "      historical quality: 1 parse unit(s), 2 raw fact row(s), 3 interval(s)"},
      {E::HistoryProgress{2, 2}, "      Processed 2 historical snapshot(s)"},
      {E::HistoryProgress{1, 2}, std::nullopt},
      {E::Notice{"note"}, "      note"},
      {E::FunctionCount{12}, "      12 functions"},
      {E::EnrichProgress{12, 12}, "      Processed 12 functions"},
      {E::EnrichProgress{0, 0}, std::nullopt},
      {E::Scored{5, 6, 7}, "      Scored 5 function(s)"},
      {E::EmbedProgress{64, 150, "doc"}, "      Processing 64 of 150 doc comments"},
      {E::EmbedProgress{1, 2, "sig"}, "      Processing 1 of 2 function signatures"},
      {E::EmbedProgress{1, 2, "other"}, "      Processing 1 of 2 other"},
      {E::EmbedCounts{3, 4}, "      3 new, 4 cached"},
      {E::EmbedNotice{"embedding error: x"}, "      embedding error: x"},
      {E::Phase{"Waiting for local index"}, std::nullopt},
      {E::Plan{{}, 1, 1}, std::nullopt},
      {E::Status{0.5F, "half"}, std::nullopt},
  };
  // The tag in the failure text is the event's variant index, which narrows a failing row to one
  // kind of event.
  for (const Case& c : cases) {
    EXPECT_EQ(event_text(c.event), c.text) << "tag " << c.event.tag();
  }
}

// The parse label capitalises the first character of the language name, not its first byte: the
// accented letter takes two bytes in UTF-8 and still becomes its upper-case form. A count of zero
// done is a valid label.
TEST(EventText, StatusLabels) {
  EXPECT_EQ(label_parse("typescript", 3, 10), "Reading 3 of 10 Typescript files");
  EXPECT_EQ(label_parse("\u00e9go", 1, 1), "Reading 1 of 1 \u00c9go files");
  EXPECT_EQ(label_git(0, 120), "Reading 0 of 120 git commits");
  EXPECT_EQ(label_enrich(4, 9), "Processing 4 of 9 functions");
}

// Storage errors that arrive as plain text are sorted by the phrases they contain, ignoring case.
// The order of the rules matters where phrases overlap: "locked and read-only" must count as busy,
// and "Read-only file system" as a permission problem although "database is read only" has a kind
// of its own.
TEST(IndexErrors, StorageTextRules) {
  struct Case {
    const char* text;
    // Empty means that no rule matches, as for the missing table; the text then gets no special
    // kind.
    std::optional<std::size_t> tag;
  };
  // Tags are read from constructed errors, so the table keeps working when the variant's
  // alternatives are reordered.
  const std::size_t busy = IndexError(IndexError::IndexBusy{}).tag();
  const std::size_t full = IndexError(IndexError::DiskFull{}).tag();
  const std::size_t permission = IndexError(IndexError::PermissionDenied{}).tag();
  const std::size_t read_only = IndexError(IndexError::StoreReadOnly{}).tag();
  const std::size_t unreadable = IndexError(IndexError::UnreadableStore{}).tag();
  for (const Case& c : {Case{"IO Error: Could not set lock on file", busy},
                        Case{"database is LOCKED", busy},
                        Case{"No space left on device", full},
                        Case{"Read-only file system", permission},
                        Case{"Permission denied", permission},
                        Case{"database is read only", read_only},
                        Case{"locked and read-only", busy},
                        Case{"file is not a valid DuckDB database", unreadable},
                        Case{"MetadataReader failure", unreadable},
                        Case{"Catalog Error: table does not exist", std::nullopt}}) {
    const auto kind = classify_storage_error_text(c.text);
    // Reduces the optional error to an optional tag, so that the comparison covers the kind and
    // ignores any payload.
    EXPECT_EQ(kind ? std::optional<std::size_t>(kind->tag()) : std::nullopt, c.tag) << c.text;
  }
}

// System errors are sorted by errno, and one without a rule, here ENOENT, stays a general store
// error. Migration and DuckDB errors carry text, which is sorted by its phrases, again without
// regard to case.
TEST(IndexErrors, StoreErrorClassification) {
  EXPECT_TRUE(classify_store_error(store::StoreError::io(ENOSPC)).is<IndexError::DiskFull>());
  EXPECT_TRUE(classify_store_error(store::StoreError::io(EACCES)).is<IndexError::PermissionDenied>());
  EXPECT_TRUE(classify_store_error(store::StoreError::io(EPERM)).is<IndexError::PermissionDenied>());
  EXPECT_TRUE(classify_store_error(store::StoreError::io(ENOENT)).is<IndexError::Store>());
  EXPECT_TRUE(classify_store_error(store::StoreError::migrate("File is not a database")).is<IndexError::UnreadableStore>());
  EXPECT_TRUE(classify_store_error(store::StoreError::duckdb("Conflicting lock is held")).is<IndexError::IndexBusy>());

  // A schema mismatch has no kind of its own. Its details survive in the display text behind the
  // "store: " prefix, while the user sees the general message.
  const IndexError mismatch = classify_store_error(store::StoreError::schema_mismatch(13, 12));
  ASSERT_TRUE(mismatch.is<IndexError::Store>());
  EXPECT_EQ(mismatch.display(), "store: " + store::StoreError::schema_mismatch(13, 12).display());
  EXPECT_EQ(mismatch.user_message(),
            "Something went wrong while indexing this project. Try again, or remove the project and re-add it.");
}

// User messages must not carry payload values, so the number 4242 may not appear in one, and two
// different internal failures share the same text. The display text may use the payload, as the
// workspace path shows.
TEST(IndexErrors, UserMessagesDependOnTheKindOnly) {
  const IndexError running = IndexError::AlreadyRunning{4242, 1700000000};
  EXPECT_EQ(running.display(), "another indexer is already running for this project");
  EXPECT_EQ(running.user_message().find("4242"), std::string::npos);
  EXPECT_EQ(IndexError(IndexError::Enrich{}).user_message(),
            IndexError(IndexError::Store{}).user_message());
  EXPECT_EQ(IndexError(IndexError::EmptyWorkspace{"/w/x"}).display(),
            "no Go, Rust, Python, or TypeScript files found under /w/x");
  EXPECT_EQ(IndexError(IndexError::Cancelled{}).display(), "indexing was cancelled");
  const std::string read_only = IndexError(IndexError::StoreReadOnly{}).user_message();
  // The size pins the whole message without repeating it, so a change of wording has to update the
  // number. It counts bytes: the dash searched for below takes three in UTF-8.
  EXPECT_EQ(read_only.size(), 271u);
  EXPECT_NE(read_only.find("version \u2014 remove"), std::string::npos);
}

// The whole text is compared, so adding, renaming or moving a key fails here. Untouched counters
// appear as 0 and empty lists as [], rather than being left out, which lets a reader rely on every
// key being present.
TEST(IndexOutcomeJson, KeysInOrderWithEmptyLists) {
  IndexOutcome outcome;
  outcome.files = 3;
  std::ostringstream out;
  json::Writer writer(out, json::Layout::Compact);
  write_json(writer, outcome);
  EXPECT_EQ(out.str(),
            "{\"reused_existing\":false,\"files\":3,\"packages\":0,\"symbols\":0,\"calls\":0,\"impls\":0,"
            "\"metrics_applied\":0,\"lcom4_applied\":0,\"dropped\":0,\"languages_indexed\":[],"
            "\"languages_skipped\":[],\"temporal_ran\":false,\"temporal_files\":0,\"temporal_commits\":0,"
            "\"historical_quality_ran\":false,\"historical_quality_parse_units\":0,"
            "\"historical_quality_raw_fact_rows\":0,\"historical_quality_intervals_written\":0,"
            "\"enrichment_ran\":false,\"pagerank_scored\":0,\"hotspot_scored\":0,\"risk_scored\":0,"
            "\"embedding_ran\":false,\"embeddings_added\":0,\"embeddings_cached\":0}");
}

// Environment variables belong to the whole process, so a value set by one test would reach the
// next. Both tests begin by checking the unset case and depend on this cleanup.
class EnvKnobTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("TAVRO_INDEX_BATCH_FILES");
    unsetenv("TAVRO_INLINE_HISTORY_COMMITS");
  }
};

// The value must be a whole decimal number above zero, with an optional plus sign. Anything else
// falls back to 32: zero, surrounding spaces, a minus sign, or digits too large for 64 bits.
TEST_F(EnvKnobTest, BatchSize) {
  struct Case {
    const char* value;
    std::size_t batch;
  };
  // Must come before the loop, which leaves the variable set.
  EXPECT_EQ(index_batch_files(), 32u);
  for (const Case& c : {Case{"0", 32}, Case{"abc", 32}, Case{" 5", 32}, Case{"5 ", 32}, Case{"-5", 32},
                        Case{"+5", 5}, Case{"1", 1}, Case{"64", 64}, Case{"99999999999999999999999", 32}}) {
    // The last argument allows overwriting; with 0 there, the first row's value would stay for all
    // later rows.
    setenv("TAVRO_INDEX_BATCH_FILES", c.value, 1);
    EXPECT_EQ(index_batch_files(), c.batch) << '"' << c.value << '"';
  }
}

// Unlike the batch size, this knob accepts surrounding spaces and keeps zero as a real limit. An
// empty result means no limit was given: the words "ALL" and "full", an empty value and unreadable
// numbers such as "1e3" all end the same way as an unset variable.
TEST_F(EnvKnobTest, HistoryCommitLimit) {
  struct Case {
    const char* value;
    std::optional<std::size_t> limit;
  };
  EXPECT_EQ(inline_history_commit_limit(), std::nullopt);
  for (const Case& c : {Case{" 500 ", 500}, Case{"+7", 7}, Case{"0", 0}, Case{"ALL", std::nullopt},
                        Case{"full", std::nullopt}, Case{"", std::nullopt}, Case{"-3", std::nullopt},
                        Case{"1e3", std::nullopt}}) {
    setenv("TAVRO_INLINE_HISTORY_COMMITS", c.value, 1);
    EXPECT_EQ(inline_history_commit_limit(), c.limit) << '"' << c.value << '"';
  }
}

// The first call passes, then every tenth after it, and the final one regardless of its place in
// that rhythm. Without that last rule the display would stop at 991 of 1000.
TEST(GitProgressCallback, ThrottlesToEveryTenthCallWithinAFastBurst) {
  std::vector<IndexEvent> events;
  const EventCallback sink = [&](IndexEvent event) { events.push_back(std::move(event)); };
  // The two fractions are the start and the width of this step's share of overall progress, so the
  // finished step stands at 0.12 + 0.58 = 0.70.
  auto callback = history_progress_callback(sink, 0.12F, 0.58F);
  for (std::uint32_t done = 1; done <= 1000; ++done) callback(done, 1000);

  std::vector<std::uint32_t> passed;
  // A call that passes the throttle emits two events in a fixed order, the count and then the
  // status, hence the step of two. The assertions on the kind guard the pointer that get returns.
  for (std::size_t i = 0; i < events.size(); i += 2) {
    ASSERT_TRUE(events[i].is<E::GitProgress>());
    ASSERT_TRUE(events[i + 1].is<E::Status>());
    passed.push_back(events[i].get<E::GitProgress>()->done);
  }
  // Builds 1, then the 99 values 11, 21 up to 991, then 1000: 101 passing calls out of 1000.
  std::vector<std::uint32_t> expected = {1};
  for (std::uint32_t done = 11; done <= 991; done += 10) expected.push_back(done);
  expected.push_back(1000);
  EXPECT_EQ(passed, expected);
  const auto* last = events.back().get<E::Status>();
  EXPECT_FLOAT_EQ(last->fraction, 0.12F + 0.58F);
  EXPECT_EQ(last->text, "Reading 1000 of 1000 git commits");
}

}  // namespace
}  // namespace tavro::cli::testing
