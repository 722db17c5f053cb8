/*
 * Tests the project registry, a JSON file named projects.json in the directory that TAVRO_HOME
 * points to. The fixture points that variable at a temporary directory before each test, because
 * the registry functions take no path. Tests either record entries and compare the exact bytes and
 * reloaded values, or plant raw text with write_file and check how loading and the next record
 * treat it. The remaining ones cover path comparison, leftovers of dead writers, a missing home
 * and several processes recording at once.
 */
#include "tavro/app/registry.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavro/testing/scoped_env.hpp"
#include "tavro/testing/temp_dir.hpp"

namespace fs = std::filesystem;
using tavro::app::ProjectEntry;

namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("registry");
    home_ = dir_->path();
    // Has to happen before the first registry call: without TAVRO_HOME the lookup can fall back to
    // HOME, and a test would then touch the user's own registry.
    env_.set("TAVRO_HOME", home_.string());
  }
  void TearDown() override { dir_.reset(); }
  fs::path file() const { return home_ / "projects.json"; }
  // Returns the raw bytes, or an empty string when the file does not exist; the concurrent test
  // relies on the latter.
  std::string read_file() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Overwrites the file directly and bypasses the registry's own writer, so that damaged content
  // can be planted.
  void write_file(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }

  std::optional<tavro::testing::TempDir> dir_;
  tavro::testing::ScopedEnv env_;
  fs::path home_;
};

TEST_F(RegistryTest, RecordWritesTheDocumentLayout) {
  ASSERT_TRUE(tavro::app::record_project({"beta", "/w/beta", 2, 0}));
  ASSERT_TRUE(tavro::app::record_project({"alpha", "/w/alpha", 0, 0}));
  ASSERT_TRUE(tavro::app::record_project({"Zeta", "/w/zeta", 5, 1700000000}));
  // The most recently opened project comes first, and those never opened follow by name: alpha
  // before beta although beta was recorded first. An id of 0 is left out entirely, while a
  // last_opened_at of 0 is written as null. The text ends without a newline.
  EXPECT_EQ(read_file(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"projects\": [\n"
            "    {\n"
            "      \"id\": 5,\n"
            "      \"name\": \"Zeta\",\n"
            "      \"root_path\": \"/w/zeta\",\n"
            "      \"last_opened_at\": 1700000000\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"alpha\",\n"
            "      \"root_path\": \"/w/alpha\",\n"
            "      \"last_opened_at\": null\n"
            "    },\n"
            "    {\n"
            "      \"id\": 2,\n"
            "      \"name\": \"beta\",\n"
            "      \"root_path\": \"/w/beta\",\n"
            "      \"last_opened_at\": null\n"
            "    }\n"
            "  ]\n"
            "}");
}

TEST_F(RegistryTest, AWriteRemovesTheTemporaryFilesOfKilledWriters) {
  // Produces a process id that is known to be dead: the child exits at once and is reaped before
  // its id is used. _exit keeps the child from running the test program's exit handlers.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The parent of the test process serves as a writer that is still running.
  const std::string live = std::to_string(::getppid());
  const fs::path stale = home_ / ("projects.json.tmp." + std::to_string(gone));
  // These must survive: a file of a live process, one whose suffix is not a process id, and one
  // that belongs to another base name.
  const fs::path kept[] = {home_ / ("projects.json.tmp." + live), home_ / "projects.json.tmp.x1",
                           home_ / "other.json.tmp.1"};
  std::ofstream(stale) << "{";
  for (const fs::path& path : kept) std::ofstream(path) << "{";
  ASSERT_TRUE(tavro::app::record_project({"alpha", "/w/alpha", 0, 0}));
  EXPECT_FALSE(fs::exists(stale));
  for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(tavro::app::load_project_registry().size(), 1U);
}

TEST_F(RegistryTest, EmptyRegistryKeepsBracketsOnTheKeyLine) {
  ASSERT_TRUE(tavro::app::write_project_registry({}));
  EXPECT_EQ(read_file(), "{\n  \"version\": 1,\n  \"projects\": []\n}");
}

TEST_F(RegistryTest, UpsertMatchesRootsAsPathsAndKeepsStoredValues) {
  ASSERT_TRUE(tavro::app::record_project({"app", "/w/app", 7, 1600000000}));
  // Same folder spelled differently; id 0 and last_opened_at 0 keep the stored ones.
  ASSERT_TRUE(tavro::app::record_project({"renamed", "/w//./app/", 0, 0}));
  auto entries = tavro::app::load_project_registry();
  ASSERT_EQ(entries.size(), 1u);
  // The new name replaces the old one, but the first spelling of the root path stays, along with
  // the stored id and time.
  EXPECT_EQ(entries[0].name, "renamed");
  EXPECT_EQ(entries[0].root_path, "/w/app");
  EXPECT_EQ(entries[0].id, 7);
  EXPECT_EQ(entries[0].last_opened_at, 1600000000);

  // Negative values are stored as 0, that is, as unknown. The entry lands at index 1 despite its
  // name because the other project has an opening time.
  ASSERT_TRUE(tavro::app::record_project({"neg", "/w/neg", -4, -9}));
  entries = tavro::app::load_project_registry();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].root_path, "/w/neg");
  EXPECT_EQ(entries[1].id, 0);
  EXPECT_EQ(entries[1].last_opened_at, 0);
}

