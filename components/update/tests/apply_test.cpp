// The in-place apply: the checked unpacking of the bundle archive, the swap
// script (run here directly) and the detached helper.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "tavro/testing/release_server.hpp"
#include "tavro/update/apply.hpp"
#include "unpack.hpp"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::ZipEntry;
using Kind = ZipEntry::Kind;

// Runs a shell command line with a chosen PATH front; returns its exit status.
int sh(const std::string& command, const std::string& path_front = "") {
  // The front folder is searched first, so a shim placed there replaces a tool that the script
  // calls by bare name, while the other tools still come from the system folders.
  const std::string path = path_front.empty() ? "/usr/bin:/bin" : path_front + ":/usr/bin:/bin";
  return testing::run_quietly({"/usr/bin/env", "PATH=" + path, "/bin/sh", "-c", command});
}

// Single quotes keep spaces and "$" literal for the shell. The path itself must not contain a
// single quote, which would end the quoting early.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A program that prints its name: the installed and the new `tavro`.
std::string printing(const std::string& word) { return "#!/bin/sh\necho " + word + "\n"; }

// Besides the program it writes a model file, so a test can tell whether the whole bundle was
// swapped or kept, and not just the executable.
void install_old_bundle(const fs::path& app) {
  testing::write_text(app / "Contents/MacOS/tavro", printing("old"));
  fs::permissions(app / "Contents/MacOS/tavro", fs::perms(0755));
  testing::write_text(app / "Contents/Resources/models/m.bin", "old model");
}

// The folder name inside the archive is a parameter because it need not match the name of the
// installed bundle. For a symbolic link entry the content field holds the link's target.
std::string new_bundle_zip(const std::string& bundle) {
  return testing::zip_bytes({{bundle + "/", "", Kind::Dir, 0755},
                             {bundle + "/Contents/MacOS/tavro", printing("new"), Kind::File, 0755},
                             {bundle + "/Contents/MacOS/tavro-desktop", "desktop", Kind::File, 0644},
                             {bundle + "/Contents/Resources/models/m.bin", "new model", Kind::File, 0644},
                             {bundle + "/Contents/link", "Resources/models", Kind::Symlink, 0777}});
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before they are compared with
  // an exact list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Unpack, KeepsABundleAndRefusesEntriesThatCouldLandOutsideIt) {
  TempDir dir;
  const fs::path archive = dir.path() / "tavro-app.zip";
  const fs::path into = dir.path() / "tavro-app.zip.unpack";

  testing::write_text(archive, new_bundle_zip("tavro.app"));
  ASSERT_TRUE(unpack_bundle_archive(archive, into));
  EXPECT_EQ(testing::read_text(into / "tavro.app/Contents/MacOS/tavro"), printing("new"));
  EXPECT_EQ(fs::read_symlink(into / "tavro.app/Contents/link"), "Resources/models");
  // The mode stored in the archive has to reach the disk: without the execute bit the unpacked
  // program could not be started.
  EXPECT_NE(fs::status(into / "tavro.app/Contents/MacOS/tavro").permissions() & fs::perms::owner_exec,
            fs::perms::none);

  const ZipEntry top{"tavro.app/", "", Kind::Dir, 0755};
  // Links through links that stay inside are kept.
  testing::write_text(archive, testing::zip_bytes({top,
                                                   {"tavro.app/Contents/Resources/f", "x"},
                                                   {"tavro.app/Contents/here", ".", Kind::Symlink, 0777},
                                                   {"tavro.app/Contents/r", "here/Resources", Kind::Symlink, 0777},
                                                   {"tavro.app/Contents/up", "r/../..", Kind::Symlink, 0777}}));
  // This unpacks over the result of the first call. "r" resolves through "here" (the folder
  // Contents itself) to Contents/Resources, which is why r/f reads "x" below. "up" goes from there
  // two levels up to tavro.app, the highest folder a link may reach.
  ASSERT_TRUE(unpack_bundle_archive(archive, into));
  EXPECT_EQ(testing::read_text(into / "tavro.app/Contents/r/f"), "x");

  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  };
  // Several links look harmless as text and leave the bundle only once resolved. "l2/../.." in
  // Contents reads as Contents/l2, back to Contents, then tavro.app; but l2 is ".", so the two
  // steps up start at Contents and end above tavro.app. The same must hold when l2 comes later in
  // the archive. In the chain, c is Contents, b and a are tavro.app, and "a/../.." ends two levels
  // above the bundle.
  const Case cases[] = {
      {"parent component", {top, {"tavro.app/../x", "x"}}},
      {"leading parent", {{"../tavro.app/x", "x"}}},
      {"absolute name", {{"/tavro.app/x", "x"}}},
      {"absolute link", {top, {"tavro.app/etc", "/etc", Kind::Symlink, 0777}}},
      {"link leaving the bundle", {top, {"tavro.app/Contents/x", "../../x", Kind::Symlink, 0777}}},
      {"link up and back in does not count", {top, {"tavro.app/x", "../tavro.app/y", Kind::Symlink, 0777}}},
      {"file written through a link", {top, {"tavro.app/l", "Contents", Kind::Symlink, 0777}, {"tavro.app/l/f", "x"}}},
      {"link leaving through another link",
       {top, {"tavro.app/Contents/l2", ".", Kind::Symlink, 0777},
        {"tavro.app/Contents/l1", "l2/../..", Kind::Symlink, 0777}}},
      {"link leaving through a link placed after it",
       {top, {"tavro.app/Contents/l1", "l2/../..", Kind::Symlink, 0777},
        {"tavro.app/Contents/l2", ".", Kind::Symlink, 0777}}},
      {"link leaving through a chain of links",
       {top, {"tavro.app/Contents/a", "b", Kind::Symlink, 0777}, {"tavro.app/Contents/b", "c/..", Kind::Symlink, 0777},
        {"tavro.app/Contents/c", ".", Kind::Symlink, 0777}, {"tavro.app/Contents/up", "a/../..", Kind::Symlink, 0777}}},
      {"links naming each other", {top, {"tavro.app/a", "b", Kind::Symlink, 0777}, {"tavro.app/b", "a", Kind::Symlink, 0777}}},
      {"same file twice", {top, {"tavro.app/f", "a"}, {"tavro.app/f", "b"}}},
      {"two bundles", {top, {"other.app/f", "x"}}},
      {"not under a bundle", {{"tavro/f", "x"}}},
      {"bundle that is a file", {{"tavro.app", "x"}}},
      {"bundle that is a link", {{"tavro.app", "/", Kind::Symlink, 0777}}},
      {"no entries", {}},
  };
  for (const Case& c : cases) {
    testing::write_text(archive, testing::zip_bytes(c.entries));
    auto result = unpack_bundle_archive(archive, into);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), "couldn't save update") << c.name;
    // Some cases fail after a valid "tavro.app/" entry, so this also shows that a partly unpacked
    // tree does not stay behind.
    EXPECT_FALSE(fs::exists(into)) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
  // An entry such as "../tavro.app/x", joined to `into` unchecked, would create a tavro.app folder
  // beside the archive. The exact listing catches that and any other leftover.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"tavro-app.zip"});
}

