#include "tavro/query/diff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <queue>
#include <set>
#include <thread>

#include "rows.hpp"
#include "sql.hpp"
#include "tavro/base/text.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/query/impact.hpp"
#include "tavro/store/contents.hpp"

namespace tavro::query::diff {
namespace {

constexpr std::uint32_t kLastLine = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kDevNull = "/dev/null";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
// Connections that read stored file bytes side by side.
constexpr std::size_t kContentReaders = 4;

QueryError parse_error(std::string text) { return QueryError(QueryError::DiffParse{std::move(text)}); }

// A line counter stops at the largest number instead of wrapping to 0.
std::uint32_t next_line(std::uint32_t line) { return line == kLastLine ? line : line + 1; }

// Length of the white-space character at `pos` (a Unicode White_Space code
// point), 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return lead == ' ' || (lead >= '\t' && lead <= '\r') ? 1 : 0;
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  if (pos + len > s.size() || !fs::is_valid_utf8(s.substr(pos, len))) return 0;
  std::size_t at = 0;
  return fs::is_unicode_whitespace(fs::decode_utf8(s.substr(pos, len), at)) ? len : 0;
}

// The first `wanted` pieces of a line split at runs of white space.
std::vector<std::string_view> first_pieces(std::string_view line, std::size_t wanted) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  while (pos < line.size() && pieces.size() < wanted) {
    if (const std::size_t space = space_at(line, pos); space > 0) {
      pos += space;
      continue;
    }
    const std::size_t start = pos;
    while (pos < line.size() && space_at(line, pos) == 0) ++pos;
    pieces.push_back(line.substr(start, pos - start));
  }
  return pieces;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Git's C-style quoting, from just after the opening quote: the decoded
// bytes, and the position after the closing quote (npos when the text ends
// first). A backslash that starts no escape git writes is kept as it is.
std::pair<std::string, std::size_t> unquote(std::string_view s, std::size_t from) {
  std::string out;
  std::size_t i = from;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') return {std::move(out), i + 1};
    if (c == '\\' && i + 1 < s.size()) {
      static constexpr std::string_view kEscaped = "\"\\abtnvfr";
      static constexpr std::string_view kDecoded = "\"\\\a\b\t\n\v\f\r";
      const char e = s[i + 1];
      if (const auto at = kEscaped.find(e); at != std::string_view::npos) {
        out += kDecoded[at];
        i += 2;
        continue;
      }
      if (e >= '0' && e <= '3' && i + 3 < s.size() && is_octal(s[i + 2]) && is_octal(s[i + 3])) {
        out += static_cast<char>(((e - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
        i += 4;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return {std::move(out), std::string_view::npos};
}

// A path as a header line gives it, without removing a prefix: quoted paths
// decoded, unquoted ones cut at a tab. Always valid UTF-8.
std::string header_path(std::string_view raw) {
  const std::string text = fs::lossy_utf8(raw);
  std::string_view view = text;
  const std::string_view trimmed = fs::trim_whitespace(view);
  if (trimmed.empty()) return {};
  // Leading white space goes; trailing spaces stay when a tab ends the name
  // (git adds the tab exactly when the name holds a space).
  view.remove_prefix(static_cast<std::size_t>(trimmed.data() - view.data()));
  if (view.front() == '"') return fs::lossy_utf8(unquote(view, 1).first);
  if (view.front() == '\'') {
    const std::string_view inner = view.substr(1);
    const auto close = inner.rfind('\'');
    return std::string(close == std::string_view::npos ? inner : inner.substr(0, close));
  }
  if (const auto tab = view.find('\t'); tab != std::string_view::npos) return std::string(view.substr(0, tab));
  return std::string(trimmed);
}

std::string strip_side_prefix(std::string path) {
  if (path.size() >= 2 && (path.starts_with("a/") || path.starts_with("b/"))) path.erase(0, 2);
  return path;
}

// The two path texts of a "diff --git " line where they can be told apart:
// a quoted name ends at its closing quote, and an unquoted name holds no
// quote (git quotes those), so one quoted side fixes the split; two unquoted
// names split at the only space, or as "a/P b/P" with equal halves.
std::optional<std::pair<std::string_view, std::string_view>> git_line_pieces(std::string_view rest) {
  if (rest.starts_with('"')) {
    const std::size_t end = unquote(rest, 1).second;
    if (end == std::string_view::npos || end >= rest.size() || rest[end] != ' ') return std::nullopt;
    return std::pair{rest.substr(0, end), rest.substr(end + 1)};
  }
  if (const auto quote = rest.find('"'); quote != std::string_view::npos) {
    if (quote == 0 || rest[quote - 1] != ' ' || unquote(rest, quote + 1).second != rest.size()) return std::nullopt;
    return std::pair{rest.substr(0, quote - 1), rest.substr(quote)};
  }
  const auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (rest.find(' ', space + 1) == std::string_view::npos) {
    return std::pair{rest.substr(0, space), rest.substr(space + 1)};
  }
  if (rest.size() % 2 == 0 || rest[rest.size() / 2] != ' ') return std::nullopt;
  const std::string_view a = rest.substr(0, rest.size() / 2);
  const std::string_view b = rest.substr(rest.size() / 2 + 1);
  const auto after_prefix = [](std::string_view side) {
    const auto slash = side.find('/');
    return slash == std::string_view::npos ? std::string_view{} : side.substr(slash + 1);
  };
  if (a != b && (after_prefix(a).empty() || after_prefix(a) != after_prefix(b))) return std::nullopt;
  return std::pair{a, b};
}

// Where a file's path was read from; a better source overrides a worse one.
enum class PathSource { None, DiffLine, RenameLine, Header };

class Parser {
 public:
  Expected<UnifiedDiff, QueryError> run(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const auto newline = text.find('\n', pos);
      const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      TAVRO_TRY(take(line));
    }
    close_hunk();
    return std::move(out_);
  }

 private:
  enum class Section { Plain, Combined, CombinedHunks };

  Expected<void, QueryError> take(std::string_view line) {
    const bool starts_file = line.starts_with("diff --git ") || line.starts_with("diff --cc ") ||
                             line.starts_with("diff --combined ");
    // The hunks of a combined diff are not taken: their lines carry two
    // markers each and would read as headers.
    if (section_ == Section::CombinedHunks && !starts_file) return {};
    if (in_hunk_ && content_by_count(line)) return {};

    if (line.starts_with("diff --git ")) {
      start_file(Section::Plain);
      if (auto pieces = git_line_pieces(line.substr(11))) {
        set_path(file().old_path, old_source_, clean_diff_path(pieces->first), PathSource::DiffLine);
        set_path(file().new_path, new_source_, clean_diff_path(pieces->second), PathSource::DiffLine);
      }
    } else if (starts_file) {
      // "diff --cc P" names the merged file once, without a side prefix.
      start_file(Section::Combined);
      const std::string path = header_path(line.substr(line.find(' ', 5) + 1));
      set_path(file().old_path, old_source_, path, PathSource::DiffLine);
      set_path(file().new_path, new_source_, path, PathSource::DiffLine);
    } else if (line.starts_with("--- ")) {
      set_path(file_for_header(old_source_).old_path, old_source_, clean_diff_path(line.substr(4)), PathSource::Header);
    } else if (line.starts_with("+++ ")) {
      set_path(file_for_header(new_source_).new_path, new_source_, clean_diff_path(line.substr(4)), PathSource::Header);
    } else if (line.starts_with("@@ ")) {
      TAVRO_TRY(hunk_header(line));
    } else if (section_ == Section::Combined && line.starts_with("@@@")) {
      section_ = Section::CombinedHunks;
    } else if (in_hunk_) {
      surplus(line);
    } else if (has_file_) {
      rename_line(line);
    }
    return {};
  }

  // A hunk line while the header's counts last: a marker of a side whose
  // count is not used up, a context line, or an empty line (an empty context
  // line, as editors that strip trailing blanks write it).
  bool content_by_count(std::string_view line) {
    if (old_left_ == 0 && new_left_ == 0) return false;
    const char marker = line.empty() ? ' ' : line.front();
    if (marker == '-' && old_left_ > 0) {
      --old_left_;
    } else if (marker == '+' && new_left_ > 0) {
      added();
      --new_left_;
    } else if (marker == ' ') {
      context();
      if (old_left_ > 0) --old_left_;
      if (new_left_ > 0) --new_left_;
    } else {
      return false;
    }
    return true;
  }

  // A line past the counts: taken as the hunk's, as long as no header ends it.
  void surplus(std::string_view line) {
    if (line.empty()) return;
    if (line.front() == '+') added();
    if (line.front() == ' ') context();
  }

  void added() {
    if (new_line_ != 0) {
      add_changed(new_line_);
      hunk_added_ = true;
    }
    new_line_ = next_line(new_line_);
  }
  void context() { new_line_ = next_line(new_line_); }

  void add_changed(std::uint32_t line) {
    std::vector<LineRun>& runs = file().changed;
    if (!runs.empty() && line >= runs.back().last && line - runs.back().last <= 1) {
      runs.back().last = line;
    } else {
      runs.push_back({line, line});
    }
  }

  DiffFile& file() { return out_.files.back(); }

  void start_file(Section section) {
    close_hunk();
    out_.files.emplace_back();
    has_file_ = true;
    section_ = section;
    old_source_ = PathSource::None;
    new_source_ = PathSource::None;
  }

  // A header before any file, after the current file's hunks, or naming a
  // side the current file's headers named already starts a file: a diff
  // without "diff --git" lines (as `diff -ru` prints it) is a run of such
  // header pairs.
  DiffFile& file_for_header(PathSource side) {
    if (!has_file_ || in_hunk_ || side == PathSource::Header) start_file(Section::Plain);
    return file();
  }

  static void set_path(std::string& path, PathSource& source, std::string value, PathSource from) {
    if (from < source) return;
    path = std::move(value);
    source = from;
  }


  // Before a file's first hunk, "rename from P" and "rename to P" (and the
  // same for copies) name its paths without a side prefix.
  void rename_line(std::string_view line) {
    for (const std::string_view from : {"rename from ", "copy from "}) {
      if (line.starts_with(from)) {
        set_path(file().old_path, old_source_, header_path(line.substr(from.size())), PathSource::RenameLine);
      }
    }
    for (const std::string_view to : {"rename to ", "copy to "}) {
      if (line.starts_with(to)) {
        set_path(file().new_path, new_source_, header_path(line.substr(to.size())), PathSource::RenameLine);
      }
    }
  }

  Expected<void, QueryError> hunk_header(std::string_view line) {
    const std::vector<std::string_view> pieces = first_pieces(line, 3);
    if (pieces.size() < 3) return unexpected(parse_error("bad hunk header: " + std::string(line)));
    auto old_range = parse_hunk_range(pieces[1], '-');
    if (!old_range) return unexpected(std::move(old_range).error());
    auto new_range = parse_hunk_range(pieces[2], '+');
    if (!new_range) return unexpected(std::move(new_range).error());
    if (!has_file_) {
      start_file(Section::Plain);
    } else {
      close_hunk();
    }
    in_hunk_ = true;
    hunk_added_ = false;
    new_start_ = new_range->first;
    new_line_ = new_range->first;
    old_left_ = old_range->second;
    new_left_ = new_range->second;
    return {};
  }

  // A hunk that added no line changed the new file where it starts.
  void close_hunk() {
    if (in_hunk_ && !hunk_added_ && new_start_ != 0) add_changed(new_start_);
    in_hunk_ = false;
    old_left_ = 0;
    new_left_ = 0;
  }

  UnifiedDiff out_;
  bool has_file_ = false;
  Section section_ = Section::Plain;
  PathSource old_source_ = PathSource::None;
  PathSource new_source_ = PathSource::None;
  bool in_hunk_ = false;
  bool hunk_added_ = false;
  std::uint32_t new_start_ = 0;
  std::uint32_t new_line_ = 0;
  std::uint32_t old_left_ = 0;
  std::uint32_t new_left_ = 0;
};

// One symbol of a reviewed file, as the review reads it.
struct SymbolRange {
  model::Symbol symbol;
  std::int64_t start_byte = 0;
  std::int64_t end_byte = 0;
  double risk = 0.0;
  std::int32_t changes_90d = 0;
};

// A symbol hit by at least one changed line.
struct TouchedSymbol {
  model::Symbol symbol;
  std::string file;  // where it was hit first
  std::vector<std::uint32_t> lines;
  double risk = 0.0;
  std::int32_t changes_90d = 0;
};

struct IndexedFile {
  std::string path;
  std::optional<std::string> content_hash;
};

// A path that can name an indexed file: it holds no NUL byte, and no U+FFFD
// (bytes that were not UTF-8, in the diff or in the name the index stored).
bool can_name_a_file(std::string_view path) {
  return path.find('\0') == std::string_view::npos && path.find(kReplacement) == std::string_view::npos;
}

// The indexed file of each entry that can name one (nothing for the others),
// by position.
Expected<std::vector<std::optional<IndexedFile>>, QueryError> match_files(store::Store& store,
                                                                           const std::vector<DiffFileImpact>& entries,
                                                                           std::int64_t project_id) {
  std::vector<std::optional<IndexedFile>> found(entries.size());
  std::vector<std::string> paths;
  std::vector<std::string> tails;
  std::vector<std::int64_t> positions;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].skipped.empty() || !can_name_a_file(entries[i].path)) continue;
    paths.push_back(entries[i].path);
    tails.push_back("/" + entries[i].path);
    positions.push_back(static_cast<std::int64_t>(i));
  }
  if (paths.empty()) return found;
  TAVRO_TRY(rows::read_rows(store, sql::kDiffFileMatch,
                            {paths, tails, positions,
                             project_id},
                            [&](const rows::Row& row) {
                              found.at(static_cast<std::size_t>(row.i64(0))) =
                                  IndexedFile{row.text(1), row.optional_text(2)};
                            }));
  return found;
}

// The symbols of each indexed path, by start byte.
Expected<std::map<std::string, std::vector<SymbolRange>>, QueryError> file_symbols(
    store::Store& store, const std::set<std::string>& paths, std::int64_t project_id) {
  std::map<std::string, std::vector<SymbolRange>> out;
  if (paths.empty()) return out;
  TAVRO_TRY(rows::read_rows(store, sql::kDiffFileSymbols,
                            {std::vector<std::string>(paths.begin(), paths.end()), project_id},
                            [&](const rows::Row& row) {
                              SymbolRange range{.symbol = row.symbol(0),
                                                .start_byte = row.i64(15),
                                                .end_byte = row.i64(16),
                                                .risk = row.f64(18),
                                                .changes_90d = row.i32(17)};
                              range.symbol.metrics.cyclomatic = row.i32(12);
                              range.symbol.metrics.cognitive = row.i32(13);
                              range.symbol.metrics.lines_effective = row.i32(14);
                              out[row.text(19)].push_back(std::move(range));
                            }));
  return out;
}

// Walks the content once, handing out the byte where each line starts, for
// line numbers that never go down: 0 for lines 0 and 1, the content length
// past the last line start (a final line feed starts no line).
class LineStarts {
 public:
  explicit LineStarts(std::string_view content) : content_(content) {}

  std::size_t start_of(std::uint32_t line) {
    if (line <= 1) return 0;
    const std::uint64_t index = line - 1ULL;
    while (index_ < index && !past_end_) {
      const auto newline = content_.find('\n', start_);
      if (newline == std::string_view::npos || newline + 1 >= content_.size()) {
        past_end_ = true;
      } else {
        start_ = newline + 1;
        ++index_;
      }
    }
    return past_end_ ? content_.size() : start_;
  }

 private:
  std::string_view content_;
  std::uint64_t index_ = 0;  // the line start_ belongs to, counted from 0
  std::size_t start_ = 0;
  bool past_end_ = false;
};

// Places each changed line (ascending) on the innermost symbol containing
// the byte where it starts, in one sweep: symbols enter by start byte, and
// the smallest span among them (the earliest listed on a tie) that has not
// ended yet is the hit. Calls hit(range, line) for each line that hits one.
template <class Hit>
void place_lines(std::string_view content, const std::vector<std::uint32_t>& lines,
                 const std::vector<SymbolRange>& ranges, Hit&& hit) {
  std::vector<std::size_t> by_start(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) by_start[i] = i;
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::size_t a, std::size_t b) { return ranges[a].start_byte < ranges[b].start_byte; });
  struct Active {
    std::int64_t span;
    std::size_t index;
    bool operator>(const Active& other) const {
      return span != other.span ? span > other.span : index > other.index;
    }
  };
  std::priority_queue<Active, std::vector<Active>, std::greater<>> active;
  LineStarts starts(content);
  std::size_t entered = 0;
  for (const std::uint32_t line : lines) {
    const auto byte = static_cast<std::int64_t>(starts.start_of(line));
    for (; entered < by_start.size() && ranges[by_start[entered]].start_byte <= byte; ++entered) {
      const SymbolRange& range = ranges[by_start[entered]];
      if (range.start_byte <= range.end_byte) active.push({range.end_byte - range.start_byte, by_start[entered]});
    }
    // Bytes only grow, so a symbol that ended before this one is done.
    while (!active.empty() && ranges[active.top().index].end_byte < byte) active.pop();
    if (!active.empty()) hit(ranges[active.top().index], line);
  }
}

