#pragma once
// When the start-up notice asks the update server again.

#include <cstdint>
#include <optional>
#include <string>

namespace tavro::cli::update {

// A check is due unless `last_check_at` holds a signed decimal Unix time
// (optional sign, digits only) less than a day (86400 s) before `now`.
bool check_due(const std::optional<std::string>& last_check_at, std::int64_t now);

}  // namespace tavro::cli::update
