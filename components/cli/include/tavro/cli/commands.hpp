#pragma once
// The one error of every command handler and of the dispatcher. Three kinds
// wrap a lower error and show a fixed, calm sentence (the lower error's own
// text goes to the support log only); the fourth carries a finished message
// written for the user.

#include <string>
#include <variant>

#include "tavro/base/json.hpp"
#include "tavro/base/one_of.hpp"
#include "tavro/store/error.hpp"

namespace tavro::cli {

struct CommandError : OneOf<CommandError> {
  // Each kind's display() is what the user reads after "tavro: " (before
  // sanitising).
  struct Store {
    store::StoreError error;
    std::string display() const;
  };
  // An operating-system i/o error: its errno value (EIO when none was known).
  struct Io {
    int os_error = 0;
    std::string display() const;
  };
  struct Json {
    json::JsonError error;
    std::string display() const;
  };
  struct User {
    std::string message;
    std::string display() const;
  };

  using Value = std::variant<Store, Io, Json, User>;

  CommandError() = default;
  template <AlternativeOf<CommandError> T>
  CommandError(T&& error) : value(std::forward<T>(error)) {}
  CommandError(store::StoreError error) : value(Store{std::move(error)}) {}
  CommandError(json::JsonError error) : value(Json{std::move(error)}) {}

  static CommandError user(std::string message) { return CommandError(User{std::move(message)}); }
  // The i/o error of the last failed system call (errno), EIO when errno is 0.
  static CommandError io_from_errno();

  // The wrapped error's own text (the message for User), for the log.
  std::string detail() const;

  Value value;
};

// The display text of an errno value: "<strerror> (os error N)".
std::string os_error_text(int os_error);

}  // namespace tavro::cli
