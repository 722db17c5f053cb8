/*
 * Maps language names, aliases, extensions and file names to one static table, and from a
 * canonical name to its grammar and query texts. Callers first turn user input into a canonical
 * name with canonical_lang or one of the lang_from functions; the grammar and query lookups accept
 * that exact name and no alias. Query texts come from the embedded package files, and languages
 * that build on another one get a joined text, made on first use and kept in a function-local
 * static. The outline's tags queries are chosen from the same table.
 */
#include "languages.hpp"

#include <algorithm>
#include <string>

#include "embedded_queries.hpp"
#include "tavro/highlight/highlight.hpp"
#include "tavro/highlight/outline.hpp"

extern "C" {
// Entry points of the linked grammar libraries; they need C linkage, or the linker would look for
// mangled C++ names.
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_ruby();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_swift();
const TSLanguage* tree_sitter_kotlin();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_html();
const TSLanguage* tree_sitter_css();
const TSLanguage* tree_sitter_json();
const TSLanguage* tree_sitter_yaml();
const TSLanguage* tree_sitter_toml();
const TSLanguage* tree_sitter_markdown();
const TSLanguage* tree_sitter_bash();
const TSLanguage* tree_sitter_sql();
const TSLanguage* tree_sitter_make();
const TSLanguage* tree_sitter_lua();
}