std::string diff_path(const DiffFile& file) {
  if (file.new_path.empty() || file.new_path == kDevNull) return file.old_path;
  return file.new_path;
}

// The entry of one file section before it is matched: its paths and changed
// lines, or why it cannot be reviewed at all.
DiffFileImpact start_entry(const DiffFile& file) {
  DiffFileImpact entry{.path = diff_path(file),
                       .old_path = file.old_path,
                       .indexed_path = {},
                       .changed_lines = changed_lines(file),
                       .touched_symbols = {},
                       .skipped = {}};
  if (entry.path.empty() || entry.path == kDevNull) entry.skipped = "deleted file has no current indexed path";
  return entry;
}

// Reviews every file section in diff order: three statements in all, and
// each file's lines placed on its symbols in one sweep. Hits go into the
// touched table, where a symbol keeps the file it was hit in first.
Expected<std::vector<DiffFileImpact>, QueryError> review_files(store::Store& store, const UnifiedDiff& diff,
                                                               std::int64_t project_id,
                                                               std::map<std::int64_t, TouchedSymbol>& touched) {
  std::vector<DiffFileImpact> entries;
  entries.reserve(diff.files.size());
  for (const DiffFile& file : diff.files) entries.push_back(start_entry(file));

  auto indexed = match_files(store, entries, project_id);
  if (!indexed) return unexpected(std::move(indexed).error());
  std::set<std::string> hashes;
  std::set<std::string> paths;
  for (const auto& file : *indexed) {
    if (!file) continue;
    paths.insert(file->path);
    if (file->content_hash) hashes.insert(*file->content_hash);
  }
  // The stored contents are the slowest read of the review: they are read
  // on connections of their own while this one reads the symbols.
  using Contents = std::map<std::string, std::string>;
  Expected<Contents, store::StoreError> contents = Contents{};
  Expected<std::map<std::string, std::vector<SymbolRange>>, QueryError> symbols;
  {
    std::jthread reader([&] { contents = store::read_file_contents(store, hashes, project_id, kContentReaders); });
    symbols = file_symbols(store, paths, project_id);
  }
  if (!contents) return unexpected(QueryError(std::move(contents).error()));
  if (!symbols) return unexpected(std::move(symbols).error());

  static const std::vector<SymbolRange> kNoSymbols;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    DiffFileImpact& entry = entries[i];
    if (!entry.skipped.empty()) continue;
    const std::optional<IndexedFile>& file = (*indexed)[i];
    if (!file) {
      entry.skipped = "file " + entry.path;
      continue;
    }
    // No content hash or no stored content: every line starts at byte 0.
    std::string_view content;
    if (file->content_hash) {
      if (const auto at = contents->find(*file->content_hash); at != contents->end()) content = at->second;
    }
    const auto listed = symbols->find(file->path);
    std::set<std::string> qnames;
    place_lines(content, entry.changed_lines, listed == symbols->end() ? kNoSymbols : listed->second,
                [&](const SymbolRange& range, std::uint32_t line) {
                  auto [at, fresh] = touched.try_emplace(range.symbol.id);
                  if (fresh) {
                    at->second = TouchedSymbol{.symbol = range.symbol,
                                               .file = file->path,
                                               .lines = {},
                                               .risk = range.risk,
                                               .changes_90d = range.changes_90d};
                  }
                  at->second.lines.push_back(line);
                  qnames.insert(range.symbol.qname());
                });
    entry.indexed_path = file->path;
    entry.touched_symbols.assign(qnames.begin(), qnames.end());
  }
  return entries;
}

