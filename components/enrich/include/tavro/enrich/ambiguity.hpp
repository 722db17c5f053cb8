#pragma once
// Ambiguity of symbols from documentation coverage and word overlap.

#include <cstdint>

#include "tavro/base/expected.hpp"
#include "tavro/enrich/error.hpp"
#include "tavro/store/db.hpp"

namespace tavro::enrich {

Expected<void, EnrichError> compute_ambiguity(store::Store& store, std::int64_t project_id);

}  // namespace tavro::enrich
