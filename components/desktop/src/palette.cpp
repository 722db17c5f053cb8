/*
 * Ranks actions, files and symbols against what is typed in the command palette, and carries out
 * the chosen entry. Opening the palette loads the project's symbols once and lists the actions;
 * each later change of the query recomputes the rows from the actions, the files and those cached
 * symbols. Every row carries an effect, which dispatch_palette_effect turns into a change of
 * route, scope or display. Scoring is case-sensitive in itself, so compute_results lowers both
 * sides first.
 */
#include "tavro/desktop/palette.hpp"

#include <algorithm>
#include <set>

#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/overview.hpp"

namespace tavro::desktop::palette {
namespace {

bool is_separator(char c) { return c == ' ' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_'; }
// Unlike is_separator this leaves out ':', so in "a::foo" the f earns the separator bonus for a
// whole match but no word-start bonus when letters are matched singly.
bool is_word_start_before(char c) { return c == ' ' || c == '-' || c == '.' || c == '/' || c == '_'; }

// The result is a view into s and must not outlive it.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Empty scores are skipped, and the result is empty only if none matched. This differs from a
// score of 0, which is a match.
std::optional<float> best(std::initializer_list<std::optional<float>> scores) {
  std::optional<float> out;
  for (const auto& s : scores)
    if (s && (!out || *s > *out)) out = s;
  return out;
}

// Keeps a failed match failed, so a bonus cannot turn it into a result.
std::optional<float> plus(std::optional<float> s, float add) {
  if (s) return *s + add;
  return std::nullopt;
}

}  // namespace

void PaletteState::open_with(std::vector<PaletteRow> new_rows) {
  open = true;
  query.clear();
  selected = 0;
  rows = std::move(new_rows);
}

void PaletteState::close() {
  open = false;
  query.clear();
  rows.clear();
  selected = 0;
}

// A failed load leaves an empty list but still records the id, so it is not tried again until
// invalidate is called or another project is asked for.
void SymbolIndex::ensure_for(std::int64_t id, const DataAccess& data) {
  if (project_id == id) return;
  auto loaded = data.project_symbols(id);
  symbols = loaded ? std::move(*loaded) : std::vector<SymbolEntry>{};
  project_id = id;
}

void SymbolIndex::invalidate() {
  project_id.reset();
  symbols.clear();
}

std::vector<PaletteAction> default_actions(bool can_go_back, bool can_go_forward) {
  std::vector<PaletteAction> out = {
      {{PaletteEffect::ProjectOverview{}}, "Project overview", "Return to the project's overview tab"},
      {{PaletteEffect::ToggleTheme{}}, "Toggle theme", "Switch between light and dark appearance"},
      {{PaletteEffect::ShowKeymap{}}, "Show keymap", "List every keyboard shortcut"},
  };
  if (can_go_back) out.push_back({{PaletteEffect::Back{}}, "Back", "Return to the previous file"});
  if (can_go_forward) out.push_back({{PaletteEffect::Forward{}}, "Forward", "Re-open a file you came back from"});
  return out;
}

// Each number is both the dimension the view switches to and the index of its label and caption,
// so the pairs must stay in step.
std::vector<PaletteAction> dimension_actions() {
  using overview::kDimensionCaptions;
  using overview::kDimensionLabels;
  using View = PaletteEffect::DimensionView;
  return {
      {{View{0}}, kDimensionLabels[0], kDimensionCaptions[0]}, {{View{1}}, kDimensionLabels[1], kDimensionCaptions[1]},
      {{View{2}}, kDimensionLabels[2], kDimensionCaptions[2]}, {{View{3}}, kDimensionLabels[3], kDimensionCaptions[3]},
      {{View{4}}, kDimensionLabels[4], kDimensionCaptions[4]}, {{View{5}}, kDimensionLabels[5], kDimensionCaptions[5]},
  };
}

// An empty result means no match; any number, even a negative one, is a match. A blank query or
// one made only of stars matches everything with 0. Both arguments must already share the same
// case.
std::optional<float> match_score(std::string_view raw_query, std::string_view text) {
  const std::string_view query = trim(raw_query);
  if (query.empty()) return 0.0f;
  const float text_len = static_cast<float>(text.size());
  if (query.find('*') != std::string_view::npos) {
    if (query.find_first_not_of('*') == std::string_view::npos) return 0.0f;
    // The pieces between stars must occur in order without overlapping. For "pal*cpp" in
    // "palette.cpp", 70 gains 9 for "pal" and 18 for starting the text, then 9 for "cpp" and 12
    // for the dot before it, less 0.4 for the five skipped characters and 0.22 for length: 117.38.
    float score = 70;
    std::size_t cursor = 0;
    std::size_t start = 0;
    while (start <= query.size()) {
      const std::size_t star = query.find('*', start);
      const std::string_view piece = query.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start);
      // One past the end stops the loop after the last piece; a trailing star gives one more,
      // empty piece, which is skipped.
      start = star == std::string_view::npos ? query.size() + 1 : star + 1;
      if (piece.empty()) continue;
      const std::size_t p = text.find(piece, cursor);
      if (p == std::string_view::npos) return std::nullopt;
      score += 3.0f * static_cast<float>(piece.size());
      if (p == 0) score += 18;
      else if (is_separator(text[p - 1])) score += 12;
      score -= 0.08f * static_cast<float>(p - cursor);
      cursor = p + piece.size();
    }
    return score - 0.02f * text_len;
  }
  if (query.size() > text.size()) return std::nullopt;
  // Takes each letter at its earliest place after the previous one. For "pc" in "palette.cpp", p
  // earns 5 as the first character, c earns 3.5 after the dot and loses 2.8 for seven skipped
  // characters, and length costs 0.55: 5.15. A letter that cannot be found rules out a whole match
  // as well, so returning early loses nothing.
  float sub = 0;
  std::size_t from = 0;
  std::optional<std::size_t> previous;
  for (char q : query) {
    const std::size_t i = text.find(q, from);
    if (i == std::string_view::npos) return std::nullopt;
    sub += 1;
    if (i == 0) sub += 4;
    else if (is_word_start_before(text[i - 1])) sub += 2.5f;
    if (previous) {
      if (i == *previous + 1) sub += 4;
      else sub -= 0.4f * static_cast<float>(i - *previous - 1);
    }
    previous = i;
    from = i + 1;
  }
  sub -= 0.05f * text_len;
  const std::size_t p = text.find(query);
  if (p == std::string_view::npos) return sub;
  // Only the first occurrence is scored. "pal" in "palette.cpp" gives 90 + 6 + 35 = 131, and 45
  // more if it were the entire text.
  float whole = 90 + 2.0f * static_cast<float>(query.size()) - 0.04f * static_cast<float>(p);
  if (p == 0) whole += 35;
  else if (is_separator(text[p - 1])) whole += 22;
  if (text.size() == query.size()) whole += 45;
  // A letter in an unbroken run earns at least 5 against 2 here, so a long query can score higher
  // letter by letter.
  return std::max(whole, sub);
}

// A blank query lists only the actions, unsorted and without the limit of eight. Otherwise the
// last field of each row tells its source: 0 for actions, 1 for files, 2 for symbols.
std::vector<PaletteRow> compute_results(std::string_view query, const std::vector<PaletteAction>& actions,
                                        const std::vector<std::string>& files,
                                        const std::vector<SymbolEntry>& symbols) {
  std::vector<PaletteRow> rows;
  if (trim(query).empty()) {
    for (const auto& a : actions) rows.push_back({a.label, a.hint, a.effect, 1.0f, 0});
    return rows;
  }
  const std::string q = lower(query);
  for (const auto& a : actions)
    if (auto s = match_score(q, lower(a.label))) rows.push_back({a.label, a.hint, a.effect, *s + 5, 0});
  for (const auto& path : files) {
    const std::string lp = lower(path);
    // The name alone is favoured over the full path: "main.rs" against "src/main.rs" scores 184 +
    // 14 = 198 by name and 125.84 by path.
    const auto s = best({plus(match_score(q, base_name(lp)), 14), match_score(q, lp)});
    if (s) rows.push_back({std::string(base_name(path)), path, {PaletteEffect::OpenFile{path}}, *s, 1});
  }
  for (const auto& sym : symbols) {
    std::optional<float> path_score;
    if (!sym.relative_path.empty()) {
      const std::string lr = lower(sym.relative_path);
      // A symbol can also be found through its file, with a smaller bonus than the file's own row
      // gets, so the file ranks above symbols that match by path alone.
      path_score = best({plus(match_score(q, base_name(lr)), 8), plus(match_score(q, lr), -0.5f)});
    }
    const auto s = best({match_score(q, lower(sym.display_name)), match_score(q, lower(sym.object_path)), path_score});
    if (!s) continue;
    std::string detail = sym.relative_path.empty() ? sym.object_path : sym.object_path + "  \u00b7  " + sym.relative_path;
    std::optional<std::string> path;
    if (!sym.relative_path.empty()) path = sym.relative_path;
    rows.push_back({sym.display_name, std::move(detail), {PaletteEffect::GoToSymbol{sym.object_path, path}}, *s, 2});
  }
  // The stable sort leaves equal scores in the order added: actions, files, then symbols.
  std::stable_sort(rows.begin(), rows.end(), [](const PaletteRow& a, const PaletteRow& b) { return a.score > b.score; });
  if (rows.size() > 8) rows.resize(8);
  return rows;
}

}  // namespace tavro::desktop::palette

