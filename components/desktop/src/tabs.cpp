#include "tavro/desktop/tabs.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace tavro::desktop {
namespace {

// Larger files are previewed from their start only.
constexpr std::size_t kPreviewLimit = 8u << 20;

std::string read_preview(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::string text(kPreviewLimit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

std::size_t code_line_for_byte(const CodeTabState& state, std::int64_t offset) {
  if (offset <= 0) return 0;
  const auto target = static_cast<std::uint64_t>(offset);
  if (!state.line_lengths.empty()) {
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < state.line_lengths.size(); ++i) {
      end += state.line_lengths[i];
      if (target < end) return i;
    }
    return state.line_lengths.size() - 1;
  }
  const std::string& text = state.preview_text;
  const std::size_t upto = std::min<std::uint64_t>(target, text.size());
  const auto line = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(upto), '\n'));
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                     (text.empty() || text.back() == '\n' ? 0 : 1);
  return lines == 0 ? 0 : std::min(line, lines - 1);
}

TabBuilders TabBuilders::defaults() {
  TabBuilders b;
  b.code = [](std::int64_t, const std::string& path, std::uint8_t axis, const std::filesystem::path& root) {
    CodeTabState state;
    state.path = path;
    state.axis = axis;
    state.preview_text = read_preview(root / path);
    return state;
  };
  b.graph = [](std::int64_t, const std::string& symbol, bool auto_chosen) {
    GraphTabState state;
    state.graph = symbol;
    state.auto_chosen = auto_chosen;
    return std::optional(state);
  };
  b.callers = [](std::int64_t, const std::string&) {
    return CallersTabState{std::vector<std::string>{}, std::vector<std::string>{}};
  };
  b.siblings = [](std::int64_t, const std::string&) {
    SiblingsTabState state;
    state.clusters = std::vector<std::string>{};
    return state;
  };
  b.git = [](std::int64_t, const std::string&) { return GitTabState{}; };
  b.refresh_axis = [](CodeTabState& state, std::int64_t, const std::string&, std::uint8_t axis) { state.axis = axis; };
  return b;
}

}  // namespace tavro::desktop