TEST(ApplyScript, InstallsTheNewBundleAtTheInstalledPathAndTouchesNoSibling) {
  // Only the first name equals the installed one. The second equals the name of the sibling, so a
  // script that installed under the archive's own folder name would overwrite that sibling, and
  // the third would add a new folder to "opt".
  for (const std::string bundle : {"tavro.app", "TA.VRO.app", "Other.app"}) {
    TempDir t;
    const fs::path app = t.path() / "opt/tavro.app";
    const fs::path sibling = t.path() / "opt/TA.VRO.app";
    install_old_bundle(app);
    testing::write_text(sibling / "keep", "unrelated");
    const fs::path staged = t.path() / "staging/0.2.0";
    const fs::path archive = staged / "tavro-app.zip";
    testing::write_text(archive, new_bundle_zip(bundle));
    // The script expects the archive to be unpacked already, in a folder named after the archive
    // plus ".unpack", so the test does that step itself.
    ASSERT_TRUE(unpack_bundle_archive(archive, archive.string() + ".unpack"));
    // The arguments passed below are, in order, the pid to wait for, the installed bundle and the
    // archive.
    testing::write_text(staged / "apply.sh", no_relaunch_script());

    // A pid that cannot exist: the script does not wait.
    EXPECT_EQ(sh("/bin/sh " + quoted(staged / "apply.sh") + " 2147483646 " + quoted(app) + " " + quoted(archive)), 0)
        << bundle;
    EXPECT_EQ(testing::read_text(app / "Contents/MacOS/tavro"), printing("new")) << bundle;
    // Comparing the text is not enough: running the program shows that it is still executable
    // after the move. The pipeline's status is that of grep, and -x accepts only a whole line
    // "new".
    EXPECT_EQ(sh(quoted(app / "Contents/MacOS/tavro") + " | grep -qx new"), 0) << bundle;
    EXPECT_EQ(testing::read_text(app / "Contents/Resources/models/m.bin"), "new model") << bundle;
    // The exact list also proves that no "*.old" or "*.update" folder is left next to the bundle.
    EXPECT_EQ(names_in(t.path() / "opt"), (std::vector<std::string>{"TA.VRO.app", "tavro.app"})) << bundle;
    EXPECT_EQ(testing::read_text(sibling / "keep"), "unrelated") << bundle;
    EXPECT_EQ(names_in(sibling), std::vector<std::string>{"keep"}) << bundle;
    // The unpacked tree is used up by the swap, while the archive itself stays in the staging
    // folder.
    EXPECT_FALSE(fs::exists(archive.string() + ".unpack")) << bundle;
    EXPECT_TRUE(fs::exists(archive)) << bundle;
  }
}

