/*
 * Runs the git read functions against small repositories built with the real git executable and
 * checks what they return or how their errors read. A typical test writes files, commits them at
 * fixed offsets from one base time, opens the repository with open_repo, then passes that handle
 * and full commit ids to the function under test. Expected values are either written out or asked
 * of git itself through sh, so some tests compare two implementations on one history. Later
 * commits build on earlier ones, so the order of write, commit and checkout steps decides what
 * each id contains.
 */
#include "tavro/temporal/repo.hpp"

#include <algorithm>
#include <sstream>

#include "history_fixture.hpp"

namespace tavro::temporal::testing {
namespace {

constexpr std::int64_t kT0 = 1'700'000'000;

// Splits command output into its non-empty lines. Output with no lines gives an empty vector,
// which is what an empty commit range such as HEAD..HEAD must compare equal to.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

std::string error_text(const TemporalError& error) { return error.display(); }

using RepoTest = HistoryTest;

TEST_F(RepoTest, AFolderOutsideAnyRepositoryIsNotARepository) {
  const fs::path plain = home_ / "plain";
  fs::create_directories(plain);
  auto repo = open_repo(plain);
  ASSERT_FALSE(repo);
  EXPECT_EQ(error_text(repo.error()), "git: open " + plain.string() + ": not a git repository");
}

TEST_F(RepoTest, AFolderOfARepositorySeesOnlyItsOwnPathsRelativeToItself) {
  write("sub/a.txt", "a\n");
  write("sub/deep/b.txt", "b\n");
  write("top.txt", "t\n");
  const std::string first = commit(kT0);
  write("sub/a.txt", "a2\n");
  write("top.txt", "t2\n");
  const std::string second = commit(kT0 + 1);
  // Touches nothing under sub, so the diff from second to this commit must be empty when seen from
  // sub, although the commit itself is not empty.
  write("top.txt", "t3\n");
  const std::string outside_only = commit(kT0 + 2);

  auto whole = open_repo(repo_);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->prefix, "");
  auto repo = open_repo(repo_ / "sub");
  ASSERT_TRUE(repo) << repo.error().display();
  EXPECT_EQ(repo->prefix, "sub/");
  auto entries = git_tree_entries(*repo, first);
  ASSERT_TRUE(entries);
  std::vector<std::string> paths;
  for (const ChangedEntry& entry : *entries) paths.push_back(entry.path);
  // Sorted first, so the check is about which paths are listed and not about the order they arrive
  // in.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "deep/b.txt"}));
  auto diff = git_diff_entries(*repo, first, second);
  ASSERT_TRUE(diff);
  ASSERT_EQ(diff->size(), 1u);
  EXPECT_EQ((*diff)[0].path, "a.txt");
  auto none = git_diff_entries(*repo, second, outside_only);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The lookup path is relative to the opened folder: with prefix "sub/", "deep/b.txt" must reach
  // sub/deep/b.txt, the full path git is asked for below.
  auto blob = git_blob_hash(*repo, first, "deep/b.txt");
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, trimmed(sh("git rev-parse " + first + ":sub/deep/b.txt")));
  // A folder missing from a commit holds nothing there.
  write("later/c.txt", "c\n");
  const std::string later = commit(kT0 + 3);
  auto late = open_repo(repo_ / "later");
  ASSERT_TRUE(late);
  auto before = git_tree_entries(*late, first);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty());
  auto added = git_diff_entries(*late, outside_only, later);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->size(), 1u);
  EXPECT_EQ((*added)[0].path, "c.txt");
}

// Opening a repository with no commits succeeds; the failure belongs to resolving HEAD. Only the
// start of the message is compared, and the rest is printed if the check fails.
TEST_F(RepoTest, HeadOfARepositoryWithoutCommitsFailsToResolve) {
  auto repo = open_repo(repo_);
  ASSERT_TRUE(repo);
  auto head = git_rev_parse_head(*repo);
  ASSERT_FALSE(head);
  EXPECT_EQ(error_text(head.error()).rfind("git: resolve HEAD: ", 0), 0u) << error_text(head.error());
}

