// What a run decided but could not write survives the process: saved at
// the close, written by the next open before it ends an earlier run's rows,
// never over a row another program changed meanwhile; and a database
// deleted or replaced under the server ends the run without writing into
// either file.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "DocRequestTestSupport.h"
#include "KeptWritesFile.h"
#include "RefusedWrites.h"

namespace {

class DocKeptFileTest : public DocRequestTest {
 protected:
  // A new run of the server on the site: the document made and opened.
  void Restart() {
    doc_.reset();
    OpenDoc();
  }
  bool KeptFileThere() const { return ::access(KeptWritesFileFor(g_strDatabaseFile).c_str(), F_OK) == 0; }

  RefusedWrites refused_;  // made before SetUp opens the database
};

TEST_F(DocKeptFileTest, ResultsTheCloseCannotWriteAreWrittenByTheNextStartBeforeItEndsItsRows) {
  const std::string left = std::string("5|") + kDocLeftInProcessText;
  const std::string file = KeptWritesFileFor(g_strDatabaseFile);
  for (const WriteRefusal& how : kWriteRefusals) {
    SCOPED_TRACE(how.what);
    Sql("DELETE FROM tblTKZRequest; INSERT INTO tblTKZRequest (RID, RequestState) VALUES (3, 3);");
    InProcess(1);
    InProcess(2);
    ASSERT_TRUE(refused_.Begin(how));
    Answer(RC_OK);
    Answer(RC_RACK_OFFLINE);
    Doc().OnCloseDocument();
    EXPECT_EQ(CountLines("2 kept database write(s) are saved in \"" + file + "\""), 1);
    EXPECT_TRUE(KeptFileThere());
    EXPECT_EQ(Row(1), "3|NULL");
    refused_.End();

    Restart();
    EXPECT_EQ(Row(1), "4|Complete.");
    EXPECT_EQ(Row(2), "5|Rack offline");
    EXPECT_EQ(Row(3), left) << "a row without a result is ended as before";
    EXPECT_EQ(CountLines("Ended 1 request(s) that an earlier run of TKZ left in process."), 1);
    EXPECT_FALSE(KeptFileThere()) << "removed once applied";
    EXPECT_EQ(Doc().KeptWriteCount(), 0u);
    log_.FlushRepeats();
    observer_ = RecordingObserver();
  }
}

TEST_F(DocKeptFileTest, AStartThatCannotWriteTheFileKeepsItAndEndsNoRowItHoldsAResultFor) {
  InProcess(1);
  Sql("INSERT INTO tblTKZRequest (RID, RequestState) VALUES (3, 3);");
  ASSERT_TRUE(refused_.Begin(kWriteRefusals[3]));
  Answer(RC_OK);
  Doc().OnCloseDocument();
  // The next start meets the same refusal: the file stays, and row 1 is
  // not given the text of a row left in process.
  Restart();
  EXPECT_TRUE(KeptFileThere());
  EXPECT_EQ(Doc().PendingWriteBackCount(), 2u);
  refused_.End();
  Doc().PollRequests();
  EXPECT_EQ(Row(1), "4|Complete.");
  EXPECT_EQ(Row(3), std::string("5|") + kDocLeftInProcessText);
  EXPECT_FALSE(KeptFileThere());
}

// A kept write that a newer one made void (the newer landed at once) must
// not come back from the file at a later start.
TEST_F(DocKeptFileTest, TheFileGoesWhenANewerWriteMakesWhatItHoldsVoid) {
  Sql("INSERT INTO tblRackStatus (ZoneID, ConnectStatus, SoftwareVersion) VALUES (10002, 1, 'V0');");
  ASSERT_TRUE(refused_.Begin(kWriteRefusals[3]));
  EXPECT_THROW(Doc().SetRackSoftwareVersion(2, "V1"), dao::Error);
  Doc().OnCloseDocument();
  Restart();  // still refused: the file stays
  EXPECT_TRUE(KeptFileThere());
  refused_.End();
  Doc().SetRackSoftwareVersion(2, "V2");
  EXPECT_TRUE(Doc().RetryKeptWrites());
  EXPECT_FALSE(KeptFileThere());
  Restart();
  EXPECT_EQ(One("SELECT SoftwareVersion FROM tblRackStatus WHERE ZoneID = 10002"), "V2");
}

// Whether the result waited in memory for a tick or in the file for the
// next start, it lands only on a row still in process.
TEST_F(DocKeptFileTest, AKeptResultNeverOverwritesARowAnotherProgramChanged) {
  struct Change {
    const char* what;
    const char* sql;
    const char* row;
  };
  const Change changes[] = {
      {"put back to pending", "UPDATE tblTKZRequest SET RequestState = 0 WHERE RID = 1;", "0|NULL"},
      {"cancelled by its requester",
       "UPDATE tblTKZRequest SET RequestState = 6, RequestDiagnostic = 'Cancelled by user' WHERE RID = 1;",
       "6|Cancelled by user"},
  };
  for (bool restart : {false, true}) {
    for (const Change& c : changes) {
      SCOPED_TRACE(std::string(c.what) + (restart ? ", written by the next start" : ", written by a tick"));
      Sql("DELETE FROM tblTKZRequest;");
      InProcess(1);
      ASSERT_TRUE(refused_.Begin(kWriteRefusals[1]));
      Answer(RC_OK);
      if (restart) Doc().OnCloseDocument();
      refused_.End();
      Sql(c.sql);
      if (restart)
        Restart();
      else
        EXPECT_TRUE(Doc().RetryKeptWrites());
      EXPECT_EQ(Row(1), c.row);
      EXPECT_EQ(CountLines("Error: The kept result of request 1 is not written: another program has changed its row."),
                1);
      EXPECT_EQ(Doc().KeptWriteCount(), 0u);
      EXPECT_FALSE(KeptFileThere());
      log_.FlushRepeats();
      observer_ = RecordingObserver();
    }
  }
}

// A result the database took although the server saw the write fail (the
// connection lost after the commit), or that a run wrote before it stopped
// with the file saved: the row shows it already, which is no change by
// another program.
TEST_F(DocKeptFileTest, AKeptResultTheRowAlreadyShowsLandsSilently) {
  const std::string longText(300, 'x');
  struct Case {
    const char* what;
    std::string kept;  // the kept text
    std::string row;   // what the row holds
  } cases[] = {
      {"the same text", "Complete.", "Complete."},
      {"a text cut to the column", longText, longText.substr(0, kRequestDiagnosticSize - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM tblTKZRequest; INSERT INTO tblTKZRequest (RID, RequestState, RequestDiagnostic) VALUES "
        "(1, 4, '" + c.row + "');");
    KeptWrites kept;
    kept.requests[1] = {4, c.kept};
    std::string why;
    ASSERT_TRUE(SaveKeptWritesFile(KeptWritesFileFor(g_strDatabaseFile), EncodeKeptWrites(kept), why)) << why;
    Restart();
    EXPECT_EQ(Row(1), "4|" + c.row);
    EXPECT_EQ(CountLines("Error: The kept result of request 1"), 0);
    EXPECT_EQ(Doc().KeptWriteCount(), 0u);
    EXPECT_FALSE(KeptFileThere());
  }
}

TEST_F(DocKeptFileTest, ADamagedFileIsRefusedWholeAndMovedAside) {
  InProcess(1);
  InProcess(2);
  ASSERT_TRUE(refused_.Begin(kWriteRefusals[1]));
  Answer(RC_OK);
  Answer(RC_OK);
  Doc().OnCloseDocument();
  refused_.End();
  const std::string file = KeptWritesFileFor(g_strDatabaseFile);
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(bytes.size(), 40u);
  // Inside the second result's text, before the end mark (13 bytes).
  bytes[bytes.size() - 13 - 3] ^= 0x01;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  Restart();
  EXPECT_EQ(CountLines("Error: The kept database writes in \"" + file + "\" are not applied: record 2 fails its "
                       "checksum. The file is moved to \"" + file + ".refused\"."),
            1);
  // Neither result is written, the first no more than the second.
  const std::string left = std::string("5|") + kDocLeftInProcessText;
  EXPECT_EQ(Row(1), left);
  EXPECT_EQ(Row(2), left);
  EXPECT_FALSE(KeptFileThere());
  EXPECT_EQ(::access((file + ".refused").c_str(), F_OK), 0);
}

TEST_F(DocKeptFileTest, ADatabaseReplacedUnderTheServerEndsTheRunAndItsResultsReachTheNewFile) {
  DOC_SQLITE_ONLY();  // a file replaced under the server
  Sql("INSERT INTO tblRackStatus (ZoneID, ConnectStatus) VALUES (10001, 1);");
  InProcess(1);
  // Someone copies the database, deletes it with its side files and puts
  // the copy in its place; a request is written into the copy.
  const std::string db = g_strDatabaseFile;
  Sql("VACUUM INTO '" + db + ".copy';");
  for (const char* side : {"", "-wal", "-shm"}) std::remove((db + side).c_str());
  ASSERT_EQ(std::rename((db + ".copy").c_str(), db.c_str()), 0);
  Request(2, 20, 0, 0);

  comm_.calls.clear();
  CTKZDoc::OnTimerCallback(&Doc(), 1);
  EXPECT_EQ(CountLines("Error: The database \"" + db + "\" was deleted or replaced while TKZ ran."), 1);
  EXPECT_EQ(comm_.calls, std::vector<std::string>{"shutdown"});
  CTKZDoc::OnTimerCallback(&Doc(), 1);
  EXPECT_EQ(comm_.calls.size(), 1u) << "said and asked once";
  EXPECT_EQ(CountLines("Error: The database \""), 1);
  EXPECT_EQ(Row(2), "0|NULL") << "nothing new is taken";

  // The answer that comes back during the shutdown, and the close, write
  // nothing into the file now at the path.
  Answer(RC_OK);
  EXPECT_THROW(Doc().SetRackSoftwareVersion(1, "V2.00"), dao::Error);
  Doc().OnCloseDocument();
  EXPECT_EQ(Doc().ExitStatus(), 1);
  EXPECT_EQ(Row(1), "3|NULL");
  EXPECT_EQ(One("SELECT ConnectStatus FROM tblRackStatus WHERE ZoneID = 10001"), "1");
  EXPECT_TRUE(KeptFileThere());

  // The service manager starts the server again: on the new file.
  Restart();
  EXPECT_EQ(Row(1), "4|Complete.");
  EXPECT_EQ(One("SELECT ConnectStatus, SoftwareVersion FROM tblRackStatus WHERE ZoneID = 10001"), "0|V2.00");
  EXPECT_EQ(Doc().ExitStatus(), 0);
  Doc().PollRequests();
  EXPECT_EQ(Row(2), "4|Complete.");
  EXPECT_FALSE(KeptFileThere());
}

}  // namespace
