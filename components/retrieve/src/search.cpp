/*
 * Ranks a project's symbols for a text query by blending a token score with embedding similarity.
 * The query becomes tokens, a parallel pass scores the symbol rows against them, and an optional
 * pass scores stored vectors. Both feed one candidate list keyed by symbol id, which is
 * normalised, sorted and only then joined with metadata. Filters and de-duplication run last, in
 * rank order, until the limit is reached. An engine failure, a vector of the wrong size or an
 * unknown symbol kind met on the way ends the whole search with an error.
 */
#include "tavro/retrieve/search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "lexical.hpp"
#include "pool.hpp"
#include "sql.hpp"
#include "tavro/base/text.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/session.hpp"
#include "tavro/store/identifier.hpp"

namespace tavro::retrieve {
namespace {

using store::Params;

// Connections that score the symbol rows side by side.
constexpr std::size_t kLexicalReaders = 4;

// The id is a symbol id in both passes, but in the final sort of search it holds an index into the
// candidate list.
struct Scored {
  std::int64_t id = 0;
  float score = 0.0F;
};

// A pass that did not find the symbol leaves its score at 0. The lexical score starts as raw
// points and is divided by the best one in search before key is set.
struct Candidate {
  std::int64_t id = 0;
  float lexical = 0.0F;
  float vector = 0.0F;
  float key = 0.0F;
};

// What the filters and the finished hit need. It is read after ranking, so the scoring passes do
// not carry it.
struct SymbolMeta {
  std::string qname;
  std::string token_hash;
  std::string object_path;
  model::SymbolKind kind = model::SymbolKind::Function;
  bool is_exported = false;
  bool is_test = false;
};

RetrieveError storage(store::StoreError error) { return RetrieveError(RetrieveError::Storage{std::move(error)}); }

// Best first; stable, so equal scores keep their order. A NaN score sorts
// after every number.
void sort_best_first(std::vector<Scored>& pairs) {
  // The two NaN tests make NaNs equal to each other and lower than numbers. With a bare > a NaN
  // would compare equal to every number, which breaks the strict weak ordering that stable_sort
  // requires.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Scored& a, const Scored& b) {
    if (std::isnan(a.score)) return false;
    return std::isnan(b.score) || a.score > b.score;
  });
}

// Streams the rows of one statement and calls `each(cells)` for every row;
// any engine failure, a NULL where a value is required included, is a
// Storage error.
template <class Each>
Expected<void, RetrieveError> stream_rows(store::Session& session, const char* sql, const Params& params,
                                          Each&& each) {
  // The wrapper drops whatever each returns, so a callback cannot end the stream through its
  // result. vector_scores therefore keeps a flag and skips the remaining rows itself.
  auto read = session.stream_rows(sql, params, [&](const store::Cells& cells) { each(cells); });
  if (!read) return unexpected(storage(std::move(read).error()));
  return {};
}

std::int64_t required_i64(const store::Cells& cells, std::size_t column) {
  cells.require(column);
  return cells.int64(column);
}

// The scored rows [first_row, end_row) of the table, in row order.
Expected<std::vector<Scored>, RetrieveError> lexical_part(store::Session& session,
                                                          const std::vector<std::string>& tokens,
                                                          std::int64_t project_id, std::int64_t first_row,
                                                          std::int64_t end_row) {
  // Every part builds its own scorer, so the threads share only the constant token list.
  std::vector<Scored> pairs;
  LexicalScorer scorer(tokens);
  auto read = stream_rows(session, sql::kLexicalRows, {project_id, first_row, end_row},
                          [&](const store::Cells& cells) {
                            // The indexes follow the column order of kLexicalRows and must change
                            // with it. Only the id is required; the text columns are read without
                            // that check.
                            const LexicalRow row{.id = required_i64(cells, 0),
                                                 .name = cells.bytes_view(1),
                                                 .display_name = cells.bytes_view(2),
                                                 .name_expanded = cells.bytes_view(3),
                                                 .object_path = cells.bytes_view(4),
                                                 .signature_structured = cells.bytes_view(5),
                                                 .doc = cells.bytes_view(6)};
                            const float score = scorer.score(row);
                            // Rows without a match are dropped here, otherwise they would fill the
                            // pool as candidates of score 0.
                            if (score > 0.0F) pairs.push_back({row.id, score});
                          });
  if (!read) return unexpected(std::move(read).error());
  return pairs;
}

