/*
 * Turns the stored JSON text into a window placement and back, and moves a rectangle that is out
 * of reach onto a monitor. Parsing yields a complete placement or nothing, and it rejects sizes
 * that overflow, because PlaceOnMonitors later takes width and height as plain int differences.
 * The functions keep no state between calls.
 */
#include "ui/window_placement.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include <json/value.h>

#include "diagnostics/log.h"
#include "encoding/json_text.h"

namespace {

// The dots are part of flat member names, not paths into nested objects. WriteWindowPlacement must
// use the same names, or the next parse rejects its text.
constexpr const char* kKeys[] = {"showCmd", "rcNormalPosition.top", "rcNormalPosition.bottom",
                                 "rcNormalPosition.left", "rcNormalPosition.right"};

// A window is within reach when this much of it (its title bar, at least) shows.
constexpr int kVisibleWidth = 100;
constexpr int kVisibleHeight = 40;

// In 64 bits: the ends of a stored rectangle may be anywhere an int reaches.
long long Overlap(int firstStart, int firstEnd, int secondStart, int secondEnd) {
  return std::max(0LL, static_cast<long long>(std::min(firstEnd, secondEnd)) - std::max(firstStart, secondStart));
}

// A damaged placement can hold ends so far apart that its size has no int.
bool SizeFits(int start, int end) {
  // Ends of -2000000000 and 2000000000 each fit an int, but their distance of 4000000000 does not.
  const long long size = static_cast<long long>(end) - start;
  return size >= std::numeric_limits<int>::min() && size <= std::numeric_limits<int>::max();
}

bool ShowsEnough(const ScreenRect& rect, const ScreenRect& monitor) {
  // A rectangle smaller than the limits has to show in full. On a monitor spanning 0 to 1920, a
  // window from 1850 to 2630 overlaps by 70, less than 100, so it counts as out of reach.
  return Overlap(rect.left, rect.right, monitor.left, monitor.right) >=
             std::min(kVisibleWidth, rect.Width()) &&
         Overlap(rect.top, rect.bottom, monitor.top, monitor.bottom) >=
             std::min(kVisibleHeight, rect.Height());
}

}  // namespace

int ScaledLength(int length, float scale) { return static_cast<int>(std::ceil(length * scale)); }

std::optional<WindowPlacement> ParseWindowPlacement(const std::string& text, float scale) {
  if (text.empty()) return std::nullopt;
  Json::Value json;
  try {
    if (!ParseJsonLenient(text, json) || !json.isObject()) {
      PostLogMessage(LogSensitivity::Plain, false, L"Failed to parse previous window placement");
      return std::nullopt;
    }
    for (const char* key : kKeys) {
      if (!json.isMember(key)) return std::nullopt;
    }
    WindowPlacement placement;
    // The conversions throw on a value of the wrong kind, such as text or a negative showCmd, and
    // the handler below turns that into nullopt.
    placement.showCmd = json.get("showCmd", kShowNormal).asUInt();
    if (placement.showCmd == kShowMinimized) placement.showCmd = kShowNormal;
    placement.normal.top = json.get("rcNormalPosition.top", 0).asInt();
    placement.normal.bottom =
        json.get("rcNormalPosition.bottom", ScaledLength(kDefaultWindowHeight, scale)).asInt();
    placement.normal.left = json.get("rcNormalPosition.left", 0).asInt();
    placement.normal.right =
        json.get("rcNormalPosition.right", ScaledLength(kDefaultWindowWidth, scale)).asInt();
    const ScreenRect& rect = placement.normal;
    if (!SizeFits(rect.left, rect.right) || !SizeFits(rect.top, rect.bottom)) return std::nullopt;
    return placement;
  } catch (const std::exception& error) {
    PostLogMessage(LogSensitivity::Plain, false, L"%s:%d: JSON parse exception: %S",
                   L"RestoreWindowPlacement", __LINE__, std::string(error.what()));
    return std::nullopt;
  }
}

std::string WriteWindowPlacement(const WindowPlacement& placement) {
  Json::Value json(Json::objectValue);
  json["showCmd"] = placement.showCmd;
  json["rcNormalPosition.top"] = placement.normal.top;
  json["rcNormalPosition.bottom"] = placement.normal.bottom;
  json["rcNormalPosition.left"] = placement.normal.left;
  json["rcNormalPosition.right"] = placement.normal.right;
  return WriteCompactJson(json);
}

ScreenRect PlaceOnMonitors(const ScreenRect& rect, const std::vector<ScreenRect>& monitors) {
  if (monitors.empty()) return rect;
  for (const ScreenRect& monitor : monitors) {
    if (ShowsEnough(rect, monitor)) return rect;
  }
  const ScreenRect& monitor = monitors.front();
  // The size is capped before the position, so that right - width cannot fall below left, which
  // clamp requires of its bounds. On a monitor 1920 wide starting at 0, a 780 wide window at 3000
  // lands at 1140 and ends at 1920.
  const int width = std::clamp(rect.Width(), 1, monitor.Width());
  const int height = std::clamp(rect.Height(), 1, monitor.Height());
  const int left = std::clamp(rect.left, monitor.left, monitor.right - width);
  const int top = std::clamp(rect.top, monitor.top, monitor.bottom - height);
  return {left, top, left + width, top + height};
}
