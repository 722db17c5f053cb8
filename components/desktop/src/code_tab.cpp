/*
 * Loads one project file into a FilePreview and gathers the index data drawn beside it.
 * build_state runs FilePreview::load first, stamps the file on disk, then asks the DataAccess
 * callbacks for source, scores, calls and author; a failed query is logged and leaves a message
 * while the preview stays usable. refresh_for_axis later swaps the scores alone. current_markdown
 * compares a new stamp with the one kept in state.disk and reloads the file when they differ,
 * updating that record through a const state. The remaining functions pick colours, recognise
 * Markdown names, format sizes and map byte offsets to lines.
 */
#include "tavro/desktop/code_tab.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tavro/cli/support_log.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/desktop/data.hpp"
#include "tavro/fs/text.hpp"

namespace tavro::desktop {
namespace code_tab {
namespace stdfs = std::filesystem;

namespace {

// Only this much of a file decides whether it is binary.
constexpr std::size_t kBinaryProbe = 8192;

// The lossy conversion replaces malformed sequences, so text that comes back unchanged was valid.
bool valid_utf8(std::string_view s) { return tavro::fs::lossy_utf8(s) == s; }

// A path the preview may open: relative and free of "..".
bool stays_below(std::string_view relative) {
  const stdfs::path p(relative);
  // An absolute path must go, because joining it to the root with operator/ would discard the
  // root.
  if (p.empty() || p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

// One NUL settles it; otherwise more than a tenth of the probed bytes must be control characters.
// With a full probe of 8192 bytes, 819 controls still pass as text (8190 > 8192 is false) and 820
// do not.
bool looks_binary(std::string_view bytes) {
  const std::size_t n = std::min(bytes.size(), kBinaryProbe);
  std::size_t control = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0) return true;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) ++control;
  }
  return control * 10 > n;
}

std::string errno_text(int error) { return std::strerror(error); }

// Closes the descriptor however the read ends.
struct Fd {
  // A negative value means the open failed and there is nothing to close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Byte range of line i without its newline, as a half-open pair. For "ab\ncd" the starts are {0,
// 3}, giving {0, 2} and {3, 5}. The caller must pass i below line_starts.size() on a preview that
// holds text.
std::pair<std::uint64_t, std::uint64_t> FilePreview::line_range(std::size_t i) const {
  const std::uint64_t start = line_starts[i];
  const std::uint64_t end = i + 1 < line_starts.size() ? line_starts[i + 1] - 1 : text->size();
  return {start, std::max(start, end)};
}

FilePreview FilePreview::failure(std::string path, std::string message) {
  FilePreview p;
  p.path = std::move(path);
  p.kind = FileKind::Unreadable;
  p.error = std::move(message);
  return p;
}

// Problems come back as a kind on the preview, not as an exception for the caller to catch. The
// path checks run before the open, and the size measured by stat only saves a pointless read: the
// open file is checked again, since it may have changed in between.
FilePreview FilePreview::load(const stdfs::path& root, std::string_view relative) {
  const stdfs::path full = root / stdfs::path(relative);
  const std::string shown = full.string();
  if (!stays_below(relative)) return failure(shown, "outside the project folder");
  struct stat info {};
  if (::stat(full.c_str(), &info) != 0) return failure(shown, errno_text(errno));
  // Links may point anywhere; what they resolve to must still lie beneath the root.
  std::error_code ec, root_ec;
  // With an error code, canonical returns an empty path on failure, which is why the test below
  // looks at the paths and not at the codes.
  const stdfs::path real = stdfs::canonical(full, ec);
  const stdfs::path real_root = stdfs::canonical(root, root_ec);
  if (real.empty() || real_root.empty()) return failure(shown, "outside the project folder");
  // With root /p/app, a link that resolves to /p/lib/x gives "../lib/x", whose first part shows
  // that it left the root.
  const auto rel = real.lexically_relative(real_root);
  if (rel.empty() || *rel.begin() == "..") return failure(shown, "outside the project folder");

  FilePreview p;
  p.path = shown;
  if (info.st_size == 0) {
    p.kind = FileKind::Empty;
    return p;
  }
  if (static_cast<std::uint64_t>(info.st_size) > kPreviewLimit) {
    p.kind = FileKind::TooLarge;
    p.size = static_cast<std::uint64_t>(info.st_size);
    return p;
  }
  // Non-blocking, so a special file swapped in after the check cannot hang the window.
  Fd file{::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return failure(shown, errno_text(errno));
  // Asks the descriptor, not the path, so the answer describes the file that was really opened.
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return failure(shown, errno_text(errno));
  if (!S_ISREG(opened.st_mode)) return failure(shown, "not a regular file");
  std::string bytes;
  // One byte more than the limit: filling it proves the file is too large without reading the
  // rest.
  bytes.resize(static_cast<std::size_t>(kPreviewLimit + 1));
  std::size_t got = 0;
  // read may return less than was asked for, so it repeats until end of file or a full buffer; a
  // call interrupted by a signal is simply tried again.
  while (got < bytes.size()) {
    const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(shown, errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (got > kPreviewLimit) {  // grew since it was measured
    p.kind = FileKind::TooLarge;
    p.size = got;
    return p;
  }
  // The file had bytes when it was measured but was emptied before the read.
  if (got == 0) {
    p.kind = FileKind::Empty;
    return p;
  }
  if (looks_binary(bytes)) {
    p.kind = FileKind::Binary;
    return p;
  }
  // Line starts and highlight spans below are offsets into this converted text, which can differ
  // in length from the bytes on disk.
  auto text = std::make_shared<std::string>(tavro::fs::lossy_utf8(bytes));
  p.line_starts.push_back(0);
  for (std::size_t i = 0; i < text->size(); ++i)
    if ((*text)[i] == '\n') p.line_starts.push_back(i + 1);
  const std::string name = stdfs::path(relative).filename().string();
  if (!name.empty() && valid_utf8(name)) p.language = highlight::lang_from_filename(name);
  // Without a known language the spans stay empty, and the view draws each line as plain text.
  if (p.language) {
    highlight::Highlighter highlighter;  // one per load: nothing carries over between files
    p.spans = highlighter.highlight(*p.language, *text);
  }
  // Moved only now, because the line scan and the highlighter still read it above.
  p.text = std::move(text);
  p.kind = FileKind::Text;
  return p;
}

// Device and inode reveal a file replaced by another, and the change time moves even when the
// modification time is set back. Times are whole nanoseconds. A file that can't be examined gives
// a default stamp.
DiskStamp stamp_of(const stdfs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return {};
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
          static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec, true};
}

void log_file_query_error(std::string_view action, std::int64_t project_id, std::string_view path,
                          const DataError& error) {
  // Checked first, so a silenced level costs no path conversion or error formatting.
  if (!cli::log_enabled("tavro_desktop::query", cli::LogLevel::Warn)) return;
  cli::log_event(cli::LogLevel::Warn, "tavro_desktop::query", "file query failed",
                 {{"action", action}, {"project_id", project_id}, {"path", tavro::fs::lossy_utf8(path)},
                  {"error", cli::sanitize_error(error.display())}});
}

CodeTabState build_state(const DataAccess& data, std::int64_t project_id, const std::string& relative_path,
                         std::uint8_t axis, const stdfs::path& root) {
  CodeTabState state;
  state.root = root;
  state.relative_path = relative_path;
  state.axis = axis;
  state.preview = std::make_shared<const FilePreview>(FilePreview::load(root, relative_path));
  // Seeds the record that current_markdown compares against.
  state.disk->stamp = stamp_of(state.preview->path);
  state.disk->preview = state.preview;
  // The index keeps its paths as text: a name that is not UTF-8 cannot be in it.
  if (!valid_utf8(relative_path)) return state;
  // Only one message fits on the error card, so the earliest failure keeps its place and later
  // ones are only logged.
  auto keep_first = [&](const char* message) {
    if (!state.error) state.error = message;
  };
  if (data.file_source) {
    auto source = data.file_source(project_id, relative_path);
    // Three outcomes: a failed query, a file the index doesn't have (no error, no source), and a
    // source. Scores are asked for only in the last case.
    if (!source) {
      log_file_query_error("load file source", project_id, relative_path, source.error());
      state.error = "Couldn't load file index data.";
    } else if (*source) {
      state.source = std::make_shared<const app::FileSource>(std::move(**source));
      if (data.file_line_scores) {
        if (auto scores = data.file_line_scores(project_id, relative_path, axis)) {
          state.line_scores = std::make_shared<const std::vector<float>>(std::move(*scores));
        } else {
          log_file_query_error("load line scores", project_id, relative_path, scores.error());
          keep_first("Couldn't load file heatmap data.");
        }
      }
    }
  }
  if (data.file_outbound_calls) {
    if (auto calls = data.file_outbound_calls(project_id, relative_path)) {
      state.outbound_calls = std::make_shared<const std::vector<app::OutboundCall>>(std::move(*calls));
    } else {
      log_file_query_error("load outbound calls", project_id, relative_path, calls.error());
      keep_first("Couldn't load file call data.");
    }
  }
  auto by_line = std::make_shared<std::map<std::uint32_t, std::vector<std::string>>>();
  // Read without a null check, so CodeTabState must start with a list, if only an empty one; a
  // failed or absent query leaves that list here. Callees of one line keep the order of the query.
  for (const auto& call : *state.outbound_calls) (*by_line)[call.line].push_back(call.callee);
  state.calls_by_line = std::move(by_line);
  if (data.file_last_author) {
    // Asked so that a broken git table shows; the name itself is not shown.
    if (auto author = data.file_last_author(project_id, relative_path); !author) {
      log_file_query_error("load file author", project_id, relative_path, author.error());
      keep_first("Couldn't load file author data.");
    }
  }
  return state;
}

// The axis changes even when there is nothing to query, so the chips follow the choice. If the
// query fails, the scores are emptied; otherwise the old axis's numbers would be drawn in the new
// axis's colour.
void refresh_for_axis(CodeTabState& state, const DataAccess& data, std::int64_t project_id,
                      const std::string& relative_path, std::uint8_t axis) {
  state.axis = axis;
  if (!state.source || !data.file_line_scores) return;
  if (auto scores = data.file_line_scores(project_id, relative_path, axis)) {
    state.line_scores = std::make_shared<const std::vector<float>>(std::move(*scores));
  } else {
    log_file_query_error("refresh line scores", project_id, relative_path, scores.error());
    state.error = "Couldn't refresh file heatmap data.";
    state.line_scores = std::make_shared<const std::vector<float>>();
  }
}

QColor axis_color(std::uint8_t axis, const design::Theme& t) {
  // The cases follow the order of kAxisLabels in the view; numbers above 6 share the last colour.
  switch (std::min<std::uint8_t>(axis, 6)) {
    case 0: return color(t.ink, 0.25f);
    case 1: return color(t.red);
    case 2: return color(t.orange);
    case 3: return color(t.purple);
    case 4: return color(t.blue);
    case 5: return color(t.green);
    default: return color(t.cyan);
  }
}

QColor heat_color(std::uint8_t axis, float score, const design::Theme& theme) {
  if (axis == 0) return QColor(0, 0, 0, 0);
  // NaN needs its own test, since clamp would let it through. A score of 0.5 ends as alpha 0.16.
  const float s = std::isnan(score) ? 0.0f : std::clamp(score, 0.0f, 1.0f);
  QColor c = axis_color(axis, theme);
  c.setAlphaF(0.32f * s);
  return c;
}

bool is_markdown(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "md" || ext == "markdown";
}

std::string size_text(std::uint64_t bytes) {
  char buf[32];
  const double mb = static_cast<double>(bytes) / 1048576.0;
  // The unit is chosen before rounding, so 1048575 bytes read "1024 KB" and one more reads "1.0
  // MB".
  if (mb >= 1.0) std::snprintf(buf, sizeof buf, "%.1f MB", mb);
  else std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(bytes) / 1024.0);
  return buf;
}

std::shared_ptr<const FilePreview> current_markdown(const CodeTabState& state) {
  DiskPreview& disk = *state.disk;
  // Taken before the load, so a write that lands during the read leaves an older stamp behind and
  // the next call reads again.
  const DiskStamp now = stamp_of(state.preview->path);
  if (disk.preview && now == disk.stamp) return disk.preview;
  ++disk.reads;
  auto fresh = std::make_shared<const FilePreview>(FilePreview::load(state.root, state.relative_path));
  disk.stamp = now;
  // The same bytes draw from the stored state.
  disk.preview = fresh->kind == state.preview->kind && *fresh->text == *state.preview->text ? state.preview : fresh;
  return disk.preview;
}

}  // namespace code_tab

// Gives a zero-based line. The indexed source's table is preferred; its last entry counts as an
// end mark, so n entries mean n - 1 lines, and offsets past the end land on the last one.
std::size_t code_line_for_byte(const code_tab::CodeTabState& state, std::int64_t offset) {
  if (offset <= 0) return 0;
  const auto byte = static_cast<std::uint64_t>(offset);
  if (state.source && state.source->line_starts.size() >= 2) {
    const std::size_t lines = state.source->line_starts.size() - 1;
    return std::min(app::line_index_of(state.source->line_starts, byte), lines - 1);
  }
  const auto& starts = state.preview->line_starts;
  if (starts.empty()) return 0;
  const auto it = std::upper_bound(starts.begin(), starts.end(), byte);
  return static_cast<std::size_t>(it - starts.begin()) - 1;
}

}  // namespace tavro::desktop
