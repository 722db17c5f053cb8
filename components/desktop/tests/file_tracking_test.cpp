/*
 * Checks that a dashboard keeps its file statuses right through a flood of changes on disk while
 * calling the scan only a few times. The test builds a folder, opens it as a project over FakeData
 * and compares the statuses the dashboard settles on with a direct scan of the same paths. Waiting
 * goes through until(), which runs the UI thread's events between checks.
 */
#include <gtest/gtest.h>

#include <utime.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_data.hpp"
#include "tavro/testing/temp_dir.hpp"
#include "tavro/base/sha256.hpp"

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;

// Processes events before each check, so done() sees what they delivered; false once the limit has
// passed.
bool until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A folder of 10,000 files of which some are "indexed" (their hashes known);
// the exact scan hashes files against those and counts its calls.
TEST(FileTracking, AFloodOfChangesSettlesToTheFullScanInFewStoreCalls) {
  const fs::path root = tavro::testing::make_temp_dir("flood");
  std::vector<std::string> paths;
  for (int i = 0; i < 10000; ++i) {
    // Makes 100 folders of 100 files: file 1234 becomes d12/f1234.txt.
    const std::string p = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt";
    tavro::testing::write_file(root / p, "v" + std::to_string(i) + "\n");
    paths.push_back(p);
  }
  std::map<std::string, std::string> indexed;
  // Every 50th file is indexed, 200 in all; the other 9,800 count as NotIndexed.
  for (int i = 0; i < 10000; i += 50) indexed[paths[i]] = sha256::hex_digest(tavro::testing::read_file(root / paths[i]));
  std::atomic<int> calls{0};
  auto scan_now = [root, indexed](const std::vector<std::string>& asked) {
    FileStatuses out;
    for (const auto& p : asked) {
      auto it = indexed.find(p);
      if (it == indexed.end()) out[p] = FileStatus::NotIndexed;
      else out[p] = sha256::hex_digest(tavro::testing::read_file(root / p)) == it->second ? FileStatus::Current
                                                                                         : FileStatus::Stale;
    }
    return out;
  };
  auto f = std::make_shared<testing::FakeData>();
  // Captures locals by reference, so the dashboard has to be gone before they are.
  f->scan = [&](const std::vector<std::string>& asked) -> DataResult<FileStatuses> {
    ++calls;
    return scan_now(asked);
  };
  f->projects = {{"flood", root, 1, 0}};
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  d->open_project(f->projects[0]);
  ASSERT_TRUE(until([&] { return d->file_statuses->size() == 10000; }, std::chrono::seconds(30)));
  // Opening the project costs one scan.
  ASSERT_EQ(calls, 1);

  // Every file touched, five indexed ones edited.
  for (const auto& p : paths) ::utime((root / p).c_str(), nullptr);
  // Edits files 0, 50, 100, 150 and 200, all indexed. The merely touched ones keep their hash and
  // so stay Current.
  for (int i = 0; i < 5; ++i) tavro::testing::write_file(root / paths[i * 50], "edited\n");
  const FileStatuses fresh = scan_now(paths);
  ASSERT_TRUE(until([&] { return *d->file_statuses == fresh; }, std::chrono::seconds(30)));
  // Leaves time for a late batch of changes, which would show in the checks below.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  QCoreApplication::processEvents();
  EXPECT_EQ(*d->file_statuses, fresh);
  // The opening scan is taken off, which leaves at most three for the flood.
  EXPECT_LE(calls - 1, 3);
  EXPECT_EQ(std::count_if(fresh.begin(), fresh.end(), [](const auto& s) { return s.second == FileStatus::Stale; }), 5);
  d.reset();
  fs::remove_all(root);
}

}  // namespace
}  // namespace tavro::desktop
