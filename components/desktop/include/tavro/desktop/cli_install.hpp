#pragma once
// Puts the command-line tool shipped beside the desktop program on the
// user's command search path: a symbolic link named `tavro` in the first
// writable candidate folder on PATH, else at the default link path. It never
// asks for elevated rights: a folder the user cannot write to is reported.

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "tavro/base/expected.hpp"
#include "tavro/base/one_of.hpp"

namespace tavro::desktop::cli_install {

inline constexpr const char* kDefaultLinkPath = "/usr/local/bin/tavro";

struct Installed {
  enum class Kind { NotInBundle, AlreadyLinked, Created };
  Kind kind = Kind::NotInBundle;
  std::filesystem::path link;  // empty for NotInBundle
};

struct InstallError : OneOf<InstallError> {
  // A system call failed: "<text> (os error N)".
  struct System {
    std::error_code code;
    std::string display() const;
  };
  // Something not ours is at the link path and stays: the text says what.
  struct LeftInPlace {
    std::string message;
    std::string display() const;
  };

  using Value = std::variant<System, LeftInPlace>;

  InstallError() = default;
  template <AlternativeOf<InstallError> T>
  InstallError(T&& error) : value(std::forward<T>(error)) {}

  Value value;
};

// Starts the installer on the thread "tavro-cli-install" unless
// TAVRO_SKIP_CLI_AUTO_INSTALL is present; a failure is one line
// "tavro-cli-install: {}" on standard error.
void install_bundled_cli_best_effort();

// The whole procedure for the running executable.
Expected<Installed, InstallError> install_bundled_cli();
// The same for a given executable and default link path.
Expected<Installed, InstallError> install_bundled_cli(const std::filesystem::path& executable,
                                                      const std::filesystem::path& default_link);

// Links `link` to `tool`. A link already pointing at the tool stays as it is;
// an older link to a bundled tool is replaced; anything else at the path (a
// file of the user's, a foreign link, a folder) is left alone and reported.
Expected<Installed, InstallError> install_symlink_inner(const std::filesystem::path& tool,
                                                        const std::filesystem::path& link);

}  // namespace tavro::desktop::cli_install
