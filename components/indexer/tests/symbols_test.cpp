/*
 * Checks which symbols each grammar yields, in what order and with which attributes. A test passes
 * source text to collect and compares the result with a list row by row, so a missing, extra or
 * moved symbol fails it. Expected paths start with "p" unless the test passes another package.
 * Some tests also look at byte ranges, broken source or very deep nesting.
 */
#include "tavro/indexer/symbols.hpp"

#include <gtest/gtest.h>

#include "extract_fixture.hpp"

#include <string>
#include <vector>

namespace {

namespace syntax = tavro::indexer::syntax;
using syntax::SyntaxLanguage;
using tavro::model::SymbolKind;
using tavro::indexer::testing::collect;

// One symbol as a test expects it: object path, kind, receiver, exported,
// whether a body was walked.
struct Expect {
  std::string object_path;
  SymbolKind kind;
  // Filled for methods of a named type. An associated type has its owner in the path only, and a
  // method of an object literal has none.
  std::string receiver;
  // Follows the first letter of the name in the cases below, not a keyword: Rust's "pub fn run" is
  // false and its private enum Mode is true.
  bool exported;
  bool has_body;
};

void expect_symbols(SyntaxLanguage language, const std::string& source,
                    const std::vector<Expect>& expected) {
  const auto symbols = collect(language, source);
  // The count is checked first so that one index fits both lists. A mismatch leaves this helper,
  // not the test that called it.
  ASSERT_EQ(symbols.size(), expected.size()) << source;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& got = symbols[i];
    const auto& want = expected[i];
    EXPECT_EQ(got.object_path, want.object_path) << i << "\n" << source;
    EXPECT_EQ(got.kind, want.kind) << want.object_path;
    EXPECT_EQ(got.receiver, want.receiver) << want.object_path;
    EXPECT_EQ(got.is_exported, want.exported) << want.object_path;
    EXPECT_EQ(got.body.has_value(), want.has_body) << want.object_path;
    EXPECT_EQ(got.display_name, got.name);
  }
}

// Each entry of a type group is a symbol of its own. Receivers lose the pointer and the type
// parameters, so "(m *Map[K, V])" gives "Map". The function literal in helper and the interface's
// Read give no symbol.
TEST(Symbols, Go) {
  const std::string source = R"(package p

type (
	Reader interface{ Read() }
	Point struct{ X int }
	ID = string
)

func (s *Server) Start() {}
func (Server) stop() {}
func (l *List[T]) Len() int { return 0 }
func (m *Map[K, V]) Get(k K) V { var v V; return v }
func helper() {
	inner := func() {}
	inner()
}
)";
  expect_symbols(SyntaxLanguage::Go, source,
                 {
                     {"p.Reader", SymbolKind::Interface, "", true, false},
                     {"p.Point", SymbolKind::Type, "", true, false},
                     {"p.ID", SymbolKind::Type, "", true, false},
                     {"p.Server.Start", SymbolKind::Method, "Server", true, true},
                     {"p.Server.stop", SymbolKind::Method, "Server", false, true},
                     {"p.List.Len", SymbolKind::Method, "List", true, true},
                     {"p.Map.Get", SymbolKind::Method, "Map", true, true},
                     {"p.helper", SymbolKind::Function, "", false, true},
                 });
}

// Function bodies are not searched, so nested and Local are absent, but class and "if" bodies are.
// Inner replaces Config in the path instead of extending it, and Config must be restored
// afterwards for "p.Config.after" to come out.
TEST(Symbols, Python) {
  const std::string source = R"(class Config:
    def load(self):
        def nested():
            pass
        class Local:
            pass

    class Inner:
        def deep(self):
            pass

    def after(self):
        pass

@decorator
def top():
    pass

if True:
    def guarded():
        pass
)";
  expect_symbols(SyntaxLanguage::Python, source,
                 {
                     {"p.Config", SymbolKind::Type, "", true, false},
                     {"p.Config.load", SymbolKind::Method, "Config", false, true},
                     {"p.Inner", SymbolKind::Type, "", true, false},
                     {"p.Inner.deep", SymbolKind::Method, "Inner", false, true},
                     {"p.Config.after", SymbolKind::Method, "Config", false, true},
                     {"p.top", SymbolKind::Function, "", false, true},
                     {"p.guarded", SymbolKind::Function, "", false, true},
                 });
  // A decorated function's range is the definition without its decorator.
  const auto symbols = collect(SyntaxLanguage::Python, source);
  // Index 5 is "p.top" in the list above; a symbol added before it in the source shifts it.
  EXPECT_EQ(source.substr(symbols[5].start_byte, 3), "def");
}

