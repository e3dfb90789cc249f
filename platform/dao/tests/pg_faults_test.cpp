// The PostgreSQL backend against a real server that misbehaves: another
// program's locks, a connection the server kills, refusals of each kind a
// kept write knows, a server restarted or stopped (a private cluster), and
// the round trips each of the server's frequent operations costs.
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "connection.h"
#include "pg/pg_backend.h"
#include "raw_backend.h"
#include "dao/pgschema.h"
#include "fixture.h"

namespace dao::test {
namespace {

using Clock = std::chrono::steady_clock;

// Another program's connection, for its locks and its view of the rows.
class Other {
 public:
  explicit Other(const std::string& conninfo) : c_(PQconnectdb((conninfo + " connect_timeout=10").c_str())) {}
  ~Other() { PQfinish(c_); }
  Other(const Other&) = delete;
  Other& operator=(const Other&) = delete;
  bool ok() const { return PQstatus(c_) == CONNECTION_OK; }
  // The first value of the last statement's first row; "ERROR ..." on failure.
  std::string Exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK)
      out = std::string("ERROR ") + PQresultErrorMessage(r);
    PQclear(r);
    return out;
  }

 private:
  PGconn* c_;
};

int NumberOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.number();
  }
  return 0;
}

class PgFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = ::dao::testing::TestDatabase::Make(EngineKind::kPostgres, dir_.path(), kTestSchema);
    DAO_TEST_DATABASE_OR_SKIP(site_);
    site_->Sql("INSERT INTO tblTKZRequest (RID, RequestState) VALUES (1, 0), (2, 0), (3, 4);");
  }
  Database Open(int busy_ms) {
    DatabaseOptions o;
    o.busy_timeout_ms = busy_ms;
    return Database::Open(site_->Path(), o);
  }
  TempDir dir_;
  std::unique_ptr<::dao::testing::TestDatabase> site_;
};

TEST_F(PgFaultTest, AnotherProgramsRowTableAndDdlLocksEndInTheLockErrorWithinTheBound) {
  struct Case {
    const char* what;
    const char* lock;
    bool blocks_reads;  // DDL takes the lock that reads need too
  } cases[] = {
      {"a row lock", "BEGIN; SELECT RID FROM tblTKZRequest WHERE RID = 1 FOR UPDATE", false},
      {"a table lock", "BEGIN; LOCK TABLE tblTKZRequest IN EXCLUSIVE MODE", false},
      {"a DDL lock", "BEGIN; ALTER TABLE tblTKZRequest ADD COLUMN Extra integer", true},
  };
  Database db = Open(200);
  Recordset pending = db.OpenRecordset("SELECT * FROM tblTKZRequest WHERE RequestState = 0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Other other(site_->Conninfo());
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(other.Exec(c.lock).rfind("ERROR", 0), std::string::npos);
    const auto start = Clock::now();
    EXPECT_EQ(NumberOf([&] { db.Execute("UPDATE tblTKZRequest SET RequestState = 3 WHERE RID = 1"); }), kErrLocked);
    EXPECT_EQ(NumberOf([&] { pending.Requery(); }), c.blocks_reads ? kErrLocked : 0);
    // Never held much past the lock time-out (generous for a loaded machine).
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    other.Exec("ROLLBACK");
    EXPECT_EQ(db.Execute("UPDATE tblTKZRequest SET RequestDiagnostic = 'x' WHERE RID = 1"), 1);
    pending.Requery();
    EXPECT_EQ(pending.RecordCount(), 2);
  }
}

TEST_F(PgFaultTest, ASitesConnectionStringCannotLiftTheBoundOnLockWaits) {
  TempDir other_site;
  std::ofstream(other_site.File("site.pg"))
      << site_->Conninfo() << " options='-c lock_timeout=0 -c statement_timeout=0'\n";
  DatabaseOptions o;
  o.busy_timeout_ms = 200;
  Database db = Database::Open(other_site.File("site.pg"), o);
  Other other(site_->Conninfo());
  ASSERT_EQ(other.Exec("BEGIN; SELECT RID FROM tblTKZRequest WHERE RID = 1 FOR UPDATE"), "1");
  const auto start = Clock::now();
  EXPECT_EQ(NumberOf([&] { db.Execute("UPDATE tblTKZRequest SET RequestState = 3 WHERE RID = 1"); }), kErrLocked);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  other.Exec("ROLLBACK");
}

