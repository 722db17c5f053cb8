// Runs the real `tavro` program's history commands, and the history part of
// its index run, on fixture repositories made with git.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "index_fixture.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli {
namespace {

namespace fs = std::filesystem;
using testing::write_file;
using testing::read_file;
using testing::kTavro;
using testing::ProcessLaunch;
using testing::ProcessResult;
using testing::StdoutMode;

// Commit dates are set as a number of days before now where a test needs them inside the 90-day
// window that sync reports.
constexpr std::int64_t kDay = 86'400;

// Log files carry the UTC date in their names, so local time would point to the wrong file near
// midnight. tm_year counts from 1900 and tm_mon from 0, hence the two additions.
std::string utc_date_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char date[40];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  return date;
}

// Git ends its output with a newline, which must go before a commit id is compared or pasted into
// another command. Leading spaces stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Each test gets its own temporary root, with the store's home inside it. commit() and sh() build
// a repository, tavro() runs the program on it, and sql() reads what was stored. tavro() finds the
// store through env_["TAVRO_HOME"] but sql() through home_, so a test that wants a fresh store
// must change both together, or it would query one store while filling another.
class E2eHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    root_dir_.emplace("history");
    root_ = root_dir_->path();
    home_ = root_ / "home";
    // The same environment serves git and tavro. The author name set here is the one that the log
    // output below expects.
    env_ = testing::git_env(testing::program_env(root_, std::string(63, '0') + "7"), {"Ada", "ada@example.com"});
  }
  void TearDown() override { root_dir_.reset(); }

  ProcessResult tavro(std::vector<std::string> args, const fs::path& cwd,
                      std::map<std::string, std::string> extra_env = {}) {
    // Extra variables go into a copy, so an override lasts for one run and env_ stays as it was
    // for the next.
    auto env = env_;
    for (auto& [k, v] : extra_env) env[k] = v;
    return testing::run_process(ProcessLaunch{kTavro, std::move(args), env, cwd, StdoutMode::Pipe, {}, ""});
  }

  // Runs a bash script in `dir`; fails the test when it fails.
  std::string sh(const fs::path& dir, const std::string& script) {
    // The folder is made first because it becomes the script's working directory; tests can
    // therefore name a repository that does not exist yet.
    fs::create_directories(dir);
    const auto result = testing::run_process(
        ProcessLaunch{"/bin/bash", {"-c", "set -e; " + script}, env_, dir, StdoutMode::Pipe, {}, ""});
    EXPECT_EQ(result.status, 0) << script << "\n" << result.err;
    // Output comes back even after a failure, since the check above is not fatal; callers then
    // work on with whatever was printed.
    return result.out;
  }

  // Commits everything at unix time `when`.
  void commit(const fs::path& repo, std::int64_t when, const std::string& message = "change") {
    // The @ form is git's raw date, seconds since 1970 plus a zone, so 1700000000 becomes
    // '@1700000000 +0000'. Setting both author and committer dates fixes the commit order that the
    // tests count on.
    const std::string date = "'@" + std::to_string(when) + " +0000'";
    // Empty commits are allowed, so a tick can be made without a change. The message sits inside
    // single quotes in the script and must not contain one itself.
    sh(repo, "git add -A && GIT_AUTHOR_DATE=" + date + " GIT_COMMITTER_DATE=" + date +
                 " git commit -q --allow-empty -m '" + message + "'");
  }

  std::string sql(const std::string& query, const store::Params& params = {}) {
    // The store is opened for each query and closed on return, so it is not held while a later
    // tavro run uses it. The key comes from env_, the same one the program is given.
    auto store = testing::open_store_in(home_, env_["TAVRO_DB_KEY"]);
    if (!store) {
      ADD_FAILURE() << store.error().display();
      return {};
    }
    // Returns the first column of the first row as text. "<no row>", "NULL" and an empty string
    // stay distinct, so a failed comparison tells no result from a null one. Returning false from
    // the callback stops after that first row. Inserts also go through here, and their return
    // value is ignored.
    std::string value = "<no row>";
    auto result = store->session().each_row(query, params, [&](const store::Cells& row) {
      value = row.is_null(0) ? "NULL" : row.text(0);
      return false;
    });
    if (!result) {
      ADD_FAILURE() << result.error().display();
      return {};
    }
    return value;
  }

  static std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

  // Optional, so that SetUp can build the folder with its name and TearDown can release it at a
  // fixed point.
  std::optional<testing::TempDir> root_dir_;
  fs::path root_;
  fs::path home_;
  std::map<std::string, std::string> env_;
};

TEST_F(E2eHistory, CommandsAnswerInTextAndJson) {
  const fs::path repo = root_ / "repo";
  // Commits lie ten days back, well within the 90-day window, and a minute apart so that their
  // order is certain.
  const std::int64_t t = now() - 10 * kDay;
  write_file(repo / "go.mod", "module example.com/demo\n\ngo 1.21\n");
  write_file(repo / "main.go", "package main\n\nfunc Helper(x int) int {\n\treturn x\n}\n");
  sh(repo, "git init -q -b main .");
  commit(repo, t, "first");
  write_file(repo / "main.go", "package main\n\nfunc Helper(x int) int {\n\tif x > 1 {\n\t\treturn 2\n\t}\n\treturn x\n}\n");
  commit(repo, t + 60, "second\tline with a tab");
  write_file(repo / "notes.txt", "n\n");
  commit(repo, t + 120, "third");
  const std::string head = trimmed(sh(repo, "git rev-parse HEAD"));
  const std::string first = trimmed(sh(repo, "git rev-parse HEAD~2"));
  const std::string second = trimmed(sh(repo, "git rev-parse HEAD~1"));
  // Indexing comes first because the symbol and as-of commands read what it stores. It also builds
  // the history, which is why the materialize case below finds nothing left to do.
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;  // exact, or the start of stderr when status is 1
  };
  // Sync scans all three commits yet signals one file. The log lists newest first with
  // 12-character ids, keeps the tab in the subject, and skips the third commit, which touched just
  // notes.txt. In the last case "--" ends the options, so --git-dir reaches git as a name to
  // resolve and is refused like any unknown ref.
  const Case cases[] = {
      {"sync", {"history", "sync"}, 0, "history sync: 3 commit(s) scanned, 1 file(s) signaled (window=90d)\n"},
      {"materialize after the index run",
       {"history", "materialize"},
       0,
       "history materialize: 0 commit(s) processed, 0 file(s) changed\n  file intervals:   opened=0 closed=0\n"
       "  symbol intervals: opened=0 closed=0\n"},
      {"log of an untouched path", {"history", "log", "nope.go"}, 0,
       "history log: nope.go\n  (no commits touched this path)\n"},
      {"log",
       {"history", "log", "main.go"},
       0,
       "history log: main.go\n  " + second.substr(0, 12) + "  Ada \u2014 second\tline with a tab\n  " +
           first.substr(0, 12) + "  Ada \u2014 first\n"},
      {"symbol without history", {"history", "symbol", "main.Gone"}, 0,
       "history symbol: main.Gone\n  (no temporal intervals found \u2014 run `tavro history materialize`?)\n"},
      {"unknown ref", {"history", "as-of", "nope", "--qname", "Helper"}, 1,
       "tavro: git rev-parse nope failed: fatal: Needed a single revision\n"},
      {"option-like ref", {"history", "as-of", "--qname", "Helper", "--", "--git-dir"}, 1,
       "tavro: git rev-parse --git-dir failed: fatal: Needed a single revision\n"},
  };
  for (const Case& c : cases) {
    const auto result = tavro(c.args, repo);
    EXPECT_EQ(result.status, c.status) << c.name << "\n" << result.err;
    // A failing command is judged by stderr and a successful one by stdout; the block below adds
    // that a failure prints nothing on stdout.
    EXPECT_EQ(c.status == 0 ? result.out : result.err, c.out) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(result.out, "") << c.name;
    }
  }

  // The symbol's interval opened at HEAD (ord 2) with the current metrics.
  const auto symbol = tavro({"history", "symbol", "Helper"}, repo);
  ASSERT_EQ(symbol.status, 0) << symbol.err;
  // The inner find locates the first newline and the outer one the second, so the substring is
  // exactly the title and the column heading.
  EXPECT_EQ(symbol.out.substr(0, symbol.out.find('\n', symbol.out.find('\n') + 1) + 1),
            "history symbol: example.com/demo.Helper\n  commit        ord         complexity  cognitive     size    loc  "
            "side_effects\n");
  // One if in Helper gives complexity 2 (1 plus the branch) and cognitive 1. The third commit did
  // not touch main.go, yet HEAD's tick is the one shown.
  EXPECT_NE(symbol.out.find("  " + head.substr(0, 12) + "  2                    2          1"), std::string::npos)
      << symbol.out;
  const auto as_of = tavro({"history", "as-of", "HEAD", "--qname", "example.com/demo.Helper"}, repo);
  ASSERT_EQ(as_of.status, 0) << as_of.err;
  // HEAD is printed as the full commit id it resolves to, so the answer stays meaningful after the
  // branch moves.
  EXPECT_EQ(as_of.out.substr(0, as_of.out.find('\n')), "history as-of: example.com/demo.Helper @ " + head);
  EXPECT_NE(as_of.out.find("\n  complexity   2\n  cognitive    1\n  size         "), std::string::npos) << as_of.out;
  EXPECT_NE(as_of.out.find("\n  side_effects       0.000\n  body hash    "), std::string::npos) << as_of.out;

  // JSON payloads: keys in order, and null without a snapshot.
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> out;
    for (const auto& item : object.items()) out.push_back(item.key());
    return out;
  };
  // ordered_json preserves the written order, so the lists from keys() check the sequence of keys
  // and not just their presence.
  const auto sync_json = nlohmann::ordered_json::parse(tavro({"--json", "history", "sync"}, repo).out);
  EXPECT_EQ(sync_json["command"], "history sync");
  EXPECT_EQ(keys(sync_json["data"]), (std::vector<std::string>{"commits_scanned", "files_with_signal", "window_days"}));
  const auto mat_json =
      nlohmann::ordered_json::parse(tavro({"history", "materialize", "--format", "json"}, repo).out);
  EXPECT_EQ(keys(mat_json["data"]),
            (std::vector<std::string>{"commits_processed", "files_changed", "file_intervals_opened",
                                      "file_intervals_closed", "symbol_intervals_opened", "symbol_intervals_closed"}));
  const auto log_json = nlohmann::ordered_json::parse(tavro({"--json", "history", "log", "main.go"}, repo).out);
  // Fatal, because the next lines index into the array and an empty one has no element 0.
  ASSERT_EQ(log_json["data"]["commits"].size(), 2u);
  EXPECT_EQ(keys(log_json["data"]["commits"][0]),
            (std::vector<std::string>{"sha", "author", "committed_at", "subject"}));
  // The time is a number in Unix seconds. Entry 0 is the newest commit on main.go, made at t + 60.
  EXPECT_EQ(log_json["data"]["commits"][0]["committed_at"], t + 60);
  const auto symbol_json =
      nlohmann::ordered_json::parse(tavro({"--json", "history", "symbol", "Helper"}, repo).out);
  EXPECT_EQ(symbol_json["data"]["qname"], "example.com/demo.Helper");
  EXPECT_EQ(keys(symbol_json["data"]["history"][0]),
            (std::vector<std::string>{"commit_sha", "commit_ord", "cyclomatic", "cognitive", "halstead_volume",
                                      "loc_physical", "side_effect_score", "body_hash"}));
  // Historical quality scored the first commit's version too.
  const auto first_json =
      nlohmann::ordered_json::parse(tavro({"--json", "history", "as-of", "HEAD~2", "--qname", "Helper"}, repo).out);
  EXPECT_EQ(first_json["data"]["sha"], first);
  // At HEAD~2 Helper had no if yet, so its complexity is 1, not the current 2.
  EXPECT_EQ(first_json["data"]["cyclomatic"], 1);
  const auto as_of_json =
      nlohmann::ordered_json::parse(tavro({"--json", "history", "as-of", "HEAD", "--qname", "Helper"}, repo).out);
  EXPECT_EQ(as_of_json["data"]["sha"], head);
  EXPECT_EQ(keys(as_of_json["data"]), (std::vector<std::string>{"sha", "qname", "cyclomatic", "cognitive",
                                                                "halstead_volume", "loc_physical",
                                                                "side_effect_score", "body_hash"}));
}

