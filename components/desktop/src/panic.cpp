/*
 * Turns a thrown value into text and a location, then reports it to standard error and, once
 * install_panic_logger has run, to the support log. payload_of sorts the value by type, and both
 * ways out rest on it. An exception nobody catches ends in on_terminate, which reports, drains the
 * log and aborts. One thrown while a view renders goes to the handler set by render_with_boundary,
 * which reports it and draws an error card in place of that view.
 */
#include "tavro/desktop/panic.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>

#include "tavro/cli/support_log.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/desktop/startup.hpp"

namespace tavro::desktop {
namespace {

std::atomic<bool> g_logger_installed{false};

struct Payload {
  std::string text;
  bool is_text = false;
  std::string location = "unknown";
};

// Rethrows to learn the type, so the pointer must not be null. Panic is tested first, as it alone
// carries a location.
Payload payload_of(const std::exception_ptr& error) {
  Payload p;
  try {
    std::rethrow_exception(error);
  } catch (const Panic& e) {
    p = {e.what(), true, e.location};
  } catch (const std::exception& e) {
    p = {e.what(), true, "unknown"};
  } catch (const std::string& s) {
    p = {s, true, "unknown"};
  } catch (const char* s) {
    // A thrown null pointer becomes empty text, since a std::string must not be built from null.
    p = {s ? s : "", true, "unknown"};
  } catch (...) {
    p = {"non-string panic", false, "unknown"};
  }
  return p;
}

// abort runs no destructors or exit handlers, so the log has to be drained before it.
[[noreturn]] void on_terminate() {
  if (auto error = std::current_exception()) report_panic(error);
  else std::cerr << "tavro-desktop: terminate called without an exception\n";
  drain_log();
  std::abort();
}

}  // namespace

void panic(const std::string& message, std::source_location at) {
  throw Panic(message, std::string(at.file_name()) + ":" + std::to_string(at.line()));
}

std::string panic_payload(const std::exception_ptr& error) { return payload_of(error).text; }

void report_panic(const std::exception_ptr& error) {
  const Payload p = payload_of(error);
  if (g_logger_installed.load()) {
    cli::log_event(cli::LogLevel::Error, "tavro_desktop", "panic", {{"payload", p.text}, {"location", p.location}});
  }
  std::cerr << "tavro-desktop: panic at " << p.location << ": " << p.text << "\n";
}

void install_panic_logger() {
  // Set before the handler goes in, so a terminate that reaches on_terminate already finds the
  // support log enabled.
  g_logger_installed = true;
  std::set_terminate(on_terminate);
}

bool panic_logger_installed() { return g_logger_installed.load(); }

namespace panic_boundary {

std::string panic_message(const std::exception_ptr& error) {
  const Payload p = payload_of(error);
  return p.is_text ? p.text : "<non-string panic payload>";
}

ui::El error_card(const std::string& message, const design::Theme& theme) {
  const float pad = theme.space[4], gap = theme.space[2];
  ui::El card = ui::column()
                    .gap(gap)
                    .w(560)
                    .pad(pad)
                    .radius(8)
                    .border(color(theme.border))
                    .bg(color(theme.raised))
                    .items(ui::Align::Start);
  // With a pad of 16 the text may be 560 - 32 = 528 wide, the inner width of the card.
  card.child(ui::text("This view couldn't be drawn: " + message)
                 .font_size(theme.heading.size)
                 .line_height(theme.heading.line_height)
                 .weight(600)
                 .max_w(560 - 2 * pad));
  card.child(ui::text(std::string("Other tabs still work. Switch to another view, or reopen the project."))
                 .font_size(theme.body.size)
                 .color(color(theme.ink_secondary))
                 .max_w(560 - 2 * pad));
  return ui::row().flex1().items(ui::Align::Center).justify(ui::Justify::Center).pad(pad).child(card);
}

ui::El render_with_boundary(std::string_view tab_name, const design::Theme& theme, std::function<ui::El()> body) {
  // The handler may run after the viewed text is gone, so it captures an owned copy.
  const std::string name(tab_name);
  return ui::boundary(std::move(body), [name, theme](std::exception_ptr error) {
    report_panic(error);
    const std::string message = panic_message(error);
    std::cerr << "[tavro] " << name << " render panicked: " << message << "\n";
    return error_card(message, theme);
  });
}

}  // namespace panic_boundary
}  // namespace tavro::desktop