TEST_F(PgFaultTest, AfterTheBoundedWaitTheNormalLockTimeOutOutlastsAShortLockAgain) {
  Database db = Open(20000);  // a normal time-out far longer than the lock
  // The open's bounded wait, ended before the lock is taken.
  db.WaitForLocksUntil(Clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(db.Execute("UPDATE tblTKZRequest SET RequestDiagnostic = 'open' WHERE RID = 2"), 1);
  EXPECT_FALSE(db.EndLockWait());
  Other other(site_->Conninfo());
  ASSERT_EQ(other.Exec("BEGIN; SELECT RID FROM tblTKZRequest WHERE RID = 1 FOR UPDATE"), "1");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    other.Exec("COMMIT");
  });
  EXPECT_EQ(NumberOf([&] { db.Execute("UPDATE tblTKZRequest SET RequestState = 3 WHERE RID = 1"); }), 0);
  release.join();
}

TEST_F(PgFaultTest, ARequestRowIsClaimedOnceWhenTwoProgramsClaimItAtOnce) {
  Database a = Open(5000), b = Open(5000);
  Recordset ra = a.OpenRecordset("SELECT * FROM tblTKZRequest WHERE RID = 1");
  Recordset rb = b.OpenRecordset("SELECT * FROM tblTKZRequest WHERE RID = 1");
  // The other claimant holds its claim uncommitted while this one claims.
  Other other(site_->Conninfo());
  ASSERT_EQ(other.Exec("BEGIN; UPDATE tblTKZRequest SET RequestState = 3, RequestPC = 'other' WHERE RID = 1 AND "
                       "RequestState = 0"),
            "");
  std::thread commit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.Exec("COMMIT");
  });
  ra.Edit();
  ra.SetField("RequestState", int16_t{3});
  const bool a_claimed = ra.UpdateIf("RequestState", int16_t{0});
  commit.join();
  rb.Edit();
  rb.SetField("RequestState", int16_t{3});
  EXPECT_FALSE(a_claimed);
  EXPECT_FALSE(rb.UpdateIf("RequestState", int16_t{0}));
  EXPECT_EQ(site_->Text("SELECT RequestPC FROM tblTKZRequest WHERE RID = 1"), "other");
}

TEST_F(PgFaultTest, RefusalsOfEveryKindMapToTheNumbersTheKeptWritesRetryOrDrop) {
  site_->Sql(
      "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'refused' USING ERRCODE = TG_ARGV[0]; END $$;");
  struct Case {
    const char* state;
    int number;
  } cases[] = {
      {"53100", kErrDiskIo},    {"58030", kErrDiskIo}, {"25006", kErrReadOnly}, {"42501", kErrReserved},
      {"55P03", kErrLocked},    {"40P01", kErrLocked}, {"40001", kErrLocked},   {"57014", kErrLocked},
      {"23505", kErrDuplicateKey},
  };
  Database db = Open(200);
  Recordset rs = db.OpenRecordset("SELECT * FROM tblTKZRequest WHERE RID = 2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    site_->Sql(std::string("CREATE TRIGGER refuse BEFORE UPDATE ON tblTKZRequest FOR EACH STATEMENT "
                           "EXECUTE FUNCTION refuse('") + c.state + "');");
    rs.Edit();
    rs.SetField("RequestState", int16_t{4});
    EXPECT_EQ(NumberOf([&] { rs.Update(); }), c.number);
    site_->Sql("DROP TRIGGER refuse ON tblTKZRequest;");
    rs.Edit();
    rs.SetField("RequestState", int16_t{4});
    EXPECT_NO_THROW(rs.Update());  // lands once the server takes it
    site_->Sql("UPDATE tblTKZRequest SET RequestState = 0 WHERE RID = 2;");
  }
}

TEST_F(PgFaultTest, AConnectionTheServerKillsIsReportedThenMadeAgainWithItsStatementsPreparedAnew) {
  Database db = Open(500);
  Recordset pending = db.OpenRecordset("SELECT * FROM tblTKZRequest WHERE RequestState = 0");
  EXPECT_EQ(pending.RecordCount(), 2);
  Other other(site_->Conninfo());
  ASSERT_EQ(other.Exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                       "current_database() AND application_name = 'TKZ_App'"),
            "1");
  EXPECT_EQ(NumberOf([&] { pending.Requery(); }), kErrConnection);
  // The next call connects again; the statements prepared on the lost
  // connection are prepared anew without the caller seeing it.
  EXPECT_NO_THROW(pending.Requery());
  EXPECT_EQ(pending.RecordCount(), 2);
  pending.Edit();
  pending.SetField("RequestState", int16_t{3});
  EXPECT_TRUE(pending.UpdateIf("RequestState", int16_t{0}));
  EXPECT_EQ(site_->Text("SELECT count(*) FROM tblTKZRequest WHERE RequestState = 3"), "1");
}

