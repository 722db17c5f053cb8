// Every row a materialisation writes, compared with a dump recorded from a
// known-good run: the batch writing may change, the stored rows may not.
#include <fstream>
#include <sstream>
#include <vector>

#include "commit_log_data.hpp"
#include "history_fixture.hpp"
#include "tavro/temporal/commit_log.hpp"
#include "tavro/temporal/materialize.hpp"
#include "tavro/temporal/signals.hpp"

namespace tavro::temporal::testing {
namespace {

using store::testing::exec;

constexpr std::int64_t kT0 = 1'700'000'000;

// Commits `count` changes picked by a fixed pseudo-random sequence from
// `seed`: edits, additions, deletions, moves, mode changes and links over Go
// packages, Python, Rust, TypeScript and plain files, under `prefix`.
// Commit i is dated `first` + i.
std::string history_script(int count, int seed, std::int64_t first, const std::string& prefix = "") {
  return "s=" + std::to_string(seed) + "; t=" + std::to_string(first) + "; pre=" + prefix + R"SH(
next() { s=$(( (s * 1103515245 + 12345) % 2147483648 )); r=$(( s / 65536 )); }
path_of() {
  case $(( $1 % 5 )) in
    0) echo "${pre}go/p$(( $1 % 3 ))/f$1.go" ;;
    1) echo "${pre}py/m$1.py" ;;
    2) echo "${pre}rs/src/m$1.rs" ;;
    3) echo "${pre}ts/c$1.tsx" ;;
    *) echo "${pre}doc/n$1.txt" ;;
  esac
}
for i in $(seq 1 )SH" + std::to_string(count) + R"SH(); do
  for k in 1 2; do
    next; n=$(( r % 30 )); p=$(path_of $n); next; v=$(( r % 4 ))
    case $(( r % 10 )) in
      0) if [ -f "$p" ] && [ ! -L "$p" ]; then git rm -q "$p"; fi ;;
      1) if [ -f "$p" ] && [ ! -L "$p" ]; then q="$(dirname "$p")/moved$n.${p##*.}"; [ -e "$q" ] || git mv "$p" "$q"; fi ;;
      2) if [ -f "$p" ] && [ ! -L "$p" ]; then chmod +x "$p"; fi ;;
      3) if [ -f "$p" ] && [ ! -L "$p" ]; then rm "$p"; ln -s "target$v" "$p"; fi ;;
      *) [ -L "$p" ] && rm "$p"; mkdir -p "$(dirname "$p")"; printf 'version %s of %s\n' "$v" "$p" > "$p" ;;
    esac
  done
  git add -A
  GIT_AUTHOR_DATE="@$(( t + i )) +0000" GIT_COMMITTER_DATE="@$(( t + i )) +0000" git commit -q --allow-empty -m "c$i"
done
)SH";
}

class MaterializeRowsTest : public HistoryTest {
 protected:
  // Every temporal row, ordered by all its columns; clock columns left out.
  static std::string dump(store::Store& store) {
    const char* selects[] = {
        "* EXCLUDE (created_at) FROM temporal_lineages",
        "* EXCLUDE (imported_at) FROM temporal_changes",
        "* FROM temporal_lineage_ticks",
        "* FROM temporal_file_changes",
        "* FROM temporal_file_state",
        "* FROM temporal_file_intervals",
        "* EXCLUDE (created_at) FROM temporal_parse_units",
        "* FROM temporal_parse_unit_files",
        "* FROM temporal_parse_unit_intervals",
        "* FROM temporal_symbol_intervals",
        "* EXCLUDE (updated_at) FROM temporal_materializations",
    };
    std::string out;
    for (const char* select : selects) {
      out += std::string("# ") + select + "\n";
      auto result = store.session().each_row(std::string("SELECT ") + select + " ORDER BY ALL", {},
                                             [&](const store::Cells& row) {
                                               for (std::size_t column = 0; column < row.size(); ++column) {
                                                 if (column != 0) out += '|';
                                                 out += row.is_null(column) ? "NULL" : row.text(column);
                                               }
                                               out += '\n';
                                               return true;
                                             });
      EXPECT_TRUE(result) << (result ? "" : result.error().display());
    }
    return out;
  }
};