TEST(ApplyScript, AFailedMoveLeavesTheOldBundleRunnable) {
  struct Case {
    const char* name;
    std::string failing_when;  // a shell test on the arguments of `mv`
  };
  // The first shim fails when the source ends in ".update", that is, when the new bundle should
  // take its place; a move back from "*.old" does not match and still works. The second fails when
  // the target ends in ".old", so the installed bundle never leaves its path.
  const Case cases[] = {
      {"the final move fails", R"(case "$1" in *.update) exit 1;; esac)"},
      {"moving the old bundle aside fails", R"(case "$2" in *.old) exit 1;; esac)"},
  };
  for (const Case& c : cases) {
    TempDir t;
    const fs::path app = t.path() / "opt/tavro.app";
    install_old_bundle(app);
    const fs::path archive = t.path() / "staging/0.2.0/tavro-app.zip";
    testing::write_text(archive, new_bundle_zip("tavro.app"));
    ASSERT_TRUE(unpack_bundle_archive(archive, archive.string() + ".unpack"));
    testing::write_text(t.path() / "staging/0.2.0/apply.sh", no_relaunch_script());
    const fs::path shims = t.path() / "shims";
    // The remaining calls go to /bin/mv by its full path. A bare "mv" would find this shim again
    // through PATH and never end.
    testing::write_text(shims / "mv", "#!/bin/sh\n" + c.failing_when + "\nexec /bin/mv \"$@\"\n");
    fs::permissions(shims / "mv", fs::perms(0755));

    EXPECT_EQ(sh("/bin/sh " + quoted(t.path() / "staging/0.2.0/apply.sh") + " 2147483646 " + quoted(app) + " " +
                     quoted(archive),
                 shims.string()),
              1)
        << c.name;
    // The script must report failure with status 1 and still leave a program that starts at the
    // installed path.
    EXPECT_EQ(sh(quoted(app / "Contents/MacOS/tavro") + " | grep -qx old"), 0) << c.name;
    EXPECT_EQ(testing::read_text(app / "Contents/Resources/models/m.bin"), "old model") << c.name;
  }
}

TEST(ApplyScript, ACallerStillRunningAfterSixtyWaitsDoesNotStopTheSwap) {
  TempDir t;
  const fs::path app = t.path() / "opt/tavro.app";
  install_old_bundle(app);
  const fs::path archive = t.path() / "staging/0.2.0/tavro-app.zip";
  testing::write_text(archive, new_bundle_zip("tavro.app"));
  ASSERT_TRUE(unpack_bundle_archive(archive, archive.string() + ".unpack"));
  testing::write_text(t.path() / "staging/0.2.0/apply.sh", no_relaunch_script());
  // Half-second waits, counted instead of slept.
  const fs::path shims = t.path() / "shims";
  // The shim notes each requested duration on a line of its own and returns at once, so 60 waits
  // of 0.5, or 30 seconds, cost the test almost nothing.
  testing::write_text(shims / "sleep", "#!/bin/sh\necho \"$1\" >> " + quoted(t.path() / "waits") + "\n");
  fs::permissions(shims / "sleep", fs::perms(0755));

  // This test's own process stays alive throughout.
  EXPECT_EQ(sh("/bin/sh " + quoted(t.path() / "staging/0.2.0/apply.sh") + " " + std::to_string(::getpid()) + " " +
                   quoted(app) + " " + quoted(archive),
               shims.string()),
            0);
  // The whole text is compared, so a 59th wait that was the last, a 61st wait or a duration other
  // than 0.5 would each fail the test.
  std::string sixty_waits;
  for (int i = 0; i < 60; ++i) sixty_waits += "0.5\n";
  EXPECT_EQ(testing::read_text(t.path() / "waits"), sixty_waits);
  EXPECT_EQ(testing::read_text(app / "Contents/MacOS/tavro"), printing("new"));
}

class Apply : public testing::UpdateEnvTest {};

