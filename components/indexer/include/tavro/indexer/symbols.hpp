#pragma once
// Symbol collection: the declarations of one parsed file, each with its
// walked body when it has one.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "syntax/body_walk.hpp"
#include "tavro/indexer/syntax.hpp"
#include "tavro/model/symbol.hpp"

namespace tavro::indexer::syntax {

// One collected symbol.
struct SyntaxSymbol {
  std::string object_path;  // "{package}.{name}" or "{package}.{receiver}.{name}"
  std::string name;
  std::string display_name;  // always equal to name
  std::string receiver;      // enclosing type of a callable; empty otherwise
  std::optional<SyntaxBody> body;  // callables whose body was found
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  bool is_exported = false;
  model::SymbolKind kind = model::SymbolKind::Function;
};

using SymbolCallback = std::function<void(SyntaxSymbol&&)>;

// Walks one file's tree and hands every recognised declaration to the
// callback the moment it is complete, in pre-order (a type before its
// members, siblings in source order). Nested functions are never symbols.
// The walk uses an explicit stack, so any nesting depth is safe.
class SymbolCtx {
 public:
  SymbolCtx(std::string_view package, std::string_view source, SyntaxLanguage language,
            SymbolCallback callback);

  // Collects from the node and its subtree; call once with the root node.
  void collect(TSNode node);

 private:
  struct Work;

  // Each rule returns true when it handled the node, pushing any follow-up
  // work (body children, a receiver pop) onto the work stack.
  bool collect_go(TSNode node, std::vector<Work>& work);
  bool collect_python(TSNode node, std::vector<Work>& work);
  bool collect_rust(TSNode node, std::vector<Work>& work);
  bool collect_ts(TSNode node, std::vector<Work>& work);

  // Schedules the children of the node's "body" field, then a receiver pop
  // when `pushed_receiver` is set.
  void walk_into_body(TSNode node, bool pushed_receiver, std::vector<Work>& work);

  void emit_plain(TSNode node, const std::string& name, model::SymbolKind kind);
  // `path` is the object path below the package, `name` the symbol's name.
  void emit_plain(TSNode node, const std::string& path, const std::string& name, model::SymbolKind kind);
  void emit_callable(TSNode node, const std::string& name, const std::string& receiver,
                     bool is_method);

  std::string package_;
  std::vector<std::string> receivers_;
  std::string_view source_;
  SyntaxLanguage language_;
  SymbolCallback callback_;
};

// Convenience: every symbol of a parsed file, in emission order.
std::vector<SyntaxSymbol> collect_symbols(const SyntaxParse& parse, std::string_view source);

}  // namespace tavro::indexer::syntax
