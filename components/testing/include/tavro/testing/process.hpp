#pragma once
// Runs a program as a child process with a chosen environment and folder and
// collects its exit status, standard output and standard error. The child
// sees only the environment it is given.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tavro::testing {

// The command-line program of this build.
inline const std::string kTavro = TAVRO_BINARY_DIR "/programs/tavro/tavro";

using Environment = std::map<std::string, std::string>;

struct ProcessResult {
  int status = -1;     // exit status; 128 + signal when killed by one
  std::string out;
  std::string err;
  long max_rss_kb = 0;  // the child's peak resident set
};

enum class StdoutMode { Pipe, ClosedPipe, File, Closed };

struct ProcessLaunch {
  std::string program;
  std::vector<std::string> args;  // without the program itself
  std::map<std::string, std::string> env;
  std::filesystem::path cwd;
  StdoutMode stdout_mode = StdoutMode::Pipe;
  std::filesystem::path stdout_file;  // StdoutMode::File
  std::string stdin_text;
  bool close_stderr = false;  // the child starts with descriptor 2 closed
};

ProcessResult run_process(const ProcessLaunch& launch);

// The environment the end-to-end tests start the programs with, for a test
// folder `root`: a fixed PATH, an empty user home `root/user`, the data folder
// `root/home` and the key; nothing is inherited from the machine.
Environment program_env(const std::filesystem::path& root, const std::string& key);

// The path as one shell word.
std::string shell_quoted(const std::filesystem::path& path);

// Runs a shell command line in this process's environment with its output
// dropped; its exit status as std::system gives it.
int run_shell(const std::string& command);

// Runs a shell command line in this process's environment and returns its
// standard output; a command that exits unsuccessfully fails the test.
std::string sh(const std::string& command);

}  // namespace tavro::testing
