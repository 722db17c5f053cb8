// Placeholder historical quality: reports an empty plan and succeeds until
// the history engine replaces it; the index run already calls it with its
// final shape.
#include "index/temporal_quality.hpp"

namespace tavro::cli {

Expected<TemporalQualityCounts, TemporalQualityError> materialize_temporal_quality(
    store::Store&, std::int64_t, const std::filesystem::path&, const std::vector<DetectedLanguage>&, bool,
    const std::vector<std::string>&, const TemporalQualityProgress& progress) {
  if (progress) progress(0, 0);
  return TemporalQualityCounts{};
}

}  // namespace tavro::cli
