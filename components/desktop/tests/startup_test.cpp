/*
 * Tests start-up against a real store on disk and, at the end, the desktop program itself. Most
 * tests index small Go projects with the command-line program, open a Dashboard through
 * DataAccess::from_store() and check its tiles, settings and recovery from a damaged or held
 * store. The last test starts the desktop as a child process and watches its log and error files.
 * Tests that read the log in their own process call drain_log() first, while the child's output is
 * polled with a time limit.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/testing/store.hpp"
#include "tavro/desktop/startup.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;

// The three programs are taken from the build tree, so they must be built before these tests run.
const fs::path kTavro = fs::path(TAVRO_BINARY_DIR) / "programs/tavro/tavro";
const fs::path kSql = fs::path(TAVRO_BINARY_DIR) / "tools/tavro-sql/tavro-sql";
const fs::path kDesktop = fs::path(TAVRO_BINARY_DIR) / "programs/tavro-desktop/tavro-desktop";

// A file that can't be opened gives an empty string, which lets callers poll for a file that
// doesn't exist yet.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Joins the contents of all files in the folder, in no fixed order. Because of the error code a
// missing folder gives an empty string instead of an exception, so this too can be polled.
std::string logs_in(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) all += read_all(e.path());
  return all;
}

// Runs a command through the shell and returns its standard output. The output is read to the end
// before pclose, so the child can't block on a full pipe. A non-zero exit fails the test and
// prints what was read.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
  return out;
}

// Single quotes keep spaces and shell characters literal, provided the path itself has no single
// quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Adds throwaway Go projects to the store fixture. They lie beside the home folder, not in it, so
// they are listed in made_ and removed separately.
class DesktopStartup : public store::testing::StoreTest {
 protected:
  // Writes a module in which main calls one named function, so there is a symbol and a call to
  // index. The folder name starts with that of the home folder, which ties it to this test's
  // store.
  fs::path fixture(const std::string& name, const std::string& function) {
    const fs::path dir = home_.parent_path() / (home_.filename().string() + "-" + name);
    fs::create_directories(dir);
    std::ofstream(dir / "go.mod") << "module example.com/" << name << "\n\ngo 1.19\n";
    std::ofstream(dir / "main.go") << "package main\n\nfunc " << function << "() int {\n\treturn 1\n}\n\nfunc main() {\n\t"
                                   << function << "()\n}\n";
    made_.push_back(dir);
    return dir;
  }
  // Error output is merged into the captured text so that a failed run shows its message.
  void index(const fs::path& dir) { shell(quoted(kTavro) + " index " + quoted(dir) + " 2>&1"); }
  void TearDown() override {
    // With an error code, a path that is already gone or can't be removed doesn't throw, and the
    // base class still gets to clean up.
    std::error_code ec;
    for (const auto& d : made_) fs::remove_all(d, ec);
    StoreTest::TearDown();
  }
  std::vector<fs::path> made_;
};

// Throws if the dashboard isn't on the start route. The reference points into that route, so it
// must not be used after a project has been opened.
const std::vector<ProjectTile>& tiles_of(const Dashboard& d) { return std::get<StartRoute>(d.route).tiles; }

TEST_F(DesktopStartup, AFreshDataFolderGivesDefaultsAndLogsTheStart) {
  // Start-up has to create the home folder itself here; otherwise the permission checks below
  // would test the fixture's folder.
  fs::remove_all(home_);
  init_logging();
  auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
  EXPECT_FALSE(d->theme.dark);
  EXPECT_TRUE(d->show_sidebar && d->show_outline && d->show_inspector);
  EXPECT_TRUE(tiles_of(*d).empty());
  drain_log();
  struct stat st {};
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must give access to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string log = logs_in(home_ / "logs");
  EXPECT_NE(log.find("tavro_desktop: desktop logging initialized log_dir=\"" + (home_ / "logs").string() + "\" pid="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tavro_desktop: desktop starting"), std::string::npos);
}

TEST_F(DesktopStartup, IndexedProjectsBecomeTilesInRegistryOrderAndSettingsPersist) {
  index(fixture("alpha", "Alpha"));
  index(fixture("beta", "Beta"));
  auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
  const auto& tiles = tiles_of(*d);
  ASSERT_EQ(tiles.size(), 2u);
  // The expected order is read from the registry, so the test doesn't depend on which project was
  // indexed first.
  const auto registry = app::load_project_registry();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tiles[i].entry.name, registry[i].name);
    EXPECT_TRUE(tiles[i].ready) << tiles[i].entry.name;
    EXPECT_FALSE(tiles[i].note.has_value());
  }
  EXPECT_TRUE(d->index_queue.waiting.empty());

  d->toggle_theme();
  // Panel 1 is the inspector, as the check on the next dashboard shows.
  d->toggle_panel(1);
  d->open_project(tiles[0].entry);
  ASSERT_TRUE(std::holds_alternative<LoadedProject>(std::get<ProjectRoute>(d->route).state));
  // The flag is set by hand because ending a drag stores the threshold only if one is under way.
  d->overview()->threshold_dragging = true;
  d->overview()->threshold = 0.3f;
  EXPECT_TRUE(d->end_overview_threshold_drag());
  // The palette finds the project's file and opens it.
  d->open_palette();
  // The keys are sent one by one, as typing would, and the query stops short of the full file
  // name.
  for (char c : std::string("main.g")) d->handle_key({.key = std::string(1, c), .text = std::string(1, c)});
  ASSERT_FALSE(d->palette.rows.empty());
  EXPECT_EQ(d->palette.rows[0].detail, "main.go");
  d->handle_key({.key = "enter"});
  ASSERT_NE(d->file_scope(), nullptr);
  EXPECT_EQ(d->file_scope()->path, "main.go");
  EXPECT_NE(d->file_scope()->code.preview->text->find("func main()"), std::string::npos);
  EXPECT_TRUE(d->file_scope()->symbol.has_value());

  // A second dashboard shares nothing with the first but the store, so these values must have been
  // written there.
  auto next = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
  EXPECT_TRUE(next->theme.dark);
  EXPECT_FALSE(next->show_inspector);
  EXPECT_TRUE(next->show_sidebar);
  EXPECT_EQ(next->load_overview_threshold(), 0.3f);
}

TEST_F(DesktopStartup, ADamagedStoreIsRebuiltAndItsProjectsWaitToBeIndexed) {
  index(fixture("alpha", "Alpha"));
  index(fixture("beta", "Beta"));
  {
    // The block destroys this dashboard before the database file is overwritten. The dark theme is
    // a non-default setting whose loss can be seen later.
    auto before = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
    before->toggle_theme();
  }
  // Fills 65536 bytes with a repeatable pattern, so the file is no database but is the same on
  // every run. Each byte is the low eight bits of the shifted product: byte 0 is 0 and byte 1 is
  // 187.
  std::string noise(1 << 16, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::ofstream(db_path(), std::ios::binary | std::ios::trunc) << noise;
  auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
  EXPECT_FALSE(d->theme.dark);  // the settings went with the old file
  const auto& tiles = tiles_of(*d);
  ASSERT_EQ(tiles.size(), 2u);
  for (const auto& t : tiles) ASSERT_TRUE(t.rebuild.has_value()) << t.entry.name;
  // One project is indexed at a time. The running one has already left the waiting list, so that
  // list holds one entry and not two.
  EXPECT_EQ(tiles[0].rebuild->kind, ProjectRebuildState::Kind::Running);
  EXPECT_EQ(tiles[1].rebuild->kind, ProjectRebuildState::Kind::Queued);
  EXPECT_EQ(d->index_queue.waiting.size(), 1u);
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "Waiting to index"));
  // Both projects are indexed again in the background.
  ASSERT_TRUE(testing::settle(d));
  for (const auto& t : tiles_of(*d)) {
    EXPECT_FALSE(t.rebuild.has_value()) << t.entry.name;
    EXPECT_TRUE(t.ready) << t.entry.name;
  }
  // Opens the store separately to confirm that the projects are on disk and not just in the
  // dashboard's tiles.
  auto reopened = store::Store::open_default();
  ASSERT_TRUE(reopened);
  for (const auto& t : tiles) EXPECT_TRUE(reopened->project_id_for(t.entry.root_path).value().has_value());
}

TEST_F(DesktopStartup, AStoreHeldByAnotherProcessIsLeftAloneAndLogged) {
  index(fixture("alpha", "Alpha"));
  init_logging();
  const std::string before = read_all(db_path());
  FILE* holder = ::popen((quoted(kSql) + " --hold 4 \"SELECT 'ready'\"").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[64] = {};
  // Waits for the holder's first line, so the other process has run its query before the dashboard
  // tries the store.
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  auto d = Dashboard::with_persisted_theme(DataAccess::from_store(), TabBuilders::defaults());
  const auto& tiles = tiles_of(*d);
  ASSERT_EQ(tiles.size(), 1u);
  ASSERT_TRUE(tiles[0].note.has_value());
  EXPECT_EQ(**tiles[0].note, "index unavailable");
  EXPECT_TRUE(d->index_queue.waiting.empty());
  // Waits for the holder to exit; a zero status shows that it ran without error.
  EXPECT_EQ(::pclose(holder), 0);
  // Comparing every byte proves that a store in use is not mistaken for a damaged one and
  // replaced.
  EXPECT_EQ(read_all(db_path()), before);
  drain_log();
  const std::string log = logs_in(home_ / "logs");
  EXPECT_NE(log.find("ERROR"), std::string::npos);
  EXPECT_NE(log.find("tavro_desktop::index: startup store rebuild failed error="), std::string::npos) << log;
  EXPECT_NE(log.find("project query failed action=\"load project tile summary\""), std::string::npos) << log;
}

// The program, offscreen: it starts, logs and keeps running until stopped.
struct Launched {
  pid_t pid = -1;
  std::string err;
};

// Starts the desktop with a copy of this process's environment in which the given entries replace
// those of the same name. Its error output goes to err_file, and the caller must stop the process.
Launched launch_desktop(const std::vector<std::string>& env_overrides, const fs::path& err_file) {
  std::vector<std::string> env;
  // Compares names up to and including the equals sign, so TAVRO_LOG doesn't match a longer name
  // that begins the same way. Old entries are left out because a lookup could otherwise find them
  // before the new ones.
  auto overridden = [&](std::string_view entry) {
    for (const auto& o : env_overrides)
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1)) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) env.emplace_back(*e);
  for (const auto& o : env_overrides) env.push_back(o);
  env.push_back("QT_QPA_PLATFORM=offscreen");
  // These pointers refer to the strings in env, so env must not change from here until the spawn.
  // The list has to end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 is standard error. The file is emptied at each launch, so the second run's text
  // isn't mixed with the first's.
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = kDesktop.string();
  char* argv[] = {program.data(), nullptr};
  Launched out;
  // posix_spawn returns the error number itself, and zero means success.
  EXPECT_EQ(::posix_spawn(&out.pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return out;
}

// Tries up to 200 times with 50 ms between tries, about ten seconds, and returns as soon as the
// condition holds.
bool wait_for(const std::function<bool()>& ready) {
  for (int i = 0; i < 200; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Asks the process to end and then waits for it, which also keeps it from staying behind as a
// zombie. The result is the raw wait status, not an exit code.
int stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST_F(DesktopStartup, TheProgramStartsOffscreenAndReportsAnUncreatableLogFolder) {
  const fs::path err = home_.parent_path() / (home_.filename().string() + ".err");
  // TearDown removes this too, since remove_all accepts a plain file.
  made_.push_back(err);
  {
    // An invalid filter falls back to the default, which lets the desktop's info events through.
    Launched run = launch_desktop({"TAVRO_LOG=tavro_desktop=loud"}, err);
    const bool started = wait_for([&] { return logs_in(home_ / "logs").find("desktop starting") != std::string::npos; });
    EXPECT_TRUE(started);
    // Leaves time for a crash just after the log line. With WNOHANG, waitpid returns 0 while the
    // child runs and its pid once it has ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(::waitpid(run.pid, nullptr, WNOHANG), 0);  // still running
    stop(run.pid);
    EXPECT_NE(logs_in(home_ / "logs").find("desktop logging initialized"), std::string::npos);
  }
  {
    // A regular file in place of the parent folder makes creating the log folder fail whatever
    // rights the user has.
    const fs::path blocked = home_ / "file";
    std::ofstream(blocked) << "x";
    Launched run = launch_desktop({"TAVRO_HOME=" + (blocked / "home").string()}, err);
    EXPECT_TRUE(wait_for([&] { return read_all(err).find('\n') != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(::waitpid(run.pid, nullptr, WNOHANG), 0);  // the window still opens
    stop(run.pid);
    const std::string text = read_all(err);
    const std::string want = "tavro: failed to create log directory " + (blocked / "home" / "logs").string() + ": ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The text after the last colon is not compared.
    EXPECT_EQ(text.rfind(want, 0), 0u) << text;
    std::istringstream lines(text);
    int ours = 0;
    for (std::string l; std::getline(lines, l);) ours += l.rfind("tavro", 0) == 0 ? 1 : 0;
    EXPECT_EQ(ours, 1) << text;  // Qt may add notes of its own
  }
}

}  // namespace
}  // namespace tavro::desktop
