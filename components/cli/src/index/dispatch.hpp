#pragma once
// What an index run leaves out of a workspace and which languages it holds:
// the exclude list, the exclusion tests, language detection and the scan
// worker that counts files per language.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavro/cli/index_command.hpp"
#include "tavro/fs/walk.hpp"
#include "tavro/indexer/language.hpp"
#include "tavro/protocol/methods.hpp"

namespace tavro::cli {

// Tool, dependency and build folders that no run indexes.
inline constexpr std::array<std::string_view, 14> DEFAULT_EXCLUDED_NAMES = {
    ".git", "node_modules", "target", "vendor", "__pycache__", ".tavro", ".claude",
    ".codex", "worktrees", "dist", "build", ".venv", ".idea", ".vscode",
};

// The languages a run indexes, in detection order.
enum class DetectedLanguage : std::uint8_t { Go = 0, Rust = 1, Python = 2, TypeScript = 3 };

// "go", "rust", "python", "typescript".
std::string_view language_name(DetectedLanguage language);

// The extractor's language for a detected one.
indexer::Language to_indexer_language(DetectedLanguage language);

// The language of a file extension (without the dot): go, rs, py, ts, tsx.
std::optional<DetectedLanguage> language_for_extension(std::string_view extension);

// The built-in names, then the ignore-file lines, then the --exclude values,
// each text once at its first position.
std::vector<std::string> build_exclude_set(const std::vector<std::string>& ignore_lines,
                                           const std::vector<std::string>& excludes);

// Whether a path relative to the workspace root is out of scope: one of its
// components is a built-in name (so "dist" does not exclude distance.go), or
// another exclude entry occurs anywhere in its text ("_gen" excludes
// api_gen/x.go, ".pb.go" excludes api/x.pb.go). Empty entries never match.
// The scan applies the same rule.
bool path_is_excluded(const std::filesystem::path& relative_path, const std::vector<std::string>& exclude);

using WalkEntry = fs::WalkEntry;

// Whether a walk drops an entry (and does not enter it, for a folder): its
// name is a built-in name, or its path below the root is excluded. Only the
// path below the root counts, so the root's own name never excludes it.
bool entry_is_excluded(const std::filesystem::path& root, const WalkEntry& entry,
                       const std::vector<std::string>& exclude);

// Walks the workspace depth first without following links, pruning excluded
// entries and skipping unreadable ones, and calls `on_file` for every regular
// file left; the walk ends when it returns false.
void walk_workspace(const std::filesystem::path& root, const std::vector<std::string>& exclude,
                    const std::function<bool(const WalkEntry&)>& on_file);

// The entry's path below the root, or the whole path when it is not under it.
std::filesystem::path relative_to_root(const std::filesystem::path& root, const std::filesystem::path& path);

// The languages that have at least one non-excluded file, in code order.
std::vector<DetectedLanguage> detect_languages_with_excludes(const std::filesystem::path& root,
                                                             const std::vector<std::string>& exclude);

// The files of each detected language, in the languages' order, as the
// extractor's scan lists them.
using LanguageFiles = std::vector<std::vector<protocol::ScannedFile>>;
LanguageFiles list_files_per_language(const std::filesystem::path& root, const std::vector<std::string>& exclude,
                                      const std::vector<DetectedLanguage>& languages, bool include_tests);

// The counts of those lists, by language name.
std::vector<LanguageCount> count_files(const std::vector<DetectedLanguage>& languages, const LanguageFiles& files);

// list_files_per_language on a thread of its own. Joining gives the counts,
// or an empty list when the worker failed; the lists themselves are then
// taken once with `files` (empty after a failure), so that parsing need not
// walk the tree again. The thread is joined at the latest when the worker is
// destroyed.
class ScanWorker {
 public:
  ScanWorker(std::vector<DetectedLanguage> languages, std::thread thread, std::future<LanguageFiles> files)
      : languages_(std::move(languages)), thread_(std::move(thread)), listed_(std::move(files)) {}
  ScanWorker(ScanWorker&&) noexcept = default;
  ScanWorker& operator=(ScanWorker&&) = delete;
  ~ScanWorker();

  std::vector<LanguageCount> join();
  LanguageFiles files();

 private:
  std::vector<DetectedLanguage> languages_;
  std::thread thread_;
  std::future<LanguageFiles> listed_;
  LanguageFiles files_;
};

// No thread could be started for the scan.
struct ScanSpawnError {
  std::string display() const { return "failed to spawn thread"; }
};

// Fails when no thread can be started.
Expected<ScanWorker, ScanSpawnError> scan_workspace(const std::filesystem::path& root,
                                                    const std::vector<std::string>& exclude,
                                                    const std::vector<DetectedLanguage>& languages,
                                                    bool include_tests);

}  // namespace tavro::cli