TEST_F(RepoTest, AbbreviatedShasAreRefusedByEveryOperation) {
  write("a.txt", "a\n");
  const std::string sha = commit(kT0);
  // Seven digits that git itself would accept as a name for this commit. The refusal is therefore
  // about the length of the id, not about a commit that does not exist.
  const std::string short_sha = sha.substr(0, 7);
  auto repo = open_repo(repo_);
  ASSERT_TRUE(repo);
  const std::string expected = "git: invalid sha " + short_sha + ": ";
  auto starts = [&](const TemporalError& e) { return error_text(e).rfind(expected, 0) == 0; };
  EXPECT_TRUE(starts(commit_tree(*repo, short_sha).error()));
  EXPECT_TRUE(starts(git_show_header(*repo, short_sha).error()));
  EXPECT_TRUE(starts(git_tree_entries(*repo, short_sha).error()));
  // The other side of the diff is a full, valid id, so the error has to come from the short one.
  EXPECT_TRUE(starts(git_diff_entries(*repo, short_sha, sha).error()));
  EXPECT_TRUE(starts(git_blob_hash(*repo, short_sha, "a.txt").error()));
  EXPECT_TRUE(starts(git_rev_list_reverse(*repo, repo_, std::nullopt, short_sha).error()));
}

TEST_F(RepoTest, CommitListEqualsGitRevListReverseForEveryResume) {
  // A history with a merge, so the walk must follow both parents.
  write("a.txt", "1\n");
  const std::string first = commit(kT0);
  sh("git checkout -q -b side");
  write("b.txt", "side\n");
  // Dated after the next commit on main (+20 against +10), so the two branches interleave by time.
  // Oldest first, the whole history is first, middle, this commit, the merge, then head_sha.
  commit(kT0 + 20);
  sh("git checkout -q main");
  write("a.txt", "2\n");
  const std::string middle = commit(kT0 + 10);
  sh("GIT_AUTHOR_DATE='@" + std::to_string(kT0 + 30) + " +0000' GIT_COMMITTER_DATE='@" + std::to_string(kT0 + 30) +
     " +0000' git merge -q --no-ff -m merge side");
  write("a.txt", "3\n");
  const std::string head_sha = commit(kT0 + 40);
  auto repo = open_repo(repo_);
  ASSERT_TRUE(repo);
  struct Case {
    const char* name;
    std::optional<std::string> resume;
    std::string range;
  };
  // Each range is git's spelling of the same request. Resuming at middle still lists the side
  // commit, because middle cannot reach it: side, merge and head, three commits. Forty 'e' digits
  // are well formed but name no commit here, and the expected result is then the full history
  // rather than an error. Resuming at HEAD gives an empty list.
  const Case cases[] = {
      {"no resume", std::nullopt, "HEAD"},
      {"resume at the root", first, first + "..HEAD"},
      {"resume before the merge", middle, middle + "..HEAD"},
      {"foreign resume", std::string(40, 'e'), "HEAD"},
      {"resume at HEAD", head_sha, "HEAD..HEAD"},
  };
  for (const Case& c : cases) {
    auto listed = git_rev_list_reverse(*repo, repo_, c.resume, head_sha);
    ASSERT_TRUE(listed) << c.name << ": " << listed.error().display();
    // Compares whole sequences, so a right set of commits in a different order fails too.
    EXPECT_EQ(*listed, lines(sh("git rev-list --reverse " + c.range))) << c.name;
  }
}

TEST_F(RepoTest, DetachedHeadResolvesToItsCommit) {
  write("a.txt", "1\n");
  const std::string first = commit(kT0);
  write("a.txt", "2\n");
  commit(kT0 + 1);
  // Leaves main on the second commit while HEAD names the first, so an answer taken from the
  // branch would differ from the expected id.
  sh("git checkout -q --detach " + first);
  auto repo = open_repo(repo_);
  ASSERT_TRUE(repo);
  auto head = git_rev_parse_head(*repo);
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(*head, first);
}

