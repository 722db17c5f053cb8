#pragma once
// The five steps of an index run and where each one's progress lies in the
// run's overall fraction.

#include <cstddef>
#include <cstdint>

#include "tavro/cli/index_command.hpp"

namespace tavro::cli {

// In the order a run takes them; the value is the step's place in
// StepWeights.
enum class Step : std::uint8_t { Parse, GitHistory, Scores, HistoricalQuality, Embeddings };

inline constexpr std::size_t kStepCount = 5;

constexpr std::size_t step_index(Step step) { return static_cast<std::size_t>(step); }

// The step's share of the overall fraction.
inline float share(const StepWeights& w, Step step) { return w[step_index(step)]; }

// The overall fraction when `step` begins: the shares of the steps before it,
// added from the first on, so that every display of a step's start shows the
// same value.
inline float progress_before(const StepWeights& w, Step step) {
  float before = 0.0F;
  for (std::size_t i = 0; i < step_index(step); ++i) before += w[i];
  return before;
}

// The overall fraction once `ratio` (0 to 1) of the step is done.
inline float progress_within(const StepWeights& w, Step step, float ratio) {
  return progress_before(w, step) + share(w, step) * ratio;
}

// The overall fraction once the step is done.
inline float progress_after(const StepWeights& w, Step step) { return progress_before(w, step) + share(w, step); }

}  // namespace tavro::cli