// The owner's session step runs again on every new session before the
// statement that connected it: a session setting it makes is what that
// statement sees.  A step that fails leaves no session in use: the call
// reports a lost connection with the step's text and the next one tries
// again, step first.
TEST_F(PgFaultTest, TheSessionStepRunsOnEveryNewSessionBeforeTheCallersStatementAndItsFailureIsALostConnection) {
  Database db = Open(500);
  int runs = 0;
  bool refuse = false;
  db.SetSessionSetup([&](Database& session) {
    ++runs;
    if (refuse) throw std::runtime_error("the site is held by another server");
    Recordset set = session.OpenRecordset("SELECT set_config('application_name', 'TKZ_App step " +
                                          std::to_string(runs) + "', false) AS n FROM tblTKZRequest WHERE RID = 1");
    EXPECT_EQ(set.GetField("n").AsText(), "TKZ_App step " + std::to_string(runs));
  });
  EXPECT_EQ(runs, 1);  // at once, on the session open now
  Recordset name = db.OpenRecordset("SELECT current_setting('application_name') AS n FROM tblTKZRequest WHERE RID = 1");
  EXPECT_EQ(name.GetField("n").AsText(), "TKZ_App step 1");
  auto kill = [&] {
    Other other(site_->Conninfo());
    ASSERT_EQ(other.Exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                         "current_database() AND application_name LIKE 'TKZ_App%'"),
              "1");
  };
  kill();
  EXPECT_EQ(NumberOf([&] { name.Requery(); }), kErrConnection);
  name.Requery();  // connects, runs the step, then the statement
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(name.GetField("n").AsText(), "TKZ_App step 2");

  kill();
  EXPECT_EQ(NumberOf([&] { name.Requery(); }), kErrConnection);
  refuse = true;
  try {
    name.Requery();
    ADD_FAILURE() << "a session whose step failed was used";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), kErrConnection);
    EXPECT_NE(e.description().find("the site is held by another server"), std::string::npos) << e.description();
  }
  EXPECT_EQ(runs, 3);
  refuse = false;
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    back = NumberOf([&] { name.Requery(); }) == 0;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(name.GetField("n").AsText(), "TKZ_App step 4");
}

// The server process serving the connection stopped (SIGSTOP) answers
// nothing, whatever its time-outs say.  The program's own clock bounds the
// wait: the first call of a turn fails as lost when the turn's budget is
// spent, the rest of the turn costs nothing, and later turns make a new
// connection step by step without waiting, while the old process stays
// stopped.
TEST_F(PgFaultTest, AStoppedServerProcessCostsOneBudgetAndTheConnectionIsMadeAgainWithoutWaiting) {
  DatabaseOptions o;
  o.busy_timeout_ms = 200;
  o.call_budget_ms = 700;
  Database db = Database::Open(site_->Path(), o);
  Recordset pid = db.OpenRecordset("SELECT pg_backend_pid() AS pid FROM tblTKZRequest WHERE RID = 1");
  const pid_t stopped = static_cast<pid_t>(pid.GetField("pid").AsInt());
  ASSERT_GT(stopped, 0);
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  struct Continue {
    pid_t p;
    ~Continue() { ::kill(p, SIGCONT); }
  } resume{stopped};

  db.BeginTurn();
  const auto start = Clock::now();
  try {
    pid.Requery();
    ADD_FAILURE() << "a stopped server answered";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), kErrConnection);
    EXPECT_NE(e.description().find("did not answer"), std::string::npos) << e.description();
  }
  // Ten more calls of the same turn fail at once: one budget, not eleven.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(NumberOf([&] { db.Execute("UPDATE tblTKZRequest SET RequestState = 4 WHERE RID = 2"); }),
              kErrConnection);
  const auto turn = Clock::now() - start;
  EXPECT_GE(turn, std::chrono::milliseconds(650));
  EXPECT_LT(turn, std::chrono::milliseconds(700 * 2));

  // Later turns: no call waits, and a new connection takes over.
  bool back = false;
  for (int i = 0; i < 100 && !back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    db.BeginTurn();
    const auto call = Clock::now();
    back = NumberOf([&] { pid.Requery(); }) == 0;
    EXPECT_LT(Clock::now() - call, std::chrono::milliseconds(700));
  }
  ASSERT_TRUE(back);
  EXPECT_NE(pid.GetField("pid").AsInt(), stopped);
  EXPECT_EQ(db.Execute("UPDATE tblTKZRequest SET RequestState = 4 WHERE RID = 2"), 1);
  EXPECT_EQ(site_->Text("SELECT RequestState FROM tblTKZRequest WHERE RID = 2"), "4");
}

