/*
 * Builds the element tree of the project list page from the dashboard's current state. start_view
 * lays out the title, the column headings and one project_row per tile, and adds the removal
 * dialog on top while StartRoute::delete_confirmation holds a path. Building takes the dashboard
 * as const; changes happen later, in click handlers that reach it through a weak pointer. Removal
 * takes two clicks: a row icon stores the root path in delete_confirmation, and the dialog built
 * from it then either clears it or calls confirm_delete_now. The remaining helpers turn counts,
 * times, language shares and rebuild states into text, widths and colours.
 */
#include "tavro/desktop/start_screen.hpp"

#include <QString>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "tavro/desktop/color.hpp"

namespace tavro::desktop {
namespace {

using ui::Align;
using ui::El;
using ui::Justify;
using Weak = std::weak_ptr<Dashboard>;
using Kind = ProjectRebuildState::Kind;

// Column widths in pixels, shared by the headings in start_view and the cells in project_row. Both
// must take them from here, or the headings no longer stand above their columns.
constexpr float kProjectWidth = 400, kFilesWidth = 88, kCountWidth = 104, kLanguagesWidth = 416, kStateWidth = 128,
                kActionWidth = 32;
// "rounded": 0.375 rem of a 16 px rem.
constexpr float kRounded = 6;

// Wraps a handler so that it can outlive the dashboard. The element keeps a weak pointer, which
// does not extend the dashboard's life; lock() holds it alive for the length of one call, and if
// it is already gone the click does nothing, not even stop the event.
template <class F>
ui::PointerHandler act(const Weak& weak, F f) {
  return [weak, f](ui::PointerEvent& e) {
    if (auto d = weak.lock()) f(*d, e);
  };
}

// The full-width plus sign of the button, drawn: none of the embedded fonts
// has the glyph, and the system's fallback for it differs between machines
// (or is missing, leaving an empty box).
std::shared_ptr<const QByteArray> plus_icon() {
  // Built on the first call and shared afterwards, so redrawing the page does not allocate the
  // bytes again.
  static const auto svg = std::make_shared<const QByteArray>(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"none\" "
      "stroke=\"currentColor\" stroke-width=\"2.5\" stroke-linecap=\"round\"><path d=\"M12 5v14\"/>"
      "<path d=\"M5 12h14\"/></svg>\n");
  return svg;
}

QString code_family(const design::Theme& t) { return QString::fromLatin1(design::Theme::family(t.code)); }

// Wall clock rather than a steady clock, because the result is compared with stored index times
// counted in seconds since the epoch.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Last component of the path, for the dialog title. A trailing slash leaves filename() empty, so
// "/src/app/" goes through parent_path() and still gives "app". The root "/" has no name either
// way and is returned as it stands.
std::string display_name(const std::filesystem::path& root) {
  const std::filesystem::path last = root.filename().empty() ? root.parent_path().filename() : root.filename();
  if (last.empty() || last == "/") return root.string();
  return QString::fromUtf8(last.string()).toStdString();  // invalid UTF-8 replaced
}

// The first two characters of the name in lower case, so "Tavro" gives "ta". Counting is done in
// UCS-4 code points because cutting a QString after two UTF-16 units could split a surrogate pair.
// A shorter name gives what it has, and an empty one gives an empty avatar.
QString avatar_text(const std::string& name) {
  const auto points = QString::fromStdString(name).toUcs4();
  const auto n = std::min<qsizetype>(points.size(), 2);
  return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), n).toLower();
}

bool active(const ProjectTile& tile) {
  return tile.rebuild && (tile.rebuild->kind == Kind::Queued || tile.rebuild->kind == Kind::Running);
}

// text points to a string literal in badge_of, so the badge can be copied freely without owning
// it.
struct Badge {
  const char* text;
  QColor background, ink;
};

