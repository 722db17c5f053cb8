/*
 * Fixes the text that symbols and kinds produce and the input a kind may be read from. Symbol
 * tests start from one sample method, change a few fields and compare the complete compact JSON,
 * so a moved, missing or extra key fails. Kind tests send values through the writer, the JSON
 * parser and the reader, and then check what the reader refuses and with which kind of error.
 */
#include "tavro/model/symbol.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace tavro::model {
namespace {

std::string compact_json(const Symbol& symbol) {
  std::ostringstream out;
  json::Writer writer(out, json::Layout::Compact);
  write_json(writer, symbol);
  // The writer reports stream failures through its status, so it is checked before the text is
  // trusted as complete.
  EXPECT_TRUE(writer.status());
  return out.str();
}

Symbol parse_method() {
  Symbol s;
  s.id = 7;
  // A negative id shows that the sign is kept in the output.
  s.package_id = -2;
  s.package_path = "app/util";
  s.object_path = "app/util.Parser.Parse";
  s.kind = SymbolKind::Method;
  s.name = "Parse";
  s.display_name = "Parser.Parse";
  s.receiver_type = "Parser";
  s.signature_structured = "func (p *Parser) Parse() error";
  return s;
}

TEST(SymbolQname, MethodAndPlainSymbol) {
  Symbol s = parse_method();
  EXPECT_EQ(s.qname(), "app/util.Parser.Parse");
  // Clearing the receiver must remove its dot as well, leaving "app/util.Parse" and not two dots
  // in a row.
  s.receiver_type.clear();
  EXPECT_EQ(s.qname(), "app/util.Parse");
  // Dots inside the parts are copied as they are, so a qualified name cannot be split back into
  // its parts with certainty.
  s.package_path = "a.b";
  s.name = "c.d";
  EXPECT_EQ(s.qname(), "a.b.c.d");
}

TEST(SymbolJson, MinimalSymbolHasOnlyTheAlwaysKeys) {
  Symbol s = parse_method();
  s.receiver_type.clear();
  // Negative zero compares equal to 0.0, so the key is left out like that of a plain zero.
  s.metrics.halstead_volume = -0.0;
  EXPECT_EQ(compact_json(s),
            R"({"id":7,"package_id":-2,"package_path":"app/util","object_path":"app/util.Parser.Parse",)"
            R"("kind":"method","name":"Parse","display_name":"Parser.Parse",)"
            R"("signature_structured":"func (p *Parser) Parse() error","is_exported":false,"is_test":false})");
}

TEST(SymbolJson, FullSymbolKeepsDeclarationOrder) {
  Symbol s = parse_method();
  s.doc = "Parse parses.";
  s.is_exported = true;
  s.metrics.cyclomatic = 1;
  s.metrics.cognitive = 2;
  s.metrics.nesting = 3;
  s.metrics.essential = 4;
  s.metrics.halstead_volume = 12.5;
  // JSON has no NaN or infinity. Neither equals zero, so the key stays and the value is written as
  // null, as for side_effect_score below.
  s.metrics.halstead_difficulty = std::numeric_limits<double>::quiet_NaN();
  s.metrics.loc_physical = 5;
  s.metrics.lines_effective = 6;
  // These three sit outside the metrics struct, yet the expected text has them between
  // lines_effective and side_effect_score.
  s.cohesion_lcom4 = 7;
  s.fan_in = 8;
  s.fan_out = 9;
  s.metrics.side_effect_score = std::numeric_limits<double>::infinity();
  s.metrics.goroutine_count = 10;
  // Only zero is left out, so a negative count has to appear.
  s.metrics.defer_count = -11;
  s.metrics.error_check_ratio = 0.25;
  s.body_hash = "bh";
  s.token_hash = "th";
  EXPECT_EQ(compact_json(s),
            R"({"id":7,"package_id":-2,"package_path":"app/util","object_path":"app/util.Parser.Parse",)"
            R"("kind":"method","name":"Parse","display_name":"Parser.Parse","receiver_type":"Parser",)"
            R"("signature_structured":"func (p *Parser) Parse() error","doc":"Parse parses.",)"
            R"("is_exported":true,"is_test":false,"cyclomatic":1,"cognitive":2,"nesting":3,"essential":4,)"
            R"("halstead_volume":12.5,"halstead_difficulty":null,"loc_physical":5,"lines_effective":6,)"
            R"("cohesion_lcom4":7,"fan_in":8,"fan_out":9,"side_effect_score":null,"goroutine_count":10,)"
            R"("defer_count":-11,"error_check_ratio":0.25,"body_hash":"bh","token_hash":"th"})");
}

TEST(SymbolKindText, EveryKindRoundTrips) {
  for (SymbolKind kind : kAllSymbolKinds) {
    std::ostringstream out;
    json::Writer writer(out, json::Layout::Compact);
    write_json(writer, kind);
    auto parsed = json::parse(out.str());
    // Stops the test here, because the next line dereferences the result.
    ASSERT_TRUE(parsed);
    // The writer emits a quoted string, so this covers the string form; the object form is covered
    // by the table in the next test.
    auto back = symbol_kind_from_json(*parsed);
    ASSERT_TRUE(back) << out.str();
    EXPECT_EQ(*back, kind);
  }
  EXPECT_EQ(to_string(SymbolKind::Interface), "interface");
  EXPECT_EQ(debug_name(SymbolKind::Interface), "Interface");
  EXPECT_EQ(to_string(Algorithm::Vta), "vta");
  EXPECT_EQ(to_string(Algorithm::Static), "static");
}

TEST(SymbolKindText, ReadingAcceptsExactlyTheTextForms) {
  const struct {
    const char* json;
    bool ok;
    // Only the alternative held here matters, not its content. Rows that succeed leave it at its
    // default, and it is not looked at.
    ModelError::Value error;
  } cases[] = {
      {R"("method")", true, {}},
      {R"({"const":null})", true, {}},
      {R"("Method")", false, ModelError::UnknownValue{}},
      {R"("")", false, ModelError::UnknownValue{}},
      {R"(" method")", false, ModelError::UnknownValue{}},
      {R"({"Method":null})", false, ModelError::UnknownValue{}},
      {R"({"method":1})", false, ModelError::WrongType{}},
      {R"({"method":null,"type":null})", false, ModelError::WrongType{}},
      {R"(1)", false, ModelError::WrongType{}},
      {R"(["method"])", false, ModelError::WrongType{}},
      {R"(true)", false, ModelError::WrongType{}},
  };
  for (const auto& c : cases) {
    auto parsed = json::parse(c.json);
    ASSERT_TRUE(parsed) << c.json;
    auto kind = symbol_kind_from_json(*parsed);
    EXPECT_EQ(kind.has_value(), c.ok) << c.json;
    // The second condition keeps error() from being called on a result that holds a kind, when the
    // expectation above has already failed.
    if (!c.ok && !kind) {
      // Compares which alternative is held. {"Method":null} has the right shape and fails on its
      // text, while {"method":1} fails on its shape although the key is a valid kind.
      EXPECT_EQ(kind.error().tag(), c.error.index()) << c.json;
    }
  }
  auto bad = parse_symbol_kind("Method");
  ASSERT_FALSE(bad);
  // The message must name the refused text and also list the accepted ones; "package" is the last
  // entry, so finding it shows that the list runs to its end.
  EXPECT_NE(bad.error().display().find("Method"), std::string::npos);
  EXPECT_NE(bad.error().display().find("package"), std::string::npos);
}

}  // namespace
}  // namespace tavro::model
