/*
 * Runs git with a fixed identity and without the machine's or user's configuration, so commits
 * come out alike everywhere. git_env holds these settings, and two routes use them: git and
 * init_and_commit start a child process and return its result, while git_command and git_shell
 * spell them out in a shell command line. set_git_env puts the same settings into this process for
 * code that starts git itself.
 */
#include "tavro/testing/git.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tavro/testing/temp_dir.hpp"

namespace tavro::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGit = "/usr/bin/git";

}  // namespace

// The configuration and identity entries replace those of the caller; PATH is filled in only when
// absent, and other entries, such as commit dates, pass through.
Environment git_env(Environment env, const GitIdentity& who) {
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  env["GIT_CONFIG_NOSYSTEM"] = "1";
  env["GIT_AUTHOR_NAME"] = who.name;
  env["GIT_AUTHOR_EMAIL"] = who.email;
  env["GIT_COMMITTER_NAME"] = who.name;
  env["GIT_COMMITTER_EMAIL"] = who.email;
  if (env.count("PATH") == 0) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  return env;
}

void set_git_env(ScopedEnv& env, const GitIdentity& who) {
  for (const auto& [name, value] : git_env({}, who)) {
    // This process already has a PATH of its own, which the fallback must not replace.
    if (name != "PATH") env.set(name, value);
  }
}

ProcessResult git(const fs::path& repo, std::vector<std::string> args, const Environment& env, const GitIdentity& who) {
  // Options for git itself must stand before the subcommand, hence the insertion at the front.
  args.insert(args.begin(), {"-c", "commit.gpgsign=false"});
  // The repository is the child's working folder, so it must exist; otherwise run_process reports
  // status 126.
  return run_process({kGit, std::move(args), git_env(env, who), repo, StdoutMode::Pipe, {}, ""});
}

std::string git_command(const fs::path& repo, const GitIdentity& who) {
  std::string command;
  for (const auto& [name, value] : git_env({}, who)) {
    if (name != "PATH") command += name + "=" + shell_quoted(value) + " ";
  }
  // The trailing space lets callers append a subcommand directly.
  return command + kGit + " -C " + shell_quoted(repo) + " -c commit.gpgsign=false ";
}

void git_shell(const fs::path& repo, const std::string& args, const GitIdentity& who) {
  const std::string command = git_command(repo, who) + args + " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // A failure is recorded but does not stop the caller.
  EXPECT_EQ(status, 0) << command;
}

ProcessResult init_and_commit(const fs::path& repo, const Environment& env, const Commit& commit,
                              const GitIdentity& who) {
  Environment dated = env;
  if (commit.date) {
    dated["GIT_AUTHOR_DATE"] = *commit.date;
    dated["GIT_COMMITTER_DATE"] = *commit.date;
  }
  std::vector<std::string> init{"init", "-q"};
  if (commit.branch) init.insert(init.end(), {"-b", *commit.branch});
  const std::vector<std::vector<std::string>> steps = {init, {"add", "-A"}, {"commit", "-q", "-m", commit.message}};
  // Needed before the first step, because git starts inside this folder even for init.
  fs::create_directories(repo);
  ProcessResult result;
  for (const std::vector<std::string>& args : steps) {
    result = git(repo, args, dated, who);
    // The result is that of the first failing step, or of the commit when all succeed. A folder
    // with nothing to commit therefore gives a nonzero status.
    if (result.status != 0) break;
  }
  return result;
}

// The second commit adds just cart/discount.go, so the difference between the two is a single new
// file.
void make_two_commit_repo(const fs::path& repo) {
  git_shell(repo, "init -q -b main");
  write_file(repo / "go.mod", "module example.com/shop\n\ngo 1.19\n");
  write_file(repo / "cart/cart.go",
             "package cart\n\n// Total adds the prices.\nfunc Total(prices []int) int {\n\tsum := 0\n"
             "\tfor _, p := range prices {\n\t\tsum += p\n\t}\n\treturn sum\n}\n");
  write_file(repo / "tools/report.py",
             "def render(rows):\n    \"\"\"Render rows.\"\"\"\n    return \"\\n\".join(str(r) for r in rows)\n");
  git_shell(repo, "add -A");
  git_shell(repo, "commit -q -m first");
  write_file(repo / "cart/discount.go",
             "package cart\n\n// Apply takes a discount off the total.\nfunc Apply(prices []int, off int) int {\n"
             "\tt := Total(prices)\n\tif t > off {\n\t\treturn t - off\n\t}\n\treturn 0\n}\n");
  git_shell(repo, "add -A");
  git_shell(repo, "commit -q -m second");
}

}  // namespace tavro::testing