// The order decides which state wins: a rebuild hides everything else, then a note marks the
// project unavailable even if it is ready, and readiness is looked at last.
Badge badge_of(const design::Theme& t, const ProjectTile& tile) {
  if (tile.rebuild) {
    switch (tile.rebuild->kind) {
      case Kind::Queued: return {"queued", color(t.accent, 0.12f), color(t.accent)};
      case Kind::Running: return {"indexing", color(t.accent, 0.18f), color(t.accent)};
      case Kind::Stopped: return {"stopped", color(t.surface), color(t.ink_muted)};
      case Kind::Failed: return {"failed", color(t.red, 0.16f), color(t.red)};
    }
  }
  if (tile.note) return {"unavailable", color(t.red, 0.16f), color(t.red)};
  if (tile.ready) return {"indexed", color(t.green, 0.18f), color(t.green)};
  return {"not indexed", color(t.surface), color(t.ink_muted)};
}

// A stacked bar of file shares with a legend below it. Slices keep the order of tile.languages;
// nothing is sorted here, so that order also decides which languages reach the legend.
El languages_cell(const design::Theme& t, const ProjectTile& tile) {
  std::uint64_t total = 0;
  for (const auto& l : tile.languages) total += l.files;
  // Covers both an empty list and a list whose counts are all zero, and keeps the share below from
  // dividing by zero.
  if (total == 0) {
    return ui::row().w(kLanguagesWidth).shrink(0).child(
        ui::text(QStringLiteral("(empty)")).flex1().font_size(t.small.size).color(color(t.ink_muted)));
  }
  El bar = ui::row().w(kLanguagesWidth).h(8).radius(kRounded).clip().bg(color(t.border));
  El legend = ui::row().items(Align::Center).gap(8).clip();
  for (std::size_t i = 0; i < tile.languages.size(); ++i) {
    const LanguageSlice& l = tile.languages[i];
    const double p = 100.0 * static_cast<double>(l.files) / static_cast<double>(total);
    const QColor c = color(language_colour(t, l.language, i));
    // A share under 0.5% is drawn as 0.5%, about 2 of the 416 pixels, so that it stays visible.
    // With many tiny languages the widths can then add up to more than the bar, which is why the
    // bar clips and the slices must not shrink.
    bar.child(ui::row().w(static_cast<float>(kLanguagesWidth * std::max(p, 0.5) / 100.0)).shrink(0).bg(c));
    // The bar shows all languages but the legend names the first four, as there is no room for
    // more.
    if (i < 4) {
      legend.child(ui::row().size(8).shrink(0).radius(9999).bg(c));
      // Each share is rounded by itself, so the numbers need not add up to 100: three equal
      // languages read 33% each.
      legend.child(ui::text(l.language + " " + std::to_string(static_cast<long long>(std::round(p))) + "%")
                       .shrink(0)
                       .font_size(t.small.size)
                       .color(color(t.ink_secondary)));
    }
  }
  return ui::column().w(kLanguagesWidth).shrink(0).gap(4).child(bar).child(legend);
}

// The common look of the small row buttons. It has no id, capture name or click handler; the
// caller must add them. The hover colour is used in full for the glyph and at 12% behind it.
El action_icon(const design::Theme& t, const char* glyph, std::uint32_t hover, bool larger) {
  return ui::row()
      .size(kActionWidth)
      .shrink(0)
      .items(Align::Center)
      .justify(Justify::Center)
      .radius(t.radius[0])
      .font_size(larger ? 15 : 13)
      .color(color(t.ink_muted))
      .hover_color(color(hover))
      .hover_bg(color(hover, 0.12f))
      .child(ui::text(QString::fromUtf8(glyph)).shrink(0));
}

