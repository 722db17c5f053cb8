/*
 * Runs the update command and prints the notice that a newer release exists; both ask the same
 * server. run_update checks, downloads on a worker thread and stages the new bundle, while
 * maybe_notify makes at most one short request and otherwise repeats what it remembers. That
 * memory is two settings in the store, the time of the last check and the newest version seen,
 * read before deciding and written after asking. A failure ends the command with a message,
 * whereas the notice never reports one.
 */
#include "tavro/cli/update.hpp"

#include <unistd.h>

#include <charconv>
#include <iostream>
#include <thread>

#include "output.hpp"
#include "update_notice.hpp"
#include "tavro/base/platform.hpp"
#include "tavro/cli/main.hpp"
#include "tavro/cli/progress_bar.hpp"
#include "tavro/store/db.hpp"
#include "tavro/update/apply.hpp"
#include "tavro/update/download.hpp"
#include "tavro/update/restart.hpp"

namespace tavro::cli::update {
namespace {

namespace up = ::tavro::update;

constexpr std::int64_t kCheckSpacingSeconds = 86400;
constexpr std::chrono::seconds kNoticeLimit{2};
constexpr const char* kLastCheckKey = "update_last_check_at";
constexpr const char* kLatestKnownKey = "update_latest_known";

// A variable that is set but empty counts as unset, so the default server is used.
std::string base_url() {
  const platform::EnvValue url = platform::env("TAVRO_UPDATE_URL");
  return url.set && !url.value.empty() ? url.value : up::default_base_url();
}

// Downloads with the progress bar drawn from the main thread while the
// transfer blocks a worker thread.
Expected<up::DownloadedUpdate, CommandError> download_with_progress(const up::AvailableUpdate& available) {
  up::ProgressChannel channel = up::progress_channel();
  TerminalProgress progress;
  // Holds an error until the worker overwrites it; the main thread may read it only after join().
  Expected<up::DownloadedUpdate, up::Error> result = unexpected(up::Error::network("not started"));
  std::thread worker;
  try {
    // The sender moves into the worker, which alone feeds the channel; result and available are
    // captured by reference, so both must outlive the thread.
    worker = std::thread([&result, &available, sender = std::move(channel.sender)]() mutable {
      result = up::download_update(available, up::default_staging_root(), std::move(sender));
    });
  } catch (const std::system_error& e) {
    return unexpected(CommandError::user("couldn't start the updater: " + std::string(e.what())));
  }
  while (auto message = channel.receiver.receive()) {
    const float fraction =
        message->total == 0 ? 0.0F : static_cast<float>(message->downloaded) / static_cast<float>(message->total);
    // Off a terminal nothing about progress is printed.
    if (progress.enabled()) progress.render("Downloading update", fraction);
  }
  progress.finish("Downloaded.");
  worker.join();
  if (!result) {
    return unexpected(
        CommandError::user("the update download failed (" + result.error().display() + "). Nothing was changed."));
  }
  return std::move(*result);
}

// A stored Unix time: optional sign, then digits only.
std::optional<std::int64_t> parse_seconds(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  // Unsigned, because the magnitude of INT64_MIN is one more than INT64_MAX.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Stopping short of the end means trailing characters, as in "12x", and is refused like an
  // overflow.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // 9223372036854775808 has no positive int64 form to negate, so INT64_MIN is returned directly.
    return magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                  : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// On overflow the sign of b gives the direction: subtracting a negative runs past the top, so
// 1700000000 minus INT64_MIN becomes INT64_MAX, which check_due then sees as long overdue.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

void print_notice(const std::string& known) {
  std::cerr << "\ntavro " << known << " is available (you have " << kVersion
            << "). Run `tavro update` to upgrade.\n";
  std::cerr.flush();
}

}  // namespace

Expected<void, CommandError> run_update() {
  const std::string version(kVersion);
  auto checked = up::check_for_update(base_url(), version);
  if (!checked) {
    return unexpected(CommandError::user("couldn't reach the update server. Check your connection and try again."));
  }
  // The outer Expected tells whether the check worked; an empty inner optional means there is no
  // update to offer.
  if (!checked->has_value()) return write_text(std::cout, "tavro is up to date (" + version + ").\n");
  const up::AvailableUpdate& available = **checked;
  const std::string& offered = available.manifest.version;
  TAVRO_TRY(write_text(std::cout, "Update available: " + offered + " (you have " + version + ").\n"));

  // Without a bundle there is nothing to replace, so this prints advice and ends before any
  // download, as a success if the write succeeds.
  if (!up::running_bundle()) {
    return write_text(std::cout,
                      "\nThis looks like a standalone CLI install, so `tavro update` can't\n"
                      "upgrade it in place. Install TA.VRO (which bundles the CLI) to get\n"
                      "automatic updates, or reinstall the CLI to pick up " +
                          offered + ".\n");
  }
  TAVRO_TRY(write_text(std::cout, "Downloading " + offered + " (the full app bundle, several hundred MB)\u2026\n"));
  auto downloaded = download_with_progress(available);
  if (!downloaded) return unexpected(std::move(downloaded).error());
  if (auto applied = up::apply_app_bundle_in_place(*downloaded); !applied) {
    return unexpected(CommandError::user("couldn't apply the update (" + applied.error().display() + ")."));
  }
  return write_text(std::cout,
                    "\nUpdate staged. It installs in the background a moment after this command exits.\n"
                    "Reopen tavro (or TA.VRO) to start using " +
                        offered + ".\n");
}

// A missing or unreadable stamp is due. With a stamp of 1700000000, a check at 1700086399 is not
// due (86399 s) and one at 1700086400 is; a stamp ahead of now gives a negative age and is not
// due.
bool check_due(const std::optional<std::string>& last_check_at, std::int64_t now) {
  if (!last_check_at) return true;
  const auto at = parse_seconds(*last_check_at);
  return !at || saturating_sub(now, *at) >= kCheckSpacingSeconds;
}

Expected<std::optional<up::AvailableUpdate>, up::Error> notify_inner() {
  up::HttpLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + kNoticeLimit;
  return up::check_for_update(base_url(), kVersion, limits);
}

namespace {

// Reminds of the remembered release when no check is due; false when one is.
bool remind_unless_due(const NoticeSettings& settings, std::int64_t now) {
  if (check_due(settings.last_check_at, now)) return false;
  if (settings.latest_known && *settings.latest_known != kVersion) print_notice(*settings.latest_known);
  return true;
}

}  // namespace

bool notice_wanted(bool json) { return !json && ::isatty(STDERR_FILENO) != 0; }

// nullopt means a read failed; a setting without a value travels on as an empty field, and
// check_due takes an empty stamp as due.
std::optional<NoticeSettings> read_notice_settings(store::Store& store) {
  auto last = store.get_setting(kLastCheckKey);
  if (!last) return std::nullopt;
  auto known = store.get_setting(kLatestKnownKey);
  if (!known) return std::nullopt;
  return NoticeSettings{std::move(*last), std::move(*known)};
}

void maybe_notify(const std::filesystem::path& db_path, bool json, const std::optional<NoticeSettings>& before) {
  if (!notice_wanted(json)) return;
  const std::int64_t now = std::max<std::int64_t>(0, platform::unix_seconds());
  // Settings the caller already read can settle the matter without opening the store.
  if (before && remind_unless_due(*before, now)) return;
  // Every store error below ends the notice silently. The settings are read
  // beside other readers, and no store is held while the server answers.
  std::optional<NoticeSettings> settings = before;
  if (!settings) {
    auto store = store::Store::open_read_only(db_path);
    if (!store) return;
    settings = read_notice_settings(*store);
    if (!settings || remind_unless_due(*settings, now)) return;
  }

  auto outcome = notify_inner();
  std::optional<std::string> latest_known;
  // With no newer release the running version is remembered, which keeps later reminders quiet.
  if (outcome) latest_known = outcome->has_value() ? (*outcome)->manifest.version : std::string(kVersion);
  // The record of the check is written in a short open of its own; while
  // another process writes the store it is skipped, and the next command
  // checks again.
  if (auto store = store::Store::open(db_path)) {
    (void)store->set_setting(kLastCheckKey, std::to_string(now));  // a failed check still counts as one
    // After a failed check the version remembered earlier stays in place.
    if (latest_known) (void)store->set_setting(kLatestKnownKey, *latest_known);
  }
  if (latest_known && *latest_known != kVersion) print_notice(*latest_known);
}

}  // namespace tavro::cli::update
