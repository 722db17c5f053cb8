/*
 * Runs the history commands, which share one pattern: take the start time, get the data, fill a
 * plain data struct, build the text and let answer() choose between JSON and text. Sync and
 * materialize open the store for writing; symbol and as-of only read the stored snapshots, and log
 * asks git directly without a store. Failures from the temporal calls pass through
 * map_temporal_err, which logs the detail and gives the user a message.
 */
#include "tavro/cli/commands/history.hpp"
#include "tavro/cli/store_access.hpp"
#include "tavro/base/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "output.hpp"
#include "tavro/cli/commands/qname.hpp"
#include "tavro/cli/support_log.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/temporal/git_command.hpp"
#include "tavro/temporal/materialize.hpp"
#include "tavro/temporal/signals.hpp"

namespace tavro::cli::history {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kSymbolHistoryLimit = 200;

// Counts bytes, which suits the hash texts it shortens; a text shorter than n comes back whole.
std::string prefix(const std::string& text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

// The history reads share the store with other readers; sync and
// materialize write, and wait for other processes like every reader does.
Expected<store::Store, CommandError> open_store(const std::filesystem::path& path,
                                                store::Access access = store::Access::ReadOnly) {
  return open_store_waiting(path, access);
}

// The full id of a commit or ref as git resolves it. The typed text comes
// after --end-of-options, so it is always read as a revision.
Expected<std::string, CommandError> resolve_sha(const std::filesystem::path& repo, const std::string& typed) {
  // With --verify git accepts exactly one revision and fails otherwise, so the output is a single
  // id and not a list.
  auto output = temporal::git_command::run(
      {"-C", repo.string(), "rev-parse", "--verify", "--end-of-options", typed});
  // Two failures are told apart: here the run itself gave an error and no exit status, while below
  // git ran and failed, and its own stderr explains why.
  if (!output) return unexpected(CommandError::user("git rev-parse: " + output.error().text));
  if (!output->success()) {
    return unexpected(CommandError::user("git rev-parse " + fs::lossy_utf8(typed) + " failed: " +
                                         temporal::git_command::trim(fs::lossy_utf8(output->err))));
  }
  // git ends the id with a newline, which has to go before the id is used as a lookup key in
  // run_as_of.
  return temporal::git_command::trim(fs::lossy_utf8(output->out));
}

// A name the current index no longer has is looked up as typed, so the
// history of a removed symbol can still be asked for.
Expected<std::string, CommandError> resolve_history_qname(store::Store& store, std::int64_t project_id,
                                                          const std::string& typed) {
  auto resolved = commands::qname::resolve_symbol_qname(store, project_id, typed);
  if (resolved) return std::move(*resolved);
  const auto* user = resolved.error().get<CommandError::User>();
  // The fallback hangs on the wording of the resolver's message: if that prefix changes there,
  // asking for a removed symbol ends in an error. Other user errors and store failures are passed
  // on unchanged.
  if (user != nullptr && user->message.starts_with("symbol not found:")) return fs::lossy_utf8(typed);
  return unexpected(std::move(resolved).error());
}

// Entries carry no symbol name; it stands once in the object around them.
void write_entry(json::Writer& writer, const SymbolHistoryEntry& e) {
  writer.begin_object();
  writer.member("commit_sha", e.commit_sha);
  writer.member("commit_ord", e.commit_ord);
  writer.member("cyclomatic", e.cyclomatic);
  writer.member("cognitive", e.cognitive);
  writer.key("halstead_volume").f64(e.halstead_volume);
  writer.member("loc_physical", e.loc_physical);
  writer.key("side_effect_score").f64(e.side_effect_score);
  writer.member("body_hash", e.body_hash);
  writer.end_object();
}

// The caller builds the text even when JSON is wanted. The start time is used only in the JSON
// answer.
template <class T>
Expected<void, CommandError> answer(bool json, std::string_view command, const T& data, Clock::time_point started,
                                    const std::string& text, std::ostream& out) {
  if (json) return write_json_answer(out, command, data, started);
  return write_text(out, text);
}

}  // namespace

void write_json(json::Writer& writer, const SyncData& data) {
  writer.begin_object();
  writer.member("commits_scanned", data.commits_scanned);
  writer.member("files_with_signal", data.files_with_signal);
  writer.member("window_days", data.window_days);
  writer.end_object();
}

void write_json(json::Writer& writer, const MaterializeData& data) {
  writer.begin_object();
  writer.member("commits_processed", data.commits_processed);
  writer.member("files_changed", data.files_changed);
  writer.member("file_intervals_opened", data.file_intervals_opened);
  writer.member("file_intervals_closed", data.file_intervals_closed);
  writer.member("symbol_intervals_opened", data.symbol_intervals_opened);
  writer.member("symbol_intervals_closed", data.symbol_intervals_closed);
  writer.end_object();
}

void write_json(json::Writer& writer, const LogData& data) {
  writer.begin_object();
  writer.member("path", data.path);
  writer.key("commits").begin_array();
  for (const LogEntry& e : data.commits) {
    writer.begin_object();
    writer.member("sha", e.sha);
    writer.member("author", e.author);
    writer.member("committed_at", e.committed_at);
    writer.member("subject", e.subject);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
}

void write_json(json::Writer& writer, const SymbolHistoryData& data) {
  writer.begin_object();
  writer.member("qname", data.qname);
  writer.key("history").begin_array();
  for (const SymbolHistoryEntry& e : data.history) write_entry(writer, e);
  writer.end_array();
  writer.end_object();
}

// A missing snapshot is written as null, so a JSON reader can tell "nothing recorded" from a
// failed command.
void write_json(json::Writer& writer, const std::optional<AsOfData>& data) {
  if (!data) {
    writer.null();
    return;
  }
  writer.begin_object();
  writer.member("sha", data->sha);
  writer.member("qname", data->qname);
  writer.member("cyclomatic", data->cyclomatic);
  writer.member("cognitive", data->cognitive);
  writer.key("halstead_volume").f64(data->halstead_volume);
  writer.member("loc_physical", data->loc_physical);
  writer.key("side_effect_score").f64(data->side_effect_score);
  writer.member("body_hash", data->body_hash);
  writer.end_object();
}

// Reads the lines run_log asks git for: id, author, time and subject, separated by tabs. A line
// that does not fit is skipped and the rest are still read, so the result can hold fewer entries
// than the text has lines.
std::vector<LogEntry> parse_log_output(std::string_view text) {
  std::vector<LogEntry> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline. Adding 1 to npos would wrap to 0, remove nothing and loop
    // forever, so that case takes the whole rest.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::string_view fields[4];
    std::size_t count = 0;
    // Splits at the first three tabs only, so a subject keeps its own tabs: "id, Ann, 5, fix, it"
    // joined by tabs gives the subject "fix", tab, "it".
    while (count < 3) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      fields[count++] = line.substr(0, tab);
      line.remove_prefix(tab + 1);
    }
    // Whatever is left is the last field. Two tabs in the line make count 3, which means no
    // subject; fewer tabs leave no time field, and the line is dropped.
    fields[count++] = line;
    if (count < 3) continue;
    std::string_view time = fields[2];
    // "+5" is read as 5 and "-5" as -5, while "+-5" and a lone "+" are skipped.
    const bool plus = !time.empty() && time.front() == '+';
    if (plus) time.remove_prefix(1);
    // from_chars takes a leading "-" but no "+", and no sign after "+".
    if (time.empty() || (plus && (time.front() < '0' || time.front() > '9'))) continue;
    std::int64_t committed_at = 0;
    auto [ptr, ec] = std::from_chars(time.data(), time.data() + time.size(), committed_at);
    // The whole field must be a number: "12x" stops early and is skipped, as is a value too large
    // for 64 bits.
    if (ec != std::errc() || ptr != time.data() + time.size()) continue;
    entries.push_back(LogEntry{std::string(fields[0]), std::string(fields[1]), committed_at,
                               count == 4 ? std::string(fields[3]) : std::string()});
  }
  return entries;
}

