#pragma once
// The update pill: the start-up check and its six-hourly repeats, the
// download on request, the restart into the downloaded release, and the small
// badge in the window that shows each of them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavro/base/expected.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/update_state.hpp"
#include "tavro/ui/element.hpp"
#include "tavro/update/errors.hpp"

namespace tavro::desktop::update_pill {

inline constexpr std::chrono::seconds kCheckEvery{21600};

// TAVRO_UPDATE_URL when set (even empty), else the built-in server.
std::string base_url();

// How one check's result reaches the pill.
CheckOutcome check_outcome(const Expected<std::optional<update::AvailableUpdate>, update::Error>& result);
// received / total, 0 for an unknown total, at most 1.
float progress_fraction(std::uint64_t received, std::uint64_t total);
// The fraction as a whole percentage, halves away from zero, 0 to 100.
std::uint32_t percent(float fraction);
// The error's variant and fields, as written on the download failure line.
std::string debug_form(const update::Error& error);

// Checks at once and then every `every`, sending each outcome until `send`
// answers that nobody listens any more.
void update_check_worker(std::string version, std::string base_url, const std::function<bool(CheckOutcome)>& send,
                         std::chrono::seconds every = kCheckEvery);
// Downloads the release once into the staging root and sends the outcome.
void update_download_worker(const update::AvailableUpdate& available, const std::filesystem::path& staging_root,
                            update::ProgressSender progress, const std::function<void(DownloadDone)>& send);

// Sets the state to Checking and starts the check on "tavro-update-check".
void spawn_initial_check(Dashboard& d);
// The "Download" action: only from Available.
void start_download(Dashboard& d);
// The ready pill's action: starts the helper and quits, or shows the failure.
void apply_and_quit(Dashboard& d, const std::function<void()>& quit);

// The pill for the state, or none when nothing is to be shown.
std::optional<ui::El> render(const UpdateState& state, const design::Theme& theme, const std::weak_ptr<Dashboard>& self);
ui::El pill_chrome(const design::Theme& theme);

}  // namespace tavro::desktop::update_pill
