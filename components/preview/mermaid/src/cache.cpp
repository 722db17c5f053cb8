/*
 * Finds a diagram's picture by a hash of its text, renders it on a miss, and builds the element
 * that shows it. render_mermaid_block() gets an entry from get_or_render() and frames either the
 * picture or a notice with the source. The cache's entries, recent list and byte total change
 * together under the mutex: each entry has one key in the list, and the total is the sum of the
 * entries' sizes.
 */
#include <QString>

#include "tavro/mermaid/mermaid.hpp"

namespace tavro::markdown::mermaid {
namespace {

// Red is in the lowest byte and alpha in the highest: 0x80332211 gives red 0x11, green 0x22, blue
// 0x33 and alpha 0x80.
QColor color(std::uint32_t word) {
  return QColor(static_cast<int>(word & 0xffu), static_cast<int>((word >> 8) & 0xffu),
                static_cast<int>((word >> 16) & 0xffu), static_cast<int>(word >> 24));
}

std::uint64_t pixel_bytes(const MermaidEntry& e) {
  if (const Image* image = std::get_if<Image>(&e)) return static_cast<std::uint64_t>((*image)->sizeInBytes());
  return 0;
}

}  // namespace

MermaidEntry MermaidCache::get_or_render(std::string_view diagram_text) {
  const std::uint64_t key = content_hash(diagram_text);
  const sha256::Digest digest = sha256::digest(diagram_text);
  {
    std::lock_guard lock(mutex);
    // The digest guards against two texts with the same 64-bit key: the second is a miss and never
    // gets the first one's picture.
    if (auto it = entries.find(key); it != entries.end() && it->second.text_digest == digest) {
      // Splicing moves the list node itself, so the iterator stored in the entry stays valid.
      recent.splice(recent.begin(), recent, it->second.recent);
      return it->second.entry;
    }
  }
  // Runs without the lock, so two threads that miss on the same text may both render it.
  MermaidEntry result = render_diagram(diagram_text);
  std::lock_guard lock(mutex);
  ++renders;
  // Another thread or a text with the same key may have left an entry. It goes first, or its bytes
  // would be counted on and its key listed twice.
  if (auto it = entries.find(key); it != entries.end()) {
    bytes -= it->second.bytes;
    recent.erase(it->second.recent);
    entries.erase(it);
  }
  const std::uint64_t size = pixel_bytes(result);
  // Without this check the loop below would drop every other picture and then this one too.
  if (size > capacity) return result;  // drawn, but never kept
  recent.push_front(key);
  entries.emplace(key, CachedDiagram{digest, result, size, recent.begin()});
  bytes += size;
  // Drops from the least recent end. With a capacity of 100, adding 50 to an older 60 and a newer
  // 30 makes 140; dropping the 60 leaves 80. The new entry fits by itself, so it stays.
  while (bytes > capacity && !recent.empty()) {
    auto it = entries.find(recent.back());
    bytes -= it->second.bytes;
    entries.erase(it);
    recent.pop_back();
  }
  return result;
}

namespace {

// The diagram text as written: a text per line, blank lines included.
ui::El source_lines(std::string_view text) {
  ui::El column = ui::column();
  // Ends only after a piece without a line feed, so empty text gives one empty line and a final
  // line feed adds one.
  for (std::size_t from = 0;;) {
    const std::size_t nl = text.find('\n', from);
    column.child(ui::text(std::string(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from))));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return column;
}

}  // namespace

ui::El render_mermaid_block(std::string_view diagram_text, MermaidCache& cache, const design::Theme& theme) {
  const MermaidEntry entry = cache.get_or_render(diagram_text);
  ui::El frame = ui::column()
                     .pad(16)
                     .bg(color(theme.surface))
                     .border(color(theme.border), 1)
                     .radius(6);
  if (const Image* image = std::get_if<Image>(&entry)) {
    // Drawn at half its pixel size: the picture was rasterised at twice the diagram.
    const QImage& picture = **image;
    frame.child(ui::image(picture).w(static_cast<float>(picture.width()) / 2)
                    .h(static_cast<float>(picture.height()) / 2));
  } else {
    frame.gap(8)
        .child(ui::text(std::string(kFailedText)).font_size(theme.small.size).color(color(theme.ink_muted)))
        .child(source_lines(diagram_text)
                   .family(design::Theme::family(theme.code))
                   .font_size(theme.code.size)
                   .color(color(theme.ink_code)));
  }
  // The frame's padding lies inside its border; this outer column adds 12 above and below it.
  return ui::column().pad(ui::Edges{12, 0, 12, 0}).child(frame);
}

}  // namespace tavro::markdown::mermaid