// Lexical pass: (id, score) of every row scoring above 0, best first (rows
// of equal score in row order). The rows are scored in parts of whole engine
// vectors, each on a connection and thread of its own.
Expected<std::vector<Scored>, RetrieveError> lexical_scores(store::Store& store, const std::vector<std::string>& tokens,
                                                            std::int64_t project_id) {
  // Without tokens no row can score, so the table is not read. The vector pass may still supply
  // candidates.
  if (tokens.empty()) return std::vector<Scored>{};
  store::Session session = store.session();
  auto rows = session.query_one<std::int64_t>(sql::kSymbolRowsEnd);
  if (!rows) return unexpected(storage(std::move(rows).error()));
  const std::int64_t end_row = rows->value_or(0);  // the statement gives one row
  constexpr std::int64_t kVector = store::kEngineVectorSize;
  // The added 1 covers a partly filled last vector and keeps the count above zero for an empty
  // table, so there is at least one part. With 2,048 rows to a vector, 10,000 rows give 4 + 1 = 5
  // vectors and 4 parts.
  const std::int64_t vectors = end_row / kVector + 1;
  const auto parts = static_cast<std::size_t>(std::min<std::int64_t>(kLexicalReaders, vectors));
  // The last part runs to the end of the table, whatever rows came since.
  auto bounds = [&](std::size_t i) {
    // Multiplying before dividing spreads the remainder, and the final factor puts the bound on a
    // vector boundary. 5 vectors in 4 parts start at vectors 0, 1, 2 and 3, with the last part
    // taking the rest. The end of part i uses the same formula as the start of part i + 1, so
    // neighbours neither overlap nor leave a gap.
    const std::int64_t first = vectors * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(parts) * kVector;
    const std::int64_t end = i + 1 == parts ? std::numeric_limits<std::int64_t>::max()
                                            : vectors * static_cast<std::int64_t>(i + 1) /
                                                  static_cast<std::int64_t>(parts) * kVector;
    return std::pair{first, end};
  };
  std::vector<store::OwnedSession> sessions;
  // Part 0 uses the session already open, so the count starts at 1. All connections are opened
  // before a thread starts, so a failure here returns with nothing running.
  for (std::size_t i = 1; i < parts; ++i) {
    auto other = store.another_session();
    if (!other) return unexpected(storage(std::move(other).error()));
    sessions.push_back(std::move(*other));
  }
  // Sized up front: each thread assigns only its own element and the vector never grows, so no
  // lock is needed.
  std::vector<Expected<std::vector<Scored>, RetrieveError>> scored(parts, std::vector<Scored>{});
  {
    std::vector<std::jthread> others;  // joined before the sessions and results go
    for (std::size_t i = 1; i < parts; ++i) {
      // The index is captured by value because the loop goes on changing it. The references stay
      // valid because the jthreads join at the end of this block.
      others.emplace_back([&, i] {
        const auto [first, end] = bounds(i);
        scored[i] = lexical_part(sessions[i - 1].session(), tokens, project_id, first, end);
      });
    }
    // The calling thread scores part 0 itself instead of waiting idle.
    const auto [first, end] = bounds(0);
    scored[0] = lexical_part(session, tokens, project_id, first, end);
  }
  std::vector<Scored> pairs;
  // Appending the parts in index order restores row order, which the stable sort then keeps among
  // equal scores. If several parts failed, the error of the lowest one is returned.
  for (auto& part : scored) {
    if (!part) return unexpected(std::move(part).error());
    pairs.insert(pairs.end(), part->begin(), part->end());
  }
  sort_best_first(pairs);
  return pairs;
}

