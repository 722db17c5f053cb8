#include "tavro/store/ids.hpp"

#include <gtest/gtest.h>

namespace tavro::store {
namespace {

TEST(EntityIds, KnownValuesForProjectOne) {
  // "file", project 1 as 8 little-endian bytes, a zero byte, "abc".
  EXPECT_EQ(fnv1a64(std::string_view("file\x01\0\0\0\0\0\0\0\0abc", 16)), 11145133483409140434ULL);
  EXPECT_EQ(file_entity_id(1, "abc"), 5572566741704570217);
  EXPECT_EQ(package_entity_id(1, "abc"), 4975482037536518552);
  EXPECT_EQ(symbol_entity_id(1, 4975482037536518552, "abc.f", ""), 960691033520916164);
}

TEST(EntityIds, KeyPartsAreSeparatedAndNeverNegative) {
  // Moving a character across the part boundary changes the id.
  EXPECT_NE(symbol_entity_id(1, 2, "ab", "c"), symbol_entity_id(1, 2, "a", "bc"));
  EXPECT_NE(file_entity_id(1, "abc"), file_entity_id(2, "abc"));
  EXPECT_NE(file_entity_id(1, "abc"), package_entity_id(1, "abc"));
  for (std::int64_t project : {0LL, 1LL, -1LL, 1LL << 40}) {
    EXPECT_GE(file_entity_id(project, "x"), 0);
    EXPECT_GE(symbol_entity_id(project, -5, "p.F", "ff"), 0);
  }
}

}  // namespace
}  // namespace tavro::store
