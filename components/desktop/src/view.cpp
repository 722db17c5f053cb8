/*
 * Builds the whole window as a fresh element tree from the current Dashboard: title bar, then
 * start screen or project body, status bar, and on top the update pill and at most one modal. Data
 * flows one way while building, as the helpers read the route, its scope and the theme. Changes
 * come back through handlers that lock a weak pointer, alter the dashboard and ask for a redraw,
 * after which a new tree shows the result. The route and scope variants decide which helper runs,
 * and several helpers rely on that choice having been made before they are called.
 */
#include "tavro/desktop/view.hpp"

#include <QChar>
#include <QString>

#include <cstdio>

#include "tavro/desktop/color.hpp"
#include "tavro/desktop/overview.hpp"
#include "tavro/desktop/panels.hpp"
#include "tavro/desktop/panic.hpp"
#include "tavro/desktop/start_screen.hpp"
#include "tavro/desktop/sidebar.hpp"
#include "tavro/desktop/threshold_history.hpp"
#include "tavro/desktop/startup.hpp"
#include "tavro/desktop/update_pill.hpp"
#include "fonts.hpp"

namespace tavro::desktop {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;
using Weak = std::weak_ptr<Dashboard>;

// A listener that acts on the dashboard while it exists.
template <class F>
ui::PointerHandler act(const Weak& weak, F f) {
  // The handler holds only a weak pointer, so elements that outlive the dashboard neither keep it
  // alive nor reach a dead object; a late click does nothing.
  return [weak, f](ui::PointerEvent& e) {
    if (auto d = weak.lock()) f(*d, e);
  };
}

// Changes ASCII letters only and ignores the locale, so the ids built from labels are the same on
// each system. Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Shortens large numbers for the narrow stat blocks. 9999 stays as it is, 12345 becomes 12.3k and
// 2500000 becomes 2.5M.
std::string count_text(std::uint64_t n) {
  char buf[32];
  if (n < 10000) return std::to_string(n);
  if (n < 1000000) std::snprintf(buf, sizeof buf, "%.1fk", static_cast<double>(n) / 1000.0);
  else std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(n) / 1000000.0);
  return buf;
}

// Takes the first two letters or digits of the name, not the first of each word: "my-app" gives
// MY, not MA. A name without letters or digits gives two question marks.
QString initials(const std::string& name) {
  QString out;
  // Walks code points rather than QChars, because a character outside the basic plane takes two
  // QChars and would be split. The size checks below convert back to code points for the same
  // reason.
  for (uint c : QString::fromStdString(name).toUcs4()) {
    if (!QChar::isLetterOrNumber(static_cast<char32_t>(c))) continue;
    const char32_t upper = QChar::toUpper(static_cast<char32_t>(c));
    out += QString::fromUcs4(&upper, 1);
    if (out.toUcs4().size() >= 2) break;
  }
  if (out.isEmpty()) return QStringLiteral("??");
  // Keeps the badge two characters wide: "x" becomes XX.
  if (out.toUcs4().size() == 1) out += out;
  return out;
}

El chrome_button(const design::Theme& t) {
  return ui::row()
      .h(22)
      .pad(0, 8)
      .radius(6)
      .items(Align::Center)
      .gap(4)
      .border(color(t.border))
      .bg(color(t.raised))
      .hover_bg(color(t.hover))
      .pointer_cursor()
      .color(color(t.ink_secondary));
}

El square_button(const design::Theme& t, const char* glyph) {
  return ui::row()
      .size(22)
      .radius(6)
      .items(Align::Center)
      .justify(Justify::Center)
      .border(color(t.border))
      .bg(color(t.raised))
      .hover_bg(color(t.hover))
      .pointer_cursor()
      .color(color(t.ink_secondary))
      .child(ui::text(QString::fromUtf8(glyph)).shrink(0));
}

