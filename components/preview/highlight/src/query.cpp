/*
 * Compiles tree-sitter queries together with their text predicates and runs them over a parsed
 * text under a deadline. compile_query turns the predicate steps into Predicate records stored by
 * pattern index; for_each_match looks them up by the match's pattern index and delivers a match
 * when holds agrees with all of them. shared_query keeps successful compiles in a process-wide map
 * behind a mutex. nested_too_deep scans the raw text and is a separate step: parse_bounded does
 * not call it. Deadlines are absolute times, so one value handed to both parsing and matching
 * makes them share a budget.
 */
#include "query.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <span>

namespace tavro::highlight {
namespace {

std::string_view string_value(const TSQuery* q, std::uint32_t id) {
  std::uint32_t len = 0;
  const char* s = ts_query_string_value_for_id(q, id, &len);
  return {s, len};
}

// Reads one pattern's predicate steps; false when a regex does not compile.
bool read_predicates(CompiledQuery& cq, std::uint32_t pattern) {
  // Counts steps, not predicates: a pattern's predicates lie end to end, each closed by a Done
  // step. For (#eq? @x "abc") the steps are the name, the capture, the string and Done, so from i
  // = 0 end becomes 3 and args holds the two steps after the name.
  std::uint32_t count = 0;
  const TSQueryPredicateStep* steps = ts_query_predicates_for_pattern(cq.query, pattern, &count);
  std::uint32_t i = 0;
  while (i < count) {
    std::uint32_t end = i;
    while (end < count && steps[end].type != TSQueryPredicateStepTypeDone) ++end;
    const std::span<const TSQueryPredicateStep> args(steps + i + 1, end > i ? end - i - 1 : 0);
    const std::string name(string_value(cq.query, steps[i].value_id));
    // Moves on before the checks below, so that each continue lands on the next predicate.
    i = end + 1;
    if (name.ends_with('!')) continue;  // directives change no match
    if (name == "is-not?" || name == "is?") {
      // Only "local" is ever asked about, and with no locals query nothing is
      // a local: the negative form holds, the positive one is never used.
      if (name == "is?") cq.unknown_predicates.push_back(name);
      continue;
    }
    Predicate p;
    if (name == "eq?" || name == "not-eq?") p.op = name == "eq?" ? Predicate::Op::Eq : Predicate::Op::NotEq;
    else if (name == "match?" || name == "not-match?")
      p.op = name == "match?" ? Predicate::Op::Match : Predicate::Op::NotMatch;
    else if (name == "any-of?" || name == "not-any-of?")
      p.op = name == "any-of?" ? Predicate::Op::AnyOf : Predicate::Op::NotAnyOf;
    else {
      cq.unknown_predicates.push_back(name);
      continue;
    }
    // The tested capture must come first; anything else there fails the whole query.
    if (args.empty() || args[0].type != TSQueryPredicateStepTypeCapture) return false;
    p.capture = args[0].value_id;
    for (const TSQueryPredicateStep& a : args.subspan(1)) {
      if (a.type == TSQueryPredicateStepTypeCapture && (p.op == Predicate::Op::Eq || p.op == Predicate::Op::NotEq))
        p.other_capture = a.value_id;
      else if (a.type == TSQueryPredicateStepTypeString)
        p.strings.emplace_back(string_value(cq.query, a.value_id));
    }
    if (p.op == Predicate::Op::Match || p.op == Predicate::Op::NotMatch) {
      if (p.strings.size() != 1) return false;
      RE2::Options options;
      // RE2 logs bad patterns by default; here the false return is the report.
      options.set_log_errors(false);
      auto re = std::make_shared<const RE2>(p.strings[0], options);
      if (!re->ok()) return false;
      p.regex = std::move(re);
    }
    // holds reads strings[0] without a check when no other capture is set, so exactly one string
    // is required here.
    if ((p.op == Predicate::Op::Eq || p.op == Predicate::Op::NotEq) && !p.other_capture && p.strings.size() != 1)
      return false;
    cq.predicates[pattern].push_back(std::move(p));
  }
  return true;
}

// Returns a view into `text`, which must outlive it. Offsets that do not fit the text give an
// empty view, where substr would throw on a start past the end.
std::string_view node_text(TSNode n, std::string_view text) {
  const std::uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
  if (s > e || e > text.size()) return {};
  return text.substr(s, e - s);
}

// A quantified capture can occur several times in one match, and each occurrence has to pass. When
// the capture is absent from the match, the loop tests nothing and the predicate holds.
bool holds(const Predicate& p, const TSQueryMatch& m, std::string_view text) {
  for (std::uint16_t i = 0; i < m.capture_count; ++i) {
    if (m.captures[i].index != p.capture) continue;
    const std::string_view t = node_text(m.captures[i].node, text);
    bool ok = true;
    switch (p.op) {
      case Predicate::Op::Eq:
      case Predicate::Op::NotEq: {
        bool equal;
        if (p.other_capture) {
          // Starts true, so a missing other capture counts as equal: eq? then holds and not-eq?
          // fails. With several nodes, all must have the text t.
          equal = true;
          for (std::uint16_t j = 0; j < m.capture_count; ++j)
            if (m.captures[j].index == *p.other_capture) equal = equal && node_text(m.captures[j].node, text) == t;
        } else {
          equal = t == p.strings[0];
        }
        // One comparison serves both forms: for not-eq? the right side is false, so "abd" against
        // "abc" gives false == false and passes.
        ok = equal == (p.op == Predicate::Op::Eq);
        break;
      }
      case Predicate::Op::Match:
      case Predicate::Op::NotMatch:
        // PartialMatch searches anywhere in the text; a pattern that must cover the whole name
        // needs its own ^ and $.
        ok = RE2::PartialMatch(t, *p.regex) == (p.op == Predicate::Op::Match);
        break;
      case Predicate::Op::AnyOf:
      case Predicate::Op::NotAnyOf: {
        bool any = false;
        for (const std::string& s : p.strings) any = any || s == t;
        ok = any == (p.op == Predicate::Op::AnyOf);
        break;
      }
    }
    if (!ok) return false;
  }
  return true;
}

struct DeadlinePayload {
  Clock::time_point deadline;
  bool expired = false;
};

bool past_deadline(DeadlinePayload& d) {
  // The flag latches, so once a callback has cancelled the work, the check made afterwards gives
  // the same answer.
  if (!d.expired && Clock::now() >= d.deadline) d.expired = true;
  return d.expired;
}

}  // namespace

CompiledQuery::~CompiledQuery() {
  if (query) ts_query_delete(query);
}

std::shared_ptr<const CompiledQuery> compile_query(const TSLanguage* language, std::string_view text) {
  // tree-sitter takes the length as 32 bits, so a longer text would be cut short by the cast
  // below.
  if (!language || text.empty() || text.size() > UINT32_MAX) return nullptr;
  auto cq = std::make_shared<CompiledQuery>();
  std::uint32_t error_offset = 0;
  TSQueryError error = TSQueryErrorNone;
  cq->query = ts_query_new(language, text.data(), static_cast<std::uint32_t>(text.size()), &error_offset, &error);
  if (!cq->query) return nullptr;
  cq->language = language;
  const std::uint32_t captures = ts_query_capture_count(cq->query);
  for (std::uint32_t i = 0; i < captures; ++i) {
    std::uint32_t len = 0;
    const char* name = ts_query_capture_name_for_id(cq->query, i, &len);
    // Appended in id order, so a capture's index in a match is also its position here.
    cq->capture_names.emplace_back(name, len);
  }
  const std::uint32_t patterns = ts_query_pattern_count(cq->query);
  // Sized up front: patterns without predicates keep an empty list, and for_each_match can index
  // by pattern without a check.
  cq->predicates.resize(patterns);
  for (std::uint32_t p = 0; p < patterns; ++p)
    if (!read_predicates(*cq, p)) return nullptr;
  return cq;
}

std::shared_ptr<const CompiledQuery> shared_query(std::string_view key, const TSLanguage* language,
                                                  std::string_view text) {
  // The key alone decides a hit: a later call with the same key but another language or text gets
  // the stored query back.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const CompiledQuery>, std::less<>> compiled;
  {
    std::lock_guard lock(mutex);
    if (auto it = compiled.find(key); it != compiled.end()) return it->second;
  }
  // Compiled outside the lock: another language's compile need not wait.
  auto cq = compile_query(language, text);
  if (!cq) return nullptr;
  std::lock_guard lock(mutex);
  // Two threads may compile the same key at once. try_emplace keeps the first to arrive, and both
  // callers return that one.
  return compiled.try_emplace(std::string(key), std::move(cq)).first->second;
}

namespace {

// Containers a line can open: one per quote mark, one per list marker ("-",
// "*", "+", or digits with "." or ")") followed by a blank or the line's end,
// and a column per blank of indentation before a mark (a tab is four), which
// is how nested list items are written. A line without marks opens nothing.
std::size_t line_containers(std::string_view line) {
  // For "  - > x" the two blanks and the dash make 3, the blank and the quote mark add 2, and x
  // ends the scan with 5. Blanks that no mark follows are dropped.
  std::size_t count = 0, blanks = 0, i = 0;
  auto ends_marker = [&](std::size_t at) { return at >= line.size() || line[at] == ' ' || line[at] == '\t'; };
  auto mark = [&](std::size_t next) {
    count += blanks + 1;
    blanks = 0;
    i = next;
  };
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t') {
      blanks += c == '\t' ? 4 : 1;
      ++i;
    } else if (c == '>') {
      mark(i + 1);
    } else if ((c == '-' || c == '*' || c == '+') && ends_marker(i + 1)) {
      mark(i + 1);
    } else if (c >= '0' && c <= '9') {
      std::size_t j = i;
      while (j < line.size() && line[j] >= '0' && line[j] <= '9') ++j;
      if (j >= line.size() || (line[j] != '.' && line[j] != ')') || !ends_marker(j + 1)) break;
      mark(j + 1);
    } else {
      break;
    }
  }
  return count;
}

}  // namespace