// The touched symbols that get an impact: the `cap` riskiest (a risk that is
// not a number counts as the lowest; ties: lower id), by ascending id.
std::vector<TouchedSymbol*> riskiest(std::map<std::int64_t, TouchedSymbol>& touched, std::size_t cap) {
  std::vector<TouchedSymbol*> chosen;
  chosen.reserve(touched.size());
  for (auto& [id, symbol] : touched) chosen.push_back(&symbol);
  if (chosen.size() <= cap) return chosen;
  const auto key = [](const TouchedSymbol* s) {
    return std::isnan(s->risk) ? -std::numeric_limits<double>::infinity() : s->risk;
  };
  std::nth_element(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(cap), chosen.end(),
                   [&](const TouchedSymbol* a, const TouchedSymbol* b) {
                     return key(a) != key(b) ? key(a) > key(b) : a->symbol.id < b->symbol.id;
                   });
  chosen.resize(cap);
  std::sort(chosen.begin(), chosen.end(),
            [](const TouchedSymbol* a, const TouchedSymbol* b) { return a->symbol.id < b->symbol.id; });
  return chosen;
}

void numbers(json::Writer& writer, std::string_view key, const std::vector<std::uint32_t>& list) {
  writer.key(key).begin_array();
  for (const std::uint32_t n : list) writer.integer(n);
  writer.end_array();
}

}  // namespace

