#pragma once
// The main window's placement as it is kept between runs: the compact JSON of
// the "UIWindowPlacement" value, with the normal (restored) rectangle in screen
// pixels and how the window was shown. Free of the window system, so the rules
// are tested on their own.

#include <optional>
#include <string>
#include <vector>

inline constexpr unsigned kShowNormal = 1;
inline constexpr unsigned kShowMinimized = 2;
inline constexpr unsigned kShowMaximized = 3;

// The window's default size and smallest size, before the display scale.
inline constexpr int kDefaultWindowWidth = 780;
inline constexpr int kDefaultWindowHeight = 600;
inline constexpr int kMinimumWindowWidth = 680;
inline constexpr int kMinimumWindowHeight = 600;

struct ScreenRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool operator==(const ScreenRect&) const = default;
};

struct WindowPlacement {
  unsigned showCmd = kShowNormal;
  ScreenRect normal;
  bool operator==(const WindowPlacement&) const = default;
};

// A length scaled for the display, rounded up.
int ScaledLength(int length, float scale);

// The stored placement. nullopt, when the text is empty, not JSON (logged),
// lacks any of the five members, or has a width or height that no int holds
// (a damaged value); a minimised window comes back as a normal one,
// so the window never starts minimised.
std::optional<WindowPlacement> ParseWindowPlacement(const std::string& text, float scale);
std::string WriteWindowPlacement(const WindowPlacement& placement);

// The rectangle where it is seen on one of the monitors; one that no monitor
// shows enough of is moved onto the first monitor, keeping its size where it fits.
ScreenRect PlaceOnMonitors(const ScreenRect& rect, const std::vector<ScreenRect>& monitors);