// A method belongs to the type after "for", not to the trait, and that type sheds references,
// lifetimes and arguments: "&'a Stack<u8>" gives "Stack". The trait signature area has no body and
// is not listed, while describe is. A mod adds nothing to the path, so f is "p.f", and hidden is
// skipped because it sits in a function body.
TEST(Symbols, Rust) {
  const std::string source = R"(pub struct Stack<T> { items: Vec<T> }
enum Mode { A }
union Bits { a: u32 }
type Alias = u8;
const LIMIT: u32 = 3;
static mut COUNT: u32 = 0;

impl<T> Stack<T> {
    pub fn push(&mut self) {}
}

impl std::fmt::Display for Mode {
    fn fmt(&self) {}
}

impl<'a> IntoIterator for &'a Stack<u8> {
    fn into_iter(self) {}
}

impl Send for *mut Bits {
    fn raw(self) {}
}

pub trait Shape {
    fn area(&self) -> f64;
    fn describe(&self) {}
}

mod m {
    fn f() {
        fn hidden() {}
    }
}

pub fn run() {}
)";
  expect_symbols(SyntaxLanguage::Rust, source,
                 {
                     {"p.Stack", SymbolKind::Type, "", true, false},
                     {"p.Mode", SymbolKind::Type, "", true, false},
                     {"p.Bits", SymbolKind::Type, "", true, false},
                     {"p.Alias", SymbolKind::Type, "", true, false},
                     {"p.LIMIT", SymbolKind::Const, "", true, false},
                     {"p.COUNT", SymbolKind::Var, "", true, false},
                     {"p.Stack.push", SymbolKind::Method, "Stack", false, true},
                     {"p.Mode.fmt", SymbolKind::Method, "Mode", false, true},
                     {"p.Stack.into_iter", SymbolKind::Method, "Stack", false, true},
                     {"p.Bits.raw", SymbolKind::Method, "Bits", false, true},
                     {"p.Shape", SymbolKind::Interface, "", true, false},
                     {"p.Shape.describe", SymbolKind::Method, "Shape", false, true},
                     {"p.f", SymbolKind::Function, "", false, true},
                     {"p.run", SymbolKind::Function, "", false, true},
                 });
}

TEST(Symbols, TypeAliasesAreTypesAndEachAssociatedTypeKeepsItsImpl) {
  expect_symbols(SyntaxLanguage::Go, "package p\n\ntype ID = string\ntype (\n\tname = ID\n\tKey = map[ID]int\n)\n",
                 {
                     {"p.ID", SymbolKind::Type, "", true, false},
                     {"p.name", SymbolKind::Type, "", false, false},
                     {"p.Key", SymbolKind::Type, "", true, false},
                 });
  // Both impls declare `Item`; each declaration is a symbol of its own, so
  // neither collapses into the other when the rows are keyed by path.
  const std::string rust = R"(struct Evens;
struct Words;
impl Iterator for Evens {
    type Item = u32;
    fn next(&mut self) -> Option<u32> { None }
}
impl Iterator for Words {
    type Item = String;
    fn next(&mut self) -> Option<String> { None }
}
type Item = u8;
)";
  expect_symbols(SyntaxLanguage::Rust, rust,
                 {
                     {"p.Evens", SymbolKind::Type, "", true, false},
                     {"p.Words", SymbolKind::Type, "", true, false},
                     {"p.Evens.Item", SymbolKind::Type, "", true, false},
                     {"p.Evens.next", SymbolKind::Method, "Evens", false, true},
                     {"p.Words.Item", SymbolKind::Type, "", true, false},
                     {"p.Words.next", SymbolKind::Method, "Words", false, true},
                     {"p.Item", SymbolKind::Type, "", true, false},
                 });
  // The owner belongs to the path only: "p.Evens.Item" is displayed as "Item".
  for (const auto& symbol : collect(SyntaxLanguage::Rust, rust)) {
    if (symbol.kind == SymbolKind::Type) {
      EXPECT_EQ(symbol.display_name, symbol.object_path.substr(symbol.object_path.rfind('.') + 1));
    }
  }
}