std::string clean_diff_path(std::string_view text) { return strip_side_prefix(header_path(text)); }

Expected<std::pair<std::uint32_t, std::uint32_t>, QueryError> parse_hunk_range(std::string_view text, char marker) {
  if (text.empty() || text.front() != marker) return unexpected(parse_error("bad hunk range: " + std::string(text)));
  const auto number = [](std::string_view part) -> std::optional<std::uint32_t> {
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > kLastLine) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
  };
  const std::string_view rest = text.substr(1);
  const auto comma = rest.find(',');
  const auto start = number(rest.substr(0, comma));
  const auto count = comma == std::string_view::npos ? std::optional<std::uint32_t>(1) : number(rest.substr(comma + 1));
  if (!start || !count) return unexpected(parse_error("bad hunk range " + text::debug_quoted(text)));
  return std::pair{*start, *count};
}

Expected<UnifiedDiff, QueryError> parse_unified_diff(std::string_view text) { return Parser{}.run(text); }

std::vector<std::uint32_t> changed_lines(const DiffFile& file) {
  std::vector<LineRun> runs = file.changed;
  std::sort(runs.begin(), runs.end(), [](const LineRun& a, const LineRun& b) { return a.first < b.first; });
  std::vector<std::uint32_t> out;
  std::uint64_t next = 0;  // the smallest line not listed yet
  for (const LineRun& run : runs) {
    for (std::uint64_t line = std::max<std::uint64_t>(run.first, next); line <= run.last; ++line) {
      out.push_back(static_cast<std::uint32_t>(line));
    }
    next = std::max<std::uint64_t>(next, run.last + 1ULL);
  }
  return out;
}

