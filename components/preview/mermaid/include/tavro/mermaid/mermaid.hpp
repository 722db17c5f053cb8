#pragma once
// Mermaid diagrams of Markdown documents: the flowchart subset laid out and
// drawn once per distinct text, kept as pictures in a bounded cache.

#include <QImage>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "tavro/base/sha256.hpp"
#include "tavro/design/theme.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::markdown::mermaid {

inline constexpr std::string_view kFailedText = "Diagram source \u2014 couldn't render";

struct Failed {
  std::string text{kFailedText};
  bool operator==(const Failed&) const = default;
};
// Straight-alpha pixels, blue, green, red, alpha in memory; shared, never copied.
using Image = std::shared_ptr<const QImage>;
using MermaidEntry = std::variant<Image, Failed>;

// Pixels the cache may keep before it drops the least recently drawn pictures.
inline constexpr std::uint64_t kCacheBytes = 256ull << 20;

struct CachedDiagram {
  sha256::Digest text_digest;  // a hit must be for this very text
  MermaidEntry entry;
  std::uint64_t bytes = 0;
  std::list<std::uint64_t>::iterator recent;
};

// Shared by every draw; the mutex is never held while a diagram renders.
struct MermaidCache {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, CachedDiagram> entries;
  std::list<std::uint64_t> recent;  // keys, most recently drawn first
  std::uint64_t bytes = 0;
  std::uint64_t capacity = kCacheBytes;
  std::uint64_t renders = 0;  // diagrams drawn, hits excluded

  MermaidEntry get_or_render(std::string_view diagram_text);
};

// SipHash-1-3 (zero keys) over the text, a 0xFF byte and the render scale 2.0
// as a little-endian 32-bit float.
std::uint64_t content_hash(std::string_view diagram_text);
// SipHash-1-3 (zero keys) over the bytes alone.
std::uint64_t siphash13(std::string_view bytes);

// Draws one diagram (no cache): the picture at twice its natural size, or Failed.
MermaidEntry render_diagram(std::string_view diagram_text);

ui::El render_mermaid_block(std::string_view diagram_text, MermaidCache& cache, const design::Theme& theme);

}  // namespace tavro::markdown::mermaid
