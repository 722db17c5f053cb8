// Verbose progress lines, status texts and the small services of the index
// phases: the git progress throttle and the environment knobs.
#include <unicode/unistr.h>

#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "tavro/base/platform.hpp"
#include "tavro/cli/index_command.hpp"
#include "tavro/fs/text.hpp"
#include "index/git.hpp"
#include "tavro/base/saturate.hpp"

namespace tavro::cli {
namespace {

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += names[i];
  }
  return out;
}

// Upper-cases the first code point and leaves the rest as it is, so "typeScript" becomes
// "TypeScript". The work goes through UTF-16 because a byte-wise toupper would damage a multi-byte
// first letter.
std::string capitalize_first(std::string_view word) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())));
  // An empty word has no first code point to measure, so it goes back unchanged.
  if (unicode.isEmpty()) {
    return std::string(word);
  }
  // The length is 1 or 2 UTF-16 units. Taking it from the code point keeps a surrogate pair whole
  // when the head is split off.
  const std::int32_t first_len = U16_LENGTH(unicode.char32At(0));
  icu::UnicodeString head(unicode, 0, first_len);
  head.toUpper();
  head.append(unicode, first_len, unicode.length() - first_len);
  std::string out;
  head.toUTF8String(out);
  return out;
}

// Kinds without a label of their own are shown under their raw name.
std::string embed_kind_label(std::string_view kind) {
  if (kind == "doc") return "doc comments";
  if (kind == "sig") return "function signatures";
  return std::string(kind);
}

// An unsigned decimal with one optional leading '+', digits only, no overflow.
template <class U>
std::optional<U> parse_unsigned(std::string_view text) {
  // Just one sign is dropped: "+7" gives 7, "++7" fails on the second plus, and a lone "+" is left
  // empty and rejected below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  U value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const U digit = static_cast<U>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With a
    // maximum of 255 and value 25, digit 5 gives a bound of 25 and passes as 255, while digit 6
    // gives a bound of 24 and is refused.
    if (value > (std::numeric_limits<U>::max() - digit) / 10) return std::nullopt;
    value = static_cast<U>(value * 10 + digit);
  }
  return value;
}

}  // namespace

std::string label_parse(std::string_view language, std::uint32_t done, std::uint32_t total) {
  return fmt::format("Reading {} of {} {} files", done, total, capitalize_first(language));
}

std::string label_enrich(std::uint32_t done, std::uint32_t total) {
  return fmt::format("Processing {} of {} functions", done, total);
}

std::string label_git(std::uint32_t done, std::uint32_t total) {
  return fmt::format("Reading {} of {} git commits", done, total);
}