TEST_F(E2eHistory, SymbolHistoryShowsTheNewest200Intervals) {
  const fs::path repo = root_ / "repo";
  write_file(repo / "main.go", "package main\n\nfunc Helper() {}\n");
  sh(repo, "git init -q -b main .");
  commit(repo, 1'700'000'000);
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  // The historical row has replaced the one seeded at HEAD.
  ASSERT_EQ(sql("SELECT count(*) FROM temporal_symbol_intervals"), "1");
  // range(1, 250) yields 1 to 249, and each number copies the single tick once. Padding to 40
  // characters with "a" makes a distinct commit id of full length, such as 39 letters and then 7.
  sql("INSERT INTO temporal_lineage_ticks SELECT project_id, lineage_id, i, 1000 + i, lpad(i::TEXT, 40, 'a') "
      "FROM temporal_lineage_ticks, range(1, 250) r(i)");
  // Each copy opens at its own tick and has its own origin, but keeps the symbol id and name, so
  // they all belong to Helper. The count check above matters here: with two seed rows, every tick
  // would be copied twice.
  sql("INSERT INTO temporal_symbol_intervals (project_id, lineage_id, symbol_origin_id, valid_from_ord, "
      "valid_to_ord, symbol_id, file_origin_id, qname) SELECT project_id, lineage_id, 1000 + i, i, NULL, symbol_id, "
      "file_origin_id, qname FROM temporal_symbol_intervals, range(1, 250) r(i)");
  const auto json = nlohmann::ordered_json::parse(tavro({"--json", "history", "symbol", "Helper"}, repo).out);
  const auto& history = json["data"]["history"];
  ASSERT_EQ(history.size(), 200u);
  // Ticks 0 to 249 make 250 intervals. Newest first, the 200 kept run from 249 down to 50, and the
  // oldest 50 are dropped.
  EXPECT_EQ(history[0]["commit_ord"], 249);
  EXPECT_EQ(history[199]["commit_ord"], 50);
}

TEST_F(E2eHistory, OutsideGitTheIndexDefersHistoryAndTheCommandsSaySo) {
  const fs::path plain = root_ / "plain";
  write_file(plain / "main.go", "package main\n\nfunc main() {}\n");
  const auto index = tavro({"index", ".", "--verbose"}, plain);
  ASSERT_EQ(index.status, 0) << index.err;
  // The two streams are joined because the test asks whether the reasons were reported, not on
  // which stream.
  const std::string all = index.out + index.err;
  EXPECT_NE(all.find("open " + plain.string() + ": not a git repository"), std::string::npos) << all;
  EXPECT_NE(all.find("historical quality skipped until detailed git history is materialized"), std::string::npos);

  const auto sync = tavro({"history", "sync"}, plain);
  EXPECT_EQ(sync.status, 1);
  EXPECT_EQ(sync.out, "");
  // Indexing treats missing git history as something to skip, while a command whose whole purpose
  // is history must fail with the reason.
  EXPECT_EQ(sync.err, "tavro: git history unavailable: open " + plain.string() + ": not a git repository\n");
  const std::string log = read_file(home_ / "logs" / ("tavro-cli.log." + utc_date_now()));
  // The failure also has to reach the log in the home folder, with the name of the command that
  // failed.
  EXPECT_NE(log.find("tavro_cli::query: history query failed command=\"history sync\""), std::string::npos) << log;

  const auto git_log = tavro({"history", "log", "main.go"}, plain);
  EXPECT_EQ(git_log.status, 1);
  EXPECT_EQ(git_log.out, "");
  // rfind with position 0 is a starts-with test. Git's own wording after this point can differ
  // between git releases, so it is left open.
  EXPECT_EQ(git_log.err.rfind("tavro: git log failed: fatal: not a git repository", 0), 0u) << git_log.err;
}

TEST_F(E2eHistory, EmptyRepositoryIndexesAndMaterializeSaysWhy) {
  const fs::path repo = root_ / "repo";
  write_file(repo / "main.go", "package main\n\nfunc main() {}\n");
  // After init without a commit, HEAD names a branch that does not exist yet. This differs from
  // having no repository at all: sync can answer with zeros, but materialize needs a commit to
  // resolve.
  sh(repo, "git init -q -b main .");
  const auto index = tavro({"index", ".", "--verbose"}, repo);
  ASSERT_EQ(index.status, 0) << index.err;
  EXPECT_NE((index.out + index.err).find("historical quality skipped until detailed git history is materialized"),
            std::string::npos);
  const auto sync = tavro({"history", "sync"}, repo);
  EXPECT_EQ(sync.out, "history sync: 0 commit(s) scanned, 0 file(s) signaled (window=90d)\n");
  const auto materialize = tavro({"history", "materialize"}, repo);
  EXPECT_EQ(materialize.status, 1);
  EXPECT_EQ(materialize.err.rfind("tavro: git history unavailable: resolve HEAD: ", 0), 0u) << materialize.err;
}

TEST_F(E2eHistory, InlineCommitLimitBoundsTheIndexRun) {
  const fs::path repo = root_ / "repo";
  // Twenty commits one second apart rewrite f0.go, f1.go and f2.go in turn, so the tree holds
  // three files at every commit from the third on.
  sh(repo, "git init -q -b main . && for i in $(seq 1 20); do echo $i > f$((i % 3)).go; git add -A; "
           "GIT_AUTHOR_DATE=\"@$((1700000000 + i)) +0000\" GIT_COMMITTER_DATE=\"@$((1700000000 + i)) +0000\" "
           "git commit -qm c$i; done");
  struct Case {
    const char* limit;
    std::string ticks;
    std::string first_tick_files;
  };
  // Limit 5 keeps five ticks, numbered from 0, and the oldest of them lists all 3 files of its
  // tree as changes because it has no earlier tick to compare with. Limit 0 runs on the same
  // store, so NULL there also shows that the five earlier ticks are gone.
  for (const Case& c : {Case{"5", "0,1,2,3,4", "3"}, Case{"0", "NULL", "0"}}) {
    sh(repo, "echo x >> f0.go && git commit -qam bump");  // a changed workspace indexes again
    const auto index = tavro({"index", "."}, repo, {{"TAVRO_INLINE_HISTORY_COMMITS", c.limit}});
    ASSERT_EQ(index.status, 0) << index.err;
    EXPECT_EQ(sql("SELECT string_agg(ord::TEXT, ',' ORDER BY ord) FROM temporal_lineage_ticks"), c.ticks) << c.limit;
    EXPECT_EQ(sql("SELECT count(*) FROM temporal_file_changes fc JOIN temporal_lineage_ticks t "
                  "ON t.change_id = fc.change_id WHERE t.ord = 0"),
              c.first_tick_files)
        << c.limit;
  }
}

TEST_F(E2eHistory, UnusualRepositoriesMaterialize) {
  // Shallow clone of a 12-commit history.
  const fs::path origin = root_ / "origin";
  sh(origin, "git init -q -b main . && for i in $(seq 1 12); do echo $i > f$((i % 4)).go; git add -A; "
             "GIT_AUTHOR_DATE=\"@$((1700000000 + i)) +0000\" GIT_COMMITTER_DATE=\"@$((1700000000 + i)) +0000\" "
             "git commit -qm c$i; done");
  const fs::path shallow = root_ / "shallow";
  sh(root_, "git clone -q --depth 5 file://" + origin.string() + " shallow");
  ASSERT_EQ(tavro({"index", "."}, shallow).status, 0);
  EXPECT_EQ(tavro({"history", "sync"}, shallow).status, 0);
  const auto shallow_materialize = tavro({"history", "materialize"}, shallow);
  EXPECT_EQ(shallow_materialize.status, 0) << shallow_materialize.err;
  // Expecting git's own count ties the ticks to the commits that the clone really has, not to the
  // origin's 12.
  EXPECT_EQ(sql("SELECT count(*) FROM temporal_lineage_ticks"), trimmed(sh(shallow, "git rev-list --count HEAD")));
  // The oldest commit in the clone has no parent there, so its 4 files all count as added,
  // although in the origin that commit changed one of them.
  EXPECT_EQ(sql("SELECT count(*) FROM temporal_file_changes fc JOIN temporal_lineage_ticks t "
                "ON t.change_id = fc.change_id WHERE t.ord = 0 AND fc.status = 'A'"),
            "4");

  // A submodule, a tracked symbolic link and a path with a byte that is not UTF-8.
  const fs::path odd = root_ / "odd";
  write_file(odd / "main.go", "package main\n\nfunc main() {}\n");
  // The $'...' quoting that yields the raw byte 0xff is a bash feature, which is why the helper
  // runs bash. Current git refuses file transport for submodules by default, hence the protocol
  // setting.
  sh(odd, "git init -q -b main . && ln -s main.go link.go && printf 'x\\n' > $'bad\\xff.go' && "
          "git -c protocol.file.allow=always submodule add -q " + origin.string() + " sub");
  commit(odd, 1'700'000'100);
  const auto odd_index = tavro({"index", "."}, odd);
  ASSERT_EQ(odd_index.status, 0) << odd_index.err;
  EXPECT_EQ(tavro({"history", "sync"}, odd).status, 0);
  EXPECT_EQ(tavro({"history", "materialize"}, odd).status, 0);
  // The store already holds the shallow clone, so the highest lineage id selects this repository.
  // The symbolic link and the submodule entry leave no state row, .gitmodules does as an ordinary
  // file, and the bad byte is stored as U+FFFD.
  EXPECT_EQ(sql("SELECT string_agg(path, ',' ORDER BY path) FROM temporal_file_state WHERE lineage_id = "
                "(SELECT max(lineage_id) FROM temporal_file_state)"),
            ".gitmodules,bad\uFFFD.go,main.go");

  // An amended commit whose old self is pruned: materialisation starts over.
  sh(odd, "GIT_COMMITTER_DATE='@1700000200 +0000' git commit -q --amend -m amended && "
          "git reflog expire --expire=now --all && git gc -q --prune=now");
  // Expiring the reflog before gc was necessary, since a reflog entry keeps the old commit alive.
  // The amended history is a single commit, so starting over processes 1.
  const auto again = tavro({"history", "materialize"}, odd);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.rfind("history materialize: 1 commit(s) processed", 0), 0u) << again.out;
}

TEST_F(E2eHistory, RepositorySettingsNeverStartPrograms) {
  const fs::path repo = root_ / "repo";
  const fs::path marker = root_ / "marker";
  const fs::path script = root_ / "hook.sh";
  // The script records its own name and arguments, then copies stdin to stdout, so that it works
  // as a content filter without altering files. If the marker file appears, its text tells which
  // setting started it.
  write_file(script, "#!/bin/sh\necho \"$0 $*\" >> " + marker.string() + "\ncat\n");
  // The script must be executable; otherwise git could not start it and the test would pass
  // without proving anything.
  fs::permissions(script, fs::perms::owner_all);
  write_file(repo / "main.go", "package main\n\nfunc Helper() {}\n");
  // The filter.mark and diff.mark settings below take effect just through these attributes, which
  // tie .go files to that name.
  write_file(repo / ".gitattributes", "*.go filter=mark diff=mark\n");
  sh(repo, "git init -q -b main . && git add -A && git commit -qm first");
  // A signed-looking commit, so that showing signatures would run gpg.
  const std::string tree = trimmed(sh(repo, "git rev-parse HEAD^{tree}"));
  const std::string parent = trimmed(sh(repo, "git rev-parse HEAD"));
  // The commit object is written by hand because git commit would need a working key to sign. The
  // header's presence is enough to make git call gpg.program when asked to show signatures.
  // Continuation lines of the header start with a space, as the object format demands.
  const std::string signed_commit = trimmed(sh(
      repo, "printf 'tree " + tree + "\\nparent " + parent +
                "\\nauthor Ada <ada@example.com> 1700000000 +0000\\ncommitter Ada <ada@example.com> 1700000000 "
                "+0000\\ngpgsig -----BEGIN PGP SIGNATURE-----\\n \\n iQEz\\n -----END PGP SIGNATURE-----\\n\\nsigned\\n' "
                "| git hash-object -t commit -w --stdin"));
  // Moving the branch directly leaves the working files alone; the new commit has the same tree as
  // its parent, so nothing shows as modified.
  sh(repo, "git update-ref refs/heads/main " + signed_commit);
  const std::string s = script.string();
  // The settings come last, after the fixture's own git work. Set any earlier, they could make
  // those git calls create the marker.
  sh(repo, "git config core.fsmonitor " + s + " && git config log.showSignature true && git config gpg.program " + s +
               " && git config core.pager " + s + " && git config filter.mark.clean " + s +
               " && git config filter.mark.smudge " + s + " && git config filter.mark.process " + s +
               " && git config diff.mark.textconv " + s + " && git config diff.external " + s);
  const std::vector<std::vector<std::string>> commands = {
      {"index", "."},
      {"history", "sync"},
      {"history", "materialize"},
      {"history", "log", "main.go"},
      {"history", "symbol", "Helper"},
      {"history", "as-of", "HEAD", "--qname", "Helper"}};
  for (const auto& args : commands) {
    const auto result = tavro(args, repo);
    EXPECT_EQ(result.status, 0) << args[0] << " " << args.back() << "\n" << result.err;
  }
  // Checked once after the whole list, so a single program start by one of the six commands fails
  // the test and prints what was run.
  EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
}

TEST_F(E2eHistory, RepositoryHooksNeverRunForAnyCommand) {
  // The hook sits both where git looks by default and where core.hooksPath
  // points; git rewrites .git/index (and so runs post-index-change) whenever a
  // status finds stale stat data, which a `touch` gives.
  const fs::path repo = root_ / "repo";
  const fs::path marker = root_ / "marker";
  // Each hook appends its own path, so a failure shows both which hook ran and from which of the
  // two folders.
  const std::string hook = "#!/bin/sh\necho \"$0\" >> " + marker.string() + "\n";
  write_file(repo / "main.go", "package main\n\nfunc Helper() {}\n");
  sh(repo, "git init -q -b main . && git add -A && git commit -qm first");
  // Git uses one hooks folder at a time, and core.hooksPath replaces the default. Filling both
  // catches a run that ignores that setting as well as one that follows it.
  for (const fs::path& folder : {repo / ".git" / "hooks", root_ / "hooks"}) {
    for (const char* name : {"post-index-change", "post-checkout", "reference-transaction", "pre-auto-gc"}) {
      write_file(folder / name, hook);
      fs::permissions(folder / name, fs::perms::owner_all);
    }
  }
  sh(repo, "git config core.hooksPath " + (root_ / "hooks").string());
  const std::string diff =
      "diff --git a/main.go b/main.go\n--- a/main.go\n+++ b/main.go\n@@ -3 +3 @@\n-func Helper() {}\n"
      "+func Helper() { return }\n";
  const std::vector<std::vector<std::string>> commands = {
      {"index", "."},         {"status"},          {"history", "sync"},
      {"history", "materialize"}, {"history", "log", "main.go"}, {"history", "symbol", "Helper"},
      {"history", "as-of", "HEAD", "--qname", "Helper"}, {"diff", "review"}, {"index", "."}};
  // A new year for each command gives main.go a modification time that git has not recorded, even
  // if an earlier command refreshed the index.
  int year = 2001;
  for (const auto& args : commands) {
    // Stale stat data before every command, so that any status would refresh.
    sh(repo, "touch -t " + std::to_string(year++) + "01010000 main.go");
    const bool review = args[0] == "diff";
    // Started directly because the tavro() helper passes an empty stdin, while the diff command
    // needs the patch there.
    const auto result = testing::run_process(
        ProcessLaunch{kTavro, args, env_, repo, StdoutMode::Pipe, {}, review ? diff : std::string()});
    EXPECT_EQ(result.status, 0) << args[0] << " " << args.back() << "\n" << result.err;
  }
  EXPECT_FALSE(fs::exists(marker)) << read_file(marker);
  // The fixture itself is sound: plain git runs the hook.
  sh(repo, "touch -t 200501010000 main.go && git status --porcelain");
  // A positive control: if plain git did not run the hook here either, the absence of the marker
  // above would mean nothing.
  EXPECT_TRUE(fs::exists(marker));
}

// Peak resident memory of one run of the program, in KiB.
long peak_rss_kib(const std::vector<std::string>& args, const fs::path& cwd,
                  const std::map<std::string, std::string>& env, int& status) {
  // The pointer arrays built below point into these strings, so each string vector must be
  // complete first. Growing it afterwards could move the strings and leave argv or envp dangling.
  std::vector<std::string> env_texts;
  for (const auto& [k, v] : env) env_texts.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  // execve reads both arrays up to a null pointer.
  envp.push_back(nullptr);
  std::vector<std::string> arg_texts{kTavro};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : arg_texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The child is forked by hand because wait4 returns the resource usage of exactly this process.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Exit code 126 means that the folder could not be entered and 127 that the program could not
    // be started. _exit leaves without running the parent's exit handlers in the child.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::freopen("/dev/null", "w", stdout);
    ::freopen("/dev/null", "w", stderr);
    ::execve(kTavro.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int wstatus = 0;
  rusage usage{};
  // A signal may interrupt the wait, in which case it is simply repeated; any other error ends the
  // loop.
  while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  // Death by a signal is reported as -1, which no normal exit code can equal, so the caller's
  // check for 0 fails.
  status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // Linux gives ru_maxrss in KiB, the unit that the caller's limit uses.
  return usage.ru_maxrss;
}

TEST_F(E2eHistory, AHugeBlobAndManySmallFilesStayWithinMemory) {
  const fs::path repo = root_ / "repo";
  write_file(repo / "main.go", "package main\n\nfunc main() {}\n");
  // One commit: a 100 MB blob and 100,000 small files, streamed into git.
  sh(repo, "git init -q -b main . && git add main.go && git commit -qm first && "
           "{ echo 'commit refs/heads/main'; echo 'committer Ada <ada@example.com> 1700000100 +0000'; "
           "echo 'data 3'; echo big; echo 'from refs/heads/main^0'; "
           "echo 'M 644 inline huge.bin'; echo 'data 104857600'; head -c 104857600 /dev/zero; echo; "
           "for i in $(seq 1 100000); do printf 'M 644 inline d%d/f%d.txt\\ndata 2\\n%d\\n\\n' $((i % 100)) $i "
           "$((i % 10)); done; } | git fast-import --quiet && git reset -q --hard");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"index", "."},
                                                std::vector<std::string>{"history", "sync"},
                                                std::vector<std::string>{"history", "materialize"}}) {
    // The helper overwrites this; starting at -1 keeps a result that was never set from passing as
    // success.
    int status = -1;
    const long kib = peak_rss_kib(args, repo, env_, status);
    EXPECT_EQ(status, 0) << args[0] << " " << args.back();
    // 1024 * 1024 KiB is 1 GiB. The bound applies to each command separately, since each runs as
    // its own process.
    EXPECT_LT(kib, 1024L * 1024L) << args[0] << " " << args.back();
  }
  EXPECT_EQ(sql("SELECT count(*) FROM temporal_lineage_ticks"), "2");
  // The state at the end holds main.go, huge.bin and the 100,000 small files, so neither size nor
  // number causes a file to be left out.
  EXPECT_EQ(sql("SELECT count(*) FROM temporal_file_state"), "100002");
}