El title_bar(const Dashboard& d, const Weak& self) {
  const design::Theme& t = d.theme;
  El bar = ui::row()
               .h(34)
               .items(Align::Center)
               .justify(Justify::End)
               .gap(8)
               .pad(0, 16)
               .bg(color(t.panel))
               .border(color(t.border), ui::Edges{0, 0, 1, 0})
               .font_size(11)
               .color(color(t.ink_muted));
  // The start screen has nothing to return to, so the button exists only on a project route.
  if (d.is_project()) {
    bar.child(chrome_button(t)
                  .id("titlebar-return-start")
                  .capture("BTN-ReturnToStart")
                  .on_click(act(self, [](Dashboard& db, ui::PointerEvent& e) {
                    db.return_to_start();
                    e.request_redraw();
                  }))
                  .child(ui::text(QStringLiteral("\u2190")).shrink(0))
                  .child(ui::text(QStringLiteral("Projects")).shrink(0).pad(ui::Edges{0, 0, 0, 4}).color(color(t.ink_muted))));
  }
  // Takes up the free width, so the buttons that follow stay at the right end whether or not the
  // return button is present.
  bar.child(ui::spacer());
  bar.child(chrome_button(t)
                .id("titlebar-palette")
                .capture("ICON-Search")
                .family(mono())
                .on_click(act(self, [](Dashboard& db, ui::PointerEvent& e) {
                  db.open_palette();
                  e.request_redraw();
                }))
                .child(ui::text(QStringLiteral("Ctrl+K")).shrink(0))
                .child(ui::text(QStringLiteral("Search")).shrink(0).pad(ui::Edges{0, 0, 0, 4}).color(color(t.ink_muted))));
  bar.child(square_button(t, "?").id("titlebar-keymap").capture("ICON-Help").on_click(act(self, [](Dashboard& db, ui::PointerEvent& e) {
    if (db.keymap_open) {
      db.keymap_open = false;
    } else {
      // render shows the palette in preference to the keymap, so the palette has to be closed or
      // the help would be marked open without being visible.
      db.palette.close();
      db.keymap_open = true;
    }
    e.request_redraw();
  })));
  bar.child(square_button(t, t.dark ? "\u25d1" : "\u25d0").id("titlebar-theme").capture("ICON-Theme").on_click(
      act(self, [](Dashboard& db, ui::PointerEvent& e) {
        db.toggle_theme();
        e.request_redraw();
      })));
  // Names the theme a press would switch to, not the current one, so a dark theme reads "Light
  // theme". The text stands outside the button and has no handler of its own.
  bar.child(ui::text(QString::fromLatin1(t.dark ? "Light theme" : "Dark theme")).shrink(0).font_size(10).color(color(t.ink_muted)));
  return bar;
}

// The back flag picks both the capture name and the history direction, while label only feeds the
// id: "Back" gives nav-back.
El nav_chevron(const design::Theme& t, const char* glyph, const char* label, bool enabled, bool back, const Weak& self) {
  El e = ui::row()
             .id(std::string("nav-") + lower(label))
             .capture(back ? "ICON-NavBack" : "ICON-NavForward")
             .size(24)
             .items(Align::Center)
             .justify(Justify::Center)
             .radius(6)
             .family(mono())
             .font_size(15)
             .child(ui::text(QString::fromUtf8(glyph)).shrink(0));
  // Returning here leaves out the hover colour, the pointer cursor and the click handler, so a
  // chevron with no history behind it is inert as well as faded.
  if (!enabled) return e.color(color(t.ink, 0.3f));
  return e.color(color(t.ink)).hover_bg(color(t.hover)).pointer_cursor().on_click(act(self, [back](Dashboard& db, ui::PointerEvent& ev) {
    if (back) db.go_back();
    else db.go_forward();
    ev.request_redraw();
  }));
}

OverviewControls fresh_scope_for_breadcrumb(const Dashboard& db) { return db.fresh_overview(); }

