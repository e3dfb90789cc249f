/*
 * Gives a window rectangle at least the minimum size. When the area is known, it caps the size at
 * the area's size and then clamps the position on each axis, so the whole rectangle lies on the
 * area.
 */
#include "platform/window/fit.h"

#include <algorithm>
#include <cstdint>

namespace platform::window {
namespace {

// Places [pos, pos + len) inside [lo, lo + span), len <= span.
int FitSpan(int pos, int len, int lo, int span) {
  // hi is computed in 64 bits so that lo + span cannot overflow int, and len <= span keeps hi >=
  // lo as std::clamp requires. For example, pos 300, len 400, lo 0, span 640 gives hi 240, and the
  // result is 240.
  const int64_t hi = static_cast<int64_t>(lo) + span - len;
  return static_cast<int>(std::clamp<int64_t>(pos, lo, hi));
}

}  // namespace

Rect FitToArea(Rect r, const Rect& area, int minWidth, int minHeight) {
  r.width = std::max(r.width, minWidth);
  r.height = std::max(r.height, minHeight);
  // An empty area returns after only the minimum has been applied.
  if (area.width <= 0 || area.height <= 0) return r;
  r.width = std::min(r.width, area.width);
  r.height = std::min(r.height, area.height);
  r.left = FitSpan(r.left, r.width, area.left, area.width);
  r.top = FitSpan(r.top, r.height, area.top, area.height);
  return r;
}

}  // namespace platform::window