// Cosine similarity mapped to 0..1; 0 when either vector is (nearly) zero.
float similarity(const std::vector<float>& query, std::string_view blob) {
  // The blob must hold exactly four bytes for each query element, because the loop reads it
  // without a bounds check. vector_scores tests this before calling.
  float dot = 0.0F;
  float qq = 0.0F;
  float vv = 0.0F;
  for (std::size_t i = 0; i < query.size(); ++i) {
    std::uint32_t bits = 0;
    // Assembles the float from little-endian bytes by shifting, so neither host byte order nor
    // alignment matters. The bytes 00 00 80 3F become 0x3F800000, which is 1.0F.
    for (std::size_t b = 0; b < 4; ++b) {
      bits |= std::uint32_t{static_cast<unsigned char>(blob[i * 4 + b])} << (8 * b);
    }
    const float v = std::bit_cast<float>(bits);
    dot += query[i] * v;
    qq += query[i] * query[i];
    vv += v * v;
  }
  constexpr float kEpsilon = std::numeric_limits<float>::epsilon();
  // Tested on the squared lengths, before the division that a zero length would turn into NaN. The
  // result 0 ranks a zero vector below an orthogonal one, which gets 0.5.
  if (qq <= kEpsilon || vv <= kEpsilon) return 0.0F;
  // Cosine -1, 0 and 1 map to 0, 0.5 and 1. Rounding can push the quotient slightly outside that
  // range, hence the two clamps.
  const float s = (dot / (std::sqrt(qq) * std::sqrt(vv)) + 1.0F) * 0.5F;
  if (s < 0.0F) return 0.0F;
  if (s > 1.0F) return 1.0F;
  return s;
}

// Vector pass: the best similarity per symbol over the per-kind pools, in
// first-seen order.
Expected<std::vector<Scored>, RetrieveError> vector_scores(store::Store& store, const SearchOptions& options,
                                                           std::size_t pool) {
  // Dereferenced without a test: search calls this only when an embedding is present and not
  // empty.
  const std::vector<float>& query = *options.query_embedding;
  std::vector<Scored> best;
  std::unordered_map<std::int64_t, std::size_t> at;
  store::Session session = store.session();
  for (const std::string& kind : options.embedding_kinds) {
    std::vector<Scored> pairs;
    // Holds the first misfit. It is looked at once the stream has ended, after the engine's own
    // result, so a read failure takes precedence.
    std::optional<RetrieveError> mismatch;
    auto read = stream_rows(session, sql::kCurrentVectors, {kind, options.project_id},
                            [&](const store::Cells& cells) {
                              if (mismatch) return;
                              const std::int64_t id = required_i64(cells, 0);
                              const std::string_view blob = cells.bytes_view(1);
                              // A blob that is not whole floats is reported as 0 and its byte
                              // count, since it has no dimension; 4097 bytes give 0 and 4097.
                              // Otherwise both numbers are dimensions: 3072 bytes against a query
                              // of 1024 give 1024 and 768.
                              if (blob.size() % 4 != 0) {
                                mismatch = RetrieveError(RetrieveError::DimMismatch{0, blob.size()});
                              } else if (blob.size() / 4 != query.size()) {
                                mismatch = RetrieveError(RetrieveError::DimMismatch{query.size(), blob.size() / 4});
                              } else {
                                pairs.push_back({id, similarity(query, blob)});
                              }
                            });
    if (!read) return unexpected(std::move(read).error());
    if (mismatch) return unexpected(std::move(*mismatch));
    sort_best_first(pairs);
    // The cut applies to each kind separately, before merging, so two kinds with a pool of 50 can
    // yield up to 100 symbols.
    if (pairs.size() > pool) pairs.resize(pool);
    for (const Scored& pair : pairs) {
      // The map holds positions in best, not pointers, because best may reallocate as it grows. A
      // symbol met again under a later kind keeps its place and can only have its score raised.
      const auto [slot, inserted] = at.emplace(pair.id, best.size());
      if (inserted) {
        best.push_back(pair);
      } else if (pair.score > best[slot->second].score) {
        best[slot->second].score = pair.score;
      }
    }
  }
  return best;
}

// Turns a kind the model does not know into an error that carries the stored text, so that the
// message can quote it.
Expected<model::SymbolKind, RetrieveError> parse_kind(const std::string& text) {
  auto kind = model::parse_symbol_kind(text);
  if (!kind) return unexpected(RetrieveError(RetrieveError::UnknownKind{text}));
  return *kind;
}

