#pragma once
// Git repositories made by the tests with the git executable: a fixed
// identity, no signing, and neither the machine's nor the user's
// configuration, so the history a test makes is the same everywhere.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavro/testing/process.hpp"
#include "tavro/testing/scoped_env.hpp"

namespace tavro::testing {

struct GitIdentity {
  std::string name = "Fixture";
  std::string email = "fixture@example.com";
};

// `env` with the variables that make git ignore the machine's and the
// user's configuration and commit as `who`.
Environment git_env(Environment env, const GitIdentity& who = {});

// The same variables set in this process (restored with `env`), for tests
// that run git through the shell.
void set_git_env(ScopedEnv& env, const GitIdentity& who = {});

// `git ARGS` run in `repo` with `env` plus the git variables; signing is off.
ProcessResult git(const std::filesystem::path& repo, std::vector<std::string> args, const Environment& env = {},
                  const GitIdentity& who = {});

// The start of a shell command line that runs git on `repo` with the git
// variables and signing off, ending in a space for the subcommand.
std::string git_command(const std::filesystem::path& repo, const GitIdentity& who = {});

// `git -C REPO ARGS` through the shell (ARGS are shell words) with its output
// dropped, in this process's environment plus the git variables; a failure
// fails the test.
void git_shell(const std::filesystem::path& repo, const std::string& args, const GitIdentity& who = {});

struct Commit {
  std::string message = "init";
  std::optional<std::string> date = std::nullopt;  // author and committer date, git's format; the clock's when unset
  std::optional<std::string> branch = std::nullopt;  // `init -b BRANCH`; git's default when unset
};

// Makes `repo` a repository holding one commit of every file in it:
// `init -q`, `add -A`, `commit -q -m`. The first step that failed, else the
// commit's result.
ProcessResult init_and_commit(const std::filesystem::path& repo, const Environment& env = {}, const Commit& commit = {},
                              const GitIdentity& who = {});

// A repository with two commits holding Go and Python sources: the first with
// cart/cart.go, go.mod and tools/report.py, the second adding
// cart/discount.go (on branch main).
void make_two_commit_repo(const std::filesystem::path& repo);

}  // namespace tavro::testing
