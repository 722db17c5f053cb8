// The project views over a store filled by the real `tavro index` of a git
// repository the test makes.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <fstream>
#include <thread>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "store_test_env.hpp"
#include "tavro/desktop/startup.hpp"

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;

const fs::path kTavro = fs::path(TAVRO_BINARY_DIR) / "programs/tavro/tavro";
const fs::path kSql = fs::path(TAVRO_BINARY_DIR) / "tools/tavro-sql/tavro-sql";

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class ViewsEndToEnd : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    repo_ = home_.parent_path() / (home_.filename().string() + "-shop");
    fs::create_directories(repo_);
    auto write = [&](const char* name, const std::string& text) {
      std::ofstream(repo_ / name, std::ios::binary) << text;
    };
    write("go.mod", "module example.com/shop\n\ngo 1.19\n");
    // Line ends of two bytes and invalid bytes before a function: its stored
    // offset must still find its line.
    write("crlf.go", "package main\r\n\r\n// one\r\n// two\r\nfunc AfterCrlf() int {\r\n\treturn helper()\r\n}\r\n");
    write("bytes.go", "package main\n\n// \xff\xfe\xfd odd bytes\n// \xc3\x28 more\n\nfunc AfterBytes() int {\n\treturn 2\n}\n");
    write("main.go", "package main\n\nfunc helper() int { return 1 }\n\nfunc main() {\n\tAfterCrlf()\n\tAfterBytes()\n}\n");
    const std::string git = "git -C " + quoted(repo_) + " -c user.name=t -c user.email=t@e -c commit.gpgsign=false ";
    ASSERT_EQ(run(git + "init -q -b main"), 0);
    ASSERT_EQ(run(git + "add -A"), 0);
    ASSERT_EQ(run("GIT_COMMITTER_DATE='2024-01-02T03:04:05Z' GIT_AUTHOR_DATE='2024-01-02T03:04:05Z' " + git +
                  "commit -q -m first"),
              0);
    ASSERT_EQ(run(quoted(kTavro) + " index " + quoted(repo_)), 0);
    git_ = git;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(repo_, ec);
    StoreTest::TearDown();
  }

  std::shared_ptr<Dashboard> open() {
    auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
    const auto tiles = std::get<StartRoute>(d->route).tiles;
    EXPECT_EQ(tiles.size(), 1u);
    if (tiles.empty()) return d;
    d->open_project(tiles[0].entry);
    return d;
  }

  // The top line of the code view after the outline row `name` is chosen.
  static float top_line_for(Dashboard& d, const std::string& file, const std::string& name) {
    d.set_file_scope_with_symbol_loading(file, std::nullopt, 0, true);
    const FileScope* scope = d.file_scope();
    if (!scope) return -1;
    for (const auto& row : scope->outline)
      if (row.display_name == name) {
        d.outline_select_with_symbol_loading(row.object_path, false);
        return -d.file_scope()->code.scroll->y / 20.0f;
      }
    ADD_FAILURE() << name << " is not in the outline of " << file;
    return -1;
  }

  fs::path repo_;
  std::string git_;
};

TEST_F(ViewsEndToEnd, CodeTabReadsTheIndexAndScrollsToTrueLines) {
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  EXPECT_EQ(top_line_for(*d, "crlf.go", "AfterCrlf"), 4.0f);
  const CodeTabState& code = d->file_scope()->code;
  EXPECT_FALSE(code.error.has_value()) << *code.error;
  ASSERT_TRUE(code.source);
  EXPECT_EQ(code.line_scores->size(), code.source->lines.size());
  EXPECT_EQ(code.preview->kind, code_tab::FileKind::Text);
  // A file the indexer left out (its bytes are not UTF-8) still opens.
  d->set_file_scope_with_symbol_loading("bytes.go", std::nullopt, 0, true);
  EXPECT_EQ(d->file_scope()->code.preview->kind, code_tab::FileKind::Text);
  EXPECT_FALSE(d->file_scope()->code.source);

  d->set_file_scope_with_symbol_loading("main.go", std::nullopt, 0, true);
  auto drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "main"));  // the branch in the sidebar header
  EXPECT_TRUE(testing::click(d, "code-axis-coupling"));
  EXPECT_EQ(d->file_scope()->code.axis, 3);
  EXPECT_FALSE(d->file_scope()->code.error.has_value()) << d->file_scope()->code.error.value_or("");
}