namespace tavro::highlight {
namespace {

struct Language {
  std::string_view name;
  // Unused slots of both arrays are empty views, which is why the lookups turn away an empty
  // argument before comparing.
  std::string_view aliases[2];
  std::string_view extensions[5];
  const TSLanguage* (*grammar)();
  // Not the same as the name in every row: csharp reads from "c-sharp", and tsx shares the folder
  // of typescript.
  std::string_view package;  // folder of its query files
};

// No C grammar of the container-file language is published; it takes the
// path of a language whose configuration cannot be built.
constexpr Language kLanguages[] = {
    {"rust", {"rs"}, {"rs"}, tree_sitter_rust, "rust"},
    {"go", {}, {"go"}, tree_sitter_go, "go"},
    {"python", {"py"}, {"py", "pyi"}, tree_sitter_python, "python"},
    {"typescript", {"ts"}, {"ts"}, tree_sitter_typescript, "typescript"},
    {"tsx", {}, {"tsx"}, tree_sitter_tsx, "typescript"},
    {"javascript", {"js"}, {"js", "jsx", "mjs", "cjs"}, tree_sitter_javascript, "javascript"},
    {"ruby", {"rb"}, {"rb"}, tree_sitter_ruby, "ruby"},
    {"java", {}, {"java"}, tree_sitter_java, "java"},
    {"c", {}, {"c", "h"}, tree_sitter_c, "c"},
    {"cpp", {"c++", "cxx"}, {"cc", "cpp", "cxx", "hpp", "hxx"}, tree_sitter_cpp, "cpp"},
    {"csharp", {"cs", "c#"}, {"cs"}, tree_sitter_c_sharp, "c-sharp"},
    {"swift", {}, {"swift"}, tree_sitter_swift, "swift"},
    {"kotlin", {"kt"}, {"kt", "kts"}, tree_sitter_kotlin, "kotlin"},
    {"php", {}, {"php"}, tree_sitter_php, "php"},
    {"html", {}, {"html", "htm"}, tree_sitter_html, "html"},
    {"css", {"scss"}, {"css", "scss"}, tree_sitter_css, "css"},
    {"json", {}, {"json"}, tree_sitter_json, "json"},
    {"yaml", {"yml"}, {"yaml", "yml"}, tree_sitter_yaml, "yaml"},
    {"toml", {}, {"toml"}, tree_sitter_toml, "toml"},
    {"markdown", {"md"}, {"md", "markdown"}, tree_sitter_markdown, "markdown"},
    {"bash", {"sh", "zsh"}, {"sh", "bash", "zsh"}, tree_sitter_bash, "bash"},
    {"sql", {}, {"sql"}, tree_sitter_sql, "sql"},
    {"dockerfile", {}, {}, nullptr, ""},
    {"make", {"makefile"}, {"mk"}, tree_sitter_make, "make"},
    {"lua", {}, {"lua"}, tree_sitter_lua, "lua"},
};

// A new table row needs the 25 raised here too: with more rows than names the static_assert below
// stops the build, and with fewer the constant evaluation would read past the table.
constexpr std::array<std::string_view, 25> kNames = [] {
  std::array<std::string_view, 25> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kLanguages[i].name;
  return names;
}();
static_assert(std::size(kLanguages) == kNames.size());

const Language* find(std::string_view canonical_name) {
  for (const Language& l : kLanguages)
    if (l.name == canonical_name) return &l;
  return nullptr;
}

std::string_view embedded(std::string_view package, std::string_view file) {
  for (const EmbeddedQuery& q : embedded_queries()) {
    std::string_view p = q.path;
    // The length test makes this an exact match and keeps the index of the slash in range. For
    // "rust" and "highlights.scm" the path must have 4 + 1 + 14 = 19 characters, so the package
    // "c" cannot pick up a file from "cpp" or "c-sharp".
    if (p.size() == package.size() + 1 + file.size() && p.starts_with(package) && p[package.size()] == '/' &&
        p.ends_with(file))
      return q.text;
  }
  return {};
}

// Joined once per process; the parts are separated by two line feeds.
std::string_view joined(std::initializer_list<std::string_view> parts, std::string& storage) {
  // The order of the parts matters for highlights: run_highlights prefers the later pattern on
  // equal ranges, so the language's own file goes last to override the one it builds on. The
  // result views the caller's storage, which has to outlive it.
  for (std::string_view p : parts) {
    if (!storage.empty()) storage += "\n\n";
    storage += p;
  }
  return storage;
}

}  // namespace

std::span<const std::string_view> all_languages() { return kNames; }

// The returned view points into the static table and not at the argument, so callers can keep it
// as a map key after the argument is gone. Matching is case-sensitive.
std::optional<std::string_view> canonical_lang(std::string_view name) {
  // Without this an empty name would equal the unused second alias of the first row and come back
  // as "rust".
  if (name.empty()) return std::nullopt;
  for (const Language& l : kLanguages) {
    if (l.name == name) return l.name;
    for (std::string_view a : l.aliases)
      if (a == name) return l.name;
  }
  return std::nullopt;
}

std::optional<std::string_view> lang_from_extension(std::string_view extension) {
  // The unused extension slots would match an empty string in the same way; a file name ending in
  // a dot gets here with one.
  if (extension.empty()) return std::nullopt;
  for (const Language& l : kLanguages)
    for (std::string_view e : l.extensions)
      if (e == extension) return l.name;
  return std::nullopt;
}

std::optional<std::string_view> lang_from_filename(std::string_view file_name) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  };
  const std::string whole = lower(file_name);
  // Variants with a suffix count too, such as "Dockerfile.dev", which would otherwise be looked up
  // by the extension "dev".
  if (whole == "dockerfile" || (whole.size() > 10 && whole.starts_with("dockerfile."))) return "dockerfile";
  if (whole == "gnumakefile" || whole == "makefile") return "make";
  const std::size_t slash = file_name.find_last_of("/\\");
  // The extension is taken from the last path component, so a dot in a folder name does not count.
  // "src/Main.RS" becomes "main.rs", then "rs", then "rust"; both slash styles are handled on
  // every platform.
  const std::string base = lower(slash == std::string_view::npos ? file_name : file_name.substr(slash + 1));
  const std::size_t dot = base.rfind('.');
  if (dot == std::string::npos) return std::nullopt;
  return lang_from_extension(std::string_view(base).substr(dot + 1));
}