// The budget belongs to the turn, not to the call: with 9.5 s of a 10 s
// turn gone (the backend's clock moved on), a call to a server that does
// not answer waits the half second left, not a budget of its own; and once
// the server stopped answering, a new turn's call waits for nothing.
TEST_F(PgFaultTest, ACallGetsWhatIsLeftOfItsTurnsBudgetNotABudgetOfItsOwn) {
  std::atomic<int64_t> shift_ms{0};
  backend::PgOptions o;
  o.budget_ms = 10000;
  o.clock = [&] { return Clock::now() + std::chrono::milliseconds(shift_ms.load()); };
  std::unique_ptr<backend::Backend> be = backend::OpenPostgres(backend::ReadPgSiteFile(site_->Path()), o);
  backend::Statement& pid = be->Prepare("SELECT pg_backend_pid()");
  pid_t stopped = 0;
  {
    backend::StmtReset reset(pid);
    ASSERT_TRUE(pid.Step());
    stopped = static_cast<pid_t>(pid.Int64(0));
  }
  ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
  struct Continue {
    pid_t p;
    ~Continue() { ::kill(p, SIGCONT); }
  } resume{stopped};

  be->BeginTurn();
  shift_ms = 9500;
  auto start = Clock::now();
  EXPECT_EQ(NumberOf([&] { be->Exec("SELECT 1"); }), kErrConnection);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));

  be->BeginTurn();
  start = Clock::now();
  (void)NumberOf([&] { be->Exec("SELECT 1"); });
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
}

// After a failed attempt to connect again, calls fail at once for a second
// before the next attempt; the pause is what keeps a server that refuses
// from being asked again at every call.
TEST_F(PgFaultTest, AFailedReconnectIsTriedAgainOneSecondLaterAndNotBefore) {
  Clock::time_point now = Clock::now();
  backend::PgOptions o;
  o.clock = [&] { return now; };
  std::unique_ptr<backend::Backend> be = backend::OpenPostgres(backend::ReadPgSiteFile(site_->Path()), o);
  int attempts = 0;
  bool refuse = true;
  be->SetSessionSetup([&] {
    ++attempts;
    if (refuse && attempts > 1) throw std::runtime_error("refused");
  });
  Other other(site_->Conninfo());
  ASSERT_EQ(other.Exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                       "current_database() AND application_name = 'TKZ_App'"),
            "1");
  auto call = [&] { return NumberOf([&] { be->Exec("SELECT 1"); }); };
  EXPECT_EQ(call(), kErrConnection);  // the loss
  EXPECT_EQ(call(), kErrConnection);  // at once, an attempt that fails
  EXPECT_EQ(attempts, 2);
  struct Step {
    int ms;
    int attempts;
  } steps[] = {{999, 2}, {1, 3}, {500, 3}, {499, 3}, {1, 4}};
  for (const Step& st : steps) {
    now += std::chrono::milliseconds(st.ms);
    EXPECT_EQ(call(), kErrConnection);
    EXPECT_EQ(attempts, st.attempts) << "after " << st.ms << " ms more";
  }
  refuse = false;
  now += std::chrono::milliseconds(1000);
  EXPECT_EQ(call(), 0);
  EXPECT_EQ(attempts, 5);
}