// Three refusals share one staging folder, and after the second and third its listing must be
// unchanged. The steps build on each other: the desktop file written first is still there in both
// listings.
TEST_F(Apply, WithoutAStagedArchiveOrWithARefusedOneNoHelperStarts) {
  TempDir t;
  const fs::path app = t.path() / "opt/tavro.app";
  install_old_bundle(app);
  const fs::path staged = t.path() / "staging/0.2.0";

  testing::write_text(staged / "tavro-desktop", "desktop");
  // The download holds only the desktop program. Replacing a bundle needs the archive, so the
  // error names the missing asset.
  auto desktop_only = apply_app_with_target_script(DownloadedUpdate{"0.2.0", staged, {staged / "tavro-desktop"}},
                                                   app, 2147483646, no_relaunch_script());
  ASSERT_FALSE(desktop_only);
  EXPECT_EQ(desktop_only.error().display(), "no asset for platform `tavro-app.zip`");

  testing::write_text(staged / "tavro-app.zip", testing::zip_bytes({{"tavro.app/../../x", "x"}}));
  auto refused = apply_app_with_target_script(DownloadedUpdate{"0.2.0", staged, {staged / "tavro-app.zip"}}, app,
                                              2147483646, no_relaunch_script());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "couldn't save update");
  // Neither apply.sh nor an ".unpack" folder may be present: a refused archive stops the apply
  // before the helper script is staged.
  EXPECT_EQ(names_in(staged), (std::vector<std::string>{"tavro-app.zip", "tavro-desktop"}));
  EXPECT_EQ(testing::read_text(app / "Contents/MacOS/tavro"), printing("old"));

  // The helper could not move anything there (not even as root), so nothing is staged.
  testing::write_text(staged / "tavro-app.zip", new_bundle_zip("tavro.app"));
  auto unwritable = apply_app_with_target_script(DownloadedUpdate{"0.2.0", staged, {staged / "tavro-app.zip"}},
                                                 "/proc/1/tavro.app", 2147483646, no_relaunch_script());
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().display(), "couldn't save update");
  // The error names the folder that holds the bundle, since moving a bundle aside means changing
  // its parent folder. The archive is a good one here, so the refusal comes from the target alone.
  EXPECT_EQ(unwritable.error().get<Error::Io>()->path, fs::path("/proc/1"));
  EXPECT_EQ(names_in(staged), (std::vector<std::string>{"tavro-app.zip", "tavro-desktop"}));
}

TEST_F(Apply, HelperRunsDetachedWithoutTheDatabaseKey) {
  TempDir t;
  // The key has to be set in this process first; otherwise "key=none" in the output would prove
  // nothing about its removal.
  env_.set("TAVRO_DB_KEY", std::string(64, '7'));
  const fs::path out = t.path() / "seen";
  // Records its arguments, whether the key reached it, and whether it leads
  // its own process group.
  const std::string script = "#!/bin/sh\n"
                             "{ echo \"$1|$2|$3\"; echo \"key=${TAVRO_DB_KEY:-none}\";"
                             " [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo leader; } > " +
                             quoted(out) + ".tmp\nmv " + quoted(out) + ".tmp " + quoted(out) + "\n";
  ASSERT_TRUE(spawn_helper(t.path(), script, {"1", "two words", "3"}));
  EXPECT_EQ(fs::status(t.path() / "apply.sh").permissions(), fs::perms(0755));
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The script writes to a ".tmp" file and renames it at the end, so once `out` exists its content
  // is complete. The loop polls because the helper runs on its own, and the limit keeps a helper
  // that fails from hanging the test.
  while (!fs::exists(out) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // "two words" arriving as one field shows that arguments are not split at spaces. The "leader"
  // line appears when field 5 of /proc/<pid>/stat, the process group, equals the script's own pid.
  EXPECT_EQ(testing::read_text(out), "1|two words|3\nkey=none\nleader\n");
}

TEST(Bundle, TheNearestAncestorWithExtensionAppIsTheBundle) {
  struct Case {
    const char* executable;
    std::optional<fs::path> bundle;
  };
  // With nested bundles the inner one wins, and the extension is compared case by case, so ".APP"
  // does not count. A folder called just ".app" has no extension for std::filesystem, which takes
  // a name with only a leading dot as a stem.
  const Case cases[] = {
      {"/opt/tavro.app/Contents/MacOS/tavro", fs::path("/opt/tavro.app")},
      {"/a/b.app/c.app/Contents/MacOS/tavro", fs::path("/a/b.app/c.app")},
      {"/opt/tavro.APP/Contents/MacOS/tavro", std::nullopt},
      {"/usr/local/bin/tavro", std::nullopt},
      {"/opt/.app/tavro", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(bundle_of(c.executable), c.bundle) << c.executable;
}

}  // namespace
}  // namespace tavro::update
