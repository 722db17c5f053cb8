// The parse-fact record format, the cache key and the doc/signature
// extractors of file fact extraction.
#include <gtest/gtest.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "index/fact_cache.hpp"
#include "index/fact_index.hpp"
#include "tavro/testing/temp_dir.hpp"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;

// Builds a record that fills every list and reaches the awkward values of the format. The reading
// tests edit its written text by searching for exact fragments, so a changed value or field here
// usually needs the matching fragment changed there.
CapturedFile sample_record() {
  CapturedFile c;
  c.package = OwnedPackage{"example.com/shop/cart", "example"};
  // The size of 5000000000 lies above the 32-bit maximum of 4294967295, so a reader that narrows
  // it would be noticed.
  c.file = OwnedFile{"/w/cart/cart.go", "go", std::string(64, 'a'), false, 12, 5000000000ULL};
  c.file_content = OwnedFileContent{std::string(64, 'a'), 12, "utf8"};
  OwnedSymbol s;
  s.object_path = "example.com/shop/cart.Cart.Total";
  s.name = "Total";
  s.display_name = "Total";
  s.name_expanded = "Total";
  s.kind = model::SymbolKind::Method;
  s.receiver_type = "Cart";
  s.signature_structured = "func (c *Cart) Total() int";
  // Holds one of each sort of character the writer has to decide about: quote, backslash, newline,
  // tab, another control character, two-byte UTF-8 letters and a slash.
  s.doc = "Quote \" backslash \\ newline\n tab\t ctrl\x01 \xc3\xa9t\xc3\xa9 /";
  s.is_exported = true;
  s.body_hash = std::string(64, 'b');
  s.token_hash = std::string(64, 'c');
  s.blob_hash = std::string(64, 'a');
  // The largest 32-bit value, to test the edge of the range. It is also greater than end_byte, and
  // the record still reads back: the format checks the range of a number, not whether start and
  // end fit together.
  s.start_byte = 4294967295U;
  s.end_byte = 20;
  s.start_line = 3;
  s.end_line = 9;
  c.symbols.push_back(s);
  OwnedLocalMetric m;
  m.body_hash = std::string(64, 'b');
  // A negative count proves that metric integers are read as signed, unlike line numbers, where a
  // minus sign makes the record unreadable.
  m.metrics.cyclomatic = -3;
  m.metrics.cognitive = 2;
  // The sum is not exactly 0.3 in binary: it needs 17 significant digits, 0.30000000000000004, to
  // come back as the same double. The next value, 1e300, covers large exponents.
  m.metrics.halstead_volume = 0.1 + 0.2;
  m.metrics.halstead_difficulty = 1e300;
  m.metrics.side_effect_score = 0.5;
  m.metrics.error_check_ratio = 2;
  c.local_metrics.push_back(m);
  // The confidence is a float. It has to be written with the digits a float needs, 0.9, and not
  // with the longer tail that appears when it is widened to double.
  c.raw_calls.push_back(OwnedRawCall{std::string(64, 'b'), "go", "fmt.Println", "fmt", "Println", 4294967295U, 0.9F});
  // The two regions cover both states of the optional fields: the root has no parent and no last
  // value, while the second names the root's key as its parent.
  c.regions.push_back(OwnedRegion{std::string(64, 'b'), "r0", std::nullopt, "function_body", 1, 2, 0, std::nullopt});
  c.regions.push_back(OwnedRegion{std::string(64, 'b'), "r1", "r0", "if_expr", 3, 4, 1, "if"});
  c.field_uses.push_back(OwnedFieldUse{"example.com/shop/cart.Cart", std::string(64, 'b'), "cart.Cart.items", "write"});
  c.imports.push_back(OwnedImport{std::string(64, 'a'), "go", "u", "net/url", "", "module", false});
  c.imports.push_back(OwnedImport{std::string(64, 'a'), "typescript", "React", "react", "default", "default", true});
  return c;
}

// Absent parts are written as null and empty lists as [], so the key set never depends on the
// content. The exact text also fixes the key order.
TEST(FactRecord, EmptyRecordIsNineKeysWithoutWhiteSpace) {
  EXPECT_EQ(write_captured_file(CapturedFile{}),
            R"({"package":null,"file":null,"file_content":null,"symbols":[],"local_metrics":[],)"
            R"("raw_calls":[],"regions":[],"field_uses":[],"imports":[]})");
}

