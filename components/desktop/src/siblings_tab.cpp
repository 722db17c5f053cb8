// The Siblings tab: loading the clusters of a symbol and drawing them with
// their kind pills and similarity slider.

#include "tavro/desktop/siblings_tab.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tavro/desktop/color.hpp"
#include "tavro/desktop/dashboard.hpp"
#include "tavro/desktop/data.hpp"
#include "fonts.hpp"

namespace tavro::desktop::siblings_tab {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;
using Weak = std::weak_ptr<Dashboard>;

// Runs `change` on the shown file's siblings state, then redraws.
template <class F>
ui::PointerHandler on_siblings(const Weak& weak, F change) {
  // The weak pointer keeps a drawn frame from holding the dashboard alive. With the dashboard gone
  // or no project open the event is dropped; with a project but no file scope the change is
  // skipped and the redraw still happens.
  return [weak, change](ui::PointerEvent& e) {
    auto d = weak.lock();
    if (!d || !d->is_project()) return;
    if (FileScope* scope = d->file_scope()) change(scope->siblings, e);
    e.request_redraw();
  };
}

// Reads the track position that the slider canvas recorded when it last painted, so x must be in
// the same coordinates as that paint. state.slider must not be null.
void follow(SiblingsTabState& state, float x) { state.threshold = slider_value(*state.slider, x); }

El centred_text(const design::Theme& t, const char* line) {
  return ui::column()
      .flex1()
      .items(Align::Center)
      .justify(Justify::Center)
      .pad(ui::Edges{0, 32, 0, 32})
      .child(ui::text(QString::fromUtf8(line)).max_w(560).font_size(t.body.size).color(color(t.ink_secondary)));
}

El pill(const design::Theme& t, const std::string& label, const std::string& slug, bool active,
        ui::PointerHandler on_click) {
  El p = ui::row()
             .id("siblings-pill-" + slug)
             .h(24)
             .shrink(0)
             .pad(0, 12)
             .items(Align::Center)
             .radius(6)
             .font_size(11.5f)
             .on_click(std::move(on_click))
             .child(ui::text(label));
  if (active) return p.bg(color(t.accent, 0.16f)).color(color(t.accent)).border(color(t.accent, 0.5f));
  return p.bg(color(t.raised)).color(color(t.ink_secondary)).border(color(t.border)).hover_bg(color(t.hover));
}

// Cuts off rather than rounds, so 0.999 reads "99% similar" and 100% is kept for a full match.
std::string similarity_text(float confidence) {
  // std::clamp would hand NaN through, and converting NaN to an unsigned number is undefined, so
  // it counts as 0 here.
  const float c = std::isnan(confidence) ? 0.0f : std::clamp(confidence, 0.0f, 1.0f);
  return std::to_string(static_cast<unsigned>(std::trunc(c * 100))) + "% similar";
}

// index is the position among the clusters now shown, not in the full list. It goes into the row
// ids, so a function that belongs to two clusters still gets two different ids.
El cluster_card(const SiblingsTabState& state, const app::SiblingCluster& cluster, std::size_t index,
                const design::Theme& t, const Weak& self) {
  El card = ui::column().shrink(0).border(color(t.border)).radius(6).bg(color(t.raised));
  card.child(ui::row()
                 .h(36)
                 .shrink(0)
                 .items(Align::Center)
                 .gap(12)
                 .pad(0, 16)
                 .border(color(t.border, 0.6f), ui::Edges{0, 0, 1, 0})
                 .child(ui::row()
                            .shrink(0)
                            .pad(ui::Edges{2, 8, 2, 8})
                            .radius(6)
                            .bg(color(t.accent, 0.14f))
                            .border(color(t.accent, 0.4f))
                            .child(ui::text(cluster.label).font_size(11).weight(600).color(color(t.accent))))
                 .child(ui::text(std::to_string(cluster.members.size()) + " members")
                            .flex1()
                            .font_size(11.5f)
                            .family(mono())
                            .color(color(t.ink_muted)))
                 .child(ui::text(similarity_text(cluster.confidence))
                            .shrink(0)
                            .family(mono())
                            .font_size(11)
                            .color(color(t.ink_secondary))));
  for (std::size_t i = 0; i < cluster.members.size(); ++i)
    card.child(member_row(state, cluster.members[i], index, i, t, self));
  return card;
}

}  // namespace

// The clusters pointer tells two cases apart: null means there is no answer, which
// render_siblings_tab shows as a prompt, while an empty list means the lookup found nothing. A
// failed lookup leaves it null.
SiblingsTabState build_state_for(const DataAccess& data, std::int64_t project_id, const std::string& qualified_name) {
  SiblingsTabState state;
  state.symbol = qualified_name;
  // Unset, the data access holds no similar functions.
  if (!data.siblings_for) {
    state.clusters = std::make_shared<const std::vector<app::SiblingCluster>>();
  } else if (auto clusters = data.siblings_for(project_id, qualified_name)) {
    state.clusters = std::make_shared<const std::vector<app::SiblingCluster>>(std::move(*clusters));
  }
  return state;
}