El breadcrumb(const Dashboard& d, const ProjectRoute& project, const FileScope& file, const Weak& self) {
  const design::Theme& t = d.theme;
  El bar = ui::row()
               .h(40)
               .items(Align::Center)
               .gap(8)
               .pad(0, 28)
               .bg(color(t.surface))
               .border(color(t.border), ui::Edges{0, 0, 1, 0})
               .font_size(12)
               .color(color(t.ink_muted));
  bar.child(nav_chevron(t, "\u2190", "Back", !d.history.back.empty(), true, self));
  bar.child(nav_chevron(t, "\u2192", "Forward", !d.history.forward.empty(), false, self));
  const auto* loaded = std::get_if<LoadedProject>(&project.state);
  // Until the project has loaded there is no name to show, so a fixed one takes its place.
  bar.child(ui::text(loaded ? *loaded->name : std::string("tavro"))
                .shrink(0)
                .id("breadcrumb-project")
                .capture("BREADCRUMB-Project")
                .pointer_cursor()
                .color(color(t.ink, 0.55f))
                .hover_color(color(t.ink))
                .on_click(act(self, [](Dashboard& db, ui::PointerEvent& e) {
                  // Assigning an OverviewControls value replaces the FileScope held in the
                  // variant, and that alone makes the next render show the overview instead of the
                  // file. The route is looked up again at click time because it may have changed
                  // since the tree was built.
                  if (auto* p = std::get_if<ProjectRoute>(&db.route)) p->scope = fresh_scope_for_breadcrumb(db);
                  e.request_redraw();
                })));
  auto separator = [&] { return ui::text(QStringLiteral("/")).shrink(0).pad(ui::Edges{0, 4, 0, 4}).color(color(t.ink, 0.35f)); };
  bar.child(separator());
  std::vector<std::string> pieces;
  std::size_t from = 0;
  // Splits the path at slashes and drops empty pieces, so "src//ui/a.cpp" gives src, ui and a.cpp.
  // The bound includes the size itself: for "a/" the second pass starts at 2, where substr is
  // still valid and yields an empty piece, and the loop then ends because no slash is left.
  while (from <= file.path.size()) {
    const std::size_t slash = file.path.find('/', from);
    const std::string piece = file.path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Directories are faint and followed by a separator. The last piece is the file: it is bold,
    // has no separator and takes the remaining width, which pushes a notice to the right end.
    if (i + 1 < pieces.size()) {
      bar.child(ui::text(pieces[i]).shrink(0).family(mono()).color(color(t.ink, 0.55f)));
      bar.child(separator());
    } else {
      bar.child(ui::text(pieces[i]).flex1().family(mono()).weight(600).color(color(t.ink)));
    }
  }
  if (d.notice) {
    bar.child(ui::row()
                  .pad(ui::Edges{2, 8, 2, 8})
                  .radius(6)
                  .bg(color(t.red, 0.14f))
                  .color(color(t.red))
                  .font_size(11)
                  .family(mono())
                  .shrink(0)
                  .child(ui::text(**d.notice).shrink(0)));
  }
  return bar;
}

El tab_strip(const Dashboard& d, const FileScope& file, const Weak& self) {
  const design::Theme& t = d.theme;
  El strip = ui::row()
                 .h(40)
                 .items(Align::Center)
                 .gap(8)
                 .pad(0, 28)
                 .bg(color(t.surface))
                 .border(color(t.border), ui::Edges{0, 0, 1, 0});
  // Every file tab is offered: otherwise the graph, siblings and git views
  // could only be reached through history stops.
  for (std::uint8_t tab = 0; tab < std::size(kFileTabNames); ++tab) {
    const std::string name = kFileTabNames[tab];
    const bool active = file.tab == tab;
    El e = ui::row()
               .id("file-tab-" + lower(name))
               .capture("TAB-" + name)
               .pointer_cursor()
               .items(Align::Center)
               .gap(8)
               .pad(0, 12)
               .on_click(act(self, [tab](Dashboard& db, ui::PointerEvent& ev) {
                 // Asks for the file scope at click time instead of keeping a reference to file,
                 // which belongs to the state this tree was built from. By then the user may have
                 // left the file, and the pointer is null.
                 if (FileScope* f = db.file_scope()) f->tab = tab;
                 // Comes after the tab is stored, so the loading code finds the new tab already
                 // selected.
                 db.ensure_tab_loaded(tab);
                 ev.request_redraw();
               }))
               .child(ui::text(name).shrink(0));
    // Only the active tab gets the accent bar, laid over the tab by absolute placement so that it
    // does not shift the text.
    if (active) {
      e.color(color(t.ink)).weight(600);
      e.child(ui::row().absolute(0, std::nullopt, 0, 0).h(2).bg(color(t.accent)));
    } else {
      e.color(color(t.ink, 0.72f)).weight(400);
    }
    strip.child(e);
  }
  return strip;
}

// The panel number goes straight to toggle_panel: the callers below pass 0 for the sidebar, 1 for
// the inspector and 2 for the outline. shown affects only the glyph's strength; the button works
// either way.
El status_panel_button(const design::Theme& t, const char* name, const char* glyph, bool shown, std::uint8_t panel,
                       const Weak& self) {
  return ui::row()
      .id(std::string("status-toggle-") + name)
      .capture(std::string("STATUS-Toggle-") + name)
      .pointer_cursor()
      .size(22)
      .items(Align::Center)
      .justify(Justify::Center)
      .radius(4)
      .family(mono())
      .font_size(12)
      .hover_bg(color(t.hover))
      .color(shown ? color(t.ink) : color(t.ink, 0.34f))
      .on_click(act(self, [panel](Dashboard& db, ui::PointerEvent& e) {
        db.toggle_panel(panel);
        e.request_redraw();
      }))
      .child(ui::text(QString::fromUtf8(glyph)).shrink(0));
}

