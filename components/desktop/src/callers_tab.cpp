/*
 * Turns one function's call sites into a tab with two stacked, separately scrolling lists.
 * build_state_for runs the queries once and keeps the results; render_callers_tab then draws from
 * that state alone, handing each list to render_section, which makes one row per site. Control
 * returns to the dashboard when a row is clicked: the handler locks its weak pointer and navigates
 * to the clicked function.
 */
#include "tavro/desktop/callers_tab.hpp"

#include <QString>

#include <algorithm>
#include <cstdio>

#include "tavro/desktop/color.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/data.hpp"

namespace tavro::desktop::callers_tab {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;

QString code_family(const design::Theme& t) { return QString::fromLatin1(design::Theme::family(t.code)); }

// The clamp keeps the text between "0.00" and "1.00", which fits the buffer and the 40 px column;
// 0.456 gives "0.46" and 1.3 gives "1.00".
std::string score_text(float score) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(std::clamp(score, 0.0f, 1.0f)));
  return buf;
}

// `key` goes into the element id and picks the capture's prefix, where a value other than
// "callers" counts as a callee. The index keeps ids distinct when one function appears in several
// sites of a list.
El row_for(const app::CallSite& site, std::size_t index, bool selected, const design::Theme& t,
           const std::weak_ptr<Dashboard>& self, const std::string& key) {
  // The click handler runs after this call has returned, so it holds its own copy of the name
  // instead of a reference into `site`.
  const std::string name = site.qname;
  El row = ui::row()
               .id("callers-" + key + "-row-" + std::to_string(index))
               .capture(std::string(key == "callers" ? "ROW-CALLER" : "ROW-CALLEE") + "-" + name)
               .h(36)
               .shrink(0)
               .items(Align::Center)
               .gap(12)
               .pad(0, 28)
               .on_click([self, name](ui::PointerEvent& e) {
                 auto d = self.lock();
                 if (!d) return;
                 // Without a file scope the tab choice is skipped, but the navigation still
                 // happens.
                 if (FileScope* f = d->file_scope()) f->tab = 2;
                 d->navigate_to(name);
                 e.request_redraw();
               });
  // A selected row keeps its accent background under the pointer, as only the other rows get a
  // hover colour.
  if (selected) row.bg(color(t.accent, 0.14f)).color(color(t.ink));
  else row.hover_bg(color(t.hover));
  const QString code = code_family(t);
  row.child(ui::text(name).flex1().min_w(0).family(code).font_size(12.5f).color(color(t.ink)));
  // A site without a path still fills the 220 px column with empty text, so the score column lines
  // up across rows.
  row.child(ui::text(site.rel_path.value_or("")).w(220).shrink(0).family(code).font_size(11.5f).color(color(t.ink_muted)));
  row.child(ui::row()
                .shrink(0)
                .items(Align::Center)
                .gap(4)
                .child(ui::row().size(8).shrink(0).radius(9999).bg(score_band(site.score, t)))
                .child(ui::text(score_text(site.score)).w(40).shrink(0).family(code).font_size(11).color(color(t.ink_muted))));
  return row;
}

}  // namespace

// Each bound belongs to the band above it: 0.6 is orange, 0.59 is cyan, and 1.4 is clamped to 1
// and is red. The unrounded score decides, so 0.796 is printed as 0.80 but stays orange.
QColor score_band(float score, const design::Theme& t) {
  const float s = std::clamp(score, 0.0f, 1.0f);
  if (s >= 0.8f) return color(t.red);
  if (s >= 0.6f) return color(t.orange);
  if (s >= 0.4f) return color(t.cyan);
  return color(t.ink, 0.22f);
}