// Each kind of failure becomes a user error, because a user error's message is shown as it is.
// Only git's own text is passed on; the other kinds get a fixed sentence, and the last return
// takes whatever the checks before it did not match.
CommandError map_temporal_err(std::string_view command, const temporal::TemporalError& error) {
  // Logged before the kind is examined, so the cause is recorded even where the user sees only a
  // general sentence.
  log_event(LogLevel::Warn, "tavro_cli::query", "history query failed",
            {{"command", command}, {"error", sanitize_error(error.display())}});
  if (const auto* git = error.get<temporal::TemporalError::Git>()) {
    return CommandError::user("git history unavailable: " + git->text);
  }
  if (error.is<temporal::TemporalError::Io>()) {
    return CommandError::user("history query failed while reading project files");
  }
  if (error.is<temporal::TemporalError::Cancelled>()) return CommandError::user("history query cancelled");
  return CommandError::user("history query failed while reading the index; run `tavro index .` and try again");
}

Expected<void, CommandError> run_sync(const SyncOpts& opts, std::ostream& out) {
  // The clock starts before the store is opened, so a wait for another process is part of the
  // reported time.
  const Clock::time_point started = Clock::now();
  auto store = open_store(opts.data_path, store::Access::ReadWrite);
  if (!store) return unexpected(std::move(store).error());
  auto counts = temporal::populate_git_signals(*store, opts.project_id, opts.repo);
  if (!counts) return unexpected(map_temporal_err("history sync", counts.error()));
  // The values are matched to the fields by position, so this list must follow the order in which
  // SyncData declares them.
  const SyncData data{counts->commits_scanned, counts->files_with_signal, counts->window_days};
  return answer(opts.json, "history sync", data, started,
                fmt::format("history sync: {} commit(s) scanned, {} file(s) signaled (window={}d)\n",
                            data.commits_scanned, data.files_with_signal, data.window_days),
                out);
}

