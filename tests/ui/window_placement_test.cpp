#include "ui/window_placement.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/log_lines.h"

namespace {

TEST(WindowPlacementTest, StoredPlacementsAreReadWholeOrNotAtAll) {
  const struct {
    const char* text;
    std::optional<WindowPlacement> placement;
  } kCases[] = {
      {R"({"showCmd":1,"rcNormalPosition.top":80,"rcNormalPosition.bottom":720,)"
       R"("rcNormalPosition.left":100,"rcNormalPosition.right":900})",
       WindowPlacement{kShowNormal, {100, 80, 900, 720}}},
      {R"({"showCmd":3,"rcNormalPosition.top":0,"rcNormalPosition.bottom":600,)"
       R"("rcNormalPosition.left":0,"rcNormalPosition.right":780})",
       WindowPlacement{kShowMaximized, {0, 0, 780, 600}}},
      // A window that was minimised opens normally.
      {R"({"showCmd":2,"rcNormalPosition.top":10,"rcNormalPosition.bottom":610,)"
       R"("rcNormalPosition.left":20,"rcNormalPosition.right":800})",
       WindowPlacement{kShowNormal, {20, 10, 800, 610}}},
      // One member missing, and the whole placement is ignored.
      {R"({"showCmd":1,"rcNormalPosition.top":80,"rcNormalPosition.bottom":720,)"
       R"("rcNormalPosition.right":900})",
       std::nullopt},
      {"", std::nullopt},
      {"[1,2", std::nullopt},
      {"[1,2]", std::nullopt},
      // A member of the wrong kind is a parse failure, not an escaped exception.
      {R"({"showCmd":"x","rcNormalPosition.top":80,"rcNormalPosition.bottom":720,)"
       R"("rcNormalPosition.left":100,"rcNormalPosition.right":900})",
       std::nullopt},
      // Ends so far apart that the size has no int: a damaged value.
      {R"({"showCmd":1,"rcNormalPosition.top":0,"rcNormalPosition.bottom":600,)"
       R"("rcNormalPosition.left":-2147483648,"rcNormalPosition.right":2147483647})",
       std::nullopt},
      {R"({"showCmd":1,"rcNormalPosition.top":2147483647,"rcNormalPosition.bottom":-10,)"
       R"("rcNormalPosition.left":0,"rcNormalPosition.right":780})",
       std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ParseWindowPlacement(c.text, 1.0f), c.placement) << c.text;
  }
}

TEST(WindowPlacementTest, UnreadablePlacementsAreLogged) {
  tovtest::LogLines lines;
  EXPECT_FALSE(ParseWindowPlacement("{broken", 1.0f));
  EXPECT_EQ(lines.Count(L"Failed to parse previous window placement"), 1);
}

TEST(WindowPlacementTest, WrittenPlacementsReadBack) {
  const WindowPlacement placement{kShowMaximized, {-40, 30, 1100, 930}};
  const std::string text = WriteWindowPlacement(placement);
  EXPECT_EQ(text,
            R"({"rcNormalPosition.bottom":930,"rcNormalPosition.left":-40,"rcNormalPosition.right":1100,)"
            R"("rcNormalPosition.top":30,"showCmd":3})"
            "\n");
  EXPECT_EQ(ParseWindowPlacement(text, 1.0f), placement);
}

TEST(WindowPlacementTest, SizesScaleAndRoundUp) {
  EXPECT_EQ(ScaledLength(kDefaultWindowWidth, 1.5f), 1170);
  EXPECT_EQ(ScaledLength(kDefaultWindowHeight, 1.5f), 900);
  EXPECT_EQ(ScaledLength(kMinimumWindowWidth, 1.5f), 1020);
  EXPECT_EQ(ScaledLength(kDefaultWindowWidth, 1.25f), 975);
  EXPECT_EQ(ScaledLength(kMinimumWindowWidth, 1.1f), 748);
}

// A window that no monitor shows enough of comes back onto the first monitor.
TEST(WindowPlacementTest, PlacementsOffEveryMonitorAreMovedBack) {
  const std::vector<ScreenRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
  const struct {
    ScreenRect saved;
    ScreenRect placed;
  } kCases[] = {
      {{100, 80, 900, 720}, {100, 80, 900, 720}},
      {{2000, 100, 2780, 700}, {2000, 100, 2780, 700}},
      // Mostly off to the left, but its right part shows: left alone.
      {{-600, 100, 180, 700}, {-600, 100, 180, 700}},
      // Where a monitor was unplugged.
      {{3500, 100, 4280, 700}, {1140, 100, 1920, 700}},
      {{100, -900, 880, -300}, {100, 0, 880, 600}},
      {{100, 1070, 880, 1670}, {100, 480, 880, 1080}},
      // Larger than the first monitor: it shrinks to fit.
      {{5000, 5000, 8000, 7000}, {0, 0, 1920, 1080}},
  };
  for (const auto& c : kCases) {
    const ScreenRect placed = PlaceOnMonitors(c.saved, monitors);
    EXPECT_EQ(placed, c.placed) << c.saved.left << "," << c.saved.top;
  }
}

// Far from a monitor left of the first one, with a gap between them: the
// distance has no int, and the window is still seen to be off every monitor.
TEST(WindowPlacementTest, FarPlacementsAreMovedBack) {
  const std::vector<ScreenRect> monitors = {{0, 0, 1920, 1080}, {-1300, 0, -20, 1024}};
  EXPECT_EQ(PlaceOnMonitors({2147483640, 100, 2147483647, 700}, monitors), (ScreenRect{1913, 100, 1920, 700}));
}

}  // namespace
