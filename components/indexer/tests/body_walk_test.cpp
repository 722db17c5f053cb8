/*
 * Checks what a walk over a function body yields for Go, Python, TypeScript and Rust: decisions,
 * regions, tokens, calls, field reads, effects and idiom events. Sources are strings collected
 * under the package path "p", which is why unqualified call targets read "p.name". One helper
 * picks a single symbol's body out of the collected symbols, and another turns that body into a
 * notification, so that metrics are tested on real walk results rather than on hand-made input.
 * The tests share no state and can run in any order.
 */
#include "syntax/body_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_fixture.hpp"
#include "tavro/metrics/metrics.hpp"

namespace {

namespace syntax = tavro::indexer::syntax;
using syntax::RegionKind;
using syntax::SyntaxBody;
using syntax::SyntaxLanguage;
using tavro::indexer::testing::collect;
using tavro::protocol::AccessKind;
using tavro::protocol::Decision;
using tavro::protocol::DecisionKind;
using tavro::protocol::TokenClass;

// The body of the symbol with the given name.
SyntaxBody body_of(SyntaxLanguage language, const std::string& source, const std::string& name) {
  // The range-for keeps the vector returned by collect alive for the whole loop, so the body can
  // be moved out of its element before the vector is destroyed. A symbol with the right name but
  // no body is passed over.
  for (auto& symbol : collect(language, source)) {
    if (symbol.name == name && symbol.body) return std::move(*symbol.body);
  }
  // ADD_FAILURE marks the test as failed but does not leave the function, which still has to
  // return something. Callers then go on with an empty body, so they need an ASSERT on the size
  // before they index into it.
  ADD_FAILURE() << "no body for " << name << " in\n" << source;
  return {};
}

// Copies over the fields set below and passes an empty second argument. Regions, raw calls, idioms
// and field accesses are not handed on, so a metric checked through this helper can depend only on
// decisions, tokens, effects, calls and the line range.
tavro::metrics::PerSymbolMetrics metrics_of(const SyntaxBody& body) {
  tavro::protocol::SymbolBodyNotification note;
  note.decisions = body.decisions;
  note.tokens = body.tokens;
  note.effects = body.effects;
  note.calls = body.calls;
  note.start_line = body.start_line;
  note.end_line = body.end_line;
  return tavro::metrics::compute(note, {});
}

// Keeps the walk order and drops line and class, so a whole token stream can be compared, or
// printed on a mismatch, as plain strings.
std::vector<std::string> token_texts(const SyntaxBody& body) {
  std::vector<std::string> out;
  for (const auto& token : body.tokens) out.push_back(token.text);
  return out;
}

TEST(BodyWalk, NestedIfRegionsAndMetrics) {
  const std::string source = "package p\nfunc f() {\n\tif a { if b { } }\n}\n";
  const SyntaxBody body = body_of(SyntaxLanguage::Go, source, "f");
  // Each decision is a pair of nesting and kind. The outer if has nesting 0 and the inner one
  // nesting 1.
  EXPECT_EQ(body.decisions,
            (std::vector<Decision>{{0, DecisionKind::If}, {1, DecisionKind::If}}));
  // An ASSERT, because the checks below index up to regions[2] and must not run on a shorter list.
  ASSERT_EQ(body.regions.size(), 3U);
  EXPECT_EQ(body.regions[0].region_key, "r0");
  EXPECT_EQ(body.regions[0].parent_region_key, std::nullopt);
  EXPECT_EQ(body.regions[0].kind, RegionKind::FunctionBody);
  EXPECT_EQ(body.regions[0].decision_kind, std::nullopt);
  EXPECT_EQ(body.regions[0].nesting, 0U);
  EXPECT_EQ(body.regions[1].region_key, "r1");
  EXPECT_EQ(body.regions[1].parent_region_key, "r0");
  EXPECT_EQ(body.regions[1].kind, RegionKind::IfExpr);
  EXPECT_EQ(body.regions[1].decision_kind, DecisionKind::If);
  // Nesting counts the decisions around a region, not its parents: the outer if lies inside r0 and
  // still has nesting 0.
  EXPECT_EQ(body.regions[1].nesting, 0U);
  EXPECT_EQ(body.regions[2].parent_region_key, "r1");
  EXPECT_EQ(body.regions[2].nesting, 1U);
  // The byte range is half-open and counted from the start of the whole source, not of the body,
  // so end minus start is the length of exactly the inner if.
  EXPECT_EQ(source.substr(body.regions[2].start_byte,
                          body.regions[2].end_byte - body.regions[2].start_byte),
            "if b { }");
  EXPECT_EQ(body.start_line, 2U);
  EXPECT_EQ(body.end_line, 4U);

  const auto metrics = metrics_of(body);
  // Two decisions plus one give 3. The cognitive value also weighs depth: (1 + 0) for the outer if
  // and (1 + 1) for the inner one make 3 again. The physical lines are 4 - 2 + 1 = 3.
  EXPECT_EQ(metrics.cyclomatic, 3);
  EXPECT_EQ(metrics.cognitive, 3);
  EXPECT_EQ(metrics.nesting, 1);
  EXPECT_EQ(metrics.loc_physical, 3);
  EXPECT_EQ(metrics.lines_effective, 3);
}

TEST(BodyWalk, EmptyBodyHasOnlyItsRegion) {
  const SyntaxBody body = body_of(SyntaxLanguage::Go, "package p\nfunc f() {}\n", "f");
  ASSERT_EQ(body.regions.size(), 1U);
  EXPECT_EQ(body.regions[0].kind, RegionKind::FunctionBody);
  EXPECT_TRUE(body.decisions.empty());
  // The braces belong to the body, so even a function without statements has two tokens.
  EXPECT_EQ(token_texts(body), (std::vector<std::string>{"{", "}"}));
  EXPECT_TRUE(body.calls.empty());
}

TEST(BodyWalk, DecisionsPerConstruct) {
  // Decisions and regions are listed in the same order, a construct before what it holds, so entry
  // i of one list describes the same construct as entry i of the other. Region kinds do not map
  // one to one to decision kinds: a short circuit and a ternary both give IfExpr, and a catch
  // gives LetElse.
  struct Case {
    SyntaxLanguage language;
    std::string source;
    std::vector<Decision> decisions;
    std::vector<RegionKind> regions;  // after the body region
  };
  using D = DecisionKind;
  using R = RegionKind;
  const std::vector<Case> cases = {
      // A Go range loop is a for statement holding a range clause.
      {SyntaxLanguage::Go, "package p\nfunc f() { for _, v := range xs { use(v) } }",
       {{0, D::For}, {1, D::Range}}, {R::ForLoop, R::ForLoop}},
      // Every Go switch form counts its switch and each of its branches.
      {SyntaxLanguage::Go, "package p\nfunc f() { switch x { case 1: a(); case 2: c(); default: b() } }",
       {{0, D::Case}, {1, D::Case}, {1, D::Case}, {1, D::Case}},
       {R::MatchExpr, R::MatchArm, R::MatchArm, R::MatchArm}},
      {SyntaxLanguage::Go, "package p\nfunc f() { switch v := x.(type) { case int: a(v); case string: b() } }",
       {{0, D::Case}, {1, D::Case}, {1, D::Case}}, {R::MatchExpr, R::MatchArm, R::MatchArm}},
      {SyntaxLanguage::Go, "package p\nfunc f() { select { case <-c: a(); default: } }",
       {{0, D::Case}, {1, D::Case}, {1, D::Case}}, {R::MatchExpr, R::MatchArm, R::MatchArm}},
      {SyntaxLanguage::Python, "def f():\n    if a and b:\n        pass\n",
       {{0, D::If}, {1, D::ShortCircuit}}, {R::IfExpr, R::IfExpr}},
      // An elif is one more decision, as Go's else if is: both sit one
      // level inside the first if.
      {SyntaxLanguage::Python, "def f():\n    if a:\n        x()\n    elif b:\n        y()\n    elif c:\n"
                               "        z()\n    else:\n        w()\n",
       {{0, D::If}, {1, D::If}, {1, D::If}}, {R::IfExpr, R::IfExpr, R::IfExpr}},
      {SyntaxLanguage::Go, "package p\nfunc f() { if a { x() } else if b { y() } else { w() } }",
       {{0, D::If}, {1, D::If}}, {R::IfExpr, R::IfExpr}},
      {SyntaxLanguage::Python, "def f():\n    try:\n        x()\n    except E:\n        pass\n",
       {{0, D::Catch}}, {R::LetElse}},
      {SyntaxLanguage::Python, "def f():\n    while x:\n        y = a if b else c\n",
       {{0, D::For}, {1, D::Ternary}}, {R::WhileLoop, R::IfExpr}},
      {SyntaxLanguage::Python, "def f():\n    match x:\n        case 1:\n            pass\n",
       {{0, D::Case}, {1, D::Case}}, {R::MatchExpr, R::MatchArm}},
      // The outer "+" holds "&&" in its text, so it counts as well.
      {SyntaxLanguage::TypeScript, "function f() { x = a + (b && c); }",
       {{0, D::ShortCircuit}, {1, D::ShortCircuit}}, {R::IfExpr, R::IfExpr}},
      {SyntaxLanguage::TypeScript, "function f() { const y = a + b; }", {}, {}},
      {SyntaxLanguage::TypeScript, "function f() { for (const x of xs) {} do {} while (y); }",
       {{0, D::Range}, {0, D::For}}, {R::ForLoop, R::LoopExpr}},
      {SyntaxLanguage::TypeScript,
       "function f() { switch (x) { case 1: break; default: } try {} catch (e) {} }",
       {{0, D::Case}, {1, D::Case}, {1, D::Case}, {0, D::Catch}},
       {R::MatchExpr, R::MatchArm, R::MatchArm, R::LetElse}},
      {SyntaxLanguage::TypeScript, "function f() { return a ? b : c; }", {{0, D::Ternary}},
       {R::IfExpr}},
      // a && b && c: the outer expression and, one level deeper, the inner one.
      {SyntaxLanguage::Rust, "fn f() { if a && b && c {} }",
       {{0, D::If}, {1, D::ShortCircuit}, {2, D::ShortCircuit}}, {R::IfExpr, R::IfExpr, R::IfExpr}},
      {SyntaxLanguage::Rust, "fn f() { loop {} while x {} for i in v {} }",
       {{0, D::For}, {0, D::For}, {0, D::Range}}, {R::LoopExpr, R::WhileLoop, R::ForLoop}},
      {SyntaxLanguage::Rust, "fn f() { match x { 1 => a(), _ => b() } }",
       {{0, D::Case}, {1, D::Case}, {1, D::Case}}, {R::MatchExpr, R::MatchArm, R::MatchArm}},
  };
  for (const Case& c : cases) {
    const std::string name = "f";
    const SyntaxBody body = body_of(c.language, c.source, name);
    EXPECT_EQ(body.decisions, c.decisions) << c.source;
    std::vector<RegionKind> kinds;
    // Starts at 1 because region 0 is the function body, which has no decision and is left out of
    // the expected lists.
    for (std::size_t i = 1; i < body.regions.size(); ++i) kinds.push_back(body.regions[i].kind);
    EXPECT_EQ(kinds, c.regions) << c.source;
  }
}

TEST(BodyWalk, TokensAndTheirClasses) {
  const std::string source = "package p\nfunc f() {\n\tif x == 42 {\n\t\treturn // done\n\t}\n}\n";
  const SyntaxBody body = body_of(SyntaxLanguage::Go, source, "f");
  struct Want {
    std::string text;
    std::uint32_t line;
    TokenClass cls;
  };
  // The line numbers are those of the whole source. A comment is kept as a token, with the class
  // Keyword, whereas the line breaks that end Go statements leave no token. Keywords such as "if"
  // and "return" are classed as operators, and names and literals as operands.
  const std::vector<Want> want = {
      {"{", 2, TokenClass::Operator},      {"if", 3, TokenClass::Operator},
      {"x", 3, TokenClass::Operand},       {"==", 3, TokenClass::Operator},
      {"42", 3, TokenClass::Operand},      {"{", 3, TokenClass::Operator},
      {"return", 4, TokenClass::Operator}, {"// done", 4, TokenClass::Keyword},
      {"}", 5, TokenClass::Operator},      {"}", 6, TokenClass::Operator},
  };
  // Stops before the loop can index past the shorter list, and prints the actual texts, since a
  // bare count would not show which token is extra or absent.
  ASSERT_EQ(body.tokens.size(), want.size()) << ::testing::PrintToString(token_texts(body));
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(body.tokens[i].text, want[i].text) << i;
    EXPECT_EQ(body.tokens[i].line, want[i].line) << want[i].text;
    EXPECT_EQ(body.tokens[i].cls, want[i].cls) << want[i].text;
  }
  // An anonymous keyword not in the operator list is an operator; "func"
  // inside a closure is one.
  const SyntaxBody closure =
      body_of(SyntaxLanguage::Go, "package p\nfunc f() { g := func() {}; g() }", "f");
  // The closure's own tokens are part of the stream of f, so "func" turns up here although the
  // header of f itself lies outside its body.
  for (const auto& token : closure.tokens) {
    if (token.text == "func" || token.text == ":=") {
      EXPECT_EQ(token.cls, TokenClass::Operator) << token.text;
    }
  }
}

