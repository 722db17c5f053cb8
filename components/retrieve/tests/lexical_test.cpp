// Tokens, pools and lexical scores. Every score is also checked against a
// plain transcription of the scoring rules (each token searched in each text
// separately), which the one-pass scorer must equal on any input.

#include <gtest/gtest.h>

#include <array>
#include <random>

#include "lexical.hpp"
#include "pool.hpp"
#include "tavro/retrieve/search.hpp"

namespace tavro::retrieve {
namespace {

// The same character set as in push_tokens. Bytes of non-ASCII characters are outside it and so
// count as word boundaries.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Any occurrence, or for a whole-word token one that no letter, digit or
// underscore touches on either side.
bool contains(const std::string& text, const std::string& token) {
  if (!matches_whole_words_only(token)) return text.find(token) != std::string::npos;
  // An occurrence with a word character beside it does not settle the matter, so the search goes
  // on one byte further. The ends of the text count as boundaries, and the tests on at and end run
  // first to keep the index in range. "to" in "read_to_end" fails because of its underscores.
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
    const std::size_t end = at + token.size();
    if ((at == 0 || !is_word_char(text[at - 1])) && (end == text.size() || !is_word_char(text[end]))) return true;
  }
  return false;
}

// Splits on space, tab and newline only, so punctuation stays attached to its word, unlike in
// push_tokens. Runs of separators give no empty words.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) out.push_back(word);
  return out;
}

// Lower-cases the texts in full, then adds up the rules token by token. For "open" against
// OpenFile: 3 for the name, 3 for a word of the expanded name, 1.5 for the path and 1 each for
// signature and doc, together 9.5. "file" earns the same, which makes the 19 of the first case
// below.
float reference_score(const LexicalRow& row, const std::vector<std::string>& tokens) {
  const std::string name = lower_full(row.name);
  const std::string display = lower_full(row.display_name);
  const std::string expanded = lower_full(row.name_expanded);
  const std::string path = lower_full(row.object_path);
  const std::string signature = lower_full(row.signature_structured);
  const std::string doc = lower_full(row.doc);
  float total = 0.0F;
  for (const std::string& t : tokens) {
    // An exact match is paid on top of the containment points below, so a name equal to the token
    // earns 4 + 3. Name and display name share one award, so a match in both does not count twice.
    if (t == name || t == display) total += 4.0F;
    if (contains(name, t) || contains(display, t)) total += 3.0F;
    const auto pieces = words(expanded);
    // The two awards for the expanded name exclude each other: 3 for a whole word, otherwise 2 for
    // an occurrence inside one.
    if (std::find(pieces.begin(), pieces.end(), t) != pieces.end()) {
      total += 3.0F;
    } else if (contains(expanded, t)) {
      total += 2.0F;
    }
    if (contains(path, t)) total += 1.5F;
    if (contains(signature, t)) total += 1.0F;
    if (contains(doc, t)) total += 1.0F;
  }
  // The weights are all multiples of 0.5, so these small sums are exact in float whatever the
  // order of addition. That is why the tests can compare scores with EXPECT_EQ.
  return total;
}

// Each case starts with a token already in the vector, which shows that push_tokens appends and
// does not clear.
TEST(PushTokens, RunsOfTwoOrMoreAsciiWordCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"call", "openFileReader(ctx)", {"openfilereader", "ctx"}},
      {"single letters", "a b", {}},
      {"non-ASCII ends a run", "na\xC3\xAFve", {"na", "ve"}},
      {"underscore and digits", "read_all2 x9", {"read_all2", "x9"}},
      {"punctuation only", "?!.,", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> tokens{"kept"};
    push_tokens(c.text, tokens);
    std::vector<std::string> expected{"kept"};
    expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
    EXPECT_EQ(tokens, expected) << c.name;
  }
}

TEST(QueryTokens, ExpansionAppendsAndRepeatsCountOnce) {
  // The whole identifier comes first and the words of its expansion follow. In the next check the
  // repeated word stays once, and single letters yield no token at all.
  EXPECT_EQ(query_tokens("openFileReader"), (std::vector<std::string>{"openfilereader", "open", "file", "reader"}));
  EXPECT_EQ(query_tokens("parse parse"), (std::vector<std::string>{"parse"}));
  EXPECT_EQ(query_tokens("a ? b"), std::vector<std::string>{});
}

TEST(CandidatePool, TenTimesTheLimitBetweenFiftyAndFiveHundred) {
  // The limits cover each branch: 1 gives 10 and is raised to 50, 7 gives 70 unchanged, 51 gives
  // 510 and is cut to 500, and the largest size_t would overflow if multiplied.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 50}, {7, 70}, {50, 500}, {51, 500}, {std::numeric_limits<std::size_t>::max(), 500}};
  for (const auto& [limit, pool] : cases) EXPECT_EQ(candidate_pool(limit), pool) << limit;
}