// A constant is listed here only when its value is a function, so handler and legacy count while
// limit and obj do not. The object is still searched, which yields helper without an owner. Unlike
// a Rust trait signature, the bodiless class method abstractish is listed.
TEST(Symbols, TypeScript) {
  const std::string source = R"(export class Service {
  start(): void {}
  abstractish(): void;
}
export function build() {}
function* gen() {}
const handler = () => {};
const legacy = function () {};
const limit = 3;
let later;
interface Shape { area(): number }
type Id = string;
const obj = { helper() {} };
)";
  expect_symbols(SyntaxLanguage::TypeScript, source,
                 {
                     {"p.Service", SymbolKind::Type, "", true, false},
                     {"p.Service.start", SymbolKind::Method, "Service", false, true},
                     {"p.Service.abstractish", SymbolKind::Method, "Service", false, false},
                     {"p.build", SymbolKind::Function, "", false, true},
                     {"p.gen", SymbolKind::Function, "", false, true},
                     {"p.handler", SymbolKind::Function, "", false, true},
                     {"p.legacy", SymbolKind::Function, "", false, true},
                     {"p.Shape", SymbolKind::Interface, "", true, false},
                     {"p.Id", SymbolKind::Type, "", true, false},
                     {"p.helper", SymbolKind::Method, "", false, true},
                 });
  // An arrow function constant is anchored at its declarator.
  const auto symbols = collect(SyntaxLanguage::TypeScript, source);
  // The range leaves out the const keyword and the semicolon, and end_byte lies just past the last
  // byte.
  EXPECT_EQ(source.substr(symbols[5].start_byte, symbols[5].end_byte - symbols[5].start_byte),
            "handler = () => {}");
}

// The arrow function passed to map lies inside App's body and gives no symbol.
TEST(Symbols, TsxUsesTheSameRules) {
  expect_symbols(SyntaxLanguage::Tsx,
                 "export const App = () => <div>{items.map(i => <b>{i}</b>)}</div>;\n",
                 {{"p.App", SymbolKind::Function, "", true, true}});
}

TEST(Symbols, ObjectPathUsesThePackagePath) {
  const auto symbols =
      collect(SyntaxLanguage::Go, "package cart\nfunc (c *Cart) Add() {}\n", "acme/shop/internal/cart");
  ASSERT_EQ(symbols.size(), 1U);
  // The given package path is used as it is, slashes included; the source's own "package cart"
  // does not replace it.
  EXPECT_EQ(symbols[0].object_path, "acme/shop/internal/cart.Cart.Add");
}

TEST(Symbols, UnrecognisedSyntaxStillYieldsTheRest) {
  // Broken code keeps what tree-sitter could recover.
  const auto symbols = collect(SyntaxLanguage::Go, "package p\nfunc ok() {}\nfunc (\n");
  // Only the first symbol is checked, since what comes of the unfinished declaration depends on
  // the parser's recovery.
  ASSERT_FALSE(symbols.empty());
  EXPECT_EQ(symbols[0].object_path, "p.ok");
}

// A walk that made one call per level would need a stack frame for each of them. The blocks are
// not function bodies, so f is still found, and they add nothing to its path.
TEST(Symbols, DeepNestingDoesNotExhaustTheStack) {
  // Generated code: a function declared inside 50,000 nested blocks.
  constexpr int kDepth = 50000;
  std::string source;
  for (int i = 0; i < kDepth; ++i) source += "if (x) {";
  source += "function f() {}";
  for (int i = 0; i < kDepth; ++i) source += "}";
  const auto symbols = collect(SyntaxLanguage::TypeScript, source);
  ASSERT_EQ(symbols.size(), 1U);
  EXPECT_EQ(symbols[0].object_path, "p.f");
}

}  // namespace