TEST_F(MaterializeRowsTest, RowsMatchTheRecordedRun) {
  sh(history_script(45, 7, kT0));
  auto store = open_store();
  auto id = store.ensure_project("repo", repo_);
  ASSERT_TRUE(id);
  // Symbols seeded at the first run's HEAD; the second run closes those of
  // changed files and seeds again.
  const std::int64_t p = *id;
  const std::string files = sh("git ls-files -s | grep -v '^120000' | cut -f2");
  std::vector<std::string> paths;
  std::istringstream lines(files);
  for (std::string line; std::getline(lines, line);) paths.push_back(line);
  ASSERT_GE(paths.size(), 3u);
  exec(store, "INSERT INTO branches (id, project_id, name, indexed_at) VALUES (1, $1, 'main', 10)", {p});
  exec(store, "INSERT INTO symbols (id, project_id, package_id, object_path, name, body_hash) VALUES "
              "(11, $1, 1, 'p.F', 'F', 'h1'), (12, $1, 1, 'p.G', 'G', 'h2'), (13, $1, 1, 'p.H', 'H', 'h3')",
       {p});
  for (std::size_t i = 0; i < 3; ++i) {
    exec(store, "INSERT INTO branch_symbols (branch_id, project_id, symbol_id, rel_path) VALUES (1, $1, $2, $3)",
         {p, 11 + i, paths[i * (paths.size() - 1) / 2]});
  }
  const std::string threads = store::testing::scalar(store, "SELECT current_setting('threads')");
  // First run in small batches, so intervals open and close across batches.
  auto first = materialize_with_progress_cancel_options(store, *id, repo_, {std::nullopt, 4}, nullptr, nullptr);
  ASSERT_TRUE(first) << first.error().display();
  // The run gives the store its engine threads back.
  EXPECT_EQ(store::testing::scalar(store, "SELECT current_setting('threads')"), threads);

  // A side branch merged back, then a second run from the resume marker with
  // the default batch and symbols to seed at HEAD.
  sh("git checkout -q -b side");
  sh(history_script(6, 11, kT0 + 100, "side/"));
  sh("git checkout -q main");
  sh(history_script(5, 13, kT0 + 200));
  sh("GIT_AUTHOR_DATE='@" + std::to_string(kT0 + 300) + " +0000' GIT_COMMITTER_DATE='@" + std::to_string(kT0 + 300) +
     " +0000' git merge -q --no-ff -m merge side");
  sh(history_script(8, 17, kT0 + 400));
  auto second = materialize(store, *id, repo_);
  ASSERT_TRUE(second) << second.error().display();

  const std::string actual = dump(store);
  const std::filesystem::path golden =
      std::filesystem::path(TAVRO_SOURCE_DIR) / "components/temporal/tests/data/materialize_rows.txt";
  if (std::getenv("TAVRO_RECORD_ROWS") != nullptr) std::ofstream(golden, std::ios::binary) << actual;
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << golden;
  std::stringstream expected;
  expected << in.rdbuf();
  // Line by line, so a difference shows where it is.
  std::istringstream want(expected.str());
  std::istringstream got(actual);
  std::string want_line;
  std::string got_line;
  int line = 0;
  while (true) {
    const bool more_want = static_cast<bool>(std::getline(want, want_line));
    const bool more_got = static_cast<bool>(std::getline(got, got_line));
    ++line;
    if (!more_want && !more_got) break;
    ASSERT_EQ(more_got ? got_line : "<end>", more_want ? want_line : "<end>") << "line " << line;
  }
}