// The two queries are independent: one that is unset or fails leaves its own list none and the
// other untouched. None differs from an empty list, which means that the query answered with no
// sites.
CallersTabState build_state_for(const DataAccess& data, std::int64_t project_id, const std::string& qualified_name) {
  CallersTabState state;
  if (data.callers_for) {
    if (auto found = data.callers_for(project_id, qualified_name)) state.callers = std::move(*found);
  }
  if (data.callees_for) {
    if (auto found = data.callees_for(project_id, qualified_name)) state.callees = std::move(*found);
  }
  // front() needs a non-empty list, hence both checks; otherwise no caller is highlighted.
  if (state.callers && !state.callers->empty()) state.first_caller = state.callers->front().qname;
  return state;
}

// The header has a fixed height and the body takes the remaining space and scrolls. Each section
// gets its own scroll handle, so moving one list leaves the other where it is.
El render_section(const std::string& title, const std::string& subtitle, const std::vector<app::CallSite>& sites,
                  const std::optional<std::string>& selected, const std::string& empty_text, const design::Theme& t,
                  const std::weak_ptr<Dashboard>& self, const std::string& key,
                  std::shared_ptr<ui::ScrollHandle> scroll) {
  El header = ui::row()
                  .h(36)
                  .shrink(0)
                  .items(Align::Center)
                  .gap(12)
                  .pad(0, 28)
                  .border(color(t.border), ui::Edges{0, 0, 1, 0})
                  .child(ui::row()
                             .shrink(0)
                             .items(Align::End)
                             .gap(8)
                             .child(ui::text(title).shrink(0).font_size(13).weight(600).color(color(t.ink)))
                             .child(ui::text("(" + std::to_string(sites.size()) + ")")
                                        .shrink(0)
                                        .font_size(11)
                                        .family(code_family(t))
                                        .color(color(t.ink_muted))))
                  .child(ui::text(subtitle).flex1().font_size(11.5f).color(color(t.ink_muted)));
  El body = ui::column().id("callers-section-" + key).flex1().min_h(0).scroll(std::move(scroll));
  if (sites.empty()) {
    body.child(ui::row().shrink(0).pad(16, 28).child(ui::text(empty_text).font_size(12).color(color(t.ink_muted))));
  }
  // Selection compares names, not positions, so several sites of the selected function are all
  // highlighted.
  for (std::size_t i = 0; i < sites.size(); ++i)
    body.child(row_for(sites[i], i, selected && *selected == sites[i].qname, t, self, key));
  return ui::column().flex1().min_h(0).child(header).child(body);
}

// The hint needs both lists to be none. As soon as one is present, both sections are drawn and the
// other counts as zero sites.
El render_callers_tab(const CallersTabState& state, const design::Theme& t, std::weak_ptr<Dashboard> self) {
  El outer = ui::column().flex1().clip().bg(color(t.surface));
  if (!state.callers && !state.callees) {
    return outer.child(ui::row()
                           .flex1()
                           .items(Align::Center)
                           .justify(Justify::Center)
                           .pad(0, 32)
                           .child(ui::text(QStringLiteral("Select a function in the outline to see its callers and callees."))
                                      .max_w(560)
                                      .font_size(14)
                                      .color(color(t.ink_secondary))));
  }
  // Stands in for a list that is none, since render_section takes a reference and cannot be given
  // an empty optional.
  static const std::vector<app::CallSite> kNone;
  El column = ui::column().flex1().min_h(0).bg(color(t.surface));
  column.child(render_section("Callers", "who calls this", state.callers ? *state.callers : kNone, state.first_caller,
                              "Top-level entry \u2014 nothing calls this.", t, self, "callers", state.callers_scroll));
  column.child(ui::row().h(1).shrink(0).bg(color(t.border)));
  // Passing no selection means that callee rows are never highlighted.
  column.child(render_section("Callees", "what this calls", state.callees ? *state.callees : kNone, std::nullopt,
                              "Leaf \u2014 calls nothing further.", t, self, "callees", state.callees_scroll));
  return outer.child(column);
}

}  // namespace tavro::desktop::callers_tab
