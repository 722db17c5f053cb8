/*
 * Runs the git program as a child process and gathers its two output streams and exit state. run()
 * builds the arguments and environment, spawns the child with both outputs on pipes, drains them
 * and then reaps it; a non-zero exit is a result for the caller to check, not an error.
 * without_content_filters() itself uses run() to build overrides in the form run() takes as its
 * configuration.
 */
#include "tavro/temporal/git_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace tavro::temporal::git_command {
namespace {

// The environment of this process without the database key, and with the
// given configuration in place of any inherited through the environment.
std::vector<std::string> child_environment(const std::vector<ConfigOverride>& config) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with("TAVRO_DB_KEY=")) continue;
    // Inherited entries are dropped only when there are overrides, since the numbering restarts at
    // 0 below and leftovers would mix with it. Two overrides give a count of 2 and the indexes 0
    // and 1.
    if (!config.empty() && (text.starts_with("GIT_CONFIG_COUNT=") || text.starts_with("GIT_CONFIG_KEY_") ||
                            text.starts_with("GIT_CONFIG_VALUE_"))) {
      continue;
    }
    env.emplace_back(text);
  }
  if (!config.empty()) {
    env.push_back("GIT_CONFIG_COUNT=" + std::to_string(config.size()));
    for (std::size_t i = 0; i < config.size(); ++i) {
      env.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + config[i].key);
      env.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + config[i].value);
    }
  }
  return env;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged until the
// spawn call is done. The closing null marks the end of the list for exec.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Reads both pipes until each reports end of file.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* into[2] = {&out, &err};
  int open = 2;
  char buffer[16384];
  while (open > 0) {
    // Both pipes are polled together: reading one to its end first could hang for good if the
    // child filled the other and blocked on it.
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll() skips negative descriptors, so this retires the pipe without closing it; run()
        // closes it afterwards.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

std::string GitOutput::status_text() const {
  if (exit_code < 0) return "signal: " + std::to_string(signal);
  return "exit status: " + std::to_string(exit_code);
}

Expected<GitOutput, TemporalError::Io> run(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                           const std::vector<ConfigOverride>& config) {
  // No optional locks: a command that only reads (status) would otherwise
  // rewrite .git/index when stat data is stale, and that write runs the
  // post-index-change hook. Hooks are switched off besides, for every command:
  // a repository handed over as a folder must never run its own code here.
  std::vector<std::string> argv_texts{"git",         "--no-optional-locks",    "-c", "core.hooksPath=/dev/null",
                                      "-c",          "core.fsmonitor=false",   "-c", "log.showSignature=false"};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment(config);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return unexpected(TemporalError::Io{std::strerror(errno)});
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int saved = errno;
    close(out_pipe[0]);
    close(out_pipe[1]);
    return unexpected(TemporalError::Io{std::strerror(saved)});
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on the child's copies, so descriptors 1 and 2 survive the exec while
  // the original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must be closed before drain(): while one stays open, its pipe never
  // reports end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return unexpected(TemporalError::Io{std::strerror(rc)});
  }

  GitOutput output;
  // Drained before waitpid(), because a child blocked on a full pipe would never exit.
  drain(out_pipe[0], err_pipe[0], output.out, output.err);
  close(out_pipe[0]);
  close(err_pipe[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(TemporalError::Io{std::strerror(errno)});
  }
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else {
    // Exit codes run from 0 to 255, so -1 can mark a child that did not exit normally;
    // status_text() tells the two apart by the sign.
    output.exit_code = -1;
    output.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return output;
}

std::vector<ConfigOverride> without_content_filters(const std::filesystem::path& repo) {
  std::vector<ConfigOverride> config;
  auto output = run({"-C", repo.string(), "config", "--null", "--name-only", "--get-regexp", "^filter\\."});
  // git config also exits non-zero when no key matches, so a setup with no filters ends here with
  // an empty list.
  if (!output || !output->success()) return config;
  std::string_view names = output->out;
  while (!names.empty()) {
    const std::size_t end = names.find('\0');
    const std::string_view name = names.substr(0, end);
    // Names are NUL-separated: "filter.a.clean\0filter.a.note\0" yields one override, for
    // filter.a.clean.
    if (name.ends_with(".clean") || name.ends_with(".smudge") || name.ends_with(".process")) {
      config.push_back(ConfigOverride{std::string(name), ""});
    }
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return config;
}

std::string trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace tavro::temporal::git_command