TEST_F(ViewsEndToEnd, AHeldStoreShowsTheIndexMessageAndLogsEachFailure) {
  init_logging();  // each test runs in a process of its own under CTest
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  // Another process keeps the store open meanwhile.
  // The hold fails at once if it meets the store open in this process (the
  // project's background work opens it too), so it is started again until
  // it prints its row: from then on it has the store.
  const fs::path printed = home_ / "hold.out";
  const std::string hold = quoted(kSql) + " --hold 6 'SELECT 1' >" + quoted(printed) + " 2>/dev/null &";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool held = false;
  while (!held && std::chrono::steady_clock::now() < until) {
    fs::remove(printed);
    ASSERT_EQ(std::system(hold.c_str()), 0);
    const auto attempt = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::error_code ec;
    while (!(held = fs::file_size(printed, ec) > 0 && !ec) && std::chrono::steady_clock::now() < attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(held);
  ASSERT_FALSE(d->data.check_store());
  d->set_file_scope_with_symbol_loading("main.go", std::nullopt, 0, true);
  ASSERT_TRUE(d->file_scope());
  EXPECT_EQ(d->file_scope()->code.error, std::optional<std::string>("Couldn't load file index data."));
  EXPECT_EQ(d->file_scope()->code.preview->kind, code_tab::FileKind::Text);  // the disk still shows
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "Couldn't load file index data."));
  drain_log();
  std::string log;
  for (const auto& e : fs::directory_iterator(home_ / "logs")) {
    std::ifstream in(e.path());
    log.append(std::istreambuf_iterator<char>(in), {});
  }
  // One warning per failed query: source, calls and author (no scores asked).
  for (const char* action : {"load file source", "load outbound calls", "load file author"}) {
    const auto at = log.find(std::string("action=\"") + action + "\"");
    ASSERT_NE(at, std::string::npos) << action << "\n" << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("path=\"main.go\""), std::string::npos) << line;
    EXPECT_NE(line.find("project_id="), std::string::npos) << line;
    EXPECT_NE(line.find("error=\"store: "), std::string::npos) << line;
    EXPECT_EQ(line.find("DuckDB"), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("action=\"load line scores\""), std::string::npos);
  // The hold ends before the store's folder is removed.
  const auto free = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!d->data.check_store() && std::chrono::steady_clock::now() < free)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

