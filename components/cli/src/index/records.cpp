// Display texts, user messages and store-error classification of an index
// run, and the JSON and debug forms of its outcome.
#include <unicode/unistr.h>

#include <cerrno>

#include <fmt/format.h>

#include "tavro/cli/index_command.hpp"

namespace tavro::cli {
namespace {

// Used where the cause is not known well enough to suggest a specific remedy.
constexpr const char* kGenericMessage =
    "Something went wrong while indexing this project. Try again, or remove the project and re-add it.";

// Lower-cases UTF-8 text by way of UTF-16, so that engine messages can be compared with lower-case
// needles whatever their capitals.
std::string lower_unicode(std::string_view text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  unicode.toLower();
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

// A plain, case-sensitive substring search. Callers pass text already run through lower_unicode,
// so a needle containing a capital letter would never match.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Writes the names quoted and comma-separated in brackets, for example ["go", "rust"], and an
// empty list as [].
void list_debug(std::string& out, const std::vector<std::string>& names) {
  out += '[';
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  out += ']';
}

}  // namespace

// The display() texts are the technical wording and include the underlying error where there is
// one. The wording for end users comes from user_message().
std::string IndexError::Store::display() const { return "store: " + error.display(); }
std::string IndexError::ProjectRegistry::display() const { return "project registry: " + error.display(); }
std::string IndexError::Enrich::display() const { return "enrich: " + error.display(); }
std::string IndexError::EmptyWorkspace::display() const {
  return "no Go, Rust, Python, or TypeScript files found under " + root.string();
}
std::string IndexError::Cancelled::display() const { return "indexing was cancelled"; }
std::string IndexError::AlreadyRunning::display() const {
  return "another indexer is already running for this project";
}
std::string IndexError::UnreadableStore::display() const {
  return "the tavro data file is unreadable; it may have been replaced or corrupted";
}
std::string IndexError::IndexBusy::display() const {
  return "the tavro data file is in use by another tavro operation";
}
std::string IndexError::DiskFull::display() const { return "the disk where tavro stores data is full"; }
std::string IndexError::PermissionDenied::display() const {
  return "tavro does not have permission to write its data file";
}
std::string IndexError::StoreReadOnly::display() const { return "the tavro data file could not be opened for writing"; }

// Picks the text to show a user for the error held in value. Where a likely remedy exists the text
// names it, and the underlying error's own text is never included.
std::string IndexError::user_message() const {
  struct Visitor {
    // This is the case classify_store_error falls back to, so nothing more precise is known here.
    // The detail remains available through display().
    std::string operator()(const Store&) const { return kGenericMessage; }
    std::string operator()(const ProjectRegistry&) const {
      return "tavro could not save the project list. Check permissions on the tavro home folder and try again.";
    }
    std::string operator()(const Enrich&) const { return kGenericMessage; }
    std::string operator()(const EmptyWorkspace&) const {
      return "No supported code files were found in this folder. Unsupported files are skipped automatically, "
             "but tavro needs at least one supported source file to index a project.";
    }
    std::string operator()(const Cancelled&) const { return "Indexing was cancelled before it finished."; }
    std::string operator()(const AlreadyRunning&) const {
      return "Another indexing run is already in progress for this project. Wait for it to finish, or try "
             "again in a moment.";
    }
    std::string operator()(const UnreadableStore&) const {
      return "The tavro data file is unreadable. It may have been corrupted or replaced. Remove the project "
             "from tavro and add it again to start fresh.";
    }
    std::string operator()(const IndexBusy&) const {
      return "The tavro index is still in use by another tavro operation or window. Wait a moment and try "
             "again.";
    }
    std::string operator()(const DiskFull&) const { return "Your disk is full. Free some space and try again."; }
    std::string operator()(const PermissionDenied&) const {
      return "tavro doesn't have permission to write its data file. Check the permissions on your home folder "
             "and try again.";
    }
    std::string operator()(const StoreReadOnly&) const {
      return "tavro opened its data file but couldn't get write access. Close any other TA.VRO window or tavro "
             "process that may be using it, then try again. If that doesn't help, the data file may be from a "
             "different tavro version \u2014 remove the project and add it again to rebuild it.";
    }
  };
  return std::visit(Visitor{}, value);
}

// Guesses the cause of a storage failure from its message. The groups are tried in order and the
// first match wins, so "database is locked (read-only)" counts as busy. Moving a group changes how
// messages that fit several of them are classified.
std::optional<IndexError> classify_storage_error_text(std::string_view text) {
  const std::string lower = lower_unicode(text);
  if (contains_any(lower, {"busy", "locked", "could not set lock", "conflicting lock"})) {
    return IndexError{IndexError::IndexBusy{}};
  }
  if (contains_any(lower, {"disk full", "no space", "disk is full"})) {
    return IndexError{IndexError::DiskFull{}};
  }
  // Must come before the next group: "Read-only file system" also contains "read-only" and would
  // otherwise be reported as StoreReadOnly, which tells the user to close other windows instead of
  // checking permissions.
  if (contains_any(lower, {"permission", "read-only file system", "read only file system",
                           "readonly file system"})) {
    return IndexError{IndexError::PermissionDenied{}};
  }
  // Reached only when the message says nothing about a file system or permissions, so what is left
  // concerns the data file being opened without write access.
  if (contains_any(lower, {"read only", "readonly", "read-only"})) {
    return IndexError{IndexError::StoreReadOnly{}};
  }
  if (contains_any(lower, {"not a database", "file is not", "not a valid duckdb database", "metadatareader",
                           "could not read metadata"})) {
    return IndexError{IndexError::UnreadableStore{}};
  }
  // No guess is made for other messages; the caller decides on the fallback.
  return std::nullopt;
}

// Maps a store error to the most specific index error it can and otherwise wraps it unchanged. The
// pointers obtained from get() refer into the error itself, so they must not be used after the
// final move.
IndexError classify_store_error(store::StoreError error) {
  if (const auto* engine = error.get<store::StoreError::DuckDb>()) {
    // The engine's own error kind decides where it has one for the case.
    if (engine->engine_error == store::EngineErrorType::Permission) {
      return IndexError::PermissionDenied{};
    }
    // The engine reported no permission error, so its message text is the remaining evidence.
    if (auto kind = classify_storage_error_text(engine->message)) {
      return std::move(*kind);
    }
  } else if (const auto* io = error.get<store::StoreError::Io>()) {
    // I/O errors are judged by errno alone and their text is not searched. Any code other than
    // these three ends up as a Store error.
    if (io->os_error == EPERM || io->os_error == EACCES) {
      return IndexError::PermissionDenied{};
    }
    if (io->os_error == ENOSPC) {
      return IndexError::DiskFull{};
    }
  } else if (const auto* migrate = error.get<store::StoreError::Migrate>()) {
    // Migration failures use a shorter list than the general classifier. "out of memory" counts as
    // an unreadable file only here, and a message about a lock is not turned into IndexBusy but
    // stays a Store error.
    const std::string lower = lower_unicode(migrate->message);
    if (contains_any(lower, {"not a database", "file is not", "out of memory"})) {
      return IndexError::UnreadableStore{};
    }
  }
  // Moves the whole error in, so display() can still show its original text.
  return IndexError::Store{std::move(error)};
}

// Gives each step's share of overall progress. Both sets add up to 1, and a change to one weight
// has to be balanced by the others to keep that. Without a model the last step weighs 0 and its
// half is spread over the other four, for example 0.27 growing to 0.58.
StepWeights step_weights(bool model_available) {
  if (model_available) {
    return {0.08F, 0.27F, 0.03F, 0.12F, 0.5F};
  }
  return {0.12F, 0.58F, 0.08F, 0.22F, 0.0F};
}

// Builds a one-line dump with the fields in the same order as write_json, so a new field belongs
// in both. Doubled braces in the format strings produce single ones in the output.
std::string IndexOutcome::debug() const {
  std::string out = fmt::format(
      "IndexOutcome {{ reused_existing: {}, files: {}, packages: {}, symbols: {}, calls: {}, impls: {}, "
      "metrics_applied: {}, lcom4_applied: {}, dropped: {}, languages_indexed: ",
      reused_existing, files, packages, symbols, calls, impls, metrics_applied, lcom4_applied, dropped);
  // The two name lists are appended by hand between the format calls because they need their own
  // quoting and brackets.
  list_debug(out, languages_indexed);
  out += ", languages_skipped: ";
  list_debug(out, languages_skipped);
  out += fmt::format(
      ", temporal_ran: {}, temporal_files: {}, temporal_commits: {}, historical_quality_ran: {}, "
      "historical_quality_parse_units: {}, historical_quality_raw_fact_rows: {}, "
      "historical_quality_intervals_written: {}, enrichment_ran: {}, pagerank_scored: {}, hotspot_scored: {}, "
      "risk_scored: {}, embedding_ran: {}, embeddings_added: {}, embeddings_cached: {} }}",
      temporal_ran, temporal_files, temporal_commits, historical_quality_ran, historical_quality_parse_units,
      historical_quality_raw_fact_rows, historical_quality_intervals_written, enrichment_ran, pagerank_scored,
      hotspot_scored, risk_scored, embedding_ran, embeddings_added, embeddings_cached);
  return out;
}

// Writes the outcome as one JSON object. The keys are part of the output that readers of the JSON
// depend on, so renaming one changes the format.
void write_json(json::Writer& writer, const IndexOutcome& o) {
  // Writes one key with an array of strings; an empty list still appears, as [], rather than being
  // left out.
  auto names = [&](std::string_view key, const std::vector<std::string>& list) {
    writer.key(key).begin_array();
    for (const auto& name : list) writer.string(name);
    writer.end_array();
  };
  // The object stays open when this chain ends, so that the two arrays can be written in the
  // middle. It is closed by end_object() in the last chain.
  writer.begin_object()
      .member("reused_existing", o.reused_existing)
      .member("files", o.files)
      .member("packages", o.packages)
      .member("symbols", o.symbols)
      .member("calls", o.calls)
      .member("impls", o.impls)
      .member("metrics_applied", o.metrics_applied)
      .member("lcom4_applied", o.lcom4_applied)
      .member("dropped", o.dropped);
  names("languages_indexed", o.languages_indexed);
  names("languages_skipped", o.languages_skipped);
  writer.member("temporal_ran", o.temporal_ran)
      .member("temporal_files", o.temporal_files)
      .member("temporal_commits", o.temporal_commits)
      .member("historical_quality_ran", o.historical_quality_ran)
      .member("historical_quality_parse_units", o.historical_quality_parse_units)
      .member("historical_quality_raw_fact_rows", o.historical_quality_raw_fact_rows)
      .member("historical_quality_intervals_written", o.historical_quality_intervals_written)
      .member("enrichment_ran", o.enrichment_ran)
      .member("pagerank_scored", o.pagerank_scored)
      .member("hotspot_scored", o.hotspot_scored)
      .member("risk_scored", o.risk_scored)
      .member("embedding_ran", o.embedding_ran)
      .member("embeddings_added", o.embeddings_added)
      .member("embeddings_cached", o.embeddings_cached)
      .end_object();
}

}  // namespace tavro::cli
