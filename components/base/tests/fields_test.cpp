/*
 * Checks the compile-time field lists of records: that an embedded record's fields are flattened
 * into the outer list, and that visiting a record reaches its real members. Outer embeds Inner
 * between two fields of its own, so both the count and the order show the flattening.
 */
#include "tavro/base/fields.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Inner {
  std::int32_t first = 1;
  double second = 2.5;
  static constexpr auto kFields = std::tuple{tavro::field("first", &Inner::first), tavro::field("second", &Inner::second)};
};

struct Outer {
  std::string id = "a";
  Inner inner;
  std::int64_t last = 3;
  static constexpr auto kFields =
      std::tuple{tavro::field("id", &Outer::id), tavro::embedded(&Outer::inner), tavro::field("last", &Outer::last)};
};

// id and last count one each and the embedded Inner counts two, with no entry for inner itself.
static_assert(tavro::field_count<Outer>() == 4);

TEST(FieldsTest, EmbeddedRecordsFieldsStandInPlaceInDeclarationOrder) {
  std::vector<std::string> names;
  tavro::for_each_field<Outer>([&](const auto& field) { names.emplace_back(field.name); });
  EXPECT_EQ(names, (std::vector<std::string>{"id", "first", "second", "last"}));
}

TEST(FieldsTest, ValuesAreTheRecordsOwnMembers) {
  Outer record;
  tavro::for_each_value(record, [](std::string_view name, auto& value) {
    // The lambda is instantiated for each member type; this keeps the assignment to int32 members,
    // so last, an int64, is left out. The new 7 differs from the default 1, which shows that value
    // refers to the member and not to a copy.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::int32_t>) {
      if (name == "first") value = 7;
    }
  });
  EXPECT_EQ(record.inner.first, 7);
  std::vector<std::string> seen;
  // Visiting through a const reference must work as well.
  const Outer& view = record;
  tavro::for_each_value(view, [&](std::string_view name, const auto&) { seen.emplace_back(name); });
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
