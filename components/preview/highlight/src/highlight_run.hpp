#pragma once
// One highlighting run, reachable by tests with made-up queries.

#include <optional>
#include <vector>

#include "query.hpp"
#include "tavro/highlight/highlight.hpp"

namespace tavro::highlight {

struct HighlightConfig {
  std::shared_ptr<const CompiledQuery> query;
  std::vector<std::optional<std::uint8_t>> highlights;  // per capture index: its CAPTURE_NAMES position
};

// The recognised name a capture name is given: the one with the most
// dot-separated parts all found among the capture's, the earliest on a tie.
std::optional<std::uint8_t> recognised_highlight(std::string_view capture_name);

// Spans of the whole text, or nothing past the deadline or the match limit.
std::optional<std::vector<HighlightSpan>> run_highlights(const HighlightConfig& config, std::string_view text,
                                                         Clock::time_point deadline);

}  // namespace tavro::highlight