// The index run walks the commits once and hands the log to churn and to
// the materialisation; every row and churn figure must be what the separate
// walks give, merges included (a side branch whose commits interleave in time
// with the main branch's, so the list's previous commit is not always the
// first parent).
TEST_F(MaterializeRowsTest, TheSharedCommitLogGivesTheRowsAndChurnOfSeparateWalks) {
  const std::int64_t start = now() - 40 * 86'400;  // inside the churn window
  sh(history_script(20, 5, start));
  sh("git checkout -q -b side");
  sh(history_script(6, 11, start + 30, "side/"));
  sh("git checkout -q main");
  sh(history_script(6, 13, start + 33));
  sh("GIT_AUTHOR_DATE='@" + std::to_string(start + 100) + " +0000' GIT_COMMITTER_DATE='@" +
     std::to_string(start + 100) + " +0000' git merge -q --no-ff -m merge side");
  sh(history_script(5, 17, start + 200));
  const std::string files = sh("git ls-files | sort");

  auto run = [&](bool shared) {
    auto store = open_store();
    auto id = store.ensure_project("repo", repo_);
    EXPECT_TRUE(id);
    std::istringstream lines(files);
    for (std::string line; std::getline(lines, line);) {
      exec(store, "INSERT INTO files (project_id, path) VALUES ($1, $2)", {*id, line});
    }
    CommitLog log;
    if (shared) {
      auto read = CommitLog::read(repo_);
      EXPECT_TRUE(read) << read.error().display();
      if (read) log = std::move(*read);
      EXPECT_EQ(std::to_string(log.size()) + "\n", sh("git rev-list --count HEAD"));
    }
    auto signals = populate_git_signals(store, *id, repo_, log);
    EXPECT_TRUE(signals) << signals.error().display();
    auto computed = [&] {
      std::size_t count = 0;
      if (log.data) {
        for (const LoggedCommit& commit : log.data->newest_first) count += commit.first_parent ? 1 : 0;
      }
      return count;
    };
    const std::size_t from_churn = computed();
    MaterializeOptions options;
    options.batch_commits = 7;
    auto stats = materialize_with_progress_cancel_options(store, *id, repo_, options, nullptr, nullptr, log);
    EXPECT_TRUE(stats) << stats.error().display();
    if (shared) {
      // Churn computed every commit's changes; the materialisation took
      // those of the commits that follow their first parent.
      EXPECT_EQ(from_churn, log.size());
      EXPECT_LT(computed(), from_churn / 2);
    }
    std::string out = dump(store);
    out += "# churn\n";
    auto churn = store.session().each_row(
        "SELECT f.path, g.changes_90d, g.last_author, g.last_touched_at FROM git_signals g "
        "JOIN files f ON f.id = g.file_id ORDER BY ALL",
        {}, [&](const store::Cells& row) {
          for (std::size_t column = 0; column < row.size(); ++column) {
            out += row.is_null(column) ? "NULL" : row.text(column);
            out += '|';
          }
          out += '\n';
          return true;
        });
    EXPECT_TRUE(churn) << (churn ? "" : churn.error().display());
    return out;
  };
  const std::string separate = run(false);
  env_.set("TAVRO_HOME", (home_ / "shared").string());
  const std::string shared = run(true);
  EXPECT_NE(separate.find("|merge|"), std::string::npos);
  EXPECT_NE(separate.find("# churn"), std::string::npos);
  EXPECT_EQ(shared, separate);
}

// A lost resume marker makes the next run start again at ord 0 over rows
// that are all stored: every write meets a stored row and keeps it.
TEST_F(MaterializeRowsTest, ARerunOverStoredRowsKeepsThem) {
  sh(history_script(12, 5, kT0));
  auto store = open_store();
  auto id = store.ensure_project("repo", repo_);
  ASSERT_TRUE(id);
  auto first = materialize_with_progress_cancel_options(store, *id, repo_, {std::nullopt, 5}, nullptr, nullptr);
  ASSERT_TRUE(first) << first.error().display();
  const std::string before = dump(store);

  exec(store, "DELETE FROM temporal_materializations");
  auto again = materialize_with_progress_cancel_options(store, *id, repo_, {std::nullopt, 5}, nullptr, nullptr);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->commits_processed, 12u);
  const std::string after = dump(store);
  // Changes, ticks, origins, units and their files are as they were.
  auto section = [](const std::string& text, const std::string& table) {
    const std::size_t start = text.find(table);
    return text.substr(start, text.find("\n# ", start) - start);
  };
  for (const char* table : {"temporal_changes", "temporal_lineage_ticks", "temporal_file_state",
                            "temporal_parse_units", "temporal_parse_unit_files"}) {
    EXPECT_EQ(section(after, table), section(before, table)) << table;
  }
}

// Commits are read ahead of the writing: a commit that cannot be read still
// ends the run at that commit, after the batches before it.
TEST_F(MaterializeRowsTest, AnUnreadableCommitEndsTheRunThere) {
  sh(history_script(6, 3, kT0));
  const std::string broken = trimmed(sh("git rev-parse HEAD~2"));
  const std::string tree = trimmed(sh("git rev-parse HEAD~2^{tree}"));
  sh("rm -f .git/objects/" + tree.substr(0, 2) + "/" + tree.substr(2));
  auto store = open_store();
  auto id = store.ensure_project("repo", repo_);
  ASSERT_TRUE(id);
  auto run = materialize_with_progress_cancel_options(store, *id, repo_, {std::nullopt, 2}, nullptr, nullptr);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().display().rfind("git: tree of " + broken + ": ", 0), 0u) << run.error().display();
  EXPECT_EQ(store::testing::scalar(store, "SELECT last_ord FROM temporal_materializations"), "1");
  EXPECT_EQ(store::testing::scalar(store, "SELECT count(*) FROM temporal_lineage_ticks"), "2");
}

}  // namespace
}  // namespace tavro::temporal::testing