TEST(RegistryPaths, SameRootRules) {
  using tavro::app::same_root;
  // The comparison works on the text of the paths. Doubled and trailing slashes and inner "."
  // parts don't matter, but case does, ".." is not resolved, and a leading "./" in a relative path
  // makes a difference.
  EXPECT_TRUE(same_root("/w/app", "/w/app/"));
  EXPECT_TRUE(same_root("/w/app", "/w//./app"));
  EXPECT_FALSE(same_root("/w/app", "/w/App"));
  EXPECT_FALSE(same_root("/w/x/../app", "/w/app"));
  EXPECT_FALSE(same_root("w/app", "/w/app"));
  EXPECT_FALSE(same_root("./app", "app"));
}

TEST_F(RegistryTest, UnreadableFilesReadAsEmpty) {
  // Each text breaks one rule: wrong or missing version, missing projects, a repeated key, a
  // wrongly typed id, an id one above the largest signed 64-bit value, a missing name, invalid
  // UTF-8, or text after the document. One bad entry makes the whole file unreadable; the good
  // parts are not salvaged.
  const std::vector<std::string> unreadable = {
      "",
      "not json",
      "{\"version\": 2, \"projects\": [{\"name\": \"a\", \"root_path\": \"/a\"}]}",
      "{\"projects\": []}",
      "{\"version\": 1}",
      "{\"version\": 1, \"version\": 1, \"projects\": []}",
      "{\"version\": 1, \"projects\": [{\"name\": \"a\", \"name\": \"b\", \"root_path\": \"/a\"}]}",
      "{\"version\": 1, \"projects\": [{\"name\": \"a\", \"root_path\": \"/a\", \"id\": \"3\"}]}",
      "{\"version\": 1, \"projects\": [{\"name\": \"a\", \"root_path\": \"/a\", \"id\": 1.5}]}",
      "{\"version\": 1, \"projects\": [{\"name\": \"a\", \"root_path\": \"/a\", \"id\": 9223372036854775808}]}",
      "{\"version\": 1, \"projects\": [{\"root_path\": \"/a\"}]}",
      "{\"version\": 1, \"projects\": [{\"name\": \"a\", \"root_path\": \"/\xff\"}]}",
      "{\"version\": 1, \"projects\": []} x",
  };
  for (const auto& text : unreadable) {
    write_file(text);
    EXPECT_TRUE(tavro::app::load_project_registry().empty()) << text;
  }
  // A missing file gives the same empty result as an unreadable one.
  fs::remove(file());
  EXPECT_TRUE(tavro::app::load_project_registry().empty());
}

