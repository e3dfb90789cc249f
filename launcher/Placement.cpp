/*
 * Converts the launcher's main-window rectangle between twips and pixels, reads and writes it in
 * the settings profile, fits it to a screen area and places the picture inside an area. Both
 * conversions round to the nearest whole unit and clamp to int. PlaceInPixels keeps the twips
 * beside their pixels, so TwipsOfPixels can hand them back unchanged for a window that has not
 * moved.
 */
#include "Placement.h"

#include <climits>
#include <cmath>
#include <cstdint>

#include "platform/window/fit.h"

namespace startell {
namespace {

constexpr double kTwipsPerInch = 1440.0;

// Saturates rather than cast a double outside int's range, which would be undefined.
int ClampToInt(double v) {
  if (!(v > INT_MIN)) return INT_MIN;  // also NaN
  if (v >= INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

// Zero, negative and NaN dots per inch all fall back to 96, so neither conversion divides by zero.
double Dpi(double dpi) { return dpi > 0 ? dpi : 96.0; }

}  // namespace

Rect ReadMainRect(const platform::settings::Profile& p) {
  return Rect{p.GetInt(kSettingsSection, kKeyLeft, kDefaultMainRect.left),
              p.GetInt(kSettingsSection, kKeyTop, kDefaultMainRect.top),
              p.GetInt(kSettingsSection, kKeyWidth, kDefaultMainRect.width),
              p.GetInt(kSettingsSection, kKeyHeight, kDefaultMainRect.height)};
}

void WriteMainRect(platform::settings::Profile& p, const Rect& r) {
  p.SetInt(kSettingsSection, kKeyLeft, r.left);
  p.SetInt(kSettingsSection, kKeyTop, r.top);
  p.SetInt(kSettingsSection, kKeyWidth, r.width);
  p.SetInt(kSettingsSection, kKeyHeight, r.height);
}

Rect FitToScreen(Rect r, const Rect& screen) {
  const platform::window::Rect fit = platform::window::FitToArea(
      {r.left, r.top, r.width, r.height}, {screen.left, screen.top, screen.width, screen.height},
      kMinMainSize, kMinMainSize);
  return Rect{fit.left, fit.top, fit.width, fit.height};
}

Point PlacePicture(Size area, Size picture) {
  const int64_t freeW = static_cast<int64_t>(area.width) - picture.width;
  const int64_t freeH = static_cast<int64_t>(area.height) - picture.height;
  // Example: an area of 400x300 and a picture of 200x100 leave 200 free each way, giving (100,
  // 80). The 64-bit differences cannot overflow.
  return Point{static_cast<int>(freeW / 2), static_cast<int>(freeH * 4 / 10)};
}

int TwipsToPixels(int twips, double dpi) {
  return ClampToInt(std::lround(twips * Dpi(dpi) / kTwipsPerInch));
}

int PixelsToTwips(int pixels, double dpi) {
  return ClampToInt(std::lround(pixels * kTwipsPerInch / Dpi(dpi)));
}

PixelPlacement PlaceInPixels(const Rect& twips, double dpiX, double dpiY) {
  return PixelPlacement{twips, Rect{TwipsToPixels(twips.left, dpiX), TwipsToPixels(twips.top, dpiY),
                                    TwipsToPixels(twips.width, dpiX),
                                    TwipsToPixels(twips.height, dpiY)}};
}

Rect TwipsOfPixels(const Rect& pixels, double dpiX, double dpiY, const PixelPlacement& placed) {
  // Example at 96 dpi: 6500 twips become 433 pixels, and 433 pixels convert back to 6495 twips, so
  // only an exact match with the placed pixels returns the stored twips.
  if (pixels == placed.pixels) return placed.twips;
  return Rect{PixelsToTwips(pixels.left, dpiX), PixelsToTwips(pixels.top, dpiY),
              PixelsToTwips(pixels.width, dpiX), PixelsToTwips(pixels.height, dpiY)};
}

}  // namespace startell
