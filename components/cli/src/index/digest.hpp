#pragma once
// The freshness digest: a fingerprint of everything that changes what an
// index run would write, so that an unchanged workspace can reuse its index.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::cli {

// SHA-256 (64 lowercase hex digits) over the tool version, the branch, the
// test option, the exclude list, the embedding model file's identity and the
// git HEAD and status. A folder without
// a HEAD, a dirty tree, or a tree whose status git could not report also
// hashes every indexable source file (tree_digest); a clean tree adds the
// git-ignored sources the scan reaches, when there are any.
std::string source_tree_digest(const std::filesystem::path& root, std::string_view branch, bool include_tests,
                               const std::vector<std::string>& exclude);

// SHA-256 over the indexable source files of the workspace in path order:
// per file its relative path and, when readable, its bytes.
std::string tree_digest(const std::filesystem::path& root, bool include_tests,
                        const std::vector<std::string>& exclude);

// SHA-256 over the indexable sources in git-ignored files and folders, in
// path order: per file its relative path, size and modification time.
// Nothing when there is no such file.
std::optional<std::string> ignored_sources_digest(const std::filesystem::path& root, bool include_tests,
                                                  const std::vector<std::string>& exclude);

// Whether the digest leaves a root-relative path out as a test source.
bool digest_test_path(std::string_view relative_path);

}  // namespace tavro::cli
