/*
 * Holds either a result or an error and turns a failed call into an early return. A failing
 * function returns `unexpected(e)`, and the `Unexpected` wrapper converts implicitly to whichever
 * `Expected` the function declares. Callers test the result before reading `value()` or `error()`,
 * since those check the state only by `assert`. `TAVRO_TRY` passes a failure on to the enclosing
 * function and drops a success value.
 */
#pragma once
// A small value-or-error type: every component returns its own error type
// through it instead of throwing.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavro {

template <class E>
struct Unexpected {
  E error;
};

// Decays the argument so that the wrapper owns its error instead of referring to the caller's
// object.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  // Default construction is a success holding a value-initialised T, for example 0 for an int.
  Expected()
    requires std::is_default_constructible_v<T>
      : state_(std::in_place_index<0>) {}
  Expected(const T& value) : state_(std::in_place_index<0>, value) {}
  Expected(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  // Leaves out Expected and T themselves, so copies, moves and the two overloads above keep those
  // cases.
  template <class U>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::decay_t<U>, Expected>) &&
             (!std::is_same_v<std::decay_t<U>, T>)
  Expected(U&& value) : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}
  template <class G>
  Expected(Unexpected<G> error) : state_(std::in_place_index<1>, E(std::move(error.error))) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(state_); }
  const T& value() const& { assert(has_value()); return std::get<0>(state_); }
  // The reference points into this expiring object, so move the value out before the full
  // expression ends.
  T&& value() && { assert(has_value()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!has_value()); return std::get<1>(state_); }
  const E& error() const& { assert(!has_value()); return std::get<1>(state_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(state_)); }

 private:
  // Index 0 is the value and 1 the error; going by index keeps the two apart even when T and E are
  // the same type.
  std::variant<T, E> state_;
};

// Expected<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(Unexpected<G> error) : error_(E(std::move(error.error))), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  // Exists on success too, so default construction needs a default-constructible E; only `failed_`
  // tells the state.
  E error_{};
  bool failed_ = false;
};

}  // namespace tavro

// Returns the error of an Expected expression from the enclosing function.
#define TAVRO_TRY(expr)                                         \
  do {                                                          \
    auto&& tavro_try_result_ = (expr);                          \
    if (!tavro_try_result_) {                                   \
      return ::tavro::unexpected(std::move(tavro_try_result_).error()); \
    }                                                           \
  } while (false)
