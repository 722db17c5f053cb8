#pragma once
// Flex layout of the element tree (single-line rows and columns).

#include "tavro/ui/element.hpp"
#include "text_cache.hpp"

namespace tavro::ui::detail {

TextCtx inherit(const TextCtx& parent, const Style& style);
std::pair<float, float> measure(Node& node, const TextCtx& ctx);
void layout(Node& node, const Rect& rect, const TextCtx& ctx);

}  // namespace tavro::ui::detail
