#pragma once
// Release versions: strict Semantic Versioning 2.0.0 text, ordered by
// precedence and then by build metadata, so that a rebuild of the same
// version counts as newer.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/update/errors.hpp"

namespace tavro::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty when none
  std::vector<std::string> build;  // build-metadata identifiers, empty when none

  bool operator==(const Version&) const = default;
};

// Trims Unicode white space, then parses; InvalidVersion carries `text`
// exactly as given.
Expected<Version, Error> parse_version(std::string_view text);

// Precedence (major, minor, patch, pre-release), then build metadata: absent
// ranks lowest; numeric identifiers compare by value ignoring leading zeros,
// the one with fewer digits lower among equal values.
std::strong_ordering compare(const Version& a, const Version& b);

// The canonical text: "1.2.3-pre.1+build.5".
std::string to_string(const Version& version);

}  // namespace tavro::update