TEST(BodyWalk, HalsteadOfAnAssignment) {
  const SyntaxBody body = body_of(SyntaxLanguage::Python, "def f():\n    x = x + 1\n", "f");
  EXPECT_EQ(token_texts(body), (std::vector<std::string>{"x", "=", "x", "+", "1"}));
  const auto metrics = metrics_of(body);
  // Worked by hand: the operators are = and +, 2 distinct and 2 in total; the operands are x, x
  // and 1, 2 distinct and 3 in total. The volume is (2 + 3) * log2(2 + 2) = 10, and the difficulty
  // is (2 / 2) * (3 / 2) = 1.5.
  EXPECT_DOUBLE_EQ(metrics.halstead_volume, 10.0);
  EXPECT_DOUBLE_EQ(metrics.halstead_difficulty, 1.5);
}

TEST(BodyWalk, CallTargetsAndRawSites) {
  // Target and confidence are compared with body.calls, the last three fields with body.raw_calls.
  // The raw text keeps the language's own separators, while the target joins its parts with dots.
  struct Want {
    std::string target;
    float confidence;
    std::string raw_text;
    std::string qualifier;
    std::string callee_name;
  };
  struct Case {
    SyntaxLanguage language;
    std::string source;
    std::string function;
    std::vector<Want> calls;
  };
  // Three levels of confidence appear. A call on self or this inside a class resolves to the class
  // and gets 0.75: self.save in Repo becomes p.Repo.save. A bare name is placed in the package and
  // gets 0.8: tally becomes p.tally. Another qualified name keeps its path and gets 0.62:
  // std::fs::write becomes std.fs.write. Type arguments stay in the target but not in the callee
  // name, so x.y.Z[int] has the callee name Z.
  const std::vector<Case> cases = {
      {SyntaxLanguage::Python,
       "class Repo:\n    def run(self, x):\n        self.save()\n        tally(x)\n        fmt.Println(x)\n",
       "run",
       {{"p.Repo.save", 0.75F, "self.save", "self", "save"},
        {"p.tally", 0.8F, "tally", "", "tally"},
        {"fmt.Println", 0.62F, "fmt.Println", "fmt", "Println"}}},
      {SyntaxLanguage::Rust, "fn f() { std::fs::write(p, b); println!(x); }", "f",
       {{"std.fs.write", 0.62F, "std::fs::write", "std::fs", "write"},
        {"p.println", 0.8F, "println", "", "println"}}},
      // A method of a class without a receiver name: self stays as written.
      {SyntaxLanguage::Python, "def f(self):\n    self.save()\n", "f",
       {{"self.save", 0.62F, "self.save", "self", "save"}}},
      // Awaited calls lose "await "; nested calls are recorded after their parent.
      {SyntaxLanguage::TypeScript,
       "class Svc { async go() { await this.load(a(b)); } }", "go",
       {{"p.Svc.load", 0.75F, "this.load", "this", "load"},
        {"p.a", 0.8F, "a", "", "a"}}},
      {SyntaxLanguage::Go, "package p\nfunc f() { x.y.Z[int](v) }", "f",
       {{"x.y.Z[int]", 0.62F, "x.y.Z[int]", "x.y", "Z"}}},
  };
  for (const Case& c : cases) {
    const SyntaxBody body = body_of(c.language, c.source, c.function);
    // Both lists need the expected length before the loop indexes them. A failing ASSERT leaves
    // the whole test, so the later cases are not run either.
    ASSERT_EQ(body.calls.size(), c.calls.size()) << c.source;
    ASSERT_EQ(body.raw_calls.size(), c.calls.size()) << c.source;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(body.calls[i].target, c.calls[i].target) << c.source;
      EXPECT_FLOAT_EQ(body.calls[i].confidence, c.calls[i].confidence) << c.calls[i].target;
      EXPECT_EQ(body.raw_calls[i].raw_text, c.calls[i].raw_text) << c.calls[i].target;
      EXPECT_EQ(body.raw_calls[i].qualifier, c.calls[i].qualifier) << c.calls[i].target;
      EXPECT_EQ(body.raw_calls[i].callee_name, c.calls[i].callee_name) << c.calls[i].target;
      // Ties the two lists together: entry i of raw_calls describes the same call site as entry i
      // of calls.
      EXPECT_EQ(body.raw_calls[i].site_offset, body.calls[i].offset);
    }
  }
}

