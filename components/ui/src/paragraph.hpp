#pragma once
// A paragraph's texts broken into lines for one width by Qt's text layout,
// kept across frames: the tree is rebuilt every frame, the lines are not.

#include <QColor>
#include <QTextLayout>

#include <memory>
#include <optional>
#include <vector>

#include "tavro/ui/element.hpp"
#include "text_ctx.hpp"

namespace tavro::ui::detail {

struct ParagraphLines {
  QTextLayout layout;  // laid out, its lines placed from the top
  float line_height = 20;
  float widest = 0;  // the longest line's natural width
  float height = 0;  // lines times the line height
  // Backgrounds of texts that set one, drawn behind their glyphs.
  struct Fill {
    int start = 0, length = 0;
    QColor colour;
    float radius = 0;
  };
  std::vector<Fill> fills;
};

// The lines of `paragraph` (its child texts in `ctx`) for `width`, or on one
// line each between forced breaks when no width is given.
std::shared_ptr<const ParagraphLines> paragraph_lines(const Node& paragraph, const TextCtx& ctx,
                                                      std::optional<float> width);

}  // namespace tavro::ui::detail