// A site that names its database host by name: the name is resolved off
// the calling thread, so a resolver that does not answer holds no call
// beyond its budget, and the connection is made once the name is known.
TEST_F(PgFaultTest, AHostNameTheResolverIsSlowToAnswerHoldsNoCallBeyondTheBudget) {
  const std::string port = site_->Text("SELECT setting FROM pg_settings WHERE name = 'port'");
  const std::string db_name = site_->Text("SELECT current_database()");
  std::atomic<int> slow_ms{0};
  std::atomic<int> asked{0};
  backend::PgOptions o;
  o.budget_ms = 300;
  o.resolve = [&](const std::string& host) {
    ++asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
    if (host != "database.plant.invalid") throw std::runtime_error("unknown host");
    return std::string("127.0.0.1");
  };
  std::unique_ptr<backend::Backend> be = backend::OpenPostgres(
      "host=database.plant.invalid port=" + port + " dbname=" + db_name + " user=postgres", o);
  EXPECT_EQ(asked.load(), 1);
  be->BeginTurn();
  // The resolver's delay is far beyond the budget, so that a call held by
  // it stands out from one slowed by a loaded machine.
  slow_ms = 2500;
  Other other(site_->Conninfo());
  ASSERT_EQ(other.Exec("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                       "current_database() AND application_name = 'TKZ_App'"),
            "1");
  auto call = [&] { return NumberOf([&] { be->Exec("SELECT 1"); }); };
  EXPECT_EQ(call(), kErrConnection);  // the loss
  bool back = false;
  const auto start = Clock::now();
  for (int i = 0; i < 120 && !back; ++i) {
    be->BeginTurn();
    const auto one = Clock::now();
    back = call() == 0;
    EXPECT_LT(Clock::now() - one, std::chrono::milliseconds(300 + 1500));
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(back);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2200));  // not before the resolver answered
  EXPECT_GE(asked.load(), 2);
}

// The requests one operation costs: the floor is one per statement the
// operation needs, and statements are prepared once per connection.
TEST_F(PgFaultTest, EachFrequentOperationCostsOneRoundTripPerStatement) {
  std::string rows;
  for (int i = 10; i < 1010; ++i) rows += (rows.empty() ? "" : ", ") + std::string("(") + std::to_string(i) + ", 4)";
  site_->Sql("INSERT INTO tblTKZRequest (RID, RequestState) VALUES " + rows + ";");
  Database db = Open(500);
  backend::Backend& be = *db.connection()->be;
  QueryDef poll = db.CreateQueryDef("Pending", "SELECT * FROM tblTKZRequest WHERE RequestState = [ValuePending]");
  poll.SetParameter("ValuePending", int32_t{0});
  Recordset pending = poll.OpenRecordset();
  Recordset all = db.OpenTable("tblTKZRequest");
  Recordset warm = db.OpenRecordset("SELECT * FROM tblTKZRequest WHERE RID = 1");
  // Warm: every statement below prepared once.
  warm.Edit();
  warm.SetField("RequestState", int16_t{0});
  (void)warm.UpdateIf("RequestState", int16_t{0});
  warm.Edit();
  warm.SetField("RequestState", int16_t{0});
  warm.SetField("RequestDiagnostic", "warm");
  warm.Update();
  struct Rec {
    int32_t rid;
    int16_t state;
  } block[1100];
  const Binding b[] = {{"RID", BindType::kI32, 0, 4}, {"RequestState", BindType::kI16, 4, 2}};
  all.GetRows(block, sizeof(Rec), 1, b);
  all.MoveFirst();

  auto cost = [&](const std::function<void()>& op) {
    const uint64_t before = be.RoundTrips();
    op();
    return be.RoundTrips() - before;
  };
  // A stored query looked up by name, as the server does for each request
  // it handles (the first lookup prepares the statement).
  (void)db.QueryDefs("Pending");
  EXPECT_EQ(cost([&] { (void)db.QueryDefs("Pending"); }), 1u);
  // Claim (a conditional UPDATE) and completion (an UPDATE) of one row.
  EXPECT_EQ(cost([&] {
              warm.Edit();
              warm.SetField("RequestState", int16_t{3});
              ASSERT_TRUE(warm.UpdateIf("RequestState", int16_t{0}));
              warm.Edit();
              warm.SetField("RequestState", int16_t{4});
              warm.SetField("RequestDiagnostic", "Complete.");
              warm.Update();
            }),
            2u);
  site_->Sql("UPDATE tblTKZRequest SET RequestState = 4;");
  // The empty poll: the keyset's one statement.
  EXPECT_EQ(cost([&] { pending.Requery(); }), 1u);
  EXPECT_TRUE(pending.IsEOF());
  // A block read of 1,000 rows: one statement.
  size_t got = 0;
  EXPECT_EQ(cost([&] { got = all.GetRows(block, sizeof(Rec), 1000, b); }), 1u);
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(block[3].rid, 10);
  EXPECT_EQ(block[999].rid, 1006);
}

