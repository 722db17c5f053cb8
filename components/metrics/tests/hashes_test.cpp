/*
 * Pins the exact bytes that go into the two body digests and which edits change which digest. The
 * expected byte strings are written out by hand and hashed with the same SHA-256 helper, so a
 * change of framing fails here. The body hash keeps operand texts, while the token hash replaces
 * them with numbers given in order of first appearance.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro/base/sha256.hpp"
#include "tavro/metrics/hashes.hpp"

namespace tavro::metrics {
namespace {

using protocol::BodyToken;
using protocol::TokenClass;

constexpr auto kOp = TokenClass::Operator;
constexpr auto kVal = TokenClass::Operand;
constexpr auto kKw = TokenClass::Keyword;

// x = x + 1 with the given operand texts.
std::vector<BodyToken> assign(const std::string& var, const std::string& literal) {
  return {{var, 1, kVal}, {"=", 1, kOp}, {var, 1, kVal}, {"+", 1, kOp}, {literal, 1, kVal}};
}

TEST(Hashes, EmptyStreamIsTheDigestOfNothing) {
  // This is the well-known SHA-256 of zero bytes, so an empty stream must add no header or
  // terminator.
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(body_hash(std::vector<BodyToken>{}), empty);
  EXPECT_EQ(token_hash(std::vector<BodyToken>{}), empty);
}

TEST(Hashes, FramingOfTheExample) {
  const auto tokens = assign("x", "1");
  // Each token is a class tag, 0x1F, its text and 0x1E. The last literal is split because a hex
  // escape takes every hex digit after it, so "\x1F1" would be read as one escape.
  const std::string body_bytes =
      "O\x1Fx\x1Eo\x1F=\x1EO\x1Fx\x1Eo\x1F+\x1EO\x1F" "1\x1E";
  // Both uses of x become #0 and the literal becomes #1; operator texts stay as they are.
  const std::string token_bytes =
      "O\x1F#0\x1Eo\x1F=\x1EO\x1F#0\x1Eo\x1F+\x1EO\x1F#1\x1E";
  EXPECT_EQ(body_hash(tokens), sha256::hex_digest(body_bytes));
  EXPECT_EQ(token_hash(tokens), sha256::hex_digest(token_bytes));
  EXPECT_EQ(body_hash(tokens).size(), 64U);

  protocol::SymbolBodyNotification body;
  body.tokens = tokens;
  EXPECT_EQ(body_hash(body), body_hash(tokens));
  EXPECT_EQ(token_hash(body), token_hash(tokens));
}

TEST(Hashes, KeywordTagAndSeparatorBytesInText) {
  const std::vector<BodyToken> tokens = {{"// a\x1E\x1F", 1, kKw}, {" y ", 2, kVal}};
  // Separator bytes inside a text go in unescaped, and the spaces around y are kept.
  EXPECT_EQ(body_hash(tokens), sha256::hex_digest("k\x1F// a\x1E\x1F\x1E" "O\x1F y \x1E"));
}

TEST(Hashes, WhatChangesWhichHash) {
  struct Case {
    const char* what;
    std::vector<BodyToken> a, b;
    bool same_body, same_token;
  };
  // Token hashes see only the pattern of repeats. Swapping a and b leaves #0 #1 in both streams,
  // but changing one of two equal literals turns #0 + #0 into #0 + #1.
  const Case cases[] = {
      {"renamed local", assign("x", "1"), assign("count", "1"), false, true},
      {"literal changed consistently", assign("x", "1"), assign("x", "2"), false, true},
      {"lines differ only", assign("x", "1"),
       {{"x", 7, kVal}, {"=", 8, kOp}, {"x", 9, kVal}, {"+", 9, kOp}, {"1", 12, kVal}}, true,
       true},
      {"identifiers swapped", {{"a", 1, kVal}, {"b", 1, kVal}}, {{"b", 1, kVal}, {"a", 1, kVal}},
       false, true},
      {"one of two equal literals changed",
       {{"1", 1, kVal}, {"+", 1, kOp}, {"1", 1, kVal}},
       {{"1", 1, kVal}, {"+", 1, kOp}, {"2", 1, kVal}}, false, false},
      {"operator changed", assign("x", "1"),
       {{"x", 1, kVal}, {"=", 1, kOp}, {"x", 1, kVal}, {"-", 1, kOp}, {"1", 1, kVal}}, false,
       false},
      {"class changed", {{"x", 1, kOp}}, {{"x", 1, kKw}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(body_hash(c.a) == body_hash(c.b), c.same_body) << c.what;
    EXPECT_EQ(token_hash(c.a) == token_hash(c.b), c.same_token) << c.what;
  }
}

TEST(Hashes, OperandNumbersUseAllDigits) {
  std::vector<BodyToken> tokens;
  std::string expected;
  // Eleven distinct operands reach number 10, the first with two digits, so a numbering limited to
  // one digit would fail.
  for (int i = 0; i < 11; ++i) {
    tokens.push_back({"v" + std::to_string(i), 1, kVal});
    expected += "O\x1F#" + std::to_string(i) + "\x1E";
  }
  tokens.push_back({"v10", 1, kVal});  // repeats the eleventh operand
  expected += "O\x1F#10\x1E";
  EXPECT_EQ(token_hash(tokens), sha256::hex_digest(expected));
}

}  // namespace
}  // namespace tavro::metrics
