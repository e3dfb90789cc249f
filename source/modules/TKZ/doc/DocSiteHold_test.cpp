// One server per site on a database server: the session lock of the
// server's connection and the row naming it, taken at the open and on every
// new session.
#include <chrono>
#include <thread>

#include "DocRequestTestSupport.h"
#include "drovana_db/schema.h"
#include "siteconn.h"

namespace {

const std::string kKey = std::to_string(drovana::db::kServerLockKey);

class DocSiteHoldTest : public DocRequestTest {
 protected:
  void SetUp() override {
    DocRequestTest::SetUp();
    if (!IsSkipped() && !OnPostgres()) GTEST_SKIP() << "a database server's sessions only";
  }
  // The server process of the session holding the site's lock ("" none).
  std::string Holder() {
    return One("SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 0 AND objid = " + kKey +
               " AND objsubid = 1 AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
  }
  // The server's session ends (killed as a restart or a cut network ends
  // it); returns once the database has let go of its lock.
  void EndServerSession() {
    const std::string pid = Holder();
    ASSERT_FALSE(pid.empty());
    Sql("SELECT pg_terminate_backend(" + pid + ")");
    for (int i = 0; i < 100 && !Holder().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(Holder(), "");
  }
  // Another session takes the lock (and keeps it while it lives), the row
  // left as it is or naming another run.
  std::unique_ptr<drovana::site::SiteConnection> TakeLockElsewhere() {
    auto other = drovana::site::OpenPostgres(db_->Conninfo());
    other->Script("SELECT pg_advisory_lock(" + kKey + ")");
    return other;
  }
  // Polls until the row of `rid` shows `row`, at most ~5 s.
  bool PollUntil(int rid, const std::string& row) {
    for (int i = 0; i < 50; ++i) {
      Doc().PollRequests();
      if (Row(rid) == row) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

TEST_F(DocSiteHoldTest, ASecondServerIsRefusedNamingTheHolderAndStartsOnceTheFirstHasClosed) {
  const std::string row = One("SELECT Host || '|' || ProcessID || '|' || RunToken FROM sysServerHolder");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(row.rfind(std::string(host) + "|" + std::to_string(::getpid()) + "|", 0), 0u) << row;
  EXPECT_FALSE(Holder().empty());

  Request(1, 20, 0, 0);
  CTKZDoc second(Ports());
  EXPECT_FALSE(second.OnNewDocument());
  EXPECT_EQ(second.ExitStatus(), kDocSiteHeldExit);
  ASSERT_FALSE(box_.texts().empty());
  EXPECT_NE(box_.texts().back().find("Error: TKZ_App on " + std::string(host) + ", process " +
                                     std::to_string(::getpid()) + ", since "),
            std::string::npos)
      << box_.texts().back();
  EXPECT_EQ(Row(1), "0|NULL") << "the refused server took nothing";
  EXPECT_EQ(One("SELECT Host || '|' || ProcessID || '|' || RunToken FROM sysServerHolder"), row);

  doc_->OnCloseDocument();
  doc_.reset();
  CTKZDoc third(Ports());
  EXPECT_TRUE(third.OnNewDocument()) << observer_.text();
  EXPECT_NE(One("SELECT RunToken FROM sysServerHolder"), row.substr(row.rfind('|') + 1)) << "a new run's row";
  third.PollRequests();
  EXPECT_EQ(Row(1), "4|Complete.");
}

TEST_F(DocSiteHoldTest, ALockStillHeldByTheServersOwnEarlierSessionIsTakenBackWithoutWritingMeanwhile) {
  ASSERT_NO_FATAL_FAILURE(EndServerSession());
  // Its earlier session still holds the lock (a stopped server process, a
  // cut network), the row naming this run.
  auto earlier = TakeLockElsewhere();
  const std::string earlierPid = Holder();
  Request(1, 20, 0, 0);
  Doc().PollRequests();  // finds the session lost
  Doc().PollRequests();  // connects again, and finds the lock held
  EXPECT_EQ(Row(1), "0|NULL") << "nothing is written while the lock is not back";
  EXPECT_EQ(CountLines("The site's lock is still held by this server's earlier session"), 1);
  ASSERT_TRUE(PollUntil(1, "4|Complete."));
  EXPECT_NE(Holder(), earlierPid);
  EXPECT_FALSE(Holder().empty());
  EXPECT_EQ(CountLines("The site's lock is this server's again"), 1);
  EXPECT_EQ(CountLines("Error: TKZ_App on"), 0) << "it does not stop itself";
}

TEST_F(DocSiteHoldTest, AServerWhoseLockAnotherRunTookWritesNothingMoreAndStops) {
  ASSERT_NO_FATAL_FAILURE(EndServerSession());
  auto winner = TakeLockElsewhere();
  winner->Script("UPDATE sysServerHolder SET Host = 'pc-two', ProcessID = 4242, RunToken = 'another run'");
  Request(1, 20, 0, 0);
  for (int tick = 0; tick < 3; ++tick) app_.OnTimerTick(1);
  EXPECT_EQ(Row(1), "0|NULL");
  EXPECT_EQ(CountLines("Error: TKZ_App on pc-two, process 4242, since "), 1);
  EXPECT_EQ(Doc().ExitStatus(), kDocSiteHeldExit);
  EXPECT_EQ(std::count(comm_.calls.begin(), comm_.calls.end(), "shutdown"), 1);
  // The winner's rows stay as it writes them, the loser's close included.
  winner->Script("UPDATE tblTKZRequest SET RequestState = 4, RequestDiagnostic = 'winner' WHERE RID = 1");
  doc_->OnCloseDocument();
  EXPECT_EQ(Row(1), "4|winner");
}

}  // namespace