bool nested_too_deep(std::string_view text) {
  // The three bracket kinds share one counter and are not paired by kind, so "(]" returns to zero.
  std::size_t brackets = 0;
  for (const char c : text) {
    if (c == '(' || c == '[' || c == '{') {
      if (++brackets > kMaxBrackets) return true;
    } else if ((c == ')' || c == ']' || c == '}') && brackets > 0) {
      --brackets;
    }
  }
  for (std::size_t from = 0; from < text.size();) {
    // On a last line without a newline find gives npos; min clamps it to the size, and from then
    // steps past the end and stops the loop.
    const std::size_t end = std::min(text.find('\n', from), text.size());
    if (line_containers(text.substr(from, end - from)) > kMaxLineContainers) return true;
    from = end + 1;
  }
  return false;
}

// The parser is borrowed and needs its language set beforehand, as nothing here sets one.
TreePtr parse_bounded(TSParser* parser, std::string_view text, Clock::time_point deadline) {
  if (text.size() > UINT32_MAX) return nullptr;
  struct Source {
    std::string_view text;
  } source{text};
  TSInput input{};
  input.payload = &source;
  // Hands over the whole rest of the text in one piece, without copying: 10 bytes asked for at 4
  // give 6 bytes. A length of zero marks the end.
  input.read = [](void* payload, std::uint32_t byte, TSPoint, std::uint32_t* read) -> const char* {
    const std::string_view t = static_cast<Source*>(payload)->text;
    if (byte >= t.size()) {
      *read = 0;
      return "";
    }
    *read = static_cast<std::uint32_t>(t.size() - byte);
    return t.data() + byte;
  };
  input.encoding = TSInputEncodingUTF8;
  DeadlinePayload payload{deadline};
  TSParseOptions options{};
  options.payload = &payload;
  options.progress_callback = [](TSParseState* state) { return past_deadline(*static_cast<DeadlinePayload*>(state->payload)); };
  TreePtr tree(ts_parser_parse_with_options(parser, nullptr, input, options));
  // A cancelled parse leaves the parser mid-way; the next parse starts afresh.
  if (!tree) ts_parser_reset(parser);
  return tree;
}