TEST(BodyWalk, DecoratorIsACallOfTheAtSign) {
  const std::string source = "class C:\n    def f(self):\n        @wrap(1)\n        def g():\n            pass\n";
  const SyntaxBody body = body_of(SyntaxLanguage::Python, source, "f");
  ASSERT_EQ(body.calls.size(), 2U);
  // The "@" is treated like a bare callee name, so it gets the package prefix and the confidence
  // of an unqualified call. The call wrap(1) behind it is recorded separately, as the second
  // entry.
  EXPECT_EQ(body.calls[0].target, "p.@");
  EXPECT_FLOAT_EQ(body.calls[0].confidence, 0.8F);
  EXPECT_EQ(body.raw_calls[0].raw_text, "@");
  EXPECT_EQ(body.raw_calls[0].callee_name, "@");
  EXPECT_EQ(body.calls[1].target, "p.wrap");
}

TEST(BodyWalk, ReceiverFieldReads) {
  using tavro::protocol::FieldAccess;
  const std::string source =
      "class Repo:\n    def run(self):\n        n = self.a.b\n        self.save()\n";
  const SyntaxBody body = body_of(SyntaxLanguage::Python, source, "run");
  // self.a.b gives two entries, one for the whole chain and one for the self.a inside it, and both
  // are cut down to the first field, a. The callee self.save counts as a read as well, even though
  // it is also a call.
  EXPECT_EQ(body.field_accesses, (std::vector<FieldAccess>{{"p.Repo.a", AccessKind::Read},
                                                           {"p.Repo.a", AccessKind::Read},
                                                           {"p.Repo.save", AccessKind::Read}}));
  // Without a receiver nothing is recorded.
  const SyntaxBody free = body_of(SyntaxLanguage::TypeScript, "function f() { return this.x; }", "f");
  // The function f belongs to no class, so there is no type name under which this.x could be
  // recorded.
  EXPECT_TRUE(free.field_accesses.empty());
  // Rust and Go spellings of the receiver.
  const SyntaxBody rust = body_of(SyntaxLanguage::Rust,
                                  "impl S { fn f(&self) -> u8 { self.count } }", "f");
  EXPECT_EQ(rust.field_accesses, (std::vector<FieldAccess>{{"p.S.count", AccessKind::Read}}));
}

