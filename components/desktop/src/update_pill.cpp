/*
 * Runs the self-update pill: one background thread polls for a newer version, another fetches it,
 * and render turns the shared UpdateState into an element. The threads do not touch the dashboard
 * directly; they hold a weak pointer and hand changes over through post_to_dashboard. The usual
 * path is Checking, Available, Downloading, Ready, and presses on the pill call start_download and
 * apply_and_quit, which act only in the state they expect. Beside the visible state,
 * update_download records the one transfer in flight, so the two can differ.
 */
#include "tavro/desktop/update_pill.hpp"

#include <pthread.h>

#include <QCoreApplication>

#include <cmath>
#include <cstdio>
#include <exception>
#include <thread>

#include "tavro/base/platform.hpp"
#include "tavro/base/text.hpp"
#include "tavro/cli/main.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/update/restart.hpp"

namespace tavro::desktop::update_pill {
namespace fs = std::filesystem;

namespace {

using ui::Align;
using ui::El;
using Weak = std::weak_ptr<Dashboard>;

constexpr const char* kStarting = "Starting download\u2026";

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

void error_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

std::string io_text(const update::Error& e) {
  if (const auto* io = e.get<update::Error::Io>()) return io->reason.empty() ? io->source.message() : io->reason;
  return e.display();
}

// Applied through a posted action on the dashboard. UpToDate and Unreachable both fall into the
// last branch and give Idle, so an unreachable server is treated like having nothing to offer.
void apply_check_outcome(Dashboard& d, const CheckOutcome& outcome) {
  // The one download keeps its pill; a later check cannot hide it.
  if (d.update_download.running && std::holds_alternative<UpdateState::Downloading>(d.update_state->value)) return;
  std::visit(
      [&](const auto& o) {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, CheckOutcome::Available>) d.update_state->value = UpdateState::Available{o.update};
        else if constexpr (std::is_same_v<O, CheckOutcome::Failed>) d.update_state->value = UpdateState::Failed{o.message};
        else d.update_state->value = UpdateState::Idle{};
      },
      outcome.value);
}

}  // namespace

std::string base_url() {
  const platform::EnvValue url = platform::env("TAVRO_UPDATE_URL");
  return url.set ? url.value : update::default_base_url();
}

CheckOutcome check_outcome(const Expected<std::optional<update::AvailableUpdate>, update::Error>& result) {
  if (result) {
    if (*result) return {CheckOutcome::Available{**result}};
    return {CheckOutcome::UpToDate{}};
  }
  const update::Error& e = result.error();
  // These errors mean that no usable answer came from the channel, and as Unreachable they end in
  // Idle. The other kinds become Failed with a fixed text, so their details go no further.
  if (e.is<update::Error::Network>() || e.is<update::Error::EmptyChannel>() || e.is<update::Error::BadManifest>())
    return {CheckOutcome::Unreachable{}};
  return {CheckOutcome::Failed{"Update check unavailable"}};
}

float progress_fraction(std::uint64_t received, std::uint64_t total) {
  // A total of zero cannot be divided by and counts as no progress. Otherwise 50 of 200 bytes
  // gives 0.25, and receiving more than the total still gives 1.
  if (total == 0) return 0.0f;
  return std::min(static_cast<float>(received) / static_cast<float>(total), 1.0f);
}

std::uint32_t percent(float fraction) {
  const float p = std::round(fraction * 100.0f);
  // The negated comparison also catches NaN, whose conversion to an integer would be undefined. A
  // fraction of 0.256 gives 25.6, rounds to 26 and passes both limits.
  if (!(p > 0.0f)) return 0;
  return static_cast<std::uint32_t>(std::min(p, 100.0f));
}

// Builds the detailed form that goes to the log. std::visit needs an overload for each
// alternative, so a new kind of error stops the build here until it has one.
std::string debug_form(const update::Error& error) {
  using text::debug_quoted;
  struct Visitor {
    std::string operator()(const update::Error::Network& e) const { return "Network(" + debug_quoted(e.message) + ")"; }
    std::string operator()(const update::Error::EmptyChannel&) const { return "EmptyChannelPointer"; }
    std::string operator()(const update::Error::InvalidVersion& e) const {
      return "InvalidVersion { value: " + debug_quoted(e.value) + ", source: " + debug_quoted(e.source) + " }";
    }
    std::string operator()(const update::Error::NoAssetForPlatform& e) const {
      return "NoAssetForPlatform(" + debug_quoted(e.platform) + ")";
    }
    std::string operator()(const update::Error::ChecksumMismatch& e) const {
      return "ChecksumMismatch { asset: " + debug_quoted(e.asset) + ", got: " + debug_quoted(e.got) +
             ", want: " + debug_quoted(e.want) + " }";
    }
    std::string operator()(const update::Error::Io& e) const {
      const std::string source = e.reason.empty() ? "Os { code: " + std::to_string(e.source.value()) +
                                                        ", message: " + debug_quoted(e.source.message()) + " }"
                                                  : debug_quoted(e.reason);
      return "Io { path: " + debug_quoted(e.path.string()) + ", source: " + source + " }";
    }
    std::string operator()(const update::Error::BadManifest& e) const {
      return "BadManifest(" + debug_quoted(e.message) + ")";
    }
    std::string operator()(const update::Error::UnsupportedPlatform&) const { return "UnsupportedPlatform"; }
  };
  return std::visit(Visitor{}, error.value);
}

