// Kept-writes files made by hand, byte by byte, for the tests and the fuzz
// target that feed the reader a record body of their own with a right
// checksum (so that its fields, not its checksum, decide).  Written apart
// from the file's own writer, so that the two check each other.
#pragma once

#include <cstdint>
#include <string>

namespace kept_file_bytes {

inline std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// CRC-32 (the reflected polynomial 0xEDB88320), one bit at a time.
inline uint32_t Crc32(const std::string& body) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : body) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

// One record: its length, its checksum, its body.
inline std::string Record(const std::string& body) {
  return Le32(static_cast<uint32_t>(body.size())) + Le32(Crc32(body)) + body;
}

// A whole file of the one record `body` and its end mark.
inline std::string FileOfOneRecord(const std::string& body) {
  return std::string("DRVKEPT1") + Record(body) + Record(std::string(1, '\xFF') + Le32(1));
}

}  // namespace kept_file_bytes
