// Verdicts, report cards and hotspot rows, byte for byte.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "tavro/base/json.hpp"
#include "tavro/render/verdict.hpp"

namespace tavro::render::verdict {
namespace {

// Pins the exact text, JSON and verdict levels that the verdict functions give for hand-picked
// metrics. Each test starts from documented(), which sets only has_doc, so a missing doc cannot
// raise the ambiguity theme unless a case clears the flag again. The inputs then go through
// report_card and its two renderers, through hotspot_row, or straight to compute_verdicts. The
// tests share no state and can run in any order.
VerdictInputs documented() { return VerdictInputs{.has_doc = true}; }

TEST(Verdict, WorkedExampleCardAndHotspotRow) {
  VerdictInputs in = documented();
  in.cyclomatic = 18;
  in.cognitive = 20;
  // Nesting 3 adds no phrase to the complexity reason; the table below shows "deeply nested" at
  // nesting 5 together with cyclomatic 8.
  in.nesting = 3;
  in.loc_physical = 250;
  in.churn_rank = 0.85;
  const ReportCard card = report_card("store.Writer.Flush", "method", "store/writer.go", in);
  // The spacing is part of the contract. Labels are padded to 10 columns and verdicts to 8, so an
  // ok row ends in spaces even without a reason. "side effects" has 12 characters, overflows its
  // column and pushes its verdict two places right.
  EXPECT_EQ(render_report_card(card),
            "store.Writer.Flush \u00b7 method \u00b7 store/writer.go\n"
            "250 lines\n"
            "\n"
            "  complexity  warning   250 lines, many decision branches\n"
            "  coupling    ok      \n"
            "  churn       warning   changes frequently\n"
            "  side effects  ok      \n"
            "  ambiguity   ok      \n"
            "\n"
            "suggested: this code is in flux \u2014 be cautious about further changes\n");
  const HotspotRow hot = hotspot_row("store.Writer.Flush", in);
  // Complexity and churn tie at warning; the headline goes to complexity, the theme the card lists
  // first.
  EXPECT_EQ(hot.headline_theme, Theme::Complexity);
  EXPECT_EQ(hot.headline_verdict, Verdict::Warning);
  EXPECT_EQ(hot.loc, 250);
  // Reasons within one theme are joined with ", " and the themes with "; ".
  EXPECT_EQ(hot.summary, "250 lines, many decision branches; changes frequently");

  std::ostringstream out;
  json::Writer writer(out, json::Layout::Compact);
  // The JSON keeps what the text layout drops or alters: ok themes carry an empty reason, the
  // theme is spelled "side_effects", and the suggestion comes without its "suggested: " prefix.
  write_json(writer, card);
  EXPECT_EQ(out.str(),
            "{\"qname\":\"store.Writer.Flush\",\"kind\":\"method\",\"file\":\"store/writer.go\",\"loc\":250,\"themes\":["
            "{\"theme\":\"complexity\",\"verdict\":\"warning\",\"reason\":\"250 lines, many decision branches\"},"
            "{\"theme\":\"coupling\",\"verdict\":\"ok\",\"reason\":\"\"},"
            "{\"theme\":\"churn\",\"verdict\":\"warning\",\"reason\":\"changes frequently\"},"
            "{\"theme\":\"side_effects\",\"verdict\":\"ok\",\"reason\":\"\"},"
            "{\"theme\":\"ambiguity\",\"verdict\":\"ok\",\"reason\":\"\"}],"
            "\"suggestion\":\"this code is in flux \u2014 be cautious about further changes\",\"definitions\":1}");
}

TEST(Verdict, HealthySymbol) {
  // With an empty path the heading still ends in its separator and a space. No line count is set,
  // so that line is absent, and with every theme ok there is no suggestion block.
  const ReportCard card = report_card("p.F", "function", "", documented());
  EXPECT_EQ(render_report_card(card),
            "p.F \u00b7 function \u00b7 \n\n  complexity  ok      \n  coupling    ok      \n  churn       ok      \n"
            "  side effects  ok      \n  ambiguity   ok      \n");
  const HotspotRow hot = hotspot_row("p.F", documented());
  // With nothing to report the headline still needs a theme, and it falls to complexity at ok.
  EXPECT_EQ(hot.headline_theme, Theme::Complexity);
  EXPECT_EQ(hot.headline_verdict, Verdict::Ok);
  EXPECT_EQ(hot.summary, "looks healthy");
}

TEST(Verdict, ThresholdsAndReasons) {
  // Ordered comparisons with NaN are false, so a NaN input reaches no threshold and stays ok.
  // Rewriting a check as a negated "less than" would turn these rows into failures.
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Two of these add up to 4294967294, which does not fit in a signed 32-bit integer, so the
  // degree must not be summed plainly in that type.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  struct Case {
    const char* name;
    VerdictInputs in;
    Theme theme;
    Verdict verdict;
    const char* reason;
  };
  // Applies the change to a fresh documented() value, so no row inherits settings from another.
  auto with = [](auto change) {
    VerdictInputs in = documented();
    change(in);
    return in;
  };
  // Neighbouring rows pin both sides of a limit: cyclomatic 29 is a warning and 30 is worst;
  // undocumented code is ok at 11 lines and weak at 12. Others show signals combining: with fan 16
  // and 9, a coupling rank of 0.95 lifts warning to worst but leaves the reason unchanged.
  const Case cases[] = {
      {"cyclomatic 30", with([](auto& i) { i.cyclomatic = 30; }), Theme::Complexity, Verdict::Worst, "many decision branches"},
      {"cyclomatic 29", with([](auto& i) { i.cyclomatic = 29; }), Theme::Complexity, Verdict::Warning, "many decision branches"},
      {"cognitive 15", with([](auto& i) { i.cyclomatic = 3; i.cognitive = 15; }), Theme::Complexity, Verdict::Weak,
       "above codebase norm"},
      {"nesting alone", with([](auto& i) { i.nesting = 5; }), Theme::Complexity, Verdict::Ok, ""},
      {"nesting and branches", with([](auto& i) { i.nesting = 5; i.cyclomatic = 8; }), Theme::Complexity, Verdict::Weak,
       "branchy, deeply nested"},
      {"NaN complexity rank", with([&](auto& i) { i.complexity_rank = kNaN; }), Theme::Complexity, Verdict::Ok, ""},
      {"fan 16 and 9", with([](auto& i) { i.fan_in = 16; i.fan_out = 9; }), Theme::Coupling, Verdict::Warning,
       "called from many places, many dependencies"},
      {"fan 16 and 9, rank 0.95", with([](auto& i) { i.fan_in = 16; i.fan_out = 9; i.coupling_rank = 0.95; }),
       Theme::Coupling, Verdict::Worst, "called from many places, many dependencies"},
      {"degree saturates", with([&](auto& i) { i.fan_in = kMax; i.fan_out = kMax; }), Theme::Coupling, Verdict::Worst,
       "called from many places, depends on many places"},
      {"rank only", with([](auto& i) { i.coupling_rank = 0.5; }), Theme::Coupling, Verdict::Weak,
       "high in-codebase entanglement"},
      {"churn 0.5", with([](auto& i) { i.churn_rank = 0.5; }), Theme::Churn, Verdict::Weak, "changed several times recently"},
      {"NaN churn", with([&](auto& i) { i.churn_rank = kNaN; }), Theme::Churn, Verdict::Ok, ""},
      {"side effects 0.7", with([](auto& i) { i.side_effect_score = 0.7; }), Theme::SideEffects, Verdict::Worst,
       "mutates external state heavily"},
      {"NaN side effects", with([&](auto& i) { i.side_effect_score = kNaN; }), Theme::SideEffects, Verdict::Ok, ""},
      {"undocumented, 11 lines", with([](auto& i) { i.has_doc = false; i.loc_physical = 11; }), Theme::Ambiguity,
       Verdict::Ok, ""},
      {"undocumented, 12 lines", with([](auto& i) { i.has_doc = false; i.loc_physical = 12; }), Theme::Ambiguity,
       Verdict::Weak, "no documentation"},
      {"undocumented, 30 lines", with([](auto& i) { i.has_doc = false; i.loc_physical = 30; }), Theme::Ambiguity,
       Verdict::Warning, "no documentation"},
      {"ambiguity 1.0 is never worst", with([](auto& i) { i.ambiguity_score = 1.0; }), Theme::Ambiguity,
       Verdict::Warning, "intent is hard to infer"},
      {"NaN ambiguity", with([&](auto& i) { i.ambiguity_score = kNaN; }), Theme::Ambiguity, Verdict::Ok, ""},
  };
  for (const Case& c : cases) {
    // The theme's enum value is the index, so the results must stay in enum order; the theme check
    // below fails if the two drift apart.
    const ThemeVerdict v = compute_verdicts(c.in)[static_cast<std::size_t>(c.theme)];
    EXPECT_EQ(v.theme, c.theme) << c.name;
    EXPECT_EQ(v.verdict, c.verdict) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

TEST(Verdict, CardLinesAndSummaryChoices) {
  VerdictInputs in = documented();
  in.side_effect_score = 0.5;  // warning
  in.churn_rank = 0.96;        // worst
  in.cyclomatic = 9;           // weak
  in.loc_physical = 0;
  const ReportCard card = report_card("p.F", "function", "p/f.go", in);
  const std::string text = render_report_card(card);
  EXPECT_EQ(text.find(" lines\n"), std::string::npos) << text;
  // The leading newline ties the match to the start of a row, so the two-space indent is checked
  // too.
  EXPECT_NE(text.find("\n  side effects  warning   noticeable side effects\n"), std::string::npos) << text;
  // Churn is at worst here and gives the same suggestion as it does at warning in the worked
  // example.
  EXPECT_EQ(card.suggestion, "this code is in flux \u2014 be cautious about further changes");
  // Three themes not ok: only the two worst are named.
  EXPECT_EQ(hotspot_row("p.F", in).summary, "changing very often; noticeable side effects");
  // A negative count is treated like zero: the card leaves the line out. The card is built again
  // because the count reaches it through the inputs.
  in.loc_physical = -4;
  EXPECT_EQ(render_report_card(report_card("p.F", "function", "p/f.go", in)).find(" lines\n"), std::string::npos);
}

}  // namespace
}  // namespace tavro::render::verdict
