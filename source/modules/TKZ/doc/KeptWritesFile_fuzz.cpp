// Fuzz target: any bytes read as a kept-writes file are refused or give
// writes that save and read back the same; the same bytes as the body of one
// record with a right checksum (so that the record's fields are reached)
// likewise.
#include <cstddef>
#include <cstdint>
#include <string>

#include "KeptFileBytes.h"
#include "KeptWritesFile.h"

namespace {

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
  Check(kept_file_bytes::FileOfOneRecord(input));
  return 0;
}