Expected<void, CommandError> run_materialize(const SyncOpts& opts, std::ostream& out) {
  const Clock::time_point started = Clock::now();
  // Write access is needed because materialize stores the intervals that the symbol and as-of
  // commands read later.
  auto store = open_store(opts.data_path, store::Access::ReadWrite);
  if (!store) return unexpected(std::move(store).error());
  auto stats = temporal::materialize(*store, opts.project_id, opts.repo);
  if (!stats) return unexpected(map_temporal_err("history materialize", stats.error()));
  // Also filled by position: swapping two counters of the same type would compile and report them
  // under each other's names.
  const MaterializeData data{stats->commits_processed,       stats->files_changed,
                             stats->file_intervals_opened,   stats->file_intervals_closed,
                             stats->symbol_intervals_opened, stats->symbol_intervals_closed};
  return answer(opts.json, "history materialize", data, started,
                fmt::format("history materialize: {} commit(s) processed, {} file(s) changed\n"
                            "  file intervals:   opened={} closed={}\n"
                            "  symbol intervals: opened={} closed={}\n",
                            data.commits_processed, data.files_changed, data.file_intervals_opened,
                            data.file_intervals_closed, data.symbol_intervals_opened, data.symbol_intervals_closed),
                out);
}

Expected<void, CommandError> run_log(const LogOpts& opts, std::ostream& out) {
  const Clock::time_point started = Clock::now();
  // %x09 is a tab, the separator parse_log_output splits at, so the format and the parser must
  // change together. The "--" makes git take what follows as a path even if it looks like an
  // option or a branch. Because of -C, a relative path is read from the repository folder.
  auto output = temporal::git_command::run(
      {"-C", opts.repo.string(), "log", "--pretty=format:%H%x09%an%x09%ct%x09%s", "--", opts.path});
  if (!output) return unexpected(CommandError::user("git log: " + output.error().text));
  if (!output->success()) {
    return unexpected(
        CommandError::user("git log failed: " + temporal::git_command::trim(fs::lossy_utf8(output->err))));
  }
  // The bytes are made valid UTF-8 before parsing, so an author or subject in another encoding
  // still gives an entry that can be written as JSON.
  LogData data{fs::lossy_utf8(opts.path), parse_log_output(fs::lossy_utf8(output->out))};
  std::string text = "history log: " + data.path + "\n";
  for (const LogEntry& e : data.commits) text += "  " + prefix(e.sha, 12) + "  " + e.author + " \u2014 " + e.subject + "\n";
  // git succeeds with empty output for a path it has no commits for, so this is an ordinary answer
  // and not an error; the JSON form has an empty list.
  if (data.commits.empty()) text += "  (no commits touched this path)\n";
  return answer(opts.json, "history log", data, started, text, out);
}