// A modal card over the whole page. root is copied into the confirm handler, so the handler does
// not depend on the route's string still being there when the click comes.
El confirmation_dialog(const design::Theme& t, const std::string& root, const Weak& self) {
  El buttons = ui::row().justify(Justify::End).gap(8);
  buttons.child(ui::row()
                    .id("confirm-cancel")
                    .capture("BTN-CancelDelete")
                    .pad(8, 14)
                    .radius(kRounded)
                    .color(color(t.ink_secondary))
                    .weight(500)
                    .hover_bg(color(t.hover))
                    .on_click(act(self, [](Dashboard& d, ui::PointerEvent& e) {
                      // The route may have changed since the dialog was drawn; get_if then gives
                      // null and there is nothing to clear.
                      if (auto* start = std::get_if<StartRoute>(&d.route)) start->delete_confirmation.reset();
                      e.stop();
                      e.request_redraw();
                    }))
                    .child(ui::text(QStringLiteral("Cancel")).shrink(0)));
  buttons.child(ui::row()
                    .id("confirm-delete")
                    .capture("BTN-ConfirmDelete")
                    .pad(8, 14)
                    .radius(kRounded)
                    .bg(color(t.red))
                    .color(color(t.on_accent))
                    .weight(600)
                    .on_click(act(self, [root](Dashboard& d, ui::PointerEvent& e) {
                      // Unlike Cancel, this leaves delete_confirmation alone and hands the whole
                      // removal to the dashboard.
                      d.confirm_delete_now(root);
                      e.stop();
                      e.request_redraw();
                    }))
                    .child(ui::text(QStringLiteral("Remove project")).shrink(0)));
  El card = ui::column()
                .w(480)
                .gap(16)
                .pad(32)
                .radius(8)
                .bg(color(t.raised))
                .border(color(t.border))
                .on_click([](ui::PointerEvent& e) { e.stop(); })
                .child(ui::text("Remove " + display_name(root) + "?")
                           .font_size(t.heading.size)
                           .line_height(t.heading.line_height)
                           .weight(600))
                .child(ui::paragraph(QStringLiteral("tavro will forget this project and delete its index. Your source code "
                                                    "stays exactly as it is \u2014 tavro doesn't write inside your repository."))
                           .font_size(t.body.size)
                           .line_height(t.body.line_height)
                           .color(color(t.ink_secondary)))
                .child(ui::text(root).font_size(12).family(code_family(t)).color(color(t.ink_muted)))
                .child(buttons);
  // Zero offsets on all four sides stretch it over the parent. A click beside the card does not
  // close the dialog; that takes one of the buttons.
  return ui::row()
      .id("confirm-delete-backdrop")
      .capture("MODAL-DeleteConfirm")
      .absolute(0, 0, 0, 0)
      .items(Align::Center)
      .justify(Justify::Center)
      .bg(color(t.ink, 0.32f))
      .on_click([](ui::PointerEvent& e) { e.stop(); })  // the backdrop only keeps clicks from the rows
      .child(card);
}

}  // namespace

// Counts up to 9999 are exact; larger ones get one decimal and a unit, so 12345 becomes "12.3k"
// and 1234567 becomes "1.2M". Even the largest 64-bit value fits the buffer.
std::string tile_count_text(std::uint64_t n) {
  char buf[32];
  if (n <= 9999) return std::to_string(n);
  if (n <= 999999) std::snprintf(buf, sizeof buf, "%.1fk", static_cast<double>(n) / 1000.0);
  else std::snprintf(buf, sizeof buf, "%.1fM", static_cast<double>(n) / 1000000.0);
  return buf;
}

// Both times are seconds since the epoch. A missing time or one below 1 counts as never indexed.
// Divisions round down, so an age of 5400 seconds reads "1 hr ago".
std::string relative_index_time(std::optional<std::int64_t> t, std::int64_t now) {
  if (!t || *t < 1) return "never";
  // A time in the future, as after the clock was set back, gives age 0 and reads "just now"
  // instead of a negative number.
  const std::int64_t age = std::max<std::int64_t>(now - *t, 0);
  if (age < 60) return "just now";
  if (age < 3600) return std::to_string(age / 60) + " min ago";
  if (age < 86400) return std::to_string(age / 3600) + " hr ago";
  // This means 24 to 48 hours ago, not the previous calendar day. Day counts follow up to 14 days,
  // and after that a date.
  if (age < 172800) return "yesterday";
  if (age < 1209600) return std::to_string(age / 86400) + " days ago";
  // A calendar of 365-day years and 30-day months: a rough date is enough.
  const std::int64_t year = 1970 + *t / 31536000;
  // For 1700000000 the year is 1970 + 53 = 2023, and day 19675 % 365 = 330 gives month 12, day 1.
  // The real date is in mid-November: the leap days not counted push the result ahead.
  const std::int64_t d = (*t / 86400) % 365;
  // Days 360 to 364 divide to 12, which would print month 13; the cap keeps them in month 12.
  const std::int64_t month = std::min<std::int64_t>(d / 30, 11) + 1;
  const std::int64_t day = d % 30 + 1;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld-%02lld-%02lld", static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day));
  return buf;
}