// Historical quality over one language's fixture: f added at tick 1, its body
// changed at 3, removed at 5, re-added at 7 as it was at 3, its file edited
// elsewhere at 9; ticks in between touch only an unrelated file.
struct QualityLanguage {
  // Also used to build folder names, so it has to work as part of a path.
  const char* name;
  // Path within the repository of the file that holds both other and f.
  const char* file;
  std::string setup_file;  // written at tick 0 when not empty
  std::string setup_text;
  std::string other;       // the file's other function
  std::string other_edit;  // the same, edited at tick 9
  std::string simple;      // f with cyclomatic 1
  std::string branchy;     // f with cyclomatic 3
};

// In each language f is called target_fn, so one query serves them all. The branchy form has two
// ifs, hence complexity 1 + 2 = 3. Both forms start with a newline because they are appended to
// the text of other. Go and Rust need a project file at tick 0; Python and TypeScript leave it
// empty.
std::vector<QualityLanguage> quality_languages() {
  return {
      {"go", "pkg/a.go", "go.mod", "module example.com/demo\n\ngo 1.21\n",
       "package pkg\n\nfunc other() int {\n\treturn 1\n}\n", "package pkg\n\nfunc other() int {\n\treturn 2\n}\n",
       "\nfunc target_fn(x int) int {\n\treturn x\n}\n",
       "\nfunc target_fn(x int) int {\n\tif x > 1 {\n\t\treturn 2\n\t}\n\tif x > 5 {\n\t\treturn 3\n\t}\n\treturn x\n}\n"},
      {"python", "mod.py", "", "", "def other():\n    return 1\n", "def other():\n    return 2\n",
       "\ndef target_fn(x):\n    return x\n",
       "\ndef target_fn(x):\n    if x > 1:\n        return 2\n    if x > 5:\n        return 3\n    return x\n"},
      {"rust", "src/lib.rs", "Cargo.toml", "[package]\nname = \"demo\"\nversion = \"0.1.0\"\nedition = \"2021\"\n",
       "pub fn other() -> i32 {\n    1\n}\n", "pub fn other() -> i32 {\n    2\n}\n",
       "\npub fn target_fn(x: i32) -> i32 {\n    x\n}\n",
       "\npub fn target_fn(x: i32) -> i32 {\n    if x > 1 {\n        return 2;\n    }\n    if x > 5 {\n        return 3;\n"
       "    }\n    x\n}\n"},
      {"typescript", "src/a.ts", "", "", "export function other(): number {\n  return 1;\n}\n",
       "export function other(): number {\n  return 2;\n}\n",
       "\nexport function target_fn(x: number): number {\n  return x;\n}\n",
       "\nexport function target_fn(x: number): number {\n  if (x > 1) {\n    return 2;\n  }\n  if (x > 5) {\n"
       "    return 3;\n  }\n  return x;\n}\n"},
  };
}

