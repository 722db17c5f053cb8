#include "index/digest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <optional>

#include "tavro/base/platform.hpp"
#include "tavro/base/sha256.hpp"
#include "tavro/cli/main.hpp"
#include "tavro/embed/pool.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/fs/walk.hpp"
#include "index/dispatch.hpp"
#include "index/git.hpp"

namespace tavro::cli {
namespace {

// Writes one framed field: NUL, tag, NUL, then the value bytes.
void field(sha256::Hasher& hasher, std::string_view tag, std::string_view value) {
  hasher.update(std::string_view("\0", 1));
  hasher.update(tag);
  hasher.update(std::string_view("\0", 1));
  hasher.update(value);
}

bool indexable_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  static constexpr std::array<std::string_view, 5> kExtensions = {"go", "rs", "py", "ts", "tsx"};
  return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Component by component, bytewise; a proper prefix sorts first. So "a/b.go"
// sorts before "a.go".
bool path_order(const std::string& a, const std::string& b) {
  const auto left = components(a);
  const auto right = components(b);
  return std::lexicographical_compare(left.begin(), left.end(), right.begin(), right.end());
}

// A window of files read together: at most this many, and it ends once the
// sizes it holds reach the byte limit, so two windows in memory stay bounded
// whatever the files' sizes.
constexpr std::size_t kWindowFiles = 128;
constexpr std::uint64_t kWindowBytes = 64ULL << 20;

// The bytes of paths[begin, end) below root, read side by side.
std::vector<std::optional<std::string>> read_window(const std::filesystem::path& root,
                                                    const std::vector<std::string>& paths, std::size_t begin,
                                                    std::size_t end) {
  std::vector<std::optional<std::string>> bytes(end - begin);
  platform::parallel_for(end - begin, [&](std::size_t i) { bytes[i] = fs::read_file_bytes(root / paths[begin + i]); });
  return bytes;
}

// Hands the bytes of every path to `take` in path order (none for a file
// that cannot be read). Reading the files one at a time took most of the
// digest's time: they are read a window at a time on several threads while
// the window before is hashed.
void read_in_order(const std::filesystem::path& root, const std::vector<std::string>& paths,
                   const std::function<void(const std::string&, const std::optional<std::string>&)>& take) {
  const auto window_end = [&](std::size_t begin) {
    std::size_t end = begin;
    std::uint64_t bytes = 0;
    while (end < paths.size() && end - begin < kWindowFiles && bytes < kWindowBytes) {
      struct stat info {};
      if (::stat((root / paths[end]).c_str(), &info) == 0 && info.st_size > 0) {
        bytes += static_cast<std::uint64_t>(info.st_size);
      }
      ++end;
    }
    return end;
  };
  // The digest cannot fail: without a thread to read ahead, a window is read
  // when its turn comes.
  const auto read_ahead = [&](std::size_t from, std::size_t to) {
    return platform::beside([&root, &paths, from, to] { return read_window(root, paths, from, to); });
  };
  std::size_t begin = 0;
  std::size_t end = window_end(begin);
  std::future<std::vector<std::optional<std::string>>> reading = read_ahead(begin, end);
  while (begin < paths.size()) {
    std::vector<std::optional<std::string>> window = reading.get();
    const std::size_t next_end = window_end(end);
    if (end < paths.size()) reading = read_ahead(end, next_end);
    for (std::size_t i = begin; i < end; ++i) take(paths[i], window[i - begin]);
    begin = end;
    end = next_end;
  }
}

}  // namespace

bool digest_test_path(std::string_view path) {
  if (path.find("/tests/") != std::string_view::npos || path.starts_with("tests/")) return true;
  static constexpr std::array<std::string_view, 7> kSuffixes = {
      "_test.go", "_test.rs", "_test.py", ".test.ts", ".test.tsx", ".spec.ts", ".spec.tsx"};
  return std::any_of(kSuffixes.begin(), kSuffixes.end(),
                     [&](std::string_view suffix) { return path.ends_with(suffix); });
}

namespace {

// The root-relative path of a walked file when the digest covers it.
std::optional<std::string> selected_source(const std::filesystem::path& root, const WalkEntry& entry,
                                           bool include_tests, const std::vector<std::string>& exclude) {
  if (entry.type != std::filesystem::file_type::regular || !indexable_extension(entry.path)) return std::nullopt;
  const std::filesystem::path relative = relative_to_root(root, entry.path);
  if (path_is_excluded(relative, exclude)) return std::nullopt;
  std::string text = relative.generic_string();
  // The scanner never takes a name that is not valid UTF-8 for a test's, so
  // such a file is indexed; its replaced text may still read like a test's
  // ("x\xff_test.go"), and the digest must see its edits all the same.
  if (!include_tests && fs::is_valid_utf8(text) && digest_test_path(text)) return std::nullopt;
  return text;
}

// The files and folders git ignores below the root, as git lists them
// relative to it (an ignored folder once, with a trailing slash).
std::vector<std::string> git_ignored_entries(const std::filesystem::path& root) {
  std::vector<std::string> entries;
  auto listed = git::run({"-C", root.string(), "ls-files", "-z", "--others", "--ignored", "--exclude-standard",
                          "--directory"});
  if (!listed || !listed->success()) return entries;
  std::size_t start = 0;
  while (start < listed->out.size()) {
    std::size_t end = listed->out.find('\0', start);
    if (end == std::string::npos) end = listed->out.size();
    std::string entry = listed->out.substr(start, end - start);
    while (!entry.empty() && entry.back() == '/') entry.pop_back();
    if (!entry.empty()) entries.push_back(std::move(entry));
    start = end + 1;
  }
  return entries;
}

}  // namespace

std::optional<std::string> ignored_sources_digest(const std::filesystem::path& root, bool include_tests,
                                                  const std::vector<std::string>& exclude) {
  std::vector<std::string> paths;
  for (const std::string& entry : git_ignored_entries(root)) {
    const std::filesystem::path top = root / entry;
    std::error_code ec;
    const WalkEntry top_entry{top, std::filesystem::symlink_status(top, ec).type()};
    if (ec || entry_is_excluded(root, top_entry, exclude)) continue;
    fs::walk_depth_first(
        top, [&](const WalkEntry& walked) { return entry_is_excluded(root, walked, exclude); },
        [&](const WalkEntry& walked) {
          if (auto text = selected_source(root, walked, include_tests, exclude)) paths.push_back(std::move(*text));
          return true;
        });
  }
  if (paths.empty()) return std::nullopt;
  std::stable_sort(paths.begin(), paths.end(), path_order);

  sha256::Hasher hasher;
  for (const std::string& path : paths) {
    field(hasher, "file", fs::lossy_utf8(path));
    struct stat info {};
    if (::lstat((root / path).c_str(), &info) != 0) continue;
    field(hasher, "size", std::to_string(info.st_size));
    field(hasher, "mtime", std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec));
  }
  return sha256::hex(hasher.finish());
}

