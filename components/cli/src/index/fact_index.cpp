#include "index/fact_index.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tavro/base/sha256.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/indexer/imports.hpp"
#include "tavro/indexer/language.hpp"
#include "tavro/metrics/metrics.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/store/identifier.hpp"

namespace tavro::cli {
namespace {

namespace syntax = indexer::syntax;

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Number of code points of valid UTF-8 text.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A block-comment line without its frame of spaces, stars and slashes.
std::string_view block_comment_text(std::string_view line) {
  const auto frame = [](char c) { return c == ' ' || c == '*' || c == '/'; };
  while (!line.empty() && frame(line.front())) line.remove_prefix(1);
  while (!line.empty() && frame(line.back())) line.remove_suffix(1);
  return fs::trim_whitespace(line);
}

// Symbol offsets lie on character boundaries; an offset inside a character
// is moved back to the character's start so that the text before it stays
// valid UTF-8.
std::uint32_t char_boundary(std::string_view text, std::uint32_t offset) {
  while (offset > 0 && offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) --offset;
  return offset;
}

// How much of an oversized file is parsed for its package.
constexpr std::size_t kPackageHeadBytes = 64 * 1024;

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ---- Python docstrings ------------------------------------------------------
//
// A Python definition documents itself with a string as the first statement
// of its body. The string is found in the text alone (the historical parse
// holds no tree when it asks for a doc): the head is read up to its colon,
// then the first token of the body must be a string literal. Each stretch is
// bounded, so malformed or hostile input costs a fixed amount per symbol.

constexpr std::size_t kMaxPythonHeadBytes = 4096;       // "def f(...) -> T:" up to its colon
constexpr std::size_t kMaxPythonGapBytes = 4096;        // blank and comment lines before the body
constexpr std::size_t kMaxDocstringBytes = 64 * 1024;  // a longer literal is data, not a docstring

// The keyword at `at` followed by white space: the offset after that space.
std::optional<std::size_t> after_keyword(std::string_view text, std::size_t at, std::string_view keyword) {
  if (text.substr(at, keyword.size()) != keyword) return std::nullopt;
  std::size_t i = at + keyword.size();
  if (i >= text.size() || (text[i] != ' ' && text[i] != '\t')) return std::nullopt;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

// A string literal: its prefix letters, quote and body.
struct PyString {
  std::string_view prefix;  // lower or upper case r, u, b, f and their pairs
  std::string_view body;    // between the quotes, escapes as written
  std::size_t end = 0;      // offset after the closing quote
};

// The literal whose prefix or opening quote is at `at`, when one is there and
// closes within `limit`.
std::optional<PyString> python_string_at(std::string_view text, std::size_t at, std::size_t limit) {
  std::size_t i = at;
  while (i < text.size() && i - at < 2 && std::string_view("rRuUbBfF").find(text[i]) != std::string_view::npos) ++i;
  if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
  const std::string_view prefix = text.substr(at, i - at);
  const char quote = text[i];
  const bool triple = text.substr(i, 3) == std::string(3, quote);
  const std::size_t open = i + (triple ? 3 : 1);
  const std::size_t stop = std::min(text.size(), at + limit);
  for (std::size_t j = open; j < stop; ++j) {
    const char c = text[j];
    if (c == '\\') {  // escapes the next character, in raw literals too
      ++j;
      continue;
    }
    if (!triple && c == '\n') return std::nullopt;
    if (c != quote) continue;
    if (!triple) return PyString{prefix, text.substr(open, j - open), j + 1};
    if (text.substr(j, 3) == std::string(3, quote)) return PyString{prefix, text.substr(open, j - open), j + 3};
  }
  return std::nullopt;
}

// The literal's value: line ends as "\n", and outside raw literals the
// escapes of quotes, backslashes, tabs, line feeds and line continuations
// resolved (other escapes stay as written, which is how Python keeps an
// unknown one such as "\d").
std::string python_string_value(const PyString& literal) {
  const bool raw = literal.prefix.find_first_of("rR") != std::string_view::npos;
  std::string value;
  value.reserve(literal.body.size());
  const std::string_view body = literal.body;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r') {
      value += '\n';
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      continue;
    }
    if (c != '\\' || raw || i + 1 >= body.size()) {
      value += c;
      continue;
    }
    const char next = body[++i];
    switch (next) {
      case '\n': break;
      case '\r':
        if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        break;
      case '\\': value += '\\'; break;
      case '\'': value += '\''; break;
      case '"': value += '"'; break;
      case 'n': value += '\n'; break;
      case 't': value += '\t'; break;
      default:
        value += '\\';
        value += next;
    }
  }
  return value;
}

// A docstring's text the way Python's inspect.cleandoc gives it: tabs
// expanded, the first line's leading blanks and the common indentation of the
// other lines removed, blank lines at either end dropped.
std::string clean_docstring(std::string_view text) {
  // Tabs expand to stops of 8 columns, counted per line in characters.
  std::vector<std::string> lines(1);
  std::size_t column = 0;
  for (char c : text) {
    if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else if (c == '\t') {
      const std::size_t spaces = 8 - column % 8;
      lines.back().append(spaces, ' ');
      column += spaces;
    } else {
      lines.back() += c;
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    }
  }
  const auto indent_of = [](const std::string& line) {
    std::size_t i = 0;
    while (i < line.size() && is_white_space(line[i])) ++i;
    return i;
  };
  // The smallest indentation of the lines after the first that hold text.
  std::size_t margin = std::string::npos;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t indent = indent_of(lines[i]);
    if (indent < lines[i].size()) margin = std::min(margin, indent);
  }
  lines[0].erase(0, indent_of(lines[0]));
  if (margin != std::string::npos) {
    for (std::size_t i = 1; i < lines.size(); ++i) lines[i].erase(0, std::min(margin, lines[i].size()));
  }
  std::size_t first = 0;
  std::size_t last = lines.size();
  while (last > first && lines[last - 1].empty()) --last;
  while (first < last && lines[first].empty()) ++first;
  std::string joined;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

// The docstring of the Python definition ("def", "async def" or "class")
// starting at `start`; none when the text there is no such definition or
// its body does not begin with a string. A text that only looks like one
// (another language's "class X {") is given up at its first brace.
std::optional<std::string> python_docstring(std::string_view source, std::size_t start) {
  std::optional<std::size_t> at = after_keyword(source, start, "def");
  if (!at) at = after_keyword(source, start, "class");
  if (!at) {
    if (const auto async = after_keyword(source, start, "async")) at = after_keyword(source, *async, "def");
  }
  if (!at) return std::nullopt;

  // The head: up to the colon outside brackets, strings and comments.
  const std::size_t head_stop = std::min(source.size(), start + kMaxPythonHeadBytes);
  std::size_t depth = 0;
  std::size_t i = *at;
  for (;; ++i) {
    if (i >= head_stop) return std::nullopt;
    const char c = source[i];
    if (c == '"' || c == '\'') {
      const auto literal = python_string_at(source, i, head_stop - i);
      if (!literal) return std::nullopt;
      i = literal->end - 1;
    } else if (c == '#') {
      while (i < head_stop && source[i] != '\n') ++i;
      if (depth == 0) return std::nullopt;
    } else if (c == '\\' && i + 1 < head_stop && (source[i + 1] == '\n' || source[i + 1] == '\r')) {
      i += source.substr(i + 1, 2) == "\r\n" ? 2 : 1;  // a continued line
    } else if (c == '(' || c == '[' || (c == '{' && depth > 0)) {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (depth == 0 && c == ':') {
      break;
    } else if (depth == 0 && (c == '\n' || c == '{' || c == ';')) {
      return std::nullopt;
    }
  }

  // The first token of the body, past blank lines and comments.
  const std::size_t gap_stop = std::min(source.size(), i + 1 + kMaxPythonGapBytes);
  std::size_t j = i + 1;
  while (j < gap_stop) {
    if (is_white_space(source[j]) || source[j] == '\\') {
      ++j;
    } else if (source[j] == '#') {
      while (j < gap_stop && source[j] != '\n') ++j;
    } else {
      break;
    }
  }
  if (j >= gap_stop) return std::nullopt;

  // Adjacent literals make one string; an f-string or a bytes literal is no
  // docstring, and neither is a string that an expression goes on with.
  std::string value;
  bool found = false;
  const std::size_t first = j;
  while (j < source.size() && j - first < kMaxDocstringBytes) {
    const auto literal = python_string_at(source, j, kMaxDocstringBytes - (j - first));
    if (!literal) break;
    if (literal->prefix.find_first_of("bBfF") != std::string_view::npos) return std::nullopt;
    value += python_string_value(*literal);
    found = true;
    j = literal->end;
    while (j < source.size() && (source[j] == ' ' || source[j] == '\t')) ++j;
  }
  if (!found) return std::nullopt;
  if (j < source.size() && source[j] != '\n' && source[j] != '\r' && source[j] != ';' && source[j] != '#') {
    return std::nullopt;
  }
  return clean_docstring(value);
}

void write_symbol(store::IndexWriter& writer, std::int64_t package_id, std::string_view package,
                  std::string_view content, std::string_view content_hash, std::string_view language,
                  const syntax::SyntaxSymbol& symbol) {
  std::optional<metrics::PerSymbolMetrics> measured;
  std::uint32_t start_line = 0;
  std::uint32_t end_line = 0;
  if (symbol.body) {
    const protocol::SymbolBodyNotification body = to_body_notification(symbol.object_path, *symbol.body);
    std::vector<protocol::IdiomEventNotification> idioms;
    idioms.reserve(symbol.body->idioms.size());
    for (const auto& idiom : symbol.body->idioms) {
      idioms.push_back({std::string(idiom.idiom), symbol.object_path, idiom.offset});
    }
    measured = metrics::compute(body, idioms);
    start_line = symbol.body->start_line;
    end_line = symbol.body->end_line;
  }
  const std::string_view body_hash = measured ? std::string_view(measured->body_hash) : std::string_view();
  const std::string_view token_hash = measured ? std::string_view(measured->token_hash) : std::string_view();
  const std::string doc = extract_doc(content, symbol.start_byte);
  const std::string signature = extract_signature(content, symbol.start_byte);
  const std::string name_expanded = store::expand_identifier(symbol.name);

  store::SymbolInput input;
  input.package_id = package_id;
  input.object_path = symbol.object_path;
  input.name = symbol.name;
  input.display_name = symbol.display_name;
  input.name_expanded = name_expanded;
  input.receiver_type = symbol.receiver;
  input.signature_structured = signature;
  input.doc = doc;
  input.body_hash = body_hash;
  input.token_hash = token_hash;
  input.blob_hash = content_hash;
  input.kind = symbol.kind;
  input.is_exported = symbol.is_exported;
  input.is_test = false;
  input.start_byte = symbol.start_byte;
  input.end_byte = symbol.end_byte;
  input.start_line = start_line;
  input.end_line = end_line;
  writer.symbol(input);

  if (!symbol.body) return;
  const syntax::SyntaxBody& body = *symbol.body;
  writer.local_metric(store::LocalMetricInput{.body_hash = body_hash, .metrics = *measured});

  for (const auto& site : body.raw_calls) {
    writer.raw_call(store::RawCallInput{body_hash, language, site.raw_text, site.qualifier, site.callee_name,
                                        site.site_offset, site.confidence});
  }
  for (const auto& region : body.regions) {
    store::RegionInput row;
    row.body_hash = body_hash;
    row.region_key = region.region_key;
    row.kind = syntax::to_string(region.kind);
    if (region.parent_region_key) row.parent_region_key = *region.parent_region_key;
    if (region.decision_kind) row.decision_kind = protocol::to_string(*region.decision_kind);
    row.start_byte = region.start_byte;
    row.end_byte = region.end_byte;
    row.nesting = region.nesting;
    writer.region(row);
  }
  if (symbol.receiver.empty()) return;
  const std::string type_object_path = fmt::format("{}.{}", package, symbol.receiver);
  for (const auto& access : body.field_accesses) {
    writer.field_use(store::FieldUseInput{package_id, type_object_path, body_hash, access.field_qname,
                                          protocol::to_string(access.access)});
  }
}

}  // namespace

std::string extract_doc(std::string_view source, std::uint32_t start) {
  if (start < source.size()) {
    if (auto docstring = python_docstring(source, start)) return std::move(*docstring);
  }
  if (start == 0 || start > source.size()) return {};
  const std::string_view before = source.substr(0, char_boundary(source, start));
  std::vector<std::string_view> collected;
  std::size_t end = before.size();
  bool own_line = true;  // the text in front of the declaration on its own line
  for (bool more = true; more;) {
    // Only the last kMaxDocLineBytes of a line are searched for its start.
    const std::size_t window = std::min(end, kMaxDocLineBytes + 1);
    const std::string_view tail = before.substr(end - window, window);
    const std::size_t found = tail.rfind('\n');
    if (found == std::string_view::npos && window == kMaxDocLineBytes + 1) break;
    const std::size_t newline = found == std::string_view::npos ? std::string_view::npos : end - window + found;
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    more = newline != std::string_view::npos;
    const std::string_view line = fs::trim_whitespace(before.substr(line_start, end - line_start));
    end = more ? newline : 0;

    // A Go type's node starts at its name, after the keyword: the comment
    // above "type X ..." is X's, as it is a function's above "func".
    if (std::exchange(own_line, false) && line == "type") continue;
    if (line.empty()) {
      if (!collected.empty()) break;
      continue;
    }
    if (line.size() >= 3 && (starts_with(line, "///") || starts_with(line, "//!"))) {
      collected.push_back(fs::trim_whitespace(line.substr(3)));
      continue;
    }
    if (char_count(line) == 1) {
      if (line == "*") {
        if (const auto text = block_comment_text(line); !text.empty()) collected.push_back(text);
        continue;
      }
      if (line == "@") continue;
      break;
    }
    if (starts_with(line, "//")) {
      collected.push_back(fs::trim_whitespace(line.substr(2)));
      continue;
    }
    if (starts_with(line, "/*") || starts_with(line, "*") || ends_with(line, "*/")) {
      if (const auto text = block_comment_text(line); !text.empty()) collected.push_back(text);
      continue;
    }
    if (starts_with(line, "#[") || starts_with(line, "#!") || starts_with(line, "@")) continue;
    break;
  }
  std::string joined;
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    if (it != collected.rbegin()) joined += '\n';
    joined += *it;
  }
  return std::string(fs::trim_whitespace(joined));
}