El status_bar(const Dashboard& d, const Weak& self) {
  const design::Theme& t = d.theme;
  auto dot = [&] { return ui::text(QStringLiteral("\u00b7")).shrink(0).color(color(t.ink, 0.24f)); };
  El left = ui::row().items(Align::Center).gap(8);
  El right = ui::row().items(Align::Center).justify(Justify::End).gap(8).capture("STATUS-RightControls");
  const auto* project = std::get_if<ProjectRoute>(&d.route);
  if (project) {
    left.child(status_panel_button(t, "sidebar", "\u25a6", d.show_sidebar, 0, self));
    left.child(dot());
  }
  std::string location = "Projects";
  std::string counts;
  // A route that is not StartRoute is taken to be a ProjectRoute, since the next branch
  // dereferences project without a test. A third kind of route would need its own branch before
  // that one.
  if (const auto* start = std::get_if<StartRoute>(&d.route)) {
    const std::size_t n = start->tiles.size();
    counts = std::to_string(n) + " project" + (n == 1 ? "" : "s");
  } else if (const auto* loaded = std::get_if<LoadedProject>(&project->state)) {
    counts = std::to_string(loaded->counts.packages) + " modules \u00b7 " + std::to_string(loaded->counts.symbols) +
             " symbols \u00b7 " + std::to_string(loaded->counts.calls) + " calls";
  } else {
    counts = "no index";
  }
  // Null on the start screen and on a project's overview, so this one pointer decides both the
  // location text and the panel buttons further down.
  const FileScope* file = project ? std::get_if<FileScope>(&project->scope) : nullptr;
  if (project) {
    location = "Overview";
    if (file) {
      // Keeps what follows the last slash: "src/ui/view.cpp" shows view.cpp. A path that is empty
      // or ends in a slash leaves nothing, and the word "file" fills the gap.
      const auto slash = file->path.rfind('/');
      location = slash == std::string::npos ? file->path : file->path.substr(slash + 1);
      if (location.empty()) location = "file";
    }
  }
  left.child(ui::text(location).shrink(0));
  right.child(ui::text(counts).shrink(0));
  // The inspector and outline are drawn by render only beside a file, so their switches appear
  // only then.
  if (file) {
    right.child(dot());
    right.child(status_panel_button(t, "inspector", "\u25a4", d.show_inspector, 1, self));
    right.child(status_panel_button(t, "outline", "\u2630", d.show_outline, 2, self));
  }
  return ui::row()
      .h(26)
      .items(Align::Center)
      .justify(Justify::SpaceBetween)
      .pad(0, 16)
      .bg(color(t.panel))
      .border(color(t.border), ui::Edges{1, 0, 0, 0})
      .font_size(12)
      .color(color(t.ink_muted))
      .child(left)
      .child(right);
}

// word colours the label alone; the value takes its colour from the surrounding element.
El stat_block(std::uint32_t word, const std::string& value, const char* label) {
  return ui::column()
      .w(84)
      .gap(4)
      .items(Align::Start)
      .child(ui::text(value).font_size(18).weight(700))
      .child(ui::text(QString::fromLatin1(label)).font_size(10).color(color(word)));
}

