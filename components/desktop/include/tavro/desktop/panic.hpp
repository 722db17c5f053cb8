#pragma once
// Failures that escape drawing code ("panics"): how they are reported, and
// the boundary that keeps one failing file tab from taking the window down.

#include <exception>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavro/design/theme.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

// A failure raised with `panic`, carrying where it was raised.
struct Panic : std::runtime_error {
  Panic(const std::string& message, std::string where) : std::runtime_error(message), location(std::move(where)) {}
  std::string location;  // "file:line"
};

[[noreturn]] void panic(const std::string& message, std::source_location at = std::source_location::current());

// The payload's text for the log: what() of an exception, a thrown string,
// else "non-string panic".
std::string panic_payload(const std::exception_ptr& error);
// Logs "panic" (payload, location) when the panic logger is installed, then
// prints "tavro-desktop: panic at {location}: {payload}" on stderr.
void report_panic(const std::exception_ptr& error);
// Turns on logging of panics and reports exceptions that escape anywhere
// (worker threads too) before the process aborts.
void install_panic_logger();
bool panic_logger_installed();

namespace panic_boundary {

// The payload's text for people: the exception's text or a thrown string,
// else "<non-string panic payload>".
std::string panic_message(const std::exception_ptr& error);
ui::El error_card(const std::string& message, const design::Theme& theme);
// Draws `body`; a failure while building, laying out or painting it is
// reported and replaced by the error card.
ui::El render_with_boundary(std::string_view tab_name, const design::Theme& theme, std::function<ui::El()> body);

}  // namespace panic_boundary
}  // namespace tavro::desktop