// Checks at once, then after each pause, until send returns false. The dashboard's end is noticed
// only at the next send, so the thread can outlive it by a pause and a check.
void update_check_worker(std::string version, std::string url, const std::function<bool(CheckOutcome)>& send,
                         std::chrono::seconds every) {
  for (;;) {
    CheckOutcome outcome{CheckOutcome::Unreachable{}};
    try {
      outcome = check_outcome(update::check_for_update(url, version));
    } catch (const std::exception&) {
      // A check that could not even run counts as unreachable.
    }
    if (!send(std::move(outcome))) return;
    std::this_thread::sleep_for(every);
  }
}

// Calls send once whether the download worked, failed or threw. done.ready is filled only on
// success, and the reason for a failure goes to stderr alone.
void update_download_worker(const update::AvailableUpdate& available, const fs::path& staging_root,
                            update::ProgressSender progress, const std::function<void(DownloadDone)>& send) {
  DownloadDone done;
  try {
    // The sender is given away here. The send callback joins the thread reading the other end, and
    // that thread stops only when receive() yields nothing.
    auto downloaded = update::download_update(available, staging_root, std::move(progress));
    if (downloaded) done.ready = std::move(*downloaded);
    else error_line("tavro-update: download failed: " + debug_form(downloaded.error()));
  } catch (const std::exception& e) {
    error_line(std::string("tavro-update: download failed: ") + e.what());
  }
  send(std::move(done));
}

// The detached thread owns copies of what it uses, since nothing waits for it. The address is read
// once, so later changes to the environment do not reach the running loop.
void spawn_initial_check(Dashboard& d) {
  d.update_state->value = UpdateState::Checking{};
  const Weak weak = d.self;
  auto send = [weak](CheckOutcome outcome) {
    // Only asks whether the dashboard is still there: a strong reference
    // taken here could end it on this thread.
    if (weak.expired()) return false;
    post_to_dashboard(weak, [outcome = std::move(outcome)](Dashboard& db) { apply_check_outcome(db, outcome); });
    return true;
  };
  try {
    std::thread([version = std::string(cli::kVersion), url = base_url(), send] {
      name_this_thread("tavro-update-check");
      update_check_worker(version, url, send);
    }).detach();
  } catch (const std::system_error& e) {
    error_line(std::string("tavro-update: check worker failed to spawn: ") + e.what());
    // Without a worker no outcome would arrive to end Checking.
    d.update_state->value = UpdateState::Idle{};
    d.notify();
  }
}

void start_download(Dashboard& d) {
  const auto* available = std::get_if<UpdateState::Available>(&d.update_state->value);
  if (!available) return;
  // available points into the variant that the code below overwrites, so the update is copied out
  // first.
  const update::AvailableUpdate copy = available->update;
  // Happens when the pill has left Downloading while its transfer goes on and a later check has
  // put Available back. The recorded status and fraction restore the pill.
  if (d.update_download.running) {
    // One download at a time: show the one that runs.
    d.update_state->value = UpdateState::Downloading{d.update_download.status, d.update_download.fraction};
    d.notify();
    return;
  }
  d.update_state->value = UpdateState::Downloading{kStarting, 0.0f};
  d.notify();

  const fs::path root = update::default_staging_root();
  if (auto prepared = update::prepare_staging_root(root); !prepared) {
    error_line("tavro-update: couldn't prepare staging root " + text::debug_quoted(root.string()) + ": " +
               io_text(prepared.error()));
    d.update_state->value = UpdateState::Failed{"Couldn't prepare update storage"};
    d.notify();
    return;
  }
  update::cleanup_stale_staging(root, copy.manifest.version);

  const Weak weak = d.self;
  auto worker = [weak, copy, root] {
    name_this_thread("tavro-update-download");
    update::ProgressChannel channel = update::progress_channel();
    // Progress is forwarded in order and wholly before the final message.
    std::thread forward([weak, receiver = std::move(channel.receiver)]() mutable {
      // Ends when receive() yields nothing. Each posted action carries its own copies, as the
      // message may be gone when it runs.
      while (auto message = receiver.receive()) {
        const float fraction = progress_fraction(message->downloaded, message->total);
        post_to_dashboard(weak, [status = message->asset, fraction](Dashboard& db) {
          db.update_download.status = status;
          db.update_download.fraction = fraction;
          db.update_state->value = UpdateState::Downloading{status, fraction};
        });
      }
    });
    // Capturing by reference works here because update_download_worker calls this before it
    // returns, while forward and weak are still in scope.
    update_download_worker(copy, root, std::move(channel.sender), [&](DownloadDone done) {
      // Waits until the last progress action has been posted; a late one would put Downloading
      // back over Ready or Failed.
      forward.join();
      post_to_dashboard(weak, [done = std::move(done)](Dashboard& db) {
        db.update_download = {};
        if (done.ready) db.update_state->value = UpdateState::Ready{*done.ready};
        else db.update_state->value = UpdateState::Failed{"Couldn't download update"};
      });
    });
    // Normally joined above already. The check covers a return without that join, because
    // destroying a std::thread that is still joinable ends the process.
    if (forward.joinable()) forward.join();
  };
  try {
    std::thread(worker).detach();
  } catch (const std::system_error& e) {
    error_line(std::string("tavro-update: download worker failed to spawn: ") + e.what());
    d.update_state->value = UpdateState::Failed{"Couldn't start update download"};
    d.notify();
    return;
  }
  // Recorded only after the thread has started, so that a failed start does not leave running set
  // and block later downloads.
  d.update_download = {true, kStarting, 0.0f};
}

