#pragma once
// Finding code by intent: ranks the symbols of one project by a lexical match
// of the query's words against the symbol texts and, when a query vector is
// given, by cosine similarity to the stored symbol vectors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/base/one_of.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/error.hpp"

namespace tavro::retrieve {

struct SearchOptions {
  // `kind` values of vec_symbol_embeddings to compare with, in order; empty
  // disables the vector part.
  std::vector<std::string> embedding_kinds;
  // Kinds a hit may have; empty admits every kind.
  std::vector<model::SymbolKind> kinds;
  bool exported_only = false;
  bool include_tests = false;
  // Absent: a lexical-only search.
  std::optional<std::vector<float>> query_embedding;
  // The project searched; no value stands for all projects.
  std::int64_t project_id = 0;
  // The most hits returned; also sizes the candidate pool.
  std::size_t limit = 0;
  // Of several symbols with one non-empty token hash only the best ranked one
  // is returned.
  bool dedupe_token_hash = false;
};

struct SearchHit {
  std::string qname;  // import path, receiver type (when any) and name
  std::int64_t symbol_id = 0;
  float score = 0.0F;     // the ranking key
  float bm25 = 0.0F;      // lexical score, normalised to 0..1
  float vector = 0.0F;    // vector similarity, 0..1; 0 when not a vector candidate
  float combined = 0.0F;  // equal to score
  model::SymbolKind kind = model::SymbolKind::Function;
};

struct RetrieveError : OneOf<RetrieveError> {
  // A store operation of a caller that combines them with a search.
  struct Store {
    store::StoreError error;
    std::string display() const;
  };
  // The database engine failed (prepare, run, step or read a column).
  struct Storage {
    store::StoreError error;
    std::string display() const;
  };
  struct DimMismatch {
    std::size_t query = 0;
    std::size_t stored = 0;
    std::string display() const;
  };
  struct UnknownKind {
    std::string text;
    std::string display() const;
  };

  using Value = std::variant<Store, Storage, DimMismatch, UnknownKind>;

  RetrieveError() = default;
  template <AlternativeOf<RetrieveError> T>
  RetrieveError(T&& error) : value(std::forward<T>(error)) {}

  Value value;
};

// At most `options.limit` hits, best first. Reads the project's symbols once,
// its current vectors once per embedding kind and the candidates' metadata
// once; writes nothing. Limit 0 returns at once without touching the store.
Expected<std::vector<SearchHit>, RetrieveError> search(store::Store& store, std::string_view query,
                                                       const SearchOptions& options);

// Appends the lower-cased runs of 2 or more ASCII letters, digits and
// underscores of `text` to `tokens` (nothing removed or de-duplicated):
// "openFileReader(ctx)" gives "openfilereader" and "ctx".
void push_tokens(std::string_view text, std::vector<std::string>& tokens);

// English function words that say little about the code a query asks for.
inline constexpr std::string_view kFunctionWords[] = {"a",    "an", "the", "to", "of", "for", "with",
                                                      "in",   "on", "by",  "from", "into", "and", "or",
                                                      "is",   "it", "as",  "at"};

// Whether a query token counts only where it is a whole word of a text
// (bounded by characters other than ASCII letters, digits and "_"): tokens
// of one or two characters and the function words. Inside a longer word
// they are noise ("an" in "msanread", "to" in "atoi").
bool matches_whole_words_only(std::string_view token);

}  // namespace tavro::retrieve
