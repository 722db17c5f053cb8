/*
 * Colours source text by running a language's tree-sitter highlights query over its syntax tree.
 * Highlighter::highlight resolves the language name, takes the configuration from its own map or
 * the process-wide one behind a mutex, and does the parsing and matching through
 * platform::on_stack_of. run_highlights collects the captures, keeps one per byte range and
 * replays them as nested starts and ends into SpanWriter. There is no partial colouring: any
 * failure or exceeded budget gives one None span over the whole text.
 */
#include "tavro/highlight/highlight.hpp"

#include <algorithm>
#include <mutex>

#include "highlight_run.hpp"
#include "languages.hpp"
#include "query.hpp"
#include "tavro/base/platform.hpp"

namespace tavro::highlight {
namespace {

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = s.find('.', from);
    parts.push_back(s.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
    if (dot == std::string_view::npos) return parts;
    from = dot + 1;
  }
}

// Appends spans following the event contract: a span takes the innermost open
// highlight's kind and joins its predecessor when the kind matches.
struct SpanWriter {
  std::vector<HighlightSpan> out;
  std::vector<HighlightKind> open;

  void source(std::uint64_t s, std::uint64_t e) {
    const HighlightKind k = open.empty() ? HighlightKind::None : open.back();
    if (!out.empty() && out.back().kind == k && out.back().end == s) {
      out.back().end = e;
    } else if (s < e) {
      out.push_back({s, e, k});
    }
  }
  void start(std::size_t highlight) {
    // An index past CAPTURE_NAMES still pushes an entry, so that the matching end() pops this
    // highlight and not the one around it.
    open.push_back(highlight < CAPTURE_NAMES.size() ? capture_name_to_kind(CAPTURE_NAMES[highlight])
                                                    : HighlightKind::None);
  }
  void end() {
    if (!open.empty()) open.pop_back();
  }
};

std::vector<HighlightSpan> fallback(std::string_view text) { return {{0, text.size(), HighlightKind::None}}; }

}  // namespace

std::optional<std::uint8_t> recognised_highlight(std::string_view capture_name);

namespace {

// A configuration is built once per process and language: every highlighter
// (one per code block of a document) then starts with its query ready.
std::shared_ptr<const HighlightConfig> shared_config(std::string_view lang) {
  static std::mutex mutex;
  static std::map<std::string_view, std::shared_ptr<const HighlightConfig>> built;
  {
    std::lock_guard lock(mutex);
    if (auto it = built.find(lang); it != built.end()) return it->second;
  }
  // The query is fetched without holding the lock, so other languages are not held up meanwhile.
  // Two threads may both get here for one language; try_emplace then keeps the first configuration
  // and hands it to both. A failure is not stored in this map, so a later call asks again.
  auto query = shared_query("highlights:" + std::string(lang), grammar_for(lang), highlights_query_for(lang));
  if (!query) return nullptr;
  auto config = std::make_shared<HighlightConfig>();
  config->query = std::move(query);
  // Filled in capture index order, because run_highlights looks a capture up by its index in the
  // query.
  for (const std::string& name : config->query->capture_names) config->highlights.push_back(recognised_highlight(name));
  std::lock_guard lock(mutex);
  return built.try_emplace(lang, std::move(config)).first->second;
}

}  // namespace

std::optional<std::uint8_t> recognised_highlight(std::string_view capture_name) {
  const std::vector<std::string_view> parts = split_dots(capture_name);
  std::optional<std::uint8_t> best;
  std::size_t best_parts = 0;
  for (std::size_t i = 0; i < CAPTURE_NAMES.size(); ++i) {
    const std::vector<std::string_view> wanted = split_dots(CAPTURE_NAMES[i]);
    // The order of the parts is not compared. For the capture "function.method.static", a wanted
    // "function" matches with one part and a wanted "function.method" beats it with two.
    const bool all = std::all_of(wanted.begin(), wanted.end(), [&](std::string_view w) {
      return std::find(parts.begin(), parts.end(), w) != parts.end();
    });
    if (all && wanted.size() > best_parts) {
      best = static_cast<std::uint8_t>(i);
      best_parts = wanted.size();
    }
  }
  return best;
}

