/*
 * Builds the metrics of one symbol body from its decisions, line range, tokens, effects and calls,
 * plus the idiom events passed beside it. Sums are kept in 64 bits and narrowed only when stored,
 * so large input ends at the int32 maximum.
 */
#include "tavro/metrics/metrics.hpp"

#include <algorithm>

#include "tavro/base/saturate.hpp"
#include "tavro/metrics/halstead.hpp"
#include "tavro/metrics/hashes.hpp"
#include "tavro/metrics/idioms.hpp"
#include "tavro/metrics/side_effects.hpp"

namespace tavro::metrics {
namespace {

std::int32_t lines_effective(const std::vector<protocol::BodyToken>& tokens) {
  std::uint64_t lines = 0;
  std::uint32_t last_line = 0;
  for (const auto& token : tokens) {
    if (token.line != 0 && token.line != last_line) {
      ++lines;
      last_line = token.line;
    }
  }
  return sat::narrow<std::int32_t>(lines);
}

}  // namespace

PerSymbolMetrics compute(const protocol::SymbolBodyNotification& body,
                         const std::vector<protocol::IdiomEventNotification>& idioms) {
  PerSymbolMetrics metrics;

  std::uint64_t cognitive = 0;
  std::uint32_t deepest = 0;
  for (const auto& decision : body.decisions) {
    // A decision costs its nesting plus one: nestings 0 and 1 add 1 + 2 = 3. Widening first keeps
    // the + 1 from wrapping.
    cognitive += static_cast<std::uint64_t>(decision.nesting) + 1;
    deepest = std::max(deepest, decision.nesting);
  }
  metrics.cyclomatic = sat::narrow<std::int32_t>(static_cast<std::uint64_t>(body.decisions.size()) + 1);
  metrics.cognitive = sat::narrow<std::int32_t>(cognitive);
  metrics.nesting = sat::narrow<std::int32_t>(deepest);

  // The lines are unsigned, so a reversed range must be caught before subtracting.
  const std::uint64_t span = body.end_line > body.start_line ? body.end_line - body.start_line : 0;
  metrics.loc_physical = sat::narrow<std::int32_t>(span + 1);
  metrics.lines_effective = lines_effective(body.tokens);

  const Halstead measures = halstead(body);
  metrics.halstead_volume = measures.volume;
  metrics.halstead_difficulty = measures.difficulty;
  metrics.side_effect_score = side_effect_score(body);

  measure_idioms(idioms, metrics);

  metrics.body_hash = body_hash(body);
  metrics.token_hash = token_hash(body);
  return metrics;
}

}  // namespace tavro::metrics
