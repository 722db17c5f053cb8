/*
 * Draws one sample document in the light and the dark theme and compares the pixels with stored
 * pictures. With TAVRO_UPDATE_GOLDENS set, the pictures are written instead, and such a run checks
 * only that the document renders and draws its diagram once.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "tavro/markdown/render.hpp"
#include "tavro/mermaid/mermaid.hpp"
#include "tavro/ui/frame.hpp"
#include "tavro/ui/offscreen_app.hpp"

namespace tavro::markdown {
namespace {

constexpr std::string_view kReadme = R"(# Tally {#top}

Keeps a running total of **scores** with *plain* files[^1].

> [!TIP]
> Run `tally --help` first.

## Tasks

- [x] counting
- [ ] charts

| Command | Meaning |
|:--------|:-------:|
| add     | counts  |
| show    | prints  |

```rust
fn main() {
    println!("{}", 42); // the answer
}
```

```python
def total(xs):
    return sum(xs)
```

```bash
tally add 3
```

```mermaid
graph LR
  input[Input] --> count(Count)
  count -->|total| output{Done?}
```

[^1]: Plain text only.
)";

// Pixels may differ by a little anti-aliasing between font builds; a picture
// is the same when no more than half a percent of its pixels differ clearly.
double share_differing(const QImage& a, const QImage& b) {
  // Pictures of unequal size count as wholly different, which also keeps the loop from reading
  // outside b.
  if (a.size() != b.size()) return 1;
  std::int64_t differing = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      // The three channel differences are added up: 16 in each makes 48 and still passes, 17 in
      // each makes 51 and counts.
      if (std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 48)
        ++differing;
    }
  return static_cast<double>(differing) / (a.width() * a.height());
}

TEST(MarkdownReadme, DrawsAsItsGoldenPictures) {
  ui::ensure_offscreen_app();
  for (const bool dark : {false, true}) {
    const design::Theme theme = dark ? design::Theme::dark_theme() : design::Theme::light_theme();
    // A new cache for each theme, so that the count of one render below holds for each pass by
    // itself.
    mermaid::MermaidCache diagrams;
    const auto document = render(kReadme, theme, diagrams);
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(diagrams.renders, 1u);
    // Changing the size given here changes the picture's size, so the goldens must then be written
    // anew.
    const QImage drawn = ui::render_image(*document, 760, 1100).convertToFormat(QImage::Format_RGB32);
    const std::string golden = std::string(TAVRO_SOURCE_DIR) + "/components/preview/markdown/tests/goldens/readme_" +
                               (dark ? "dark" : "light") + ".png";
    if (std::getenv("TAVRO_UPDATE_GOLDENS")) {
      drawn.save(QString::fromStdString(golden));
      continue;
    }
    const QImage want = QImage(QString::fromStdString(golden)).convertToFormat(QImage::Format_RGB32);
    // A golden that is missing or can't be read loads as a null image; stopping here names the
    // file.
    ASSERT_FALSE(want.isNull()) << golden;
    EXPECT_LT(share_differing(drawn, want), 0.005) << golden;
  }
}

}  // namespace
}  // namespace tavro::markdown
