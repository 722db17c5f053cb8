#pragma once
// Commit objects read from the object database and parsed leniently, so a
// commit whose committer or author line is malformed still yields its tree,
// parents and whatever header fields can be read; and the walk over the
// commits reachable from a tip that both the commit list and the churn
// signals use.

#include <git2.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/base/one_of.hpp"
#include "tavro/temporal/error.hpp"
#include "tavro/temporal/repo.hpp"

namespace tavro::temporal::commit_reader {

// The message of libgit2's last error.
std::string last_error();

struct Signature {
  std::string name;   // trimmed
  std::string email;  // trimmed
  std::optional<std::int64_t> time;
};

struct RawCommit {
  std::optional<git_oid> tree;
  std::vector<git_oid> parents;  // empty for a root or shallow commit
  std::optional<Signature> author;
  std::optional<Signature> committer;
  std::string message;
};

// Each kind's text is libgit2's or names the object's type.
struct ReadError : OneOf<ReadError> {
  struct NotFound {
    std::string message;
    std::string display() const { return message; }
  };
  struct NotACommit {
    std::string message;
    std::string display() const { return message; }
  };

  using Value = std::variant<NotFound, NotACommit>;

  ReadError() = default;
  template <AlternativeOf<ReadError> T>
  ReadError(T&& error) : value(std::forward<T>(error)) {}

  Value value;
};

// Parses exactly 40 hexadecimal digits; the error is the reason.
Expected<git_oid, TemporalError::Git> parse_sha(std::string_view sha);
std::string sha_text(const git_oid& oid);

Expected<RawCommit, ReadError> read_commit(Repo& repo, const git_oid& oid);

// The tree `tree_id` as seen from the repository's opened folder (its
// `prefix`): the subtree there, or a null tree when the folder is absent.
Expected<Tree, TemporalError::Git> workspace_tree(Repo& repo, const git_oid& tree_id);

// A signature line's value: "Name <email> time tz".
std::optional<Signature> parse_signature(std::string_view value);

// The one-line subject: the trimmed message up to its first blank line, its
// lines joined by single spaces.
std::string summary(std::string_view message);

// The header fields as the stored history keeps them.
GitHeader header_of(const RawCommit& commit);

// Whether the tip itself or a commit reached from it could not be read; the
// text is that commit's read error.
struct WalkError : OneOf<WalkError> {
  struct Start {
    std::string message;
    std::string display() const { return message; }
  };
  struct Iterate {
    std::string message;
    std::string display() const { return message; }
  };

  using Value = std::variant<Start, Iterate>;

  WalkError() = default;
  template <AlternativeOf<WalkError> T>
  WalkError(T&& error) : value(std::forward<T>(error)) {}

  Value value;
};

// Visits every commit reachable from `tip` once, newest committer time first
// (ties in the order they were reached), leaving out `hidden` and its
// ancestors. `visit` returning false stops the walk.
Expected<void, WalkError> walk(Repo& repo, const git_oid& tip, const std::optional<git_oid>& hidden,
                               const std::function<bool(const git_oid&, const RawCommit&)>& visit);

}  // namespace tavro::temporal::commit_reader