// Checks the written text, then the decoded value, then a second writing. The last step shows that
// equal records give equal bytes, which comparing decoded values alone would not.
TEST(FactRecord, RoundTripsEveryFieldAndEscapesTextsMinimally) {
  const CapturedFile record = sample_record();
  const std::string text = write_captured_file(record);
  EXPECT_NE(text.find(R"("doc":"Quote \" backslash \\ newline\n tab\t ctrl\u0001 )"
                      "\xc3\xa9t\xc3\xa9"
                      R"( /")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("confidence":0.9})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("cyclomatic":-3)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("parent_region_key":null)"), std::string::npos) << text;

  // Asserted rather than expected, since the next lines dereference the result.
  const auto decoded = read_captured_file(text);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, record);
  EXPECT_EQ(write_captured_file(*decoded), text);
}

// JSON has no form for NaN, so the writer puts null. The metric is a required number and null is
// not accepted for it, so the whole record is refused on reading instead of coming back with a
// made-up value.
TEST(FactRecord, NonFiniteMetricIsWrittenAsNullAndThenFailsToRead) {
  CapturedFile record = sample_record();
  record.local_metrics[0].metrics.halstead_volume = std::nan("");
  const std::string text = write_captured_file(record);
  EXPECT_NE(text.find(R"("halstead_volume":null)"), std::string::npos);
  EXPECT_FALSE(read_captured_file(text).has_value());
}

// Edits of a valid record and whether the result still reads.
TEST(FactRecord, ReadingRules) {
  const std::string base = write_captured_file(sample_record());
  // Makes one edit on a fresh copy of the valid text, so the rows do not affect one another. It
  // changes the first occurrence of the fragment, and the check inside names a fragment that the
  // record no longer contains.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // Keys of optional values may be missing, and unknown keys are skipped with all their nested
  // content; a missing list or metric is an error. Renaming "path" to "Path" fails because the
  // first is then missing and the second merely unknown. Duplicates are refused even for unknown
  // keys. Integers must be written without a fraction, so 12.0 fails, and must fit: 4294967296 is
  // one above the 32-bit range. White space may follow the document, but nothing else.
  const Case cases[] = {
      {"trailing white space", base + " \n\t\r", true},
      {"trailing byte", base + "x", false},
      {"second document", base + "{}", false},
      {"package key left out", replaced(R"("package":{"import_path":"example.com/shop/cart","module":"example"},)", ""),
       true},
      {"regions key left out", replaced(R"("regions":)", R"("regions_":)"), false},
      {"region optional keys left out", replaced(R"("parent_region_key":null,)", ""), true},
      {"unknown nested key skipped", replaced(R"({"import_path")", R"({"extra":{"a":[1,2,{"b":null}]},"import_path")"),
       true},
      {"key differing in case", replaced(R"("path":)", R"("Path":)"), false},
      {"duplicate key", replaced(R"("module":"example")", R"("module":"example","module":"x")"), false},
      {"duplicate unknown key", replaced(R"("module":"example")", R"("module":"example","z":1,"z":2)"), false},
      {"integer with fraction", replaced(R"("line_count":12,"size)", R"("line_count":12.0,"size)"), false},
      {"whole-number float", replaced(R"("error_check_ratio":2)", R"("error_check_ratio":2)"), true},
      {"u32 above range", replaced(R"("site_offset":4294967295)", R"("site_offset":4294967296)"), false},
      {"negative line", replaced(R"("start_line":3)", R"("start_line":-3)"), false},
      {"unknown symbol kind", replaced(R"("kind":"method")", R"("kind":"Method")"), false},
      {"null for a required text", replaced(R"("language":"go","content_hash")", R"("language":null,"content_hash")"),
       false},
      {"string for a boolean", replaced(R"("is_generated":false)", R"("is_generated":"false")"), false},
      {"trailing comma", replaced(R"("field_uses":[)", R"("field_uses":[,)"), false},
      {"raw control character", replaced("ctrl\\u0001", "ctrl\x01"), false},
      {"local metric key left out", replaced(R"("cognitive":2,)", ""), false},
      {"local metric keys in another order",
       replaced(R"("cyclomatic":-3,"cognitive":2)", R"("cognitive":2,"cyclomatic":-3)"), true},
      {"local metric integer with fraction", replaced(R"("cognitive":2,)", R"("cognitive":2.5,)"), false},
      {"not JSON", "facts", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_captured_file(c.text).has_value(), c.reads) << c.name;
  }
  // Index 3 is the row without the package key, so rows must not be inserted before it. Reading is
  // not enough there: the package has to come back as absent, not as an empty one.
  const auto no_package = read_captured_file(cases[3].text);
  ASSERT_TRUE(no_package.has_value());
  EXPECT_FALSE(no_package->package.has_value());
}