// A file that could not be read is replaced only after a private copy of it
// was kept beside it; an empty one holds nothing to keep.
TEST_F(RegistryTest, UnreadableFileIsKeptBeforeItIsReplaced) {
  const std::vector<std::string> damaged = {
      "{\"version\": 1, \"projects\": [{\"name\": \"a\", \"root_path\": \"/a\"}",
      "[{\"name\": \"a\", \"root_path\": \"/a\"}]",
  };
  for (const auto& text : damaged) {
    // Clears the copy kept in the previous round, since the check below expects exactly one.
    for (const auto& entry : fs::directory_iterator(home_)) fs::remove(entry.path());
    write_file(text);
    ASSERT_TRUE(tavro::app::record_project(ProjectEntry{"b", "/b", 2, 0})) << text;
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(home_)) {
      if (entry.path().filename().string().starts_with("projects.json.bad-")) kept.push_back(entry.path());
    }
    ASSERT_EQ(kept.size(), 1U) << text;
    std::ifstream in(kept[0], std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The copy must hold the damaged text byte for byte, since the registry itself now contains
    // only the new entry.
    EXPECT_EQ(bytes.str(), text);
    // Readable and writable by the owner alone, whatever the process umask would have allowed.
    EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto entries = tavro::app::load_project_registry();
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].root_path, fs::path("/b"));
  }

  for (const auto& entry : fs::directory_iterator(home_)) fs::remove(entry.path());
  write_file("");
  ASSERT_TRUE(tavro::app::record_project(ProjectEntry{"b", "/b", 2, 0}));
  for (const auto& entry : fs::directory_iterator(home_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("projects.json.bad-")) << entry.path();
  }
}

TEST_F(RegistryTest, LenientReadingSkipsUnknownKeysAndEmptyRoots) {
  // Unknown keys are skipped at both levels, a null id counts as absent, and trailing white space
  // is accepted. The entry with an empty root is dropped without making the file unreadable.
  write_file(
      "{\"extra\": {\"a\": [1]}, \"version\": 1, \"projects\": ["
      "{\"name\": \"b\", \"root_path\": \"/b\", \"last_opened_at\": 3, \"color\": \"red\"},"
      "{\"name\": \"gone\", \"root_path\": \"\"},"
      "{\"name\": \"a\", \"root_path\": \"/a\", \"id\": null, \"last_opened_at\": 3}]}  \n");
  const auto entries = tavro::app::load_project_registry();
  ASSERT_EQ(entries.size(), 2u);
  // Both entries have the time 3, so the name decides, and loading sorts even though the file
  // lists b first.
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[1].name, "b");
  EXPECT_EQ(entries[1].last_opened_at, 3);

  // A corrupt registry is replaced, not merged, by the next record.
  write_file("{\"version\": 1, \"proj");
  ASSERT_TRUE(tavro::app::record_project({"c", "/c", 1, 0}));
  EXPECT_EQ(tavro::app::load_project_registry().size(), 1u);
}

TEST_F(RegistryTest, MissingHomeIsReported) {
  unsetenv("TAVRO_HOME");
  const char* home = getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once the variable is removed.
  const std::string saved = home ? home : "";
  unsetenv("HOME");
  const auto result = tavro::app::record_project({"a", "/a", 1, 0});
  // Restored before the assertion, because a failing ASSERT returns from the test and would leave
  // HOME unset for the tests after it.
  if (home) setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "project registry: neither TAVRO_HOME nor HOME is set");
}

TEST_F(RegistryTest, ConcurrentRecordersKeepTheFileParsableAndComplete) {
  constexpr int kProcesses = 4;
  constexpr int kEach = 25;
  std::vector<pid_t> children;
  // The names and roots are unique per process and round, so none of the 4 * 25 records may merge
  // with another. Each record reads, changes and replaces the whole file, so without mutual
  // exclusion one process would drop entries of another.
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, because assertion results recorded in a forked
    // process do not reach the parent. It must leave with _exit so that it does not carry on with
    // the remaining tests.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "p" + std::to_string(p) + "-" + std::to_string(i);
        if (!tavro::app::record_project({name, "/w/" + name, i + 1, 0})) ++failures;
      }
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Meanwhile every read sees a whole document.
  for (int i = 0; i < 200; ++i) {
    const std::string text = read_file();
    // Empty text is allowed because the first reads can come before any child has created the
    // file.
    if (!text.empty()) {
      EXPECT_TRUE(tavro::app::parse_registry(text).has_value()) << text;
    }
  }
  // The children must be finished before the entries are counted; until then the total is still
  // growing.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(tavro::app::load_project_registry().size(), static_cast<std::size_t>(kProcesses * kEach));
}

}  // namespace
