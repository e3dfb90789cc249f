// Fuzz target: any bytes read as a kept-writes file are refused or give
// writes that save and read back the same; the same bytes as the body of one
// record with a right checksum (so that the record's fields are reached)
// likewise.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KeptWritesFile.h"

namespace {

uint32_t Crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

std::string Record(const std::string& body) { return Le32(static_cast<uint32_t>(body.size())) + Le32(Crc32(body)) + body; }

void Check(const std::string& bytes) {
  KeptWrites kept;
  std::string why;
  if (!DecodeKeptWrites(bytes, kept, why)) {
    if (!kept.empty() || why.empty()) __builtin_trap();
    return;
  }
  // What was read saves and reads back as itself.
  const std::string again = EncodeKeptWrites(kept);
  KeptWrites back;
  if (!DecodeKeptWrites(again, back, why) || EncodeKeptWrites(back) != again) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Check(input);
  Check(std::string("DRVKEPT1") + Record(input) + Record(std::string(1, '\xFF') + Le32(1)));
  return 0;
}