// Repeats the edge values one by one, so a failure points at the field, which comparing whole
// records does not. The float is compared exactly, because its written digits must lead back to
// the same value.
TEST(FactRecord, SizesBeyond32BitsReadBack) {
  const auto decoded = read_captured_file(write_captured_file(sample_record()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->file->size_bytes, 5000000000ULL);
  EXPECT_EQ(decoded->symbols[0].start_byte, 4294967295U);
  EXPECT_EQ(decoded->raw_calls[0].confidence, 0.9F);
}

// The cache key changes with whatever decides a file's facts besides its
// bytes: the manifest that gives Go and Rust files their package path.
TEST(FactCacheKey, FollowsTheManifestThatDecidesThePackagePath) {
  // The steps below build on each other: each changes one manifest and compares the new keys with
  // those of an earlier step.
  const ::tavro::testing::TempDir temp("factkey");
  const fs::path& root = temp.path();
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the next keys are computed. Writing an existing manifest replaces it.
  const auto write = [&](const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << text;
  };
  // The hash is passed in and the three source files are never created. A key therefore depends on
  // the path, the given hash and the manifests found on disk, not on reading the source.
  const std::string hash(64, 'a');
  const fs::path go_file = root / "svc/api/handler.go";
  const fs::path rs_file = root / "crate/src/lib.rs";
  const fs::path py_file = root / "svc/api/tool.py";
  write("go.mod", "module example.com/one\n");
  write("crate/Cargo.toml", "[package]\nname = \"one\"\n");

  // New key objects for each call keep manifests seen in an earlier step from hiding a change on
  // disk. The order of the results is Go, Rust, Python, and the checks index by it.
  const auto keys_now = [&] {
    FactCacheKeys keys;  // a new run
    return std::array<std::string, 3>{keys.content_key(go_file, hash), keys.content_key(rs_file, hash),
                                      keys.content_key(py_file, hash)};
  };
  const auto first = keys_now();
  EXPECT_EQ(keys_now(), first) << "stable while nothing changes";
  // With the same path and manifest, a different content hash alone must give a different key.
  EXPECT_NE(FactCacheKeys().content_key(go_file, std::string(64, 'b')), first[0]);

  // One changed module line must reach the Go key and leave the other two alone; otherwise
  // unrelated files would lose their cached facts.
  write("go.mod", "module example.com/two\n");
  auto after = keys_now();
  EXPECT_NE(after[0], first[0]) << "go.mod contents";
  EXPECT_EQ(after[1], first[1]);
  EXPECT_EQ(after[2], first[2]) << "a Python file's package does not come from go.mod";

  // This text equals the one now in the root go.mod, so a key made from the manifest's text alone
  // would not change. The package path is relative to the manifest's directory, so where it lies
  // has to count too. The comparison is with the previous step, because the first keys already
  // differ by text.
  write("svc/go.mod", "module example.com/two\n");
  const auto nearer = keys_now();
  EXPECT_NE(nearer[0], after[0]) << "a nearer go.mod with the same text moves the package root";

  write("crate/Cargo.toml", "[package]\nname = \"two\"\n");
  EXPECT_NE(keys_now()[1], first[1]) << "Cargo.toml contents";
}

// Names the writer operations in call order.
class RecordingWriter final : public store::IndexWriter {
 public:
  // An entry is the operation's name, for some operations followed by a space and a detail. The
  // order test cuts at the first space to get the operation back.
  std::vector<std::string> calls;
  std::vector<store::FileInput> files;  // texts valid only during the call
  // A start value that no test expects, so that a line count of 0 proves the writer was told 0 and
  // not that it was never called.
  std::uint32_t content_lines = 99;

  void file_content(std::string_view, std::string_view, std::uint32_t line_count, std::string_view) override {
    calls.push_back("file_content");
    content_lines = line_count;
  }
  void local_metric(const store::LocalMetricInput&) override { calls.push_back("local_metric"); }
  // Copies what the tests look at, since the input's texts do not outlive the call, and returns a
  // fixed id in place of a database key.
  std::int64_t file(const store::FileInput& file) override {
    calls.push_back("file");
    file_hash = file.content_hash;
    file_lines = file.line_count;
    file_size = file.size_bytes;
    file_package = file.package_id;
    return 5;
  }
  void region(const store::RegionInput&) override { calls.push_back("region"); }
  // Both maps are keyed by the plain name, so a later symbol with the same name replaces the
  // earlier one. Test sources therefore use distinct names.
  std::int64_t symbol(const store::SymbolInput& symbol) override {
    calls.push_back("symbol " + std::string(symbol.name));
    expanded[std::string(symbol.name)] = symbol.name_expanded;
    docs[std::string(symbol.name)] = symbol.doc;
    return 6;
  }
  // The returned id is distinct from those of file and symbol, so finding 42 in a file's input
  // shows where it came from.
  std::int64_t package(const store::PackageInput& package) override {
    calls.push_back("package " + std::string(package.import_path));
    return 42;
  }
  void raw_call(const store::RawCallInput& call) override { calls.push_back("raw_call " + std::string(call.callee_name)); }
  void field_use(const store::FieldUseInput& use) override {
    calls.push_back("field_use " + std::string(use.type_object_path) + " " + std::string(use.access));
  }

  std::map<std::string, std::string> expanded;  // name_expanded by symbol name
  std::map<std::string, std::string> docs;      // doc by symbol name
  std::string file_hash;
  std::uint32_t file_lines = 99;
  std::uint64_t file_size = 99;
  // Stays empty until a file is written, and also when that file has no package.
  std::optional<std::int64_t> file_package;
};

// Follows one Python file through extraction into the writer. A package has to be written before
// its file because the file refers to the id the writer returns, and a symbol comes before the
// facts about its body.
TEST(FileFacts, WriterSeesPackageFileContentThenEachSymbolWithItsBodyFacts) {
  const ::tavro::testing::TempDir temp("facts");
  const fs::path& root = temp.path();
  std::ofstream(root / "go.mod") << "module example.com/shop\n";
  // A small method that yields every kind of body fact: a branch for regions, a call to log, and a
  // write and a read of a field on self.
  const std::string source =
      "class Cart:\n    def add(self, p):\n        if p > 0:\n            self.n = p\n        log(self.n)\n";
  RecordingWriter writer;
  ASSERT_TRUE(index_source_into(writer, {root}, root / "shop" / "cart.py", source));
  // Stops the test early if too little was recorded, because the code below takes iterators six
  // entries in.
  ASSERT_GE(writer.calls.size(), 8u);
  // The package name comes from the path below the root, shop/cart.py, although a go.mod lies
  // there with another name. The class is followed directly by its method: the metric belongs to
  // the method's body.
  EXPECT_EQ(std::vector<std::string>(writer.calls.begin(), writer.calls.begin() + 6),
            (std::vector<std::string>{"package shop.cart", "file", "file_content", "symbol Cart", "symbol add",
                                      "local_metric"}));
  EXPECT_EQ(writer.file_package, 42) << "the package id the writer returned";
  // After the method's metric: its raw calls, then its regions, then its
  // field uses under the receiver's type.
  std::vector<std::string> kinds;
  // Collapses runs of the same operation into one entry, so the number of calls or regions may
  // vary. Going back to an earlier kind would add a further entry and fail. An entry without a
  // space is taken whole, since substr accepts npos as its length.
  for (auto it = writer.calls.begin() + 6; it != writer.calls.end(); ++it) {
    const std::string kind = it->substr(0, it->find(' '));
    if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"raw_call", "region", "field_use"})) << ::testing::PrintToString(writer.calls);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The space after Cart ensures that the type's path ends there.
  EXPECT_EQ(writer.calls.back().rfind("field_use shop.cart.Cart ", 0), 0u) << writer.calls.back();

  // An empty file is still a file: it is accepted and written with zero lines, not one, and zero
  // bytes, and it still gets a content hash.
  RecordingWriter empty;
  ASSERT_TRUE(index_source_into(empty, {root}, root / "empty.go", ""));
  EXPECT_EQ(empty.file_lines, 0u);
  EXPECT_EQ(empty.content_lines, 0u);
  EXPECT_EQ(empty.file_size, 0u);
  EXPECT_EQ(empty.file_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // An unsupported file type returns false before anything is written, so a declined file leaves
  // no partial rows.
  RecordingWriter declined;
  EXPECT_FALSE(index_source_into(declined, {root}, root / "notes.md", "# notes"));
  EXPECT_TRUE(declined.calls.empty());
}