TEST(BodyWalk, EffectsAndSideEffectScore) {
  // Two assignments, a write through std::fs and an unlisted call.
  const std::string source = "fn f() { a = 1; b = 2; std::fs::write(p, b); os::Remove(); }";
  const SyntaxBody body = body_of(SyntaxLanguage::Rust, source, "f");
  // The two entries stand for the two assignments. Neither call adds an effect entry, so anything
  // they contribute to the score has to come from the call list that metrics_of also passes on.
  EXPECT_EQ(body.effects, (std::vector<tavro::protocol::EffectKind>{4, 4}));
  EXPECT_NEAR(metrics_of(body).side_effect_score, 0.6, 1e-9);

  const SyntaxBody go = body_of(SyntaxLanguage::Go,
                                "package p\nfunc f() { var a int; b := 1; a = b; a += b }", "f");
  // The expected values differ by language. In Go both var and := give 0, and plain and compound
  // assignment give 4. In TypeScript a single let with an initial value gives two 0 entries. In
  // Python the first binding of a name is already an assignment and gives 4.
  EXPECT_EQ(go.effects, (std::vector<tavro::protocol::EffectKind>{0, 0, 4, 4}));
  const SyntaxBody ts = body_of(SyntaxLanguage::TypeScript, "function f() { let a = 1; a += 2; }", "f");
  EXPECT_EQ(ts.effects, (std::vector<tavro::protocol::EffectKind>{0, 0, 4}));
  const SyntaxBody py = body_of(SyntaxLanguage::Python, "def f():\n    a = 1\n    a += 2\n", "f");
  EXPECT_EQ(py.effects, (std::vector<tavro::protocol::EffectKind>{4, 4}));
}

