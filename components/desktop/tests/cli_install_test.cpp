#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tavro/testing/temp_dir.hpp"
#include "tavro/app/registry.hpp"
#include "tavro/desktop/cli_install.hpp"

namespace tavro::desktop::cli_install {
namespace {

namespace fs = std::filesystem;
using Kind = Installed::Kind;

// A bundle with its tool, a home folder and a stand-in for the system-wide
// folder of the default link, all under one temporary folder.
class CliInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tavro::testing::make_temp_dir("cli-install");
    home = root / "home";
    system_bin = root / "usr-local-bin";
    macos = root / "Apps/tavro.app/Contents/MacOS";
    fs::create_directories(home);
    fs::create_directories(system_bin);
    fs::create_directories(macos);
    std::ofstream(macos / "tavro") << "#!/bin/sh\n";
    // Just a path: no such file is created, since the tests need a location inside the bundle and
    // not a program to run.
    exe = macos / "tavro-desktop";
    tool = macos / "tavro";
    saved_home = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    saved_path = getenv("PATH") ? std::optional<std::string>(getenv("PATH")) : std::nullopt;
    setenv("HOME", home.c_str(), 1);
    // A value left in the developer's shell would replace the search along PATH.
    unsetenv("TAVRO_CLI_LINK_PATH");
  }
  void TearDown() override {
    if (saved_home) setenv("HOME", saved_home->c_str(), 1);
    if (saved_path) setenv("PATH", saved_path->c_str(), 1);
    unsetenv("TAVRO_CLI_LINK_PATH");
    fs::remove_all(root);
  }
  fs::path default_link() const { return system_bin / "tavro"; }
  Expected<Installed, InstallError> install() { return install_bundled_cli(exe, default_link()); }
  // lstat does not follow the link, so the number belongs to the link itself and not to the tool
  // it points to.
  static ino_t inode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_ino;
  }
  // The stored target is compared as a path without being resolved, so a relative link to the same
  // tool would not match, while a link whose target is missing can still be checked.
  static bool links_to(const fs::path& link, const fs::path& target) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == target;
  }

  fs::path root, home, system_bin, macos, exe, tool;
  std::optional<std::string> saved_home, saved_path;
};

TEST_F(CliInstall, OnlyABundledToolIsLinked) {
  setenv("PATH", (home / "bin").c_str(), 1);
  // Having no bundled tool is a successful result with its own kind, not an error. PATH names a
  // folder the installer could create, so its absence at the end shows that nothing was prepared.
  auto outside = install_bundled_cli(root / "tavro-desktop", default_link());
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->kind, Kind::NotInBundle);
  fs::remove(tool);
  fs::create_directory(tool);  // not a regular file
  auto no_tool = install();
  ASSERT_TRUE(no_tool);
  EXPECT_EQ(no_tool->kind, Kind::NotInBundle);
  EXPECT_FALSE(fs::exists(home / "bin"));
}

TEST_F(CliInstall, TheFirstUsableFolderOnThePathGetsTheLinkOnce) {
  // The default folder is only the last resort; equal spellings count once;
  // a tilde is not the home folder.
  setenv("PATH", (system_bin.string() + ":~/bin:" + home.string() + "//bin/:" + home.string() + "/bin:" +
                  home.string() + "/.local/bin")
                     .c_str(),
         1);
  // Neither home/bin nor home/.local/bin exists yet, so the installer also has to create the
  // folder it picks.
  auto first = install();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->kind, Kind::Created);
  // The link may come back spelled as on the PATH, with a doubled slash, hence no plain comparison
  // of paths.
  EXPECT_TRUE(app::same_root(first->link, home / "bin/tavro"));
  EXPECT_TRUE(links_to(home / "bin/tavro", tool));
  EXPECT_FALSE(fs::exists(default_link()));
  // An unchanged inode shows that the second call left the link in place instead of making it
  // again.
  const ino_t inode = inode_of(home / "bin/tavro");
  auto again = install();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, Kind::AlreadyLinked);
  EXPECT_EQ(inode_of(home / "bin/tavro"), inode);
}

