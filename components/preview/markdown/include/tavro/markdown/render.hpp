#pragma once
// Markdown documents drawn as one element tree for the code tab: headings,
// paragraphs, lists, quotes, tables, highlighted code and diagrams.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/design/theme.hpp"
#include "tavro/markdown/parse.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::markdown {

namespace mermaid {
struct MermaidCache;
}

struct MarkdownError {
  std::string message;
  std::string display() const { return message; }
};

// Larger texts are not drawn as documents; the caller shows the source.
inline constexpr std::size_t kMaxRenderBytes = 1u << 20;

// The document element, or an error at once for a text over kMaxRenderBytes.
Expected<ui::El, MarkdownError> render(std::string_view text, const design::Theme& theme,
                                       mermaid::MermaidCache& diagrams);

namespace document {
// The walk over parsed events; `text` is the parsed text, reread by diagram fences.
ui::El render_document(std::string_view text, const std::vector<parse::RangedEvent>& events,
                       const design::Theme& theme, mermaid::MermaidCache& diagrams);
}  // namespace document

namespace codeblock {
// The code drawn line by line in the monospace font, coloured when a
// language is given.
ui::El render_code_block(std::string_view code, std::optional<std::string_view> language,
                         const design::Theme& theme);
// The diagram source of a mermaid fence: the fenced block as written in
// `document` between `start` and `end`, without its fence lines.
std::string mermaid_source(std::string_view document, std::uint64_t start, std::uint64_t end,
                           std::string_view code_text);
}  // namespace codeblock

namespace style {
QColor color(std::uint32_t word);
}

}  // namespace tavro::markdown
