#pragma once
// The right panel of an open file: the outline of its symbols with the
// documentation card of the row under the pointer.

#include <QColor>
#include <QPainter>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavro/app/overview.hpp"
#include "tavro/design/theme.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::desktop {

class Dashboard;
struct FileScope;

namespace tooltip {
// The documentation's first three lines joined by spaces, at most 240
// characters, "…" where it was cut.
QString doc_summary(const std::string& doc);
// The hover card of a symbol; none when it has neither signature nor doc.
std::optional<ui::El> render_doc_tooltip(const design::Theme& theme, const std::string& name,
                                         const std::string& signature, const std::string& doc,
                                         std::optional<int> score);
}  // namespace tooltip

// The kind's glyph: m, f, T, I, "·" for none, else its first character.
std::string outline_glyph(std::string_view kind);
// The score dot: red from 0.8, orange from 0.6, cyan from 0.4, else faint.
QColor outline_score_color(std::optional<double> score, const design::Theme& theme);

struct RightPanel {
  ui::El panel;
  // The hover card, placed against the body so the panel does not clip it.
  std::optional<ui::El> card;
};
// The inspector's bar sparkline: up to 22 bars sampled from the values over
// a 1 px baseline; absent values leave gaps.
void paint_quality_spark(QPainter& painter, const ui::Rect& bounds, const app::TickSeries& values, QColor bar,
                         QColor baseline);

RightPanel render_right_panel(const Dashboard& d, const FileScope& file, const std::weak_ptr<Dashboard>& self);

}  // namespace tavro::desktop
