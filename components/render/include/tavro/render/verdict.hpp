#pragma once
// Quality verdicts: five themes, each judged ok, weak, warning or worst with
// a short reason from the stored metrics and ranks of one function; a report
// card with one suggestion, and the one-line summary of a ranked list.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::json {
class Writer;
}

namespace tavro::render::verdict {

enum class Theme : std::uint8_t { Complexity, Coupling, Churn, SideEffects, Ambiguity };
// Each worse than the one before.
enum class Verdict : std::uint8_t { Ok, Weak, Warning, Worst };

// "complexity", "coupling", "churn", "side effects", "ambiguity".
std::string_view display(Theme theme);
// As display, but "side_effects".
std::string_view json_text(Theme theme);
// "ok", "weak", "warning", "worst".
std::string_view display(Verdict verdict);

struct ThemeVerdict {
  Theme theme = Theme::Complexity;
  Verdict verdict = Verdict::Ok;
  std::string reason;  // empty when ok
};

struct VerdictInputs {
  double side_effect_score = 0.0;
  double complexity_rank = 0.0;
  double coupling_rank = 0.0;
  double churn_rank = 0.0;
  double ambiguity_score = 0.0;
  std::int32_t cyclomatic = 0;
  std::int32_t cognitive = 0;
  std::int32_t nesting = 0;
  std::int32_t loc_physical = 0;
  std::int32_t fan_in = 0;
  std::int32_t fan_out = 0;
  bool has_doc = false;
};

using Verdicts = std::array<ThemeVerdict, 5>;

struct ReportCard {
  std::string qname;
  std::string kind;
  std::string file;
  std::int32_t loc = 0;
  Verdicts themes;
  std::optional<std::string> suggestion;
  // Symbols sharing the qname (build-tagged twins); the card shows the one
  // in `file`.
  std::uint32_t definitions = 1;
};

struct HotspotRow {
  std::string qname;
  std::int32_t loc = 0;
  Theme headline_theme = Theme::Complexity;
  Verdict headline_verdict = Verdict::Ok;
  std::string summary;
};

// The five verdicts in theme order. Scores and ranks compare "at least", so
// NaN counts as below every threshold.
Verdicts compute_verdicts(const VerdictInputs& inputs);

// The suggestion belongs to the worst theme, the later one on a tie; none
// when every theme is ok.
ReportCard report_card(std::string qname, std::string kind, std::string file, const VerdictInputs& inputs);

// "qname · kind · file", "N lines", a blank line, one padded line per theme,
// then a blank line and "suggested: ..." when there is a suggestion.
std::string render_report_card(const ReportCard& card);

// The headline is the worst theme, the earlier one on a tie (complexity and
// ok when all are ok); the summary names the two worst reasons, or "looks
// healthy".
HotspotRow hotspot_row(std::string qname, const VerdictInputs& inputs);

void write_json(json::Writer& writer, const ThemeVerdict& verdict);
void write_json(json::Writer& writer, const ReportCard& card);

}  // namespace tavro::render::verdict
