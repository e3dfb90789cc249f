// Where a top-level window may lie on a screen: the one rule that the
// server's window and the launcher's share, without a toolkit.  Units are
// the caller's (pixels, twips), the same for the window and the area.
#pragma once

namespace platform::window {

struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Fits a window's outer rectangle (its frame included) to a screen's
// available area: width and height at least the minimum and at most the
// area's, then moved as little as it takes for the whole window to lie on
// the area.  A window that fits already comes back unchanged.  An empty
// area (the screen is not known) applies only the minimum.
Rect FitToArea(Rect r, const Rect& area, int minWidth, int minHeight);

}  // namespace platform::window