// Well-known languages keep one colour in all projects, whatever their rank. Others take a colour
// by position, so an unlisted language at position 7 gets 7 % 6 = 1, orange. The two ways share
// colours: an unlisted language at position 0 is red, just like Rust.
std::uint32_t language_colour(const design::Theme& t, const std::string& language, std::size_t position) {
  std::string name = language;
  // Lowers ASCII letters only, independent of the locale; the bytes of multi-byte UTF-8 characters
  // pass through unchanged.
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (name == "rust") return t.red;
  if (name == "javascript" || name == "js") return t.orange;
  if (name == "go") return t.purple;
  if (name == "typescript" || name == "tsx") return t.blue;
  if (name == "python") return t.green;
  const std::uint32_t chart[] = {t.red, t.orange, t.purple, t.blue, t.green, t.cyan};
  // The divisor must match the number of entries in chart.
  return chart[position % 6];
}

// Takes the place of languages_cell while a rebuild is active and has the same width, so the row's
// columns do not move.
El indexing_progress_cell(const design::Theme& t, float progress, const std::string& label) {
  // NaN has to be replaced first, since it fails every comparison and would pass through both
  // clamp and max into the width. The floor of 0.02 leaves about 8 of the 416 pixels filled, so a
  // rebuild at zero still shows a bar.
  const float f = std::max(std::clamp(std::isnan(progress) ? 0.0f : progress, 0.0f, 1.0f), 0.02f);
  return ui::column()
      .w(kLanguagesWidth)
      .shrink(0)
      .gap(4)
      .child(ui::row().h(6).radius(kRounded).bg(color(t.border)).child(
          ui::row().w(kLanguagesWidth * f).shrink(0).radius(kRounded).bg(color(t.accent))))
      .child(ui::text(label).font_size(t.small.size).line_height(t.small.line_height).color(color(t.ink_secondary)));
}