// Search compares the query's words with the words of a name, so the name
// is stored split into its words.
TEST(FileFacts, SymbolsCarryTheirNameInWordsAndTheirDocs) {
  const ::tavro::testing::TempDir temp("facts");
  const fs::path& root = temp.path();
  std::ofstream(root / "go.mod") << "module example.com/w\n";
  RecordingWriter go;
  // The names cover the splitting rules. In a run of capitals the last one starts the next word if
  // a small letter follows, so XMLFileReader gives xml, file, reader. Digits form words of their
  // own, which turns k8sClient into four words. All words are stored in lower case.
  ASSERT_TRUE(index_source_into(go, {root}, root / "a.go",
                                "package a\n\n// XMLFileReader reads.\ntype XMLFileReader struct{}\n\n"
                                "func parseJSONRequest2Fast() {}\nfunc getURLForID() {}\nfunc SHA256sum() {}\n"
                                "func k8sClient() {}\nfunc ab() {}\n"));
  const std::map<std::string, std::string> go_expected = {{"XMLFileReader", "xml file reader"},
                                                          {"parseJSONRequest2Fast", "parse json request 2 fast"},
                                                          {"getURLForID", "get url for id"},
                                                          {"SHA256sum", "sha 256 sum"},
                                                          {"k8sClient", "k 8 s client"},
                                                          {"ab", "ab"}};
  // Comparing whole maps also fixes which symbols are reported: an extra or missing one fails as
  // well.
  EXPECT_EQ(go.expanded, go_expected);
  EXPECT_EQ(go.docs["XMLFileReader"], "XMLFileReader reads.");

  RecordingWriter py;
  ASSERT_TRUE(index_source_into(py, {root}, root / "m.py",
                                "class Cart:\n    \"\"\"A cart.\"\"\"\n    def __init__(self):\n        pass\n\n"
                                "def snake_case_name():\n    '''Does it.'''\n"));
  // Underscores separate words and are dropped, also at the ends, so __init__ is stored as the
  // single word init.
  const std::map<std::string, std::string> py_expected = {
      {"Cart", "cart"}, {"__init__", "init"}, {"snake_case_name", "snake case name"}};
  EXPECT_EQ(py.expanded, py_expected);
  // A symbol without documentation is written with an empty text, as __init__ shows; it does not
  // take over the docstring of its class.
  const std::map<std::string, std::string> py_docs = {
      {"Cart", "A cart."}, {"__init__", ""}, {"snake_case_name", "Does it."}};
  EXPECT_EQ(py.docs, py_docs);
}

