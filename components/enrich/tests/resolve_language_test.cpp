// Call resolution per language over small fact sets: what a bare name, a
// receiver, an import and a language boundary mean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro/enrich/resolve.hpp"

namespace tavro::enrich::testing {
namespace {

using resolve::ImportFact;
using resolve::PackageFact;
using resolve::RawCall;
using resolve::SymbolFact;

// A project of a few packages; symbol ids are the test's own.
struct Facts {
  std::vector<PackageFact> packages;
  std::vector<SymbolFact> symbols;
  std::vector<ImportFact> imports;

  void package(std::int64_t id, std::string path) { packages.push_back({id, std::move(path)}); }
  // A function or method with a body in file `blob` of `language`.
  void callable(std::int64_t id, std::int64_t package, std::string name, std::string receiver, std::string language,
                std::string blob) {
    // The receiver alone decides the kind: an empty one makes a function, anything else a method.
    const std::string kind = receiver.empty() ? "function" : "method";
    // The body hash is built from the id, so it is unique per callable. expect_cases rebuilds the
    // same string to say who is calling; the two forms must stay alike or the caller would not be
    // found.
    symbols.push_back({.id = id, .package_id = package, .name = std::move(name), .receiver_type = std::move(receiver),
                       .body_hash = "b" + std::to_string(id), .kind = kind, .language = std::move(language),
                       .blob_hash = std::move(blob)});
  }
  // Sets no body hash, so a type cannot serve as the caller of a case. It is there as a name that
  // a call might mistake for a function.
  void type(std::int64_t id, std::int64_t package, std::string name, std::string language, std::string blob) {
    symbols.push_back({.id = id, .package_id = package, .name = std::move(name), .kind = "type",
                       .language = std::move(language), .blob_hash = std::move(blob)});
  }
  // Imports belong to a file, so `blob` must match that of the calling symbol. `symbol` is filled
  // for a from-import and left empty when the module itself is imported; the kind is "module" in
  // both cases.
  void import(std::string blob, std::string alias, std::string target, std::string symbol = "") {
    imports.push_back({std::move(blob), std::move(alias), std::move(target), std::move(symbol), "module"});
  }
};

// One call and its outcome. `caller` is a symbol id from Facts, and an empty qualifier means a
// bare name. `resolver` is not looked at when no edge is expected.
struct Case {
  const char* name;
  std::int64_t caller;
  std::string qualifier;
  std::string callee;
  std::int64_t expected;  // 0: no edge
  const char* resolver;
};

// Resolves each case on its own and checks the one edge it gives.
void expect_cases(const Facts& facts, const std::string& language, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // A single call is resolved at a time, so an edge can come from no other case. The site offset
    // is a filler that no check reads.
    const RawCall call{.caller_body_hash = "b" + std::to_string(c.caller), .qualifier = c.qualifier,
                       .callee_name = c.callee, .site_offset = 7, .confidence = 1.0, .language = language};
    const auto [edges, stats] = resolve::resolve_facts(facts.symbols, facts.packages, facts.imports, {call});
    if (c.expected == 0) {
      EXPECT_TRUE(edges.empty()) << c.name << ": got " << (edges.empty() ? 0 : edges[0].callee_id);
      continue;
    }
    // A failed ASSERT returns from this helper, not from the test, so the remaining cases of the
    // list are skipped while later expect_cases calls still run. It also guards the indexing
    // below.
    ASSERT_EQ(edges.size(), 1U) << c.name;
    EXPECT_EQ(edges[0].callee_id, c.expected) << c.name;
    EXPECT_STREQ(edges[0].resolver, c.resolver) << c.name;
  }
}

TEST(ResolveGo, BuiltinsMethodsReceiversAndImportsMeanWhatGoMeans) {
  Facts f;
  f.package(1, "std/net/url");
  f.package(2, "std/strings");
  f.package(3, "std/index/suffixarray");
  f.package(4, "std/net/http");
  // Ends in url like std/net/url and has its own Parse, so matching an import by its last path
  // element could pick the wrong package.
  f.package(5, "std/other/url");
  f.callable(10, 1, "Parse", "", "go", "url.go");
  f.callable(11, 5, "Parse", "", "go", "other.go");
  f.callable(20, 2, "ReplaceAll", "", "go", "strings.go");
  // Shares its name and package with the function Replace. A bare call has no receiver and must
  // pass over this method, giving 22.
  f.callable(21, 2, "Replace", "byteReplacer", "go", "replace.go");
  f.callable(22, 2, "Replace", "", "go", "strings.go");
  f.callable(23, 2, "scan", "", "go", "strings.go");
  f.callable(30, 3, "len", "ints", "go", "sa.go");  // a method named after a builtin
  f.callable(31, 3, "len", "", "go", "sa.go");      // a package function that shadows it
  f.callable(40, 4, "Do", "", "go", "client.go");
  f.callable(41, 4, "close", "Client", "go", "client.go");
  f.callable(42, 4, "close", "Transport", "go", "client.go");
  f.callable(43, 4, "send", "Client", "go", "client.go");
  f.type(44, 4, "Header", "go", "client.go");
  // The import says net/url while the package is stored as std/net/url, so the std prefix has to
  // be bridged when the path is matched.
  f.import("client.go", "url", "net/url");
  f.import("client.go", "u2", "other/url");
  f.import("client.go", "fmt", "fmt");  // outside the tree
  // A dot import makes Parse callable without a qualifier, but just in strings.go. That is why
  // scan reaches it with a bare name.
  f.import("strings.go", ".", "net/url");
  f.package(6, "std/bufio");
  f.package(7, "std/strings/other");
  f.callable(50, 6, "Peek", "Reader", "go", "bufio.go");
  f.callable(51, 7, "Peek", "Reader", "go", "other.go");  // a Reader of another package
  f.callable(52, 4, "Peek", "Reader", "go", "client.go");  // and one of the caller's own
  f.import("client.go", "bufio", "bufio");
  // A qualifier can be an import alias, a type of the caller's package, or an alias and a type
  // together. Peek shows the difference: bufio.Reader goes through the import to 50, while plain
  // Reader stays in the caller's package and gives 52. For close, the caller's own receiver
  // decides: send on Client reaches 41, but Transport's close finds itself and gets no edge, not
  // Client's method. ReplaceAll has one definition in these facts and is still out of reach for a
  // bare call from another package.
  expect_cases(f, "go",
               {
                   {"builtin, no local len", 40, "", "len", 0, ""},
                   {"builtin shadowed by the package", 31, "", "len", 0, ""},  // itself: a recursion
                   {"builtin shadowed, other caller", 23, "", "len", 0, ""},   // other package: no reach
                   {"conversion to a predeclared type", 20, "", "string", 0, ""},
                   {"bare name beside a same-named method", 20, "", "Replace", 22, "local"},
                   {"receiver variable on Client", 43, "Client", "close", 41, "receiver"},
                   {"receiver variable on Transport", 42, "Transport", "close", 0, ""},  // itself
                   {"import by path", 40, "url", "Parse", 10, "package"},
                   {"import under an alias", 40, "u2", "Parse", 11, "package"},
                   {"package outside the tree", 40, "fmt", "Parse", 0, ""},
                   {"conversion to a package's type", 43, "", "Header", 0, ""},
                   {"dot import", 23, "", "Parse", 10, "package"},
                   {"bare name of another package", 40, "", "ReplaceAll", 0, ""},
                   {"variable of an imported type", 40, "bufio.Reader", "Peek", 50, "method"},
                   {"variable of the package's own type", 40, "Reader", "Peek", 52, "method"},
                   {"imported type without that method", 40, "bufio.Reader", "Discard", 0, ""},
               });
  // A shadowing len in the caller's package is what a bare len calls.
  f.callable(32, 3, "sum", "", "go", "sa.go");
  expect_cases(f, "go", {{"local len shadows the builtin", 32, "", "len", 31, "local"}});
}

TEST(ResolvePython, BuiltinsSelfAndModules) {
  Facts f;
  f.package(1, "app.views");
  f.package(2, "app.models");
  f.package(3, "lib.util");
  f.callable(10, 1, "render", "", "python", "views.py");
  f.callable(11, 1, "save", "View", "python", "views.py");
  f.callable(12, 1, "get", "View", "python", "views.py");
  f.callable(13, 2, "save", "Model", "python", "models.py");
  f.callable(14, 2, "get", "Model", "python", "models.py");
  // load, in the same package, reaches this function with a bare open, so a local definition wins
  // over the builtin. The format of lib.util has no such effect on render, which sits in another
  // package.
  f.callable(15, 2, "open", "", "python", "models.py");  // shadows the builtin in app.models
  f.callable(16, 2, "load", "", "python", "models.py");
  f.callable(20, 3, "helper", "", "python", "util.py");
  f.callable(21, 3, "format", "", "python", "util.py");
  f.import("views.py", "u", "lib.util");
  // Here the imported name is itself a package: app and models join to app.models, and the call
  // goes through the qualifier. The next import has the same shape but names a function, so helper
  // is called bare.
  f.import("views.py", "models", "app", "models");
  f.import("views.py", "helper", "lib.util", "helper");
  // self stands for the caller's receiver type. From View's get it leads to View's save, 11, and
  // from Model's get to Model's save, 13. A bare save gives no edge, since methods are not
  // reachable without a receiver.
  expect_cases(f, "python",
               {
                   {"builtin, nothing local", 10, "", "len", 0, ""},
                   {"builtin named like a function elsewhere", 10, "", "format", 0, ""},
                   {"builtin shadowed in the package", 16, "", "open", 15, "local"},
                   {"bare name beside methods", 10, "", "save", 0, ""},
                   {"self on View", 12, "self", "save", 11, "receiver"},
                   {"self on Model", 14, "self", "save", 13, "receiver"},
                   {"module alias", 10, "u", "helper", 20, "package"},
                   {"submodule from a from-import", 10, "models", "load", 16, "package"},
                   {"name from a from-import", 10, "", "helper", 20, "package"},
               });
}

// Module paths in imports are relative to the importing file, while packages are stored as dotted
// paths from the root. From src/app, ./util becomes src.app.util; ../../src/lib/num climbs to the
// root and comes down to src.lib.num.
TEST(ResolveTypeScript, GlobalsThisAndNamespaces) {
  Facts f;
  f.package(1, "src.app.main");
  f.package(2, "src.app.util");
  f.package(3, "src.lib.num");
  f.callable(10, 1, "start", "", "typescript", "main.ts");
  f.callable(11, 1, "run", "Server", "typescript", "main.ts");
  f.callable(12, 1, "stop", "Server", "typescript", "main.ts");
  f.callable(13, 2, "stop", "Timer", "typescript", "util.ts");
  f.callable(14, 2, "clamp", "", "typescript", "util.ts");
  // A bare parseInt is the global one and must not land here, yet the same name behind the num
  // namespace must.
  f.callable(15, 3, "parseInt", "", "typescript", "num.ts");
  f.import("main.ts", "util", "./util");
  f.import("main.ts", "num", "../../src/lib/num");
  expect_cases(f, "typescript",
               {
                   {"global function named like a project one", 10, "", "parseInt", 0, ""},
                   {"bare name beside a method", 10, "", "stop", 0, ""},
                   {"this on Server", 11, "this", "stop", 12, "receiver"},
                   {"namespace import, relative", 10, "util", "clamp", 14, "package"},
                   {"namespace import, up two folders", 10, "num", "parseInt", 15, "package"},
               });
}

// Both types define new and reset, so a match by name alone would be ambiguous. self and Self take
// the type from the caller, giving 11 for Parser's new and 12 for Lexer's reset. The free function
// run has no receiver and names Lexer outright, which is reported as "method" instead of
// "receiver".
TEST(ResolveRust, SelfAndSelfPathOnTwoTypes) {
  Facts f;
  f.package(1, "crate_a");
  f.callable(10, 1, "new", "Parser", "rust", "a.rs");
  f.callable(11, 1, "reset", "Parser", "rust", "a.rs");
  f.callable(12, 1, "new", "Lexer", "rust", "a.rs");
  f.callable(13, 1, "reset", "Lexer", "rust", "a.rs");
  f.callable(14, 1, "run", "", "rust", "a.rs");
  expect_cases(f, "rust",
               {
                   {"self on Parser", 10, "self", "reset", 11, "receiver"},
                   {"Self path on Lexer", 13, "Self", "new", 12, "receiver"},
                   {"type path", 14, "Lexer", "new", 12, "method"},
                   {"bare name beside methods", 14, "", "reset", 0, ""},
               });
}

// Both languages define main and build, and each also has one name of its own. The unique names
// matter most: a fallback to the sole symbol of that name would cross the boundary, even with a
// qualifier such as x that no import explains.
TEST(ResolveLanguages, ACallNeverCrossesIntoAnotherLanguage) {
  Facts f;
  f.package(1, "tool");
  f.package(2, "scripts.tool");
  f.callable(10, 1, "main", "", "go", "main.go");
  f.callable(11, 2, "main", "", "python", "tool.py");
  f.callable(12, 2, "build", "", "python", "tool.py");
  f.callable(13, 1, "build", "", "go", "build.go");
  f.callable(14, 2, "unique_py", "", "python", "tool.py");
  f.callable(15, 1, "unique_go", "", "go", "build.go");
  expect_cases(f, "go", {{"go, a name both define", 10, "", "build", 13, "local"},
                         {"go, a name only python defines", 10, "", "unique_py", 0, ""}});
  expect_cases(f, "python", {{"python, its own package first", 11, "", "build", 12, "local"},
                             {"python, qualified name only go has", 11, "x", "unique_go", 0, ""},
                             {"python, bare name only go has", 11, "", "unique_go", 0, ""}});
}

// Two functions with one name in one package, from different files, count as a single target: the
// call gets one edge, to 10, and its resolver name marks the choice as ambiguous. When 11 calls
// that name, it must not be linked to its twin 10 either, so there is no edge.
TEST(ResolveTwins, BuildTaggedTwinsAreOneTargetAndNeverTheCallerItself) {
  Facts f;
  f.package(1, "std/net");
  f.callable(10, 1, "setKeepAlivePeriod", "", "go", "tcp_unix.go");
  f.callable(11, 1, "setKeepAlivePeriod", "", "go", "tcp_windows.go");
  f.callable(12, 1, "dial", "", "go", "dial.go");
  expect_cases(f, "go", {{"a caller of the twins", 12, "", "setKeepAlivePeriod", 10, "local_ambiguous"},
                         {"a twin calling its own name", 11, "", "setKeepAlivePeriod", 0, ""}});
}

TEST(ResolverTable, NamesEveryResolverOnceWithAWeightInRange) {
  const auto table = resolve::resolver_table();
  // The size is fixed here, so adding or removing a resolver means changing this number too.
  ASSERT_EQ(table.size(), 10U);
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_GT(table[i].weight, 0.0) << table[i].name;
    EXPECT_LE(table[i].weight, 1.0) << table[i].name;
    // Comparing with the earlier entries covers every pair once. Names are compared as text, so
    // two equal strings at different addresses still fail.
    for (std::size_t j = 0; j < i; ++j) EXPECT_STRNE(table[i].name, table[j].name);
  }
}

}  // namespace
}  // namespace tavro::enrich::testing
