#pragma once
// `tavro search`: finds code by intent in the current folder's project. The
// query is embedded with the local model when one loads (otherwise the search
// is lexical), each hit gets its file, line and a short source snippet, and
// the list prints as prose or as the JSON envelope.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/base/json.hpp"
#include "tavro/cli/commands.hpp"
#include "tavro/cli/envelope.hpp"
#include "tavro/retrieve/search.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli::commands::search {

struct SearchOpts {
  std::filesystem::path db_path;
  std::string query;
  std::int64_t project_id = 0;
  std::size_t limit = 10;
  Format format = Format::Text;
  bool explain = false;
};

struct SearchExplain {
  float bm25 = 0.0F;
  float vector = 0.0F;
  float combined = 0.0F;
};

// One printed hit; every key is written, absent values as null.
struct SearchResult {
  std::int64_t symbol_id = 0;
  std::string qname;
  std::string kind;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
  std::optional<std::string> snippet;
  float score = 0.0F;
  SearchExplain explain;
};

struct HitContext {
  std::string object_path;
  std::string kind;
  std::optional<std::string> file;
  std::optional<std::string> snippet;
  std::optional<std::uint32_t> line;
};

void write_json(json::Writer& writer, const SearchResult& result);
void write_json(json::Writer& writer, const std::vector<SearchResult>& results);

// `store`: the store start-up already opened, or none to open it here.
Expected<void, CommandError> run_with(const SearchOpts& opts, std::ostream& out,
                                      std::optional<store::Store> store = std::nullopt);

// The query's vector from the default model; none when the model cannot be
// loaded or embed the text (an exception included), and none for an all-zero
// vector, which would make every stored vector an equal candidate.
std::optional<std::vector<float>> try_embed_query(std::string_view query);

// The ids among `symbol_ids` whose rows exist in the project; an error counts
// as none.
std::unordered_set<std::int64_t> hits_in_project(store::Store& store, const std::vector<std::int64_t>& symbol_ids,
                                                 std::int64_t project_id);

// Per symbol its object path, kind, file, line and snippet; a symbol whose row
// cannot be read is missing from the map.
std::unordered_map<std::int64_t, HitContext> hydrate_hit_contexts(store::Store& store, std::int64_t project_id,
                                                                  const std::vector<std::int64_t>& symbol_ids);
HitContext fallback_hit_context(const retrieve::SearchHit& hit);

// The first six lines, then "\n..." when more text follows.
std::string first_lines(std::string_view text);

// The user's message for a search error; writes one "query failed" warning.
CommandError map_search_err(const retrieve::RetrieveError& error);

}  // namespace tavro::cli::commands::search