std::optional<std::vector<HighlightSpan>> run_highlights(const HighlightConfig& config, std::string_view text,
                                                         Clock::time_point deadline) {
  struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
  };
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), config.query->language)) return std::nullopt;
  const TreePtr tree = parse_bounded(parser.get(), text, deadline);
  if (!tree) return std::nullopt;

  struct Capture {
    std::uint32_t start, end;
    std::uint32_t pattern;
    std::uint32_t seq;
    std::uint8_t highlight;
  };
  std::vector<Capture> captures;
  const bool complete =
      for_each_match(*config.query, ts_tree_root_node(tree.get()), text, deadline, [&](const TSQueryMatch& m) {
        for (std::uint16_t i = 0; i < m.capture_count; ++i) {
          const std::optional<std::uint8_t> h = config.highlights[m.captures[i].index];
          if (!h) continue;
          const TSNode n = m.captures[i].node;
          captures.push_back({ts_node_start_byte(n), ts_node_end_byte(n), m.pattern_index,
                              static_cast<std::uint32_t>(captures.size()), *h});
        }
      });
  if (!complete) return std::nullopt;

  // Outer nodes first; for one node the last matching pattern wins, which is
  // what the published queries assume (general rules first, special cases later).
  std::sort(captures.begin(), captures.end(), [](const Capture& a, const Capture& b) {
    // Of ranges that start together the longer comes first, so that a parent is opened before its
    // child. The sequence number settles the last ties, as std::sort does not keep equal elements
    // in order.
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    if (a.pattern != b.pattern) return a.pattern < b.pattern;
    return a.seq < b.seq;
  });
  std::vector<Capture> winners;
  for (const Capture& c : captures) {
    // Equal ranges are neighbours after the sort, so overwriting leaves the highest pattern index:
    // of patterns 3 and 9 on bytes 4 to 8, the capture of 9 stays.
    if (!winners.empty() && winners.back().start == c.start && winners.back().end == c.end) winners.back() = c;
    else winners.push_back(c);
  }

  SpanWriter w;
  std::vector<std::uint32_t> ends;  // of the open highlights, innermost last
  std::uint64_t pos = 0;
  auto close_until = [&](std::uint64_t limit) {
    while (!ends.empty() && ends.back() <= limit) {
      w.source(pos, std::max<std::uint64_t>(pos, ends.back()));
      pos = std::max<std::uint64_t>(pos, ends.back());
      w.end();
      ends.pop_back();
    }
  };
  // With an outer capture over bytes 0 to 10 and an inner one of another kind over 3 to 5, the
  // spans come out as 0 to 3 outer, 3 to 5 inner and 5 to 10 outer again.
  for (Capture c : winners) {
    close_until(c.start);
    // Captures that straddle an open one are cut at its end to keep nesting.
    if (!ends.empty() && c.end > ends.back()) c.end = ends.back();
    if (c.start >= c.end || c.end > text.size()) continue;
    w.source(pos, c.start);
    pos = c.start;
    w.start(c.highlight);
    ends.push_back(c.end);
  }
  // Capture ends are 32-bit, so this limit closes whatever is still open; the text after the last
  // capture is then written with kind None.
  close_until(UINT32_MAX);
  w.source(pos, text.size());
  return std::move(w.out);
}

std::vector<HighlightSpan> Highlighter::highlight(std::string_view language, std::string_view text) {
  // The clock starts before the configuration is looked up, so building a query for the first time
  // uses up part of the same budget.
  const Clock::time_point deadline = Clock::now() + kCallBudget;
  const std::optional<std::string_view> lang = canonical_lang(language);
  if (!lang) return fallback(text);
  auto it = configs.find(*lang);
  if (it == configs.end()) {
    auto config = shared_config(*lang);
    if (!config) return fallback(text);
    it = configs.emplace(*lang, std::move(config)).first;
  }
  if (nested_too_deep(text)) return fallback(text);
  std::optional<std::vector<HighlightSpan>> spans;
  platform::on_stack_of(kParserStackBytes, [&] { spans = run_highlights(*it->second, text, deadline); });
  return spans ? std::move(*spans) : fallback(text);
}

}  // namespace tavro::highlight