// Expects a project whose scope is not a file. A loaded project gets the header with counts and
// one of two bodies; a failed one gets a plain header and a hint on how to index.
El overview_main(const Dashboard& d, const ProjectRoute& project, const Weak& self) {
  const design::Theme& t = d.theme;
  El main = ui::column().flex1().clip().bg(color(t.surface));
  if (const auto* loaded = std::get_if<LoadedProject>(&project.state)) {
    // The callback posts an action that changes nothing, as it has no data to deliver: the branch
    // is looked up through d.branches again when the view is next built. While no branch is
    // returned, the header reads "no branch". Capturing the weak pointer lets the dashboard go
    // away before the callback runs.
    const auto branch = detect_branch_for(d.branches, *loaded->root, [self] { post_to_dashboard(self, [](Dashboard&) {}); });
    El header = ui::row()
                    .h(88)
                    .items(Align::Center)
                    .justify(Justify::SpaceBetween)
                    .pad(0, 32)
                    .bg(color(t.raised))
                    .border(color(t.border), ui::Edges{0, 0, 1, 0});
    header.child(ui::row()
                     .items(Align::Center)
                     .gap(16)
                     .child(ui::row()
                                .size(40)
                                .radius(8)
                                .bg(color(t.accent))
                                .items(Align::Center)
                                .justify(Justify::Center)
                                .color(color(t.on_accent))
                                .font_size(15)
                                .weight(700)
                                .child(ui::text(initials(*loaded->name)).shrink(0)))
                     .child(ui::column()
                                .gap(4)
                                .child(ui::text(*loaded->name).font_size(20).weight(700))
                                .child(ui::row()
                                           .items(Align::Center)
                                           .gap(8)
                                           .font_size(12)
                                           .color(color(t.ink_muted))
                                           .child(ui::text(*loaded->root).shrink(0))
                                           .child(ui::row().size(3).radius(9999).bg(color(t.ink_faint)))
                                           .child(ui::text(branch ? *branch : std::string("no branch"))
                                                      .shrink(0)
                                                      .color(color(t.accent))))));
    header.child(ui::row()
                     .gap(20)
                     .child(stat_block(t.ink_muted, std::to_string(loaded->counts.files), "FILES"))
                     .child(stat_block(t.ink_muted, std::to_string(loaded->counts.packages), "MODULES"))
                     .child(stat_block(t.ink_muted, count_text(loaded->counts.symbols), "SYMBOLS"))
                     .child(stat_block(t.ink_muted, count_text(loaded->counts.calls), "CALL EDGES")));
    main.child(header);
    // std::get throws if the scope holds a file. render calls this function only after ruling that
    // out, and any new caller must do the same.
    const auto& controls = std::get<OverviewControls>(project.scope);
    El body = ui::column().id("dashboard-scroll").flex1().min_h(0).clip().bg(color(t.surface));
    // Views 0 to 5 each show a single dimension; 6 and above show the overview tab, which also
    // needs the table, its scroll state and the threshold history.
    if (controls.view < 6) {
      body.child(overview::render_dimension_tab(t, loaded->overview, controls.view, controls.selected_commit, self));
    } else {
      body.child(overview::render_overview_tab(t, loaded->overview, loaded->overview_load, controls,
                                               *d.overview_table, d.overview_table_scroll, *d.threshold_history, self));
    }
    main.child(body);
    return main;
  }
  // A state that is not loaded has to be FailedProject here, or std::get throws.
  const auto& failed = std::get<FailedProject>(project.state);
  main.child(ui::row()
                 .h(96)
                 .items(Align::Center)
                 .pad(0, 32)
                 .bg(color(t.raised))
                 .border(color(t.border), ui::Edges{0, 0, 1, 0})
                 .child(ui::row()
                            .gap(16)
                            .items(Align::Center)
                            .child(ui::row()
                                       .size(40)
                                       .radius(8)
                                       .bg(color(t.accent, 0.3f))
                                       .items(Align::Center)
                                       .justify(Justify::Center)
                                       .color(color(t.accent))
                                       .weight(700)
                                       .child(ui::text(QStringLiteral("ta")).shrink(0)))
                            .child(ui::text(QStringLiteral("tavro")).font_size(20).weight(600))));
  // A stored message wins; without one the text names the folder that was searched, so root must
  // be set in that case.
  const std::string line = failed.message ? **failed.message : "Looked for " + *failed.root + " \u2014 nothing there.";
  main.child(ui::column()
                 .id("dashboard-scroll")
                 .flex1()
                 .clip()
                 .gap(t.space[2])
                 .pad(t.space[4])
                 .items(Align::Start)
                 .child(ui::text(QStringLiteral("No project indexed yet")).font_size(20).line_height(28).weight(500))
                 .child(ui::text(line).font_size(14).line_height(20).color(color(t.ink_secondary)))
                 .child(ui::text(QStringLiteral("$ tavro index .")).font_size(14).line_height(20).family(mono()).color(color(t.ink_code))));
  return main;
}