// Each expected score is counted by hand and checked against both the scorer and the
// transcription, so a mistake made alike in both would still show.
TEST(LexicalScorer, ScoresFollowTheRules) {
  const LexicalRow open_file{.id = 1,
                             .name = "OpenFile",
                             .display_name = "OpenFile",
                             .name_expanded = "open file",
                             .object_path = "fs.OpenFile",
                             .signature_structured = "func OpenFile(path string) (*File, error)",
                             .doc = "OpenFile opens the named file."};
  const LexicalRow flush{.id = 2, .name = "Flush", .display_name = {}, .name_expanded = "flush",
                         .object_path = "io.Writer.Flush", .signature_structured = {}, .doc = {}};
  const LexicalRow doc_only{.id = 3, .name = "Run", .display_name = "Run", .name_expanded = "run",
                            .object_path = "x.Run", .signature_structured = {}, .doc = "parses input"};
  // The literal is split after the escape because "e" is a hex digit and would otherwise be read
  // as part of it. The doc of the next row is split for the same reason.
  const LexicalRow unicode{.id = 4, .name = "\xE2\x84\xAA" "elvin", .display_name = {}, .name_expanded = {},
                           .object_path = "\xC4\xB0stanbul", .signature_structured = {}, .doc = {}};
  // A text that turns non-ASCII part way: "parse" before and after the
  // U+00E9 counts once, and U+212A makes "key" only in the full lower case.
  const LexicalRow late_unicode{.id = 5, .name = "Run", .display_name = "Run", .name_expanded = "run",
                                .object_path = "x.Run", .signature_structured = {},
                                .doc = "Parse \xC3\xA9 parse \xE2\x84\xAA" "ey"};
  struct Case {
    const char* name;
    const char* query;
    LexicalRow row;
    float score;
  };
  // The flush case earns 4 for equality, 3 for the name, 3 for the expanded word and 1.5 for the
  // path, 11.5 in all, although its display name is empty. In the lower-casing case "kelvin"
  // brings 4 + 3 from the name and "stanbul" 1.5 from the path.
  const Case cases[] = {
      {"open file scores 19", "open file", open_file, 19.0F},
      {"repeated token counts once", "open open file", open_file, 19.0F},
      {"name equal to a token, empty display name", "flush", flush, 4.0F + 3.0F + 3.0F + 1.5F},
      {"doc only", "parse", doc_only, 1.0F},
      {"no token", "a ? b", open_file, 0.0F},
      // U+212A lowers to "k"; U+0130 lowers to "i" and a combining dot, so
      // "istanbul" is not in the path but "stanbul" is.
      {"full lower-casing", "kelvin istanbul stanbul", unicode, 4.0F + 3.0F + 1.5F},
      {"non-ASCII after the start", "parse key", late_unicode, 2.0F},
  };
  for (const Case& c : cases) {
    const auto tokens = query_tokens(c.query);
    LexicalScorer scorer(tokens);
    EXPECT_EQ(scorer.score(c.row), c.score) << c.name;
    EXPECT_EQ(reference_score(c.row, tokens), c.score) << c.name;
  }
}

// "read an environment variable" put runtime.msanread first through the "an"
// inside it: short tokens and function words count only as whole words.
TEST(LexicalScorer, ShortAndFunctionWordsCountOnlyAsWholeWords) {
  // Bundles the four texts that vary between the cases. There is no signature, so that rule adds
  // nothing here.
  auto row = [](std::string name, std::string expanded, std::string path, std::string doc) {
    return std::array<std::string, 4>{std::move(name), std::move(expanded), std::move(path), std::move(doc)};
  };
  struct Case {
    const char* name;
    const char* query;
    std::array<std::string, 4> texts;  // name (also the display name), name_expanded, object path, doc
    float score;
  };
  // In ListenAndServe "and" counts only as a word of the expanded name, worth 3, because in the
  // name and path letters touch it. "os to" collects 1.5 from the path and 1 from the doc. "read"
  // is longer and no function word, so it matches inside msanread: 3 for the name, 2 for the
  // expanded name and 1.5 for the path.
  const Case cases[] = {
      {"two letters inside a name", "an", row("msanread", "msanread", "runtime.msanread", ""), 0.0F},
      {"function word inside a name", "to", row("Atoi", "atoi", "strconv.Atoi", "Atoi converts"), 0.0F},
      {"function word of three letters inside words", "and", row("Handle", "handle", "h.Handle", "a handler"), 0.0F},
      {"a word of the expanded name", "and", row("ListenAndServe", "listen and serve", "http.ListenAndServe", ""),
       3.0F},
      {"whole words of path and doc", "os to", row("Exit", "exit", "os.Exit", "Exit to the system."),
       1.5F + 1.0F},
      {"equal to the name", "io", row("io", "io", "io", ""), 4.0F + 3.0F + 3.0F + 1.5F},
      {"underscore joins words", "to", row("x", "x", "p.read_to_end", "read_to_end"), 0.0F},
      {"a longer token still matches inside words", "read", row("msanread", "msanread", "runtime.msanread", ""),
       3.0F + 2.0F + 1.5F},
      {"upper case and punctuation around it", "an", row("F", "f", "p.F", "Is AN (an) error"), 1.0F},
  };
  // The first text serves as both name and display name, so the name rules see the same string
  // twice and still pay once.
  for (const Case& c : cases) {
    const auto tokens = query_tokens(c.query);
    const LexicalRow r{.id = 1, .name = c.texts[0], .display_name = c.texts[0], .name_expanded = c.texts[1],
                       .object_path = c.texts[2], .signature_structured = {}, .doc = c.texts[3]};
    LexicalScorer scorer(tokens);
    EXPECT_EQ(scorer.score(r), c.score) << c.name;
    EXPECT_EQ(reference_score(r, tokens), c.score) << c.name;
  }
  // Direct checks of the rule itself: a token of two letters, a function word, and a token of
  // three letters that is neither.
  EXPECT_TRUE(matches_whole_words_only("ab"));
  EXPECT_TRUE(matches_whole_words_only("from"));
  EXPECT_FALSE(matches_whole_words_only("abc"));
}

