#pragma once
// The release check: asks the update server for its latest version and, when
// that is newer than the running one, fetches and validates the release's
// manifest. Requests block the calling thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/update/errors.hpp"
#include "tavro/update/version.hpp"

namespace tavro::update {

// The platform whose assets this build installs.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Asset {
  std::string name;  // file name the asset is staged under
  std::string url;   // absolute https URL
  std::uint64_t size_bytes = 0;
  std::string sha256;  // hexadecimal, any letter case
  std::string platform;
};

struct ReleaseManifest {
  std::string version;  // as written in the manifest
  std::string build;
  std::string channel;
  std::vector<Asset> assets;
  std::optional<std::string> min_supported;
  std::optional<std::string> notes_md;
};

struct AvailableUpdate {
  ReleaseManifest manifest;
  Version current;
};

// How long a request may take. Each request fails as Network when it cannot
// connect within `connect_timeout`, when fewer than one byte per second
// arrives for `stall_timeout`, or when `deadline` passes.
struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds stall_timeout{30'000};
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The built-in base URL of the update server.
std::string default_base_url();

// Decodes a manifest: unknown keys are ignored; a missing required key, a
// repeated key or a value of the wrong type is a Network error (the server
// answered something that is not a manifest).
Expected<ReleaseManifest, Error> decode_manifest(std::string_view text);

// GET {base}/releases/latest.txt and, when newer than `running_version`,
// {base}/releases/{latest}/manifest.json. None when nothing newer is offered
// or the manifest names another version than the pointer.
Expected<std::optional<AvailableUpdate>, Error> check_for_update(std::string_view base_url,
                                                                 std::string_view running_version);
Expected<std::optional<AvailableUpdate>, Error> check_for_update(std::string_view base_url,
                                                                 std::string_view running_version,
                                                                 const HttpLimits& limits);

}  // namespace tavro::update
