// The pieces of `search` and `rank` that need no store: snippets, the embed
// fallback, cut texts and the rank table.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tavro/cli/commands/rank.hpp"
#include "tavro/cli/commands/search.hpp"

namespace tavro::cli::commands {
namespace {

// The "..." line is added only when something was cut: six lines come back unchanged, eight become
// six plus the marker.
TEST(SearchSnippet, FirstSixLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string snippet;
  };
  const Case cases[] = {
      {"short", "a\nb", "a\nb"},
      {"six lines", "1\n2\n3\n4\n5\n6", "1\n2\n3\n4\n5\n6"},
      {"eight lines", "1\n2\n3\n4\n5\n6\n7\n8", "1\n2\n3\n4\n5\n6\n..."},
      {"carriage returns dropped", "a\r\nb\r\nc", "a\nb\nc"},
  };
  for (const Case& c : cases) EXPECT_EQ(search::first_lines(c.text), c.snippet) << c.name;
}

TEST(SearchEmbedding, NoModelMeansNoVector) {
  const char* old_model = std::getenv("TAVRO_EMBED_MODEL");
  // The value is copied because setenv may invalidate the pointer getenv returned. After that,
  // old_model is only tested for null.
  const std::string saved = old_model ? old_model : "";
  ::setenv("TAVRO_EMBED_MODEL", "/nonexistent/tavro-model.gguf", 1);
  EXPECT_FALSE(search::try_embed_query("parse a url"));
  // An unset variable is removed again instead of being set to an empty string, since later tests
  // in this process could tell the two apart.
  if (old_model) {
    ::setenv("TAVRO_EMBED_MODEL", saved.c_str(), 1);
  } else {
    ::unsetenv("TAVRO_EMBED_MODEL");
  }
}

// The width counts characters, not bytes, and includes the ellipsis. Four two-byte letters at
// width 3 give two letters plus the ellipsis, while three of them fit although they take six
// bytes.
TEST(RankText, TruncateCountsCharacters) {
  const std::string forty(40, 'q');
  const std::string thirty_eight(38, 'q');
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::string cut;
  };
  const Case cases[] = {
      {"40 characters in 38", forty, 38, std::string(37, 'q') + "\u2026"},
      {"38 characters stay", thirty_eight, 38, thirty_eight},
      {"50 characters in 42", std::string(50, 's'), 42, std::string(41, 's') + "\u2026"},
      {"multi-byte characters count once", "\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"multi-byte text that fits", "\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
  };
  for (const Case& c : cases) EXPECT_EQ(rank::truncate(c.text, c.width), c.cut) << c.name;
}

TEST(RankText, TableAndExplainLines) {
  // The name has 40 characters and the summary 50, so both overflow their columns. The table cuts
  // them to 38 (4 + 33 + ellipsis) and 42 (41 + ellipsis).
  const rank::RankListRow row{.qname = "pkg/" + std::string(36, 'x'),
                              .loc = 250,
                              .combined_score = 0.9,
                              .complexity_rank = 0.85,
                              .coupling_rank = 1.5,
                              .churn_rank = 0.0,
                              .side_effect_score = 0.25,
                              .ambiguity_score = 0.125,
                              .headline_theme = rank::Theme::Complexity,
                              .headline_verdict = render::verdict::Verdict::Warning,
                              .summary = std::string(50, 's')};
  // The heading follows the theme argument, not the row's own headline theme, which is Complexity
  // here. A coupling of 1.5 is printed as it is, not capped at 1.
  EXPECT_EQ(rank::render_rank_table({row}, rank::Theme::SideEffects),
            "rank side effects (1 rows)\n"
            "comb   cplx   coup   churn  effects ambig  symbol                                 summary\n"
            "0.900  0.850  1.500  0.000  0.250   0.125  pkg/" + std::string(33, 'x') + "\u2026 " + std::string(41, 's') +
                "\u2026\n");
  // An empty list replaces the heading and the column line with a single message.
  EXPECT_EQ(rank::render_rank_table({}, std::nullopt), "rank: no function or method rows found for this project\n");

  // Inputs left unset print as zero. The explain line keeps the full 40-character name and rounds
  // side effects to two decimals, 0.376 to 0.38; without a listed row there is no block at all.
  rank::RawRow raw{.qname = row.qname, .combined_score = 0.9, .inputs = {}};
  raw.inputs.cyclomatic = 18;
  raw.inputs.fan_in = 3;
  raw.inputs.fan_out = 2;
  raw.inputs.side_effect_score = 0.376;
  EXPECT_EQ(*rank::explain_blocks_for({raw}, {row}),
            "inputs:\n  " + row.qname + "  combined=0.900 cyc=18 cog=0 loc=0 fan=3+2 side_effects=0.38 ambiguity=0.00\n");
  EXPECT_FALSE(rank::explain_blocks_for({raw}, {}));
}

// Matching is case-sensitive and takes "effects" as a second word for side effects. "combined" is
// no dimension, and neither is the spelling with a space.
TEST(RankTargets, DimensionWordsAreExact) {
  const std::pair<const char*, bool> words[] = {{"complexity", true}, {"side-effects", true}, {"effects", true},
                                                {"Complexity", false}, {"combined", false}, {"side effects", false},
                                                {"", false}};
  for (const auto& [word, dimension] : words) EXPECT_EQ(rank::is_dimension_target(word), dimension) << word;
  EXPECT_EQ(rank::theme_from_str("sideeffects"), rank::Theme::SideEffects);
  EXPECT_EQ(rank::theme_from_str("churn"), rank::Theme::Churn);
}

}  // namespace
}  // namespace tavro::cli::commands