// Covers the search that walks upwards from a declaration, line by line, to find its comment.
TEST(FileFacts, DocumentationAboveADeclaration) {
  struct Case {
    const char* name;
    std::string source;  // the declaration starts at the marker "@@"
    std::string doc;
  };
  // Blank lines between comment and declaration are passed over, but one above the comment ends
  // it. Attribute and decorator lines are skipped. Before the name on its own line the Go word
  // "type" is allowed, while "export" stops the search. A line of exactly kMaxDocLineBytes, three
  // of them the comment mark and space, still counts as a comment; three bytes more and it is
  // treated as code.
  const Case cases[] = {
      {"go line comments", "package a\n\n// Total adds.\n// Twice.\n@@func Total() {}", "Total adds.\nTwice."},
      {"blank line between comment and declaration", "// Kept.\n\n@@func F() {}", "Kept."},
      {"blank line above the comment ends it", "// Old.\n\n// New.\n@@func F() {}", "New."},
      {"rust doc over attribute", "/// A point.\n#[derive(Debug)]\n@@struct P;", "A point."},
      {"block comment", "/**\n * First.\n * Second.\n */\n@@fn f() {}", "First.\nSecond."},
      {"go type keyword in front of the name", "// Reader reads.\n// More.\ntype @@Reader struct {\n}",
       "Reader reads.\nMore."},
      {"go type at the top of the file", "type @@T int", ""},
      {"other code in front on the same line", "// Doc.\nexport @@function f() {}", ""},
      {"python hash comment ends the search", "# Comment.\n@@def f():\n  pass", ""},
      {"decorator skipped, hash comment still ends", "# C.\n@dec\n@@def f():\n  pass", ""},
      {"empty line inside a run of //", "// a\n//\n// b\n@@func F() {}", "a\n\nb"},
      {"declaration at offset 0", "@@func F() {}", ""},
      {"comment line at the length limit",
       "// " + std::string(kMaxDocLineBytes - 3, 'x') + "\n@@func F() {}", std::string(kMaxDocLineBytes - 3, 'x')},
      {"a longer line is code", "// " + std::string(kMaxDocLineBytes, 'x') + "\n@@func F() {}", ""},
      {"a long line ends the block above it", "var a = " + std::string(4000, '1') + "\n// Kept.\n@@func F() {}",
       "Kept."},
  };
  // Removing the two marker bytes leaves everything before them in place, so the position found is
  // the declaration's byte offset in the final source.
  for (const Case& c : cases) {
    std::string source = c.source;
    const std::size_t at = source.find("@@");
    source.erase(at, 2);
    EXPECT_EQ(extract_doc(source, static_cast<std::uint32_t>(at)), c.doc) << c.name;
  }
}

