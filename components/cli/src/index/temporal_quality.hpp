#pragma once
// Historical per-symbol quality over the project's pending parse units.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/store/db.hpp"
#include "index/dispatch.hpp"

namespace tavro::cli {

struct TemporalQualityError {
  std::string text;
  std::string display() const { return text; }
};

struct TemporalQualityCounts {
  std::uint32_t parse_units = 0;
  std::uint32_t raw_fact_rows = 0;
  std::uint32_t intervals_written = 0;
};

// Called on the caller's thread with (units done, units total).
using TemporalQualityProgress = std::function<void(std::uint32_t, std::uint32_t)>;

Expected<TemporalQualityCounts, TemporalQualityError> materialize_temporal_quality(
    store::Store& store, std::int64_t project_id, const std::filesystem::path& root,
    const std::vector<DetectedLanguage>& languages, bool include_tests, const std::vector<std::string>& exclude,
    const TemporalQualityProgress& progress);

}  // namespace tavro::cli
