#include "platform/window/fit.h"

#include <gtest/gtest.h>

#include <ostream>

namespace platform::window {

void PrintTo(const Rect& r, std::ostream* os) {
  *os << "{" << r.left << ", " << r.top << ", " << r.width << ", " << r.height << "}";
}

namespace {

// The server's window at twice the scale on a 1280 x 900 screen (640 x 450
// logical pixels, a panel of 15 at the top): opened at 720 x 480 it would
// put its scroll bars and status bar off the screen.
TEST(FitToArea, AWindowLargerThanTheAreaShrinksOntoIt) {
  const Rect area{0, 15, 640, 435};
  struct Case {
    Rect in;
    Rect want;
  } cases[] = {
      {{0, 0, 720, 480}, {0, 15, 640, 435}},
      {{100, 200, 720, 300}, {0, 150, 640, 300}},
      // Fits already: left where the window manager put it.
      {{10, 20, 600, 400}, {10, 20, 600, 400}},
      // Fits but reaches past an edge: moved back, not shrunk.
      {{300, 300, 400, 200}, {240, 250, 400, 200}},
  };
  for (const Case& c : cases) EXPECT_EQ(FitToArea(c.in, area, 1, 1), c.want) << ::testing::PrintToString(c.in);
}

TEST(FitToArea, TheMinimumHoldsUnlessTheAreaIsSmaller) {
  EXPECT_EQ(FitToArea({5, 5, 10, 0}, {0, 0, 1000, 800}, 96, 96), (Rect{5, 5, 96, 96}));
  EXPECT_EQ(FitToArea({5, 5, 10, 0}, {0, 0, 50, 800}, 96, 96), (Rect{0, 5, 50, 96}));
  // No area known: only the minimum.
  EXPECT_EQ(FitToArea({-900, 5, 10, 5000}, {}, 96, 96), (Rect{-900, 5, 96, 5000}));
}

}  // namespace
}  // namespace platform::window
