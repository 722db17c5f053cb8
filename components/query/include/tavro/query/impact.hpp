#pragma once
// What a change to one symbol reaches: its direct and transitive callers,
// the tests among them, the generated files of its direct callers, and the
// interfaces of a method's receiver type.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/model/symbol.hpp"
#include "tavro/query/lookup.hpp"
#include "tavro/query/types.hpp"
#include "tavro/store/db.hpp"

namespace tavro::query {

// Direct callers an impact keeps, and the walk depth that 0 stands for.
inline constexpr std::uint32_t kImpactDirectLimit = 500;
inline constexpr std::uint32_t kImpactDefaultDepth = 5;

struct ImpactOptions {
  std::int64_t project_id = 0;  // 0 = every project
  std::uint32_t depth = 0;      // 0 = kImpactDefaultDepth
};

Expected<ImpactRow, QueryError> impact(store::Store& store, std::string_view qname, const ImpactOptions& options);

// The impact of a symbol already looked up (or otherwise read from the
// index): its id, kind, receiver type and package path are used. A caller
// that holds the row needs no second lookup, which could find other symbols
// sharing its qualified name.
Expected<ImpactRow, QueryError> impact_of(store::Store& store, const SymbolRow& root, const ImpactOptions& options);

// The impacts of several symbols, by position, each as impact_of gives it
// for that symbol alone. Every step runs one statement for all of them (the
// walk one per level), so many roots cost about as much as one.
Expected<std::vector<ImpactRow>, QueryError> impacts_of(store::Store& store, const std::vector<SymbolRow>& roots,
                                                        const ImpactOptions& options);

// The symbol of kind "type" named by a receiver (leading asterisks removed)
// in the method's own package.
Expected<std::optional<std::int64_t>, QueryError> lookup_receiver_type(store::Store& store,
                                                                       std::string_view import_path,
                                                                       std::string_view receiver_type,
                                                                       std::int64_t project_id);

// The interface symbols recorded as implemented by a type.
Expected<std::vector<model::Symbol>, QueryError> interfaces_implemented_by(store::Store& store,
                                                                           std::int64_t type_id,
                                                                           std::int64_t project_id);

}  // namespace tavro::query