// A Python definition's doc is the string that begins its body, cleaned the
// way inspect.cleandoc cleans it.
TEST(FileFacts, PythonDocstringIsTheFirstStatementOfTheBody) {
  // For Python the search goes down from the definition instead of up: past the head to its
  // closing colon, then to the first statement.
  struct Case {
    const char* name;
    std::string source;  // the definition starts at the marker "@@"
    std::string doc;
  };
  // The colon that ends the head must not be confused with one in a string, bracket, comment,
  // lambda or annotation. The first statement counts only if it is a plain string by itself, so
  // f-strings, bytes and "a %s" % x give nothing. Indentation common to the later lines is
  // removed: with tabs at eight columns, a tab and four spaces make 12, less the common 8 leaves
  // 4. Outside raw strings known escapes are resolved, while an unknown one such as \d keeps its
  // backslash.
  const Case cases[] = {
      {"function",
       "@@def make(password, salt=None):\n    \"\"\"\n    Turn a plain-text password into a hash.\n\n"
       "    Salt when none is given.\n    \"\"\"\n    return h(password)\n",
       "Turn a plain-text password into a hash.\n\nSalt when none is given."},
      {"class, single quotes, text on the first line",
       "@@class Cart(Base, metaclass=M):\n    '''Holds items.\n\n       Indented more.\n    '''\n    n = 0\n",
       "Holds items.\n\nIndented more."},
      {"method inside a class", "class C:\n    @@def add(self, p):\n        \"Add one.\"\n        self.n += p\n",
       "Add one."},
      {"async method", "class C:\n    @@async def run(self):\n        \"\"\"Run it.\"\"\"\n", "Run it."},
      {"decorated, with a hash comment above", "# C.\n@cached\n@@def f():\n    'Cached.'\n", "Cached."},
      {"raw string keeps its backslashes", "@@def rx():\n    r\"\"\"Match \\d+ and \\n.\"\"\"\n",
       "Match \\d+ and \\n."},
      {"escapes resolved outside raw strings", "@@def q():\n    \"Say \\\"hi\\\"\\nnow \\d.\"\n",
       "Say \"hi\"\nnow \\d."},
      {"body starting with code", "@@def f():\n    x = 1\n    \"\"\"Not a docstring.\"\"\"\n", ""},
      {"string that an expression continues", "@@def f():\n    \"a %s\" % x\n", ""},
      {"f-string", "@@def f():\n    f\"\"\"About {x}.\"\"\"\n", ""},
      {"bytes", "@@def f():\n    b'raw bytes'\n", ""},
      {"one-line body", "@@def f(): return 'x'\n", ""},
      {"head with strings, brackets, comments and a return annotation",
       "@@def f(a: 'x:y' = {'k': (1, 2)},  # why\n      b=lambda z: z) -> Dict[str, int]:\n"
       "    # a comment first\n\n    \"\"\"Doc after a comment.\"\"\"\n",
       "Doc after a comment."},
      {"adjacent literals join", "@@def f():\n    'one ' \"two\"\n", "one two"},
      {"tabs expand to stops of eight", "@@def f():\n\t\"\"\"First.\n\tSecond.\n\t    Third.\"\"\"\n",
       "First.\nSecond.\n    Third."},
      {"line ends of a CRLF file", "@@def f():\r\n    \"\"\"One.\r\n    Two.\r\n    \"\"\"\r\n", "One.\nTwo."},
      {"empty docstring", "@@def f():\n    \"\"\"\"\"\"\n", ""},
      {"unterminated docstring", "@@def f():\n    \"\"\"Never closed.\n", ""},
      {"a literal beyond the docstring limit is data",
       "@@def f():\n     + std::string(70000, 'x') + \n", ""},
      {"a head that never closes", "@@def f(a,\n" + std::string(8000, ' ') + "b):\n    'Late.'\n", ""},
      {"a class of another language", "/** Cart. */\n@@class Cart { total: number = 0; }\n", "Cart."},
      {"hash comment above a definition without docstring", "# C.\n@@def f():\n    pass\n", ""},
  };
  // As above, the marker gives the offset of the definition itself, so decorators and comments lie
  // before it.
  for (const Case& c : cases) {
    std::string source = c.source;
    const std::size_t at = source.find("@@");
    source.erase(at, 2);
    EXPECT_EQ(extract_doc(source, static_cast<std::uint32_t>(at)), c.doc) << c.name;
  }
}