TEST_F(E2eHistory, HistoricalQualityIntervalBoundaries) {
  for (const QualityLanguage& lang : quality_languages()) {
    SCOPED_TRACE(lang.name);
    const fs::path repo = root_ / (std::string("quality-") + lang.name);
    const fs::path tmp = root_ / (std::string("tmp-") + lang.name);
    // A separate home for each language means that the queries below, which have no project
    // filter, see a single repository.
    home_ = root_ / (std::string("home-") + lang.name);
    env_["TAVRO_HOME"] = home_.string();
    // The program gets its own temporary folder, so anything still there after the run must have
    // been left by it.
    fs::create_directories(tmp);
    const std::int64_t t = now() - 30 * kDay;
    sh(repo, "git init -q -b main .");
    write_file(repo / "README.md", "0\n");
    if (!lang.setup_file.empty()) write_file(repo / lang.setup_file, lang.setup_text);
    commit(repo, t);
    // Entry 0 is tick 1. An empty text means that the file stays as it is and README.md changes
    // instead, which gives a tick without any effect on f.
    const std::string versions[] = {
        lang.other + lang.simple,   // 1
        "",                         // 2
        lang.other + lang.branchy,  // 3
        "",                         // 4
        lang.other,                 // 5
        "",                         // 6
        lang.other + lang.branchy,  // 7
        "",                         // 8
        lang.other_edit + lang.branchy,  // 9
    };
    for (int tick = 1; tick <= 9; ++tick) {
      if (versions[tick - 1].empty()) {
        write_file(repo / "README.md", std::to_string(tick) + "\n");
      } else {
        write_file(repo / lang.file, versions[tick - 1]);
      }
      commit(repo, t + tick * 60);
    }
    const auto index = tavro({"index", "."}, repo, {{"TMPDIR", tmp.string()}});
    ASSERT_EQ(index.status, 0) << index.err;
    // Index succeeds even when the historical step is skipped, so the exit status alone would not
    // show that the step ran.
    EXPECT_EQ(index.err.find("historical quality skipped"), std::string::npos) << index.err;
    EXPECT_TRUE(fs::is_empty(tmp)) << "a temporary folder was left behind";

    // An interval covers its first tick but not its last. Tick 3 closes 1-3 and opens 3-5, the
    // removal at 5 leaves a gap until 7, and the edit to other at 9 starts a new interval although
    // f itself is unchanged. Ticks 2, 4, 6 and 8 open nothing.
    EXPECT_EQ(sql("SELECT string_agg(valid_from_ord || '-' || COALESCE(CAST(valid_to_ord AS TEXT), 'open') || ':' || "
                  "cyclomatic, ' ' ORDER BY valid_from_ord) FROM temporal_symbol_intervals "
                  "WHERE qname LIKE '%target_fn' AND symbol_origin_id = symbol_id + 1000000000"),
              "1-3:1 3-5:3 7-9:3 9-open:3");
    // The version of tick 3 is one parse unit, scored at 3 and at 7.
    EXPECT_EQ(sql("SELECT count(*) FROM temporal_parse_units WHERE status <> 'done'"), "0");

    // Oldest first, so shas[n] is the commit of tick n and shas[0] is the setup commit.
    const std::vector<std::string> shas = [&] {
      std::vector<std::string> out;
      std::istringstream lines(sh(repo, "git rev-list --reverse HEAD"));
      for (std::string line; std::getline(lines, line);) out.push_back(line);
      return out;
    }();
    ASSERT_EQ(shas.size(), 10u);
    struct AsOf {
      int tick;
      int cyclomatic;  // 0: no snapshot
    };
    // Each tick asked for lies between two boundaries: 2 falls in 1-3 with complexity 1, 4 in 3-5
    // and 8 in 7-9 with 3, and 6 falls in the gap where f does not exist.
    for (const AsOf& c : {AsOf{2, 1}, AsOf{4, 3}, AsOf{6, 0}, AsOf{8, 3}}) {
      const auto as_of = tavro({"--json", "history", "as-of", shas[c.tick], "--qname", "target_fn"}, repo);
      ASSERT_EQ(as_of.status, 0) << as_of.err;
      const auto data = nlohmann::json::parse(as_of.out)["data"];
      if (c.cyclomatic == 0) {
        // A function absent at that commit is an answer, not an error: the exit status is 0 and
        // data is null.
        EXPECT_TRUE(data.is_null()) << "tick " << c.tick << ": " << as_of.out;
      } else {
        ASSERT_FALSE(data.is_null()) << "tick " << c.tick;
        EXPECT_EQ(data["cyclomatic"], c.cyclomatic) << "tick " << c.tick;
      }
    }
    const auto symbol = tavro({"--json", "history", "symbol", "target_fn"}, repo);
    ASSERT_EQ(symbol.status, 0) << symbol.err;
    std::vector<std::int64_t> ords;
    const auto history = nlohmann::json::parse(symbol.out);
    for (const auto& row : history["data"]["history"]) ords.push_back(row["commit_ord"]);
    // Newest first, one entry for each interval. The removal at 5 adds no entry of its own.
    EXPECT_EQ(ords, (std::vector<std::int64_t>{9, 7, 3, 1})) << symbol.out;

    // Another run, which rebuilds the history, stores the same intervals.
    const std::string dump =
        "SELECT string_agg(qname || ':' || valid_from_ord || '-' || COALESCE(CAST(valid_to_ord AS TEXT), 'open') || "
        "':' || cyclomatic || ':' || churn, ' ' ORDER BY qname, valid_from_ord, symbol_origin_id) "
        "FROM temporal_symbol_intervals";
    const std::string before = sql(dump);
    // The change makes the next index do its work again, but it is not committed, so the history
    // that gets rebuilt is the same ten commits.
    write_file(repo / "README.md", "again\n");
    ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
    EXPECT_EQ(sql(dump), before);
  }
}


