#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "fake_data.hpp"
#include "frame_helpers.hpp"

namespace tavro::desktop {
namespace {

using testing::FakeData;

const std::filesystem::path kGoldens = std::filesystem::path(TAVRO_SOURCE_DIR) / "components/desktop/tests/golden";

// A pixel differs when one channel moves by more than 16; a frame may differ
// in at most 10 pixels (font rasterising jitter). TAVRO_UPDATE_GOLDENS=1
// writes the frames instead.
void expect_matches_golden(const QImage& frame, const std::string& name) {
  const auto path = kGoldens / (name + ".png");
  const QString file = QString::fromStdString(path.string());
  const char* update = std::getenv("TAVRO_UPDATE_GOLDENS");
  if (update && std::string(update) == "1") {
    std::filesystem::create_directories(kGoldens);
    ASSERT_TRUE(frame.save(file, "PNG")) << path;
    return;
  }
  QImage golden(file);
  ASSERT_FALSE(golden.isNull()) << "missing golden " << path << " (TAVRO_UPDATE_GOLDENS=1 writes it)";
  golden = golden.convertToFormat(QImage::Format_ARGB32);
  const QImage got = frame.convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(got.size(), golden.size()) << name;
  int changed = 0;
  for (int y = 0; y < got.height(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(got.constScanLine(y));
    const auto* b = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
    for (int x = 0; x < got.width(); ++x) {
      if (std::abs(qRed(a[x]) - qRed(b[x])) > 16 || std::abs(qGreen(a[x]) - qGreen(b[x])) > 16 ||
          std::abs(qBlue(a[x]) - qBlue(b[x])) > 16 || std::abs(qAlpha(a[x]) - qAlpha(b[x])) > 16)
        ++changed;
    }
  }
  if (changed > 10) {
    const auto actual = std::filesystem::path(TAVRO_BINARY_DIR) / (name + ".actual.png");
    frame.save(QString::fromStdString(actual.string()), "PNG");
    ADD_FAILURE() << name << ": " << changed << " pixels differ from " << path << "; this frame: " << actual;
  }
}

TEST(Goldens, StartScreenWithTwoProjects) {
  auto f = std::make_shared<FakeData>();
  f->projects = {{"shop", "/home/dev/src/shop", 1, 0}, {"net-http", "/home/dev/src/net-http", 2, 0}};
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  expect_matches_golden(testing::draw(d).image, "start-screen");
}

TEST(Goldens, StartScreenWithAReadyARunningAndAFailedProject) {
  auto f = std::make_shared<FakeData>();
  f->projects = {{"shop", "/home/dev/src/shop", 1, 0}};
  auto d = Dashboard::with_persisted_theme(testing::access(f), TabBuilders::defaults());
  auto& tiles = std::get<StartRoute>(d->route).tiles;
  const auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  using Kind = ProjectRebuildState::Kind;
  tiles.push_back({.rebuild = ProjectRebuildState{"Starting\u2026", flag(), 0.0f, Kind::Running},
                   .entry = {"net-http", "/home/dev/src/net-http", 2, 0}});
  tiles.push_back({.rebuild = ProjectRebuildState{"tavro could not save the project list.", flag(), 0.0f, Kind::Failed},
                   .entry = {"billing", "/home/dev/src/billing", 3, 0}});
  expect_matches_golden(testing::draw(d).image, "start-screen-three-tiles");
}

TEST(Goldens, EmptyFileViewWithItsPlaceholder) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->navigate_to("shop.A");
  expect_matches_golden(testing::draw(d).image, "file-placeholder");
}

TEST(Goldens, OverviewWithTheShortcutCard) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->keymap_open = true;
  expect_matches_golden(testing::draw(d).image, "keymap");
}

TEST(Goldens, PaletteOverTheOverview) {
  auto f = std::make_shared<FakeData>();
  auto d = testing::open_fixture(f);
  d->open_palette();
  d->handle_key({.key = "a", .text = "a"});
  expect_matches_golden(testing::draw(d).image, "palette");
}

}  // namespace
}  // namespace tavro::desktop
