/*
 * Builds the texts of command errors: display() gives a fixed sentence for store, i/o and JSON
 * failures and the message itself for user errors, while detail() visits the variant for the
 * underlying cause.
 */
#include <cerrno>
#include <cstring>

#include "tavro/cli/commands.hpp"

namespace tavro::cli {

std::string os_error_text(int os_error) {
  return std::string(std::strerror(os_error)) + " (os error " + std::to_string(os_error) + ")";
}

CommandError CommandError::io_from_errno() {
  // Read errno first, since later library calls may change it. Zero becomes EIO, so a failure is
  // not described as success.
  const int code = errno;
  return CommandError(Io{code != 0 ? code : EIO});
}

std::string CommandError::Store::display() const { return "tavro couldn't read its data"; }
std::string CommandError::Io::display() const { return "tavro ran into an i/o problem"; }
std::string CommandError::Json::display() const { return "tavro couldn't format the output"; }
std::string CommandError::User::display() const { return message; }

std::string CommandError::detail() const {
  struct Visitor {
    std::string operator()(const Store& store) const { return store.error.display(); }
    std::string operator()(const Io& io) const { return os_error_text(io.os_error); }
    std::string operator()(const Json& json) const { return json.error.display(); }
    std::string operator()(const User& user) const { return user.message; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace tavro::cli
