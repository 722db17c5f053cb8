/*
 * Turns source text into a tree-sitter tree and labels it with the package and module its symbols
 * belong to. The language chosen from a file's extension selects the grammar, and parse_file runs
 * a fresh parser with it, then derives the package from the path and, for Go, possibly from the
 * tree itself. Failures come back as error values: a grammar the parser rejects is kept apart from
 * a parse that yields no tree.
 */
#include <tree_sitter/api.h>

#include "tavro/fs/text.hpp"
#include "tavro/indexer/syntax.hpp"

extern "C" {
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
}

namespace tavro::indexer::syntax {
namespace {

// Lets unique_ptr release the parser on every return path of parse_file.
struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};

}  // namespace

std::optional<SyntaxLanguage> syntax_language_from_path(const std::filesystem::path& path) {
  if (!path.has_extension()) return std::nullopt;
  const std::string& ext = path.extension().native();  // ".rs"; a leading-dot name has none
  if (ext == ".rs") return SyntaxLanguage::Rust;
  if (ext == ".go") return SyntaxLanguage::Go;
  if (ext == ".py") return SyntaxLanguage::Python;
  if (ext == ".ts") return SyntaxLanguage::TypeScript;
  if (ext == ".tsx") return SyntaxLanguage::Tsx;
  return std::nullopt;
}

std::string_view language_name(SyntaxLanguage language) {
  switch (language) {
    case SyntaxLanguage::Rust: return "rust";
    case SyntaxLanguage::Go: return "go";
    case SyntaxLanguage::Python: return "python";
    case SyntaxLanguage::TypeScript:
    // TSX shares its reported name with TypeScript, although grammar() gives the two different
    // parsers.
    case SyntaxLanguage::Tsx: return "typescript";
  }
  return "go";
}

const TSLanguage* grammar(SyntaxLanguage language) {
  switch (language) {
    case SyntaxLanguage::Rust: return tree_sitter_rust();
    case SyntaxLanguage::Go: return tree_sitter_go();
    case SyntaxLanguage::Python: return tree_sitter_python();
    case SyntaxLanguage::TypeScript: return tree_sitter_typescript();
    case SyntaxLanguage::Tsx: return tree_sitter_tsx();
  }
  return tree_sitter_go();
}

Expected<SyntaxParse, IndexError> parse_file(SyntaxLanguage language,
                                             const std::vector<std::filesystem::path>& roots,
                                             const std::filesystem::path& path,
                                             std::string_view source) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  const TSLanguage* lang = grammar(language);
  // Tree-sitter refuses a grammar whose ABI version it does not support, so the error carries that
  // version.
  if (!ts_parser_set_language(parser.get(), lang)) {
    return unexpected(IndexError::LanguageSetup{ts_language_abi_version(lang)});
  }
  // Tree-sitter uses 32-bit byte lengths and offsets; a larger source would be truncated by the
  // cast below.
  if (source.size() > UINT32_MAX) return unexpected(IndexError::Parse{});
  TreePtr tree(ts_parser_parse_string_encoding(parser.get(), nullptr, source.data(),
                                               static_cast<std::uint32_t>(source.size()),
                                               TSInputEncodingUTF8));
  if (!tree) return unexpected(IndexError::Parse{});

  SyntaxParse parse;
  // The root node is read from tree here, so this must happen before the tree is moved into the
  // result.
  parse.package = derive_package(language, roots, path, ts_tree_root_node(tree.get()), source);
  parse.module = module_of(parse.package);
  parse.tree = std::move(tree);
  parse.language = language;
  return parse;
}

}  // namespace tavro::indexer::syntax
