/*
 * Converts one column of a result row into a fixed-width field of a packed record. BindingFits
 * checks a binding's size and offset against its type and the record. StoreColumn reads the value
 * through the statement, clamps or cuts it to fit the field, and writes it at the binding's
 * offset, using Utf8Cut so that text never ends inside a UTF-8 sequence.
 */
#include "rowcodec.h"

#include <cmath>
#include <cstring>

namespace dao {
namespace {

using backend::ValueType;

// NULL and non-finite floats give 0. Finite floats are clamped to plus or minus 9e18, which lies
// inside the int64 range, and then truncated toward zero, so 2.9 gives 2 and -2.9 gives -2.
int64_t IntegerOf(const backend::Statement& s, int col) {
  switch (s.Type(col)) {
    case ValueType::kNull: return 0;
    case ValueType::kFloat: {
      double d = s.Double(col);
      if (!std::isfinite(d)) return 0;
      if (d > 9.0e18) return INT64_MAX;
      if (d < -9.0e18) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    default: return s.Int64(col);
  }
}

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

// Integer types need exactly their width. Date and text need at least theirs, and a text field
// needs at least one byte for its terminating NUL.
bool BindingFits(const Binding& b, size_t record_size) {
  if (b.column == nullptr) return false;
  size_t need = 0;
  switch (b.type) {
    case BindType::kI16: need = 2; break;
    case BindType::kI32: need = 4; break;
    case BindType::kU8: need = 1; break;
    case BindType::kDate: need = 8; break;
    case BindType::kText: need = 1; break;
  }
  if (b.type == BindType::kDate || b.type == BindType::kText) {
    if (b.size < need) return false;
  } else if (b.size != need) {
    return false;
  }
  return static_cast<size_t>(b.offset) + b.size <= record_size && b.offset <= record_size;
}

size_t Utf8Cut(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  size_t n = max;
  // Back up over continuation bytes to the lead byte of the cut sequence,
  // then drop that whole sequence.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

void StoreColumn(const backend::Statement& s, int col, const Binding& b, uint8_t* record) {
  uint8_t* at = record + b.offset;
  switch (b.type) {
    case BindType::kI16: {
      int16_t v = static_cast<int16_t>(Clamp(IntegerOf(s, col), INT16_MIN, INT16_MAX));
      std::memcpy(at, &v, 2);
      break;
    }
    case BindType::kI32: {
      int32_t v = static_cast<int32_t>(Clamp(IntegerOf(s, col), INT32_MIN, INT32_MAX));
      std::memcpy(at, &v, 4);
      break;
    }
    case BindType::kU8: {
      // -128..-1 keep their byte pattern (true, -1, reads 0xFF).
      int64_t v = Clamp(IntegerOf(s, col), -128, 255);
      // Worked values: -1 stores 0xFF, 300 clamps to 255, and -200 clamps to -128 and stores 0x80.
      at[0] = static_cast<uint8_t>(v & 0xFF);
      break;
    }
    case BindType::kDate: {
      double d = s.Type(col) == ValueType::kNull ? 0.0 : s.Double(col);
      if (!std::isfinite(d)) d = 0.0;
      std::memset(at, 0, b.size);
      std::memcpy(at, &d, 8);
      break;
    }
    case BindType::kText: {
      std::memset(at, 0, b.size);
      if (s.Type(col) == ValueType::kNull) break;
      std::string_view text = s.Text(col);
      // An embedded NUL ends the text as a C string would.
      const size_t nul = text.find('\0');
      if (nul != std::string_view::npos) text = text.substr(0, nul);
      // Zero-filling and cutting at size minus one keep a NUL at the end. With size 3 and the
      // bytes 61 C3 A9, Utf8Cut backs up from index 2 to 1, so only one byte is copied.
      size_t n = Utf8Cut(text, b.size - 1);
      std::memcpy(at, text.data(), n);
      break;
    }
  }
}

}  // namespace dao