std::string extract_signature(std::string_view source, std::uint32_t start) {
  if (start >= source.size()) return {};
  std::string_view head = source.substr(start);
  head = head.substr(0, head.find_first_of("{\n"));
  std::string signature;
  std::size_t i = 0;
  while (i < head.size()) {
    while (i < head.size() && is_white_space(head[i])) ++i;
    const std::size_t piece_start = i;
    while (i < head.size() && !is_white_space(head[i])) ++i;
    if (i > piece_start) {
      if (!signature.empty()) signature += ' ';
      signature.append(head.substr(piece_start, i - piece_start));
    }
  }
  return signature;
}

protocol::SymbolBodyNotification to_body_notification(std::string_view object_path,
                                                      const syntax::SyntaxBody& body) {
  protocol::SymbolBodyNotification notification;
  notification.object_path = std::string(object_path);
  notification.decisions = body.decisions;
  notification.tokens = body.tokens;
  notification.effects = body.effects;
  notification.calls = body.calls;
  notification.field_accesses = body.field_accesses;
  notification.start_line = body.start_line;
  notification.end_line = body.end_line;
  return notification;
}

bool index_source_into(store::IndexWriter& writer, const std::vector<std::filesystem::path>& roots,
                       const std::filesystem::path& path, std::string_view content, bool* syntax_errors) {
  const auto language = syntax::syntax_language_from_path(path);
  if (!language) return false;
  // An oversized file is parsed only as far as its package needs (a package
  // clause stands at the top); its symbols are not extracted.
  const bool oversized = content.size() > kMaxExtractedFileBytes;
  const std::string_view parsed =
      oversized ? content.substr(0, char_boundary(content, static_cast<std::uint32_t>(kPackageHeadBytes))) : content;
  auto parse = syntax::parse_file(*language, roots, path, parsed);
  if (!parse) return false;
  if (syntax_errors != nullptr) *syntax_errors = !oversized && parse->has_error();

  const std::string content_hash = sha256::hex_digest(content);
  const std::uint32_t line_count = indexer::count_lines(content);
  const std::string_view language_text = syntax::language_name(*language);

  const std::int64_t package_id = writer.package(store::PackageInput{parse->package, parse->module});
  const std::string path_text = fs::path_text(path);
  store::FileInput file;
  file.path = path_text;
  file.language = language_text;
  file.content_hash = content_hash;
  file.package_id = package_id;
  file.is_generated = false;
  file.line_count = line_count;
  file.size_bytes = content.size();
  writer.file(file);
  writer.file_content(content_hash, content, line_count, "utf8");
  if (oversized) {
    spdlog::warn("file too large to extract symbols path={} size_bytes={} limit_bytes={}", path_text, content.size(),
                 kMaxExtractedFileBytes);
    return true;
  }

  for (const syntax::SyntaxImport& binding : syntax::collect_imports(*parse, content)) {
    if (binding.local_alias.empty()) continue;
    writer.import_binding(store::ImportInput{content_hash, language_text, binding.local_alias, binding.target_module,
                                             binding.imported_symbol, binding.kind, binding.is_default});
  }
  syntax::SymbolCtx collector(parse->package, content, *language, [&](syntax::SyntaxSymbol&& symbol) {
    write_symbol(writer, package_id, parse->package, content, content_hash, language_text, symbol);
  });
  collector.collect(parse->root());
  return true;
}