TEST_F(ViewsEndToEnd, TheBranchFollowsCheckouts) {
  auto cache = std::make_shared<BranchCache>();
  const std::string root = repo_.string();
  EXPECT_EQ(detect_branch_for(cache, root, {}), std::optional<std::string>("main"));
  auto wait_for = [&](const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::optional<std::string> got;
    while (std::chrono::steady_clock::now() < end) {
      got = detect_branch_for(cache, root, {});
      if (got == want) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  };
  ASSERT_EQ(run(git_ + "checkout -q -b x"), 0);
  EXPECT_EQ(wait_for("x"), std::optional<std::string>("x"));
  ASSERT_EQ(run(git_ + "checkout -q --detach"), 0);
  EXPECT_EQ(wait_for("HEAD"), std::optional<std::string>("HEAD"));
  EXPECT_EQ(detect_branch_for(cache, home_.string(), {}), std::nullopt);  // not a work tree
}


// Scores and a 40-commit history seeded into the real index reach the
// overview's table, its dimension views and the inspector.
TEST_F(ViewsEndToEnd, TheOverviewShowsSeededScoresAndHistory) {
  auto sql = [&](const std::string& statement) {
    const std::string command = quoted(kSql) + " \"" + statement + "\"";
    ASSERT_EQ(run(command), 0) << statement;
  };
  sql("UPDATE scores SET combined_score = CASE s.name WHEN 'helper' THEN 0.9 WHEN 'AfterCrlf' THEN 0.6 ELSE 0.3 END, "
      "complexity_rank = 0.5, coupling_rank = 0.4, churn_rank = 0.2, ambiguity_score = 0.7 FROM symbols s "
      "WHERE s.id = scores.symbol_id");
  sql("DELETE FROM temporal_symbol_intervals");
  sql("DELETE FROM temporal_lineage_ticks");
  sql("INSERT INTO temporal_lineages(id, project_id, name) SELECT 777, id, 'main' FROM projects "
      "WHERE NOT EXISTS (SELECT 1 FROM temporal_lineages WHERE name = 'main')");
  sql("INSERT INTO temporal_changes(id, project_id, source, git_sha, actor_name, committed_at, subject) "
      "SELECT 900000 + i, p.id, 'git', 'seeded' || i, CASE i % 3 WHEN 0 THEN 'ann' WHEN 1 THEN '' ELSE 'bo' END, "
      "1700000000 + i * 86400, 'seeded change ' || i FROM projects p, range(40) r(i)");
  sql("INSERT INTO temporal_lineage_ticks(project_id, lineage_id, ord, change_id) "
      "SELECT l.project_id, l.id, i, 900000 + i FROM temporal_lineages l, range(40) r(i) WHERE l.name = 'main'");
  sql("INSERT INTO temporal_symbol_intervals(project_id, lineage_id, symbol_origin_id, valid_from_ord, valid_to_ord, "
      "symbol_id, file_origin_id, qname, cyclomatic, fan_in, churn, side_effect_score, ambiguity_score) "
      "SELECT l.project_id, l.id, s.id, k * 10, CASE WHEN k = 3 THEN NULL ELSE (k + 1) * 10 END, s.id, 1, "
      "s.object_path, 1 + k, k, k, 0.1 * k, 0.2 FROM temporal_lineages l, symbols s, range(4) r(k) "
      "WHERE l.name = 'main' AND s.kind = 'function'");
  auto d = open();
  ASSERT_TRUE(d->loaded_project());
  const app::OverviewData& data = d->loaded_project()->overview;
  ASSERT_EQ(data.commits.size(), 40u);
  auto drawn = testing::draw(d);
  const ui::Node* rows = drawn.frame.find("quality-function-rows");
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->children.empty());
  EXPECT_EQ(rows->children.front()->id, "quality-row-" + data.functions->front().qualified_name);
  EXPECT_TRUE(testing::shows(drawn.frame, "helper"));
  EXPECT_TRUE(testing::shows(drawn.frame, "90"));  // helper's Combined chip
  // Each history of four levels draws a sparkline in its score cell.
  std::size_t canvases = 0;
  std::function<void(const ui::Node&)> count = [&](const ui::Node& n) {
    if (n.kind == ui::Kind::Canvas) ++canvases;
    for (const auto& c : n.children) count(*c);
  };
  count(*rows->children.front());
  EXPECT_GE(canvases, 1u);

  d->overview()->view = 1;
  drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "newest \u00b7 40 commits"));
  EXPECT_TRUE(testing::shows(drawn.frame, "Latest commit: seeded change 39"));
  const ui::Node* axis = drawn.frame.find("dimension-commit-axis");
  ASSERT_TRUE(axis);
  EXPECT_TRUE(drawn.frame.move(axis->rect.x, axis->rect.y + 8, false));
  EXPECT_EQ(d->overview()->selected_commit, std::optional<std::size_t>(0));
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "Showing: seeded change 0"));

  const std::string helper = data.series[0].leaders.front().qualified_name;
  d->overview()->view = 0;
  EXPECT_TRUE(testing::click(d, "leader-combined-" + helper));
  ASSERT_TRUE(d->file_scope());
  EXPECT_EQ(d->file_scope()->path, "main.go");
  drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "QUALITY"));
  EXPECT_TRUE(testing::shows(drawn.frame, "Complexity"));
}

}  // namespace
}  // namespace tavro::desktop
