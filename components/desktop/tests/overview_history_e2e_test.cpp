// The overview's commit history over a store filled by the real `tavro
// index` of a git repository whose commits change known numbers of lines.
#include <gtest/gtest.h>

#include <fstream>

#include "frame_helpers.hpp"
#include "tavro/testing/git.hpp"
#include "tavro/testing/process.hpp"
#include "tavro/testing/store.hpp"
#include "tavro/desktop/startup.hpp"

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;
using ::tavro::testing::git_command;
using ::tavro::testing::kTavro;
const auto& quoted = ::tavro::testing::shell_quoted;
const auto& run = ::tavro::testing::run_shell;

// A Go function whose body is `lines` statements, one per line.
std::string go_function(const std::string& name, int lines) {
  std::string text = "func " + name + "(x int) int {\n";
  for (int i = 0; i < lines; ++i) text += "\tx += " + std::to_string(i + 1) + "\n";
  return text + "\treturn x\n}\n";
}

class OverviewHistoryEndToEnd : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = home_.parent_path() / (home_.filename().string() + "-lines");
    fs::create_directories(repo_);
    const std::string git = git_command(repo_, {"t", "t@e"});
    ASSERT_EQ(run(git + "init -q -b main"), 0);
    auto commit = [&](const std::string& when, const std::string& subject) {
      ASSERT_EQ(run(git + "add -A"), 0);
      ASSERT_EQ(run("GIT_COMMITTER_DATE='" + when + "' GIT_AUTHOR_DATE='" + when + "' " + git + "commit -q -m '" +
                    subject + "'"),
                0);
    };
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    write("go.mod", "module example.com/lines\n\ngo 1.19\n");
    write("calc.go", "package calc\n\n" + go_function("Sum", 6) + "\n" + go_function("Twice", 2));
    write("logo.png", png);
    commit("2024-03-01T10:00:00Z", "first");
    // Four statements of Sum deleted; Grow's nine lines and a blank line added.
    write("calc.go", "package calc\n\n" + go_function("Sum", 2) + "\n" + go_function("Twice", 2) + "\n" +
                         go_function("Grow", 6));
    write("logo.png", png + "more");
    commit("2024-03-02T10:00:00Z", "grow the calculator");
    ASSERT_EQ(run(quoted(kTavro) + " index " + quoted(repo_)), 0);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(repo_, ec);
    StoreTest::TearDown();
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(repo_ / name, std::ios::binary) << text;
  }

  fs::path repo_;
};

TEST_F(OverviewHistoryEndToEnd, TheCommitListAndTheCaptionCountTheLinesACommitChanged) {
  {
    auto store = open_store();
    EXPECT_EQ(store::testing::scalar(
                  store, "SELECT string_agg(fc.path || ' +' || fc.additions || ' -' || fc.deletions, ', ' "
                         "ORDER BY fc.path) FROM temporal_file_changes fc JOIN temporal_changes c "
                         "ON c.id = fc.change_id WHERE c.subject = 'grow the calculator'"),
              "calc.go +10 -4, logo.png +0 -0");
  }
  // The last-opened marker and the exact file-status scan run on detached
  // threads that may still be reading the store when the test process exits;
  // this test needs neither.
  DataAccess data = DataAccess::from_store();
  data.touch_project = nullptr;
  data.file_statuses_for = nullptr;
  auto d = Dashboard::with_persisted_theme(std::move(data), TabBuilders::defaults());
  const auto tiles = std::get<StartRoute>(d->route).tiles;
  ASSERT_EQ(tiles.size(), 1u);
  d->open_project(tiles[0].entry);
  ASSERT_TRUE(d->loaded_project());
  const auto& commits = d->loaded_project()->overview.commits;
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1].files_changed, 2u);
  EXPECT_EQ(commits[1].lines_changed, 14u);
  // The caption describes the newest commit until another is picked.
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "grow the calculator \u00b7 2 touched \u00b7 14 changed"));
}

}  // namespace
}  // namespace tavro::desktop
