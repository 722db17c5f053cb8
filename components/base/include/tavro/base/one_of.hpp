#pragma once
// The shared part of a value that is one of several small structs (an
// error's kinds, a progress event's kinds): callers branch on the type of the
// alternative it holds. `Self` derives from OneOf<Self> and holds its
// std::variant as the public member `value`; the alternatives are nested in
// `Self`, so the variant cannot be named here.
//
// An error in this shape gives each alternative its own `display()` (the
// text users see for that kind of failure) and inherits `display()` for the
// whole value; a one-kind error is a single such struct on its own.

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavro {

template <class Self>
class OneOf {
 public:
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(self().value);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&self().value);
  }
  // The index of the alternative held.
  std::size_t tag() const { return self().value.index(); }
  // The text of the alternative held.
  std::string display() const {
    return std::visit([](const auto& alternative) { return std::string(alternative.display()); }, self().value);
  }

 private:
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// A value that `Self` is built from implicitly: one of its alternatives (or
// what converts to one), never `Self` itself, which its copy and move take.
template <class T, class Self>
concept AlternativeOf =
    std::is_constructible_v<typename Self::Value, T&&> && !std::is_same_v<std::decay_t<T>, Self>;

}  // namespace tavro
