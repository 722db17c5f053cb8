/*
 * Answers a search query from the index store and writes the hits as JSON or as a rendered list.
 * run_with embeds the query if it can, asks retrieval for more hits than the limit, keeps those
 * whose ids belong to the project, and only then loads path, position and source text for the kept
 * ones. Loaded data is joined to the hits by symbol id, so a hit without any still appears under
 * the name and kind that retrieval gave it. A failed store open or retrieval ends the command,
 * while failed membership, context or content reads only thin out the answer.
 */
#include "tavro/cli/commands/search.hpp"
#include "tavro/cli/store_access.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "output.hpp"
#include "shown_paths.hpp"
#include "tavro/base/saturate.hpp"
#include "tavro/cli/support_log.hpp"
#include "tavro/embed/embedder.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/render/render.hpp"
#include "tavro/store/contents.hpp"
#include "tavro/store/session.hpp"

namespace tavro::cli::commands::search {
namespace {

// Connections that read the hits' stored file bytes side by side.
constexpr std::size_t kContentReaders = 4;

// $1 the hits' ids as one list, $2 project.
constexpr const char* kInProject = "SELECT id FROM symbols WHERE project_id = $2 AND id IN (SELECT UNNEST($1::BIGINT[]))";
// Per symbol its row on the lowest branch (one statement for every kept hit).
// The branch rows are narrowed to the hits before the join, so the join
// never holds the whole table.
constexpr const char* kHitContexts =
    "SELECT s.id, s.object_path, s.kind, COALESCE(s.signature_structured, ''), COALESCE(s.doc, ''), bs.rel_path, "
    "bs.start_byte, bs.end_byte, f.content_hash FROM symbols s "
    "LEFT JOIN (SELECT * FROM branch_symbols WHERE symbol_id IN (SELECT UNNEST($1::BIGINT[]))) bs "
    "ON bs.symbol_id = s.id AND bs.project_id = s.project_id "
    "LEFT JOIN files f ON f.project_id = s.project_id AND f.path = bs.rel_path "
    "WHERE s.id IN (SELECT UNNEST($1::BIGINT[])) AND s.project_id = $2 "
    "QUALIFY row_number() OVER (PARTITION BY s.id ORDER BY bs.branch_id ASC) = 1";

// Asks for ten times the limit because run_with drops hits outside the project afterwards and
// still wants to fill the list. A limit of 20 requests 200; a limit above kMax / 10 requests kMax,
// since the product would wrap to a small number.
std::size_t requested_hits(std::size_t limit) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  return limit > kMax / 10 ? kMax : limit * 10;
}

// UTF-8 continuation bytes have the bit form 10xxxxxx, so only the top two bits are compared. For
// the two-byte character C3 A9, C3 gives C0 (a lead byte) and A9 gives 80 (a continuation).
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The null check comes first so that a missing value stays distinct from an empty string.
std::optional<std::string> optional_text(const store::Cells& cells, std::size_t column) {
  if (cells.is_null(column)) return std::nullopt;
  return cells.text(column);
}

std::optional<std::int64_t> optional_i64(const store::Cells& cells, std::size_t column) {
  if (cells.is_null(column)) return std::nullopt;
  return cells.int64(column);
}

std::uint32_t line_of(std::string_view content, std::int64_t start) {
  // A negative offset counts as 0 and one past the end as the content size, which keeps the end
  // iterator inside the content.
  const auto at = static_cast<std::size_t>(std::clamp<std::int64_t>(start, 0, static_cast<std::int64_t>(content.size())));
  const auto newlines = static_cast<std::uint64_t>(std::count(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  return newlines >= 4294967294ULL ? 4294967295U : static_cast<std::uint32_t>(newlines + 1);
}

// The trimmed source range as a snippet; none when the range is empty,
// reversed or does not fall on character boundaries.
std::optional<std::string> source_snippet(std::string_view content, std::int64_t start, std::int64_t end) {
  // Negative offsets must go before the casts below, which would turn them into huge unsigned
  // values.
  if (start < 0 || end < 0) return std::nullopt;
  const auto from = static_cast<std::uint64_t>(start);
  // An end beyond the content is cut to its size. The next check then also catches a start at or
  // past the end, so content[from] is in range.
  const std::uint64_t to = std::min<std::uint64_t>(static_cast<std::uint64_t>(end), content.size());
  if (from >= to) return std::nullopt;
  // The end is exclusive, so content[to] is the first byte after the range; if it is a
  // continuation byte, the range stops in the middle of a character. An end equal to the content
  // size has no byte to inspect and counts as a boundary.
  if (continuation_byte(content[from]) || (to < content.size() && continuation_byte(content[to]))) return std::nullopt;
  const std::string_view trimmed = fs::trim_whitespace(content.substr(from, to - from));
  if (trimmed.empty()) return std::nullopt;
  return first_lines(trimmed);
}

// An absent file becomes an empty string and an absent line becomes 0. The score is handed over
// only for explain, and the snippet travels as body text, even when it was taken from a signature
// or doc comment.
std::vector<render::SymbolRow> render_rows(const std::vector<SearchResult>& results, bool explain) {
  std::vector<render::SymbolRow> rows;
  rows.reserve(results.size());
  for (const SearchResult& r : results) {
    rows.push_back(render::SymbolRow{.id = r.symbol_id,
                                     .qname = r.qname,
                                     .kind = r.kind,
                                     .file = r.file.value_or(""),
                                     .line = r.line.value_or(0),
                                     .doc = {},
                                     .signature = {},
                                     .body_text = r.snippet,
                                     .score = explain ? std::optional<double>(r.score) : std::nullopt});
  }
  return rows;
}

}  // namespace

// Every key is written for every hit, with null for a missing file, line or snippet, so consumers
// see one fixed shape. The explain object does not depend on the explain option, which affects the
// text output alone.
void write_json(json::Writer& writer, const SearchResult& result) {
  writer.begin_object();
  writer.member("symbol_id", result.symbol_id);
  writer.member("qname", result.qname);
  writer.member("kind", result.kind);
  writer.key("file");
  result.file ? writer.string(*result.file) : writer.null();
  writer.key("line");
  result.line ? writer.integer(*result.line) : writer.null();
  writer.key("snippet");
  result.snippet ? writer.string(*result.snippet) : writer.null();
  writer.key("score").f32(result.score);
  writer.key("explain").begin_object();
  writer.key("bm25").f32(result.explain.bm25);
  writer.key("vector").f32(result.explain.vector);
  writer.key("combined").f32(result.explain.combined);
  writer.end_object();
  writer.end_object();
}

void write_json(json::Writer& writer, const std::vector<SearchResult>& results) {
  writer.begin_array();
  for (const SearchResult& result : results) write_json(writer, result);
  writer.end_array();
}

std::optional<std::vector<float>> try_embed_query(std::string_view query) {
  try {
    auto embedder = embed::Embedder::load(std::nullopt);
    if (!embedder) return std::nullopt;
    auto vector = embedder->embed(query);
    if (!vector) return std::nullopt;
    // A vector of zeros has no direction to compare with, so it is treated as no embedding. all_of
    // is also true for an empty vector, which is dropped the same way.
    if (std::all_of(vector->begin(), vector->end(), [](float v) { return v == 0.0F; })) return std::nullopt;
    return std::move(*vector);
  } catch (...) {
    return std::nullopt;  // any failure of the engine means a lexical search
  }
}

// The set carries no ranking, so the caller walks its own hit list and only asks this set for
// membership. After a failed query the set is empty, which drops every hit and yields an empty
// result list.
std::unordered_set<std::int64_t> hits_in_project(store::Store& store, const std::vector<std::int64_t>& symbol_ids,
                                                 std::int64_t project_id) {
  std::unordered_set<std::int64_t> found;
  auto ids = store.session().query<std::int64_t>(kInProject, {symbol_ids, project_id});
  if (!ids) return found;  // an error means no
  found.insert(ids->begin(), ids->end());
  return found;
}

// The stored bytes of each content hash that are valid UTF-8; a hash whose
// content cannot be read is left out.
std::unordered_map<std::string, std::string> file_contents(store::Store& store, std::int64_t project_id,
                                                           const std::set<std::string>& hashes) {
  std::unordered_map<std::string, std::string> contents;
  auto read = store::read_file_contents(store, hashes, project_id, kContentReaders);
  if (!read) return contents;  // a read error leaves every content absent
  for (auto& [hash, bytes] : *read) {
    // Text that is not valid UTF-8 would break the character boundary checks and the JSON strings.
    // Symbols of such a file get no line and take their snippet from the signature or doc comment.
    if (fs::is_valid_utf8(bytes)) contents.insert_or_assign(hash, std::move(bytes));
  }
  return contents;
}

// Works in two passes: the first collects the rows and the content hashes they need, the second
// cuts lines and snippets once all contents are loaded. Because the hashes form a set, five hits
// in one file cause a single content request. Ids without a usable row are absent from the result.
std::unordered_map<std::int64_t, HitContext> hydrate_hit_contexts(store::Store& store, std::int64_t project_id,
                                                                  const std::vector<std::int64_t>& symbol_ids) {
  // Keeps a row's raw offsets, signature and doc until the file contents arrive; only the context
  // part leaves this function.
  struct Stored {
    std::int64_t id = 0;
    HitContext context;
    std::string signature;
    std::string doc;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::optional<std::string> content_hash;
  };
  std::unordered_map<std::int64_t, HitContext> contexts;
  std::vector<Stored> rows_read;
  std::set<std::string> hashes;
  auto read = store.session().each_row(kHitContexts, {symbol_ids, project_id}, [&](const store::Cells& cells) {
    Stored stored;
    try {
      auto text = [&](std::size_t column) {
        // Columns 0 to 4 must hold a value. Columns 5 to 8 come from left joins and may be null
        // when the symbol has no branch row or its file has no files row.
        cells.require(column);
        return cells.text(column);
      };
      cells.require(0);
      stored.id = cells.int64(0);
      stored.context.object_path = text(1);
      stored.context.kind = text(2);
      stored.signature = text(3);
      stored.doc = text(4);
      stored.context.file = optional_text(cells, 5);
      stored.start = optional_i64(cells, 6);
      stored.end = optional_i64(cells, 7);
      stored.content_hash = optional_text(cells, 8);
    } catch (const std::exception&) {
      return true;  // that hit falls back to its own name and kind
    }
    // The same two conditions guard the lookup in the second pass, so no content is loaded that no
    // row would use.
    if (stored.context.file && stored.content_hash) hashes.insert(*stored.content_hash);
    rows_read.push_back(std::move(stored));
    return true;
  });
  // Rows collected before the error are discarded too, so all hits fall back alike.
  if (!read) return contexts;

  const auto contents = file_contents(store, project_id, hashes);
  for (Stored& stored : rows_read) {
    HitContext& context = stored.context;
    // Points into the contents map, which is not changed while the loop runs; null means that
    // neither line nor source snippet can be computed.
    const std::string* content = nullptr;
    if (context.file && stored.content_hash) {
      if (const auto found = contents.find(*stored.content_hash); found != contents.end()) content = &found->second;
    }
    // A line needs just the start offset, while a snippet needs both, so a row can have a line
    // without source text.
    if (content && stored.start) context.line = line_of(*content, *stored.start);
    if (content && stored.start && stored.end) context.snippet = source_snippet(*content, *stored.start, *stored.end);
    // Without source text the signature is preferred over the doc comment. Both are trimmed first,
    // so one made of blanks counts as missing, and if both are blank the snippet stays absent.
    if (!context.snippet) {
      const std::string_view sig = fs::trim_whitespace(stored.signature);
      const std::string_view comment = fs::trim_whitespace(stored.doc);
      if (!sig.empty()) {
        context.snippet = first_lines(sig);
      } else if (!comment.empty()) {
        context.snippet = first_lines(comment);
      }
    }
    contexts.insert_or_assign(stored.id, std::move(context));
  }
  return contexts;
}

// Stands in for a hit that has no entry in the loaded contexts; retrieval knows its name and kind,
// but no place or text.
HitContext fallback_hit_context(const retrieve::SearchHit& hit) {
  return HitContext{.object_path = hit.qname,
                    .kind = std::string(model::to_string(hit.kind)),
                    .file = std::nullopt,
                    .snippet = std::nullopt,
                    .line = std::nullopt};
}

// Keeps at most six lines and adds a line of "..." only if text remains. Seven lines give six plus
// the marker; six lines with a final newline give exactly six, because nothing is left after that
// newline.
std::string first_lines(std::string_view text) {
  std::string out;
  for (int n = 0; n < 6 && !text.empty(); ++n) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Strips the carriage return of a CRLF ending. On a last line without a newline it is kept, as
    // it is not part of a line ending there.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (n != 0) out += '\n';
    out += line;
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  if (!text.empty()) out += "\n...";
  return out;
}

// The sanitized detail goes to the log alone; the user sees a fixed message that names the next
// step. Kinds of error not tested here end in the general message.
CommandError map_search_err(const retrieve::RetrieveError& error) {
  log_event(LogLevel::Warn, "tavro_cli::search", "query failed",
            {{"command", "search"}, {"error", sanitize_error(error.display())}});
  if (error.get<retrieve::RetrieveError::DimMismatch>() != nullptr) {
    return CommandError::user("search context does not match this index; run `tavro index .` and try again");
  }
  if (error.get<retrieve::RetrieveError::UnknownKind>() != nullptr) {
    return CommandError::user("search found index data in an unexpected format; run `tavro index .` and try again");
  }
  return CommandError::user("search failed while reading the index; run `tavro index .` and try again");
}

Expected<void, CommandError> run_with(const SearchOpts& opts, std::ostream& out,
                                      std::optional<store::Store> store) {
  // Taken before the store is opened, so time measured from here includes waiting for the store.
  const auto started = std::chrono::steady_clock::now();
  // A store passed in by the caller is used as it is; db_path matters only when there is none.
  if (!store) {
    auto opened = open_store_waiting(opts.db_path, store::Access::ReadOnly, store::EngineThreads::One);
    if (!opened) return unexpected(std::move(opened).error());
    store.emplace(std::move(*opened));
  }

  std::vector<retrieve::SearchHit> hits;
  {
    retrieve::SearchOptions options{.embedding_kinds = {"doc", "sig"},
                                    .kinds = {},
                                    .exported_only = false,
                                    .include_tests = false,
                                    .query_embedding = try_embed_query(opts.query),
                                    .project_id = opts.project_id,
                                    .limit = requested_hits(opts.limit),
                                    .dedupe_token_hash = true};
    auto found = retrieve::search(*store, opts.query, options);
    if (!found) return unexpected(map_search_err(found.error()));
    hits = std::move(*found);
  }

  // Membership and context of the hits each take one statement.
  std::vector<std::int64_t> ids;
  ids.reserve(hits.size());
  for (const retrieve::SearchHit& hit : hits) ids.push_back(hit.symbol_id);
  const std::unordered_set<std::int64_t> in_project = hits_in_project(*store, ids, opts.project_id);
  std::vector<const retrieve::SearchHit*> kept;
  for (const retrieve::SearchHit& hit : hits) {
    // Testing before the push makes a limit of 0 keep nothing.
    if (kept.size() >= opts.limit) break;
    // The kept entries point into hits, so that vector must not be changed or moved from until the
    // results are built.
    if (in_project.contains(hit.symbol_id)) kept.push_back(&hit);
  }
  // The list is refilled with the kept ids, so no context or file content is read for hits that
  // were dropped.
  ids.clear();
  for (const retrieve::SearchHit* hit : kept) ids.push_back(hit->symbol_id);
  const auto contexts = kept.empty() ? std::unordered_map<std::int64_t, HitContext>{}
                                     : hydrate_hit_contexts(*store, opts.project_id, ids);

  const ShownPaths shown = shown_paths(*store, opts.project_id);
  std::vector<SearchResult> results;
  for (const retrieve::SearchHit* hit : kept) {
    const auto found = contexts.find(hit->symbol_id);
    const HitContext context = found != contexts.end() ? found->second : fallback_hit_context(*hit);
    // Name and kind come from the context, so stored values replace those of the hit, while the
    // scores are always the hit's own.
    results.push_back(SearchResult{.symbol_id = hit->symbol_id,
                                   .qname = context.object_path,
                                   .kind = context.kind,
                                   .file = context.file ? std::optional(shown(*context.file)) : std::nullopt,
                                   .line = context.line,
                                   .snippet = context.snippet,
                                   .score = hit->score,
                                   .explain = {hit->bm25, hit->vector, hit->combined}});
  }

  if (opts.format == Format::Json) return write_json_answer(out, "search", results, started);
  // The renderer takes a 32-bit limit; the results were already cut to the full-width limit above.
  const auto limit = sat::narrow<std::uint32_t>(opts.limit);
  return write_text(out, render::render_symbol_list(render_rows(results, opts.explain),
                                                    {.budget = 0, .limit = limit, .detail = 0, .json = false,
                                                     .verbose = opts.explain}));
}

}  // namespace tavro::cli::commands::search
