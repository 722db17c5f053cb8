#pragma once
// The Code tab of an open file: the file as it is on disk now, highlighted,
// with a per-line heat map of one quality axis and markers on lines that
// call out. This header holds what the tab knows before it is drawn; the
// drawing is `render_code_tab`.

#include <QColor>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/app/data.hpp"
#include "tavro/design/theme.hpp"
#include "tavro/highlight/highlight.hpp"
#include "tavro/ui/element.hpp"

namespace tavro::markdown::mermaid {
struct MermaidCache;
}

namespace tavro::desktop {

struct DataAccess;
struct DataError;
class Dashboard;

namespace code_tab {

// Files above this many bytes are neither read nor highlighted.
inline constexpr std::uint64_t kPreviewLimit = 5ull * 1024 * 1024;

enum class FileKind : std::uint8_t { Text, Binary, TooLarge, Empty, Unreadable };

struct FilePreview {
  std::string path;  // the project root joined with the relative path
  // Where each line of `text` begins; a final line feed starts a final
  // empty line. Empty for every kind but Text.
  std::vector<std::uint64_t> line_starts;
  std::vector<highlight::HighlightSpan> spans;
  std::shared_ptr<const std::string> text = std::make_shared<const std::string>();
  FileKind kind = FileKind::Empty;
  std::optional<std::string_view> language;  // Text
  std::uint64_t size = 0;                    // TooLarge
  std::string error;                         // Unreadable: the system's text

  std::size_t line_count() const { return line_starts.size(); }
  // Byte range of line `i` in `text`, without its line feed.
  std::pair<std::uint64_t, std::uint64_t> line_range(std::size_t i) const;

  // Reads `relative` beneath `root`. Never fails: a path leaving the root,
  // a missing or special file, a binary or large file become kinds.
  static FilePreview load(const std::filesystem::path& root, std::string_view relative);
  static FilePreview failure(std::string path, std::string message);
};

// The file's identity on disk, to tell whether it changed since it was read.
struct DiskStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool present = false;
  friend bool operator==(const DiskStamp&, const DiskStamp&) = default;
};
DiskStamp stamp_of(const std::filesystem::path& file);

// The last disk read of a Markdown file, shared by the copies of its state,
// so an unchanged file is read once however many frames draw it.
struct DiskPreview {
  DiskStamp stamp;
  std::shared_ptr<const FilePreview> preview;
  std::uint64_t reads = 0;
};

struct ScrollbarCells {
  float top = 0, height = 0;  // the track as last laid out
};

struct CodeTabState {
  std::optional<std::string> error;
  std::filesystem::path root;
  std::string relative_path;
  std::shared_ptr<const FilePreview> preview = std::make_shared<const FilePreview>();
  std::shared_ptr<const std::vector<float>> line_scores = std::make_shared<const std::vector<float>>();
  std::shared_ptr<const std::vector<app::OutboundCall>> outbound_calls =
      std::make_shared<const std::vector<app::OutboundCall>>();
  std::shared_ptr<const app::FileSource> source;  // none when not indexed or its query failed
  std::shared_ptr<const std::map<std::uint32_t, std::vector<std::string>>> calls_by_line =
      std::make_shared<const std::map<std::uint32_t, std::vector<std::string>>>();
  std::shared_ptr<ui::ScrollHandle> scroll = std::make_shared<ui::ScrollHandle>();
  std::shared_ptr<ScrollbarCells> scrollbar = std::make_shared<ScrollbarCells>();
  std::shared_ptr<DiskPreview> disk = std::make_shared<DiskPreview>();
  float zoom = 1;
  std::uint8_t axis = 1;
};

// Preview, source, scores, calls and author of one file, in that order; the
// first failure's message is kept and every failure is logged.
CodeTabState build_state(const DataAccess& data, std::int64_t project_id, const std::string& relative_path,
                         std::uint8_t axis, const std::filesystem::path& root);
void refresh_for_axis(CodeTabState& state, const DataAccess& data, std::int64_t project_id,
                      const std::string& relative_path, std::uint8_t axis);
// The heat and marker colour of an axis (0 off .. 6 ambiguity; above 6 is 6).
QColor axis_color(std::uint8_t axis, const design::Theme& theme);
void log_file_query_error(std::string_view action, std::int64_t project_id, std::string_view path,
                          const DataError& error);

// A Markdown file by the extension of its name ("md" or "markdown", any
// case); a name that starts with its only dot has no extension.
bool is_markdown(std::string_view path);
// "5.7 MB" or "812 KB".
std::string size_text(std::uint64_t bytes);
// The line-number column: 32 px, 40 from 10,000 lines, or wider when the
// widest number needs it at this text size.
float line_number_width(std::size_t lines, float font_size);
// The heat colour of a row on `axis` for a score (transparent for none).
QColor heat_color(std::uint8_t axis, float score, const design::Theme& theme);

// The Markdown preview to draw this frame: the stored one while the file's
// stamp is unchanged, else a fresh read (kept for the next frames).
std::shared_ptr<const FilePreview> current_markdown(const CodeTabState& state);

ui::El render_code_tab(const CodeTabState& state, const design::Theme& theme, bool show_source,
                       markdown::mermaid::MermaidCache& diagrams, std::weak_ptr<Dashboard> self);

}  // namespace code_tab

// The zero-based line of the open file holding byte `offset` of the stored
// text: by the stored bytes' line starts when the file is indexed, else by
// the preview's lines.
std::size_t code_line_for_byte(const code_tab::CodeTabState& state, std::int64_t offset);

}  // namespace tavro::desktop
