/*
 * Checks the per-body metrics with small hand-built bodies whose results can be worked out on
 * paper. The helpers fill just the part of a body that a test needs and leave the rest at its
 * defaults. Several cases call both the single measure and compute, which shows that compute
 * passes the value on unchanged. Sums of weights are compared with a tolerance, because 0.2 has no
 * exact binary form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tavro/metrics/halstead.hpp"
#include "tavro/metrics/idioms.hpp"
#include "tavro/metrics/metrics.hpp"
#include "tavro/metrics/side_effects.hpp"

namespace tavro::metrics {
namespace {

using protocol::BodyCall;
using protocol::BodyToken;
using protocol::Decision;
using protocol::DecisionKind;
using protocol::IdiomEventNotification;
using protocol::SymbolBodyNotification;
using protocol::TokenClass;

constexpr auto kOp = TokenClass::Operator;
constexpr auto kVal = TokenClass::Operand;
constexpr auto kKw = TokenClass::Keyword;

SymbolBodyNotification with_tokens(std::vector<BodyToken> tokens) {
  SymbolBodyNotification body;
  body.tokens = std::move(tokens);
  return body;
}

SymbolBodyNotification with_decisions(std::vector<std::uint32_t> nestings) {
  SymbolBodyNotification body;
  // The kind is the same for each decision because compute reads only the nesting.
  for (const auto nesting : nestings) body.decisions.push_back({nesting, DecisionKind::If});
  return body;
}

std::vector<IdiomEventNotification> idioms(std::vector<std::string> names) {
  std::vector<IdiomEventNotification> events;
  // Tallying looks only at the idiom name, so the other two values are fillers.
  for (auto& name : names) events.push_back({std::move(name), "p.f", 0});
  return events;
}

TEST(Metrics, EmptyBodyHasTheBaselineValues) {
  // A body without decisions still has one path, and equal start and end lines still count as one
  // line, hence the two values of 1.
  const auto metrics = compute(SymbolBodyNotification{}, {});
  EXPECT_EQ(metrics.cyclomatic, 1);
  EXPECT_EQ(metrics.cognitive, 0);
  EXPECT_EQ(metrics.nesting, 0);
  EXPECT_EQ(metrics.loc_physical, 1);
  EXPECT_EQ(metrics.lines_effective, 0);
  EXPECT_EQ(metrics.halstead_volume, 0.0);
  EXPECT_EQ(metrics.halstead_difficulty, 0.0);
  EXPECT_EQ(metrics.side_effect_score, 0.0);
  EXPECT_EQ(metrics.error_check_ratio, 0.0);
  EXPECT_EQ(metrics.defer_count, 0);
  EXPECT_EQ(metrics.goroutine_count, 0);
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(metrics.body_hash, empty_sha);
  EXPECT_EQ(metrics.token_hash, empty_sha);
}

TEST(Metrics, ComplexityFollowsDecisionNesting) {
  struct Case {
    std::vector<std::uint32_t> nestings;
    std::int32_t cyclomatic, cognitive, nesting;
  };
  // Cyclomatic is the number of decisions plus one, cognitive the sum of nesting plus one, and
  // nesting the maximum. For {0, 0, 2} that is 3 + 1 = 4, 1 + 1 + 3 = 5, and 2.
  const Case cases[] = {
      {{0, 1}, 3, 3, 1},        // if a { if b { } }
      {{0, 1, 0}, 4, 4, 1},
      {{0, 0, 2}, 4, 5, 2},
      {{0}, 2, 1, 0},
  };
  for (const auto& c : cases) {
    const auto metrics = compute(with_decisions(c.nestings), {});
    EXPECT_EQ(metrics.cyclomatic, c.cyclomatic);
    EXPECT_EQ(metrics.cognitive, c.cognitive);
    EXPECT_EQ(metrics.nesting, c.nesting);
  }
}

TEST(Metrics, CognitiveSaturatesInsteadOfWrapping) {
  // The cognitive sum is 8000000002, beyond even an unsigned 32-bit value, so it has to be added
  // up in 64 bits before it is clamped. One nesting of 4000000000 is already above the int32
  // maximum.
  const auto metrics = compute(with_decisions({4000000000U, 4000000000U}), {});
  EXPECT_EQ(metrics.cognitive, 2147483647);
  EXPECT_EQ(metrics.nesting, 2147483647);
  EXPECT_EQ(metrics.cyclomatic, 3);
}

TEST(Metrics, PhysicalAndEffectiveLines) {
  auto body = with_tokens({{"a", 3, kVal}, {"b", 3, kVal}, {"c", 4, kVal}, {"d", 3, kVal},
                           {"e", 0, kVal}});
  body.start_line = 2;
  body.end_line = 9;
  auto metrics = compute(body, {});
  // Both ends of the range count: 9 - 2 + 1 = 8.
  EXPECT_EQ(metrics.loc_physical, 8);
  EXPECT_EQ(metrics.lines_effective, 3);  // line 3 counts again after line 4; line 0 never

  body.start_line = 9;
  body.end_line = 2;  // a last line before the first counts as no span
  EXPECT_EQ(compute(body, {}).loc_physical, 1);

  // The span is 4294967295 and adding one gives 4294967296, which would wrap to 0 in 32 bits.
  body.start_line = 0;
  body.end_line = 4294967295U;
  EXPECT_EQ(compute(body, {}).loc_physical, 2147483647);
}

TEST(Halstead, AssignmentExample) {
  const auto body =
      with_tokens({{"x", 1, kVal}, {"=", 1, kOp}, {"x", 1, kVal}, {"+", 1, kOp}, {"1", 1, kVal}});
  // Five tokens over a vocabulary of 2 + 2 give a volume of 5 * log2(4) = 10. The difficulty is
  // half the distinct operators times total over distinct operands: 2/2 * 3/2 = 1.5.
  const auto h = halstead(body);
  EXPECT_EQ(h.distinct_operators, 2U);
  EXPECT_EQ(h.distinct_operands, 2U);
  EXPECT_EQ(h.total_operators, 2U);
  EXPECT_EQ(h.total_operands, 3U);
  EXPECT_DOUBLE_EQ(h.volume, 10.0);
  EXPECT_DOUBLE_EQ(h.difficulty, 1.5);
  const auto metrics = compute(body, {});
  EXPECT_DOUBLE_EQ(metrics.halstead_volume, 10.0);
  EXPECT_DOUBLE_EQ(metrics.halstead_difficulty, 1.5);
}

TEST(Halstead, KeywordsAreOperatorsAndSetsAreSeparate) {
  // "x" as operand and as keyword counts once in each set.
  const auto h = halstead(with_tokens({{"x", 1, kVal}, {"x", 1, kKw}, {"return", 1, kOp}}));
  // The keyword x and the operator return make two distinct operators, beside one operand. The
  // vocabulary is therefore 3, although only two different texts occur.
  EXPECT_EQ(h.distinct_operators, 2U);
  EXPECT_EQ(h.distinct_operands, 1U);
  EXPECT_DOUBLE_EQ(h.volume, 3.0 * std::log2(3.0));
  EXPECT_DOUBLE_EQ(h.difficulty, 1.0);
}

TEST(Halstead, SingleTokenHasNoVolume) {
  // One token means a vocabulary of one, and log2(1) is 0. Without operands the difficulty has
  // nothing to divide by and is expected to be 0.
  const auto op = halstead(with_tokens({{"{", 1, kOp}}));
  EXPECT_EQ(op.volume, 0.0);
  EXPECT_EQ(op.difficulty, 0.0);
  const auto val = halstead(with_tokens({{"x", 1, kVal}}));
  EXPECT_EQ(val.volume, 0.0);
  EXPECT_EQ(val.difficulty, 0.0);  // no operators: n1 is 0
}

TEST(SideEffects, AssignmentsAndKnownCalls) {
  SymbolBodyNotification body;
  body.effects = {4, 4};
  // The two effects add 0.2 each and "std.fs.write" adds 0.2 through its last segment. "Remove" is
  // not a listed name and adds nothing. The numbers beside the targets do not enter the score.
  body.calls = {BodyCall{"std.fs.write", 0, 0.62F}, BodyCall{"os.Remove", 10, 0.62F}};
  EXPECT_NEAR(side_effect_score(body), 0.6, 1e-12);
  EXPECT_NEAR(compute(body, {}).side_effect_score, 0.6, 1e-12);
}

TEST(SideEffects, ScoreClampsToOne) {
  SymbolBodyNotification body;
  for (int i = 0; i < 6; ++i) body.calls.push_back({"p.println", 0, 0.8F});
  // Exact comparison works here because the clamp returns the bound itself.
  EXPECT_EQ(side_effect_score(body), 1.0);
}

TEST(SideEffects, EffectWeights) {
  SymbolBodyNotification body;
  body.effects = {0, 1, 2, 3, 9};
  EXPECT_NEAR(side_effect_score(body), 0.6, 1e-12);  // 0 + 0 + 0.2 + 0.4 + unknown 0
}

TEST(SideEffects, CallTargetMatching) {
  struct Case {
    const char* target;
    bool matches;
  };
  // The cases separate the two ways to match: a full path must be equal as a whole, and otherwise
  // the last segment must equal a listed name, so "writer" does not pass for "write".
  const Case cases[] = {
      {"std::fs::write", true},       // listed full path
      {"std::process::exit", true},   // listed full path, last segment not listed
      {"process::exit", false},
      {"a::b.write", false},          // with "::" the segment is "b.write"
      {"std.fs.write", true},
      {"println", true},              // whole target is the segment
      {"p.println", true},
      {"fs.WriteFile", false},        // case-sensitive
      {"w.Write", false},
      {"os.Remove", false},
      {"std.fs.remove_file", true},
      {"x.writer", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_side_effecting_call(c.target), c.matches) << c.target;
}

TEST(Idioms, CountsAndErrorCheckRatio) {
  const auto events =
      idioms({"defer", "defer", "goroutine", "errcheck", "errdiscard", "errdiscard", "with_block",
              "await_expr", "Defer"});
  // "with_block", "await_expr" and the capitalised "Defer" match none of the four names, so they
  // change neither the counts nor the ratio.
  const auto counts = aggregate_idioms(events);
  EXPECT_EQ(counts.defer_count, 2);
  EXPECT_EQ(counts.goroutine_count, 1);
  EXPECT_EQ(counts.errcheck_count, 1);
  EXPECT_EQ(counts.errdiscard_count, 2);
  EXPECT_DOUBLE_EQ(counts.error_check_ratio, 1.0 / 3.0);

  const auto metrics = compute(SymbolBodyNotification{}, events);
  EXPECT_EQ(metrics.defer_count, 2);
  EXPECT_EQ(metrics.goroutine_count, 1);
  EXPECT_DOUBLE_EQ(metrics.error_check_ratio, 1.0 / 3.0);

  // A single event gives each end of the range: 0 of 1 and 1 of 1.
  EXPECT_EQ(aggregate_idioms(idioms({"errdiscard"})).error_check_ratio, 0.0);
  EXPECT_EQ(aggregate_idioms(idioms({"errcheck"})).error_check_ratio, 1.0);
}

}  // namespace
}  // namespace tavro::metrics
