/*
 * Exercises the project listing and the watcher on real temporary folders. The listing is compared
 * with an exact ordered list. The watcher tests change the tree through shell commands, wait until
 * the events die down and compare what arrived as a set, since the kernel may repeat or merge
 * records. The sink that collects the events is filled on the watcher's thread and emptied on the
 * test's, so a mutex guards it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "tavro/fs/project_tree.hpp"
#include "tavro/testing/temp_dir.hpp"

namespace tavro::fs {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using tavro::testing::make_temp_dir;

// Makes the parent folders as well, so a test can name a nested file directly.
void write(const stdfs::path& p, const std::string& text = "x") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(Walker, ListsFoldersAndFilesTheFilterKeepsInComponentOrder) {
  const stdfs::path root = make_temp_dir("build");  // a root named like a skipped folder is walked
  // The name with the byte 0xFF is not valid UTF-8 and must be listed with its bytes unchanged.
  for (const char* f : {"a/b", "a-b", ".env", ".github/ci.yml", "app.log", "dist", "node_modules/x/y.js",
                        ".git/HEAD", "src/gen/a.go", "gen/a.go", "latest.txt", "contest/in.go", "keep/main.go",
                        "bad\xff.go"})
    write(root / f);
  // This file has no effect on the listing, so app.log is expected below.
  write(root / ".gitignore", "*.log\n");
  // The line of blanks must not become a pattern, as an empty one would match everything. "gen/"
  // hides the files in both gen folders but not the folders, and "test" hides latest.txt and
  // contest as a substring.
  write(root / ".tavroignore", "gen/\n   \ntest\n");
  const stdfs::path outside = make_temp_dir("outside");
  write(outside / "secret.go");
  stdfs::create_directory_symlink(outside, root / "out-link");
  stdfs::create_symlink(outside / "secret.go", root / "file-link.go");
  // A link back to the root would make the walk endless if it were followed.
  stdfs::create_directory_symlink(root, root / "keep" / "loop");

  std::vector<std::string> listed;
  // The added slash tells folders from files in the comparison.
  for (const auto& n : Walker{root}.walk()) listed.push_back(n.path + (n.is_file ? "" : "/"));
  const std::vector<std::string> want = {".env", ".github/", ".github/ci.yml", ".gitignore", ".tavroignore", "a/",
                                         "a/b", "a-b", "app.log", "bad\xff.go", "gen/", "keep/", "keep/main.go", "src/", "src/gen/"};
  EXPECT_EQ(listed, want);
  EXPECT_TRUE(Walker{root / "missing"}.walk().empty());
  // "a-b" is a regular file, and a root that is no folder lists nothing.
  EXPECT_TRUE(Walker{root / "a-b"}.walk().empty());
  stdfs::remove_all(root);
  stdfs::remove_all(outside);
}

// Collects a watcher's events; `closed` once the watcher let go of its sink.
struct Sink {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FsEvent> events;
  bool closed = false;
  std::function<void(FsEvent)> sender(const std::shared_ptr<Sink>& self) {
    struct Closer {
      std::shared_ptr<Sink> sink;
      ~Closer() {
        std::lock_guard lock(sink->mutex);
        sink->closed = true;
        sink->changed.notify_all();
      }
    };
    auto closer = std::make_shared<Closer>(Closer{self});
    return [closer](FsEvent e) {
      std::lock_guard lock(closer->sink->mutex);
      closer->sink->events.push_back(std::move(e));
      closer->sink->changed.notify_all();
    };
  }
  // The events once none came for 200 ms.
  std::vector<FsEvent> settled() {
    std::unique_lock lock(mutex);
    std::size_t seen = events.size();
    while (true) {
      // Waiting releases the lock so that the sender can append. When the count is the same as at
      // the last look, the events are handed over and the list is left empty for the next case.
      changed.wait_for(lock, 200ms);
      if (events.size() == seen) return std::exchange(events, {});
      seen = events.size();
    }
  }
};

TEST(Watcher, ReportsChangesBelowTheRootAsCreatedModifiedOrRemoved) {
  const stdfs::path root = make_temp_dir("watch");
  const stdfs::path away = make_temp_dir("away");
  write(root / "old.txt");
  write(root / "gone.txt");
  write(root / "moved/inside.txt");
  // These exist before the watch starts and are filtered out, so the later writes inside them
  // happen in folders without a watch.
  stdfs::create_directories(root / "node_modules/pkg");
  stdfs::create_directories(root / ".git");
  write(away / "filled/deep/file.txt");
  auto sink = std::make_shared<Sink>();
  auto watcher = Watcher::watch(root, sink->sender(sink));
  ASSERT_TRUE(watcher) << watcher.error().display();

  using K = FsEventKind;
  const std::string r = root.string();
  // The cases run in order on one tree and build on each other: "rename" moves the file that
  // "write" changed, "write where it went" needs the folder from "move out", and "write in it"
  // needs the one moved in just before.
  struct Case {
    std::string name;
    std::string command;
    std::set<std::pair<K, std::string>> want;  // as a set: the kernel may repeat a kind
  } cases[] = {
      {"create", "touch '" + r + "/new.txt'", {{K::Created, "new.txt"}, {K::Modified, "new.txt"}}},
      {"write", "echo hi >> '" + r + "/old.txt'", {{K::Modified, "old.txt"}}},
      {"delete", "rm '" + r + "/gone.txt'", {{K::Removed, "gone.txt"}}},
      {"rename", "mv '" + r + "/old.txt' '" + r + "/renamed.txt'", {{K::Modified, "old.txt"}, {K::Modified, "renamed.txt"}}},
      {"move out", "mv '" + r + "/moved' '" + away.string() + "/moved'", {{K::Modified, "moved"}}},
      {"write where it went", "echo x >> '" + away.string() + "/moved/inside.txt'", {}},
      {"move in a filled folder", "mv '" + away.string() + "/filled' '" + r + "/filled'",
       {{K::Modified, "filled"}, {K::Created, "filled/deep"}, {K::Created, "filled/deep/file.txt"}}},
      {"write in it", "echo x >> '" + r + "/filled/deep/file.txt'", {{K::Modified, "filled/deep/file.txt"}}},
      {"nested folders", "mkdir -p '" + r + "/x/y/z' && : > '" + r + "/x/y/z/f'",
       {{K::Created, "x"}, {K::Created, "x/y"}, {K::Created, "x/y/z"}, {K::Created, "x/y/z/f"}}},
      {"skipped folders", "echo x > '" + r + "/node_modules/pkg/i.js' && echo x > '" + r + "/.git/index'", {}},
      {"root", "chmod 0755 '" + r + "'", {{K::Modified, ""}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(std::system(c.command.c_str()), 0) << c.name;
    // The set absorbs repeats. While mkdir -p runs, "x/y" can be found by the listing made after
    // "x" is watched and be reported by the kernel as well.
    std::set<std::pair<K, std::string>> got;
    for (const auto& e : sink->settled()) got.insert({e.kind, e.path});
    // A fresh file may be reported as written too; nothing else may show.
    if (c.name == "create") got.insert({K::Modified, "new.txt"});
    if (c.name == "nested folders") std::erase_if(got, [](const auto& e) { return e.first == K::Modified; });
    EXPECT_EQ(got, c.want) << c.name;
  }

  const auto dropped = std::chrono::steady_clock::now();
  { auto gone = std::move(*watcher); }
  std::unique_lock lock(sink->mutex);
  EXPECT_TRUE(sink->changed.wait_for(lock, 1s, [&] { return sink->closed; }));
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);
  lock.unlock();
  stdfs::remove_all(root);
  stdfs::remove_all(away);
}

TEST(Watcher, AFolderBeyondTheWatchBudgetStaysSilentWithOneWarning) {
  const stdfs::path root = make_temp_dir("budget");
  for (int i = 0; i < 10; ++i) stdfs::create_directories(root / ("d" + std::to_string(i)));
  auto sink = std::make_shared<Sink>();
  std::vector<std::string> warnings;
  // The root takes the first of the five watches and four of the ten folders take the rest. The
  // other six are refused, yet one warning is expected.
  auto watcher = Watcher::watch(root, sink->sender(sink),
                                {.max_watches = 5, .warn = [&](std::string_view w) { warnings.emplace_back(w); }});
  ASSERT_TRUE(watcher);
  ASSERT_EQ(std::system(("touch '" + root.string() + "/top' && touch '" + root.string() + "/d9/inner'").c_str()), 0);
  std::set<std::string> paths;
  for (const auto& e : sink->settled()) paths.insert(e.path);
  // Just the file at the root is checked, because which folders got a watch depends on the order
  // the file system lists them.
  EXPECT_TRUE(paths.count("top"));
  EXPECT_EQ(warnings, std::vector<std::string>{"file watch limit reached"});
  // A root that cannot be watched is an error from watch() itself, unlike a folder below it.
  EXPECT_FALSE(Watcher::watch(root / "missing", [](FsEvent) {}));
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace tavro::fs