TEST_F(E2eHistory, HistoricalQualityUnitStatusesAndCoupling) {
  const fs::path repo = root_ / "repo";
  const std::int64_t t = now() - 20 * kDay;
  sh(repo, "git init -q -b main .");
  // Rust files that are gone at HEAD: their units are skipped, not parsed.
  for (int i = 0; i < 5; ++i) write_file(repo / ("r" + std::to_string(i) + ".rs"), "fn r() {}\n");
  // Together with calls.py these make 20 Python files, each a unit of its own that still exists at
  // HEAD.
  for (int i = 0; i < 19; ++i) {
    write_file(repo / ("p" + std::to_string(i) + ".py"), "def p" + std::to_string(i) + "():\n    return 1\n");
  }
  write_file(repo / "calls.py",
             "def f():\n    return 1\n\n\ndef g():\n    f()\n    return f()\n\n\ndef h():\n    return f()\n");
  commit(repo, t);
  sh(repo, "git rm -q r*.rs");
  write_file(repo / "later.txt", "x\n");
  commit(repo, t + 60);
  const auto index = tavro({"index", "."}, repo);
  ASSERT_EQ(index.status, 0) << index.err;
  // The 20 Python files are done and the 5 deleted Rust files skipped, so no unit is left pending
  // or failed.
  EXPECT_EQ(sql("SELECT string_agg(status || '=' || n, ' ' ORDER BY status) FROM "
                "(SELECT status, count(*) AS n FROM temporal_parse_units GROUP BY status)"),
            "done=20 skipped=5");
  // Callers are found by the callee's name: f has two callers; g calls one name twice.
  EXPECT_EQ(sql("SELECT string_agg(regexp_extract(qname, '[a-z]+$') || '=' || CAST(fan_in AS INTEGER) || '/' || "
                "CAST(fan_out AS INTEGER), ' ' ORDER BY qname) FROM temporal_symbol_intervals "
                "WHERE symbol_origin_id = symbol_id + 1000000000 AND qname LIKE '%calls.%'"),
            "f=2/0 g=0/1 h=0/1");

  // Any number of workers stores the same rows.
  const std::string dump =
      "SELECT string_agg(qname || ':' || valid_from_ord || '-' || COALESCE(CAST(valid_to_ord AS TEXT), 'open') || "
      "':' || cyclomatic || ':' || fan_in || ':' || churn, ' ' ORDER BY qname, valid_from_ord, symbol_origin_id) "
      "FROM temporal_symbol_intervals";
  const std::string expected = sql(dump);
  // Each worker count starts from an empty store, so rows from an earlier run cannot stand in for
  // those being checked. The order of rows is fixed in the query and not left to the workers.
  for (const char* threads : {"1", "16"}) {
    home_ = root_ / (std::string("home-") + threads);
    env_["TAVRO_HOME"] = home_.string();
    ASSERT_EQ(tavro({"index", "."}, repo, {{"TAVRO_HISTORICAL_PARSE_THREADS", threads}}).status, 0);
    EXPECT_EQ(sql(dump), expected) << threads << " worker(s)";
  }
}

