// The document on a PostgreSQL site: results a stop could not write while
// another program held the request table are saved beside the site's files
// and written by the next start, never over a row another program changed
// meanwhile.
#include <libpq-fe.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "DocRequestTestSupport.h"
#include "KeptWritesFile.h"
#include "PgTestDatabase.h"
#include "drovana_db/schema.h"

namespace {

class PgKeptWrites : public DocSiteTest {
 protected:
  void SetUp() override {
    pg_ = drovana::test::PgTestDatabase::Make();
    if (!pg_) {
      if (drovana::test::PgTestDatabase::InCi()) FAIL() << "DROVANA_TEST_PG is not set under CI";
      GTEST_SKIP() << "DROVANA_TEST_PG is not set: no PostgreSQL cluster to test against";
    }
    pg_->Query(drovana::db::PgSchemaSql());
    // The site's database is the cluster's: NAME.pg in place of NAME.mdb.
    std::filesystem::remove(site_ + "/drovana.mdb");
    g_strDatabaseFile = site_ + "/drovana.pg";
    std::ofstream(g_strDatabaseFile) << pg_->Conninfo() << "\n";
    SetPostToComm([this](uint32_t, uintptr_t, RackMsg* msg) {
      posted.push_back(msg);
      return true;
    });
    theComm.BuildLevelTables({});
  }
  void TearDown() override {
    SetPostToComm({});
    for (RackMsg* m : posted) FreeRackMsg(m);
    posted.clear();
    doc_.reset();
  }
  std::string Row(int rid) {
    return pg_->Query("SELECT RequestState || '|' || coalesce(RequestDiagnostic, 'NULL') FROM tblTKZRequest WHERE RID = " +
                      std::to_string(rid));
  }
  void Answer(uint16_t rcode) { AnswerOldest(posted, rcode); }

  std::unique_ptr<drovana::test::PgTestDatabase> pg_;
  std::deque<RackMsg*> posted;
};

TEST_F(PgKeptWrites, ResultsAStopUnderALockCouldNotWriteAreWrittenByTheNextStart) {
  CTKZDoc& doc = OpenDoc();
  pg_->Query("INSERT INTO tblTKZRequest (RID, RequestPC, RequestState, RequestType) VALUES "
             "(1, 'PC', 3, 9), (2, 'PC', 3, 9)");
  for (int rid : {1, 2}) {
    InProcRequest* request = doc.AddRequest();
    request->RID = rid;
    ASSERT_TRUE(SendRackMsg(doc.NewRackMsg(request)));
    doc.RequestSent(request);
  }
  // Another PC's program holds the request table while both answers come
  // back and the server stops.
  PGconn* other = PQconnectdb(pg_->Conninfo().c_str());
  ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
  PGresult* r = PQexec(other, "BEGIN; LOCK TABLE tblTKZRequest IN EXCLUSIVE MODE;");
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(other);
  PQclear(r);
  Answer(RC_OK);
  Answer(RC_RACK_OFFLINE);
  doc.OnCloseDocument();
  const std::string file = KeptWritesFileFor(g_strDatabaseFile);
  EXPECT_EQ(CountLines("2 kept database write(s) are saved in \"" + file + "\""), 1);
  PQclear(PQexec(other, "COMMIT;"));
  PQfinish(other);
  EXPECT_EQ(Row(1), "3|NULL");
  // Meanwhile its requester cancels the second.
  pg_->Query("UPDATE tblTKZRequest SET RequestState = 6, RequestDiagnostic = 'Cancelled by user' WHERE RID = 2");

  doc_.reset();
  OpenDoc();
  EXPECT_EQ(Row(1), "4|Complete.");
  EXPECT_EQ(Row(2), "6|Cancelled by user");
  EXPECT_EQ(CountLines("Error: The kept result of request 2 is not written: another program has changed its row."), 1);
  EXPECT_NE(::access(file.c_str(), F_OK), 0) << "removed once applied";
}

}  // namespace