TEST_F(CliInstall, WhatIsNotOursStaysAndTheNextFolderIsTried) {
  setenv("PATH", (home.string() + "/bin:" + home.string() + "/.local/bin").c_str(), 1);
  // In the first two cases a directory, a regular file and a link to another program block their
  // places, so the search moves on, in the second as far as the default link. In the third the
  // link points into another tavro.app and is replaced where it is, which also counts as Created.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path want;
  } cases[] = {
      {"a folder named tavro", [&] { fs::create_directories(home / "bin/tavro"); }, home / ".local/bin/tavro"},
      {"the user's own file and a foreign link",
       [&] {
         fs::create_directories(home / "bin");
         std::ofstream(home / "bin/tavro") << "mine\n";
         fs::create_directories(home / ".local/bin");
         fs::create_symlink("/usr/bin/true", home / ".local/bin/tavro");
       },
       default_link()},
      {"an older tavro link",
       [&] {
         fs::create_directories(home / "bin");
         fs::create_symlink("/opt/Old/tavro.app/Contents/MacOS/tavro", home / "bin/tavro");
       },
       home / "bin/tavro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    // The system folder is not made again, so the second case also needs the installer to create
    // the parent of the default link.
    fs::remove_all(system_bin);
    fs::create_directories(home);
    c.arrange();
    auto done = install();
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->kind, Kind::Created);
    EXPECT_EQ(done->link, c.want);
    EXPECT_TRUE(links_to(c.want, tool));
  }
  // The user's file and the foreign link of the second case are untouched.
  fs::remove_all(home);
  fs::create_directories(home / "bin");
  std::ofstream(home / "bin/tavro") << "mine\n";
  fs::create_directories(home / ".local/bin");
  fs::create_symlink("/usr/bin/true", home / ".local/bin/tavro");
  ASSERT_TRUE(install());
  EXPECT_EQ(tavro::testing::read_file(home / "bin/tavro"), "mine\n");
  EXPECT_TRUE(links_to(home / ".local/bin/tavro", "/usr/bin/true"));
}

TEST_F(CliInstall, AChosenLinkPathIsTheOnlyOneTried) {
  setenv("PATH", (home.string() + "/bin").c_str(), 1);
  std::ofstream(root / "taken") << "x";
  struct Case {
    std::string chosen;
    bool ok;
    std::string error;
  } cases[] = {
      {(root / "chosen/sub/tavro").string(), true, ""},
      {(root / "taken").string(), false, (root / "taken").string() + " already exists and is not a tavro link; left in place"},
      {"", false, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    setenv("TAVRO_CLI_LINK_PATH", c.chosen.c_str(), 1);
    auto done = install();
    EXPECT_EQ(static_cast<bool>(done), c.ok) << c.chosen;
    if (!done) EXPECT_EQ(done.error().display(), c.error);
    else EXPECT_TRUE(links_to(c.chosen, tool));
  }
  // home/bin was on the PATH and free, yet a chosen path that fails must not fall back to it.
  EXPECT_FALSE(fs::exists(home / "bin/tavro"));
}

// As a user who may write nowhere, the installer reports one line and
// starts no other program (no elevation).
TEST_F(CliInstall, WithoutWriteAccessItFailsWithOneLineAndNoChild) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  ::chmod(root.c_str(), 0755);
  // The other user must be able to reach the bundle and the folders but not write to them; 0755 on
  // directories owned by root gives just that.
  for (const fs::path& p : {root / "Apps", root / "Apps/tavro.app", root / "Apps/tavro.app/Contents", macos})
    ::chmod(p.c_str(), 0755);
  ::chmod(tool.c_str(), 0755);
  ::chmod(system_bin.c_str(), 0755);
  ::chmod(home.c_str(), 0755);
  setenv("PATH", (home.string() + "/bin:" + home.string() + "/.local/bin").c_str(), 1);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit: returning would run the fixture's TearDown a second time
  // and delete the folders under the parent.
  if (pid == 0) {
    ::dup2(pipe_fds[1], 2);
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto done = install();
    if (!done) std::fprintf(stderr, "tavro-cli-install: %s\n", done.error().display().c_str());
    // The exit code tells the parent what happened: 0 for the expected failure with no child
    // process, 1 if the install succeeded, 2 if a child was found, 3 if the rights could not be
    // dropped.
    std::fflush(stderr);
    // Any program started on the way would be a child of this process.
    ::_exit(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD ? (done ? 1 : 0) : 2);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own write end by now; with it open, the read loop would never see
  // the end of the pipe.
  std::string err;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The whole of stderr is compared, so a second line of output would fail as well.
  EXPECT_EQ(err, "tavro-cli-install: Permission denied (os error 13)\n");
  EXPECT_FALSE(fs::exists(default_link()));
}

}  // namespace
}  // namespace tavro::desktop::cli_install
