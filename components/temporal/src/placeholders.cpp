// Placeholder history services: they succeed without reading git or writing
// the store until the history engine replaces them; the index run already
// calls them with their final shape.
#include "tavro/temporal/materialize.hpp"
#include "tavro/temporal/signals.hpp"

namespace tavro::temporal {

Expected<GitSignalCounts, TemporalError> populate_git_signals(store::Store&, std::int64_t,
                                                              const std::filesystem::path&) {
  return GitSignalCounts{};
}

Expected<MaterializeStats, TemporalError> materialize_with_progress_cancel_options(
    store::Store&, std::int64_t, const std::filesystem::path&, const MaterializeOptions&,
    const MaterializeProgress&, const std::shared_ptr<std::atomic<bool>>& cancel) {
  if (cancel && cancel->load()) {
    return unexpected(TemporalError::Cancelled{});
  }
  return MaterializeStats{};
}

}  // namespace tavro::temporal