// One line of the table. The handlers capture copies of the path and entry, never the tile,
// because they run after this function has returned and the tile list may have changed by then.
// Element ids carry the root path to keep rows apart.
El project_row(const Dashboard& d, const ProjectTile& tile, const Weak& self) {
  const design::Theme& t = d.theme;
  const std::string root = tile.entry.root_path.string();
  // Any rebuild blocks opening, even a stopped or failed one, until it is retried or otherwise
  // cleared from the tile.
  const bool openable = !tile.rebuild && tile.ready;
  const app::ProjectEntry entry = tile.entry;
  El row = ui::row()
               .id("proj-" + root)
               .capture("ROW-PROJECT-" + root)
               .items(Align::Center)
               .gap(16)
               .pad(16, 32)
               .border(color(t.border), ui::Edges{0, 0, 1, 0})
               .on_click(act(self, [openable, entry](Dashboard& db, ui::PointerEvent& e) {
                 // A row that cannot be opened still swallows the click.
                 if (!openable) {
                   e.stop();
                   return;
                 }
                 db.open_project(entry);
                 e.request_redraw();
               }));
  // Rows that can be opened react to the pointer, and those without an index are dimmed. A row
  // with a rebuild gets neither, so its progress or error text stays fully legible.
  if (openable) row.hover_bg(color(t.hover));
  else if (!tile.rebuild) row.opacity(0.55f);

  row.child(ui::row()
                .capture("CELL-Project-" + root)
                .w(kProjectWidth)
                .shrink(0)
                .items(Align::Center)
                .gap(8)
                .child(ui::row()
                           .capture("AVATAR-Project-" + root)
                           .size(32)
                           .shrink(0)
                           .radius(kRounded)
                           .bg(color(t.accent))
                           .color(color(t.on_accent))
                           .weight(600)
                           .font_size(11)
                           .items(Align::Center)
                           .justify(Justify::Center)
                           .child(ui::text(avatar_text(tile.entry.name)).shrink(0)))
                .child(ui::column()
                           .flex1()
                           .gap(4)
                           .child(ui::text(tile.entry.name).weight(600).font_size(t.body.size))
                           .child(ui::text(root)
                                      .font_size(t.small.size)
                                      .line_height(t.small.line_height)
                                      .family(code_family(t))
                                      .color(color(t.ink_muted)))));

  // The member pointer picks which number of the summary to show. A dash stands in while a rebuild
  // is active or when there is no summary; after a stopped or failed rebuild the numbers of an
  // existing summary show again.
  auto count = [&](std::uint64_t Summary::*field) {
    if (active(tile) || !tile.summary) return std::string("\u2014");
    return tile_count_text((*tile.summary).*field);
  };
  row.child(ui::text(count(&Summary::files)).capture("CELL-Files-" + root).w(kFilesWidth).shrink(0).font_size(t.body.size));
  row.child(ui::text(count(&Summary::symbols)).w(kCountWidth).shrink(0).font_size(t.body.size));
  row.child(ui::text(count(&Summary::calls)).w(kCountWidth).shrink(0).font_size(t.body.size));

  // Filled by exactly one of the three branches below: language shares, live progress, or the
  // closing message of a rebuild that ended.
  El languages;
  if (!tile.rebuild) {
    languages = languages_cell(t, tile);
  } else if (active(tile)) {
    languages = indexing_progress_cell(t, tile.rebuild->progress, tile.rebuild->status);
  } else {
    // Only stopped and failed rebuilds get here, so anything that is not a failure keeps the
    // neutral text colour.
    languages = ui::text(tile.rebuild->status)
                    .w(kLanguagesWidth)
                    .shrink(0)
                    .font_size(t.small.size)
                    .line_height(t.small.line_height)
                    .color(color(tile.rebuild->kind == Kind::Failed ? t.red : t.ink_secondary));
  }
  row.child(ui::row().capture("CELL-Languages-" + root).w(kLanguagesWidth).shrink(0).child(languages));
  row.child(ui::spacer());

  const Badge b = badge_of(t, tile);
  El badge = ui::row()
                 .pad(2, 8)
                 .radius(kRounded)
                 .weight(500)
                 .font_size(t.small.size)
                 .bg(b.background)
                 .color(b.ink)
                 .child(ui::text(QString::fromLatin1(b.text)).shrink(0));
  // With a rebuild the badge stands alone; the age of the last index is shown only when no rebuild
  // is attached.
  if (tile.rebuild) {
    row.child(ui::row().w(kStateWidth).shrink(0).justify(Justify::End).child(badge));
  } else {
    // Without an index status this is empty, which relative_index_time prints as "never". The age
    // is worked out when the row is built, so it moves on only when the page is built again.
    const auto last = tile.index_status ? tile.index_status->last_indexed_at : std::nullopt;
    row.child(ui::column()
                  .w(kStateWidth)
                  .shrink(0)
                  .gap(4)
                  .items(Align::End)
                  .child(badge)
                  .child(ui::text(relative_index_time(last, now_seconds()))
                             .shrink(0)
                             .font_size(t.small.size)
                             .color(color(t.ink_muted))));
  }

  // Deletes nothing; it stores the path that makes start_view show the dialog on the next redraw.
  // Stopping the event keeps the click from also reaching the row's own handler, which would open
  // the project. The icons below stop it for the same reason.
  auto ask_removal = act(self, [root](Dashboard& db, ui::PointerEvent& e) {
    if (auto* start = std::get_if<StartRoute>(&db.route)) start->delete_confirmation = root;
    e.stop();
    e.request_redraw();
  });
  if (!tile.rebuild) {
    row.child(action_icon(t, "\u2715", t.red, false).id("del-" + root).capture("ICON-DeleteRow-" + root).on_click(ask_removal));
  } else if (active(tile)) {
    // The same glyph as for removal, but it cancels the rebuild at once, without a dialog.
    row.child(action_icon(t, "\u2715", t.red, false)
                  .id("rebuild-cancel-" + root)
                  .capture("ICON-CancelRebuild-" + root)
                  .on_click(act(self, [root](Dashboard& db, ui::PointerEvent& e) {
                    db.cancel_project_rebuild(root);
                    e.stop();
                    e.request_redraw();
                  })));
  } else {
    // An ended rebuild offers two ways on: retry it, or remove the project through the same dialog
    // as an ordinary row.
    row.child(ui::row()
                  .id("rebuild-actions-" + root)
                  .shrink(0)
                  .items(Align::Center)
                  .justify(Justify::End)
                  .child(action_icon(t, "\u21bb", t.accent, true)
                             .id("rebuild-retry-" + root)
                             .capture("ICON-RetryRebuild-" + root)
                             .on_click(act(self, [root](Dashboard& db, ui::PointerEvent& e) {
                               db.retry_project_rebuild(root);
                               e.stop();
                               e.request_redraw();
                             })))
                  .child(action_icon(t, "\u2715", t.red, false)
                             .id("rebuild-remove-" + root)
                             .capture("ICON-DeleteFailedRebuild-" + root)
                             .on_click(ask_removal)));
  }
  return row;
}