namespace tavro::desktop {
namespace {

std::vector<palette::PaletteAction> palette_actions(const Dashboard& d) {
  auto actions = palette::default_actions(!d.history.back.empty(), !d.history.forward.empty());
  if (d.loaded_project())
    for (auto& a : palette::dimension_actions()) actions.push_back(std::move(a));
  return actions;
}

}  // namespace

std::vector<std::string> Dashboard::palette_files() const {
  const LoadedProject* p = loaded_project();
  if (!p) return {};
  // The set removes paths found both in the index and on disk, and yields them sorted.
  std::set<std::string> out;
  const std::filesystem::path root(*p->root);
  for (const FileRow& f : p->files) {
    std::string rel = f.path;
    const std::filesystem::path fp(f.path);
    if (fp.is_absolute()) {
      const auto r = fp.lexically_relative(root);
      // A file outside the root keeps its absolute path. With root /w/app, /w/app/src/a.rs becomes
      // src/a.rs, while /w/lib/b.rs would start with ".." and is left alone.
      if (!r.empty() && *r.begin() != "..") rel = r.generic_string();
    }
    if (!rel.empty()) out.insert(rel);
  }
  // Files on disk that are not indexed yet; the path keeps its bytes, so a
  // name that is not UTF-8 still opens (it is replaced only where drawn).
  if (*walked_files) {
    for (const auto& node : **walked_files) {
      if (!node.is_file || node.path.empty()) continue;
      std::string path = node.path;
      std::replace(path.begin(), path.end(), '\\', '/');
      out.insert(std::move(path));
    }
  }
  return {out.begin(), out.end()};
}

void Dashboard::open_palette() {
  keymap_open = false;
  // Must come before any search, because recompute_palette_results reads the symbol list without
  // loading it.
  if (const LoadedProject* p = loaded_project()) symbol_index.ensure_for(p->project_id, data);
  palette.open_with(palette::compute_results("", palette_actions(*this), palette_files(), symbol_index.symbols));
}

void Dashboard::recompute_palette_results() {
  palette.rows = palette::compute_results(palette.query, palette_actions(*this), palette_files(), symbol_index.symbols);
  // A shorter list can leave the selection past its end, so it returns to the first row; otherwise
  // the position is kept, even if another entry now stands there.
  if (palette.selected >= palette.rows.size()) palette.selected = 0;
}

void Dashboard::dispatch_palette_effect(const palette::PaletteEffect& effect) {
  using E = palette::PaletteEffect;
  // The chain has no final else, so a new effect type without a branch compiles and does nothing.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::ToggleTheme>) {
          toggle_theme();
        } else if constexpr (std::is_same_v<T, E::ShowKeymap>) {
          keymap_open = true;
        } else if constexpr (std::is_same_v<T, E::ProjectOverview>) {
          if (auto* project = std::get_if<ProjectRoute>(&route)) project->scope = fresh_overview();
        } else if constexpr (std::is_same_v<T, E::DimensionView>) {
          // An overview already on screen keeps its other controls and only changes view;
          // elsewhere in a project a fresh one replaces the scope. Outside a project route nothing
          // happens.
          if (OverviewControls* shown = overview()) {
            shown->view = e.dimension;
          } else if (auto* project = std::get_if<ProjectRoute>(&route)) {
            OverviewControls controls = fresh_overview();
            controls.view = e.dimension;
            project->scope = std::move(controls);
          }
        } else if constexpr (std::is_same_v<T, E::Back>) {
          go_back();
        } else if constexpr (std::is_same_v<T, E::Forward>) {
          go_forward();
        } else if constexpr (std::is_same_v<T, E::OpenFile>) {
          set_file_scope_with_symbol_loading(e.path, std::nullopt, 0, true);
        } else if constexpr (std::is_same_v<T, E::GoToSymbol>) {
          const bool has_path = e.path && e.path->find_first_not_of(" \t\r\n") != std::string::npos;
          // Without a usable path the symbol is looked up by name, and the early return leaves the
          // notice as navigate_to left it.
          if (!has_path) {
            navigate_to(e.qualified_name);
            return;
          }
          if (!std::holds_alternative<LoadedProject>(project_state())) return;
          FileScope* shown = file_scope();
          if (shown && same_path(shown->path, *e.path)) {
            outline_select_with_symbol_loading(e.qualified_name, false);
          } else {
            // The tab is read and the place recorded before the scope is replaced, so the new file
            // opens on the same tab and the history gets the place being left.
            const std::uint8_t tab = shown ? shown->tab : 0;
            record_new_place();
            set_file_scope_with_symbol_loading(*e.path, e.qualified_name, tab, false);
          }
          notice.reset();
        }
      },
      effect.value);
}

}  // namespace tavro::desktop
