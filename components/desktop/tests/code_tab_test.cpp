/*
 * Tests the code tab from the bytes on disk up to the drawn view. The first tests call its
 * functions directly: reading and classifying a preview, the width and colour rules, building the
 * state from index queries, and mapping stored byte offsets to lines. The later ones open a real
 * temporary project in a dashboard and work on drawn frames with clicks, wheel turns and presses.
 * CodeData holds the answers and failure switches of the queries and is shared with the installed
 * callbacks, so a change to it takes effect at the next query.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "fake_data.hpp"
#include "frame_helpers.hpp"
#include "tavro/desktop/color.hpp"
#include "tavro/testing/temp_dir.hpp"
#include "tavro/desktop/code_tab.hpp"

namespace tavro::desktop {
namespace {

namespace fs = std::filesystem;
using code_tab::FileKind;
using code_tab::FilePreview;

// Binary mode and an explicit length keep carriage returns and NUL bytes exactly as given, which
// the tests below depend on.
void write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

TEST(FilePreview, KindsSizesAndLines) {
  const fs::path root = tavro::testing::make_temp_dir("preview");
  const fs::path outside = tavro::testing::make_temp_dir("outside");
  write(outside / "secret.txt", "secret\n");
  write(root / "empty.txt", "");
  // The limit itself is still allowed: a file of exactly kPreviewLimit bytes is text, and one byte
  // more is too large.
  write(root / "limit.txt", std::string(code_tab::kPreviewLimit, 'a'));
  write(root / "over.txt", std::string(code_tab::kPreviewLimit + 1, 'a'));
  // The search for NUL covers the first 8192 bytes. Index 8191 is the last one inside and makes
  // the file binary; index 8192 is just outside, so that file stays text.
  std::string nul_early(9000, 'a'), nul_late(9000, 'a');
  nul_early[8191] = '\0';
  nul_late[8192] = '\0';
  write(root / "nul-early.txt", nul_early);
  write(root / "nul-late.txt", nul_late);
  // Ten control bytes in 100, at 0, 3 and so on up to 27, are still text; the eleventh, at 50,
  // tips the file over to binary. The limit is thus a share of 10 %, with 10 % itself allowed.
  std::string ten(100, 'a'), eleven(100, 'a');
  for (int i = 0; i < 10; ++i) ten[static_cast<std::size_t>(i * 3)] = '\x01';
  eleven = ten;
  eleven[50] = '\x02';
  write(root / "ten.txt", ten);
  write(root / "eleven.txt", eleven);
  // Tabs and carriage returns do not count as control bytes, and a carriage return alone does not
  // end a line, so this is one line of text.
  write(root / "tabs.txt", std::string(50, '\t') + std::string(50, '\r'));
  // A newline at the end opens one more, empty line: a, b and the empty rest make three. crlf.txt
  // has no final newline and gives two.
  write(root / "lf.txt", "a\nb\n");
  write(root / "crlf.txt", "a\r\nb");
  write(root / "bad.go", "x := \"\xff\xfe\"\n");
  write(root / "notes.unknownext", "plain\n");
  // The link lies inside the project but leads out of it, so the check has to look at the resolved
  // target and not just at the path asked for.
  fs::create_symlink(outside / "secret.txt", root / "leak.txt");
  fs::create_directories(root / "folder");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);

  // Cases without text leave out the last two fields and so expect no lines and no error.
  struct Case {
    const char* path;
    FileKind kind;
    std::size_t lines = 0;
    std::string error = {};
  };
  const Case cases[] = {
      {"empty.txt", FileKind::Empty},
      {"limit.txt", FileKind::Text, 1},
      {"over.txt", FileKind::TooLarge},
      {"nul-early.txt", FileKind::Binary},
      {"nul-late.txt", FileKind::Text, 1},
      {"ten.txt", FileKind::Text, 1},
      {"eleven.txt", FileKind::Binary},
      {"tabs.txt", FileKind::Text, 1},
      {"lf.txt", FileKind::Text, 3},
      {"crlf.txt", FileKind::Text, 2},
      {"bad.go", FileKind::Text, 2},
      {"notes.unknownext", FileKind::Text, 2},
      {"leak.txt", FileKind::Unreadable, 0, "outside the project folder"},
      {"../outside/secret.txt", FileKind::Unreadable, 0, "outside the project folder"},
      {"folder", FileKind::Unreadable, 0, "not a regular file"},
      {"pipe", FileKind::Empty},  // measured as 0 bytes: never opened, so no hang
      {"missing.txt", FileKind::Unreadable, 0, "No such file or directory"},
  };
  for (const Case& c : cases) {
    const FilePreview p = FilePreview::load(root, c.path);
    EXPECT_EQ(p.kind, c.kind) << c.path;
    EXPECT_EQ(p.line_count(), c.lines) << c.path;
    EXPECT_EQ(p.error, c.error) << c.path;
  }
  EXPECT_EQ(FilePreview::load(root, "over.txt").size, code_tab::kPreviewLimit + 1);
  const FilePreview crlf = FilePreview::load(root, "crlf.txt");
  // A line range is a start and a length, here 0 and 2. The newline is left out, but the carriage
  // return before it stays in the line.
  EXPECT_EQ(crlf.text->substr(crlf.line_range(0).first, crlf.line_range(0).second), "a\r");
  const FilePreview bad = FilePreview::load(root, "bad.go");
  // Invalid UTF-8 is replaced by U+FFFD, whose three bytes are searched for here, and the file
  // still counts as text with a language and highlighting.
  EXPECT_NE(bad.text->find("\xef\xbf\xbd"), std::string::npos);
  EXPECT_EQ(bad.language, std::optional<std::string_view>("go"));
  EXPECT_FALSE(bad.spans.empty());
  EXPECT_TRUE(FilePreview::load(root, "notes.unknownext").spans.empty());
}

TEST(CodeTab, NamesSizesWidthsAndHeat) {
  // The ending is matched without regard to case and only on the last part of the path, and a name
  // that is nothing but the ending does not count.
  const std::pair<const char*, bool> markdown[] = {{"README.MD", true},   {"docs/a.markdown", true}, {".md", false},
                                                   {"dir/.md", false},     {"a.md/b.txt", false},    {"a.mdx", false}};
  for (const auto& [path, md] : markdown) EXPECT_EQ(code_tab::is_markdown(path), md) << path;
  // The units are powers of 1024: 6000000 / 1048576 is 5.72, and 5000 / 1024 is 4.88, rounded to a
  // whole number for KB.
  EXPECT_EQ(code_tab::size_text(6000000), "5.7 MB");
  EXPECT_EQ(code_tab::size_text(5000), "5 KB");

  // The column fits the widest number: four digits at zoom 1.8 and six at
  // zoom 1 need more than the fixed 32 or 40 px.
  EXPECT_EQ(code_tab::line_number_width(99, 11), 32.0f);
  // Five digits raise the smallest width from 32 to 40, even where tiny text would need less.
  EXPECT_EQ(code_tab::line_number_width(10000, 5.5f), 40.0f);
  for (const auto& [lines, size] : {std::pair<std::size_t, float>{9999, 19.8f}, {123456, 11.0f}}) {
    QFont font(QString::fromLatin1(design::kMonoFamily));
    font.setPixelSize(static_cast<int>(std::lround(size)));
    font.setHintingPreference(QFont::PreferNoHinting);  // as texts are drawn
    // The needed width is measured with the same family, rounded pixel size and hinting as the
    // drawn text; another setting could give other digit widths. The 8 px on top are room beside
    // the number.
    const float digits = static_cast<float>(QFontMetricsF(font).horizontalAdvance(QString::number(lines)));
    EXPECT_GE(code_tab::line_number_width(lines, size), digits + 8) << lines;
    EXPECT_GT(code_tab::line_number_width(lines, size), lines >= 10000 ? 40.0f : 32.0f) << lines;
  }

  const design::Theme t = design::Theme::dark_theme();
  // The alpha is 0.32 times the score held between 0 and 1: 0.5 gives 0.16, 1.7 counts as 1 and
  // gives 0.32. A negative score or NaN must give no heat instead of an invalid colour.
  const std::pair<float, float> heat[] = {{0.5f, 0.16f}, {1.7f, 0.32f}, {-1.0f, 0.0f}, {std::nanf(""), 0.0f}};
  for (const auto& [score, alpha] : heat) EXPECT_NEAR(code_tab::heat_color(1, score, t).alphaF(), alpha, 0.005) << score;
  EXPECT_EQ(code_tab::heat_color(1, 0.5f, t).red(), color(t.red).red());
  // Axis 0 draws no heat, even at the full score.
  EXPECT_EQ(code_tab::heat_color(0, 1.0f, t).alpha(), 0);
  EXPECT_NEAR(code_tab::axis_color(0, t).alphaF(), 0.25, 0.005);
  // An index past the last axis takes the colour of axis 6 instead of reading beyond the table.
  EXPECT_EQ(code_tab::axis_color(9, t), code_tab::axis_color(6, t));
}

// A data seam for the code tab whose answers and failures the test sets.
struct CodeData {
  // No value means that the index does not know the file, which is different from a failing query.
  std::optional<app::FileSource> source;
  bool source_fails = false, scores_fail = false, calls_fail = false, author_fails = false;
  std::vector<float> scores;
  std::vector<app::OutboundCall> calls;
  int score_queries = 0;
};

// Replaces four callbacks of the access passed in and leaves the others as they are. The lambdas
// hold the shared pointer, so switches set after this call still work and the data lives as long
// as the access.
DataAccess code_access(DataAccess d, const std::shared_ptr<CodeData>& c) {
  const DataError busy{DataError::Store{"database is locked", true}};
  d.file_source = [c, busy](std::int64_t, std::string_view) -> DataResult<std::optional<app::FileSource>> {
    if (c->source_fails) return unexpected(busy);
    return c->source;
  };
  d.file_line_scores = [c, busy](std::int64_t, std::string_view, std::uint8_t) -> DataResult<std::vector<float>> {
    // Counted before the failure check, so a query that fails is counted too.
    ++c->score_queries;
    if (c->scores_fail) return unexpected(DataError{DataError::Query{"no such column"}});
    return c->scores;
  };
  d.file_outbound_calls = [c, busy](std::int64_t, std::string_view) -> DataResult<std::vector<app::OutboundCall>> {
    if (c->calls_fail) return unexpected(busy);
    return c->calls;
  };
  d.file_last_author = [c, busy](std::int64_t, std::string_view) -> DataResult<std::optional<std::string>> {
    if (c->author_fails) return unexpected(busy);
    return std::optional<std::string>("ann");
  };
  return d;
}

TEST(CodeTab, LoadFailuresKeepTheFirstMessage) {
  const fs::path root = tavro::testing::make_temp_dir("state");
  write(root / "a.go", "package a\n\nfunc A() { B() }\n");
  struct Case {
    const char* name;
    std::function<void(CodeData&)> set;
    std::optional<std::string> error;
    int score_queries;
  };
  // Several failures are switched on together to show their order: source, then scores, calls and
  // author, with the first one giving the message. Scores are not queried when the source fails or
  // the file is not indexed, hence the counts of 0.
  const Case cases[] = {
      {"all fine", [](CodeData&) {}, std::nullopt, 1},
      {"source fails", [](CodeData& c) { c.source_fails = c.scores_fail = c.calls_fail = true; },
       "Couldn't load file index data.", 0},
      {"scores fail", [](CodeData& c) { c.scores_fail = c.calls_fail = true; }, "Couldn't load file heatmap data.", 1},
      {"calls fail", [](CodeData& c) { c.calls_fail = c.author_fails = true; }, "Couldn't load file call data.", 1},
      {"author fails", [](CodeData& c) { c.author_fails = true; }, "Couldn't load file author data.", 1},
      {"not indexed", [](CodeData& c) { c.source.reset(); }, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    auto data = std::make_shared<CodeData>();
    data->source = app::FileSource{};
    data->scores = {0.1f, 0.2f, 0.9f};
    data->calls = {{"a.B", 3}, {"a.C", 3}, {"a.D", 1}};
    c.set(*data);
    const DataAccess access = code_access(DataAccess{}, data);
    const CodeTabState s = code_tab::build_state(access, 1, "a.go", 1, root);
    EXPECT_EQ(s.error, c.error) << c.name;
    EXPECT_EQ(data->score_queries, c.score_queries) << c.name;
    // The preview comes from the disk and must be there whichever query fails.
    EXPECT_EQ(s.preview->kind, FileKind::Text) << c.name;
    // Calls are grouped by line in the order they came. This also holds for the file that is not
    // indexed, whose calls are still loaded.
    if (!data->calls_fail) {
      EXPECT_EQ(s.calls_by_line->at(3), (std::vector<std::string>{"a.B", "a.C"})) << c.name;
    }
  }

  // Axis changes: only the axis for a file the index lacks; a failure
  // replaces the message and clears the heat; a later success keeps it.
  auto data = std::make_shared<CodeData>();
  const DataAccess access = code_access(DataAccess{}, data);
  // data->source is empty at this point, so the new axis is stored without a query for scores.
  CodeTabState plain = code_tab::build_state(access, 1, "a.go", 1, root);
  code_tab::refresh_for_axis(plain, access, 1, "a.go", 3);
  EXPECT_EQ(plain.axis, 3);
  EXPECT_EQ(data->score_queries, 0);
  data->source = app::FileSource{};
  data->scores = {0.5f};
  CodeTabState s = code_tab::build_state(access, 1, "a.go", 1, root);
  data->scores_fail = true;
  code_tab::refresh_for_axis(s, access, 1, "a.go", 3);
  EXPECT_EQ(s.error, std::optional<std::string>("Couldn't refresh file heatmap data."));
  EXPECT_TRUE(s.line_scores->empty());
  data->scores_fail = false;
  code_tab::refresh_for_axis(s, access, 1, "a.go", 2);
  EXPECT_EQ(*s.line_scores, std::vector<float>{0.5f});
  EXPECT_EQ(s.error, std::optional<std::string>("Couldn't refresh file heatmap data."));
}

TEST(CodeTab, StoredOffsetsFindTheirLineAfterCrlfAndInvalidBytes) {
  // The stored bytes, not the decoded lines, give the line of an offset.
  const std::string bytes = "a\r\nb\r\n\xff\xfe\xfd\xfc\nfunc X() {}\n";
  CodeTabState state;
  app::FileSource source;
  source.lines = app::split_lines(bytes);
  source.line_starts = app::compute_byte_starts(bytes);
  state.source = std::make_shared<const app::FileSource>(source);
  const auto x = static_cast<std::int64_t>(bytes.find("func"));
  EXPECT_EQ(code_line_for_byte(state, x), 3u);
  EXPECT_EQ(code_line_for_byte(state, x - 1), 2u);
  EXPECT_EQ(code_line_for_byte(state, 1 << 20), 3u);
  // Lines of 3 and 4 bytes.
  source.line_starts = app::compute_byte_starts("abc\ndefg");
  // The state points to its own constant copy, so changing the local source has no effect until a
  // new copy is set.
  state.source = std::make_shared<const app::FileSource>(source);
  const std::pair<std::int64_t, std::size_t> table[] = {{0, 0}, {3, 0}, {4, 1}, {8, 1}, {9, 1}, {50, 1}};
  for (const auto& [offset, line] : table) EXPECT_EQ(code_line_for_byte(state, offset), line) << offset;
}

// A project on a real folder, opened on its overview, with the code tab's
// answers from `code`.
struct CodeFixture {
  fs::path root = tavro::testing::make_temp_dir("codeview");
  std::shared_ptr<testing::FakeData> fake = std::make_shared<testing::FakeData>();
  std::shared_ptr<CodeData> code = std::make_shared<CodeData>();
  std::shared_ptr<Dashboard> d;

  CodeFixture() {
    std::string big;
    // 10000 lines of 20 px make about 200000 px, enough for the scroll bar and for five-digit line
    // numbers.
    for (int i = 1; i <= 10000; ++i) big += "var v" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    write(root / "big.go", big);
    write(root / "main.go", "package main\n\nfunc main() {\n\thelper()\n}\n");
    write(root / "README.md", "# Title\n\nSome *text*.\n");
    fake->projects = {{"shop", root, 1, 0}};
    fake->files = {{"big.go", "go"}, {"main.go", "go"}, {"README.md", ""}};
    fake->symbols = {{"main.helper", {"big.go", "main.helper"}}};
    code->source = app::FileSource{};
    code->scores = {0.0f, 0.0f, 0.5f};
    code->calls = {{"main.helper", 4}};
    // code_access wraps the fake's access, so its four code queries win and the rest is still
    // answered by the fake.
    d = Dashboard::with_persisted_theme(code_access(testing::access(fake), code), TabBuilders::defaults());
    d->open_project(fake->projects[0]);
  }
};

TEST(CodeView, ChipsMarkersZoomAndTheScrollBar) {
  CodeFixture f;
  auto& d = f.d;
  d->set_file_scope_with_symbol_loading("main.go", std::nullopt, 0, true);
  auto drawn = testing::draw(d);
  ASSERT_TRUE(drawn.frame.find("call-marker-4"));
  EXPECT_FALSE(drawn.frame.find("call-marker-3"));
  EXPECT_TRUE(drawn.frame.find("code-axis-side effects"));
  // Heat of line 3 on Combined: the red at alpha 0.16 over the surface.
  EXPECT_TRUE(testing::click(d, "code-axis-coupling"));
  EXPECT_EQ(d->file_scope()->code.axis, 3);
  // One query when the file was opened and one for the change of axis.
  EXPECT_EQ(f.code->score_queries, 2);
  EXPECT_TRUE(testing::click(d, "call-marker-4"));
  // The click put another file in the scope, so the code state used below must be fetched after
  // it.
  EXPECT_EQ(d->file_scope()->path, "big.go");

  // Control + wheel zooms by the delta over 320, at most 18 % a step, and
  // keeps the top line; without Control the wheel scrolls.
  auto& code = d->file_scope()->code;
  // 200 px are ten rows of 20 px.
  code.scroll->y = -200;  // line 10 at the top
  auto frame = testing::draw(d).frame;
  const auto list = testing::rect_of(frame, "file-code-scroll");
  ASSERT_TRUE(list);
  const float cx = list->x + list->w / 2, cy = list->y + list->h / 2;
  // 10 / 320 is 0.03125, so the zoom becomes 1.03125. Rows grow to 20.625 px, and the offset must
  // grow with them to -206.25 to keep the same line at the top.
  EXPECT_TRUE(frame.wheel(cx, cy, 10, true));
  EXPECT_FLOAT_EQ(code.zoom, 1.03125f);
  EXPECT_NEAR(code.scroll->y, -10 * 20 * 1.03125f, 0.01);
  code.zoom = 1;
  code.scroll->y = -200;
  frame = testing::draw(d).frame;
  // 60 / 320 would be 0.1875, which is cut to 0.18.
  frame.wheel(cx, cy, 60, true);
  EXPECT_FLOAT_EQ(code.zoom, 1.18f);
  frame = testing::draw(d).frame;
  // A delta this small must leave the zoom as it is, within the float comparison.
  frame.wheel(cx, cy, 0.3f, true);
  EXPECT_FLOAT_EQ(code.zoom, 1.18f);
  const float before = code.scroll->y;
  frame.wheel(cx, cy, -40, false);
  EXPECT_NE(code.scroll->y, before);
  EXPECT_FLOAT_EQ(code.zoom, 1.18f);

  // A press on the track jumps there.
  code.zoom = 1;
  frame = testing::draw(d).frame;
  // The press lands 4 px inside the right edge, at the bottom of the track, so the view must go to
  // its very end. Offsets are negative downwards, while max_y is positive.
  frame.press(list->x + list->w - 4, list->y + list->h, false);
  EXPECT_NEAR(code.scroll->y, -code.scroll->max_y, 1.0);
  EXPECT_GT(code.scroll->max_y, 190000);

  // The last lines at zoom 1.8 draw whole numbers in their column.
  code.zoom = 1.8f;
  code.scroll->y = -(9989 * 20 * 1.8f);
  frame = testing::draw(d).frame;
  std::vector<std::string> texts = testing::texts_of(frame);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "9990"), texts.end());
}

TEST(CodeView, MessagesAndMarkdownFollowTheDisk) {
  CodeFixture f;
  auto& d = f.d;
  write(f.root / "huge.bin", std::string(6000000, 'x'));
  // The length is given because a plain C string would end at the first NUL and leave the file
  // empty.
  write(f.root / "blob.dat", std::string("\0\0\0", 3));
  write(f.root / "empty.txt", "");
  const std::pair<const char*, const char*> bodies[] = {
      {"huge.bin", "This file is 5.7 MB \u2014 tavro previews files up to 5 MB. Open it in your editor instead."},
      {"blob.dat", "This is a binary file \u2014 tavro can only preview text."},
      {"empty.txt", "(empty file)"},
      {"gone.txt", "Couldn't read this file. Check that you have permission."},
  };
  for (const auto& [path, text] : bodies) {
    d->set_file_scope_with_symbol_loading(path, std::nullopt, 0, true);
    EXPECT_TRUE(testing::shows(testing::draw(d).frame, text)) << path;
  }
  // Set before opening, because the index data is loaded when the file is opened. The file's own
  // text is still readable here.
  f.code->source_fails = true;
  d->set_file_scope_with_symbol_loading("main.go", std::nullopt, 0, true);
  auto drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "Index data failed to load."));
  EXPECT_TRUE(testing::shows(drawn.frame, "Couldn't load file index data."));

  d->set_file_scope_with_symbol_loading("README.md", std::nullopt, 0, true);
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "Title"));
  // The button names the view it leads to, so rendered Markdown offers Source, and after the click
  // it offers Rendered.
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "View: Source"));
  EXPECT_EQ(d->file_scope()->code.disk->reads, 0u);  // unchanged: read once, when opened
  // Gives the second write a later modification time, so that the change can be noticed at the
  // next draw.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write(f.root / "README.md", "# Changed heading\n");
  EXPECT_TRUE(testing::shows(testing::draw(d).frame, "Changed heading"));
  // Another draw of the same content must not read again, so the counter stays at 1.
  testing::draw(d);
  EXPECT_EQ(d->file_scope()->code.disk->reads, 1u);
  // The button's id contains the full path of the file with its slashes turned into underscores.
  std::string id = (f.root / "README.md").string();
  std::replace(id.begin(), id.end(), '/', '_');
  EXPECT_TRUE(testing::click(d, "md-view-source-toggle-" + id));
  drawn = testing::draw(d);
  EXPECT_TRUE(testing::shows(drawn.frame, "View: Rendered"));
  // The source view uses the same scrolling code list as other text files.
  EXPECT_TRUE(drawn.frame.find("file-code-scroll"));
}

}  // namespace
}  // namespace tavro::desktop