namespace {

// The head branch's rows: $1 the project, $2 the branch. One row per symbol
// range; a blob held by two files keeps the pair of the first path, then the
// first offset, so that two indexes of one tree never point a symbol at
// different files.
constexpr const char* kInsertMainBranch =
    "INSERT INTO branches(project_id, name) VALUES($1, 'main') ON CONFLICT(project_id, name) DO NOTHING";
constexpr const char* kSelectMainBranch = "SELECT id FROM branches WHERE project_id = $1 AND name = 'main'";
constexpr const char* kClearBranchSymbols = "DELETE FROM branch_symbols WHERE project_id = $1 AND branch_id = $2";
constexpr const char* kClearBranchFiles = "DELETE FROM branch_files WHERE project_id = $1 AND branch_id = $2";
constexpr const char* kFillBranchSymbols =
    "INSERT INTO branch_symbols(branch_id, project_id, symbol_id, rel_path, start_byte, end_byte) "
    "SELECT DISTINCT ON (r.symbol_id) $2::BIGINT, r.project_id, r.symbol_id, f.path, r.start_byte, r.end_byte "
    "FROM symbol_ranges r JOIN files f ON f.project_id = r.project_id AND f.content_hash = r.blob_hash "
    "WHERE r.project_id = $1 ORDER BY r.symbol_id, f.path, r.start_byte "
    "ON CONFLICT(branch_id, symbol_id) DO NOTHING";
constexpr const char* kFillBranchFiles =
    "INSERT INTO branch_files(branch_id, project_id, rel_path, package_id, content_hash, is_generated) "
    "SELECT $2::BIGINT, project_id, path, package_id, content_hash, is_generated FROM files WHERE project_id = $1 "
    "ON CONFLICT(branch_id, rel_path) DO NOTHING";

}  // namespace

Expected<void, store::StoreError> populate_head_branch(store::Store& store, std::int64_t project_id) {
  store::Session session = store.session();
  // Failures carry the engine's bare message, as they always have.
  const auto run = [&](const char* sql, const store::Params& params) -> Expected<void, store::StoreError> {
    auto done = session.execute(sql, params);
    if (!done) return unexpected(store::without_type_prefix(std::move(done).error()));
    return {};
  };
  TAVRO_TRY(run(kInsertMainBranch, {project_id}));
  auto selected = session.query_one<std::int64_t>(kSelectMainBranch, {project_id});
  if (!selected) return unexpected(store::without_type_prefix(std::move(selected).error()));
  if (!*selected) return unexpected(store::StoreError::duckdb("branch 'main' is missing after insert"));
  const std::int64_t branch_id = **selected;
  TAVRO_TRY(run(kClearBranchSymbols, {project_id, branch_id}));
  TAVRO_TRY(run(kClearBranchFiles, {project_id, branch_id}));
  TAVRO_TRY(run(kFillBranchSymbols, {project_id, branch_id}));
  TAVRO_TRY(run(kFillBranchFiles, {project_id, branch_id}));
  return {};
}

}  // namespace tavro::cli