// Maps a pointer position to 0..1 along the track. With left 100 and width 200, x = 150 gives 50 /
// 200 = 0.25, x = 400 gives 1 and x = 50 gives 0. The width counts as at least 1, so a track not
// yet painted causes no division by zero.
float slider_value(const SliderCells& track, float x) {
  const float w = std::max(track.width, 1.0f);
  const float d = std::clamp(x - track.left, 0.0f, w);
  return std::clamp(d / w, 0.0f, 1.0f);
}

// Keeps the order of first appearance, so the pills stay in the order of the clusters. The search
// is linear, which suits a short list of kinds.
std::vector<std::string> kind_labels(const std::vector<app::SiblingCluster>& clusters) {
  std::vector<std::string> out;
  for (const auto& c : clusters)
    if (std::find(out.begin(), out.end(), c.label) == out.end()) out.push_back(c.label);
  return out;
}

// The pointers lead into the given vector and hold only while it lives unchanged; render_loaded
// uses them within one call. The threshold is inclusive, so 0.75 passes at 0.75. A NaN confidence
// fails the comparison and stays hidden even at threshold 0.
std::vector<const app::SiblingCluster*> visible_clusters(const std::vector<app::SiblingCluster>& clusters,
                                                         const std::optional<std::string>& kind_filter,
                                                         float threshold) {
  std::vector<const app::SiblingCluster*> out;
  for (const auto& c : clusters)
    if ((!kind_filter || c.label == *kind_filter) && c.confidence >= threshold) out.push_back(&c);
  return out;
}

