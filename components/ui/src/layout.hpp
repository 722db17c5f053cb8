#pragma once
// Flex layout of the element tree: single-line rows and columns, whose
// paragraphs take the height their lines need at the width they are given.

#include "tavro/ui/element.hpp"
#include "text_ctx.hpp"

namespace tavro::ui::detail {

TextCtx inherit(const TextCtx& parent, const Style& style);
std::pair<float, float> measure(Node& node, const TextCtx& ctx);
// The height `node` takes at `width`: its measured height unless a
// paragraph inside it wraps.
float height_at(Node& node, const TextCtx& ctx, float width);
void layout(Node& node, const Rect& rect, const TextCtx& ctx);

}  // namespace tavro::ui::detail