Expected<DiffReview, QueryError> diff_review(store::Store& store, std::string_view text,
                                             const DiffReviewOptions& options) {
  auto parsed = parse_unified_diff(text);
  if (!parsed) return unexpected(std::move(parsed).error());

  DiffReview review;
  std::map<std::int64_t, TouchedSymbol> touched;
  auto files = review_files(store, *parsed, options.project_id, touched);
  if (!files) return unexpected(std::move(files).error());
  review.files = std::move(*files);

  const std::size_t cap = options.max_symbols == 0 ? kDefaultMaxSymbols : options.max_symbols;
  review.truncated = touched.size() > cap;
  const std::vector<TouchedSymbol*> chosen = riskiest(touched, cap);
  // The impacts start from the rows the review holds: looking their
  // qualified names up again could find other symbols of those names
  // (build-tagged twins). All of them are computed together.
  std::vector<SymbolRow> roots;
  roots.reserve(chosen.size());
  for (const TouchedSymbol* entry : chosen) {
    roots.push_back(SymbolRow{.symbol = entry->symbol, .file = entry->file, .symbol_id = entry->symbol.id});
  }
  auto impacts = impacts_of(store, roots, {.project_id = options.project_id, .depth = options.depth});
  if (!impacts) return unexpected(std::move(impacts).error());
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    TouchedSymbol* entry = chosen[i];
    ImpactRow& impact = (*impacts)[i];
    std::sort(entry->lines.begin(), entry->lines.end());
    entry->lines.erase(std::unique(entry->lines.begin(), entry->lines.end()), entry->lines.end());
    review.truncated = review.truncated || impact.direct_callers.truncated;
    review.symbols.push_back(DiffSymbolImpact{.symbol = entry->symbol,
                                              .file = entry->file,
                                              .changed_lines = std::move(entry->lines),
                                              .cyclomatic = entry->symbol.metrics.cyclomatic,
                                              .cognitive = entry->symbol.metrics.cognitive,
                                              .lines_effective = entry->symbol.metrics.lines_effective,
                                              .churn_changes_90d = entry->changes_90d,
                                              .risk = entry->risk,
                                              .impact = std::move(impact)});
  }
  return review;
}

