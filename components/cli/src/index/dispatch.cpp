/*
 * Decides which files of a workspace belong to which language, and lists them on a background
 * thread. One exclude list, merged from default names, ignore lines and caller patterns, is meant
 * to be passed to both detection and listing. Detection walks the tree by file extension; each
 * detected language then gets its own scan, and results stay matched to languages by position. The
 * worker returned by scan_workspace must be joined before its files are taken, because join is
 * what moves the result out of the future.
 */
#include "index/dispatch.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "tavro/base/saturate.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/fs/walk.hpp"
#include "tavro/indexer/native_indexer.hpp"

namespace tavro::cli {
namespace {

namespace stdfs = std::filesystem;

// The extension of a file name: the text after its last dot, none when the
// name has no dot or its only dot is its first character.
std::optional<std::string> extension_of(const stdfs::path& file_name) {
  const std::string name = file_name.native();
  const std::size_t dot = name.rfind('.');
  // ".go" has no extension, "a.test.ts" gives "ts", and "name." gives an empty string, which
  // matches no language.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (!fs::is_valid_utf8(extension)) return std::nullopt;
  return extension;
}

}  // namespace

indexer::Language to_indexer_language(DetectedLanguage language) {
  switch (language) {
    case DetectedLanguage::Go: return indexer::Language::Go;
    case DetectedLanguage::Rust: return indexer::Language::Rust;
    case DetectedLanguage::Python: return indexer::Language::Python;
    case DetectedLanguage::TypeScript: return indexer::Language::TypeScript;
  }
  // Reached only for a value outside the enumerators.
  return indexer::Language::Go;
}

std::string_view language_name(DetectedLanguage language) {
  switch (language) {
    case DetectedLanguage::Go: return "go";
    case DetectedLanguage::Rust: return "rust";
    case DetectedLanguage::Python: return "python";
    case DetectedLanguage::TypeScript: return "typescript";
  }
  return "go";
}

std::optional<DetectedLanguage> language_for_extension(std::string_view extension) {
  if (extension == "go") return DetectedLanguage::Go;
  if (extension == "rs") return DetectedLanguage::Rust;
  if (extension == "py") return DetectedLanguage::Python;
  if (extension == "ts" || extension == "tsx") return DetectedLanguage::TypeScript;
  return std::nullopt;
}

std::vector<std::string> build_exclude_set(const std::vector<std::string>& ignore_lines,
                                           const std::vector<std::string>& excludes) {
  std::vector<std::string> result;
  // The set only detects repeats; the vector keeps first-seen order. Ignore lines a, b and
  // excludes b, c add a, b, c after the defaults. Comparison is by exact text, so "build" and
  // "build/" both stay.
  std::set<std::string> taken;
  const auto take = [&](std::string_view text) {
    if (taken.emplace(text).second) result.emplace_back(text);
  };
  for (std::string_view name : DEFAULT_EXCLUDED_NAMES) take(name);
  for (const auto& line : ignore_lines) take(line);
  for (const auto& value : excludes) take(value);
  return result;
}

bool path_is_excluded(const stdfs::path& relative_path, const std::vector<std::string>& exclude) {
  return indexer::path_is_excluded(relative_path, exclude);
}

stdfs::path relative_to_root(const stdfs::path& root, const stdfs::path& path) {
  // Compares whole components, so /a/b is no prefix of /a/bc. With root "/w/" and path "/w/x.go",
  // the mismatch is the root's empty last component against "x.go", and the relative path starts
  // there.
  auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  // A trailing separator on the root leaves one empty component behind.
  if (root_end != root.end() && root_end->empty() && std::next(root_end) == root.end()) root_end = root.end();
  // A path outside the root comes back unchanged, while the root itself yields an empty path,
  // which entry_is_excluded relies on.
  if (root_end != root.end()) return path;
  stdfs::path relative;
  for (auto it = path_it; it != path.end(); ++it) relative /= *it;
  return relative;
}

bool entry_is_excluded(const stdfs::path& root, const WalkEntry& entry, const std::vector<std::string>& exclude) {
  const stdfs::path relative = relative_to_root(root, entry.path);
  // The root itself is never excluded by its own name: a checkout in a
  // folder called build or vendor is still a workspace.
  if (relative.empty()) return false;
  return path_is_excluded(relative, exclude);
}

void walk_workspace(const stdfs::path& root, const std::vector<std::string>& exclude,
                    const std::function<bool(const WalkEntry&)>& on_file) {
  fs::walk_depth_first(
      root, [&](const WalkEntry& entry) { return entry_is_excluded(root, entry, exclude); }, on_file);
}

std::vector<DetectedLanguage> detect_languages_with_excludes(const stdfs::path& root,
                                                             const std::vector<std::string>& exclude) {
  // Indexed by enumerator value, so the values must stay within 0 to 3; a fifth language needs a
  // larger array.
  std::array<bool, 4> seen{};
  std::size_t found = 0;
  walk_workspace(root, exclude, [&](const WalkEntry& entry) {
    if (const auto extension = extension_of(entry.path.filename())) {
      if (const auto language = language_for_extension(*extension)) {
        bool& flag = seen[static_cast<std::size_t>(*language)];
        // Counts distinct languages: ten Go files raise the count once.
        if (!flag) {
          flag = true;
          ++found;
        }
      }
    }
    // Once all four languages are seen, no further file can change the answer.
    return found < seen.size();
  });
  std::vector<DetectedLanguage> languages;
  // The result follows enumerator order, whatever order the walk met the files in.
  for (std::size_t code = 0; code < seen.size(); ++code) {
    if (seen[code]) languages.push_back(static_cast<DetectedLanguage>(code));
  }
  return languages;
}

LanguageFiles list_files_per_language(const stdfs::path& root, const std::vector<std::string>& exclude,
                                      const std::vector<DetectedLanguage>& languages, bool include_tests) {
  LanguageFiles files;
  for (DetectedLanguage language : languages) {
    indexer::IndexerConfig config;
    config.roots = {root};
    config.exclude = exclude;
    config.include_tests = include_tests;
    config.language = to_indexer_language(language);
    files.push_back(indexer::scan_files(config));
  }
  return files;
}

std::vector<LanguageCount> count_files(const std::vector<DetectedLanguage>& languages, const LanguageFiles& files) {
  std::vector<LanguageCount> counts;
  // Stops at the shorter list, so a failed scan, which leaves no file lists, gives no counts
  // rather than zeros.
  for (std::size_t i = 0; i < languages.size() && i < files.size(); ++i) {
    counts.emplace_back(std::string(language_name(languages[i])),
                        sat::narrow<std::uint32_t>(files[i].size()));
  }
  return counts;
}

// Destroying a joinable std::thread terminates the program, so an unjoined worker blocks here
// until its scan ends.
ScanWorker::~ScanWorker() {
  if (thread_.joinable()) thread_.join();
}

std::vector<LanguageCount> ScanWorker::join() {
  if (thread_.joinable()) thread_.join();
  try {
    // The future is valid only until the first get, so a second join skips this and counts what
    // files_ still holds.
    if (listed_.valid()) files_ = listed_.get();
  } catch (...) {
    // An exception from the scan is rethrown by get and ends here as an empty listing; the caller
    // sees no error.
    files_.clear();
  }
  return count_files(languages_, files_);
}

// Hands the listing over and leaves an empty one, so a second call returns nothing and a later
// join counts nothing.
LanguageFiles ScanWorker::files() { return std::exchange(files_, {}); }

Expected<ScanWorker, ScanSpawnError> scan_workspace(const stdfs::path& root, const std::vector<std::string>& exclude,
                                                    const std::vector<DetectedLanguage>& languages,
                                                    bool include_tests) {
  // Captures copies, because the thread can outlive the caller's arguments.
  std::packaged_task<LanguageFiles()> task([root, exclude, languages, include_tests] {
    return list_files_per_language(root, exclude, languages, include_tests);
  });
  // Must be taken before the task is moved into the thread.
  std::future<LanguageFiles> files = task.get_future();
  try {
    std::thread thread(std::move(task));
    return ScanWorker(languages, std::move(thread), std::move(files));
  } catch (const std::system_error&) {
    return unexpected(ScanSpawnError{});
  }
}

}  // namespace tavro::cli
