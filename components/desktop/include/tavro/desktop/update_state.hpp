#pragma once
// What the update pill shows and the messages its two workers send back.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tavro/update/check.hpp"
#include "tavro/update/download.hpp"

namespace tavro::desktop::update_pill {

struct UpdateState {
  struct Idle {};
  struct Checking {};
  struct Available {
    update::AvailableUpdate update;
  };
  struct Downloading {
    std::string status;
    float fraction = 0;
  };
  struct Ready {
    update::DownloadedUpdate update;
  };
  struct Failed {
    std::string message;
  };
  std::variant<Idle, Checking, Available, Downloading, Ready, Failed> value;
};

struct CheckOutcome {
  struct Available {
    update::AvailableUpdate update;
  };
  struct UpToDate {};
  struct Unreachable {};
  struct Failed {
    std::string message;
  };
  std::variant<Available, UpToDate, Unreachable, Failed> value;
};

// The download worker's last message: the staged release, or none when the
// download failed.
struct DownloadDone {
  std::optional<update::DownloadedUpdate> ready;
};

// The one download worker of the process and its latest progress, so that
// "Download" pressed again shows it instead of starting a second one.
struct DownloadTracking {
  bool running = false;
  std::string status;
  float fraction = 0;
};

}  // namespace tavro::desktop::update_pill