bool for_each_match(const CompiledQuery& q, TSNode root, std::string_view text, Clock::time_point deadline,
                    const std::function<void(const TSQueryMatch&)>& on_match) {
  struct CursorDeleter {
    void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
  };
  std::unique_ptr<TSQueryCursor, CursorDeleter> cursor(ts_query_cursor_new());
  ts_query_cursor_set_match_limit(cursor.get(), kMatchLimit);
  DeadlinePayload payload{deadline};
  TSQueryCursorOptions options{};
  options.payload = &payload;
  options.progress_callback = [](TSQueryCursorState* state) {
    return past_deadline(*static_cast<DeadlinePayload*>(state->payload));
  };
  ts_query_cursor_exec_with_options(cursor.get(), q.query, root, &options);
  TSQueryMatch match;
  while (ts_query_cursor_next_match(cursor.get(), &match)) {
    // Predicates and on_match run outside the cursor's progress callback, so their time is checked
    // here, between matches.
    if (past_deadline(payload)) return false;
    bool ok = true;
    for (const Predicate& p : q.predicates[match.pattern_index]) ok = ok && holds(p, match, text);
    if (ok) on_match(match);
  }
  // A cancelled cursor ends like a finished one; only the flag tells them apart.
  return !past_deadline(payload) && !ts_query_cursor_did_exceed_match_limit(cursor.get());
}

}  // namespace tavro::highlight
