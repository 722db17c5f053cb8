#include "tavro/cli/commands/diff.hpp"
#include "tavro/cli/store_access.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "output.hpp"
#include "shown_paths.hpp"
#include "tavro/base/text.hpp"
#include "tavro/cli/support_log.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::commands::diff {
namespace {

namespace tq = ::tavro::query;
constexpr std::string_view kCommand = "diff review";

}  // namespace

Expected<std::string, CommandError> read_input(int fd) {
  // Read from the descriptor itself: a stream turns a failed read (a folder,
  // a descriptor open only for writing) into an ordinary end of input, and
  // the review would then answer for an empty diff.
  std::string text;
  std::string chunk(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(CommandError::io_from_errno());
    }
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  // `git diff` prints the bytes of a Latin-1 file as they are; they are
  // reviewed, not refused.
  if (!fs::is_valid_utf8(text)) text = fs::lossy_utf8(text);
  return text;
}

CommandError map_query_err(const tq::QueryError& error) {
  const std::string detail = sanitize_error(error.display());
  log_event(LogLevel::Warn, "tavro_cli::query", "query failed", {{"command", kCommand}, {"error", detail}});
  if (error.get<tq::QueryError::Storage>() != nullptr) {
    return CommandError::user("diff review failed while reading the index; run `tavro index .` and try again");
  }
  // A parse error quotes a line of the diff: it must not drive the terminal either.
  return CommandError::user(text::escape_controls(error.display()));
}

std::string review_text(const tq::diff::DiffReview& review) {
  std::string text = fmt::format("diff review: {} changed file(s) matched to index data\n", review.files.size());
  for (const tq::diff::DiffFileImpact& file : review.files) {
    if (!file.skipped.empty()) {
      text += fmt::format("  {} (skipped: {})\n", text::escape_controls(file.path), text::escape_controls(file.skipped));
    } else {
      text += fmt::format("  {} ({} symbol(s) touched)\n", text::escape_controls(file.path), file.touched_symbols.size());
    }
  }
  for (const tq::diff::DiffSymbolImpact& symbol : review.symbols) {
    // "combined=" shows the symbol's risk.
    text += fmt::format("    {} (combined={:.3f} complexity={} cognitive={} churn={} lines changed={})\n",
                        text::escape_controls(symbol.symbol.qname()), symbol.risk, symbol.cyclomatic, symbol.cognitive,
                        symbol.churn_changes_90d, symbol.changed_lines.size());
  }
  return text;
}

Expected<void, CommandError> run_review(const std::filesystem::path& db_path, std::int64_t project_id, Format format,
                                        std::string_view input, std::ostream& out, std::optional<store::Store> store) {
  const auto started = std::chrono::steady_clock::now();
  if (!store) {
    auto opened = open_store_waiting(db_path, store::Access::ReadOnly, store::EngineThreads::Configured);
    if (!opened) return unexpected(std::move(opened).error());
    store.emplace(std::move(*opened));
  }
  auto review = tq::diff_review(*store, input, {.project_id = project_id, .max_symbols = 0, .depth = 0});
  if (!review) return unexpected(map_query_err(review.error()));
  show_paths(*review, shown_paths(*store, project_id));
  if (format == Format::Json) return write_json_answer(out, kCommand, *review, started, review->truncated);
  return write_text(out, review_text(*review));
}

}  // namespace tavro::cli::commands::diff
