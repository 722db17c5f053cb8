#pragma once
// A score in [0, 1] of how much a body changes state outside itself: weighted
// declarations and assignments plus calls of known side-effecting operations.

#include <string_view>

#include "tavro/protocol/notifications.hpp"

namespace tavro::metrics {

// Weight of one effect kind: 0 and 1 weigh 0.0, 2 and 4 weigh 0.2, 3 weighs
// 0.4; unknown kinds weigh nothing.
double effect_weight(protocol::EffectKind kind);

// True when a call target names a known side-effecting operation (a listed
// full path, or a listed last segment).
bool is_side_effecting_call(std::string_view target);

double side_effect_score(const protocol::SymbolBodyNotification& body);

}  // namespace tavro::metrics