HighlightKind capture_name_to_kind(std::string_view n) {
  using K = HighlightKind;
  // Most names must match exactly, so an unlisted "function.x" falls through to None. The keyword,
  // punctuation, string and variable families match by prefix instead, which makes
  // "string.special" a String.
  if (n == "comment") return K::Comment;
  if (n == "constant" || n == "constant.builtin" || n == "constructor") return K::Constant;
  // None is a real choice here: the innermost open highlight decides the kind, so code embedded in
  // a string drops the string's colour until captures inside it set their own.
  if (n == "embedded") return K::None;
  if (n == "function" || n == "function.builtin" || n == "function.macro" || n == "function.method" ||
      n == "function.special")
    return K::Function;
  if (n == "attribute") return K::Attribute;
  if (n == "label" || n == "module" || n == "namespace" || n == "type" || n == "type.builtin" ||
      n == "type.parameter")
    return K::Type;
  if (n == "number") return K::Number;
  if (n == "operator") return K::Operator;
  if (n == "property") return K::Property;
  if (n == "tag") return K::Tag;
  if (n.starts_with("keyword")) return K::Keyword;
  if (n.starts_with("punctuation")) return K::Punctuation;
  if (n.starts_with("string")) return K::String;
  if (n.starts_with("variable")) return K::Variable;
  return K::None;
}

bool Highlighter::supports(std::string_view name) const { return find(name) != nullptr; }

const TSLanguage* grammar_for(std::string_view canonical_name) {
  const Language* l = find(canonical_name);
  // Null covers both an unknown name and the dockerfile row, which has no grammar function.
  return l && l->grammar ? l->grammar() : nullptr;
}

std::string_view highlights_query_for(std::string_view canonical_name) {
  const Language* l = find(canonical_name);
  if (!l || l->package.empty()) return {};
  if (l->name == "typescript") {
    // The returned view needs storage that lasts for the whole process. A local static gives that,
    // and C++ runs its initialiser once even when several threads arrive together.
    static const std::string text = [] {
      std::string s;
      joined({embedded("javascript", "highlights.scm"), embedded("typescript", "highlights.scm")}, s);
      return s;
    }();
    return text;
  }
  if (l->name == "tsx") {
    static const std::string text = [] {
      std::string s;
      // The JSX rules sit between the two, after the JavaScript rules they extend and before the
      // TypeScript ones, which win on equal ranges.
      joined({embedded("javascript", "highlights.scm"), embedded("javascript", "highlights-jsx.scm"),
              embedded("typescript", "highlights.scm")},
             s);
      return s;
    }();
    return text;
  }
  if (l->name == "cpp") {
    // The C++ package declares its highlights as C's followed by its own:
    // alone, its query leaves most of a C++ file uncoloured.
    static const std::string text = [] {
      std::string s;
      joined({embedded("c", "highlights.scm"), embedded("cpp", "highlights.scm")}, s);
      return s;
    }();
    return text;
  }
  return embedded(l->package, "highlights.scm");
}

}  // namespace tavro::highlight

namespace tavro::highlight::outline {

std::optional<std::string_view> tags_query_for(std::string_view canonical_name) {
  static constexpr std::string_view kOutlined[] = {"c",      "cpp",    "csharp", "go",   "java",
                                                   "javascript", "lua", "php",    "python", "ruby",
                                                   "rust",   "swift",  "typescript", "tsx"};
  const Language* l = find(canonical_name);
  // Being in the table is not enough: json has a grammar but is not listed here, so it gets no
  // outline.
  if (!l || std::find(std::begin(kOutlined), std::end(kOutlined), canonical_name) == std::end(kOutlined))
    return std::nullopt;
  if (l->name == "typescript" || l->name == "tsx") {
    // The TypeScript tags are appended to the JavaScript ones, so definitions matched by either
    // file reach the outline for both typescript and tsx.
    static const std::string text = [] {
      std::string s;
      joined({embedded("javascript", "tags.scm"), embedded("typescript", "tags.scm")}, s);
      return s;
    }();
    return std::string_view(text);
  }
  return embedded(l->package, "tags.scm");
}

}  // namespace tavro::highlight::outline