// Returns a map because the statement promises no row order; search looks the ids up in rank
// order. An id whose symbol or package row is absent has no entry, as the join is an inner one.
Expected<std::unordered_map<std::int64_t, SymbolMeta>, RetrieveError> hydrate(store::Store& store,
                                                                              const std::vector<Candidate>& ranked) {
  std::vector<std::int64_t> ids;
  ids.reserve(ranked.size());
  for (const Candidate& c : ranked) ids.push_back(c.id);
  std::unordered_map<std::int64_t, SymbolMeta> metas;
  std::optional<RetrieveError> unknown;
  store::Session session = store.session();
  auto read = session.each_row(sql::kHydrate, {std::move(ids)}, [&](const store::Cells& cells) {
    // Checks a column and hands back its index, so the test can wrap the index at each read. The
    // receiver is the one column read without it.
    auto cell = [&](std::size_t column) {
      cells.require(column);
      return column;
    };
    const std::string path = cells.text(cell(1));
    const std::string name = cells.text(cell(2));
    const std::string receiver = cells.text(3);  // NULL reads as empty
    auto kind = parse_kind(cells.text(cell(4)));
    if (!kind) {
      // Kept outside the callback because the result of the read reports engine failures only. The
      // false goes back to each_row in place of the true that a good row returns.
      unknown = std::move(kind).error();
      return false;
    }
    // The receiver is a middle part only when there is one: "example.com/p", "*Writer" and "Flush"
    // give "example.com/p.*Writer.Flush". The column numbers follow kHydrate.
    SymbolMeta meta{.qname = receiver.empty() ? path + "." + name : path + "." + receiver + "." + name,
                    .token_hash = cells.text(cell(7)),
                    .object_path = cells.text(cell(8)),
                    .kind = *kind,
                    .is_exported = cells.int64(cell(5)) != 0,
                    .is_test = cells.int64(cell(6)) != 0};
    metas.insert_or_assign(cells.int64(cell(0)), std::move(meta));
    return true;
  });
  if (!read) return unexpected(storage(std::move(read).error()));
  if (unknown) return unexpected(std::move(*unknown));
  return metas;
}

}  // namespace

std::size_t candidate_pool(std::size_t limit) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // The overflow test comes before the multiplication, because an unsigned product wraps and could
  // end up as a small pool for a huge limit.
  const std::size_t times_ten = limit > kMax / 10 ? kMax : limit * 10;
  return std::min<std::size_t>(std::max<std::size_t>(times_ten, 50), 500);
}

std::vector<std::string> query_tokens(std::string_view query) {
  std::vector<std::string> tokens;
  push_tokens(query, tokens);
  const std::string expanded = store::expand_text(query);
  // An unchanged expansion would only add tokens that the loop below drops again.
  if (expanded != query) push_tokens(expanded, tokens);
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (std::string& token : tokens) {
    // insert copies the token into the set, so the original can still be moved into the result
    // afterwards.
    if (seen.insert(token).second) distinct.push_back(std::move(token));
  }
  return distinct;
}

std::string RetrieveError::Store::display() const { return "store: " + error.display(); }
std::string RetrieveError::Storage::display() const { return "storage: " + error.detail(); }
// For a blob that is not whole floats the two values are 0 and a byte count, as set in
// vector_scores.
std::string RetrieveError::DimMismatch::display() const {
  return "dim mismatch: query has " + std::to_string(query) + " dims, stored embedding has " + std::to_string(stored);
}
std::string RetrieveError::UnknownKind::display() const {
  return "unknown symbol kind in DB: " + text::debug_quoted(text);
}

// Short tokens and function words turn up inside unrelated names, as "an" does in "msanread". The
// list is compared exactly, which suits the lower-case tokens that push_tokens makes.
bool matches_whole_words_only(std::string_view token) {
  if (token.size() <= 2) return true;
  return std::find(std::begin(kFunctionWords), std::end(kFunctionWords), token) != std::end(kFunctionWords);
}

// Appends to tokens and leaves what is already there. Classification is by ASCII range, so each
// byte of a non-ASCII character ends the run, and runs of one character are dropped.
void push_tokens(std::string_view text, std::vector<std::string>& tokens) {
  std::string run;
  auto flush = [&] {
    if (run.size() >= 2) tokens.push_back(run);
    run.clear();
  };
  for (char c : text) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (word) {
      run += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      flush();
    }
  }
  // A run that reaches the end of the text has no separator after it and would be lost without
  // this call.
  flush();
}

