/*
 * Judges one function on five themes and puts the result into words or JSON. compute_verdicts
 * applies one judge per theme to the same inputs and returns the results in the order of Theme.
 * report_card and hotspot_row both start from that array and look for the worst entry, with
 * opposite rules for ties; the rendering and JSON functions then format what they are given. The
 * numeric order of both enums matters: verdicts are compared by size, and the display functions
 * use the values as table indexes.
 */
#include "tavro/render/verdict.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "tavro/base/json.hpp"
#include "tavro/base/saturate.hpp"

namespace tavro::render::verdict {
namespace {

// Rank and score thresholds: a NaN is below every one.
bool at_least(double value, double threshold) { return value >= threshold; }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Starts at Weak and tests for worst, warning and ok in that order, so whatever matches none stays
// Weak. Cyclomatic 10 with 50 lines and rank 0.2 is Weak, with the reason "branchy".
ThemeVerdict complexity(const VerdictInputs& in) {
  const double r = in.complexity_rank;
  Verdict v = Verdict::Weak;
  if (in.cyclomatic >= 30 || in.loc_physical >= 500 || at_least(r, 0.95)) {
    v = Verdict::Worst;
  } else if (in.cyclomatic >= 15 || in.loc_physical >= 200 || at_least(r, 0.8)) {
    v = Verdict::Warning;
  } else if (in.cyclomatic < 8 && in.cognitive < 15 && !at_least(r, 0.5)) {
    // Needs all three signals to be low: a cognitive value of 15 alone keeps the verdict at Weak.
    // A NaN rank does not stand in the way of ok.
    v = Verdict::Ok;
  }
  if (v == Verdict::Ok) return {Theme::Complexity, v, {}};
  std::vector<std::string> parts;
  if (in.loc_physical >= 200) parts.push_back(fmt::format("{} lines", in.loc_physical));
  if (in.cyclomatic >= 15) {
    parts.emplace_back("many decision branches");
  } else if (in.cyclomatic >= 8) {
    parts.emplace_back("branchy");
  }
  // Nesting adds to the reason but has no influence on the verdict.
  if (in.nesting >= 5) parts.emplace_back("deeply nested");
  // The fallback covers verdicts caused by the rank or the cognitive value alone: cyclomatic 3, 40
  // lines and rank 0.85 give a warning without a single phrase.
  return {Theme::Complexity, v, parts.empty() ? "above codebase norm" : join(parts, ", ")};
}

ThemeVerdict coupling(const VerdictInputs& in) {
  // Added in 64 bits, because two large 32-bit counts could overflow; the sum is then clamped to
  // the 32-bit range.
  const std::int64_t sum = std::int64_t{in.fan_in} + in.fan_out;
  const std::int64_t degree = sat::narrow<std::int32_t>(sum);
  const double r = in.coupling_rank;
  Verdict v = Verdict::Weak;
  if (degree >= 30 || at_least(r, 0.95)) {
    v = Verdict::Worst;
  } else if (degree >= 15 || at_least(r, 0.8)) {
    v = Verdict::Warning;
  } else if (degree < 8 && !at_least(r, 0.5)) {
    v = Verdict::Ok;
  }
  if (v == Verdict::Ok) return {Theme::Coupling, v, {}};
  // The verdict looks at the sum, the phrases at each direction. 7 callers and 8 callees make 15,
  // a warning with "many dependencies"; 5 and 5 make 10, which is Weak with the fallback text.
  std::vector<std::string> parts;
  if (in.fan_in >= 15) {
    parts.emplace_back("called from many places");
  } else if (in.fan_in >= 8) {
    parts.emplace_back("widely used");
  }
  if (in.fan_out >= 15) {
    parts.emplace_back("depends on many places");
  } else if (in.fan_out >= 8) {
    parts.emplace_back("many dependencies");
  }
  return {Theme::Coupling, v, parts.empty() ? "high in-codebase entanglement" : join(parts, ", ")};
}

// The first band the value reaches, from the worst down; ok below them all.
ThemeVerdict banded(Theme theme, double value, const std::array<std::pair<double, const char*>, 3>& bands) {
  // Paired with the bands by index, so bands have to be given with falling thresholds; a lower one
  // in front would catch the higher values. A churn rank of 0.85 misses 0.95, reaches 0.8 and
  // becomes a warning.
  const Verdict verdicts[] = {Verdict::Worst, Verdict::Warning, Verdict::Weak};
  for (std::size_t i = 0; i < bands.size(); ++i) {
    if (at_least(value, bands[i].first)) return {theme, verdicts[i], bands[i].second};
  }
  return {theme, Verdict::Ok, {}};
}

// Without a doc the length alone decides and the score is not read: 20 lines are Weak, 30 a
// warning. With a doc the length plays no part. This theme never reaches Worst.
ThemeVerdict ambiguity(const VerdictInputs& in) {
  if (!in.has_doc) {
    if (in.loc_physical >= 30) return {Theme::Ambiguity, Verdict::Warning, "no documentation"};
    if (in.loc_physical >= 12) return {Theme::Ambiguity, Verdict::Weak, "no documentation"};
    return {Theme::Ambiguity, Verdict::Ok, {}};
  }
  if (at_least(in.ambiguity_score, 0.6)) return {Theme::Ambiguity, Verdict::Warning, "intent is hard to infer"};
  if (at_least(in.ambiguity_score, 0.3)) return {Theme::Ambiguity, Verdict::Weak, "intent is somewhat unclear"};
  return {Theme::Ambiguity, Verdict::Ok, {}};
}

std::string_view suggestion_for(Theme theme) {
  switch (theme) {
    case Theme::Complexity:
      return "consider splitting this into smaller pieces";
    case Theme::Coupling:
      return "consider narrowing this symbol's surface area";
    case Theme::Churn:
      return "this code is in flux \u2014 be cautious about further changes";
    case Theme::SideEffects:
      return "consider isolating side effects from the core logic";
    case Theme::Ambiguity:
      return "update the documentation to match the current behaviour";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return {};
}

}  // namespace

std::string_view display(Theme theme) {
  // Indexed by the enum value, so the entries have to follow the order of Theme and grow with it.
  constexpr std::string_view kTexts[] = {"complexity", "coupling", "churn", "side effects", "ambiguity"};
  return kTexts[static_cast<std::size_t>(theme)];
}

std::string_view json_text(Theme theme) {
  return theme == Theme::SideEffects ? "side_effects" : display(theme);
}

std::string_view display(Verdict verdict) {
  // Follows the order of Verdict in the same way.
  constexpr std::string_view kTexts[] = {"ok", "weak", "warning", "worst"};
  return kTexts[static_cast<std::size_t>(verdict)];
}

Verdicts compute_verdicts(const VerdictInputs& inputs) {
  // Entry i holds the theme with value i; the tie rules of report_card and hotspot_row rely on
  // this order.
  return {complexity(inputs), coupling(inputs),
          banded(Theme::Churn, inputs.churn_rank,
                 {{{0.95, "changing very often"}, {0.8, "changes frequently"}, {0.5, "changed several times recently"}}}),
          banded(Theme::SideEffects, inputs.side_effect_score,
                 {{{0.7, "mutates external state heavily"}, {0.5, "noticeable side effects"}, {0.3, "some side effects"}}}),
          ambiguity(inputs)};
}

ReportCard report_card(std::string qname, std::string kind, std::string file, const VerdictInputs& inputs) {
  // `definitions` keeps its default of 1, as the inputs carry no count of twins.
  ReportCard card{.qname = std::move(qname), .kind = std::move(kind), .file = std::move(file),
                  .loc = inputs.loc_physical, .themes = compute_verdicts(inputs), .suggestion = std::nullopt};
  const ThemeVerdict* worst = &card.themes[0];
  for (const ThemeVerdict& t : card.themes) {
    // ">=" lets a later theme replace an equal one: with coupling and ambiguity both at warning,
    // the suggestion is about the documentation. When all are ok this ends at the last theme, and
    // the check below leaves the suggestion out.
    if (t.verdict >= worst->verdict) worst = &t;
  }
  if (worst->verdict != Verdict::Ok) card.suggestion = std::string(suggestion_for(worst->theme));
  return card;
}

std::string render_report_card(const ReportCard& card) {
  std::string out = fmt::format("{} \u00b7 {} \u00b7 {}\n", card.qname, card.kind, card.file);
  // A length of 0 or less counts as unknown and gets no line.
  if (card.loc >= 1) out += fmt::format("{} lines\n", card.loc);
  if (card.definitions > 1) {
    out += fmt::format("{} definitions share this name; this card shows the one in {}\n", card.definitions,
                       card.file.empty() ? "no file" : card.file);
  }
  out += "\n";
  for (const ThemeVerdict& t : card.themes) {
    // Separate format so that no column gap is written for an empty reason; the verdict is padded
    // either way.
    if (t.reason.empty()) {
      out += fmt::format("  {:<10}  {:<8}\n", display(t.theme), display(t.verdict));
    } else {
      out += fmt::format("  {:<10}  {:<8}  {}\n", display(t.theme), display(t.verdict), t.reason);
    }
  }
  if (card.suggestion) out += "\nsuggested: " + *card.suggestion + "\n";
  return out;
}

HotspotRow hotspot_row(std::string qname, const VerdictInputs& inputs) {
  const Verdicts themes = compute_verdicts(inputs);
  const ThemeVerdict* headline = &themes[0];
  for (const ThemeVerdict& t : themes) {
    // ">" keeps the earlier of two equals, so coupling and ambiguity both at warning give coupling
    // as the headline, unlike the suggestion in report_card.
    if (t.verdict > headline->verdict) headline = &t;
  }
  // Points into `themes`, which has to stay unchanged while these pointers are in use.
  std::vector<const ThemeVerdict*> flagged;
  for (const ThemeVerdict& t : themes) {
    if (t.verdict != Verdict::Ok) flagged.push_back(&t);
  }
  // Stable, so equal verdicts stay in theme order and the first reason belongs to the headline
  // theme. Complexity weak, coupling warning and churn worst give the churn reason, then the
  // coupling one.
  std::stable_sort(flagged.begin(), flagged.end(),
                   [](const ThemeVerdict* a, const ThemeVerdict* b) { return a->verdict > b->verdict; });
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < flagged.size() && i < 2; ++i) {
    const ThemeVerdict& t = *flagged[i];
    parts.push_back(t.reason.empty() ? fmt::format("{}: {}", display(t.theme), display(t.verdict)) : t.reason);
  }
  return HotspotRow{.qname = std::move(qname),
                    .loc = inputs.loc_physical,
                    .headline_theme = headline->theme,
                    .headline_verdict = headline->verdict,
                    .summary = parts.empty() ? "looks healthy" : join(parts, "; ")};
}

void write_json(json::Writer& writer, const ThemeVerdict& verdict) {
  writer.begin_object();
  writer.member("theme", json_text(verdict.theme));
  writer.member("verdict", display(verdict.verdict));
  writer.member("reason", verdict.reason);
  writer.end_object();
}

void write_json(json::Writer& writer, const ReportCard& card) {
  writer.begin_object();
  writer.member("qname", card.qname);
  writer.member("kind", card.kind);
  writer.member("file", card.file);
  writer.member("loc", card.loc);
  writer.key("themes").begin_array();
  for (const ThemeVerdict& t : card.themes) write_json(writer, t);
  writer.end_array();
  // The key is written in either case, with null for no suggestion, so readers can rely on its
  // presence.
  writer.key("suggestion");
  if (card.suggestion) {
    writer.string(*card.suggestion);
  } else {
    writer.null();
  }
  writer.member("definitions", card.definitions);
  writer.end_object();
}

}  // namespace tavro::render::verdict
