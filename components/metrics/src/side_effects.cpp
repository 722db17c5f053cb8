/*
 * Scores how strongly a body acts on the outside, from 0 to 1, by adding a weight for each
 * recorded effect and a fixed weight for each call whose target is recognised. A target is
 * recognised by its full path or by its last segment alone.
 */
#include "tavro/metrics/side_effects.hpp"

#include <algorithm>
#include <array>

namespace tavro::metrics {
namespace {

// Full paths are needed where the last segment is not a listed name: "std::process::exit" matches
// here, while "process::exit" does not.
constexpr std::array<std::string_view, 14> kSideEffectingPaths = {
    "std::fs::copy",       "std::fs::write",          "std::fs::rename",
    "std::fs::hard_link",  "std::fs::create_dir",     "std::fs::create_dir_all",
    "std::fs::remove_dir", "std::fs::remove_dir_all", "std::fs::remove_file",
    "std::fs::set_permissions", "std::env::set_var",  "std::env::remove_var",
    "std::env::set_current_dir", "std::process::exit",
};

constexpr std::array<std::string_view, 22> kSideEffectingNames = {
    "bind",   "copy",    "open",    "recv",     "send",      "flush",     "panic",  "print",
    "spawn",  "write",   "create",  "eprint",   "output",    "rename",    "status", "connect",
    "println", "set_var", "eprintln", "write_all", "write_fmt", "remove_file",
};

constexpr double kCallWeight = 0.2;

std::string_view last_segment(std::string_view target) {
  // "::" takes precedence over ".", so "a::b.write" yields "b.write", which is not a listed name,
  // while "std.fs.write" yields "write".
  if (const auto colons = target.rfind("::"); colons != std::string_view::npos) {
    return target.substr(colons + 2);
  }
  if (const auto dot = target.rfind('.'); dot != std::string_view::npos) {
    return target.substr(dot + 1);
  }
  return target;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

double effect_weight(protocol::EffectKind kind) {
  switch (kind) {
    case 2: return 0.2;
    case 3: return 0.4;
    case 4: return 0.2;
    default: return 0.0;
  }
}

bool is_side_effecting_call(std::string_view target) {
  // A target found in both lists, such as "std::fs::write", still adds its weight once.
  return contains(kSideEffectingPaths, target) ||
         contains(kSideEffectingNames, last_segment(target));
}

double side_effect_score(const protocol::SymbolBodyNotification& body) {
  double score = 0.0;
  for (const auto kind : body.effects) score += effect_weight(kind);
  for (const auto& call : body.calls) {
    if (is_side_effecting_call(call.target)) score += kCallWeight;
  }
  // Six recognised calls sum to about 1.2 and are cut to 1.0.
  return std::clamp(score, 0.0, 1.0);
}

}  // namespace tavro::metrics