// Turns an event into its verbose text, without a trailing newline. nullopt means the event prints
// nothing, which is how print_event drops it.
std::optional<std::string> event_text(const IndexEvent& event) {
  using E = IndexEvent;
  // std::visit needs a matching overload for each alternative of the event, so a new event type
  // has to be given a text or an explicit nullopt here.
  struct Visitor {
    std::optional<std::string> operator()(const E::Step& e) const {
      return fmt::format("[{}/{}] {}", e.index, e.total, e.label);
    }
    std::optional<std::string> operator()(const E::Languages& e) const {
      std::string text = e.indexed.empty() ? std::string("      (native indexer unavailable)")
                                           : "      languages: " + join(e.indexed);
      if (!e.skipped.empty()) {
        text += "\n      skipped (native indexer not found): " + join(e.skipped);
      }
      return text;
    }
    std::optional<std::string> operator()(const E::Totals& e) const {
      if (e.commits == 0) return fmt::format("      {} files", e.files);
      return fmt::format("      {} files, {} commits", e.files, e.commits);
    }
    std::optional<std::string> operator()(const E::LanguageStarted& e) const {
      return fmt::format("      Reading {} files", e.language);
    }
    std::optional<std::string> operator()(const E::LanguageFinished& e) const {
      // Milliseconds are shown as seconds with one decimal, so 1234 prints as 1.2s.
      return fmt::format("        {} pkg, {} sym, {} call ({:.1f}s)", e.packages, e.symbols, e.calls,
                         static_cast<double>(e.elapsed_ms) / 1000.0);
    }
    std::optional<std::string> operator()(const E::ParseProgress&) const { return std::nullopt; }
    std::optional<std::string> operator()(const E::GitProgress& e) const {
      // Prints one line, when the count reaches the total. The zero test is needed because 0 of 0
      // also compares equal and would report work that never happened.
      if (e.done != e.total || e.total == 0) return std::nullopt;
      return fmt::format("      Read {} git commit(s)", e.done);
    }
    std::optional<std::string> operator()(const E::GitSummary& e) const {
      return fmt::format("      {} commit(s), {} file(s) with churn signal", e.commits, e.files);
    }
    std::optional<std::string> operator()(const E::HistorySummary& e) const {
      return fmt::format("      historical quality: {} parse unit(s), {} raw fact row(s), {} interval(s)",
                         e.parse_units, e.raw_fact_rows, e.intervals);
    }
    std::optional<std::string> operator()(const E::HistoryProgress& e) const {
      if (e.done != e.total || e.total == 0) return std::nullopt;
      return fmt::format("      Processed {} historical snapshot(s)", e.done);
    }
    std::optional<std::string> operator()(const E::Notice& e) const { return "      " + e.text; }
    std::optional<std::string> operator()(const E::FunctionCount& e) const {
      return fmt::format("      {} functions", e.functions);
    }
    std::optional<std::string> operator()(const E::EnrichProgress& e) const {
      if (e.done != e.total || e.total == 0) return std::nullopt;
      return fmt::format("      Processed {} functions", e.done);
    }
    std::optional<std::string> operator()(const E::Scored& e) const {
      return fmt::format("      Scored {} function(s)", e.pagerank_scored);
    }
    // Unlike the git, history and enrich progress events, this one prints a line for intermediate
    // counts too.
    std::optional<std::string> operator()(const E::EmbedProgress& e) const {
      return fmt::format("      Processing {} of {} {}", e.done, e.total, embed_kind_label(e.kind));
    }
    std::optional<std::string> operator()(const E::EmbedCounts& e) const {
      return fmt::format("      {} new, {} cached", e.added, e.cached);
    }
    std::optional<std::string> operator()(const E::EmbedNotice& e) const { return "      " + e.text; }
    std::optional<std::string> operator()(const E::Phase&) const { return std::nullopt; }
    std::optional<std::string> operator()(const E::Plan&) const { return std::nullopt; }
    std::optional<std::string> operator()(const E::Status&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, event.value);
}

// The newline is added first so that the line goes out in a single write. The stream lock is held
// across write and flush, which keeps lines from different threads from mixing.
void print_event(IndexEvent event) {
  std::optional<std::string> text = event_text(event);
  if (!text) return;
  text->push_back('\n');
  flockfile(stderr);
  std::fwrite(text->data(), 1, text->size(), stderr);
  std::fflush(stderr);
  funlockfile(stderr);
}

Throttle Throttle::make() {
  Throttle throttle;
  const auto now = std::chrono::steady_clock::now();
  // Backdating the last pass by 60 seconds lets the first allow() through as long as min_interval
  // is no longer than that.
  const auto back = std::chrono::seconds(60);
  // The first call after creation passes on time; steady_clock may start near
  // its epoch, where the subtraction would not be meaningful.
  throttle.last = now.time_since_epoch() >= back ? now - back : now;
  return throttle;
}

// Lets a call through once enough calls have come in or enough time has passed, whichever is
// first. Refused calls count as well, so a fast loop still reports regularly.
bool Throttle::allow() {
  sat::increment(count);
  const auto now = std::chrono::steady_clock::now();
  // If every were 10, nine quick calls would be refused and the tenth would pass even with
  // min_interval not yet over.
  if (count < every && now - last < min_interval) {
    return false;
  }
  // Both limits restart together, so a pass granted on time also clears the call count.
  count = 0;
  last = now;
  return true;
}

// Builds a callback that maps history progress onto the slice of the overall bar from base to base
// + span. The callback keeps a reference to on_event, so the caller must keep that object alive
// for as long as the callback may run.
std::function<void(std::uint32_t, std::uint32_t)> history_progress_callback(const EventCallback& on_event,
                                                                            float base, float span) {
  // Shared ownership makes copies of the returned std::function use one throttle; a throttle
  // captured by value would be counted separately in each copy.
  auto throttle = std::make_shared<Throttle>(Throttle::make());
  return [throttle, &on_event, base, span](std::uint32_t done, std::uint32_t total) {
    // The start and the end are reported without asking the throttle, so a finished run is not
    // left showing an earlier count.
    if (done != 0 && done != total && !throttle->allow()) {
      return;
    }
    on_event(IndexEvent::GitProgress{done, total});
    // A zero total gives ratio 0 rather than a division by zero, and a done count above the total
    // is capped at 1. With base 0.2, span 0.3 and 50 of 100 done, the fraction is 0.35.
    float ratio = total == 0 ? 0.0F : std::min(static_cast<float>(done) / static_cast<float>(total), 1.0F);
    float fraction = std::clamp(base + span * ratio, 0.0F, 1.0F);
    on_event(IndexEvent::Status{fraction, label_git(done, total)});
  };
}

// nullopt stands for no limit given: the variable is unset, not UTF-8, blank, "all" or "full" in
// either case, or not a plain number. "0" does parse and returns a limit of zero.
std::optional<std::size_t> inline_history_commit_limit() {
  const platform::EnvValue env = platform::env("TAVRO_INLINE_HISTORY_COMMITS");
  if (!env.set || !fs::is_valid_utf8(env.value)) return std::nullopt;
  const std::string value = git::trim(env.value);
  if (value.empty()) return std::nullopt;
  std::string lower = value;
  // The cast to unsigned char is required because std::tolower is undefined for negative char
  // values, which UTF-8 bytes can be.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "all" || lower == "full") return std::nullopt;
  return parse_unsigned<std::size_t>(value);
}

std::size_t index_batch_files() {
  const platform::EnvValue env = platform::env("TAVRO_INDEX_BATCH_FILES");
  if (!env.set) return 32;
  const std::optional<std::size_t> value = parse_unsigned<std::size_t>(env.value);
  // Unparsable text and 0 both fall back to 32, so callers never get a batch size of zero.
  return value && *value != 0 ? *value : 32;
}

}  // namespace tavro::cli