// Makes a label fit for an element id: "Near-Miss Copy" becomes "near_miss_copy". Only ASCII
// capitals, spaces and hyphens change; other bytes, UTF-8 included, pass through.
std::string pill_slug(const std::string& label) {
  std::string out = label;
  for (char& c : out) {
    if (c == ' ' || c == '-') c = '_';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The lower bound of a band belongs to it: 0.8 is red, 0.79 orange, 0.4 cyan and 0.39 the faint
// ink. NaN is treated as 0 and so gets the faint ink too.
QColor score_color(float score, const design::Theme& t) {
  const float s = std::isnan(score) ? 0.0f : std::clamp(score, 0.0f, 1.0f);
  if (s >= 0.8f) return color(t.red);
  if (s >= 0.6f) return color(t.orange);
  if (s >= 0.4f) return color(t.cyan);
  return color(t.ink, 0.22f);
}

// The pills come from all clusters rather than the visible ones, so moving the slider never takes
// a pill away. An unset filter equals no label, so then only the "All" pill is lit.
El render_filter_pills(const SiblingsTabState& state, const std::vector<app::SiblingCluster>& clusters,
                       const design::Theme& t, Weak self) {
  El row = ui::row().h(40).shrink(0).items(Align::Center).gap(8).pad(0, 28).bg(color(t.surface));
  row.child(pill(t, "All", "all", !state.kind_filter,
                 on_siblings(self, [](SiblingsTabState& s, ui::PointerEvent&) { s.kind_filter.reset(); })));
  for (const std::string& label : kind_labels(clusters))
    row.child(pill(t, label, pill_slug(label), state.kind_filter == label,
                   on_siblings(self, [label](SiblingsTabState& s, ui::PointerEvent&) { s.kind_filter = label; })));
  return row;
}

El render_threshold_slider(const SiblingsTabState& state, const design::Theme& t, Weak self) {
  const auto cells = state.slider;
  // A threshold outside 0..1 would draw the fill and the knob beyond the track.
  const float t_value = std::clamp(state.threshold, 0.0f, 1.0f);
  const QColor track = color(t.border), fill = color(t.accent);
  // The canvas records the track for the press handler and, while a press
  // on the track holds the button, follows the pointer until the release.
  El canvas = ui::canvas([cells, t_value, track, fill, self](QPainter& p, const ui::Rect& r, ui::PaintContext& ctx) {
    // Written again at each paint, so after a resize the handlers convert positions with the new
    // track.
    cells->left = r.x;
    cells->width = r.w;
    p.fillRect(QRectF(r.x, r.y + (r.h - 4) / 2, r.w, 4), track);
    p.fillRect(QRectF(r.x, r.y + (r.h - 4) / 2, std::max(r.w * t_value, 0.0f), 4), fill);
    // The knob is 12 wide and centred on the value: on a track of 200 at 0.25 it covers 44 to 56.
    p.fillRect(QRectF(r.x + r.w * t_value - 6, r.y + (r.h - 12) / 2, 12, 12), fill);
    // Listening on the whole window lets a drag go on when the pointer leaves the narrow track.
    ctx.on_window_mouse(ui::WindowMouse::Move, [cells, self](ui::PointerEvent& e) {
      // held says that the press began on this track, left_held that the button is still down. A
      // drag begun elsewhere sets only the second and must not move the slider.
      if (!cells->held || !e.left_held) return;
      on_siblings(self, [](SiblingsTabState& s, ui::PointerEvent& ev) { follow(s, ev.x); })(e);
    });
    ctx.on_window_mouse(ui::WindowMouse::Release, [cells](ui::PointerEvent&) { cells->held = false; });
  });
  // The clamped value prints as "0.00" to "1.00", which fits the buffer with its terminator.
  char value[16];
  std::snprintf(value, sizeof value, "%.2f", static_cast<double>(t_value));
  return ui::row()
      .h(36)
      .shrink(0)
      .items(Align::Center)
      .gap(12)
      .pad(0, 28)
      .child(ui::text(QStringLiteral("Similarity")).w(80).shrink(0).font_size(11.5f).color(color(t.ink_muted)))
      .child(ui::row()
                 .id("siblings-slider")
                 .flex1()
                 .h(20)
                 .items(Align::Stretch)
                 .on_press(on_siblings(self,
                                       [](SiblingsTabState& s, ui::PointerEvent& e) {
                                         // The threshold follows at once, so a plain click on the
                                         // track sets it without any movement.
                                         s.slider->held = true;
                                         follow(s, e.x);
                                       }))
                 .child(canvas.flex1()))
      .child(ui::text(std::string(value)).w(40).shrink(0).family(mono()).font_size(11).color(color(t.ink_secondary)));
}

El member_row(const SiblingsTabState& state, const app::SiblingMember& member, std::size_t cluster, std::size_t index,
              const design::Theme& t, Weak self) {
  // The symbol being looked at can be among its own siblings. Its row is tinted and has no hover
  // colour, and its leading dot is visible.
  const bool own = state.symbol == member.qname;
  // The click handler outlives this call, so it owns the name instead of referring to the member.
  const std::string qname = member.qname;
  El row = ui::row()
               .id("siblings-cluster-" + std::to_string(cluster) + "-member-" + std::to_string(index))
               .capture("ROW-SIBLING-" + member.qname)
               .min_h(32)
               .shrink(0)
               .items(Align::Center)
               .pad(4, 16)
               .gap(12)
               .on_click([self, qname](ui::PointerEvent& e) {
                 auto d = self.lock();
                 // A frame drawn before the project closed may still deliver a click.
                 if (!d || !d->is_project()) return;
                 if (FileScope* scope = d->file_scope()) scope->tab = 3;
                 d->navigate_to(qname);
                 e.request_redraw();
               });
  if (own) row.bg(color(t.accent, 0.1f));
  else row.hover_bg(color(t.hover));
  // In other rows the dot is drawn fully transparent, not left out, so the names line up. A
  // missing path likewise becomes empty text in a column of fixed width, which keeps the score
  // dots aligned.
  return row
      .child(ui::text(QStringLiteral("\u25cf")).w(12).shrink(0).font_size(12).color(own ? color(t.accent) : color(t.ink, 0.0f)))
      .child(ui::text(member.qname).flex1().min_w(0).family(mono()).font_size(12.5f).color(color(t.ink)))
      .child(ui::text(member.rel_path.value_or(std::string()))
                 .w(220)
                 .shrink(0)
                 .family(mono())
                 .font_size(11.5f)
                 .color(color(t.ink_muted)))
      .child(ui::row().size(6).shrink(0).radius(9999).bg(score_color(member.score, t)));
}

// The pills and the slider are added before the check for an empty result, so the user can still
// undo the filter or threshold that hid everything.
El render_loaded(const SiblingsTabState& state, const std::vector<app::SiblingCluster>& clusters,
                 const design::Theme& t, Weak self) {
  El view = ui::column().flex1().min_h(0).bg(color(t.surface));
  view.child(render_filter_pills(state, clusters, t, self));
  view.child(render_threshold_slider(state, t, self));
  view.child(ui::row().h(1).shrink(0).bg(color(t.border)));
  const auto shown = visible_clusters(clusters, state.kind_filter, state.threshold);
  if (shown.empty()) {
    // The order matters: with no clusters at all, neither filter nor slider could help, so that
    // case comes first. With one cluster at 0.5, a threshold of 0.6 and no filter, the last line
    // is chosen; with a filter set, the middle one.
    const char* line = clusters.empty() ? "No similar functions detected for this symbol."
                       : state.kind_filter
                           ? "No clusters match the active kind filter and similarity threshold."
                           : "No clusters meet the similarity threshold. Drag the slider left to widen the search.";
    return view.child(centred_text(t, line));
  }
  // The scroll position lives in the state, because these elements are built anew at each render.
  El list = ui::column()
                .id("siblings-list-scroll")
                .flex1()
                .min_h(0)
                .scroll(state.scroll)
                .pad(ui::Edges{16, 28, 16, 28})
                .gap(12);
  for (std::size_t i = 0; i < shown.size(); ++i) list.child(cluster_card(state, *shown[i], i, t, self));
  return view.child(ui::column().flex1().min_h(0).bg(color(t.surface)).child(list));
}

El render_siblings_tab(const SiblingsTabState& state, const design::Theme& t, Weak self) {
  El outer = ui::column().flex1().clip().bg(color(t.surface));
  if (!state.clusters) return outer.child(centred_text(t, "Select a function in the outline to see its siblings."));
  return outer.child(render_loaded(state, *state.clusters, t, std::move(self)));
}

}  // namespace tavro::desktop::siblings_tab
