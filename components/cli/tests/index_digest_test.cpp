// The freshness digest and the git children behind it.
#include "tavro/base/sha256.hpp"
#include "index/digest.hpp"
#include "index/dispatch.hpp"
#include "index/git.hpp"
#include "index_fixture.hpp"

namespace tavro::cli::testing {
namespace {

std::vector<std::string> default_excludes() { return build_exclude_set({}, {}); }

// Puts a stand-in `git` first on PATH for the test's lifetime.
class FakeGit {
 public:
  explicit FakeGit(const std::string& script) : dir_(make_temp_dir("fakegit")) {
    write_file(dir_ / "git", "#!/bin/sh\n" + script);
    fs::permissions(dir_ / "git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
  }
  ~FakeGit() {
    setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  FakeGit(const FakeGit&) = delete;
  FakeGit& operator=(const FakeGit&) = delete;

 private:
  fs::path dir_;
  std::string saved_path_;
};

class DigestTest : public IndexEnvTest {
 protected:
  std::string run_script(const std::string& script) {
    const fs::path file = home_ / "digest.sh";
    write_file(file, script + "\n");
    return sh("bash " + shell_quoted(file));
  }
};

TEST_F(DigestTest, FolderWithoutGitMatchesTheRecipeByteForByte) {
  const fs::path root = workspace("digest");
  write_file(root / "a.go", "package a\n");
  write_file(root / "a/b.go", "package b\n\nfunc B() {}\n");
  write_file(root / "test_z.py", "def test_z():\n    pass\n");
  write_file(root / "z_test.go", "package a\n");          // test source: left out
  write_file(root / "tests/x.go", "package tests\n");     // test folder: left out
  write_file(root / "vendor/v.go", "package v\n");        // built-in exclusion
  write_file(root / "notes.md", "not source\n");          // not indexable
  write_file(root / "main.GO", "package upper\n");        // extensions are case-sensitive

  // The tree part: a/b.go sorts before a.go (component order).
  std::string tree_script = "cd " + shell_quoted(root) + " && { ";
  for (const char* file : {"a/b.go", "a.go", "test_z.py"}) {
    tree_script += std::string("printf '\\0file\\0%s\\0content\\0' '") + file + "'; cat '" + file + "'; ";
  }
  tree_script += "} | sha256sum | cut -c1-64";
  const std::string tree = git::trim(run_script(tree_script));
  ASSERT_EQ(tree.size(), 64u);
  EXPECT_EQ(tree_digest(root, false, default_excludes()), tree);

  std::string script = "{ printf 'tavro-index-v1\\0%s\\0branch\\0%s\\0include_tests\\0%s' '0.1.0-preview.16' main 0; ";
  for (const std::string& pattern : default_excludes()) script += "printf '\\0exclude\\0%s' '" + pattern + "'; ";
  script += "printf '\\0embed_model\\0none'; ";  // no model installed (the fixture unsets TAVRO_EMBED_MODEL)
  script += "printf '\\0no_git\\0'; printf '%s' " + tree + "; } | sha256sum | cut -c1-64";
  const std::string expected = git::trim(run_script(script));
  ASSERT_EQ(expected.size(), 64u);

  EXPECT_EQ(source_tree_digest(root, "main", false, default_excludes()), expected);

  // The run stores the same fingerprint (a folder without git is on "main").
  IndexOptions options;
  options.root = root;
  RecordedRun run = run_recorded(options);
  ASSERT_TRUE(run.result) << run.result.error().display();
  EXPECT_EQ(status(root).index_fingerprint, expected);
}

// Files are read several windows at a time: every file still goes into the
// hash in path order, an empty file with its (empty) content.
TEST_F(DigestTest, ManyFilesGoInPathOrder) {
  const fs::path root = workspace("many");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 700; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%d/f%03d.go", i % 7, i);
    files.emplace_back(name, i % 50 == 0 ? std::string() : "package d\n// " + std::to_string(i * 7919) + "\n");
  }
  for (const auto& [path, content] : files) write_file(root / path, content);
  std::sort(files.begin(), files.end());  // one depth, names of one length: bytewise is path order

  sha256::Hasher hasher;
  for (const auto& [path, content] : files) {
    for (std::string_view part : {std::string_view("\0file\0", 6), std::string_view(path),
                                  std::string_view("\0content\0", 9), std::string_view(content)}) {
      hasher.update(part);
    }
  }
  EXPECT_EQ(tree_digest(root, false, default_excludes()), sha256::hex(hasher.finish()));
}

TEST_F(DigestTest, InputsThatChangeTheFingerprint) {
  const fs::path root = workspace("inputs");
  write_file(root / "main.go", "package main\n");
  const auto excludes = default_excludes();
  const std::string base = source_tree_digest(root, "main", false, excludes);
  EXPECT_EQ(source_tree_digest(root, "main", false, excludes), base);
  EXPECT_NE(source_tree_digest(root, "dev", false, excludes), base);
  EXPECT_NE(source_tree_digest(root, "main", true, excludes), base);
  EXPECT_NE(source_tree_digest(root, "main", false, build_exclude_set({}, {"gen"})), base);

  write_file(root / "README.md", "docs change nothing\n");
  EXPECT_EQ(source_tree_digest(root, "main", false, excludes), base);
  // The embedding model: a variable that names no file is no model; the
  // file appearing, then being replaced by another, each change it.
  const fs::path model = home_ / "model.gguf";
  setenv("TAVRO_EMBED_MODEL", model.c_str(), 1);
  EXPECT_EQ(source_tree_digest(root, "main", false, excludes), base);
  write_file(model, "first model");
  const std::string with_model = source_tree_digest(root, "main", false, excludes);
  EXPECT_NE(with_model, base);
  write_file(model, "another model");
  EXPECT_NE(source_tree_digest(root, "main", false, excludes), with_model);
  unsetenv("TAVRO_EMBED_MODEL");
  EXPECT_EQ(source_tree_digest(root, "main", false, excludes), base);

  write_file(root / "main.go", "package main\n\nfunc main() {}\n");
  EXPECT_NE(source_tree_digest(root, "main", false, excludes), base);
}

TEST_F(DigestTest, CleanCheckoutReadsNoFileAndDirtyOneDoes) {
  const fs::path repo = workspace("gitdigest");
  make_two_commit_repo(repo);
  const auto excludes = default_excludes();
  const std::string clean = source_tree_digest(repo, "main", false, excludes);
  EXPECT_EQ(source_tree_digest(repo, "main", false, excludes), clean);

  write_file(repo / "extra.py", "x = 1\n");  // untracked
  const std::string untracked = source_tree_digest(repo, "main", false, excludes);
  EXPECT_NE(untracked, clean);
  write_file(repo / "extra.py", "x = 2\n");
  EXPECT_NE(source_tree_digest(repo, "main", false, excludes), untracked);

  fs::remove(repo / "extra.py");
  EXPECT_EQ(source_tree_digest(repo, "main", false, excludes), clean);
}

// git status never lists ignored files, yet the scan reaches the sources in
// them; a clean checkout without such files keeps the plain git recipe.
TEST_F(DigestTest, IgnoredSourcesTheScanReachesCount) {
  const fs::path repo = workspace("ignored");
  write_file(repo / ".gitignore", "gen/\n*.log\nnode_modules/\nlocal.go\n");
  write_file(repo / "main.go", "package main\n");
  git(repo, "init -q -b main");
  git(repo, "add -A");
  git(repo, "commit -q -m first");
  const auto excludes = default_excludes();

  const std::string head = git::trim(sh("git -C " + shell_quoted(repo) + " rev-parse HEAD"));
  std::string script = "{ printf 'tavro-index-v1\\0%s\\0branch\\0%s\\0include_tests\\0%s' '0.1.0-preview.16' main 0; ";
  for (const std::string& pattern : excludes) script += "printf '\\0exclude\\0%s' '" + pattern + "'; ";
  script += "printf '\\0embed_model\\0none'; ";
  script += "printf '\\0git_head\\0%s\\0git_status\\0' " + head + "; } | sha256sum | cut -c1-64";
  const std::string clean = source_tree_digest(repo, "main", false, excludes);
  EXPECT_EQ(clean, git::trim(run_script(script)));

  // Ignored files the scan would not index change nothing.
  write_file(repo / "run.log", "x\n");
  write_file(repo / "node_modules/lib/index.ts", "export const a = 1;\n");
  write_file(repo / "gen/notes.md", "x\n");
  EXPECT_EQ(source_tree_digest(repo, "main", false, excludes), clean);

  write_file(repo / "gen/x.go", "package gen\n");
  const std::string with_gen = source_tree_digest(repo, "main", false, excludes);
  EXPECT_NE(with_gen, clean);
  EXPECT_EQ(source_tree_digest(repo, "main", false, excludes), with_gen);
  write_file(repo / "gen/x.go", "package gen\n\nfunc Made() {}\n");
  const std::string edited = source_tree_digest(repo, "main", false, excludes);
  EXPECT_NE(edited, with_gen);
  write_file(repo / "local.go", "package main\n");
  EXPECT_NE(source_tree_digest(repo, "main", false, excludes), edited);
  // An ignored folder the run excludes itself is not looked into.
  const auto own = build_exclude_set({"gen", "local.go"}, {});
  const std::string excluded = source_tree_digest(repo, "main", false, own);
  write_file(repo / "gen/x.go", "package gen\n\nfunc Other() {}\n");
  EXPECT_EQ(source_tree_digest(repo, "main", false, own), excluded);
  fs::remove_all(repo / "gen");
  fs::remove(repo / "local.go");
  EXPECT_EQ(source_tree_digest(repo, "main", false, excludes), clean);
}

// With a HEAD, a status that git reports as clean skips the files; a status
// git could not report must not: the files then decide.
TEST_F(DigestTest, FailingStatusFallsBackToTheFiles) {
  const fs::path root = workspace("statusfail");
  write_file(root / "main.go", "package main\n");
  struct Case {
    const char* status_exit;
    bool edit_changes_digest;
  };
  for (const Case& c : {Case{"0", false}, Case{"128", true}}) {
    SCOPED_TRACE(c.status_exit);
    FakeGit git(std::string("for a in \"$@\"; do case \"$a\" in\n"
                            "  rev-parse) echo 0123456789abcdef0123456789abcdef01234567; exit 0;;\n"
                            "  status) exit ") + c.status_exit + ";;\n"
                "esac; done\nexit 1\n");
    write_file(root / "main.go", "package main\n");
    const std::string before = source_tree_digest(root, "main", false, default_excludes());
    write_file(root / "main.go", "package main\n\nfunc main() {}\n");
    const std::string after = source_tree_digest(root, "main", false, default_excludes());
    EXPECT_EQ(before != after, c.edit_changes_digest);
  }
}

TEST_F(DigestTest, GitChildrenRunWithoutShellKeyFsmonitorOrSignatureCheck) {
  FakeGit fake("printf 'arg=%s\\n' \"$@\"; env\n");
  auto output = git::run({"status", "$(touch /tmp/tavro-never)", "a b"});
  ASSERT_TRUE(output);
  ASSERT_TRUE(output->success());
  const std::string& out = output->out;
  EXPECT_NE(out.find("arg=-c\narg=core.fsmonitor=false\narg=-c\narg=log.showSignature=false\narg=status\narg=$(touch /tmp/tavro-never)\narg=a b\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("TAVRO_DB_KEY"), std::string::npos);
  EXPECT_NE(out.find("TAVRO_HOME="), std::string::npos);  // the rest of the environment is inherited
  EXPECT_FALSE(fs::exists("/tmp/tavro-never"));
}

TEST(DigestTestRule, TestPathsOfTheDigest) {
  struct Case {
    const char* path;
    bool test;
  };
  for (const Case& c : {Case{"tests/x.go", true}, Case{"pkg/tests/y.go", true}, Case{"z_test.go", true},
                        Case{"a/b_test.rs", true}, Case{"m_test.py", true}, Case{"ui/app.test.tsx", true},
                        Case{"ui/app.spec.ts", true}, Case{"test_z.py", false}, Case{"pkg/tests.go", false},
                        Case{"mytests/x.go", false}, Case{"src/app.ts", false}}) {
    EXPECT_EQ(digest_test_path(c.path), c.test) << c.path;
  }
}

}  // namespace
}  // namespace tavro::cli::testing