void apply_and_quit(Dashboard& d, const std::function<void()>& quit) {
  const auto* ready = std::get_if<UpdateState::Ready>(&d.update_state->value);
  if (!ready) return;
  const update::DownloadedUpdate copy = ready->update;
  if (auto applied = update::apply_and_restart(copy); applied) {
    quit();
    return;
  } else {
    error_line("tavro-update: apply failed: " + debug_form(applied.error()));
  }
  d.update_state->value = UpdateState::Failed{"Couldn't install update"};
  d.notify();
}

El pill_chrome(const design::Theme& t) {
  return ui::row()
      .id("update-pill")
      .items(Align::Center)
      .gap(8)
      .pad(8, 12)
      .radius(4)
      .bg(color(t.raised))
      .border(color(t.border))
      .font_size(t.small.size)
      .color(color(t.ink))
      .family(QString::fromLatin1(design::Theme::family(t.body)));
}

// The pill depends on the state alone. Idle, Checking and Failed yield no element.
std::optional<El> render(const UpdateState& state, const design::Theme& t, const Weak& self) {
  // Takes a plain function pointer, so the lambdas passed in must capture nothing. The weak
  // pointer keeps a pill from holding the dashboard alive; once it is gone, a press only stops the
  // event and asks for a redraw.
  auto act = [self](void (*f)(Dashboard&)) {
    return [self, f](ui::PointerEvent& e) {
      if (auto d = self.lock()) f(*d);
      e.stop();
      e.request_redraw();
    };
  };
  if (const auto* available = std::get_if<UpdateState::Available>(&state.value)) {
    El pill = pill_chrome(t).capture("UPDATE-PILL-AVAILABLE");
    pill.child(ui::text("Update available \u2014 v" + available->update.manifest.version).shrink(0));
    pill.child(ui::row()
                   .id("update-pill-download")
                   .color(color(t.accent))
                   .on_press(act([](Dashboard& d) { start_download(d); }))
                   .child(ui::text(QStringLiteral("Download")).shrink(0)));
    return pill;
  }
  if (const auto* downloading = std::get_if<UpdateState::Downloading>(&state.value)) {
    El pill = pill_chrome(t).capture("UPDATE-PILL-DOWNLOADING");
    pill.child(ui::text("Downloading update\u2026 " + std::to_string(percent(downloading->fraction)) + "% \u00b7 " +
                        downloading->status)
                   .shrink(0));
    pill.child(ui::row()
                   .id("update-pill-cancel")
                   .color(color(t.ink_muted))
                   .on_press(act([](Dashboard& d) { d.update_state->value = UpdateState::Idle{}; }))
                   .child(ui::text(QStringLiteral("Cancel")).shrink(0)));
    return pill;
  }
  if (const auto* ready = std::get_if<UpdateState::Ready>(&state.value)) {
    // Replaces the id set by pill_chrome and makes the whole pill the button, where the other two
    // put the press on a child.
    El pill = pill_chrome(t).id("update-pill-ready").capture("UPDATE-PILL-READY");
    pill.on_press(act([](Dashboard& d) { apply_and_quit(d, [] { QCoreApplication::quit(); }); }));
    pill.child(ui::column()
                   .child(ui::text(QStringLiteral("Restart to update")).shrink(0).weight(600).color(color(t.ink)))
                   .child(ui::text("v" + ready->update.version).shrink(0).color(color(t.ink_muted, 0.85f))));
    return pill;
  }
  return std::nullopt;
}

}  // namespace tavro::desktop::update_pill