// Puts the breadcrumb and tab strip above the body of the selected tab. Each body is built through
// render_with_boundary, which receives the tab's name and the theme, while the breadcrumb and
// strip are built outside it.
El file_main(const Dashboard& d, const ProjectRoute& project, const FileScope& file, const Weak& self) {
  const design::Theme& t = d.theme;
  El main = ui::column().flex1().clip().bg(color(t.surface));
  main.child(breadcrumb(d, project, file, self));
  main.child(tab_strip(d, file, self));
  const std::uint8_t tab = file.tab;
  // Tab numbers of 4 and above all use the last name, matching the branches below, where whatever
  // is not 0 to 3 falls through to the Git tab.
  const char* name = tab < 4 ? kFileTabNames[tab] : kFileTabNames[4];
  // The body draws from copies, so a failure part-way leaves the live state whole.
  auto render_tab = d.builders.render_tab;
  design::Theme theme = t;
  if (tab == 0) {
    const CodeTabState code = file.code;
    // A path with no entry in the map counts as false, so the source view is shown only where it
    // was switched on. The lookup needs the preview's path, so code.preview must be set when this
    // tab is drawn.
    const auto source = d.markdown_source_view->find(code.preview->path);
    const bool show_source = source != d.markdown_source_view->end() && source->second;
    const auto diagrams = d.diagrams;
    main.child(panic_boundary::render_with_boundary(name, t, [code, theme, show_source, diagrams, self] {
                 return code_tab::render_code_tab(code, theme, show_source, *diagrams, self);
               }).flex1());
    return main;
  }
  // A builder set on the dashboard takes over every tab but the first, which has already returned
  // above. It gets a copy of the whole file scope because it chooses the tab itself.
  if (render_tab) {
    FileScope copy = file;
    main.child(panic_boundary::render_with_boundary(name, t, [render_tab, copy, theme] {
                 return render_tab(copy, theme);
               }).flex1());
    return main;
  }
  // From here on each branch copies only the part of the file scope that its tab draws, which
  // keeps the copying on each render small.
  if (tab == 1) {
    const GraphTabState graph = file.graph;
    main.child(panic_boundary::render_with_boundary(name, t, [graph, theme, self] {
                 return graph_tab::render_graph_tab(graph, theme, self);
               }).flex1());
    return main;
  }
  if (tab == 2) {
    const CallersTabState callers = file.callers;
    main.child(panic_boundary::render_with_boundary(name, t, [callers, theme, self] {
                 return callers_tab::render_callers_tab(callers, theme, self);
               }).flex1());
    return main;
  }
  if (tab == 3) {
    const SiblingsTabState siblings = file.siblings;
    main.child(panic_boundary::render_with_boundary(name, t, [siblings, theme, self] {
                 return siblings_tab::render_siblings_tab(siblings, theme, self);
               }).flex1());
    return main;
  }
  // The Git tab.
  const GitTabState git = file.git;
  main.child(panic_boundary::render_with_boundary(name, t, [git, theme, self] {
               return git_tab::render_git_tab(git, theme, self);
             }).flex1());
  return main;
}