TEST(BodyWalk, IdiomEvents) {
  struct Case {
    SyntaxLanguage language;
    std::string source;
    std::vector<std::string> idioms;
  };
  const std::vector<Case> cases = {
      {SyntaxLanguage::Go, "package p\nfunc f() { defer c(); go w(); defer d() }",
       {"defer", "goroutine", "defer"}},
      {SyntaxLanguage::Python, "def f():\n    with open(p) as h:\n        pass\n", {"with_block"}},
      // The keyword leaf "await" inside an await expression is an event too.
      {SyntaxLanguage::TypeScript, "async function f() { await g(); }", {"await_expr", "await_expr"}},
      {SyntaxLanguage::Rust, "async fn f() { g().await; }", {"await_expr", "await_expr"}},
  };
  for (const Case& c : cases) {
    const SyntaxBody body = body_of(c.language, c.source, "f");
    std::vector<std::string> names;
    for (const auto& idiom : body.idioms) {
      // Collects the names in order of occurrence, so repeats count: two defers around one go
      // statement must give three entries.
      names.emplace_back(idiom.idiom);
      // Offsets refer to the source passed in, so each has to lie inside it. The check after the
      // loop pins one exactly.
      EXPECT_LT(idiom.offset, c.source.size());
    }
    EXPECT_EQ(names, c.idioms) << c.source;
  }
  const std::string go = "package p\nfunc f() { defer c() }";
  const SyntaxBody body = body_of(SyntaxLanguage::Go, go, "f");
  ASSERT_EQ(body.idioms.size(), 1U);
  // The offset points at the keyword that opens the statement, not at the call behind it.
  EXPECT_EQ(go.substr(body.idioms[0].offset, 5), "defer");
}

