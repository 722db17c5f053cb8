#pragma once
// The indexable languages, the test-file rule and the line counter.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "tavro/indexer/syntax.hpp"

namespace tavro::indexer {

// An indexable language; TypeScript covers both .ts and .tsx files.
enum class Language : std::uint8_t { Rust, Go, Python, TypeScript };

// "rust", "go", "python" or "typescript".
std::string_view language_name(Language language);

// The language a stored language name stands for; none for any other text.
std::optional<Language> language_from_name(std::string_view name);

// True when `name` is a predeclared function or type of the language that a
// call can name without a qualifier (Go's len, make and string, Python's
// builtins module, TypeScript's standard globals such as parseInt and
// Promise). Such a call means the builtin unless the caller's own package
// declares the name; it never means a same-named symbol elsewhere.
bool is_builtin_callable(Language language, std::string_view name);

// True when `qualifier` is the word a method uses for its own receiver
// (Python self and cls, TypeScript this, Rust self and Self). Go names its
// receiver per method; extraction records those calls under the type.
bool is_receiver_word(Language language, std::string_view qualifier);

// True when the path's extension (exact, case-sensitive) is one of the
// language's extensions.
bool matches_path(Language language, const std::filesystem::path& path);

// The grammar for a file of this language: TypeScript chooses by extension
// (.ts or .tsx, anything else gives none); the other languages always use
// their own grammar.
std::optional<syntax::SyntaxLanguage> syntax_language_for_path(Language language,
                                                               const std::filesystem::path& path);

// 0 for empty text, else the number of lines, a final '\n' not starting a
// new one; saturates at 2^32-1.
std::uint32_t count_lines(std::string_view text);

// Whether a file is test code. The path must be relative to the workspace
// root, so that where the workspace lives never matters: a directory
// component "tests" marks a test, and so do the usual test-file names
// (x_test.go, x_test.rs, x_test.py, test_x.py, x.test.ts(x), x.spec.ts(x)).
bool is_test_source_path(const std::filesystem::path& relative_path);

}  // namespace tavro::indexer
