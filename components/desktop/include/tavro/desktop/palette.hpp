/*
 * Turns typed text into ranked rows, each carrying the effect that choosing it asks for.
 * `compute_results` draws the candidates from actions, file paths and a project's symbols, which
 * SymbolIndex keeps between queries. The rows are held in PaletteState. An effect is a plain
 * value, so the code that receives it has to carry it out.
 */
#pragma once
// The command palette: its state, its candidates and their fuzzy ranking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavro/desktop/data.hpp"

namespace tavro::desktop::palette {

// A default-built effect holds ToggleTheme, the variant's first alternative, so set `value`
// explicitly. Two effects are equal when they hold the same alternative with equal fields.
struct PaletteEffect {
  struct ToggleTheme { friend bool operator==(const ToggleTheme&, const ToggleTheme&) = default; };
  struct ShowKeymap { friend bool operator==(const ShowKeymap&, const ShowKeymap&) = default; };
  struct ProjectOverview { friend bool operator==(const ProjectOverview&, const ProjectOverview&) = default; };
  struct Back { friend bool operator==(const Back&, const Back&) = default; };
  struct Forward { friend bool operator==(const Forward&, const Forward&) = default; };
  struct OpenFile {
    std::string path;
    friend bool operator==(const OpenFile&, const OpenFile&) = default;
  };
  // Shows the overview's view of one quality dimension (0..5).
  struct DimensionView {
    std::uint8_t dimension = 0;
    friend bool operator==(const DimensionView&, const DimensionView&) = default;
  };
  struct GoToSymbol {
    std::string qualified_name;
    // Can be absent, so check it before opening a file.
    std::optional<std::string> path;
    friend bool operator==(const GoToSymbol&, const GoToSymbol&) = default;
  };
  std::variant<ToggleTheme, ShowKeymap, ProjectOverview, Back, Forward, OpenFile, GoToSymbol, DimensionView> value;

  friend bool operator==(const PaletteEffect&, const PaletteEffect&) = default;
};

struct PaletteRow {
  std::string label, detail;
  PaletteEffect effect;
  float score = 0;
  std::uint8_t kind = 0;  // 0 action, 1 file, 2 symbol
};

// The texts are borrowed pointers and must outlive the action, as string literals do.
struct PaletteAction {
  PaletteEffect effect;
  const char* label;
  const char* hint;
};

struct PaletteState {
  std::string query;
  std::vector<PaletteRow> rows;
  // An index into `rows`; it is 0 even when `rows` is empty, so check before indexing.
  std::size_t selected = 0;
  bool open = false;

  void open_with(std::vector<PaletteRow> new_rows);
  void close();
};

struct SymbolIndex {
  std::optional<std::int64_t> project_id;
  std::vector<SymbolEntry> symbols;

  // Loads once per project; a failed load leaves it empty until invalidated.
  void ensure_for(std::int64_t id, const DataAccess& data);
  void invalidate();
};

std::vector<PaletteAction> default_actions(bool can_go_back, bool can_go_forward);
// One action per quality dimension, offered while a project is loaded.
std::vector<PaletteAction> dimension_actions();
// No value differs from a score of 0: test for presence, not for a nonzero number.
std::optional<float> match_score(std::string_view query, std::string_view text);
// The rows own their strings, so they stay valid after `files` or `symbols` change.
std::vector<PaletteRow> compute_results(std::string_view query, const std::vector<PaletteAction>& actions,
                                        const std::vector<std::string>& files,
                                        const std::vector<SymbolEntry>& symbols);

}  // namespace tavro::desktop::palette