void write_json(json::Writer& writer, const DiffFileImpact& file) {
  writer.begin_object();
  writer.member("path", file.path);
  if (!file.old_path.empty()) writer.member("old_path", file.old_path);
  if (!file.indexed_path.empty()) writer.member("indexed_path", file.indexed_path);
  numbers(writer, "changed_lines", file.changed_lines);
  writer.key("touched_symbols").begin_array();
  for (const std::string& qname : file.touched_symbols) writer.string(qname);
  writer.end_array();
  if (!file.skipped.empty()) writer.member("skipped", file.skipped);
  writer.end_object();
}

void write_json(json::Writer& writer, const DiffSymbolImpact& symbol) {
  writer.begin_object();
  writer.key("symbol");
  model::write_json(writer, symbol.symbol);
  writer.member("file", symbol.file);
  numbers(writer, "changed_lines", symbol.changed_lines);
  writer.member("cyclomatic", symbol.cyclomatic);
  writer.member("cognitive", symbol.cognitive);
  writer.member("lines_effective", symbol.lines_effective);
  writer.member("churn_changes_90d", symbol.churn_changes_90d);
  writer.key("risk").f64(symbol.risk);
  writer.key("impact");
  query::write_json(writer, symbol.impact);
  writer.end_object();
}

void write_json(json::Writer& writer, const DiffReview& review) {
  writer.begin_object();
  writer.key("files").begin_array();
  for (const DiffFileImpact& file : review.files) write_json(writer, file);
  writer.end_array();
  writer.key("symbols").begin_array();
  for (const DiffSymbolImpact& symbol : review.symbols) write_json(writer, symbol);
  writer.end_array();
  writer.end_object();
}

}  // namespace tavro::query::diff