std::string tree_digest(const std::filesystem::path& root, bool include_tests,
                        const std::vector<std::string>& exclude) {
  std::vector<std::string> paths;
  walk_workspace(root, exclude, [&](const WalkEntry& entry) {
    if (auto text = selected_source(root, entry, include_tests, exclude)) paths.push_back(std::move(*text));
    return true;
  });
  std::stable_sort(paths.begin(), paths.end(), path_order);

  sha256::Hasher hasher;
  read_in_order(root, paths, [&](const std::string& path, const std::optional<std::string>& bytes) {
    field(hasher, "file", fs::lossy_utf8(path));
    if (bytes) field(hasher, "content", *bytes);
  });
  return sha256::hex(hasher.finish());
}

std::string source_tree_digest(const std::filesystem::path& root, std::string_view branch, bool include_tests,
                               const std::vector<std::string>& exclude) {
  sha256::Hasher hasher;
  hasher.update(std::string_view("tavro-index-v1\0", 15));
  hasher.update(kVersion);
  field(hasher, "branch", branch);
  field(hasher, "include_tests", include_tests ? "1" : "0");
  for (const std::string& pattern : exclude) field(hasher, "exclude", pattern);
  // Installing, replacing or removing the embedding model changes what the
  // embedding step writes, so it must not read as an unchanged workspace.
  field(hasher, "embed_model", embed::default_model_identity());

  std::string head;
  if (auto output = git::run({"-C", root.string(), "rev-parse", "HEAD"}); output && output->success()) {
    head = git::trim(fs::lossy_utf8(output->out));
  }
  bool hash_tree = true;
  if (!head.empty()) {
    field(hasher, "git_head", head);
    // Status hashes changed work-tree files, which would run the repository's
    // content filters: they are switched off for this read.
    auto status = git::run({"-C", root.string(), "status", "--porcelain", "-z", "--untracked-files=normal"}, {},
                           temporal::git_command::without_content_filters(root));
    const bool status_known = status && status->success();
    const std::string text = status_known ? fs::lossy_utf8(status->out) : std::string();
    field(hasher, "git_status", text);
    // A status git could not report is not a clean tree: the files decide.
    hash_tree = !status_known || !git::trim(text).empty();
  } else {
    field(hasher, "no_git", "");
  }
  if (hash_tree) {
    hasher.update(tree_digest(root, include_tests, exclude));
  } else if (auto ignored = ignored_sources_digest(root, include_tests, exclude)) {
    // The status never lists ignored files, yet the scan indexes those it
    // reaches: their edits must change the fingerprint too.
    field(hasher, "git_ignored", *ignored);
  }
  return sha256::hex(hasher.finish());
}

}  // namespace tavro::cli