TEST_F(RepoTest, HeadersReadWhatTheyCanAndJoinTheSubjectLines) {
  write("a.txt", "1\n");
  const std::string two_lines = commit(kT0, "first line\nsecond line\n\nbody text");
  // The handwritten commits below reuse this tree, so the tree they name exists in the repository.
  const std::string tree = trimmed(sh("git rev-parse HEAD^{tree}"));
  // Written straight into the object store, since an ordinary git commit would not produce such a
  // committer line. The doubled backslashes leave \n for printf to expand. With no time to read
  // from the committer line, the expected commit time is the author's, 1600000000.
  const std::string broken = trimmed(sh(
      "printf 'tree " + tree + "\\nauthor Bo <bo@example.com> 1600000000 +0000\\ncommitter broken line\\n\\nfix it\\n'"
      " | git hash-object -t commit --literally -w --stdin"));
  // Here both times are readable and differ by one second, which shows that the commit time comes
  // from its own line when it can. The empty author name, email and message are expected as
  // nullopt, not as empty strings.
  const std::string empty =
      trimmed(sh("printf 'tree " + tree + "\\nauthor  <> 1600000001 +0000\\ncommitter C <c@x> 1600000002 +0000\\n\\n'"
                 " | git hash-object -t commit --literally -w --stdin"));
  auto repo = open_repo(repo_);
  ASSERT_TRUE(repo);
  struct Case {
    const char* name;
    std::string sha;
    GitHeader expected;
  };
  // The subject runs up to the first blank line, with its line breaks turned into spaces, so "body
  // text" is left out of the first case.
  const Case cases[] = {
      {"two-line subject", two_lines, {kT0, kT0, "Ada", "ada@example.com", "first line second line"}},
      {"broken committer line", broken, {1600000000, 1600000000, "Bo", "bo@example.com", "fix it"}},
      {"empty names and message", empty, {1600000001, 1600000002, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto header = git_show_header(*repo, c.sha);
    ASSERT_TRUE(header) << c.name << ": " << header.error().display();
    EXPECT_EQ(header->author_time, c.expected.author_time) << c.name;
    EXPECT_EQ(header->commit_time, c.expected.commit_time) << c.name;
    EXPECT_EQ(header->author_name, c.expected.author_name) << c.name;
    EXPECT_EQ(header->author_email, c.expected.author_email) << c.name;
    EXPECT_EQ(header->subject, c.expected.subject) << c.name;
  }
}

TEST_F(RepoTest, DiffsListRegularFilesOnlyWithoutRenameDetection) {
  write("move/old.txt", "same content that moves\n");
  write("link_me.txt", "soon a link\n");
  write("dir/x.txt", "x\n");
  write("dir/deep/y.txt", "y\n");
  write("keep.txt", "1\n");
  const std::string before = commit(kT0);
  // A submodule: another repository committed into this one.
  const fs::path other = home_ / "other";
  fs::create_directories(other);
  // The other repository needs a commit of its own, because a submodule entry records a commit id.
  sh("git init -q -b main . && echo s > s.txt && git add s.txt && git commit -qm s", other);
  // Git may refuse to clone a submodule from a local path by default, hence the protocol setting.
  // The command also stages .gitmodules, which is a regular file and so appears in the diff, while
  // the entry sub does not.
  sh("git -c protocol.file.allow=always submodule add -q " + quoted(other.string()) + " sub");
  sh("git mv move/old.txt move/new.txt && rm link_me.txt && ln -s keep.txt link_me.txt && git rm -rq dir");
  write("keep.txt", "2\n");
  const std::string after = commit(kT0 + 1);

  auto repo = open_repo(repo_);
  ASSERT_TRUE(repo);
  auto entries = git_diff_entries(*repo, before, after);
  ASSERT_TRUE(entries) << entries.error().display();
  std::vector<std::string> seen;
  for (const ChangedEntry& e : *entries) {
    seen.push_back(std::string(1, e.status) + " " + e.path);
    // A deletion has no blob on the new side, so an id is present exactly when the status is not
    // 'D'.
    EXPECT_EQ(e.blob_id.has_value(), e.status != 'D') << e.path;
  }
  std::sort(seen.begin(), seen.end());
  // The move keeps its content yet shows as one deletion and one addition. link_me.txt turned from
  // a file into a symbolic link, so it counts only as deleted. The removed folder is listed file
  // by file.
  const std::vector<std::string> expected = {"A .gitmodules",   "A move/new.txt",     "D dir/deep/y.txt",
                                             "D dir/x.txt",     "D link_me.txt",      "D move/old.txt",
                                             "M keep.txt"};
  EXPECT_EQ(seen, expected);

  struct Lookup {
    const char* path;
    bool found;
  };
  // In these cases a path that is not a regular file is a successful call with no value, not an
  // error: a link, a submodule, a folder, an absent name, and a path that continues below a file.
  const Lookup lookups[] = {{"keep.txt", true}, {"link_me.txt", false}, {"sub", false},
                            {"move", false},    {"missing.txt", false}, {"move/new.txt/x", false}};
  auto tree = commit_tree(*repo, after);
  ASSERT_TRUE(tree);
  for (const Lookup& l : lookups) {
    auto hash = git_blob_hash(*repo, after, l.path);
    ASSERT_TRUE(hash) << l.path << ": " << hash.error().display();
    EXPECT_EQ(hash->has_value(), l.found) << l.path;
    // The limit of 1,048,576 bytes is far above these files, so a missing value here is due to the
    // kind of path and not to its size.
    auto bytes = git_blob_bytes_from_tree(*repo, **tree, after, l.path, 1 << 20);
    ASSERT_TRUE(bytes) << l.path;
    EXPECT_EQ(bytes->has_value(), l.found) << l.path;
  }
  auto all = git_tree_entries(*repo, after);
  ASSERT_TRUE(all);
  std::vector<std::string> paths;
  for (const ChangedEntry& e : *all) paths.push_back(e.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{".gitmodules", "keep.txt", "move/new.txt"}));
}

TEST_F(RepoTest, BlobReadsAreRawBoundedAndAllOrNothing) {
  write("a.txt", "alpha\r\n");
  write("big.txt", std::string(5000, 'b'));
  write("c.txt", "gamma\n");
  const std::string sha = commit(kT0);
  // The paths are in no sorted order, and results are checked by position, so they must come back
  // in request order. Too large (5000 bytes against 4096) and absent both give an empty optional
  // while the call succeeds.
  auto read = read_blobs_at_commit(repo_, sha, {"c.txt", "big.txt", "nope.txt", "a.txt"}, 4096);
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_EQ(read->size(), 4u);
  EXPECT_EQ((*read)[0], (std::pair<std::string, std::optional<std::string>>{"c.txt", "gamma\n"}));
  EXPECT_EQ((*read)[1].second, std::nullopt);  // larger than the limit
  EXPECT_EQ((*read)[2].second, std::nullopt);
  EXPECT_EQ((*read)[3].second, "alpha\r\n");  // as stored: no line-ending conversion

  // One loose blob gone: the whole read fails.
  const std::string blob = trimmed(sh("git rev-parse HEAD:c.txt"));
  // A loose object lives in a folder named by the first two digits of its id, in a file named by
  // the rest. The commit's tree still lists c.txt, which sets this apart from the absent nope.txt
  // above.
  sh("rm .git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2));
  auto broken = read_blobs_at_commit(repo_, sha, {"a.txt", "c.txt"}, 4096);
  ASSERT_FALSE(broken);
  EXPECT_EQ(error_text(broken.error()).rfind("git: read " + sha + ":c.txt: ", 0), 0u) << error_text(broken.error());
}

TEST_F(RepoTest, AMissingCommitObjectFailsTheWalkAndTheFallback) {
  write("a.txt", "1\n");
  commit(kT0);
  write("a.txt", "2\n");
  commit(kT0 + 1);
  write("a.txt", "3\n");
  const std::string head_sha = commit(kT0 + 2);
  const std::string middle = trimmed(sh("git rev-parse HEAD~1"));
  // Removes the parent of HEAD, so the head commit itself can be read but the walk cannot get past
  // it.
  sh("rm .git/objects/" + middle.substr(0, 2) + "/" + middle.substr(2));
  auto repo = open_repo(repo_);
  ASSERT_TRUE(repo);
  auto listed = git_rev_list_reverse(*repo, repo_, std::nullopt, head_sha);
  ASSERT_FALSE(listed);
  const std::string text = error_text(listed.error());
  EXPECT_EQ(text.rfind("git: rev_walk iter: ", 0), 0u) << text;
  // The message must carry both failures: the walk's own, then that of the git rev-list command
  // tried after it, which needs the same missing object.
  EXPECT_NE(text.find("; fallback: git: git rev-list exited with status exit status: "), std::string::npos) << text;
}

}  // namespace
}  // namespace tavro::temporal::testing