Expected<void, CommandError> run_symbol(const SymbolOpts& opts, std::ostream& out) {
  const Clock::time_point started = Clock::now();
  auto store = open_store(opts.data_path);
  if (!store) return unexpected(std::move(store).error());
  // From here on the resolved name is used for the lookup and the heading, not the text as typed.
  auto name = resolve_history_qname(*store, opts.project_id, opts.qname);
  if (!name) return unexpected(std::move(name).error());
  auto snapshots = temporal::history_for_symbol(*store, opts.project_id, *name, kSymbolHistoryLimit);
  if (!snapshots) return unexpected(map_temporal_err("history symbol", snapshots.error()));
  SymbolHistoryData data{*name, {}};
  data.history.reserve(snapshots->size());
  // The loop takes a mutable reference so that the two hash strings can be moved out; the
  // snapshots are not used afterwards.
  for (temporal::SymbolSnapshot& s : *snapshots) {
    data.history.push_back(SymbolHistoryEntry{std::move(s.commit_sha), s.commit_ord, s.cyclomatic, s.cognitive,
                                              s.halstead_volume, s.loc_physical, s.side_effect_score,
                                              std::move(s.body_hash)});
  }
  std::string text = "history symbol: " + text::escape_controls(data.qname) + "\n";
  // An unknown name also ends up here, because resolve_history_qname lets it through as typed. The
  // command still succeeds.
  if (data.history.empty()) {
    text += "  (no temporal intervals found \u2014 run `tavro history materialize`?)\n";
  } else {
    // The widths repeat those of the row format below; change both together or the columns no
    // longer line up.
    text += fmt::format("  {:<12}  {:<10}  {:>10}  {:>9}  {:>7}  {:>5}  {:>6}\n", "commit", "ord", "complexity",
                        "cognitive", "size", "loc", "side_effects");
    for (const SymbolHistoryEntry& e : data.history) {
      text += fmt::format("  {:<12}  {:<10}  {:>10}  {:>9}  {:>7.1f}  {:>5}  {:>6.2f}\n", prefix(e.commit_sha, 12),
                          e.commit_ord, e.cyclomatic, e.cognitive, e.halstead_volume, e.loc_physical,
                          e.side_effect_score);
    }
  }
  return answer(opts.json, "history symbol", data, started, text, out);
}

Expected<void, CommandError> run_as_of(const AsOfOpts& opts, std::ostream& out) {
  const Clock::time_point started = Clock::now();
  auto store = open_store(opts.data_path);
  if (!store) return unexpected(std::move(store).error());
  // The typed revision, such as HEAD~1, has to become a full id first, since the snapshot lookup
  // is given a commit id and does not go through git here.
  auto sha = resolve_sha(opts.repo, opts.sha);
  if (!sha) return unexpected(std::move(sha).error());
  auto name = resolve_history_qname(*store, opts.project_id, opts.qname);
  if (!name) return unexpected(std::move(name).error());
  auto snapshot = temporal::metrics_at_commit(*store, opts.project_id, *name, *sha);
  // The result has two layers: an error means the lookup failed, while a successful but empty
  // value means that no snapshot covers this commit.
  if (!snapshot) return unexpected(map_temporal_err("history as-of", snapshot.error()));
  std::optional<AsOfData> data;
  std::string text;
  if (*snapshot) {
    const temporal::SymbolSnapshot& s = **snapshot;
    // The id shown is the commit that was asked for, not the snapshot's own commit_sha. The name
    // comes from the snapshot.
    data = AsOfData{*sha, s.qname, s.cyclomatic, s.cognitive, s.halstead_volume, s.loc_physical,
                    s.side_effect_score, s.body_hash};
    text = fmt::format(
        "history as-of: {} @ {}\n  complexity   {}\n  cognitive    {}\n  size         {:.2f}\n  lines        {}\n"
        "  side_effects       {:.3f}\n  body hash    {}\n",
        text::escape_controls(s.qname), *sha, s.cyclomatic, s.cognitive, s.halstead_volume, s.loc_physical, s.side_effect_score,
        prefix(s.body_hash, 16));
  } else {
    // The data stays empty on this path, so the JSON answer is null and the command still
    // succeeds.
    text = "history as-of: no snapshot for " + text::escape_controls(*name) + " at " + *sha +
           " (try `tavro history materialize` first)\n";
  }
  return answer(opts.json, "history as-of", data, started, text, out);
}

}  // namespace tavro::cli::history
