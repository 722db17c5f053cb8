#pragma once
// Resolving a qualified name, as people and agents type it, to exactly one
// indexed symbol of a project, and the error of every query operation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/base/one_of.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/query/types.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/error.hpp"

namespace tavro::query {

struct QueryError : OneOf<QueryError> {
  // The database engine failed (prepare, bind, run or read).
  struct Storage {
    store::StoreError error;
    std::string display() const;
  };
  struct NotFound {
    std::string text;
    std::string display() const;
  };
  struct Ambiguous {
    std::string qname;            // as typed
    std::uint64_t count = 0;      // every distinct object path, not only the listed ones
    std::string candidates;       // at most 8 distinct object paths, joined by " | "
    std::string display() const;
  };
  // A unified diff that cannot be read (diff review).
  struct DiffParse {
    std::string text;
    std::string display() const;
  };

  using Value = std::variant<Storage, NotFound, Ambiguous, DiffParse>;

  QueryError() = default;
  template <AlternativeOf<QueryError> T>
  QueryError(T&& error) : value(std::forward<T>(error)) {}
  QueryError(store::StoreError error) : value(Storage{std::move(error)}) {}

  Value value;
};

// Most candidates an ambiguity error lists.
inline constexpr std::uint32_t kMaxCandidates = 8;

// Project id 0 reads every project.
Expected<SymbolRow, QueryError> lookup_symbol_by_qname(store::Store& store, std::string_view qname,
                                                       std::int64_t project_id);

// Every symbol of the one object path the name resolves to: several when
// symbols share it (build-tagged twins), the definition in the lowest file
// path at the lowest offset first. Errors as lookup_symbol_by_qname; an
// ambiguity lists distinct object paths, a shared one with its files. A name
// longer than every stored object path is not found at once; the cost of a
// lookup grows with the name's length and the packages it begins with.
Expected<std::vector<std::int64_t>, QueryError> lookup_symbol_ids_by_qname(store::Store& store, std::string_view qname,
                                                                          std::int64_t project_id);
// The symbols of one object path in the order the answers above take them:
// the definition in the lowest file path at the lowest offset first (those
// without a file last, then by id), each with its file ("" without one).
struct PathDefinition {
  std::int64_t symbol_id = 0;
  std::string file;
};
Expected<std::vector<PathDefinition>, QueryError> definitions_of_path(store::Store& store,
                                                                      std::string_view object_path,
                                                                      std::int64_t project_id);

// The first of lookup_symbol_ids_by_qname, with the same errors, without
// reading the symbol's texts and file.
Expected<std::int64_t, QueryError> lookup_symbol_id_by_qname(store::Store& store, std::string_view qname,
                                                             std::int64_t project_id);

// The rows of one lookup statement: at most kMaxCandidates of them, and the
// number of symbols that matched.
struct Candidates {
  std::vector<SymbolRow> rows;
  std::uint64_t total = 0;
};

// Symbols named by `rest` ("Name" or "Receiver.Name") in packages whose
// import path is `package` or ends with "/" and `package`, non-tests first.
Expected<Candidates, QueryError> lookup_by_package_suffix(store::Store& store, std::string_view package,
                                                          std::string_view rest, std::int64_t project_id);

// The ambiguity error for `qname` over these candidates.
QueryError ambiguous(std::string_view qname, const Candidates& candidates);

// The id and import path of the package with exactly this import path.
Expected<std::optional<std::pair<std::int64_t, std::string>>, QueryError> package_id(store::Store& store,
                                                                                     std::string_view import_path,
                                                                                     std::int64_t project_id);

// The stored kind text; anything unknown (the empty text included) is a function.
model::SymbolKind parse_kind(std::string_view text);

}  // namespace tavro::query
