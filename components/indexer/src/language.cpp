/*
 * Answers per-language questions as free functions that keep no state: what a language is called,
 * which bare names are its builtins, which grammar parses a file, how many lines a text has, and
 * whether a path is test code. The builtin check is a binary search over constant sorted tables;
 * the others are switches or plain string comparisons. The workspace scan asks about test files
 * before listing a path, while snapshot indexing asks for the grammar before parsing and for the
 * line count when it reports a file. A new language needs a case in each switch and in the name
 * lookup.
 */
#include "tavro/indexer/language.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "tavro/base/saturate.hpp"
#include "tavro/fs/text.hpp"

namespace tavro::indexer {
namespace {

// The size check has to come first: for "a.ts" and "_test.go" the subtraction 4 - 8 would wrap to
// a huge offset and substr would throw. A text equal to the suffix also matches, so a file named
// just "_test.go" counts as having it.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The predeclared callables per language, sorted for a binary search. Go:
// its predeclared functions and types (a conversion such as string(b) is
// written as a call). Python: the names of the builtins module. TypeScript:
// the standard global functions and constructors.
constexpr std::array<std::string_view, 40> kGoBuiltins = {{
    "any", "append", "bool", "byte", "cap", "clear", "close", "comparable", "complex", "complex128",
    "complex64", "copy", "delete", "error", "float32", "float64", "imag", "int", "int16", "int32", "int64",
    "int8", "len", "make", "max", "min", "new", "panic", "print", "println", "real", "recover", "rune",
    "string", "uint", "uint16", "uint32", "uint64", "uint8", "uintptr",
}};
// The order is by byte value, not alphabetical: capitals sort before lower-case letters, so
// "EOFError" precedes "Ellipsis" and "ZeroDivisionError" precedes "abs". A name put in dictionary
// order could make the binary search miss it or its neighbours.
constexpr std::array<std::string_view, 149> kPythonBuiltins = {{
    "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup",
    "BlockingIOError", "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError",
    "ConnectionAbortedError", "ConnectionError", "ConnectionRefusedError", "ConnectionResetError",
    "DeprecationWarning", "EOFError", "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception",
    "ExceptionGroup", "False", "FileExistsError", "FileNotFoundError", "FloatingPointError", "FutureWarning",
    "GeneratorExit", "IOError", "ImportError", "ImportWarning", "IndentationError", "IndexError",
    "InterruptedError", "IsADirectoryError", "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError",
    "ModuleNotFoundError", "NameError", "None", "NotADirectoryError", "NotImplemented", "NotImplementedError",
    "OSError", "OverflowError", "PendingDeprecationWarning", "PermissionError", "ProcessLookupError",
    "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError", "RuntimeWarning",
    "StopAsyncIteration", "StopIteration", "SyntaxError", "SyntaxWarning", "SystemError", "SystemExit",
    "TabError", "TimeoutError", "True", "TypeError", "UnboundLocalError", "UnicodeDecodeError",
    "UnicodeEncodeError", "UnicodeError", "UnicodeTranslateError", "UnicodeWarning", "UserWarning",
    "ValueError", "Warning", "ZeroDivisionError", "abs", "aiter", "all", "anext", "any", "ascii", "bin",
    "bool", "breakpoint", "bytearray", "bytes", "callable", "chr", "classmethod", "compile", "complex",
    "copyright", "credits", "delattr", "dict", "dir", "divmod", "enumerate", "eval", "exec", "exit", "filter",
    "float", "format", "frozenset", "getattr", "globals", "hasattr", "hash", "help", "hex", "id", "input",
    "int", "isinstance", "issubclass", "iter", "len", "license", "list", "locals", "map", "max", "memoryview",
    "min", "next", "object", "oct", "open", "ord", "pow", "print", "property", "quit", "range", "repr",
    "reversed", "round", "set", "setattr", "slice", "sorted", "staticmethod", "str", "sum", "super", "tuple",
    "type", "vars", "zip",
}};
// The array size must equal the number of names. With too few names the tail would be filled with
// empty views, which sort before everything and break the order the search relies on; with too
// many the code does not compile.
constexpr std::array<std::string_view, 60> kTypeScriptBuiltins = {{
    "AggregateError", "Array", "ArrayBuffer", "Atomics", "BigInt", "BigInt64Array", "BigUint64Array",
    "Boolean", "DataView", "Date", "Error", "EvalError", "FinalizationRegistry", "Float32Array",
    "Float64Array", "Function", "Int16Array", "Int32Array", "Int8Array", "Map", "Number", "Object", "Promise",
    "Proxy", "RangeError", "ReferenceError", "RegExp", "Set", "SharedArrayBuffer", "String", "Symbol",
    "SyntaxError", "TypeError", "URIError", "Uint16Array", "Uint32Array", "Uint8Array", "Uint8ClampedArray",
    "WeakMap", "WeakRef", "WeakSet", "clearInterval", "clearTimeout", "decodeURI", "decodeURIComponent",
    "encodeURI", "encodeURIComponent", "escape", "eval", "fetch", "isFinite", "isNaN", "parseFloat",
    "parseInt", "queueMicrotask", "require", "setInterval", "setTimeout", "structuredClone", "unescape",
}};

// `sorted` must be in ascending byte order. The match is exact and case-sensitive, so "len" is
// found in the Go table but "Len" is not.
bool sorted_contains(std::span<const std::string_view> sorted, std::string_view name) {
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

}  // namespace

std::string_view language_name(Language language) {
  switch (language) {
    case Language::Rust: return "rust";
    case Language::Go: return "go";
    case Language::Python: return "python";
    case Language::TypeScript: return "typescript";
  }
  // Reached only when the value is none of the enumerators, for example after a cast from an
  // integer. The switch has no default, so compilers can warn when a new language lacks a case.
  return "go";
}

// The inverse of language_name, so both must change together or a name written by one is not read
// back by the other. Matching is exact: "Go" and "tsx" give none.
std::optional<Language> language_from_name(std::string_view name) {
  if (name == "rust") return Language::Rust;
  if (name == "go") return Language::Go;
  if (name == "python") return Language::Python;
  if (name == "typescript") return Language::TypeScript;
  return std::nullopt;
}

bool is_builtin_callable(Language language, std::string_view name) {
  switch (language) {
    case Language::Go: return sorted_contains(kGoBuiltins, name);
    case Language::Python: return sorted_contains(kPythonBuiltins, name);
    case Language::TypeScript: return sorted_contains(kTypeScriptBuiltins, name);
    case Language::Rust: return false;  // its prelude is called through paths or macros, never bare
  }
  return false;
}

// Compares the whole qualifier, so "self" matches for Python but "self.client" does not. Go is
// false because its receiver is an ordinary variable that each method names for itself.
bool is_receiver_word(Language language, std::string_view qualifier) {
  switch (language) {
    case Language::Python: return qualifier == "self" || qualifier == "cls";
    case Language::TypeScript: return qualifier == "this";
    case Language::Rust: return qualifier == "self" || qualifier == "Self";
    case Language::Go: return false;
  }
  return false;
}

bool matches_path(Language language, const std::filesystem::path& path) {
  // A leading dot alone does not make an extension: a file named ".go" has none in std::filesystem
  // and is rejected here, as is "Makefile".
  if (!path.has_extension()) return false;
  const std::string& ext = path.extension().native();
  switch (language) {
    case Language::Rust: return ext == ".rs";
    case Language::Go: return ext == ".go";
    case Language::Python: return ext == ".py";
    case Language::TypeScript: return ext == ".ts" || ext == ".tsx";
  }
  return false;
}

std::optional<syntax::SyntaxLanguage> syntax_language_for_path(Language language,
                                                               const std::filesystem::path& path) {
  switch (language) {
    case Language::Rust: return syntax::SyntaxLanguage::Rust;
    case Language::Go: return syntax::SyntaxLanguage::Go;
    case Language::Python: return syntax::SyntaxLanguage::Python;
    // The two TypeScript grammars are not interchangeable, since JSX in .tsx files takes over the
    // angle brackets that .ts files may use for type assertions. That is why the path decides
    // here.
    case Language::TypeScript: {
      const auto found = syntax::syntax_language_from_path(path);
      // An empty optional compares unequal to both values, so an unknown extension ends in none.
      // So does a known one of another language: "a.go" is found as Go, which is neither of the
      // two.
      if (found == syntax::SyntaxLanguage::TypeScript || found == syntax::SyntaxLanguage::Tsx) {
        return found;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::uint32_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  // Starts at one for the text before the first newline and counts in 64 bits, so that the final
  // narrowing can saturate instead of the counter wrapping.
  std::uint64_t lines = 1;
  for (char c : text) {
    if (c == '\n') ++lines;
  }
  // Takes back the line that a closing newline would start: "a\nb\n" gives 1 + 2 - 1 = 2, the same
  // as "a\nb", and a lone "\n" gives 1.
  if (text.back() == '\n') --lines;
  return sat::narrow<std::uint32_t>(lines);
}

bool is_test_source_path(const std::filesystem::path& relative_path) {
  // Kept as a named local because `name` below is a reference into it.
  const std::filesystem::path file_name = relative_path.filename();
  for (auto it = relative_path.begin(); it != relative_path.end(); ++it) {
    // The last component is the file itself and is left out by the std::next test, so
    // "tests/util.go" is a test while a file called "tests" is not.
    if (std::next(it) != relative_path.end() && it->native() == "tests") return true;
  }
  const std::string& name = file_name.native();
  // The name rules apply only to valid UTF-8 names; any other name can be a test only through the
  // directory rule above.
  if (name.empty() || !fs::is_valid_utf8(name)) return false;
  // Tried for every file whatever its language. The .tsx forms need their own entries because
  // "x.test.tsx" does not end with ".test.ts".
  static constexpr std::array<std::string_view, 7> kTestSuffixes = {
      "_test.go", "_test.rs", "_test.py", ".test.ts", ".spec.ts", ".test.tsx", ".spec.tsx"};
  for (std::string_view suffix : kTestSuffixes) {
    if (ends_with(name, suffix)) return true;
  }
  // Python also marks tests by prefix, which needs both ends checked: "test_x.py" is a test,
  // "test_x.go" and "conftest.py" are not.
  return name.starts_with("test_") && ends_with(name, ".py");
}

}  // namespace tavro::indexer
