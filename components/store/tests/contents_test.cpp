// Stored file bytes read by content hash, in parts by row position.

#include "tavro/store/contents.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "tavro/testing/store.hpp"

namespace tavro::store {
namespace {

using testing::StoreTest;

class ContentsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_.emplace(open_store());
  }
  void TearDown() override {
    store_.reset();
    StoreTest::TearDown();
  }

  // `rows` one-byte contents of the project that nobody asks for.
  void filler(std::int64_t project, int rows) {
    testing::exec(*store_,
                  "INSERT INTO file_contents (project_id, content_hash, content, size, line_count) SELECT "
                  "$1, 'filler' || (i + $2), 'x'::BLOB, 1, 0 FROM range($3) t(i)",
                  {project, filled_, rows});
    filled_ += rows;
  }
  void content(std::int64_t project, const std::string& hash, const std::string& bytes) {
    testing::exec(*store_,
                  "INSERT INTO file_contents (project_id, content_hash, content, size, line_count) VALUES "
                  "($1, $2, $3::BLOB, $4, 1)",
                  {project, hash, bytes, bytes.size()});
  }

  std::optional<Store> store_;
  int filled_ = 0;
};

TEST_F(ContentsTest, EachHashGetsItsOwnBytesWhereverItIsStoredAndWhateverTheNumberOfReaders) {
  // Runs of the engine hold 2,048 rows: wanted contents sit at the edges of
  // runs and far apart, so a part whose row range is cut short loses them.
  const int gaps[] = {5, 3000, 1, 2046, 4100, 2047, 0};
  std::set<std::string> wanted;
  std::map<std::string, std::string> expected;
  for (std::size_t k = 0; k < std::size(gaps); ++k) {
    filler(1, gaps[k]);
    const std::string hash = "want" + std::to_string(k);
    content(1, hash, "bytes of file " + std::to_string(k) + "\n");
    wanted.insert(hash);
    expected[hash] = "bytes of file " + std::to_string(k) + "\n";
  }
  content(2, "want0", "bytes of the other project");
  wanted.insert("never stored");
  for (const std::size_t readers : {0, 1, 2, 4, 16}) {
    auto read = read_file_contents(*store_, wanted, 1, readers);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, expected) << readers << " readers";
  }
  auto any_project = read_file_contents(*store_, {"want0"}, 0, 4);
  ASSERT_TRUE(any_project) << any_project.error().display();
  EXPECT_EQ(any_project->size(), 1U);

  auto none = read_file_contents(*store_, {}, 1, 4);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());

  // A part that cannot be read fails the whole read, on whichever thread it ran.
  testing::exec(*store_, "ALTER TABLE file_contents DROP COLUMN content");
  EXPECT_FALSE(read_file_contents(*store_, wanted, 1, 4));
}

}  // namespace
}  // namespace tavro::store