// A full-size backdrop holds the card. Closing works by letting a click reach the backdrop, so
// whatever lies on the card has to stop its own clicks.
El palette_overlay(const Dashboard& d, const Weak& self) {
  const design::Theme& t = d.theme;
  static const char* kGlyphs[] = {"\u25b6", "\u00b7", "f"};
  El card = ui::column().w(560).max_h(420).radius(8).bg(color(t.raised)).border(color(t.border)).clip();
  El input = ui::row()
                 .h(44)
                 .items(Align::Center)
                 .gap(12)
                 .pad(0, 16)
                 .shrink(0)
                 .border(color(t.border), ui::Edges{0, 0, 1, 0})
                 .child(ui::text(QStringLiteral("Ctrl+K")).shrink(0).font_size(14).color(color(t.ink_muted)));
  if (d.palette.query.empty())
    input.child(ui::text(QStringLiteral("Type to search files, symbols, and actions\u2026")).flex1().font_size(15).family(mono()).color(color(t.ink_muted)));
  else
    input.child(ui::text(d.palette.query).flex1().font_size(15).family(mono()).color(color(t.ink)));
  card.child(input);
  if (d.palette.rows.empty()) {
    card.child(ui::row().pad(16).shrink(0).font_size(12).color(color(t.ink_muted)).child(ui::text(QStringLiteral("No matches."))));
  }
  for (std::size_t i = 0; i < d.palette.rows.size(); ++i) {
    const palette::PaletteRow& r = d.palette.rows[i];
    // Copied so that the handler does not depend on the row, which may be gone once the palette is
    // closed or the query changes.
    const palette::PaletteEffect effect = r.effect;
    El row = ui::row()
                 .id("palette-row-" + std::to_string(i))
                 .capture("ROW-PALETTE-" + std::to_string(i))
                 .pointer_cursor()
                 .h(36)
                 .shrink(0)
                 .items(Align::Center)
                 .gap(12)
                 .pad(0, 12)
                 .font_size(13)
                 .on_click(act(self, [effect](Dashboard& db, ui::PointerEvent& e) {
                   // Closing comes before the effect runs; the other way round it would undo an
                   // effect that opens the palette again. Stopping the event afterwards keeps the
                   // same click from travelling on to the card and backdrop.
                   db.palette.close();
                   db.dispatch_palette_effect(effect);
                   e.stop();
                   e.request_redraw();
                 }));
    // Compares positions, so a selection beyond the last row highlights nothing.
    if (i == d.palette.selected) row.bg(color(t.accent, 0.1f)).border(color(t.accent), ui::Edges{0, 0, 0, 2});
    // Kinds 0 and 1 have a glyph each, and 2 and above share the last one; the limit keeps the
    // index inside the table.
    row.child(ui::text(QString::fromUtf8(kGlyphs[std::min<std::uint8_t>(r.kind, 2)])).w(16).shrink(0).family(mono()).font_size(11).color(color(t.ink_muted)));
    row.child(ui::text(r.label).min_w(180).max_w(260).color(color(t.ink)));
    row.child(ui::text(r.detail).flex1().family(mono()).font_size(11).color(color(t.ink_muted)));
    card.child(row);
  }
  // Without this a click on the input line or an empty part of the card would reach the backdrop
  // and close the palette.
  El holder = ui::column().id("palette-card").on_click([](ui::PointerEvent& e) { e.stop(); }).child(card);
  return ui::row()
      .id("palette-backdrop")
      .capture("MODAL-Palette")
      .absolute(0, 0, 0, 0)
      .items(Align::Start)
      .justify(Justify::Center)
      .pad(ui::Edges{120, 0, 0, 0})
      .bg(color(t.ink, 0.32f))
      .on_click(act(self, [](Dashboard& db, ui::PointerEvent& e) {
        db.palette.close();
        e.request_redraw();
      }))
      .child(holder);
}

// Mirrors the palette overlay, with a backdrop that closes it and a card that swallows clicks, but
// centres the card.
El keymap_overlay(const Dashboard& d, const Weak& self) {
  const design::Theme& t = d.theme;
  // These pairs are display text only. Keys are acted on elsewhere, through Dashboard::handle_key,
  // so changing a shortcut means changing both places.
  static const std::pair<const char*, const char*> kKeys[] = {
      {"Ctrl+K", "Open command palette"}, {"Ctrl+[", "Back"},          {"Ctrl+]", "Forward"},
      {"Ctrl+Wheel", "Zoom history chart or code text"}, {"?", "Show this help"}, {"Esc", "Close any modal"},
  };
  El list = ui::column().gap(8);
  for (const auto& [key, what] : kKeys) {
    list.child(ui::row()
                   .items(Align::Center)
                   .gap(16)
                   .child(ui::text(QString::fromUtf8(key)).w(96).shrink(0).font_size(13).family(mono()).color(color(t.accent)))
                   .child(ui::text(QString::fromUtf8(what)).flex1().font_size(13).color(color(t.ink_secondary))));
  }
  El card = ui::column()
                .w(420)
                .gap(t.space[2])
                .pad(t.space[4])
                .radius(8)
                .bg(color(t.raised))
                .border(color(t.border))
                .child(ui::text(QStringLiteral("Keyboard shortcuts")).font_size(20).line_height(28).weight(600))
                .child(list);
  El holder = ui::column().id("keymap-card").on_click([](ui::PointerEvent& e) { e.stop(); }).child(card);
  return ui::row()
      .id("keymap-backdrop")
      .capture("MODAL-Keymap")
      .absolute(0, 0, 0, 0)
      .items(Align::Center)
      .justify(Justify::Center)
      .bg(color(t.ink, 0.32f))
      .on_click(act(self, [](Dashboard& db, ui::PointerEvent& e) {
        db.keymap_open = false;
        e.request_redraw();
      }))
      .child(holder);
}

}  // namespace

