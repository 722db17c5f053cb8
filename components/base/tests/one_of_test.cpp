/*
 * Checks OneOf, a base that gives a struct holding a variant its queries by alternative: is, get,
 * tag and display. Sample is a small error type with two alternatives, one with data and one
 * without.
 */
#include "tavro/base/one_of.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

namespace tavro {
namespace {

struct Sample : OneOf<Sample> {
  struct Missing {
    std::string path;
    std::string display() const { return "missing: " + path; }
  };
  struct Cancelled {
    std::string display() const { return "cancelled"; }
  };

  using Value = std::variant<Missing, Cancelled>;

  Sample() = default;
  // The constraint keeps this forwarding constructor to the listed alternatives. It is not
  // explicit, so a function returning Sample can return a Missing directly.
  template <AlternativeOf<Sample> T>
  Sample(T&& alternative) : value(std::forward<T>(alternative)) {}

  Value value;
};

static_assert(std::is_convertible_v<Sample::Missing, Sample>);
// An unrelated type must be refused by the constraint itself, not by an error inside the
// constructor.
static_assert(!std::is_convertible_v<int, Sample>);
static_assert(sizeof(Sample) == sizeof(Sample::Value), "the base adds no state");

TEST(OneOf, TheHeldAlternativeIsReadByItsTypeAndSurvivesCopies) {
  const Sample missing = Sample::Missing{"a.go"};
  ASSERT_TRUE(missing.is<Sample::Missing>());
  EXPECT_FALSE(missing.is<Sample::Cancelled>());
  EXPECT_EQ(missing.get<Sample::Missing>()->path, "a.go");
  // Asking for an alternative that is not held gives a null pointer, not an exception.
  EXPECT_EQ(missing.get<Sample::Cancelled>(), nullptr);
  // Tags follow the order in Value, so reordering the variant changes them.
  EXPECT_EQ(missing.tag(), 0U);

  // Copies and moves go to the copy and move constructors, not into the
  // variant as a new alternative.
  Sample copy = missing;
  // A non-const source is the hard case: an unconstrained T&& constructor would match Sample&
  // better than the copy constructor does.
  Sample& source = copy;
  Sample again(source);
  EXPECT_EQ(again.get<Sample::Missing>()->path, "a.go");
  const Sample moved(std::move(copy));
  EXPECT_EQ(moved.get<Sample::Missing>()->path, "a.go");

  const Sample cancelled = Sample::Cancelled{};
  EXPECT_TRUE(cancelled.is<Sample::Cancelled>());
  EXPECT_EQ(cancelled.tag(), 1U);

  // The whole value shows the held alternative's own text.
  EXPECT_EQ(missing.display(), "missing: a.go");
  EXPECT_EQ(cancelled.display(), "cancelled");
}

}  // namespace
}  // namespace tavro