TEST_F(E2eHistory, HistoricalSymbolsMatchByPathThenByFileAndName) {
  // Two commits each; the historical intervals (the ones with metrics, not
  // those seeded at HEAD for every current symbol) as qname#origin@from-to,
  // origins numbered by their first tick, then by name.
  struct Case {
    // Doubles as the trace text, so a failure names the rule that broke.
    const char* name;
    std::map<std::string, std::string> first;
    std::map<std::string, std::string> second;  // an empty text deletes the file
    const char* expected;
  };
  const std::string go_mod = "module example.com/demo\n\ngo 1.21\n";
  // In the first case F keeps origin 1 in its new file, and G, though unchanged, gets a second
  // interval because its file was edited. In the last case keep exists under its new name alone,
  // so the commit before the rename yields no interval.
  const Case cases[] = {
      {"a Go function moved to another file of its package keeps its origin",
       {{"go.mod", go_mod},
        {"pkg/a.go", "package pkg\n\nfunc F() int {\n\treturn 1\n}\n\nfunc G() int {\n\treturn 2\n}\n"}},
       {{"pkg/a.go", "package pkg\n\nfunc G() int {\n\treturn 2\n}\n"},
        {"pkg/b.go", "package pkg\n\nfunc F() int {\n\treturn 1\n}\n"}},
       "example.com/demo/pkg.F#1@0-1 example.com/demo/pkg.F#1@1-open example.com/demo/pkg.G#2@0-1 "
       "example.com/demo/pkg.G#2@1-open"},
      // The helper moves into a class; two methods named run make that name
      // ambiguous in this file, so the old module-level run matches nothing.
      {"a Python helper moved into a class matches by file and name",
       {{"mod.py", "def helper():\n    return 1\n\n\ndef run():\n    return 2\n"}},
       {{"mod.py", "class C:\n    def helper(self):\n        return 1\n\n\nclass A:\n    def run(self):\n"
                   "        return 2\n\n\nclass B:\n    def run(self):\n        return 3\n"}},
       "mod.A.run#2@1-open mod.B.run#3@1-open mod.C.helper#1@0-1 mod.C.helper#1@1-open"},
      {"a renamed Python file starts a new history",
       {{"old.py", "def keep():\n    return 1\n"}},
       {{"old.py", ""}, {"new.py", "def keep():\n    return 1\n"}},
       "new.keep#1@1-open"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path repo = root_ / ("lineage-" + std::to_string(++n));
    // A new home for each case keeps the intervals of earlier repositories out of the query, which
    // reads the whole table.
    home_ = root_ / ("home-lineage-" + std::to_string(n));
    env_["TAVRO_HOME"] = home_.string();
    const std::int64_t t = now() - 20 * kDay;
    sh(repo, "git init -q -b main .");
    for (const auto& [path, text] : c.first) write_file(repo / path, text);
    commit(repo, t);
    for (const auto& [path, text] : c.second) {
      // An empty text stands for a deletion, so a case cannot describe an empty file.
      if (text.empty()) {
        fs::remove(repo / path);
      } else {
        write_file(repo / path, text);
      }
    }
    commit(repo, t + 60);
    const auto index = tavro({"index", "."}, repo);
    ASSERT_EQ(index.status, 0) << index.err;
    // The inner query gives each origin its first tick and its smallest name, and dense_rank turns
    // that order into 1, 2, 3. Expected texts can thus name origins without knowing the ids that
    // the store assigned.
    EXPECT_EQ(sql("SELECT string_agg(qname || '#' || origin || '@' || valid_from_ord || '-' || "
                  "COALESCE(CAST(valid_to_ord AS TEXT), 'open'), ' ' ORDER BY qname, valid_from_ord) FROM "
                  "(SELECT *, dense_rank() OVER (ORDER BY first_from, first_qname, symbol_origin_id) AS origin FROM "
                  "(SELECT *, min(valid_from_ord) OVER (PARTITION BY symbol_origin_id) AS first_from, "
                  "min(qname) OVER (PARTITION BY symbol_origin_id) AS first_qname "
                  "FROM temporal_symbol_intervals WHERE symbol_origin_id = symbol_id + 1000000000 "
                  "AND cyclomatic IS NOT NULL))"),
              c.expected);
  }
}

TEST_F(E2eHistory, HistoricalQualityFailuresOfOneUnitAndOfTheEnvironment) {
  const fs::path repo = root_ / "repo";
  const std::int64_t t = now() - 20 * kDay;
  sh(repo, "git init -q -b main .");
  write_file(repo / "a.py", "def a():\n    return 1\n");
  write_file(repo / "b.py", "def b():\n    return 1\n");
  commit(repo, t);
  // Gives a.py two versions, of which the older will later lose its blob while the newer stays
  // readable.
  write_file(repo / "a.py", "def a():\n    return 2\n");
  commit(repo, t + 60);

  // Without a usable temporary folder a Go unit cannot be parsed: the step
  // is skipped with its reason and the index run still succeeds.
  const fs::path gorepo = root_ / "gorepo";
  sh(gorepo, "git init -q -b main .");
  write_file(gorepo / "go.mod", "module example.com/demo\n\ngo 1.21\n");
  write_file(gorepo / "main.go", "package main\n\nfunc main() {}\n");
  commit(gorepo, t);
  // TMPDIR names a folder that was never made, so creating a temporary file under it fails.
  const auto no_tmp = tavro({"index", ".", "--verbose"}, gorepo, {{"TMPDIR", (root_ / "missing").string()}});
  ASSERT_EQ(no_tmp.status, 0) << no_tmp.err;
  EXPECT_NE((no_tmp.out + no_tmp.err).find("historical quality skipped: worker: io: "), std::string::npos)
      << no_tmp.out << no_tmp.err;
  // A fault of the environment leaves the unit pending rather than failed, so the next run takes
  // it up again, as the intervals further down show.
  EXPECT_EQ(sql("SELECT count(*) FROM temporal_parse_units WHERE status = 'pending'"), "1");

  // A file that is not UTF-8 is left out; the rest of its Go package is parsed.
  write_file(gorepo / "bad.go", std::string("package main\n\x80\xff\n"));
  commit(gorepo, t + 60);
  // bad.go is gone again at HEAD, so its broken text matters to the historical step alone.
  sh(gorepo, "git rm -q bad.go");
  commit(gorepo, t + 120);
  ASSERT_EQ(tavro({"index", "."}, gorepo).status, 0);
  // main.go stays the same throughout, but adding and removing bad.go changes its package, so main
  // gets a new interval at ticks 1 and 2. The query covers the whole store, so it must run before
  // the other repository is indexed.
  EXPECT_EQ(sql("SELECT string_agg(CAST(valid_from_ord AS TEXT), ' ' ORDER BY valid_from_ord) "
                "FROM temporal_symbol_intervals WHERE symbol_origin_id = symbol_id + 1000000000"),
            "0 1 2");

  // A blob missing from the object store fails its own unit only.
  const std::string old_blob = trimmed(sh(repo, "git rev-parse HEAD~1:a.py"));
  // A loose object lies in a folder named by the first two digits of its id, in a file named by
  // the rest. Nothing has packed this small repository, so deleting that file removes the blob.
  sh(repo, "rm -f .git/objects/" + old_blob.substr(0, 2) + "/" + old_blob.substr(2));
  const auto index = tavro({"index", "."}, repo);
  ASSERT_EQ(index.status, 0) << index.err;
  // The store now holds two projects, hence the filter on root path. a.py appears twice because it
  // has two versions: the one at HEAD is done and the one without its blob failed, while b.py is
  // unaffected.
  EXPECT_EQ(sql("SELECT string_agg(p.unit_key || '=' || p.status, ' ' ORDER BY p.unit_key, p.status) "
                "FROM temporal_parse_units p JOIN projects j ON j.id = p.project_id WHERE j.root_path = $1",
                {repo.string()}),
            "a.py=done a.py=failed b.py=done");
}


TEST_F(E2eHistory, HistoricalQualityKilledBetweenBatchesKeepsUnitsAndRowsTogether) {
  const fs::path repo = root_ / "repo";
  // File pN.py defines the function pN, so there are 600 units with one function each, enough for
  // the work to be stored in more than one batch.
  sh(repo, "git init -q -b main . && for i in $(seq 0 599); do printf 'def p%d():\\n    return %d\\n' $i $i > p$i.py; "
           "done");
  commit(repo, now() - kDay);
  const std::string dump =
      "SELECT count(*) || ' ' || string_agg(qname || ':' || valid_from_ord || ':' || cyclomatic, ' ' ORDER BY qname) "
      "FROM temporal_symbol_intervals WHERE symbol_origin_id = symbol_id + 1000000000";
  // Counts units marked done that have no stored row. The key p7.py becomes the name p7.p7 by
  // dropping the extension and repeating it. The count must be 0 if status and rows are written
  // together.
  const std::string lost =
      "SELECT count(*) FROM temporal_parse_units u WHERE u.status = 'done' AND NOT EXISTS (SELECT 1 FROM "
      "temporal_symbol_intervals s WHERE s.symbol_origin_id = s.symbol_id + 1000000000 AND s.qname = "
      "replace(u.unit_key, '.py', '') || '.' || replace(u.unit_key, '.py', ''))";

  const fs::path log = home_ / "logs" / ("tavro-cli.log." + utc_date_now());
  // Looks for the batch message every 50 ms, for up to 60 seconds, and kills the program as soon
  // as the first batch is logged. SIGKILL cannot be caught, so no cleanup runs. Waiting on a
  // killed process gives a non-zero status, which "|| true" keeps from failing the script.
  sh(repo, "'" + kTavro + "' index . >/dev/null 2>&1 & pid=$!; for i in $(seq 1 1200); do "
           "if grep -q 'temporal quality batch completed' '" + log.string() + "' 2>/dev/null; then "
           "kill -9 $pid; break; fi; sleep 0.05; done; wait $pid || true");
  EXPECT_EQ(sql(lost), "0");
  // Needed to give the check before it a meaning: with no finished unit at all, no row could be
  // missing.
  EXPECT_NE(sql("SELECT count(*) FROM temporal_parse_units WHERE status = 'done'"), "0");

  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  EXPECT_EQ(sql(lost), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM temporal_parse_units WHERE status <> 'done'"), "0");
  const std::string resumed = sql(dump);

  // An uninterrupted run in an empty store gives the reference that the killed and resumed one has
  // to equal.
  home_ = root_ / "home-whole";
  env_["TAVRO_HOME"] = home_.string();
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  EXPECT_EQ(sql(dump), resumed);
  // The dump begins with its row count, so this compares that first word. Equality alone would
  // also hold if both runs had missed the same functions.
  EXPECT_EQ(resumed.substr(0, resumed.find(' ')), "600");
}


// ---- history answers against what git and the current index say ------------

// Each function's historical row at HEAD beside the current index's own
// answer, as "name=historical/current", in name order.
constexpr const char* kHeadBesideCurrent = R"SQL(
SELECT string_agg(sy.name || '=' || {historical} || '/' || {current}, ' ' ORDER BY sy.object_path)
FROM temporal_symbol_intervals i
JOIN symbols sy ON sy.id = i.symbol_id
JOIN scores sc ON sc.symbol_id = sy.id
WHERE i.valid_from_ord = (SELECT max(ord) FROM temporal_lineage_ticks) AND i.cyclomatic IS NOT NULL
)SQL";

// Fills the two slots of the query with SQL expressions over the aliases i and sc. Passing the
// same current expression for both yields the text to expect, "name=x/x", which tests compare with
// the real pairing.
std::string head_beside_current(const std::string& historical, const std::string& current) {
  std::string query = kHeadBesideCurrent;
  // The lengths 12 and 9 are those of the placeholders with their braces and must change if these
  // are renamed.
  query.replace(query.find("{historical}"), 12, historical);
  query.replace(query.find("{current}"), 9, current);
  return query;
}

TEST_F(E2eHistory, AFunctionChangedByTheHeadCommitListsEachCommitOnce) {
  const fs::path repo = root_ / "repo";
  sh(repo, "git init -q -b main .");
  write_file(repo / "a.go", "package a\n\nfunc F(x int) int {\n\treturn x\n}\n");
  commit(repo, now() - 2 * kDay);
  write_file(repo / "a.go", "package a\n\nfunc F(x int) int {\n\tif x > 0 {\n\t\treturn 1\n\t}\n\treturn x\n}\n");
  commit(repo, now() - kDay);
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  const auto symbol = tavro({"--json", "history", "symbol", "a.F"}, repo);
  ASSERT_EQ(symbol.status, 0) << symbol.err;
  std::vector<std::int64_t> ords;
  std::vector<std::int64_t> cyclomatic;
  const auto json = nlohmann::json::parse(symbol.out);
  for (const auto& row : json["data"]["history"]) {
    ords.push_back(row["commit_ord"]);
    cyclomatic.push_back(row["cyclomatic"]);
  }
  EXPECT_EQ(ords, (std::vector<std::int64_t>{1, 0})) << symbol.out;
  // Tick 1 has the if and so complexity 2; tick 0 has 1. A second entry for HEAD, from the row
  // seeded there for the current symbol, would make the list longer than two.
  EXPECT_EQ(cyclomatic, (std::vector<std::int64_t>{2, 1})) << symbol.out;
}

TEST_F(E2eHistory, AProjectInASubfolderTakesItsHistoryFromTheRepositoryAbove) {
  const fs::path repo = root_ / "repo";
  const fs::path project = repo / "internal";
  sh(repo, "git init -q -b main .");
  write_file(repo / "README.md", "0\n");
  write_file(project / "a.go", "package internal\n\nfunc F(x int) int {\n\treturn x\n}\n");
  commit(repo, now() - 3 * kDay);
  write_file(project / "a.go", "package internal\n\nfunc F(x int) int {\n\treturn x + 1\n}\n");
  commit(repo, now() - 2 * kDay);
  write_file(repo / "README.md", "1\n");
  write_file(repo / "outside.go", "package outside\n");
  commit(repo, now() - kDay);

  // Both commands run in the subfolder, whose parent holds the .git folder.
  const auto index = tavro({"index", "."}, project);
  ASSERT_EQ(index.status, 0) << index.err;
  const auto sync = tavro({"history", "sync"}, project);
  ASSERT_EQ(sync.status, 0) << sync.err;
  // The commit count covers the whole repository, including the last commit, which touched nothing
  // in this project.
  EXPECT_EQ(sync.out, "history sync: 3 commit(s) scanned, 1 file(s) signaled (window=90d)\n");
  // Paths are the project's own, and nothing outside it is recorded.
  EXPECT_EQ(sql("SELECT string_agg(DISTINCT path, ',' ORDER BY path) FROM temporal_file_changes"), "a.go");
  // Two of the three commits changed a.go, so just those count.
  EXPECT_EQ(sql("SELECT changes_90d FROM git_signals"), "2");
  const auto symbol = tavro({"--json", "history", "symbol", "internal.F"}, project);
  ASSERT_EQ(symbol.status, 0) << symbol.err;
  std::vector<std::int64_t> ords;
  const auto json = nlohmann::json::parse(symbol.out);
  for (const auto& row : json["data"]["history"]) ords.push_back(row["commit_ord"]);
  // The last commit leaves a.go alone, but HEAD's tick still has an entry for the current symbol,
  // so the list starts at 2.
  EXPECT_EQ(ords, (std::vector<std::int64_t>{2, 1, 0})) << symbol.out;
}

TEST_F(E2eHistory, GoFunctionsWithoutAModuleHaveHistoryUnderTheirCurrentNames) {
  // Two methods named String make the name ambiguous in its file, so only
  // the qualified name can match them.
  const fs::path repo = root_ / "repo";
  sh(repo, "git init -q -b main .");
  const std::string first = "package shapes\n\ntype A struct{}\n\ntype B struct{}\n\n"
                            "func (a A) String() string {\n\treturn \"a\"\n}\n\n"
                            "func (b B) String() string {\n\treturn \"b\"\n}\n";
  write_file(repo / "shapes/shapes.go", first);
  commit(repo, now() - 2 * kDay);
  // Appending keeps the earlier text byte for byte, so the two String methods have the same bodies
  // in both commits.
  write_file(repo / "shapes/shapes.go", first + "\nfunc Area() int {\n\treturn 1\n}\n");
  commit(repo, now() - kDay);
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  // Both String methods show up at both ticks, each under its own receiver, and Area starts at
  // tick 1. The file was edited there, which reopens the unchanged methods too.
  EXPECT_EQ(sql("SELECT string_agg(qname || '@' || valid_from_ord, ' ' ORDER BY qname, valid_from_ord) "
                "FROM temporal_symbol_intervals WHERE cyclomatic IS NOT NULL"),
            "shapes.A.String@0 shapes.A.String@1 shapes.Area@1 shapes.B.String@0 shapes.B.String@1");
}

TEST_F(E2eHistory, AMainBranchCommitOfAMergedHistoryRecordsOnlyItsOwnFiles) {
  const fs::path repo = root_ / "repo";
  const std::int64_t t = now() - 10 * kDay;
  sh(repo, "git init -q -b main .");
  write_file(repo / "a.go", "package a\n");
  write_file(repo / "main.txt", "0\n");
  write_file(repo / "side.txt", "0\n");
  commit(repo, t, "base");
  sh(repo, "git checkout -q -b side");
  write_file(repo / "side.txt", "1\n");
  commit(repo, t + 60, "side");
  sh(repo, "git checkout -q main");
  write_file(repo / "main.txt", "1\n");
  commit(repo, t + 120, "main");
  // Merge makes its own commit, so the dates are set here as commit() would. The latest time gives
  // it the last tick: base 0, side 1, main 2, merge 3.
  sh(repo, "GIT_AUTHOR_DATE='@" + std::to_string(t + 180) + " +0000' GIT_COMMITTER_DATE='@" +
               std::to_string(t + 180) + " +0000' git merge -q --no-edit side");
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  // As git log --name-only --first-parent shows each commit.
  EXPECT_EQ(sql("SELECT string_agg(c.subject || ':' || f.path, ' ' ORDER BY t.ord, f.path) "
                "FROM temporal_file_changes f JOIN temporal_changes c ON c.id = f.change_id "
                "JOIN temporal_lineage_ticks t ON t.change_id = c.id"),
            "base:a.go base:main.txt base:side.txt side:side.txt main:main.txt Merge branch 'side':side.txt");
  // The intervals still follow the tree from tick to tick, in commit-date
  // order: the main commit's tree holds side.txt as it was before the side
  // branch.
  EXPECT_EQ(sql("SELECT string_agg(rel_path || ':' || valid_from_ord || '-' || COALESCE(CAST(valid_to_ord AS TEXT), "
                "'open'), ' ' ORDER BY rel_path, valid_from_ord) FROM temporal_file_intervals "
                "WHERE rel_path LIKE '%.txt'"),
            "main.txt:0-2 main.txt:2-open side.txt:0-1 side.txt:1-2 side.txt:2-3 side.txt:3-open");
}

TEST_F(E2eHistory, HistoricalScoresAtHeadEqualTheCurrentIndexs) {
  const fs::path repo = root_ / "repo";
  sh(repo, "git init -q -b main .");
  write_file(repo / "go.mod", "module example.com/calls\n\ngo 1.21\n");
  // The package starts without functions, so the ones under test come in at the second commit,
  // which is HEAD.
  write_file(repo / "net/net.go", "package net\n");
  commit(repo, now() - 2 * kDay);
  // Two methods share the name Do: a call through a variable resolves to
  // neither, where counting callers by the last name segment gave both one.
  write_file(repo / "net/net.go",
             "package net\n\ntype Client struct{}\n\ntype Once struct{}\n\n"
             "// Do sends the request and waits for the answer,\n// retrying once when the line drops.\n"
             "func (c *Client) Do() int {\n\tif c == nil {\n\t\treturn 0\n\t}\n\treturn helper()\n}\n\n"
             "func (o *Once) Do() int {\n\treturn helper()\n}\n\n"
             "func helper() int {\n\treturn 1\n}\n\n"
             "func Use(c *Client) int {\n\treturn c.Do() + helper()\n}\n");
  commit(repo, now() - kDay);
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  // Each side is one string covering all functions, so a mismatch shows at once which name differs
  // and both of its values.
  EXPECT_EQ(sql(head_beside_current("CAST(i.fan_in AS INTEGER) || ',' || CAST(i.fan_out AS INTEGER)",
                                    "sc.fan_in || ',' || sc.fan_out")),
            sql(head_beside_current("sc.fan_in || ',' || sc.fan_out", "sc.fan_in || ',' || sc.fan_out")));
  // Rounding to four places lets the two computations differ in the last bits without failing.
  EXPECT_EQ(sql(head_beside_current("round(i.ambiguity_score, 4)", "round(sc.ambiguity_score, 4)")),
            sql(head_beside_current("round(sc.ambiguity_score, 4)", "round(sc.ambiguity_score, 4)")));
  // The documented method is not scored as undocumented.
  EXPECT_EQ(sql("SELECT ambiguity_score < 1 FROM temporal_symbol_intervals WHERE qname LIKE '%Client.Do'"), "true");
  // Client.Do, Once.Do and Use each call helper, which makes three callers.
  EXPECT_EQ(sql("SELECT CAST(fan_in AS INTEGER) FROM temporal_symbol_intervals WHERE qname LIKE '%.helper'"), "3");
}

TEST_F(E2eHistory, AFunctionDefinedTwiceInOneFolderIsScoredFromItsFirstDefinition) {
  const fs::path repo = root_ / "repo";
  sh(repo, "git init -q -b main .");
  // a.go's version has an if and so complexity 2, b.go's has 1. The number stored therefore tells
  // which definition was scored.
  write_file(repo / "dup/a.go", "package dup\n\nfunc F(x int) int {\n\tif x > 0 {\n\t\treturn 1\n\t}\n\treturn x\n}\n");
  write_file(repo / "dup/b.go", "package dup\n\nfunc F(x int) int {\n\treturn x\n}\n");
  commit(repo, now() - kDay);
  const std::string dump =
      "SELECT string_agg(i.qname || '@' || i.valid_from_ord || ':' || i.cyclomatic || ':' || f.path, ' ' "
      "ORDER BY i.qname, f.path) FROM temporal_symbol_intervals i JOIN temporal_file_state f "
      "ON f.origin_entity_id = i.file_origin_id AND f.lineage_id = i.lineage_id WHERE i.cyclomatic IS NOT NULL";
  std::vector<std::string> dumps;
  // Two empty stores with four workers each: if the choice depended on which file finished first,
  // the two dumps could differ.
  for (const char* name : {"home-a", "home-b"}) {
    home_ = root_ / name;
    env_["TAVRO_HOME"] = home_.string();
    ASSERT_EQ(tavro({"index", "."}, repo, {{"TAVRO_HISTORICAL_PARSE_THREADS", "4"}}).status, 0);
    dumps.push_back(sql(dump));
  }
  EXPECT_EQ(dumps[0], dumps[1]);
  // The first entry must have complexity 2 and the path dup/a.go, the definition that comes first
  // by path.
  EXPECT_EQ(dumps[0].substr(0, dumps[0].find(' ')), "dup.F@0:2:dup/a.go") << dumps[0];
}

// The counters of the newest historical quality run in the support log.
std::string newest_cache_counters(const fs::path& home) {
  // Searches from the end of the log, so after several runs in one home the last one counts.
  // Returns the text from the first counter to the end of that line.
  const std::string log = read_file(home / "logs" / ("tavro-cli.log." + utc_date_now()));
  const std::size_t line = log.rfind("temporal quality materialize completed");
  if (line == std::string::npos) return "<no run>";
  const std::size_t from = log.find("files_from_parse_step=", line);
  const std::size_t to = log.find('\n', line);
  // If the counters start beyond the end of the line, they belong to a later line and not to this
  // run. The bracketed texts can never equal a real counter line, so either case fails the
  // comparison.
  return from == std::string::npos || from > to ? "<no counters>" : trimmed(log.substr(from, to - from));
}

TEST_F(E2eHistory, AReindexAfterACommitTakesEveryKnownFileVersionFromTheParseCache) {
  const fs::path repo = root_ / "repo";
  sh(repo, "git init -q -b main .");
  write_file(repo / "go.mod", "module example.com/cache\n\ngo 1.21\n");
  write_file(repo / "a/a.go", "package a\n\nfunc F(x int) int {\n\treturn x\n}\n");
  write_file(repo / "a/b.go", "package a\n\n// H doubles.\nfunc H(x int) int {\n\treturn F(x) + F(x)\n}\n");
  write_file(repo / "b/c.go", "package b\n\nimport \"example.com/cache/a\"\n\nfunc K() int {\n\treturn a.F(1)\n}\n");
  commit(repo, now() - 3 * kDay);
  write_file(repo / "a/a.go", "package a\n\nfunc F(x int) int {\n\tif x > 0 {\n\t\treturn x\n\t}\n\treturn -x\n}\n");
  commit(repo, now() - 2 * kDay);

  // At HEAD the parse step's facts serve: only the first a/a.go is parsed.
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  // Three source files exist at HEAD and come from the parse step. The history has one further
  // version, the first a/a.go, and the cache is still empty.
  EXPECT_EQ(newest_cache_counters(home_), "files_from_parse_step=3 parse_fact_cache_hits=0 files_extracted=1");

  // Replaces K's body, so the first version of b/c.go now exists in the history alone.
  write_file(repo / "b/c.go", "package b\n\nimport \"example.com/cache/a\"\n\nfunc K() int {\n\treturn a.F(1) + a.H(2)\n}\n");
  commit(repo, now() - kDay);
  // Every file version is known by now: the earlier run's history stored
  // the first a/a.go in the cache, its parse step the first b/c.go.
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  // The three files at HEAD again come from the parse step, and the two older versions, one each
  // of a/a.go and b/c.go, are cache hits. Nothing is left to extract.
  EXPECT_EQ(newest_cache_counters(home_), "files_from_parse_step=3 parse_fact_cache_hits=2 files_extracted=0");
  const std::string dump =
      "SELECT string_agg(r, ' ' ORDER BY r) FROM (SELECT i.qname || '@' || i.valid_from_ord || '-' || "
      "COALESCE(CAST(i.valid_to_ord AS TEXT), 'open') || ':' || i.cyclomatic || ':' || i.fan_in || ':' || i.fan_out || "
      "':' || round(i.ambiguity_score, 6) || ':' || i.churn || ':' || i.body_hash AS r "
      "FROM temporal_symbol_intervals i WHERE i.cyclomatic IS NOT NULL)";
  const std::string reused = sql(dump);

  // A new home has an empty cache and a log of its own, so the counters below describe this run
  // and the two old versions have to be parsed.
  home_ = root_ / "home-from-scratch";
  env_["TAVRO_HOME"] = home_.string();
  ASSERT_EQ(tavro({"index", "."}, repo).status, 0);
  EXPECT_EQ(newest_cache_counters(home_), "files_from_parse_step=3 parse_fact_cache_hits=0 files_extracted=2");
  // Facts taken from the cache must give the same intervals, scores, churn and body hashes as
  // parsing everything anew.
  EXPECT_EQ(sql(dump), reused);
  // Both versions of F and of K, with H beside them.
  EXPECT_EQ(sql("SELECT count(DISTINCT body_hash) FROM temporal_symbol_intervals WHERE cyclomatic IS NOT NULL"), "5");
}

}  // namespace
}  // namespace tavro::cli