TEST(BodyWalk, HelperRules) {
  // Closures count toward the enclosing body.
  const SyntaxBody body = body_of(
      SyntaxLanguage::TypeScript, "const f = () => { items.forEach(i => { if (i) run(i); }); };", "f");
  // The if sits inside a callback and still has nesting 0, so a closure adds no level of its own.
  EXPECT_EQ(body.decisions, (std::vector<Decision>{{0, DecisionKind::If}}));
  ASSERT_EQ(body.calls.size(), 2U);
  EXPECT_EQ(body.calls[0].target, "items.forEach");
  EXPECT_EQ(body.calls[1].target, "p.run");
}

TEST(BodyWalk, HashesFollowTokensNotLayout) {
  // Returns the body hash first and the token hash second. The first changes with names and
  // literal values; the second depends on the pattern in which operands repeat, not on their text.
  const auto hashes = [](const std::string& source) {
    const auto metrics = metrics_of(body_of(SyntaxLanguage::Go, source, "f"));
    return std::make_pair(metrics.body_hash, metrics.token_hash);
  };
  const auto base = hashes("package p\nfunc f() int {\n\ttotal := 1\n\treturn total + 2\n}\n");
  const auto renamed = hashes("package p\nfunc f() int {\n\tsum := 1\n\treturn sum + 2\n}\n");
  const auto reformatted = hashes("package p\nfunc f() int { total := 1\n  return total+2 }");
  const auto literal = hashes("package p\nfunc f() int {\n\ttotal := 1\n\treturn total + 3\n}\n");
  // Two equal literals of which one changes: the operand pattern changes.
  const auto equal_pair = hashes("package p\nfunc f() int {\n\ttotal := 1\n\treturn total + 1\n}\n");
  // Renaming total to sum throughout keeps the pattern: the same name still stands in the same two
  // places. Only the first hash may change.
  EXPECT_NE(base.first, renamed.first);
  EXPECT_EQ(base.second, renamed.second);
  EXPECT_EQ(base, reformatted);
  EXPECT_NE(base.first, literal.first);
  EXPECT_EQ(base.second, literal.second);
  // In the base the literals are 1 and 2, two different operands. Here both are 1, so the second
  // literal repeats an earlier operand and the token hash has to change too. Going from 2 to 3, as
  // in the case before, leaves them different.
  EXPECT_NE(base.first, equal_pair.first);
  EXPECT_NE(base.second, equal_pair.second);
}