// Draws one folder line and leaves its behaviour to the caller's handler. row_id goes into both
// the element id and the capture name, so it must differ between folders shown together.
ui::El folder_row(const design::Theme& t, const std::string& row_id, const std::string& name, std::uint16_t depth,
                  bool collapsed, ui::PointerHandler on_click) {
  // Each icon is loaded on the first call and kept for the life of the program, so rows share one
  // buffer instead of reading the asset again. QByteArray copies the bytes, which lets the local
  // variable go. The load result is dereferenced untested, so both icons must be among the assets.
  static const auto closed = [] {
    const auto bytes = *Assets::load("icons/folder.svg");
    return std::make_shared<const QByteArray>(bytes.data(), static_cast<qsizetype>(bytes.size()));
  }();
  static const auto open = [] {
    const auto bytes = *Assets::load("icons/folder-open.svg");
    return std::make_shared<const QByteArray>(bytes.data(), static_cast<qsizetype>(bytes.size()));
  }();
  El row = ui::row()
               .id("folder-row-" + row_id)
               .capture("FOLDER-" + row_id)
               .pointer_cursor()
               .h(22)
               .items(Align::Center)
               .pad(ui::Edges{0, 12, 0, 0})
               .family(QString::fromLatin1(design::Theme::family(t.body)))
               .font_size(13)
               .color(color(t.ink, 0.78f))
               .hover_bg(color(t.hover))
               .on_click(std::move(on_click));
  row.child(ui::row().w(2).shrink(0));
  // Indents by 16 for each level on top of a base of 10: depth 0 gives 10 and depth 3 gives 58.
  // With the 2 wide strip before it, the icon cell then starts at 12 and 60.
  row.child(ui::row().w(static_cast<float>(depth) * 16 + 10).shrink(0));
  // The cell has a fixed width larger than the icon, so names line up whichever of the two icons
  // is shown.
  row.child(ui::row().w(16).shrink(0).items(Align::Center).child(
      ui::icon(collapsed ? closed : open).size(14).color(color(t.ink, 0.65f))));
  row.child(ui::row().w(t.space[0]).shrink(0));
  row.child(ui::text(name).flex1());
  return row;
}

// Builds the tree anew on each call, so no element carries state over from an earlier one; what
// must last lives in the dashboard.
ui::El render(const std::shared_ptr<Dashboard>& self) {
  // Has to come before any element is built, so that bounds recorded for the previous tree are not
  // mixed with the new ones.
  ui::clear_captured_bounds();
  const Dashboard& d = *self;
  // Handlers get this weak pointer rather than self: a shared one stored in the tree would keep
  // the dashboard alive as long as the tree exists.
  const Weak weak = self;
  const design::Theme& t = d.theme;
  El root = ui::column()
                .id("dashboard-root")
                .bg(color(t.background))
                .family(sans())
                .font_size(13)
                .color(color(t.ink))
                .on_key([weak](const ui::KeyEvent& key) {
                  // Once the dashboard is gone the key is reported as not handled.
                  auto db = weak.lock();
                  return db && db->handle_key(key);
                });
  root.child(title_bar(d, weak));
  if (const auto* start = std::get_if<StartRoute>(&d.route)) {
    root.child(start_view(d, *start, weak));
  } else {
    // Throws for any route other than the two known ones, so a new kind needs a branch before
    // this.
    const auto& project = std::get<ProjectRoute>(d.route);
    El body = ui::row().flex1().clip();
    if (d.show_sidebar) body.child(render_sidebar(*self, weak));
    if (const auto* file = std::get_if<FileScope>(&project.scope)) {
      body.child(file_main(d, project, *file, weak));
      // One call builds whatever belongs on the right, so it runs when either switch is on. The
      // optional card is added after the panel and so comes last in the row.
      if (d.show_outline || d.show_inspector) {
        RightPanel panel = render_right_panel(d, *file, weak);
        body.child(panel.panel);
        if (panel.card) body.child(*panel.card);
      }
    } else {
      body.child(overview_main(d, project, weak));
    }
    root.child(body);
  }
  root.child(status_bar(d, weak));
  // Added after the normal content and placed by offsets, so it takes no room in the column and
  // the layout is the same with or without a pill.
  if (auto pill = update_pill::render(*d.update_state, t, weak)) root.child(pill->absolute(std::nullopt, std::nullopt, 16, 38));
  // The two modals exclude each other here: if both flags are set, only the palette is built, and
  // the keymap shows once the palette closes.
  if (d.palette.open) root.child(palette_overlay(d, weak));
  else if (d.keymap_open) root.child(keymap_overlay(d, weak));
  return root;
}

}  // namespace tavro::desktop