// Builds the whole page anew from the given state. Nothing is kept between calls, so a handler
// makes a change visible by altering the dashboard and asking for a redraw.
El start_view(const Dashboard& d, const StartRoute& start, const Weak& self) {
  const design::Theme& t = d.theme;
  El header = ui::row()
                  .items(Align::Center)
                  .justify(Justify::SpaceBetween)
                  .gap(16)
                  .pad(ui::Edges{32, 32, 16, 32})
                  .child(ui::column()
                             .gap(4)
                             .child(ui::text(QStringLiteral("Projects"))
                                        .font_size(t.title.size)
                                        .line_height(t.title.line_height)
                                        .weight(600))
                             .child(ui::text(QStringLiteral("Browse a codebase the way you browse your filesystem "
                                                            "\u2014 but smarter."))
                                        .font_size(t.body.size)
                                        .line_height(t.body.line_height)
                                        .color(color(t.ink_secondary))))
                  .child(ui::row()
                             .id("add-project")
                             .capture("BTN-AddProject")
                             .shrink(0)
                             .pad(8, 14)
                             .radius(kRounded)
                             .bg(color(t.accent))
                             .color(color(t.on_accent))
                             .weight(600)
                             .font_size(13)
                             .items(Align::Center)
                             .gap(4)
                             .on_click(act(self, [](Dashboard& db, ui::PointerEvent&) { db.start_add_project_flow(); }))
                             .child(ui::icon(plus_icon()).size(13).shrink(0))
                             .child(ui::text(QStringLiteral("Add project")).shrink(0)));

  auto head = [&](const char* label, float width) {
    return ui::text(QString::fromLatin1(label)).w(width).shrink(0);
  };
  // The gap of 16 and the side padding of 32 repeat those of project_row and must change together
  // with them. The empty cell at the end stands above the action icon, so that the spacer leaves
  // the last heading over its column.
  El table_header = ui::row()
                        .items(Align::Center)
                        .gap(16)
                        .pad(8, 32)
                        .font_size(t.small.size)
                        .line_height(t.small.line_height)
                        .color(color(t.ink_muted))
                        .border(color(t.border), ui::Edges{0, 0, 1, 0})
                        .child(head("Project", kProjectWidth))
                        .child(head("Files", kFilesWidth))
                        .child(head("Symbols", kCountWidth))
                        .child(head("Calls", kCountWidth))
                        .child(head("Languages", kLanguagesWidth))
                        .child(ui::spacer())
                        .child(head("Last indexed", kStateWidth))
                        .child(ui::row().w(kActionWidth).shrink(0));

  El rows = ui::column();
  if (start.tiles.empty()) {
    rows.child(ui::column()
                   .id("start-empty-hint")
                   .pad(32)
                   .child(ui::paragraph(QStringLiteral("No projects yet. Click + Add project to point tavro at a folder."))
                              .font_size(t.body.size)
                              .color(color(t.ink_secondary))));
  }
  for (const ProjectTile& tile : start.tiles) rows.child(project_row(d, tile, self));

  El root = ui::column().flex1().bg(color(t.surface));
  // Title, headings and rows share one scrolled column, so the headings move away with the rows.
  // The inner column must not shrink, or a long list would be squeezed into the window instead of
  // scrolling. The scroll position lives in the dashboard and so survives a rebuild of the page.
  root.child(ui::column()
                 .id("start-scroll")
                 .flex1()
                 .scroll(d.start_scroll)
                 .child(ui::column().shrink(0).child(header).child(table_header).child(rows)));
  // Added last and to root rather than to the scrolled column, so it lies above the list and
  // covers the page wherever the list is scrolled.
  if (start.delete_confirmation) root.child(confirmation_dialog(t, *start.delete_confirmation, self));
  return root;
}

}  // namespace tavro::desktop
