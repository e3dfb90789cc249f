/*
 * Runs Recordset tests on every engine: a keyset fixed when the set opens, natural order, writes
 * through a join, moves and end of file, block reads, rows deleted or damaged behind the
 * recordset's back, a failed requery, and conditional updates. Rows are copied into the packed Req
 * struct through the kReq bindings, which give each column a name, type, offset and byte size.
 * Walk gathers the RIDs from the current position to EOF. RecordsetTest::Pending builds the
 * parameterised query for pending requests that most of the tests open.
 */
#include <cstring>
#include <string>

#include "damage.h"

#include "fixture.h"

namespace dao::test {
namespace {

#pragma pack(push, 1)
// Packed so that sizeof(Req) is 26 with no tail padding; GetRows uses that size as the stride
// between rows.
struct Req {
  int32_t rid;
  int16_t state;
  char diag[20];
};
#pragma pack(pop)
// Each offset and size matches a Req field: rid at 0 (4 bytes), state at 4 (2 bytes), diag at 6
// (20 bytes).
const Binding kReq[] = {
    {"RID", BindType::kI32, 0, 4},
    {"RequestState", BindType::kI16, 4, 2},
    {"RequestDiagnostic", BindType::kText, 6, 20},
};

// Starts from wherever the recordset stands, so callers MoveFirst or Requery first to get the
// whole set; it leaves the recordset at EOF.
std::vector<int32_t> Walk(Recordset& rs) {
  std::vector<int32_t> ids;
  while (!rs.IsEOF()) {
    Req r;
    rs.ReadRow(&r, sizeof r, kReq);
    ids.push_back(r.rid);
    rs.MoveNext();
  }
  return ids;
}

class RecordsetTest : public DbTest {
 protected:
  // Each call gives a new temporary QueryDef whose bracketed parameter ValuePending is bound to 0,
  // which selects only pending requests.
  QueryDef Pending() {
    QueryDef q = db().TemporaryQueryDef("SELECT * FROM tblTKZRequest WHERE RequestState = [ValuePending]");
    q.SetParameter("ValuePending", int32_t{0});
    return q;
  }
};

// The set of keys is fixed at open: rows that leave the WHERE stay in it and show their current
// values, and a new matching row joins only on Requery.
TEST_P(RecordsetTest, KeysetKeepsRowsChangedOutOfTheWhereUntilRequery) {
  Sql("INSERT INTO tblTKZRequest (RID, RequestState) VALUES (1, 0), (2, 0), (3, 0);");
  Recordset rs = Pending().OpenRecordset();
  Req r;
  rs.ReadRow(&r, sizeof r, kReq);
  EXPECT_EQ(+r.rid, 1);
  // Another program moves rows 2 and 3 out of the WHERE and adds a pending row.
  Sql("UPDATE tblTKZRequest SET RequestState = 4, RequestDiagnostic = 'done' WHERE RID IN (2, 3);"
                "INSERT INTO tblTKZRequest (RID, RequestState) VALUES (4, 0);");
  // And this recordset edits the current row out of the WHERE too.
  rs.Edit();
  rs.SetField("RequestState", int16_t{3});
  rs.Update();
  rs.ReadRow(&r, sizeof r, kReq);
  EXPECT_EQ(+r.state, 3);  // the current row shows its new values
  rs.MoveNext();
  rs.ReadRow(&r, sizeof r, kReq);
  EXPECT_EQ(+r.rid, 2);
  EXPECT_EQ(+r.state, 4);  // current values, still in the set
  EXPECT_STREQ(r.diag, "done");
  rs.MoveFirst();
  EXPECT_EQ(Walk(rs), (std::vector<int32_t>{1, 2, 3}));  // each once; row 4 not yet
  rs.Requery();
  // After the requery only row 4 still has RequestState 0, because row 1 was set to 3 and rows 2
  // and 3 to 4.
  EXPECT_EQ(Walk(rs), (std::vector<int32_t>{4}));
}

TEST_P(RecordsetTest, NaturalOrderIsThePrimaryKeyWhateverTheInsertOrder) {
  // The rows are inserted out of key order so that the walk below proves the sort comes from the
  // key.
  Sql("INSERT INTO tblTKZRequest (RID, RequestState) VALUES (50, 0), (7, 0), (23, 0), (1, 0);"
                "INSERT INTO tblChild VALUES (2, 3, 23, NULL), (1, 9, 19, NULL), (2, 1, 21, NULL), (1, 2, 12, NULL),"
                " (2, 2, 22, NULL), (1, 5, 15, NULL);");
  Recordset rs = Pending().OpenRecordset();
  EXPECT_EQ(Walk(rs), (std::vector<int32_t>{1, 7, 23, 50}));
  Recordset levels = db().OpenRecordset("SELECT Level FROM tblChild");
  int32_t got[6];
  const Binding b[] = {{"Level", BindType::kI32, 0, 4}};
  // A stride of 4 is sizeof(int32_t). The rows come in (ParentID, Slot) order: (1,2) 12, (1,5) 15,
  // (1,9) 19, (2,1) 21, (2,2) 22, (2,3) 23.
  ASSERT_EQ(levels.GetRows(got, 4, 6, b), 6u);
  EXPECT_EQ(std::vector<int32_t>(got, got + 6), (std::vector<int32_t>{12, 15, 19, 21, 22, 23}));
  // A query's own ORDER BY wins.
  Recordset own = db().OpenRecordset("SELECT Level FROM tblChild ORDER BY Level DESC");
  // Asking for only 2 rows of the descending order returns 23 and then 22.
  ASSERT_EQ(own.GetRows(got, 4, 2, b), 2u);
  EXPECT_EQ(got[0], 23);
}

TEST_P(RecordsetTest, UpdatesThroughAJoinTouchOnlyTheRightTableAndRow) {
  Sql("INSERT INTO tblParent VALUES (1, 'one', 100), (2, 'two', 200);"
                "INSERT INTO tblChild VALUES (1, 1, 11, 'a'), (1, 2, 12, 'b'), (2, 1, 21, 'c');");
  Recordset rs = db().OpenRecordset("SELECT tblParent.Label, tblChild.* FROM tblParent INNER JOIN tblChild "
                                    "ON tblParent.ParentID = tblChild.ParentID WHERE tblParent.ParentID = 1");
  // The join yields child rows (1,1) and (1,2) in key order, so one MoveNext reaches the second.
  rs.MoveNext();  // child (1, 2)
  rs.Edit();
  rs.SetField("Level", int32_t{99});        // tblChild.Level: the one in the select list
  rs.SetField("label", "ONE");              // tblParent.Label
  rs.SetField("tblParent.Level", int32_t{101});  // a column of the other table by its dotted name
  rs.Update();
  EXPECT_EQ(Text("SELECT group_concat(ParentID || ':' || Slot || ':' || Level, ' ') FROM "
                             "(SELECT * FROM tblChild ORDER BY ParentID, Slot) AS c"),
            "1:1:11 1:2:99 2:1:21");
  EXPECT_EQ(Text("SELECT group_concat(Label || ':' || Level, ' ') FROM "
                             "(SELECT * FROM tblParent ORDER BY ParentID) AS p"),
            "ONE:101 two:200");
  // The current row shows the value written through the join.
  EXPECT_EQ(rs.GetField("Label"), Variant("ONE"));
  EXPECT_DAO_ERROR(rs.AddNew(), kErrReadOnly);  // no single base table
  Recordset computed = db().OpenRecordset("SELECT Level + 1 AS Next FROM tblChild");
  computed.Edit();
  // A computed column maps to no base column and cannot be set. An unknown name is a different
  // error.
  EXPECT_DAO_ERROR(computed.SetField("Next", int32_t{1}), kErrReadOnly);
  EXPECT_DAO_ERROR(computed.SetField("Nothing", int32_t{1}), kErrItemNotFound);
}

TEST_P(RecordsetTest, MovesAndEndOfFile) {
  Recordset empty = db().OpenTable("tblParent");
  // An empty set is at EOF and BOF at the same time, and every move or read on it raises.
  EXPECT_TRUE(empty.IsEOF());
  EXPECT_TRUE(empty.IsBOF());
  EXPECT_DAO_ERROR(empty.MoveFirst(), kErrNoCurrentRecord);
  EXPECT_DAO_ERROR(empty.MoveNext(), kErrNoCurrentRecord);
  EXPECT_DAO_ERROR(empty.Edit(), kErrNoCurrentRecord);
  EXPECT_DAO_ERROR(empty.GetField("Label"), kErrNoCurrentRecord);

  Sql("INSERT INTO tblParent VALUES (1, 'a', 0), (2, 'b', 0), (3, 'c', 0), (4, 'd', 0);");
  Recordset rs = db().OpenTable("tblParent");
  auto id = [&] { return rs.GetField("ParentID").AsInt(); };
  EXPECT_EQ(id(), 1);
  // From row 1, Move(2) skips two rows and lands on row 3.
  rs.Move(2);
  EXPECT_EQ(id(), 3);
  rs.MoveLast();
  EXPECT_EQ(id(), 4);
  rs.MovePrevious();
  EXPECT_EQ(id(), 3);
  rs.Move(10);  // stops at EOF
  EXPECT_TRUE(rs.IsEOF());
  // A move from EOF raises instead of staying at EOF.
  EXPECT_DAO_ERROR(rs.Move(1), kErrNoCurrentRecord);
  // MovePrevious from EOF goes back to the last row, 4.
  rs.MovePrevious();
  EXPECT_EQ(id(), 4);
  // From row 4, a move of -10 stops at BOF, just as a large forward move stops at EOF.
  rs.Move(-10);
  EXPECT_TRUE(rs.IsBOF());
  EXPECT_DAO_ERROR(rs.MovePrevious(), kErrNoCurrentRecord);
  rs.MoveNext();
  EXPECT_EQ(id(), 1);
}

TEST_P(RecordsetTest, ReadRowStaysAndGetRowsAdvances) {
  Sql("INSERT INTO tblTKZRequest (RID, RequestState) VALUES (1, 0), (2, 0), (3, 0), (4, 0), (5, 0);");
  Recordset rs = Pending().OpenRecordset();
  Req r;
  rs.ReadRow(&r, sizeof r, kReq);
  // ReadRow does not move, so reading twice gives row 1 both times.
  rs.ReadRow(&r, sizeof r, kReq);
  EXPECT_EQ(+r.rid, 1);
  Req block[3];
  // The block starts at the current row, so it holds rows 1, 2 and 3, and the position moves on to
  // row 4.
  ASSERT_EQ(rs.GetRows(block, sizeof(Req), 3, kReq), 3u);
  EXPECT_EQ(+block[2].rid, 3);
  rs.ReadRow(&r, sizeof r, kReq);
  EXPECT_EQ(+r.rid, 4);  // positioned after the block
  // Only rows 4 and 5 remain, so this read returns 2 and reaches EOF. A further read at EOF
  // returns 0 and does not raise.
  EXPECT_EQ(rs.GetRows(block, sizeof(Req), 3, kReq), 2u);
  EXPECT_TRUE(rs.IsEOF());
  EXPECT_EQ(rs.GetRows(block, sizeof(Req), 3, kReq), 0u);
}

TEST_P(RecordsetTest, BlockReadSkipsRowsDeletedByAnotherProgram) {
  Sql("INSERT INTO tblTKZRequest (RID, RequestState) VALUES (1, 0), (2, 0), (3, 0), (4, 0), (5, 0), (6, 0);");
  Recordset rs = Pending().OpenRecordset();
  // Gone before the block read: the current row, one inside the block and the last one.
  Sql("DELETE FROM tblTKZRequest WHERE RID IN (1, 3, 6);");
  Req block[3] = {};
  // The current row 1 and row 3 are skipped, so three reads fill the block with rows 2, 4 and 5.
  ASSERT_EQ(rs.GetRows(block, sizeof(Req), 3, kReq), 3u);
  EXPECT_EQ((std::vector<int32_t>{block[0].rid, block[1].rid, block[2].rid}), (std::vector<int32_t>{2, 4, 5}));
  // Row 6 is gone from the table but is still a key in the set, so the set is not yet at EOF.
  EXPECT_FALSE(rs.IsEOF());
  EXPECT_EQ(rs.GetRows(block, sizeof(Req), 3, kReq), 0u);  // only the deleted row 6 was left
  EXPECT_TRUE(rs.IsEOF());
  // A row deleted through the recordset is skipped too.
  rs.Requery();
  rs.Delete();
  ASSERT_EQ(rs.GetRows(block, sizeof(Req), 3, kReq), 2u);
  EXPECT_EQ(+block[0].rid, 4);
  EXPECT_EQ(+block[1].rid, 5);
}

TEST_P(RecordsetTest, FailedRequeryLeavesNoCurrentRecord) {
  Sql("INSERT INTO tblParent VALUES (1, 'a', 5), (2, 'b', 6);");
  Recordset rs = db().OpenRecordset("SELECT * FROM tblParent WHERE abs(Level) >= 0");
  // Both rows pass the WHERE, since abs() of 5 and 6 succeeds.
  EXPECT_EQ(rs.RecordCount(), 2);
  // abs() of the smallest 64-bit integer overflows: the WHERE fails on this row.
  Sql("INSERT INTO tblParent VALUES (3, 'c', -9223372036854775807 - 1);");
  // The requery throws, and the set is left empty instead of keeping the rows it had before.
  EXPECT_THROW(rs.Requery(), Error);
  EXPECT_TRUE(rs.IsEOF());
  EXPECT_TRUE(rs.IsBOF());
  EXPECT_EQ(rs.RecordCount(), 0);
  EXPECT_DAO_ERROR(rs.GetField("Label"), kErrNoCurrentRecord);
  EXPECT_DAO_ERROR(rs.Edit(), kErrNoCurrentRecord);
  EXPECT_DAO_ERROR(rs.MoveFirst(), kErrNoCurrentRecord);
  char label[8];
  const Binding b[] = {{"Label", BindType::kText, 0, sizeof label}};
  EXPECT_DAO_ERROR(rs.ReadRow(label, sizeof label, b), kErrNoCurrentRecord);
  // A block read on the empty set returns 0 rows, while ReadRow raises.
  EXPECT_EQ(rs.GetRows(label, sizeof label, 1, b), 0u);
  // The next requery that succeeds brings the rows back.
  Sql("DELETE FROM tblParent WHERE ParentID = 3;");
  rs.Requery();
  EXPECT_EQ(rs.RecordCount(), 2);
  EXPECT_EQ(rs.GetField("Label"), Variant("a"));
}

TEST_P(RecordsetTest, AddNewJoinsTheSetAndDeleteLeavesIt) {
  Sql("INSERT INTO tblParent VALUES (1, 'a', 0), (2, 'b', 0), (3, 'c', 0);");
  Recordset rs = db().OpenTable("tblParent");
  rs.AddNew();
  rs.SetField("Label", "new");
  rs.Update();
  EXPECT_EQ(rs.GetField("ParentID").AsInt(), 1);  // the current row stays current
  // The count includes the added row.
  EXPECT_EQ(rs.RecordCount(), 4);
  rs.MoveNext();
  // Deletes row 2, 'b', which stays current until the next move.
  rs.Delete();
  EXPECT_DAO_ERROR(rs.GetField("Label"), kErrRecordDeleted);
  rs.MoveFirst();
  std::vector<std::string> labels;
  for (; !rs.IsEOF(); rs.MoveNext()) labels.push_back(rs.GetField("Label").AsText());
  // The added row is walked last, after 'c'.
  EXPECT_EQ(labels, (std::vector<std::string>{"a", "c", "new"}));
  EXPECT_EQ(Text("SELECT count(*) FROM tblParent"), "3");
}

TEST_P(RecordsetTest, RowDeletedByAnotherProgramReadsAsDeleted) {
  Sql("INSERT INTO tblParent VALUES (1, 'a', 0), (2, 'b', 0);");
  Recordset rs = db().OpenTable("tblParent");
  // Another program deletes row 1, the recordset's current row, after the set was opened.
  Sql("DELETE FROM tblParent WHERE ParentID = 1;");
  EXPECT_DAO_ERROR(rs.GetField("Label"), kErrRecordDeleted);
  rs.Edit();
  rs.SetField("Label", "x");
  // Edit and SetField are accepted on the deleted row; only Update finds that it is gone and
  // raises.
  EXPECT_DAO_ERROR(rs.Update(), kErrRecordDeleted);
  rs.MoveNext();
  EXPECT_EQ(rs.GetField("Label"), Variant("b"));
}

TEST_F(SqliteDbTest, ARowLostToADamagedPageReadsAsDamagedNotAsDeleted) {
  // Rows 1, 2 and 3, the second one's key damaged: the page still lists
  // three rows, but row 3 is no longer found by its key.
  const std::string path = dir_.File("damaged.mdb");
  MakeDb(path, "CREATE TABLE tblParent (ParentID INTEGER PRIMARY KEY, Label TEXT, Level INTEGER);"
               "INSERT INTO tblParent VALUES (1, 'a', 0), (2, 'b', 0), (3, 'c', 0);");
  // The assertion requires the damage helper to return no text.
  ASSERT_EQ(dao::testing::DamageSecondRowKey(path, "tblParent"), "");
  Database db = Database::Open(path);
  const Binding b[] = {{"Label", BindType::kText, 0, 8}};
  char label[8];
  Recordset rs = db.OpenTable("tblParent");
  rs.ReadRow(label, sizeof label, b);
  EXPECT_STREQ(label, "a");
  rs.MoveNext();
  // Two moves reach row 3, the row that can no longer be found by its key.
  rs.MoveNext();
  try {
    rs.ReadRow(label, sizeof label, b);
    ADD_FAILURE() << "the row of the damaged page was read";
  } catch (const Error& e) {
    // The description names the table, so the damage can be traced.
    EXPECT_EQ(e.number(), kErrCorrupt) << e.description();
    EXPECT_NE(e.description().find("damaged (table tblParent"), std::string::npos) << e.description();
  }
  // Nor does a block read pass over the lost row in silence, or an edit
  // of it say that it was deleted.
  rs.MoveFirst();
  char block[3][8];
  EXPECT_DAO_ERROR(rs.GetRows(block, 8, 3, b), kErrCorrupt);
  // MoveLast also lands on the lost row 3, and an update of it is reported as corruption, not as a
  // deletion.
  rs.MoveLast();
  rs.Edit();
  rs.SetField("Label", "x");
  EXPECT_DAO_ERROR(rs.Update(), kErrCorrupt);
}

TEST_P(RecordsetTest, UpdateOutsideEditAndUpdateIfClaimsOnce) {
  Sql("INSERT INTO tblTKZRequest (RID, RequestState) VALUES (1, 0);");
  Recordset a = Pending().OpenRecordset();
  Recordset b = Pending().OpenRecordset();
  // SetField and Update without Edit both raise kErrNotInUpdate.
  EXPECT_DAO_ERROR(a.SetField("RequestState", int16_t{3}), kErrNotInUpdate);
  EXPECT_DAO_ERROR(a.Update(), kErrNotInUpdate);
  a.Edit();
  a.SetField("RequestState", int16_t{3});
  // The write happens only if RequestState still holds 0 in the database. It does, so a claims the
  // row and gets true.
  EXPECT_TRUE(a.UpdateIf("RequestState", int16_t{0}));
  b.Edit();
  b.SetField("RequestState", int16_t{3});
  EXPECT_FALSE(b.UpdateIf("RequestState", int16_t{0}));  // taken already
  // Plain updates make no conflict check: the last writer wins.
  b.Edit();
  b.SetField("RequestDiagnostic", "from b");
  a.Edit();
  a.SetField("RequestDiagnostic", "from a");
  b.Update();
  a.Update();
  // b writes first and a writes last, so a's diagnostic stays, together with the state 3 from the
  // claim.
  EXPECT_EQ(Text("SELECT RequestState || ' ' || RequestDiagnostic FROM tblTKZRequest"), "3 from a");
}

TEST_P(RecordsetTest, SettingTheIntegerKeyFollowsTheRow) {
  Sql("INSERT INTO tblParent VALUES (1, 'a', 0);");
  Recordset rs = db().OpenTable("tblParent");
  rs.Edit();
  rs.SetField("ParentID", int32_t{9});
  // The row is rewritten under key 9.
  rs.Update();
  // The recordset follows the row to its new key, so it still reads the same row with ParentID 9.
  EXPECT_EQ(rs.GetField("Label"), Variant("a"));
  EXPECT_EQ(rs.GetField("ParentID"), Variant(int32_t{9}));
}

DAO_ON_EVERY_ENGINE(RecordsetTest);

}  // namespace
}  // namespace dao::test
