/*
 * Lists the names that a source file's imports bind, each with the module it comes from.
 * collect_imports picks a collector by language; the collector finds the import statements in the
 * tree and appends one entry per bound name, in source order, to a shared output vector. Go and
 * TypeScript imports are looked for only among the root's children, while Python's are searched
 * for in the whole tree. Incomplete statements are skipped rather than reported, so a file with
 * syntax errors still yields its readable imports.
 */
#include "tavro/indexer/imports.hpp"

#include "tavro/fs/text.hpp"

namespace tavro::indexer::syntax {
namespace {

std::string_view unquote(std::string_view text) {
  text = fs::trim_whitespace(text);
  // The length check keeps a lone quote character from being taken as both the opening and the
  // closing one. Escapes inside the quotes are left as written.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'' || text.front() == '`') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Needs at least one digit and nothing else after the "v": "v2" passes, "v" and "v2beta" do not.
bool is_major_version(std::string_view element) {
  if (element.size() < 2 || element.front() != 'v') return false;
  for (char c : element.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The name a Go import binds when it has no alias: the last path element,
// or the one before a major-version element (example.com/mod/v2 is mod).
std::string go_default_alias(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path that is only "v2" has no element before it, so it keeps that name. For "mod/v2" the
  // remainder "mod" has no slash and is used whole.
  if (is_major_version(last) && slash != std::string_view::npos) {
    const std::string_view before = path.substr(0, slash);
    const std::size_t previous = before.rfind('/');
    last = previous == std::string_view::npos ? before : before.substr(previous + 1);
  }
  return std::string(last);
}

void go_import_entry(TSNode entry, std::string_view source, std::vector<SyntaxImport>& out) {
  const auto path_node = child_by_field(entry, "path");
  if (!path_node) return;
  const std::string path(unquote(node_text(*path_node, source)));
  if (path.empty()) return;
  std::string alias;
  if (const auto name = child_by_field(entry, "name")) {
    alias = std::string(fs::trim_whitespace(node_text(*name, source)));
    if (alias == "_") return;  // imported for its side effects only
    if (alias == ".") {
      // No single name is bound, so the alias field holds the "." itself and the kind "dot" tells
      // the entry apart.
      out.push_back({alias, path, "", "dot", false});  // its names are called bare
      return;
    }
  } else {
    alias = go_default_alias(path);
  }
  // A path ending in a slash gives an empty default name, and an entry without a name could not be
  // matched to any use.
  if (alias.empty()) return;
  out.push_back({alias, path, "", "module", false});
}

void collect_go(TSNode root, std::string_view source, std::vector<SyntaxImport>& out) {
  for (TSNode child : children(root)) {
    if (node_kind(child) != "import_declaration") continue;
    for (TSNode part : children(child)) {
      // Go allows a single spec directly under the declaration as well as a parenthesised list;
      // both forms lead to the same entry function.
      if (node_kind(part) == "import_spec") go_import_entry(part, source, out);
      if (node_kind(part) == "import_spec_list") {
        for (TSNode entry : children(part)) {
          if (node_kind(entry) == "import_spec") go_import_entry(entry, source, out);
        }
      }
    }
  }
}

// Every child in the field, in order (Python repeats the "name" field).
std::vector<TSNode> field_children(TSNode node, const char* field) {
  std::vector<TSNode> out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      // Null for children that have no field, such as the commas between names.
      const char* name = ts_tree_cursor_current_field_name(&cursor);
      if (name != nullptr && std::string_view(name) == field) out.push_back(ts_tree_cursor_current_node(&cursor));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

void python_statement(TSNode node, std::string_view source, std::vector<SyntaxImport>& out) {
  const std::string_view kind = node_kind(node);
  const bool from = kind == "import_from_statement";
  std::string module;
  if (from) {
    const auto module_node = child_by_field(node, "module_name");
    // Without a module the imported names cannot be attributed to anything, so the whole statement
    // is dropped.
    if (!module_node) return;
    module = std::string(fs::trim_whitespace(node_text(*module_node, source)));
    if (module.empty()) return;
  }
  // "from m import *" has no child in the "name" field, so it adds no entry.
  for (TSNode name : field_children(node, "name")) {
    std::string imported;
    std::string alias;
    if (node_kind(name) == "aliased_import") {
      const auto original = child_by_field(name, "name");
      const auto local = child_by_field(name, "alias");
      if (!original || !local) continue;
      imported = std::string(fs::trim_whitespace(node_text(*original, source)));
      alias = std::string(fs::trim_whitespace(node_text(*local, source)));
    } else {
      imported = std::string(fs::trim_whitespace(node_text(name, source)));
      // Without "as" the written name is its own alias, dots included: "import os.path" is
      // recorded under "os.path".
      alias = imported;
    }
    if (imported.empty() || alias.empty()) continue;
    // "from a import b as c" gives alias "c", module "a" and name "b". "import a as c" gives alias
    // "c" and module "a", with the name left empty because the module itself is bound.
    if (from) {
      out.push_back({alias, module, imported, "from", false});
    } else {
      out.push_back({alias, imported, "", "module", false});
    }
  }
}

void collect_python(TSNode root, std::string_view source, std::vector<SyntaxImport>& out) {
  // Imports stand at module level and inside functions and conditionals;
  // they never nest inside one another, so their subtrees are skipped.
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  // A preorder walk with one cursor and no recursion, so deeply nested code does not use up the
  // call stack.
  while (true) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const std::string_view kind = node_kind(node);
    const bool statement = kind == "import_statement" || kind == "import_from_statement";
    if (statement) python_statement(node, source, out);
    if (!statement && ts_tree_cursor_goto_first_child(&cursor)) continue;
    if (ts_tree_cursor_goto_next_sibling(&cursor)) continue;
    bool moved = false;
    // Climbs to the nearest ancestor with a next sibling. The cursor cannot leave the node it was
    // created on, so the climb fails at the root and ends the walk.
    while (ts_tree_cursor_goto_parent(&cursor)) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
        break;
      }
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
}

void collect_typescript(TSNode root, std::string_view source, std::vector<SyntaxImport>& out) {
  for (TSNode statement : children(root)) {
    if (node_kind(statement) != "import_statement") continue;
    const auto source_node = child_by_field(statement, "source");
    if (!source_node) continue;
    const std::string module(unquote(node_text(*source_node, source)));
    if (module.empty()) continue;
    const auto clause = first_child_kind(statement, "import_clause");
    // An import such as import "./setup" has no clause and binds no name, so there is nothing to
    // record.
    if (!clause) continue;
    // One clause can hold several forms: import d, { a as b } from "m" gives "d" for the name
    // "default" and "b" for the name "a", both from "m".
    for (TSNode part : children(*clause)) {
      const std::string_view kind = node_kind(part);
      if (kind == "identifier") {
        out.push_back({std::string(node_text(part, source)), module, "default", "default", true});
      } else if (kind == "namespace_import") {
        for (TSNode name : children(part)) {
          if (node_kind(name) == "identifier") {
            out.push_back({std::string(node_text(name, source)), module, "", "namespace", false});
          }
        }
      } else if (kind == "named_imports") {
        for (TSNode specifier : children(part)) {
          if (node_kind(specifier) != "import_specifier") continue;
          const auto name = child_by_field(specifier, "name");
          if (!name) continue;
          // The alias is optional; without one the local name equals the imported name.
          const auto alias = child_by_field(specifier, "alias");
          const std::string imported(node_text(*name, source));
          out.push_back({std::string(alias ? node_text(*alias, source) : imported), module, imported, "named",
                         false});
        }
      }
    }
  }
}

}  // namespace

std::vector<SyntaxImport> collect_imports(const SyntaxParse& parse, std::string_view source) {
  std::vector<SyntaxImport> out;
  switch (parse.language) {
    case SyntaxLanguage::Go: collect_go(parse.root(), source, out); break;
    case SyntaxLanguage::Python: collect_python(parse.root(), source, out); break;
    case SyntaxLanguage::TypeScript:
    case SyntaxLanguage::Tsx: collect_typescript(parse.root(), source, out); break;
    // Rust sources yield an empty list.
    case SyntaxLanguage::Rust: break;
  }
  return out;
}

}  // namespace tavro::indexer::syntax