TEST(BodyWalk, GeneratedCodeOfExtremeDepth) {
  // A 100,000-term conjunction: every "&&" expression holds "&&", so each
  // of the 99,999 nested expressions is a decision one level deeper.
  constexpr std::size_t kTerms = 100000;
  // The operator groups to the left, so the tree gets one level deeper with each term. A walk that
  // used a stack frame per level could run out of stack on such input.
  std::string expression = "a";
  for (std::size_t i = 1; i < kTerms; ++i) expression += " && a";
  const SyntaxBody chain =
      body_of(SyntaxLanguage::Go, "package p\nfunc f() bool { return " + expression + " }", "f");
  ASSERT_EQ(chain.decisions.size(), kTerms - 1);
  // Nesting starts at 0, so the last of the 99,999 decisions is at 99,998. The regions number
  // 100,000, because the function body adds one.
  EXPECT_EQ(chain.decisions.back().nesting, kTerms - 2);
  EXPECT_EQ(chain.regions.size(), kTerms);
  const auto metrics = metrics_of(chain);
  EXPECT_EQ(metrics.cyclomatic, static_cast<std::int32_t>(kTerms));
  EXPECT_EQ(metrics.nesting, static_cast<std::int32_t>(kTerms - 2));

  // Thousands of nested blocks.
  constexpr int kDepth = 20000;
  std::string blocks;
  for (int i = 0; i < kDepth; ++i) blocks += "if x {";
  for (int i = 0; i < kDepth; ++i) blocks += "}";
  const SyntaxBody nested = body_of(SyntaxLanguage::Rust, "fn f() { " + blocks + " }", "f");
  ASSERT_EQ(nested.decisions.size(), static_cast<std::size_t>(kDepth));
  // The body is r0 and the ifs are r1 to r20000. The innermost one therefore has nesting 19,999
  // and the parent r19999.
  EXPECT_EQ(nested.regions.back().nesting, static_cast<std::uint32_t>(kDepth - 1));
  EXPECT_EQ(nested.regions.back().parent_region_key, "r" + std::to_string(kDepth - 1));
}

}  // namespace