// Minified sources hold many declarations on one line: the search above each
// must not walk back over the whole line (that was quadratic, hours here).
TEST(FileFacts, DocSearchOnOneHugeLineStaysLinear) {
  // There is no time limit in the checks: a search that walks back too far shows itself by how
  // long the test runs.
  std::string source;
  std::vector<std::uint32_t> starts;
  // One round adds 5 bytes of comment and 23 of code, so the declarations start at 5, 33, 61 and
  // so on, about 143,000 of them in 4 MB.
  while (source.size() < 4'000'000) {
    source += "/*x*/";
    // Taken after the comment is appended, so it is the offset of the function and the comment
    // ends directly before it.
    starts.push_back(static_cast<std::uint32_t>(source.size()));
    source += "function f(){return 1};";
  }
  std::size_t documented = 0;
  for (std::uint32_t start : starts) documented += extract_doc(source, start).empty() ? 0 : 1;
  // Further in, the text before a declaration is more than any comment line.
  const auto near_line_start = std::count_if(starts.begin(), starts.end(),
                                             [](std::uint32_t start) { return start <= kMaxDocLineBytes; });
  // The source has no line breaks, so a declaration's offset equals the length of the text before
  // it on the line. Up to and including the limit the comment is found; beyond it the search gives
  // up, and the declaration counts as undocumented.
  EXPECT_EQ(documented, static_cast<std::size_t>(near_line_start));
  EXPECT_EQ(extract_doc(source, starts[0]), "x");
}

// The head ends at the opening brace or at the line end, whichever comes first, even inside open
// brackets, so a Python head spread over lines keeps its first line. Runs of white space shrink to
// one space and are trimmed at both ends.
TEST(FileFacts, SignatureIsTheHeadUpToTheBraceOrLineEnd) {
  EXPECT_EQ(extract_signature("func (c *Cart)   Total(x int) int {\n}", 0), "func (c *Cart) Total(x int) int");
  EXPECT_EQ(extract_signature("def f(a,\n      b):\n  pass", 0), "def f(a,");
  // Starting on the tab shows that leading white space is dropped and that text before the offset
  // is ignored.
  EXPECT_EQ(extract_signature("x\tstruct  name", 1), "struct name");
  // An offset equal to the length is allowed and gives an empty signature.
  EXPECT_EQ(extract_signature("abc", 3), "");
}

}  // namespace
}  // namespace tavro::cli
