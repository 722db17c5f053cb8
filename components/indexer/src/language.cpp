#include "tavro/indexer/language.hpp"

#include <array>
#include <limits>

#include "tavro/fs/text.hpp"

namespace tavro::indexer {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view language_name(Language language) {
  switch (language) {
    case Language::Rust: return "rust";
    case Language::Go: return "go";
    case Language::Python: return "python";
    case Language::TypeScript: return "typescript";
  }
  return "go";
}

bool matches_path(Language language, const std::filesystem::path& path) {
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
    case Language::TypeScript: {
      const auto found = syntax::syntax_language_from_path(path);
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
  std::uint64_t lines = 1;
  for (char c : text) {
    if (c == '\n') ++lines;
  }
  if (text.back() == '\n') --lines;
  return lines > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(lines);
}

bool is_test_source_path(const std::filesystem::path& relative_path) {
  const std::filesystem::path file_name = relative_path.filename();
  for (auto it = relative_path.begin(); it != relative_path.end(); ++it) {
    if (std::next(it) != relative_path.end() && it->native() == "tests") return true;
  }
  const std::string& name = file_name.native();
  if (name.empty() || !fs::is_valid_utf8(name)) return false;
  static constexpr std::array<std::string_view, 7> kTestSuffixes = {
      "_test.go", "_test.rs", "_test.py", ".test.ts", ".spec.ts", ".test.tsx", ".spec.tsx"};
  for (std::string_view suffix : kTestSuffixes) {
    if (ends_with(name, suffix)) return true;
  }
  return name.starts_with("test_") && ends_with(name, ".py");
}

}  // namespace tavro::indexer
