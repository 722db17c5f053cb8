#include "index/fact_index.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "duckdb.hpp"
#include "tavro/base/sha256.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/indexer/language.hpp"
#include "tavro/metrics/metrics.hpp"
#include "tavro/model/symbol.hpp"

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

  store::SymbolInput input;
  input.package_id = package_id;
  input.object_path = symbol.object_path;
  input.name = symbol.name;
  input.display_name = symbol.display_name;
  input.name_expanded = symbol.name;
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
  store::LocalMetricInput metric;
  metric.body_hash = body_hash;
  metric.cyclomatic = measured->cyclomatic;
  metric.cognitive = measured->cognitive;
  metric.nesting = measured->nesting;
  metric.essential = 0;
  metric.halstead_volume = measured->halstead_volume;
  metric.halstead_difficulty = measured->halstead_difficulty;
  metric.loc_physical = measured->loc_physical;
  metric.lines_effective = measured->lines_effective;
  metric.side_effect_score = measured->side_effect_score;
  metric.goroutine_count = measured->goroutine_count;
  metric.defer_count = measured->defer_count;
  metric.error_check_ratio = measured->error_check_ratio;
  writer.local_metric(metric);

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
  if (start == 0 || start > source.size()) return {};
  const std::string_view before = source.substr(0, char_boundary(source, start));
  std::vector<std::string_view> collected;
  std::size_t end = before.size();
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

  syntax::SymbolCtx collector(parse->package, content, *language, [&](syntax::SyntaxSymbol&& symbol) {
    write_symbol(writer, package_id, parse->package, content, content_hash, language_text, symbol);
  });
  collector.collect(parse->root());
  return true;
}

Expected<void, store::StoreError> populate_head_branch(store::Store& store, std::int64_t project_id) {
  duckdb::Connection& conn = store.connection();
  const auto run = [&](const std::string& sql) -> Expected<duckdb::unique_ptr<duckdb::MaterializedQueryResult>,
                                                           store::StoreError> {
    try {
      auto result = conn.Query(sql);
      if (result->HasError()) {
        const auto& error = result->GetErrorObject();
        return unexpected(store::StoreError::duckdb(error.RawMessage(),
                                                    duckdb::Exception::ExceptionTypeToString(error.Type())));
      }
      return result;
    } catch (const std::exception& e) {
      return unexpected(store::StoreError::duckdb(e.what()));
    }
  };

  TAVRO_TRY(run(fmt::format(
      "INSERT INTO branches(project_id, name) VALUES({}, 'main') ON CONFLICT(project_id, name) DO NOTHING",
      project_id)));
  auto selected = run(fmt::format("SELECT id FROM branches WHERE project_id = {} AND name = 'main'", project_id));
  if (!selected) return unexpected(std::move(selected).error());
  if ((*selected)->RowCount() == 0) {
    return unexpected(store::StoreError::duckdb("branch 'main' is missing after insert"));
  }
  const std::int64_t branch_id = (*selected)->GetValue(0, 0).GetValue<std::int64_t>();
  TAVRO_TRY(run(fmt::format("DELETE FROM branch_symbols WHERE project_id = {} AND branch_id = {}", project_id,
                            branch_id)));
  TAVRO_TRY(run(fmt::format("DELETE FROM branch_files WHERE project_id = {} AND branch_id = {}", project_id,
                            branch_id)));
  // One row per symbol range; a blob held by two files keeps the pair of
  // the first path, then the first offset, so that two indexes of one tree
  // never point a symbol at different files.
  TAVRO_TRY(run(fmt::format(
      "INSERT INTO branch_symbols(branch_id, project_id, symbol_id, rel_path, start_byte, end_byte) "
      "SELECT DISTINCT ON (r.symbol_id) {}, r.project_id, r.symbol_id, f.path, r.start_byte, r.end_byte "
      "FROM symbol_ranges r JOIN files f ON f.project_id = r.project_id AND f.content_hash = r.blob_hash "
      "WHERE r.project_id = {} ORDER BY r.symbol_id, f.path, r.start_byte "
      "ON CONFLICT(branch_id, symbol_id) DO NOTHING",
      branch_id, project_id)));
  TAVRO_TRY(run(fmt::format(
      "INSERT INTO branch_files(branch_id, project_id, rel_path, package_id, content_hash, is_generated) "
      "SELECT {}, project_id, path, package_id, content_hash, is_generated FROM files WHERE project_id = {} "
      "ON CONFLICT(branch_id, rel_path) DO NOTHING",
      branch_id, project_id)));
  return {};
}

}  // namespace tavro::cli
