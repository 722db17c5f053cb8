/*
 * Builds the pointer handlers for the overview's charts, threshold slider and history scrollbar,
 * and for zooming code. Each handler holds a weak reference and does nothing once the dashboard is
 * gone. Pointer positions are mapped through the painted bounds to a commit, a threshold or a
 * window start, which is then stored on the dashboard. Drags are tracked by window-level listeners
 * and a held flag, set on press and cleared on release.
 */
#include "tavro/desktop/listeners.hpp"

#include <algorithm>
#include <cmath>

namespace tavro::desktop::listeners {
namespace {

constexpr float kEpsilon = 1.1920929e-7f;

// Maps the slider's width to 0.05-0.95 along a power curve, which gives low thresholds more of the
// track: the middle, f = 0.5, yields 0.05 + 0.9 * 0.218 = about 0.246. A width under 1 counts as
// 1, to avoid dividing by zero.
float threshold_at(const ui::Rect& slider, float x) {
  const float f = std::clamp((x - slider.x) / std::max(slider.w, 1.0f), 0.0f, 1.0f);
  return std::clamp(0.05f + 0.9f * std::pow(f, 2.2f), 0.05f, 0.95f);
}

void follow_pointer(Dashboard& d, const ui::Rect& slider, ui::PointerEvent& e) {
  OverviewControls* o = d.overview();
  if (!o) return;
  const float t = threshold_at(slider, e.x);
  // Changes below 0.0005 are dropped, so a nearly still pointer causes no redraws.
  if (std::fabs(o->threshold - t) >= 0.0005f) {
    o->threshold = t;
    e.request_redraw();
  }
}

// Divides the plot, without its gutter and margin, into n equal slots. With inner = 300 and n =
// 10, px = 95 falls in slot 3. The right edge, px = 300, gives 10, which the final min brings back
// to 9. Positions outside the plot go to the nearest end slot.
std::optional<std::size_t> chart_slot(const ui::Rect& chart, std::size_t n, float x) {
  if (n == 0) return std::nullopt;
  const float inner = std::max(chart.w - kChartGutter - kChartMargin, 1.0f);
  const float px = std::min(std::max(x - chart.x - kChartGutter, 0.0f), inner);
  const auto i = static_cast<std::size_t>(std::floor(px / (inner / static_cast<float>(n))));
  return std::min(i, n - 1);
}

}  // namespace

ui::PointerHandler commit_axis_move(Weak self, ui::BoundsCell bounds, std::size_t commits) {
  return [self, bounds, commits](ui::PointerEvent& e) {
    auto d = self.lock();
    // The bounds cell may still be empty, and commits == 0 would make commits - 1 wrap below.
    if (!d || !*bounds || commits == 0) return;
    const ui::Rect& r = **bounds;
    const float track = std::max(r.w, 40.0f);
    const float x = std::min(std::max(e.x - r.x, 0.0f), track);
    // Rounds to the nearest commit, with the first and last lying on the track's ends: for 11
    // commits on a track of 200, x = 95 gives 10 * 95 / 200 = 4.75, so commit 5. chart_slot
    // differs in that it gives each commit a slot of equal width.
    const float at = std::round(static_cast<float>(commits - 1) * x / track);
    const auto i = std::min(static_cast<std::size_t>(std::max(at, 0.0f)), commits - 1);
    if (OverviewControls* o = d->overview()) o->selected_commit = i;
    e.request_redraw();
  };
}

ui::PointerHandler threshold_chart_move(Weak self, ui::BoundsCell bounds, std::size_t window_commits, std::size_t first) {
  return [self, bounds, window_commits, first](ui::PointerEvent& e) {
    auto d = self.lock();
    if (!d || !*bounds) return;
    const auto i = chart_slot(**bounds, window_commits, e.x);
    if (!i) return;
    // The slot counts from the window's start, while selected_commit counts from the start of the
    // history: slot 3 of a window starting at 40 is commit 43.
    if (OverviewControls* o = d->overview()) o->selected_commit = first + *i;
    e.request_redraw();
  };
}

ui::PointerHandler threshold_chart_wheel(Weak self, ui::BoundsCell bounds, std::size_t window_commits,
                                         std::size_t first, std::size_t total) {
  return [self, bounds, window_commits, first, total](ui::PointerEvent& e) {
    auto d = self.lock();
    if (!d || !e.command || window_commits == 0) return;
    // Movement under 0.5 is ignored, and the cap limits one event to 22 percent: dy = 36 gives
    // 0.1, dy = 120 gives 0.22 instead of 0.33.
    const float step = std::fabs(e.dy) < 0.5f ? 0.0f : std::clamp(e.dy / 360.0f, -0.22f, 0.22f);
    if (std::fabs(step) <= kEpsilon || !*bounds) return;
    const auto i = chart_slot(**bounds, window_commits, e.x);
    // The zoom is anchored at the commit under the pointer. The event is consumed when the call
    // reports a change; otherwise it stays available to other handlers.
    if (d->adjust_overview_history_zoom(first + *i, total, step)) {
      e.prevent_default();
      e.stop();
      e.request_redraw();
    }
  };
}

void register_threshold_slider(const ui::PaintContext& ctx, Weak self, ui::Rect bounds) {
  ctx.on_window_mouse(ui::WindowMouse::Press, [self, bounds](ui::PointerEvent& e) {
    auto d = self.lock();
    if (!d || !bounds.contains(e.x, e.y)) return;
    OverviewControls* o = d->overview();
    if (!o) return;
    o->threshold_dragging = true;
    follow_pointer(*d, bounds, e);
  });
  // Does not test the bounds, so a drag continues when the pointer leaves the slider; threshold_at
  // clamps the position.
  ctx.on_window_mouse(ui::WindowMouse::Move, [self, bounds](ui::PointerEvent& e) {
    auto d = self.lock();
    if (!d || !e.left_held) return;
    if (OverviewControls* o = d->overview(); o && o->threshold_dragging) follow_pointer(*d, bounds, e);
  });
  ctx.on_window_mouse(ui::WindowMouse::Release, [self](ui::PointerEvent& e) {
    auto d = self.lock();
    if (d && d->end_overview_threshold_drag()) e.request_redraw();
  });
}

std::optional<std::size_t> history_scrollbar_start(ui::Rect bar, std::size_t visible, std::size_t total, float x,
                                                   float right_inset) {
  // With visible < total assured here, total - visible below cannot wrap.
  if (total < 2 || visible >= total) return std::nullopt;
  const float f =
      std::clamp((x - bar.x - kChartGutter) / std::max(bar.w - kChartGutter - right_inset, 1.0f), 0.0f, 1.0f);
  // The track covers the possible window starts, not the commits: with 20 of 100 visible, the
  // middle gives round(0.5 * 80) = 40 and the right end gives 80.
  return static_cast<std::size_t>(std::round(f * static_cast<float>(total - visible)));
}

void register_history_scrollbar(const ui::PaintContext& ctx, Weak self, ui::Rect bounds, std::size_t visible,
                                std::size_t total, float right_inset) {
  auto place = [self, bounds, visible, total, right_inset](Dashboard& d, ui::PointerEvent& e) {
    if (auto first = history_scrollbar_start(bounds, visible, total, e.x, right_inset))
      if (d.set_overview_history_window(*first, visible, total)) e.request_redraw();
  };
  // The bar's right end holds the reset button: a press there is the
  // button's, and must not move the window (and the selection with it)
  // before the button clears the zoom.
  ctx.on_window_mouse(ui::WindowMouse::Press, [self, bounds, right_inset, place](ui::PointerEvent& e) {
    auto d = self.lock();
    if (!d || !bounds.contains(e.x, e.y) || e.x > bounds.x + bounds.w - right_inset) return;
    d->history_scrollbar_held = true;
    place(*d, e);
  });
  // Only a drag that began on the bar moves the window: other drags in the
  // window (the threshold slider's among them) leave it alone.
  ctx.on_window_mouse(ui::WindowMouse::Move, [self, place](ui::PointerEvent& e) {
    auto d = self.lock();
    if (d && e.left_held && d->history_scrollbar_held) place(*d, e);
  });
  ctx.on_window_mouse(ui::WindowMouse::Release, [self](ui::PointerEvent&) {
    if (auto d = self.lock()) d->history_scrollbar_held = false;
  });
}

// Zooms the shown file and keeps the line at the top of the view in place. Unlike
// threshold_chart_wheel, it consumes the event even when the zoom is already at its limit.
ui::PointerHandler code_zoom_wheel(Weak self) {
  return [self](ui::PointerEvent& e) {
    auto d = self.lock();
    if (!d || !e.command) return;
    const float step = std::fabs(e.dy) < 0.5f ? 0.0f : std::clamp(e.dy / 320.0f, -0.18f, 0.18f);
    if (std::fabs(step) <= kEpsilon) return;
    if (FileScope* f = d->file_scope()) {
      const float z = f->code.zoom;
      const float next = std::clamp((1 + step) * z, 0.5f, 1.8f);
      if (std::fabs(next - z) >= 0.001f) {
        // Scroll offsets are negative and grow with the line height, so the top line is worked out
        // with the old height and multiplied by the new one. At zoom 1 and y = -400 the top line
        // is 400 / 20 = 20; zoom 1.1 then sets y = -(22 * 20) = -440. The 20 px and the 0.5-1.8
        // range must match scroll_code_to in navigation.cpp.
        const float old_line = std::max(std::clamp(z, 0.5f, 1.8f) * 20.0f, 1.0f);
        const float top_line = std::max(-f->code.scroll->y / old_line, 0.0f);
        f->code.zoom = next;
        f->code.scroll->y = -(std::max(next * 20.0f, 1.0f) * top_line);
      }
    }
    e.prevent_default();
    e.stop();
    e.request_redraw();
  };
}

}  // namespace tavro::desktop::listeners
