// `tavro update` and the start-up notice, run as the real program against a
// real HTTPS release server on 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <thread>

#include "tavro/testing/process.hpp"
#include "tavro/testing/release_server.hpp"
#include "tavro/testing/temp_dir.hpp"
#include "update_notice.hpp"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::kTavro;
using testing::ProcessLaunch;
using testing::ProcessResult;
using ::tavro::testing::PublishedAsset;
using ::tavro::testing::ReleaseServer;
using ::tavro::testing::ServerOptions;
using ::tavro::testing::ZipEntry;
using Kind = ZipEntry::Kind;
namespace upt = ::tavro::testing;

// The macro is a string literal, so the compiler joins it with the path. Tests use this tool to
// read and write settings from outside the program.
const std::string kSql = TAVRO_BINARY_DIR "/tools/tavro-sql/tavro-sql";
// One step above 0.1.0-preview.16, the version the built program reports. The expected messages
// and the version order in these tests rest on that distance.
constexpr const char* kNext = "0.1.0-preview.17";
// One message covers every way the version check can fail, from an unencrypted address to a
// malformed version.
const std::string kUnreachable = "tavro: couldn't reach the update server. Check your connection and try again.\n";

// A tiny shell script that plays the new program. Its text tells the tests that the swap happened,
// and running it prints `word`.
std::string printing(const std::string& word) { return "#!/bin/sh\necho " + word + "\n"; }

// Builds the smallest bundle an update can install. The program needs mode 0755 to be runnable
// after unpacking. The folder name is a parameter because a release may name its bundle
// differently from the installed one.
std::string bundle_zip(const std::string& bundle) {
  return upt::zip_bytes({{bundle + "/", "", Kind::Dir, 0755},
                         {bundle + "/Contents/MacOS/tavro", printing("new"), Kind::File, 0755},
                         {bundle + "/Contents/Resources/models/m.bin", "new model", Kind::File, 0644}});
}

// What a folder holds, for "nothing was changed": every entry's type, size,
// change time and, for small files, content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // lstat describes a link itself instead of what it points to, so replacing a file by a link to
    // an equal file would show up.
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    // The modification time goes down to nanoseconds, so even rewriting a file with the same
    // content makes two snapshots differ.
    std::string state = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // Content is added for regular files below 1 MiB (1 << 20 bytes). Larger ones are compared by
    // mode, size and time, which keeps a snapshot cheap.
    if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) state += "/" + upt::read_text(entry.path());
    // Paths relative to `dir` in a sorted map make two snapshots comparable, whatever order the
    // folder is read in.
    entries[fs::relative(entry.path(), dir).string()] = state;
  }
  return entries;
}

