#pragma once
// Parsing one source file with tree-sitter, its package path, and the small
// node and name helpers that symbol collection and the body walk share.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "tavro/base/expected.hpp"
#include "tavro/indexer/error.hpp"

namespace tavro::indexer::syntax {

// The grammar used for one file.
enum class SyntaxLanguage : std::uint8_t { Rust, Go, Python, TypeScript, Tsx };

// By extension, exact and case-sensitive: rs, go, py, ts (.d.ts included), tsx.
std::optional<SyntaxLanguage> syntax_language_from_path(const std::filesystem::path& path);

// "rust", "go", "python", "typescript"; TSX is "typescript" too.
std::string_view language_name(SyntaxLanguage language);

// The tree-sitter grammar of a language.
const TSLanguage* grammar(SyntaxLanguage language);

struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

// One parsed file. The source text is not kept: helpers that read node text
// take it as an argument.
struct SyntaxParse {
  std::string package;  // the package path
  std::string module;   // its first segment
  TreePtr tree;
  SyntaxLanguage language = SyntaxLanguage::Go;

  TSNode root() const { return ts_tree_root_node(tree.get()); }
  // True when the tree holds an error or missing node anywhere.
  bool has_error() const { return ts_node_has_error(root()); }
};

// Parses the source and derives the package path and module. Syntax errors
// are not failures.
Expected<SyntaxParse, IndexError> parse_file(SyntaxLanguage language,
                                             const std::vector<std::filesystem::path>& roots,
                                             const std::filesystem::path& path,
                                             std::string_view source);

// Package path rules per language (parse_file applies them). `root` is the
// parsed tree's root node, used by Go's package-clause fallback.
std::string derive_package(SyntaxLanguage language, const std::vector<std::filesystem::path>& roots,
                           const std::filesystem::path& path, TSNode root, std::string_view source);

// The prefix of a package path up to the first '.', '/' or ':'.
std::string module_of(std::string_view package);

// The path relative to the first root that contains it by whole components;
// the file stem (or "module") when no root does.
std::string relative_to_roots(const std::vector<std::filesystem::path>& roots,
                              const std::filesystem::path& path);

// Removes the first matching ".{ext}" suffix, at most one.
std::string strip_known_ext(std::string_view text, std::initializer_list<std::string_view> extensions);

// relative_to_roots without a go/py/ts/tsx extension, separators made dots.
std::string package_from_relative_path(const std::vector<std::filesystem::path>& roots,
                                       const std::filesystem::path& path);

// The nearest directory from `start` upwards that holds a regular file named
// `file_name`; an empty start is the current directory.
std::optional<std::filesystem::path> find_up(const std::filesystem::path& start,
                                             std::string_view file_name);

// --- node and name helpers ---

// The node's direct children, named and anonymous, in order.
std::vector<TSNode> children(TSNode node);

// The first direct child of the given kind, if any.
std::optional<TSNode> first_child_kind(TSNode node, std::string_view kind);

// The child in a field, if any.
std::optional<TSNode> child_by_field(TSNode node, std::string_view field);

std::string_view node_kind(TSNode node);

// The source text of the node; empty when it is not valid UTF-8.
std::string_view node_text(TSNode node, std::string_view source);

// The declaration's name: the "name" field, else the first identifier-like
// child; trimmed; none when absent or empty.
std::optional<std::string> name_text(TSNode node, std::string_view source);

// The node's start and end byte.
std::pair<std::uint32_t, std::uint32_t> anchor(TSNode node);

// True when the name starts with an upper-case letter (ASCII or Unicode).
bool is_exported(std::string_view name);

// The receiver type name of a Go method: (s *Server) and (l *List[T]) give
// Server and List.
std::string go_receiver_name(TSNode method, std::string_view source);

// The receiver variable of a Go method: (s *Server) gives s; empty when the
// receiver is unnamed or blank.
std::string go_receiver_variable(TSNode method, std::string_view source);

// The variables of a Go function whose type is written down, with the type
// whose methods a call on them reaches (T or pkg.T): its parameters, `var x
// T` and `x := T{...}` or `x := &pkg.T{...}` in its body, in source order (a
// later declaration of a name comes later).
std::vector<std::pair<std::string, std::string>> go_variable_types(TSNode declaration, std::string_view source);

// A type's own name: Foo<T> -> Foo, io::net::Conn -> Conn, std::fmt::Display
// for Foo -> Display; references, lifetimes, raw pointers and array or slice
// brackets are no part of it (&'a Path -> Path, *mut T -> T, [T; N] -> T).
std::string simple_type_name(std::string_view text);

}  // namespace tavro::indexer::syntax
