/*
 * Reads one joined row through byte-offset bindings into a packed struct and checks every bound
 * type. Each test writes its rows through a separate connection, requeries a recordset opened
 * beforehand, and reads the row into a buffer filled with 0xAB, so any byte the read leaves
 * untouched shows. Utf8Cut is checked on its own, and malformed bindings are expected to be
 * refused with a DAO error.
 */
#include <cstring>

#include "fixture.h"
#include "rowcodec.h"

namespace dao::test {
namespace {

#pragma pack(push, 1)
// Packed so that the offsetof values in kRowBindings match the buffer byte for byte.
struct Row {
  int32_t id;
  char text[6];
  int16_t small;
  uint8_t byte;
  double date;
  uint32_t status;  // after the date: zeroed by a 12-byte date binding
};
#pragma pack(pop)

// Names are matched case-blind, so "T" finds the alias t. The date binding spans 12 bytes: the
// 8-byte double plus the 4-byte status after it.
const Binding kRowBindings[] = {
    {"p", BindType::kI32, offsetof(Row, id), 4},
    {"T", BindType::kText, offsetof(Row, text), 6},
    {"s", BindType::kI16, offsetof(Row, small), 2},
    {"b", BindType::kU8, offsetof(Row, byte), 1},
    {"d", BindType::kDate, offsetof(Row, date), 12},
};

class BindingTest : public DbTest {
 protected:
  // Opening the recordset before the rows exist shows that Requery picks up rows written by
  // another connection.
  Row Read(const std::string& values) {
    // Level is selected twice so the same stored value lands in both a 2-byte and a 1-byte field.
    Recordset rs = db().OpenRecordset("SELECT ParentID AS p, Label AS t, Level AS s, Level AS b, Stamp AS d "
                                      "FROM tblParent INNER JOIN tblTKZRequest ON RID = ParentID");
    (void)rs;
    Sql("DELETE FROM tblParent; DELETE FROM tblTKZRequest; " + values);
    rs.Requery();
    Row r;
    // 0xAB fill: a field the read skipped would not compare equal to the expected zeros or NULs.
    std::memset(&r, 0xAB, sizeof r);
    rs.ReadRow(&r, sizeof r, kRowBindings);
    return r;
  }
};

TEST_P(BindingTest, EveryTypeReadsIntoItsPlace) {
  Row r = Read("INSERT INTO tblParent VALUES (7, 'abc', 300); INSERT INTO tblTKZRequest (RID, Stamp) VALUES (7, 38022.5);");
  EXPECT_EQ(+r.id, 7);
  EXPECT_EQ(std::string(r.text), "abc");
  EXPECT_EQ(std::memcmp(r.text + 3, "\0\0\0", 3), 0);  // NUL-padded
  EXPECT_EQ(+r.small, 300);
  // The byte field takes 300 as 255 because the value is too large for it.
  EXPECT_EQ(+r.byte, 255);  // 300 does not fit a byte: saturates
  EXPECT_DOUBLE_EQ(+r.date, 38022.5);
  EXPECT_EQ(+r.status, 0u);
}

TEST_P(BindingTest, NullsReadAsZeroEmptyAndTheZeroDate) {
  Row r = Read("INSERT INTO tblParent VALUES (1, NULL, NULL); INSERT INTO tblTKZRequest (RID) VALUES (1);");
  EXPECT_EQ(+r.text[0], '\0');
  EXPECT_EQ(+r.small, 0);
  EXPECT_EQ(+r.byte, 0);
  EXPECT_EQ(+r.date, 0.0);
  EXPECT_EQ(+r.status, 0u);
}

// In the expected byte values, -1 reads as 0xFF, values from -128 down read as 0x80, and values
// above 255 read as 255.
TEST_P(BindingTest, IntegersSaturateAndTrueReadsAsFF) {
  struct Case {
    long long stored;
    int16_t small;
    uint8_t byte;
  } cases[] = {
      {-1, -1, 0xFF}, {0, 0, 0}, {255, 255, 255}, {-128, -128, 0x80},
      {-129, -129, 0x80}, {40000, 32767, 255}, {-40000, -32768, 0x80},
  };
  for (const Case& c : cases) {
    Row r = Read("INSERT INTO tblParent VALUES (1, 'x', " + std::to_string(c.stored) +
                 "); INSERT INTO tblTKZRequest (RID) VALUES (1);");
    EXPECT_EQ(+r.small, c.small) << c.stored;
    EXPECT_EQ(+r.byte, c.byte) << c.stored;
  }
}

TEST_P(BindingTest, TextIsCutAtTheBoundSizeWithoutSplittingUtf8) {
  struct Case {
    const char* stored;
    // With one byte kept for the NUL, "abcdefgh" reads as "abcde", and a 4-byte sequence plus 'x'
    // (5 bytes) fits exactly.
    const char* read;  // 6-byte field: at most 5 bytes kept
  } cases[] = {
      {"abcde", "abcde"},
      {"abcdefgh", "abcde"},
      {"abcd\xC3\xA9", "abcd"},          // 2-byte sequence would straddle the cut
      {"ab\xE2\x82\xAC" "cd", "ab\xE2\x82\xAC"},  // 3-byte sequence fits whole
      {"abc\xE2\x82\xAC", "abc"},        // 3-byte sequence straddles
      {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80x"},
  };
  for (const Case& c : cases) {
    Row r = Read(std::string("INSERT INTO tblParent VALUES (1, '") + c.stored +
                 "', 0); INSERT INTO tblTKZRequest (RID) VALUES (1);");
    EXPECT_EQ(std::string(r.text), c.read) << c.stored;
  }
}

TEST(Utf8Cut, NeverEndsInsideASequence) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  // Each entry is the longest prefix no longer than max that ends on a sequence boundary. The
  // sequences start at 0, 1, 3 and 6, so for example max = 5 gives 3.
  const size_t ok[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10};
  for (size_t max = 0; max <= s.size(); ++max) EXPECT_EQ(Utf8Cut(s, max), ok[max]) << max;
}

TEST_P(BindingTest, BadBindingsAreRefused) {
  Sql("INSERT INTO tblParent VALUES (1, 'x', 0); INSERT INTO tblTKZRequest (RID) VALUES (1);");
  Recordset rs = db().OpenRecordset("SELECT * FROM tblParent");
  char buf[8];
  const Binding unknown[] = {{"NoSuchColumn", BindType::kI32, 0, 4}};
  EXPECT_DAO_ERROR(rs.ReadRow(buf, sizeof buf, unknown), kErrItemNotFound);
  // Offset 6 plus size 4 reaches byte 10 of an 8-byte buffer.
  const Binding outside[] = {{"ParentID", BindType::kI32, 6, 4}};
  EXPECT_DAO_ERROR(rs.ReadRow(buf, sizeof buf, outside), kErrInvalidArgument);
  const Binding wrong_size[] = {{"ParentID", BindType::kI16, 0, 4}};
  EXPECT_DAO_ERROR(rs.ReadRow(buf, sizeof buf, wrong_size), kErrInvalidArgument);
  // A date binding needs its full 12 bytes; 4 is refused.
  const Binding short_date[] = {{"Level", BindType::kDate, 0, 4}};
  EXPECT_DAO_ERROR(rs.ReadRow(buf, sizeof buf, short_date), kErrInvalidArgument);
  const Binding case_blind[] = {{"PARENTID", BindType::kI32, 0, 4}};
  rs.ReadRow(buf, sizeof buf, case_blind);
  int32_t id;
  std::memcpy(&id, buf, 4);
  EXPECT_EQ(id, 1);
}

DAO_ON_EVERY_ENGINE(BindingTest);

}  // namespace
}  // namespace dao::test