// Every test gets a fresh root and its own env_, which all programs it starts receive. The usual
// order is install, then publish on a running server, then run: publish also writes the server's
// address into env_, so a run before it would not find the server. A successful update finishes in
// a helper after the command has exited, which is why tests poll for the result.
class UpdateE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // A child or client that closes its end early would otherwise end the test process on the next
    // write.
    std::signal(SIGPIPE, SIG_IGN);
    // Beside the build, so the installed program can be a hard link to it.
    root_dir_.emplace("update-e2e", TAVRO_BINARY_DIR);
    root_ = root_dir_->path();
    env_ = testing::program_env(root_, std::string(63, '0') + "7");
    // Makes the started program accept the certificate of the test server, without which every
    // HTTPS request would fail.
    env_["TAVRO_UPDATE_CA_FILE"] = upt::test_certificate().cert.string();
    // on_terminal needs this: script runs its command through the shell named in SHELL.
    env_["SHELL"] = "/bin/sh";
    fs::create_directories(root_ / "user");
    // run starts every program in this folder, so it must exist first.
    fs::create_directories(root_ / "work");
  }
  void TearDown() override { root_dir_.reset(); }

  ProcessResult run(const std::string& program, std::vector<std::string> args) {
    return testing::run_process(
        ProcessLaunch{program, std::move(args), env_, root_ / "work", testing::StdoutMode::Pipe, {}, ""});
  }

  // The built program installed as $T/opt/tavro.app/Contents/MacOS/tavro,
  // with an unrelated bundle beside it.
  fs::path install() {
    const fs::path program = app() / "Contents/MacOS/tavro";
    fs::create_directories(program.parent_path());
    // With an error code the link attempt does not throw. Hard links cannot cross file systems, so
    // a failure falls back to a copy. A linked program shares its data with the build, so tests
    // may remove or replace it but must not write into it.
    std::error_code ec;
    fs::create_hard_link(kTavro, program, ec);
    if (ec) fs::copy_file(kTavro, program);
    upt::write_text(app() / "Contents/Resources/models/m.bin", "old model");
    // A second bundle in the same folder, which an update must leave alone even when the
    // downloaded bundle has this very name.
    upt::write_text(root_ / "opt/TA.VRO.app/keep", "unrelated");
    return program;
  }
  fs::path app() const { return root_ / "opt/tavro.app"; }
  // The folder for one version's download and script, below the user's own data folder.
  fs::path staged() const { return root_ / "user/.tavro/updates" / kNext; }

 public:

  // Publishes release kNext with the given assets.
  void publish(const ReleaseServer& server, const std::vector<PublishedAsset>& assets) {
    // The client reads this pointer first and uses the version in it to find the manifest. The
    // line break at the end has to be tolerated.
    server.put("releases/latest.txt", std::string(kNext) + "\n");
    server.put(std::string("releases/") + kNext + "/manifest.json", upt::manifest_json(kNext, assets));
    // Takes effect for programs started from now on. Calling publish for another server moves the
    // address there.
    env_["TAVRO_UPDATE_URL"] = server.base();
  }
  // Puts the archive on the server and returns its manifest entry, with size and digest taken from
  // `bytes`. Nothing refers to the archive until the entry goes to publish, so a test can falsify
  // it in between. Both functions are public because lambdas in a test call them through an
  // UpdateE2e reference, which protected access does not allow.
  PublishedAsset zip_asset(const ReleaseServer& server, const std::string& bytes) {
    server.put("assets/tavro-app.zip", bytes);
    return upt::asset_for("tavro-app.zip", server.base() + "/assets/tavro-app.zip", bytes);
  }

 protected:
  // Runs the tool with env_, so it reaches the same data folder as the program. Each value is
  // printed with a line break, and no row gives an empty string.
  std::string sql(const std::string& statement) {
    const auto result = run(kSql, {statement});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  // Runs `command` (a shell line) with stdout and stderr on a pseudo-terminal.
  ProcessResult on_terminal(const std::string& command) {
    // script provides the terminal: -q drops its own messages, -e passes on the exit status of the
    // command, and -c names it. Both output streams of the command arrive together in `out`.
    return run("/usr/bin/script", {"-qec", command, "/dev/null"});
  }

  std::optional<testing::TempDir> root_dir_;
  fs::path root_;
  std::map<std::string, std::string> env_;
};

