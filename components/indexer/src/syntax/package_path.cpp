// Package paths: where a file's symbols live in the index.

#include <fstream>
#include <iterator>
#include <system_error>

#include "tavro/fs/text.hpp"
#include "tavro/indexer/syntax.hpp"

namespace tavro::indexer::syntax {
namespace {

namespace stdfs = std::filesystem;

std::string separators_to_dots(std::string text) {
  for (char& c : text) {
    if (c == '/' || c == '\\') c = '.';
  }
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps its length, so a text shorter than the prefix simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size check comes first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The path below `root` when root is a prefix of it by whole components.
std::optional<stdfs::path> strip_prefix(const stdfs::path& path, const stdfs::path& root) {
  // Comparing component by component keeps "/a/bc" from counting as below "/a/b". A path equal to
  // the root gives an empty path, not nullopt, and an empty root matches any path.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator on the root
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  stdfs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

std::optional<std::string> read_text_file(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened, fails while being read or is not valid UTF-8 gives the same
  // nullopt, so callers go on to their fallback.
  if (in.bad() || !fs::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Calls `visit` with every line (split at '\n', a trailing '\r' dropped,
// trimmed) until it returns false.
template <class Visit>
void for_each_trimmed_line(std::string_view text, Visit visit) {
  // Empty text still produces one visit with an empty line, and so does a final "\n", so visitors
  // must cope with empty lines before calling front() or back().
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(fs::trim_whitespace(line))) return;
    if (end == text.size()) return;
    start = end + 1;
  }
}

stdfs::path parent_or_dot(const stdfs::path& path) {
  stdfs::path parent = path.parent_path();
  // A bare file name has an empty parent; "." gives find_up a real directory to start from.
  return parent.empty() ? stdfs::path(".") : parent;
}

std::optional<std::string> go_module_path(const stdfs::path& go_mod) {
  const auto text = read_text_file(go_mod);
  if (!text) return std::nullopt;
  std::optional<std::string> module;
  for_each_trimmed_line(*text, [&](std::string_view line) {
    // The first "module" line with something after the keyword wins, and returning false stops the
    // scan. The size test keeps substr(7) within the line.
    if (line.size() >= 7 && starts_with(line, "module ")) {
      const std::string_view rest = fs::trim_whitespace(line.substr(7));
      if (!rest.empty()) {
        module = std::string(rest);
        return false;
      }
    }
    return true;
  });
  return module;
}

// Tries three sources in turn: the module path plus the directory below go.mod, then the file's
// package clause, then the path relative to the roots. With module "app" declared in "svc" and a
// file in "svc/api", the result is "app/api".
std::string go_package(const std::vector<stdfs::path>& roots, const stdfs::path& path, TSNode root,
                       std::string_view source) {
  const stdfs::path dir = parent_or_dot(path);
  if (const auto mod_dir = find_up(dir, "go.mod")) {
    if (const auto module = go_module_path(*mod_dir / "go.mod")) {
      // "." is replaced by an empty path on both sides, because strip_prefix would otherwise look
      // for a literal "." component.
      if (const auto rel = strip_prefix(dir == "." ? stdfs::path() : dir,
                                        *mod_dir == "." ? stdfs::path() : *mod_dir)) {
        std::string rel_text = fs::path_text(*rel);
        for (char& c : rel_text) {
          // Go import paths use forward slashes on every platform.
          if (c == '\\') c = '/';
        }
        return rel_text.empty() ? *module : *module + "/" + rel_text;
      }
    }
  }
  for (TSNode child : children(root)) {
    if (node_kind(child) == "package_clause") {
      std::string_view text = node_text(child, source);
      while (starts_with(text, "package")) text.remove_prefix(7);
      return std::string(fs::trim_whitespace(text));
    }
  }
  return package_from_relative_path(roots, path);
}

// The package name of a Cargo manifest; see the scan rules in the tests.
std::optional<std::string> cargo_package_name(std::string_view manifest) {
  std::optional<std::string> name;
  // Tracks whether the current table is [package]. A "name" key in another table, such as [[bin]],
  // must not be taken for the crate's name.
  bool in_package = false;
  for_each_trimmed_line(manifest, [&](std::string_view line) {
    if (line.empty() || line == "[") return true;
    if (line.front() == '[' && line.back() == ']') {
      in_package = fs::trim_whitespace(line.substr(1, line.size() - 2)) == "package";
      return true;
    }
    if (!in_package || line.size() <= 3 || !starts_with(line, "name")) return true;
    std::string_view rest = fs::trim_whitespace(line.substr(4));
    if (rest.empty() || rest.front() != '=') return false;
    rest = fs::trim_whitespace(rest.substr(1));
    if (rest.empty() || rest.front() != '"') return false;
    rest.remove_prefix(1);
    const std::string_view value = rest.substr(0, rest.find('"'));
    if (value.empty()) return true;
    name = std::string(value);
    return false;
  });
  return name;
}

// Crate "my-app" with "src/net/mod.rs" gives "my_app.net": "src/" and ".rs" are removed, the path
// splits into "net" and "mod", and the trailing "mod" is dropped. "src/lib.rs" leaves no segments
// and gives just "my_app".
std::string rust_package(const std::vector<stdfs::path>& roots, const stdfs::path& path) {
  if (const auto dir = find_up(parent_or_dot(path), "Cargo.toml")) {
    const auto manifest = read_text_file(*dir / "Cargo.toml");
    const auto name = manifest ? cargo_package_name(*manifest) : std::nullopt;
    // Each step runs only if the one before produced a value. A missing or unusable manifest
    // therefore ends at the relative-path fallback at the bottom.
    const auto rel = name ? strip_prefix(path, *dir == "." ? stdfs::path() : *dir) : std::nullopt;
    if (name && rel) {
      std::string package = *name;
      for (char& c : package) {
        // Cargo exposes a package to Rust code with its hyphens turned into underscores.
        if (c == '-') c = '_';
      }
      const std::string rel_text = fs::path_text(*rel);
      std::string_view rest_view = rel_text;
      if (starts_with(rest_view, "src/") || starts_with(rest_view, "src\\")) rest_view.remove_prefix(4);
      if (ends_with(rest_view, ".rs")) rest_view.remove_suffix(3);
      std::vector<std::string_view> segments;
      std::size_t start = 0;
      // Runs one position past the end so that the last segment is pushed too. The end test must
      // come first, since it guards the index into rest_view.
      for (std::size_t i = 0; i <= rest_view.size(); ++i) {
        if (i == rest_view.size() || rest_view[i] == '/' || rest_view[i] == '\\') {
          segments.push_back(rest_view.substr(start, i - start));
          start = i + 1;
        }
      }
      while (!segments.empty() &&
             (segments.back() == "lib" || segments.back() == "mod" || segments.back() == "main")) {
        segments.pop_back();
      }
      std::string joined;
      for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) joined += '.';
        joined += segments[i];
      }
      return joined.empty() ? package : package + "." + joined;
    }
  }
  return package_from_relative_path(roots, path);
}

std::string python_package(const std::vector<stdfs::path>& roots, const stdfs::path& path) {
  std::string rel = strip_known_ext(relative_to_roots(roots, path), {"py"});
  // An __init__ file directly under a root has no folder to take its name from, so a fixed name is
  // used.
  if (rel == "__init__") return "python";
  // Separators are converted before the suffix test, which looks for ".__init__" with a dot:
  // "pkg/sub/__init__.py" becomes "pkg.sub".
  rel = separators_to_dots(std::move(rel));
  while (ends_with(rel, ".__init__")) rel.resize(rel.size() - 9);
  return rel;
}

// Only a final "index" segment names its folder: src/components/index.ts is
// src.components, while lib/indexing/a.ts keeps every segment.
std::string typescript_package(const std::vector<stdfs::path>& roots, const stdfs::path& path) {
  std::string package =
      separators_to_dots(strip_known_ext(relative_to_roots(roots, path), {"ts", "tsx"}));
  // The leading dot in the suffix means a bare "index" at the root keeps its name instead of
  // becoming empty.
  if (ends_with(package, ".index")) package.resize(package.size() - 6);
  return package;
}

}  // namespace

std::string module_of(std::string_view package) {
  // Cuts at the first separator of any style: "my_app.util" gives "my_app" and "app/api" gives
  // "app". Without a separator the whole package is returned.
  return std::string(package.substr(0, package.find_first_of("./:")));
}

std::string relative_to_roots(const std::vector<stdfs::path>& roots, const stdfs::path& path) {
  // Roots are tried in the given order and the first match wins, so with nested roots their order
  // decides how long the result is.
  for (const stdfs::path& root : roots) {
    if (const auto rel = strip_prefix(path, root)) return fs::path_text(*rel);
  }
  const stdfs::path stem = path.stem();
  // Outside all roots only the file stem is left. The fixed "module" covers a stem that is empty
  // or not valid UTF-8, so the result is always usable text.
  if (stem.empty() || !fs::is_valid_utf8(stem.native())) return "module";
  return stem.native();
}

std::string strip_known_ext(std::string_view text, std::initializer_list<std::string_view> extensions) {
  for (std::string_view ext : extensions) {
    // The dot is tested separately so that "happy" does not lose its "py". The strict size
    // comparison keeps that index in range. At most one extension is removed.
    if (text.size() > ext.size() && ends_with(text, ext) && text[text.size() - ext.size() - 1] == '.') {
      return std::string(text.substr(0, text.size() - ext.size() - 1));
    }
  }
  return std::string(text);
}

std::string package_from_relative_path(const std::vector<stdfs::path>& roots, const stdfs::path& path) {
  return separators_to_dots(strip_known_ext(relative_to_roots(roots, path), {"go", "py", "ts", "tsx"}));
}

// Starting from "a/b", looks in "a/b", then "a", then the empty path, which stands for the current
// directory. The result can therefore be an empty path, which is still a match and differs from
// nullopt.
std::optional<stdfs::path> find_up(const stdfs::path& start, std::string_view file_name) {
  std::error_code ec;
  stdfs::path dir = start;
  while (true) {
    // The error_code overload makes a directory that cannot be examined count as no match instead
    // of throwing.
    if (stdfs::is_regular_file((dir.empty() ? stdfs::path(".") : dir) / file_name, ec)) return dir;
    if (dir.empty()) return std::nullopt;
    stdfs::path parent = dir.parent_path();
    // A filesystem root is its own parent; without this check an absolute path would loop forever.
    if (parent == dir) return std::nullopt;
    dir = std::move(parent);
  }
}

std::string derive_package(SyntaxLanguage language, const std::vector<stdfs::path>& roots,
                           const stdfs::path& path, TSNode root, std::string_view source) {
  switch (language) {
    case SyntaxLanguage::Go: return go_package(roots, path, root, source);
    case SyntaxLanguage::Rust: return rust_package(roots, path);
    case SyntaxLanguage::Python: return python_package(roots, path);
    case SyntaxLanguage::TypeScript:
    case SyntaxLanguage::Tsx: return typescript_package(roots, path);
  }
  // Reached only for a value outside the cases above, since each of them returns.
  return package_from_relative_path(roots, path);
}

}  // namespace tavro::indexer::syntax