// A private cluster of the test's own, which it restarts and stops.
class PgClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* script = std::getenv("DROVANA_PG_CLUSTER");
    if (script == nullptr || *script == '\0') {
      if (::dao::testing::TestDatabase::MustRun()) FAIL() << "DROVANA_PG_CLUSTER is not set under CI";
      GTEST_SKIP() << "DROVANA_PG_CLUSTER is not set: no script to make a private PostgreSQL cluster";
    }
    cluster_ = ::dao::testing::PrivateCluster::Start(dir_.File("cluster"));
    ASSERT_NE(cluster_, nullptr) << "the private cluster did not start";
    Other admin(cluster_->Conninfo());
    ASSERT_TRUE(admin.ok());
    ASSERT_EQ(admin.Exec("CREATE DATABASE site"), "");
    Other site(Conninfo());
    ASSERT_EQ(site.Exec(pgschema::FromSqlite(kTestSchema)).rfind("ERROR", 0), std::string::npos);
    site.Exec("INSERT INTO tblTKZRequest (RID, RequestState) VALUES (1, 0), (2, 0)");
    std::ofstream(dir_.File("site.pg")) << Conninfo() << "\n";
  }
  void TearDown() override { cluster_.reset(); }
  std::string Conninfo() const { return cluster_->Conninfo() + " dbname=site"; }
  TempDir dir_;
  std::unique_ptr<::dao::testing::PrivateCluster> cluster_;
};

TEST_F(PgClusterTest, ARestartAndAStoppedServerAreReportedAndTheConnectionComesBackOnItsOwn) {
  DatabaseOptions o;
  o.busy_timeout_ms = 500;
  Database db = Database::Open(dir_.File("site.pg"), o);
  Recordset pending = db.OpenRecordset("SELECT * FROM tblTKZRequest WHERE RequestState = 0");
  auto claim_next = [&] {
    pending.Requery();
    pending.Edit();
    pending.SetField("RequestState", int16_t{4});
    return pending.UpdateIf("RequestState", int16_t{0});
  };

  cluster_->Restart();
  EXPECT_EQ(NumberOf([&] { pending.Requery(); }), kErrConnection);
  EXPECT_TRUE(claim_next());

  cluster_->Stop();
  // While the server is away each call fails at once, never holding the
  // caller's thread for long.
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    EXPECT_EQ(NumberOf([&] { pending.Requery(); }), kErrConnection);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  cluster_->StartAgain();
  // Back within a few attempts (one a second at most).
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    back = NumberOf([&] { pending.Requery(); }) == 0;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(back);
  EXPECT_TRUE(claim_next());
  Other check(Conninfo());
  EXPECT_EQ(check.Exec("SELECT count(*) FROM tblTKZRequest WHERE RequestState = 4"), "2");
}

// An immediate shutdown ends the session without the server's word: the
// first call after it reports the lost connection with libpq's text, not
// a database error without one.
TEST_F(PgClusterTest, AnImmediateShutdownIsReportedAsALostConnectionWithItsText) {
  std::string tcp = Conninfo();
  tcp.replace(tcp.find("host="), tcp.find(' ') - tcp.find("host="), "host=127.0.0.1");
  std::ofstream(dir_.File("tcp.pg")) << tcp << "\n";
  Database db = Database::Open(dir_.File("tcp.pg"));
  Recordset pending = db.OpenRecordset("SELECT * FROM tblTKZRequest WHERE RequestState = 0");
  QueryDef write = db.TemporaryQueryDef("UPDATE tblTKZRequest SET RequestState = 4 WHERE RID = 1");
  cluster_->StopNow();
  try {
    pending.Requery();
    ADD_FAILURE() << "no error from a server that is gone";
  } catch (const Error& e) {
    EXPECT_EQ(e.number(), kErrConnection) << e.description();
    const std::string lead = "The connection to the database server was lost: ";
    ASSERT_EQ(e.description().rfind(lead, 0), 0u) << e.description();
    EXPECT_GT(e.description().size(), lead.size() + 5) << e.description();
  }
  EXPECT_EQ(NumberOf([&] { write.Execute(); }), kErrConnection);
}

}  // namespace
}  // namespace dao::test