TEST_F(UpdateE2e, StagedUpdateIsInstalledAtTheRunningBundleOnceTheCommandExits) {
  // The archive holds a bundle of either name. In both rounds it must replace the running
  // tavro.app, so the target comes from where the program runs and not from the archive.
  for (const std::string bundle : {"tavro.app", "TA.VRO.app"}) {
    SCOPED_TRACE(bundle);
    const fs::path program = install();
    ReleaseServer server;
    publish(server, {zip_asset(server, bundle_zip(bundle))});
    // Taken before the update, to prove that the neighbouring bundle is the same afterwards to the
    // nanosecond.
    const auto sibling_before = snapshot(root_ / "opt/TA.VRO.app");

    const auto result = run(program.string(), {"update"});
    ASSERT_EQ(result.status, 0) << result.err;
    // The command just stages the update and says so. The swap cannot be part of this output,
    // since it starts after the command has ended.
    EXPECT_EQ(result.out,
              "Update available: 0.1.0-preview.17 (you have 0.1.0-preview.16).\n"
              "Downloading 0.1.0-preview.17 (the full app bundle, several hundred MB)\u2026\n"
              "\n"
              "Update staged. It installs in the background a moment after this command exits.\n"
              "Reopen tavro (or TA.VRO) to start using 0.1.0-preview.17.\n");
    EXPECT_EQ(result.err, "");

    // The helper swaps the new bundle in, then removes the old one it moved
    // aside: it is done when both have happened.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // For tavro.app this is ".tavro.app.old" in the same folder.
    const fs::path moved_aside = app().parent_path() / ("." + app().filename().string() + ".old");
    // Checking the program alone would be too early, because the old bundle may still be there and
    // would appear in the folder listing below. After ten seconds the loop gives up and the checks
    // report what is wrong.
    while ((upt::read_text(program) != printing("new") || fs::exists(moved_aside)) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(run(program.string(), {}).out, "new\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "opt")) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    // The listing includes hidden names, so a leftover of the swap would be seen. It is sorted
    // because folder order is not defined.
    EXPECT_EQ(names, (std::vector<std::string>{"TA.VRO.app", "tavro.app"}));
    EXPECT_EQ(snapshot(root_ / "opt/TA.VRO.app"), sibling_before);
    EXPECT_EQ(upt::read_text(app() / "Contents/Resources/models/m.bin"), "new model");
    EXPECT_TRUE(fs::exists(staged() / "tavro-app.zip"));
    EXPECT_TRUE(fs::exists(staged() / "apply.sh"));
    // Exactly three requests in this order: pointer, manifest, archive. Nothing is fetched twice.
    EXPECT_EQ(server.requests(), (std::vector<std::string>{"/releases/latest.txt",
                                                           "/releases/0.1.0-preview.17/manifest.json",
                                                           "/assets/tavro-app.zip"}));
    // The next round needs a fresh install and an empty staging folder, or it would find the
    // results of this one.
    fs::remove_all(root_ / "opt");
    fs::remove_all(root_ / "user/.tavro");
  }
}

TEST_F(UpdateE2e, RefusedUpdatesChangeNothingAndStartNoHelper) {
  const fs::path program = install();
  // One installation serves all cases, since none of them may change it. A change in one would
  // also show in those that follow.
  const auto before = snapshot(root_ / "opt");
  const std::string good_zip = bundle_zip("tavro.app");
  auto download_failed = [](const std::string& why) {
    return "tavro: the update download failed (" + why + "). Nothing was changed.\n";
  };
  // Used when the archive arrived intact but its content was refused. Problems before that point
  // give the download message instead.
  const std::string unpack_refused = "tavro: couldn't apply the update (couldn't save update).\n";

  // The setup is a function because the manifest needs the server's address, which is known once
  // the server runs. The options are separate, since the server takes them when it is created.
  struct Case {
    const char* name;
    ServerOptions options;
    // Publishes on the server; returns nothing.
    std::function<void(UpdateE2e&, const ReleaseServer&)> setup;
    std::string err;
  };
  auto with_zip = [](std::string zip) {
    // The archive is captured by value: the returned function runs later, when the argument no
    // longer exists.
    return [zip](UpdateE2e& t, const ReleaseServer& s) { t.publish(s, {t.zip_asset(s, zip)}); };
  };
  auto with_asset = [](std::function<void(PublishedAsset&)> edit) {
    return [edit](UpdateE2e& t, const ReleaseServer& s) {
      // The archive on the server stays good, and just its manifest entry is edited, so each case
      // tests one false statement.
      PublishedAsset asset = t.zip_asset(s, bundle_zip("tavro.app"));
      edit(asset);
      t.publish(s, {asset});
    };
  };
  // Three groups. A manifest entry with a folder in its name counts as no asset at all, and a
  // wrong digest, an impossible size or an http address fails the download. Archive entries
  // outside the bundle fail while unpacking: a link at tavro.app/Contents/x to "../../x" climbs
  // two levels and ends beside tavro.app. The size 1 << 40 is 1,099,511,627,776 bytes.
  const std::vector<Case> cases = {
      {"digest mismatch", {}, with_asset([](PublishedAsset& a) { a.sha256 = std::string(64, 'f'); }),
       download_failed("downloaded file failed integrity check")},
      {"truncated body", ServerOptions{.truncate = "tavro-app.zip"}, with_zip(good_zip),
       download_failed("update server unreachable")},
      {"asset name with a parent folder", {}, with_asset([](PublishedAsset& a) { a.name = "../tavro-app.zip"; }),
       download_failed("no asset for platform `linux-x86_64`")},
      {"absolute asset name", {}, with_asset([](PublishedAsset& a) { a.name = "/x/tavro-app.zip"; }),
       download_failed("no asset for platform `linux-x86_64`")},
      {"zip entry with a parent folder", {}, with_zip(upt::zip_bytes({{"tavro.app/../x", "x"}})), unpack_refused},
      {"zip entry with an absolute name", {}, with_zip(upt::zip_bytes({{"/x", "x"}})), unpack_refused},
      {"zip link to /etc", {}, with_zip(upt::zip_bytes({{"tavro.app/", "", Kind::Dir, 0755},
                                                        {"tavro.app/etc", "/etc", Kind::Symlink, 0777}})),
       unpack_refused},
      {"zip link leaving the bundle", {},
       with_zip(upt::zip_bytes({{"tavro.app/", "", Kind::Dir, 0755},
                                {"tavro.app/Contents/x", "../../x", Kind::Symlink, 0777}})),
       unpack_refused},
      {"size of 2^40 bytes", {}, with_asset([](PublishedAsset& a) { a.size_bytes = 1ULL << 40; }),
       download_failed("couldn't save update")},
      {"http asset URL", {}, with_asset([](PublishedAsset& a) { a.url = "http://127.0.0.1:1/tavro-app.zip"; }),
       download_failed("update server unreachable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer server(c.options);
    c.setup(*this, server);
    const auto result = run(program.string(), {"update"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(snapshot(root_ / "opt"), before);
    // The helper is this script, so its absence shows that none was prepared. The unpack folder
    // must not be left behind either.
    EXPECT_FALSE(fs::exists(staged() / "apply.sh"));
    EXPECT_FALSE(fs::exists(staged() / "tavro-app.zip.unpack"));
    // An archive refused while unpacking had already passed its digest check, so its presence is
    // left open. After every other failure it must be gone.
    if (c.err != unpack_refused) {
      EXPECT_FALSE(fs::exists(staged() / "tavro-app.zip"));
    }
    fs::remove_all(root_ / "user/.tavro");
  }

  {
    SCOPED_TRACE("redirect to another origin");
    ReleaseServer elsewhere;
    // The other server offers the very same good archive. The origin is therefore the sole reason
    // to refuse, and the empty request list shows that the redirect was not followed.
    elsewhere.put("tavro-app.zip", good_zip);
    ReleaseServer server(ServerOptions{.redirect = "tavro-app.zip=" + elsewhere.base() + "/tavro-app.zip"});
    publish(server, {zip_asset(server, good_zip)});
    const auto result = run(program.string(), {"update"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, download_failed("update server unreachable"));
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(snapshot(root_ / "opt"), before);
  }
  {
    SCOPED_TRACE("staging root that is a link");
    ReleaseServer server;
    publish(server, {zip_asset(server, good_zip)});
    fs::remove_all(root_ / "user/.tavro");
    fs::create_directories(root_ / "user/.tavro");
    fs::create_directories(root_ / "elsewhere");
    // With updates being a link, a download would be written to a folder of someone else's
    // choosing.
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "user/.tavro/updates");
    const auto result = run(program.string(), {"update"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, download_failed("couldn't save update"));
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
    // Pointer and manifest were read but the archive was not requested, so the folder is checked
    // before the download begins.
    EXPECT_EQ(server.requests().size(), 2u);
    fs::remove_all(root_ / "user/.tavro");
  }
  {
    SCOPED_TRACE("http base");
    ReleaseServer plain(ServerOptions{.tls = false});
    plain.put("releases/latest.txt", kNext);
    // Set by hand, because this server needs no manifest. The client must reject the address
    // itself, so not even the pointer is requested.
    env_["TAVRO_UPDATE_URL"] = plain.base();
    const auto result = run(program.string(), {"update"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, kUnreachable);
    EXPECT_TRUE(plain.requests().empty());
  }
  EXPECT_EQ(snapshot(root_ / "opt"), before);
}

// Replaces mv by a script that fails at one chosen move. The update command still succeeds,
// because the moves happen later in the helper. What counts is that the old program runs again
// afterwards.
TEST_F(UpdateE2e, ASwapFailingHalfWayLeavesTheOldProgramRunning) {
  struct Case {
    const char* name;
    std::string failing_when;  // a shell test on the arguments of `mv`
  };
  // The patterns pick a move by its arguments: a source ending in ".update" is the new bundle
  // going into place, and a target ending in ".old" is the old one going aside. The mark tells the
  // test that the failure really happened.
  const Case cases[] = {
      {"the final move fails", R"(case "$1" in *.update) touch "$FAILED_MARK"; exit 1;; esac)"},
      {"moving the old bundle aside fails", R"(case "$2" in *.old) touch "$FAILED_MARK"; exit 1;; esac)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program = install();
    const fs::path shims = root_ / "shims";
    // Moves that do not match go on to the real mv. It is named by its full path, since a plain
    // "mv" would find this script again.
    upt::write_text(shims / "mv", "#!/bin/sh\n" + c.failing_when + "\nexec /bin/mv \"$@\"\n");
    fs::permissions(shims / "mv", fs::perms(0755));
    const fs::path mark = root_ / "mv-failed";
    // The script's folder comes first in the search path. The helper inherits this environment
    // from the update command.
    env_["PATH"] = shims.string() + ":/usr/bin:/bin";
    env_["FAILED_MARK"] = mark.string();
    ReleaseServer server;
    publish(server, {zip_asset(server, bundle_zip("tavro.app"))});

    ASSERT_EQ(run(program.string(), {"update"}).status, 0);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting for the mark is needed because the command returns before the helper has tried its
    // moves.
    while (!fs::exists(mark) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(mark));
    // The rollback follows the failed move; give the script time to end.
    while (!fs::exists(program) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto version = run(program.string(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "tavro 0.1.0-preview.16\n");
    fs::remove_all(root_ / "opt");
    fs::remove_all(root_ / "user/.tavro");
    // A mark left from this round would end the wait of the next one before its helper had done
    // anything.
    fs::remove(mark);
  }
}

TEST_F(UpdateE2e, WithoutHomeTheStagingRootIsTheUsersOwnTemporaryFolder) {
  const fs::path program = install();
  // With no HOME in the environment, the program falls back to the temporary folder set on the
  // next line.
  env_.erase("HOME");
  env_["TMPDIR"] = (root_ / "tmp").string();
  // The name contains the effective user id, so users who share a temporary folder do not share a
  // staging folder. It is also predictable, which is why the first block puts a link there.
  const fs::path staging = root_ / "tmp" / ("tavro-updates-" + std::to_string(::geteuid()));
  fs::create_directories(root_ / "tmp");

  {
    SCOPED_TRACE("planted link");
    fs::create_directories(root_ / "planted");
    fs::create_directory_symlink(root_ / "planted", staging);
    ReleaseServer server;
    publish(server, {zip_asset(server, bundle_zip("tavro.app"))});
    const auto result = run(program.string(), {"update"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "tavro: the update download failed (couldn't save update). Nothing was changed.\n");
    EXPECT_TRUE(fs::is_empty(root_ / "planted"));
    // remove deletes the link and not its target, clearing the name for the second block.
    fs::remove(staging);
  }
  {
    SCOPED_TRACE("private folder");
    ReleaseServer server;
    publish(server, {zip_asset(server, bundle_zip("tavro.app"))});
    const auto result = run(program.string(), {"update"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::exists(staging / kNext / "tavro-app.zip"));
    // Exactly owner_all, so group and others have no access to an archive that is about to be
    // installed.
    EXPECT_EQ(fs::status(staging).permissions(), fs::perms::owner_all);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Shows that the helper works from this folder as well, and lets it replace the program before
    // the test folder is removed.
    while (upt::read_text(program) != printing("new") && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(upt::read_text(program), printing("new"));
  }
}

TEST_F(UpdateE2e, OnATerminalAFailedDownloadStillEndsTheProgressLine) {
  const fs::path program = install();
  ReleaseServer server;
  PublishedAsset asset = zip_asset(server, bundle_zip("tavro.app"));
  // Changed after the archive was put on the server, so the download runs to its end and fails in
  // the digest check.
  asset.sha256 = std::string(64, '0');
  publish(server, {asset});
  const auto result = on_terminal(program.string() + " update");
  // Both streams share the terminal, so their positions in one text can be compared: the progress
  // line has to end before the error starts.
  const std::size_t finished = result.out.find("Downloaded.");
  const std::size_t failed = result.out.find("tavro: the update download failed");
  // Both must be found before they are compared, because npos is the largest value and would
  // distort the comparison.
  ASSERT_NE(finished, std::string::npos) << result.out;
  ASSERT_NE(failed, std::string::npos) << result.out;
  EXPECT_LT(finished, failed);
  EXPECT_NE(result.out.find("Downloading update"), std::string::npos) << result.out;
}

TEST_F(UpdateE2e, CheckOutcomesOutsideABundle) {
  struct Case {
    const char* name;
    std::string pointer;
    std::string manifest_version;
    int status;
    std::string out;
    std::string err;
    // Shows how far the check went: 1 stops after the pointer, 2 has read the manifest too. No
    // case goes on to a third request for the archive.
    std::size_t requests;
  };
  // A manifest that names another version than the pointer is treated as no update, not as an
  // error. An empty or malformed pointer is an error, and the manifest is then not requested.
  const Case cases[] = {
      {"newer release, standalone install", kNext, kNext, 0,
       "Update available: 0.1.0-preview.17 (you have 0.1.0-preview.16).\n"
       "\n"
       "This looks like a standalone CLI install, so `tavro update` can't\n"
       "upgrade it in place. Install TA.VRO (which bundles the CLI) to get\n"
       "automatic updates, or reinstall the CLI to pick up 0.1.0-preview.17.\n",
       "", 2},
      {"same version", "0.1.0-preview.16", kNext, 0, "tavro is up to date (0.1.0-preview.16).\n", "", 1},
      {"manifest names another version", kNext, "0.1.0-preview.18", 0,
       "tavro is up to date (0.1.0-preview.16).\n", "", 2},
      {"empty pointer", "\n", kNext, 1, "", kUnreachable, 1},
      {"pointer not a version", "latest", kNext, 1, "", kUnreachable, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseServer server;
    server.put("releases/latest.txt", c.pointer);
    server.put(std::string("releases/") + kNext + "/manifest.json",
               upt::manifest_json(c.manifest_version, {zip_asset(server, bundle_zip("tavro.app"))}));
    env_["TAVRO_UPDATE_URL"] = server.base();
    // Started from the build folder and not from a bundle, so there is nothing it could replace,
    // and a newer release leads to advice alone.
    const auto result = run(kTavro, {"update"});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(server.requests().size(), c.requests);
    // Holds for every case: without a download, no staging folder is created.
    EXPECT_FALSE(fs::exists(root_ / "user/.tavro/updates"));
  }
}

// Needs no fixture, because check_due decides from its two arguments alone and the test passes its
// own `now`.
TEST(UpdateNoticeSchedule, ADayAfterTheLastCheckTheServerIsAskedAgain) {
  const std::int64_t now = 1'800'000'000;
  struct Case {
    const char* name;
    std::optional<std::string> last;
    bool due;
  };
  // The day is 86400 seconds and its last second counts: 86399 is not due, 86400 is. A time in the
  // future has a negative age and is not due. The far negative value is the smallest 64-bit
  // integer, where computing now - last directly would overflow. Text that is not entirely an
  // integer, or does not fit one, counts as never checked.
  const Case cases[] = {
      {"never checked", std::nullopt, true},
      {"86399 s ago", std::to_string(now - 86399), false},
      {"86400 s ago", std::to_string(now - 86400), true},
      {"with a plus sign", "+" + std::to_string(now - 10), false},
      {"in the future", std::to_string(now + 5000), false},
      {"far negative", "-9223372036854775808", true},
      {"not an integer", "soon", true},
      {"trailing space", std::to_string(now) + " ", true},
      {"sign only", "-", true},
      {"too large", "99999999999999999999", true},
  };
  for (const Case& c : cases) EXPECT_EQ(update::check_due(c.last, now), c.due) << c.name;
}

TEST_F(UpdateE2e, NoticeOnATerminalAtMostOnceADay) {
  // Taken before any program starts, so a time written by a run must be at least this large.
  const std::int64_t now = std::time(nullptr);
  enum class Server { Newer, Same, Unreachable, Slow };
  struct Case {
    const char* name;
    std::optional<std::string> last_check;
    std::optional<std::string> known;
    Server server;
    std::string command;  // after the program's path
    std::size_t requests;
    std::optional<std::string> notice;  // the version the notice names
    std::optional<std::string> known_after;
    bool checked;  // update_last_check_at was rewritten
  };
  // A minute more than a day keeps the case clear of the boundary, which UpdateNoticeSchedule
  // tests exactly.
  const std::string a_day_ago = std::to_string(now - 86400 - 60);
  const std::string an_hour_ago = std::to_string(now - 3600);
  // A recent check answers from the stored version without a request. When a check is due, the
  // attempt is recorded even if the server is unreachable or too slow, so a failing server is not
  // asked again at every start, and the stored version stays as it was. With --json, with stderr
  // in a file, or for the update command itself, there is no notice and no recorded time. The two
  // requests of "update" are its own.
  const Case cases[] = {
      {"recent check: the remembered version only", an_hour_ago, kNext, Server::Newer, "status", 0, kNext, kNext, false},
      {"remembered older version", an_hour_ago, "0.0.1", Server::Newer, "status", 0, "0.0.1", "0.0.1", false},
      {"a day old: asks", a_day_ago, std::nullopt, Server::Newer, "status", 2, kNext, kNext, true},
      {"not an integer: asks", "soon", std::nullopt, Server::Newer, "status", 2, kNext, kNext, true},
      {"unreachable", std::nullopt, "0.1.0-preview.15", Server::Unreachable, "status", 0, std::nullopt, "0.1.0-preview.15",
       true},
      {"nothing newer", std::nullopt, std::nullopt, Server::Same, "status", 1, std::nullopt, "0.1.0-preview.16", true},
      {"slower than 2 s", std::nullopt, std::nullopt, Server::Slow, "status", 1, std::nullopt, std::nullopt, true},
      {"--json", std::nullopt, std::nullopt, Server::Newer, "--json status", 0, std::nullopt, std::nullopt, false},
      {"stderr to a file", std::nullopt, std::nullopt, Server::Newer, "status 2>" + (root_ / "err").string(), 0,
       std::nullopt, std::nullopt, false},
      {"update itself", std::nullopt, std::nullopt, Server::Newer, "update", 2, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three seconds exceed the two the notice waits, so the request is made but its answer comes
    // too late.
    ReleaseServer server(ServerOptions{.delay_seconds = c.server == Server::Slow ? 3.0 : 0.0});
    server.put("releases/latest.txt", c.server == Server::Same ? "0.1.0-preview.16" : kNext);
    server.put(std::string("releases/") + kNext + "/manifest.json", upt::manifest_json(kNext, {}));
    env_["TAVRO_UPDATE_URL"] = c.server == Server::Unreachable ? "https://127.0.0.1:1" : server.base();
    // All cases share one data folder, so the settings left by the one before must go before new
    // ones are inserted.
    sql("DELETE FROM app_settings WHERE key LIKE 'update_%'");
    if (c.last_check) {
      sql("INSERT INTO app_settings VALUES ('update_last_check_at', '" +  // tavro-sql: no parameters
          *c.last_check + "')");
    }
    if (c.known) {
      sql("INSERT INTO app_settings VALUES ('update_latest_known', '" +  // tavro-sql: no parameters
          *c.known + "')");
    }

    const auto started = std::chrono::steady_clock::now();
    const auto result = on_terminal(kTavro + " " + c.command);
    // Bounds the whole command: a slow or absent server must not hold up ordinary work for long.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_EQ(result.status, 0) << result.out;
    const std::string notice_tail = " is available (you have 0.1.0-preview.16). Run `tavro update` to upgrade.";
    if (c.notice) {
      // The line break before the name shows that the notice starts on a line of its own after the
      // command's output.
      EXPECT_NE(result.out.find("\ntavro " + *c.notice + notice_tail), std::string::npos) << result.out;
    } else {
      // Searches for the part without a version, so a notice that names any version would be
      // caught.
      EXPECT_EQ(result.out.find(notice_tail), std::string::npos) << result.out;
    }
    EXPECT_EQ(server.requests().size(), c.requests);
    const std::string known = sql("SELECT value FROM app_settings WHERE key = 'update_latest_known'");
    EXPECT_EQ(known, c.known_after ? *c.known_after + "\n" : "");
    const std::string last = sql("SELECT value FROM app_settings WHERE key = 'update_last_check_at'");
    // When no check was due, the stored time must be exactly what it was, which includes having no
    // row at all.
    if (c.checked) {
      ASSERT_FALSE(last.empty());
      EXPECT_GE(std::stoll(last), now);
    } else {
      EXPECT_EQ(last, c.last_check ? *c.last_check + "\n" : "");
    }
  }
}

}  // namespace
}  // namespace tavro::cli
