/*
 * Starts a child with fork and execve, its standard streams wired to pipes, and gathers both
 * outputs in one poll loop before reaping it. Each pipe end has to be closed in the process that
 * doesn't use it, or a reader would never see the end of its stream. The shell helpers below run
 * in this process's own environment instead, and program_env supplies an environment for
 * run_process.
 */
#include "tavro/testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tavro::testing {

namespace {

// Reads at most one buffer per call; the poll loop calls again while data remains. End of file or
// a real error clears `open`, an interrupted read leaves it set.
void read_available(int fd, std::string& into, bool& open) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    open = false;
  }
}

}  // namespace

ProcessResult run_process(const ProcessLaunch& launch) {
  int out_pipe[2];
  int err_pipe[2];
  int in_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0 || ::pipe(in_pipe) != 0) throw std::runtime_error("pipe");
  // The reader of a closed pipe is gone before the child writes anything.
  if (launch.stdout_mode == StdoutMode::ClosedPipe) ::close(out_pipe[0]);

  // All strings are built before pointers into them are taken, as a growing vector would move
  // them. Doing this before fork also spares the child any allocation.
  std::vector<std::string> env_texts;
  for (const auto& [name, value] : launch.env) env_texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts{launch.program};
  arg_texts.insert(arg_texts.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& text : arg_texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // Status 126 means that the folder or the output file could not be opened, 127 that execve
    // failed.
    if (!launch.cwd.empty() && ::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
    ::dup2(in_pipe[0], STDIN_FILENO);
    if (launch.stdout_mode == StdoutMode::File) {
      const int fd = ::open(launch.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) ::_exit(126);
      ::dup2(fd, STDOUT_FILENO);
    } else if (launch.stdout_mode != StdoutMode::Closed) {
      ::dup2(out_pipe[1], STDOUT_FILENO);
    }
    if (!launch.close_stderr) ::dup2(err_pipe[1], STDERR_FILENO);
    // The duplicates on descriptors 0 to 2 stay open. Were in_pipe[1] kept, the child would hold
    // its own input open and never reach its end.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]}) ::close(fd);
    if (launch.stdout_mode == StdoutMode::Closed) ::close(STDOUT_FILENO);
    if (launch.close_stderr) ::close(STDERR_FILENO);
    ::execve(launch.program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  // The write end is closed right after this, so the child sees end of input, at once when there
  // is no text.
  if (!launch.stdin_text.empty()) {
    [[maybe_unused]] const ssize_t n = ::write(in_pipe[1], launch.stdin_text.data(), launch.stdin_text.size());
  }
  ::close(in_pipe[1]);

  ProcessResult result;
  // In File and Closed mode nobody holds the write end any more, so the first read finds the end
  // and `out` stays empty.
  bool out_open = launch.stdout_mode != StdoutMode::ClosedPipe;
  bool err_open = true;
  while (out_open || err_open) {
    // Both streams are watched together, so a child that fills one pipe cannot block while the
    // other is being read. poll skips a descriptor of -1, which takes a finished stream out.
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP)) != 0) read_available(out_pipe[0], result.out, out_open);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP)) != 0) read_available(err_pipe[0], result.err, err_open);
  }
  if (launch.stdout_mode != StdoutMode::ClosedPipe) ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int wstatus = 0;
  struct rusage usage {};
  // wait4 is used because it also returns the resource usage of this one child.
  while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // A child ended by SIGTERM (15) gives 143.
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}


std::string shell_quoted(const std::filesystem::path& path) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote and
  // reopens them: it's becomes 'it'\''s'.
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The result is a wait status, so exit code 1 appears as 256.
int run_shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string sh(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed: " << command;
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = ::pclose(pipe);
  // The failure is not fatal: the output read so far is still returned.
  EXPECT_EQ(status, 0) << command;
  return out;
}

Environment program_env(const std::filesystem::path& root, const std::string& key) {
  return {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
          {"HOME", (root / "user").string()},
          {"TAVRO_HOME", (root / "home").string()},
          {"TAVRO_DB_KEY", key}};
}

}  // namespace tavro::testing
