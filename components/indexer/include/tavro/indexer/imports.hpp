#pragma once
// The import bindings of one parsed file: which local name stands for which
// module, as call sites in the file see it. Call resolution uses them to
// read a qualifier such as url in url.Parse as the package it names.

#include <string>
#include <string_view>
#include <vector>

#include "tavro/indexer/syntax.hpp"

namespace tavro::indexer::syntax {

struct SyntaxImport {
  std::string local_alias;      // the name call sites use
  std::string target_module;    // as written: "net/url", "django.db", "./util"
  std::string imported_symbol;  // the name taken from the module; empty for a module import
  std::string kind;             // "module", "dot", "namespace", "from", "named" or "default"
  bool is_default = false;

  bool operator==(const SyntaxImport&) const = default;
};

// In source order. Go: every import entry but blank imports, the alias
// defaulting to the path's last element (before a major-version element
// such as v2), a dot import under the alias ".". Python: import and from-import statements anywhere
// in the file; a plain `import a.b` is bound under "a.b", the text its
// calls are qualified with. TypeScript: namespace, named and default
// imports. Rust: none (its paths name crates and modules directly).
std::vector<SyntaxImport> collect_imports(const SyntaxParse& parse, std::string_view source);

}  // namespace tavro::indexer::syntax