Expected<std::vector<SearchHit>, RetrieveError> search(store::Store& store, std::string_view query,
                                                       const SearchOptions& options) {
  // Returns before the store is used, so limit 0 succeeds even if the tables cannot be read.
  if (options.limit == 0) return std::vector<SearchHit>{};
  const std::size_t pool = candidate_pool(options.limit);

  auto lexical = lexical_scores(store, query_tokens(query), options.project_id);
  if (!lexical) return unexpected(std::move(lexical).error());
  if (lexical->size() > pool) lexical->resize(pool);

  std::vector<Candidate> candidates;
  std::unordered_map<std::int64_t, std::size_t> at;
  float max_lexical = 0.0F;
  for (const Scored& pair : *lexical) {
    at.emplace(pair.id, candidates.size());
    candidates.push_back({pair.id, pair.score, 0.0F, 0.0F});
    max_lexical = std::max(max_lexical, pair.score);
  }

  // An empty query vector still counts as hybrid: no vectors are read, but the lexical share is
  // halved, so the best hit scores 0.5 and not 1.
  const bool hybrid = options.query_embedding.has_value() && !options.embedding_kinds.empty();
  if (hybrid && !options.query_embedding->empty()) {
    auto vectors = vector_scores(store, options, pool);
    if (!vectors) return unexpected(std::move(vectors).error());
    for (const Scored& pair : *vectors) {
      const auto [slot, inserted] = at.emplace(pair.id, candidates.size());
      // A symbol found only by its vector joins with a lexical score of 0. One already found
      // lexically gets its vector score in place, so no id is listed twice.
      if (inserted) {
        candidates.push_back({pair.id, 0.0F, pair.score, 0.0F});
      } else if (pair.score > candidates[slot->second].vector) {
        candidates[slot->second].vector = pair.score;
      }
    }
  }

  std::vector<Scored> keys;
  keys.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    // Scales the best raw score to 1: with a best of 7.5, a 6.5 becomes about 0.87. The test
    // avoids dividing by zero when there was no lexical match.
    if (max_lexical > 0.0F) c.lexical /= max_lexical;
    const float half_lexical = 0.5F * c.lexical;
    const float half_vector = 0.5F * c.vector;
    c.key = hybrid ? half_lexical + half_vector : c.lexical;
    // The id is the index into candidates here. At equal keys the stable sort leaves lexical
    // candidates ahead of those added by the vector pass.
    keys.push_back({static_cast<std::int64_t>(i), c.key});
  }
  sort_best_first(keys);
  if (keys.empty()) return std::vector<SearchHit>{};
  std::vector<Candidate> ranked;
  ranked.reserve(keys.size());
  for (const Scored& key : keys) ranked.push_back(candidates[static_cast<std::size_t>(key.id)]);

  auto metas = hydrate(store, ranked);
  if (!metas) return unexpected(std::move(metas).error());

  std::vector<SearchHit> hits;
  std::unordered_set<std::string> returned_hashes;
  // Twins (one object path, several bodies, as in Go files built under
  // different tags) are one symbol to the reader: the best ranked stands.
  std::unordered_set<std::string> returned_paths;
  // Filters run in rank order over the whole pool, so a dropped candidate gives its slot to the
  // next one. A pool made up wholly of filtered symbols yields no hits.
  for (const Candidate& c : ranked) {
    const auto meta = metas->find(c.id);
    if (meta == metas->end()) continue;
    const SymbolMeta& m = meta->second;
    if (options.exported_only && !m.is_exported) continue;
    if (!options.include_tests && m.is_test) continue;
    if (!options.kinds.empty() && std::find(options.kinds.begin(), options.kinds.end(), m.kind) == options.kinds.end()) {
      continue;
    }
    // An empty hash means there is nothing to compare, so such symbols are never merged by hash.
    const bool hashed = options.dedupe_token_hash && !m.token_hash.empty();
    if (hashed && returned_hashes.contains(m.token_hash)) continue;
    if (returned_paths.contains(m.object_path)) continue;
    // Both sets are filled only after every test has passed. A filtered or duplicate candidate
    // therefore cannot hide a later one that shares its hash or path.
    if (hashed) returned_hashes.insert(m.token_hash);
    returned_paths.insert(m.object_path);
    hits.push_back(SearchHit{.qname = m.qname,
                             .symbol_id = c.id,
                             .score = c.key,
                             .bm25 = c.lexical,
                             .vector = c.vector,
                             .combined = c.key,
                             .kind = m.kind});
    if (hits.size() >= options.limit) break;
  }
  return hits;
}

}  // namespace tavro::retrieve