// Compares the scorer with the transcription on generated texts, so no expected numbers are
// needed.
TEST(LexicalScorer, OnePassEqualsTheRuleByRuleScoreOnRandomInput) {
  // A small alphabet makes overlapping tokens, tokens inside tokens and
  // repeated matches common.
  std::mt19937 random(20261218);
  // Gives a string of 0 to max_length characters. The generator has a fixed seed and a
  // standard-defined sequence, and the plain modulo avoids library distributions, whose results
  // may differ between implementations, so a failing round can be repeated.
  auto word = [&](std::size_t max_length) {
    static constexpr std::string_view kLetters = "abAB_1 ";
    std::string out;
    const std::size_t length = random() % (max_length + 1);
    for (std::size_t i = 0; i < length; ++i) out += kLetters[random() % kLetters.size()];
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> tokens;
    // One random string may hold a space and give two tokens, or be too short and give none, so
    // the token count varies and can even be zero.
    for (int i = 0; i < 12; ++i) push_tokens(word(6), tokens);
    // unique removes only adjacent repeats, so the sort must come first. Distinct tokens match
    // what query_tokens would deliver.
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    LexicalScorer scorer(tokens);
    // One scorer takes five rows in turn, so anything it wrongly carried over from one row to the
    // next would show up as a difference.
    for (int r = 0; r < 5; ++r) {
      // The entries of a braced list are evaluated from left to right, so the random draws reach
      // the fields in a fixed order.
      const std::string texts[] = {word(8), word(8), word(20), word(20), word(30), word(40)};
      const LexicalRow row{.id = r, .name = texts[0], .display_name = texts[1], .name_expanded = texts[2],
                           .object_path = texts[3], .signature_structured = texts[4], .doc = texts[5]};
      ASSERT_EQ(scorer.score(row), reference_score(row, tokens)) << round << " " << row.name_expanded;
    }
  }
}

TEST(LexicalScorer, LongTextsWithCapitalsAndNonAsciiScoreAsTheirFullLowerCase) {
  // ASCII texts are matched without lower-casing them first; a text with
  // any other character goes through full lower-casing, where U+212A becomes
  // "k" and U+0130 "i" with a combining dot.
  std::mt19937 random(20261219);
  // ASCII letters stand next to characters that lower to the same letters, and the accented pair
  // stays non-ASCII in lower case. Picking whole pieces, never single bytes, keeps each text valid
  // UTF-8.
  const std::vector<std::string> pieces = {"a", "K", "k", "i", "I", "_", "7", " ", "\xE2\x84\xAA", "\xC4\xB0",
                                           "\xC3\xA9", "\xC3\x89"};
  auto text = [&](std::size_t max_pieces) {
    std::string out;
    const std::size_t count = random() % (max_pieces + 1);
    for (std::size_t i = 0; i < count; ++i) out += pieces[random() % pieces.size()];
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> tokens;
    // push_tokens ends a run at a non-ASCII byte, so the tokens are plain ASCII. A text holding
    // U+212A can match a "k" in them only through the full lower-casing.
    for (int i = 0; i < 10; ++i) push_tokens(text(5), tokens);
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    LexicalScorer scorer(tokens);
    for (int r = 0; r < 5; ++r) {
      // Most draws mix ASCII and other pieces, but short ones are often pure ASCII or empty, so
      // both ways of matching can occur within one row.
      const std::string texts[] = {text(6), text(6), text(12), text(16), text(24), text(32)};
      const LexicalRow row{.id = r, .name = texts[0], .display_name = texts[1], .name_expanded = texts[2],
                           .object_path = texts[3], .signature_structured = texts[4], .doc = texts[5]};
      ASSERT_EQ(scorer.score(row), reference_score(row, tokens))
          << round << " " << row.object_path << " | " << row.signature_structured << " | " << row.doc;
    }
  }
}

}  // namespace
}  // namespace tavro::retrieve
