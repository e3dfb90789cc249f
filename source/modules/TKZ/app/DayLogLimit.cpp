/*
 * Reads the size limit for each day log from the environment. ParseByteSize accepts digits with an
 * optional K, M or G multiplier. DayLogLimitFromEnvironment falls back to the default on an unset
 * or empty variable. It also falls back on a value that does not parse, and then fills a warning.
 */
#include "DayLogLimit.h"

#include <cstdlib>

#include "LogBuffer.h"

bool ParseByteSize(std::string_view text, std::uint64_t& bytes) {
  constexpr std::uint64_t kMax = 1ull << 40;
  if (text.empty()) return false;
  int shift = 0;
  switch (text.back()) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    default: break;
  }
  if (shift != 0) text.remove_suffix(1);
  // Thirteen digits cover 1099511627776 (1 TiB) and keep n * 10 within 64 bits.
  if (text.empty() || text.size() > 13) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The bound is checked before shifting, so no shift overflows. "1024G" gives exactly 1 << 40,
  // while "1025G" fails.
  if (n > (kMax >> shift)) return false;
  bytes = n << shift;
  return true;
}

std::uint64_t DayLogLimitFromEnvironment(std::string& warning) {
  warning.clear();
  const char* value = std::getenv(kDayLogLimitVariable);
  if (value == nullptr || *value == '\0') return LogBuffer::kDefaultDayFileLimit;
  std::uint64_t bytes = 0;
  if (ParseByteSize(value, bytes)) return bytes;
  std::string shown(value);
  // The shown value is cut to 40 characters, and its control bytes become '?', so the warning
  // stays one printable line.
  if (shown.size() > 40) shown = shown.substr(0, 40) + "...";
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  warning = std::string("Warning: ") + kDayLogLimitVariable + "=\"" + shown +
            "\" is not a size (bytes, or a number followed by K, M or G, at most 1 TiB); each "
            "day log is limited to 64 MiB.";
  return LogBuffer::kDefaultDayFileLimit;
}
