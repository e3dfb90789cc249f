// Costs of the database layer on the request engine's paths, each beside the
// same work done with raw SQLite statements in the same run (the peer):
//   - an empty poll of pending requests (requery plus end-of-file) over a
//     table of 10000 finished requests, without and with an outside process
//     inserting rows into the same database;
//   - claiming and completing one request row (read, conditional update to
//     3, update to 4 with its text), without and with an outside process
//     inserting rows into the same database;
//   - a block read of 1000 request rows into packed records.
// At the end it prints each layer figure as a ratio to its peer.
//
// The same work through the layer on PostgreSQL (a cluster of the run's own,
// made with scripts/pg-cluster.sh, fsync on), over its local socket and over
// TCP on 127.0.0.1, beside SQLite in the same run; then the live rate (an
// outside program writes requests on its own connection while the layer
// polls, claims and completes them) and the idle server's one-second poll
// as a share of a core (the client's CPU and, on PostgreSQL, its server
// process's). Round trips per operation are libpq's sends, counted; the
// floor is one per statement the operation needs (an empty poll 1, a block
// read 1, a claim 1, a completion 1).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/SendCount.h"
#include "dao/database.h"
#include "drovana_db/schema.h"
#include "siteconn.h"

namespace {

#pragma pack(push, 1)
struct RequestRow {  // the server's 322-byte request row
  int32_t rid;
  char pc[50];
  int16_t state, type;
  int32_t subtype, zone;
  char diag[255];
  char work[1];
};
#pragma pack(pop)

const dao::Binding kRequestBindings[] = {
    {"RID", dao::BindType::kI32, 0, 4},
    {"RequestPC", dao::BindType::kText, 4, 50},
    {"RequestState", dao::BindType::kI16, 54, 2},
    {"RequestType", dao::BindType::kI16, 56, 2},
    {"RequestSubType", dao::BindType::kI32, 58, 4},
    {"ZoneID", dao::BindType::kI32, 62, 4},
    {"RequestDiagnostic", dao::BindType::kText, 66, 255},
};

std::string g_dir;
pid_t g_mainPid = 0;  // the outside writer's process leaves g_dir alone

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sql failed: %s\n", err ? err : "?");
    std::exit(1);
  }
}

sqlite3* OpenRaw(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 20000);
  Exec(db, "PRAGMA synchronous=NORMAL");
  return db;
}

// A fresh site database with `done` finished requests and `pending` pending ones.
std::string MakeSite(const std::string& name, int done, int pending) {
  std::string path = g_dir + "/" + name + ".mdb";
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  Exec(db, std::string(drovana::db::SchemaSql()) + "PRAGMA journal_mode=WAL; BEGIN;");
  for (int i = 0; i < done + pending; ++i)
    Exec(db, "INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType, RequestDiagnostic) VALUES "
             "('PC-OFFICE-7', " + std::string(i < done ? "4" : "0") + ", 20, 'Complete.')");
  Exec(db, "COMMIT");
  sqlite3_close(db);
  return path;
}

// ---- PostgreSQL: a cluster of the run's own ---------------------------------

enum class Where { kSqlite, kPgSocket, kPgTcp };
const char* WhereName(Where w) {
  return w == Where::kSqlite ? "SQLite" : w == Where::kPgSocket ? "PG socket" : "PG TCP";
}

std::string g_pgSuper;  // the superuser over the cluster's socket; empty: no cluster
std::string g_pgWhy;    // why there is none
std::string g_pgSock, g_pgPort;
bool g_pgDurable = true;  // fsync and synchronous commits on, as a site runs

std::string Field(const std::string& conninfo, const std::string& key) {
  const size_t at = conninfo.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 1;
  return conninfo.substr(from, conninfo.find(' ', from) - from);
}

void StartCluster() {
  const std::string script = PG_CLUSTER_PATH;
  const std::string dir = g_dir + "/pg";
  for (int attempt = 0; attempt < 20 && g_pgSuper.empty(); ++attempt) {
    const int port = 42000 + (getpid() * 3 + attempt * 17) % 10000;
    const std::string cmd = std::string(g_pgDurable ? "PG_CLUSTER_DURABLE=1 " : "") + "/bin/bash '" + script + "' start '" + dir + "' " +
                            std::to_string(port) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) break;
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    if (pclose(p) == 0 && out.rfind("host=") != std::string::npos) {
      const size_t at = out.rfind("host=");
      g_pgSuper = out.substr(at, out.find('\n', at) - at);
    } else {
      g_pgWhy = out;
      // The cluster goes whether or not its removal reports success.
      [[maybe_unused]] const int destroyed = std::system(("/bin/bash '" + script + "' destroy '" + dir + "' >/dev/null 2>&1").c_str());
    }
  }
  g_pgSock = Field(g_pgSuper, "host");
  g_pgPort = Field(g_pgSuper, "port");
}

void StopCluster() {
  if (g_pgSuper.empty()) return;
  // The cluster goes whether or not its removal reports success.
  [[maybe_unused]] const int destroyed = std::system(("/bin/bash '" + std::string(PG_CLUSTER_PATH) + "' destroy '" + g_dir + "/pg' >/dev/null 2>&1").c_str());
  g_pgSuper.clear();
}

std::unique_ptr<drovana::site::SiteConnection> PgAdmin(const std::string& db) {
  std::string c = g_pgSuper;
  const size_t at = c.find("dbname=postgres");
  if (at != std::string::npos) c.replace(at, 15, "dbname=" + db);
  return drovana::site::OpenPostgres(c);
}

// A site database on the cluster with `done` finished and `pending` pending
// requests, and NAME.pg naming it over the socket or over TCP; its path.
std::string MakePgSite(const std::string& name, int done, int pending, Where w) {
  const std::string db = "bench_" + name;
  {
    auto admin = PgAdmin("postgres");
    admin->Script("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
    admin->Script("CREATE DATABASE " + db);
  }
  auto site = PgAdmin(db);
  site->Script(drovana::db::PgSchemaSql());
  site->Script("INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType, RequestDiagnostic) "
               "SELECT 'PC-OFFICE-7', CASE WHEN g <= " + std::to_string(done) + " THEN 4 ELSE 0 END, 20, "
               "'Complete.' FROM generate_series(1, " + std::to_string(done + pending) + ") AS g; ANALYZE;");
  const std::string path = g_dir + "/" + name + ".pg";
  std::ofstream(path) << (w == Where::kPgTcp ? "host=127.0.0.1" : "host=" + g_pgSock) << " port=" << g_pgPort
                      << " dbname=" << db << " user=postgres\n";
  return path;
}

std::string MakeSiteAt(Where w, const std::string& name, int done, int pending) {
  if (w == Where::kSqlite) return MakeSite(name, done, pending);
  return MakePgSite(name + (w == Where::kPgTcp ? "_tcp" : "_sock"), done, pending, w);
}

// Round trips per iteration of a benchmark on PostgreSQL.
struct RoundTrips {
  uint64_t start = t_sends;
  void Report(benchmark::State& state) const {
    if (state.iterations() > 0)
      state.counters["round_trips"] = static_cast<double>(t_sends - start) / static_cast<double>(state.iterations());
  }
};

// An outside program: inserts parameter rows, one per transaction, until
// its pipe closes.
struct OutsideWriter {
  pid_t pid = -1;
  int stop_fd = -1;
  explicit OutsideWriter(const std::string& path) {
    int p[2];
    if (pipe(p) != 0) std::exit(1);
    pid = fork();
    if (pid == 0) {
      close(p[1]);
      sqlite3* db = OpenRaw(path);
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO tblTKZRequestParam (RID, ParamNumber, ParamValue) VALUES (1, 1, '5')", -1, &s,
                         nullptr);
      fcntl_nonblock(p[0]);
      char c;
      while (read(p[0], &c, 1) < 0) {
        sqlite3_step(s);
        sqlite3_reset(s);
        usleep(200);
      }
      sqlite3_finalize(s);
      sqlite3_close(db);
      _exit(0);
    }
    close(p[0]);
    stop_fd = p[1];
  }
  static void fcntl_nonblock(int fd);
  ~OutsideWriter() {
    close(stop_fd);
    int st;
    waitpid(pid, &st, 0);
  }
};

}  // namespace

#include <fcntl.h>
void OutsideWriter::fcntl_nonblock(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

namespace {

dao::Database OpenAt(const std::string& path) {
  dao::DatabaseOptions o;
  o.busy_timeout_ms = 20000;
  return dao::Database::Open(path, o);
}

dao::Recordset PendingSet(dao::Database& db) {
  dao::QueryDef q = db.TemporaryQueryDef("SELECT * FROM tblTKZRequest WHERE RequestState = [ValuePending]");
  q.SetParameter("ValuePending", int32_t{0});
  return q.OpenRecordset();
}

// Onto a pending row as the poll does: one requery when the set is used up,
// and when nothing is pending any more every row made pending again outside
// the timing.
void OnAPendingRow(benchmark::State& state, dao::Database& db, dao::Recordset& rs) {
  if (rs.IsEOF()) {
    rs.Requery();
    if (rs.IsEOF()) {
      state.PauseTiming();
      db.Execute("UPDATE tblTKZRequest SET RequestState = 0");
      rs.Requery();
      state.ResumeTiming();
    }
  }
}

// The poll of an idle server: requery, nothing pending.
void PollDao(benchmark::State& state, bool outside) {
  std::string path = MakeSite(outside ? "pollw" : "poll", 10000, 0);
  std::unique_ptr<OutsideWriter> writer;
  if (outside) writer = std::make_unique<OutsideWriter>(path);
  dao::Database db = OpenAt(path);
  dao::Recordset rs = PendingSet(db);
  for (auto _ : state) {
    rs.Requery();
    benchmark::DoNotOptimize(rs.IsEOF());
  }
}
void BM_EmptyPoll_Dao(benchmark::State& state) { PollDao(state, false); }
void BM_EmptyPoll_Dao_OutsideWriter(benchmark::State& state) { PollDao(state, true); }
BENCHMARK(BM_EmptyPoll_Dao);
BENCHMARK(BM_EmptyPoll_Dao_OutsideWriter);

void PollRaw(benchmark::State& state, bool outside) {
  std::string path = MakeSite(outside ? "pollrw" : "pollraw", 10000, 0);
  std::unique_ptr<OutsideWriter> writer;
  if (outside) writer = std::make_unique<OutsideWriter>(path);
  sqlite3* db = OpenRaw(path);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT rowid FROM tblTKZRequest WHERE RequestState = ?1 ORDER BY RID", -1, &s, nullptr);
  for (auto _ : state) {
    sqlite3_bind_int(s, 1, 0);
    benchmark::DoNotOptimize(sqlite3_step(s));
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
}
void BM_EmptyPoll_Raw(benchmark::State& state) { PollRaw(state, false); }
void BM_EmptyPoll_Raw_OutsideWriter(benchmark::State& state) { PollRaw(state, true); }
BENCHMARK(BM_EmptyPoll_Raw);
BENCHMARK(BM_EmptyPoll_Raw_OutsideWriter);

// Claims and completes one pending row per iteration; the rows are made
// pending in batches outside the timing.
void ClaimDao(benchmark::State& state, bool outside) {
  std::string path = MakeSite(outside ? "claimw" : "claim", 1000, 0);
  std::unique_ptr<OutsideWriter> writer;
  if (outside) writer = std::make_unique<OutsideWriter>(path);
  dao::Database db = OpenAt(path);
  dao::Recordset rs = PendingSet(db);
  RequestRow row;
  int64_t claimed = 0;
  // As the poll does: one requery, then the rows of the set one by one.
  for (auto _ : state) {
    OnAPendingRow(state, db, rs);
    rs.ReadRow(&row, sizeof row, kRequestBindings);
    rs.Edit();
    rs.SetField("RequestState", int16_t{3});
    if (rs.UpdateIf("RequestState", int16_t{0})) ++claimed;
    rs.Edit();
    rs.SetField("RequestState", int16_t{4});
    rs.SetField("RequestDiagnostic", "Complete.");
    rs.Update();
    rs.MoveNext();
  }
  state.counters["claimed"] = static_cast<double>(claimed);
}
void BM_ClaimComplete_Dao(benchmark::State& state) { ClaimDao(state, false); }
void BM_ClaimComplete_Dao_OutsideWriter(benchmark::State& state) { ClaimDao(state, true); }
BENCHMARK(BM_ClaimComplete_Dao);
BENCHMARK(BM_ClaimComplete_Dao_OutsideWriter);

void ClaimRaw(benchmark::State& state, bool outside) {
  std::string path = MakeSite(outside ? "claimrw" : "claimr", 1000, 0);
  std::unique_ptr<OutsideWriter> writer;
  if (outside) writer = std::make_unique<OutsideWriter>(path);
  sqlite3* db = OpenRaw(path);
  sqlite3_stmt *pick, *read, *claim, *done;
  sqlite3_prepare_v2(db, "SELECT rowid FROM tblTKZRequest WHERE RequestState = 0 ORDER BY RID LIMIT 1", -1, &pick, nullptr);
  sqlite3_prepare_v2(db, "SELECT * FROM tblTKZRequest WHERE rowid = ?1", -1, &read, nullptr);
  sqlite3_prepare_v2(db, "UPDATE tblTKZRequest SET RequestState = 3 WHERE rowid = ?1 AND RequestState = 0", -1, &claim,
                     nullptr);
  sqlite3_prepare_v2(db, "UPDATE tblTKZRequest SET RequestState = 4, RequestDiagnostic = 'Complete.' WHERE rowid = ?1",
                     -1, &done, nullptr);
  RequestRow row;
  for (auto _ : state) {
    if (sqlite3_step(pick) != SQLITE_ROW) {
      sqlite3_reset(pick);
      state.PauseTiming();
      Exec(db, "UPDATE tblTKZRequest SET RequestState = 0");
      state.ResumeTiming();
      sqlite3_step(pick);
    }
    sqlite3_int64 id = sqlite3_column_int64(pick, 0);
    sqlite3_reset(pick);
    sqlite3_bind_int64(read, 1, id);
    if (sqlite3_step(read) == SQLITE_ROW) {
      row.rid = sqlite3_column_int(read, 0);
      std::strncpy(row.pc, reinterpret_cast<const char*>(sqlite3_column_text(read, 1)), sizeof row.pc - 1);
      row.state = static_cast<int16_t>(sqlite3_column_int(read, 2));
    }
    sqlite3_reset(read);
    sqlite3_bind_int64(claim, 1, id);
    sqlite3_step(claim);
    sqlite3_reset(claim);
    sqlite3_bind_int64(done, 1, id);
    sqlite3_step(done);
    sqlite3_reset(done);
    benchmark::DoNotOptimize(row);
  }
  for (sqlite3_stmt* s : {pick, read, claim, done}) sqlite3_finalize(s);
  sqlite3_close(db);
}
void BM_ClaimComplete_Raw(benchmark::State& state) { ClaimRaw(state, false); }
void BM_ClaimComplete_Raw_OutsideWriter(benchmark::State& state) { ClaimRaw(state, true); }
BENCHMARK(BM_ClaimComplete_Raw);
BENCHMARK(BM_ClaimComplete_Raw_OutsideWriter);

void BM_BlockRead1000_Dao(benchmark::State& state) {
  std::string path = MakeSite("block", 0, 1000);
  dao::Database db = dao::Database::Open(path);
  dao::Recordset rs = PendingSet(db);
  std::vector<RequestRow> rows(1000);
  for (auto _ : state) {
    rs.MoveFirst();
    size_t n = rs.GetRows(rows.data(), sizeof(RequestRow), rows.size(), kRequestBindings);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_BlockRead1000_Dao);

void BM_BlockRead1000_Raw(benchmark::State& state) {
  std::string path = MakeSite("blockraw", 0, 1000);
  sqlite3* db = OpenRaw(path);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM tblTKZRequest WHERE RequestState = 0 ORDER BY RID", -1, &s, nullptr);
  std::vector<RequestRow> rows(1000);
  for (auto _ : state) {
    size_t n = 0;
    while (sqlite3_step(s) == SQLITE_ROW && n < rows.size()) {
      RequestRow& r = rows[n++];
      r.rid = sqlite3_column_int(s, 0);
      std::memset(r.pc, 0, sizeof r.pc);
      std::strncpy(r.pc, reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), sizeof r.pc - 1);
      r.state = static_cast<int16_t>(sqlite3_column_int(s, 2));
      r.type = static_cast<int16_t>(sqlite3_column_int(s, 3));
      r.subtype = sqlite3_column_int(s, 4);
      r.zone = sqlite3_column_int(s, 5);
      std::memset(r.diag, 0, sizeof r.diag);
      std::strncpy(r.diag, reinterpret_cast<const char*>(sqlite3_column_text(s, 6)), sizeof r.diag - 1);
    }
    sqlite3_reset(s);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  sqlite3_finalize(s);
  sqlite3_close(db);
}
BENCHMARK(BM_BlockRead1000_Raw);

// ---- the same work on any backend (the PostgreSQL columns) ------------------

void PollAt(benchmark::State& state, Where w) {
  dao::Database db = OpenAt(MakeSiteAt(w, "poll", 10000, 0));
  dao::Recordset rs = PendingSet(db);
  RoundTrips rt;
  for (auto _ : state) {
    rs.Requery();
    benchmark::DoNotOptimize(rs.IsEOF());
  }
  rt.Report(state);
}

// One claim (0 to 3, only if still 0) and one completion (4 and its text).
bool ClaimAndComplete(dao::Recordset& rs, RequestRow& row) {
  rs.ReadRow(&row, sizeof row, kRequestBindings);
  rs.Edit();
  rs.SetField("RequestState", int16_t{3});
  if (!rs.UpdateIf("RequestState", int16_t{0})) return false;
  rs.Edit();
  rs.SetField("RequestState", int16_t{4});
  rs.SetField("RequestDiagnostic", "Complete.");
  rs.Update();
  return true;
}

void ClaimAt(benchmark::State& state, Where w) {
  dao::Database db = OpenAt(MakeSiteAt(w, "claim", 1000, 0));
  dao::Recordset rs = PendingSet(db);
  RequestRow row;
  uint64_t trips = 0;
  for (auto _ : state) {
    OnAPendingRow(state, db, rs);
    const uint64_t before = t_sends;
    ClaimAndComplete(rs, row);
    trips += t_sends - before;
    rs.MoveNext();
  }
  // The claim and the completion alone, without the requeries between sets.
  if (state.iterations() > 0) state.counters["round_trips"] = static_cast<double>(trips) / state.iterations();
}

void BlockReadAt(benchmark::State& state, Where w) {
  dao::Database db = OpenAt(MakeSiteAt(w, "block", 0, 1000));
  dao::Recordset rs = PendingSet(db);
  std::vector<RequestRow> rows(1000);
  RoundTrips rt;
  for (auto _ : state) {
    rs.MoveFirst();
    size_t n = rs.GetRows(rows.data(), sizeof(RequestRow), rows.size(), kRequestBindings);
    benchmark::DoNotOptimize(n);
  }
  rt.Report(state);
  state.SetItemsProcessed(state.iterations() * 1000);
}

// Requests a second through the request engine's path while outside
// programs write them: four writers (four PCs) insert `n` pending rows in
// all, each on a connection of its own, one transaction a row, as fast as
// they can; the layer polls without pause, claims and completes every row it
// finds, until all are done.
struct LiveFigure {
  double perSecond = 0;
  double tripsPerRequest = 0;  // the layer's, polls included
  double writerPerSecond = 0;  // the four writers together
  double commitsPerSecond = 0;  // one connection's commits one after another: the flush floor
};

std::unique_ptr<drovana::site::SiteConnection> OutsideConnection(Where w, const std::string& path) {
  return w == Where::kSqlite ? drovana::site::OpenSqlite(path, false)
                             : drovana::site::OpenPostgres(drovana::site::ReadPgSiteFile(path));
}

LiveFigure Live(Where w, int n) {
  constexpr int kWriters = 4;
  const std::string path = MakeSiteAt(w, "live", 0, 0);
  dao::Database db = OpenAt(path);
  dao::Recordset rs = PendingSet(db);
  std::atomic<int> writersDone{0};
  std::atomic<double> writerSeconds{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (int k = 0; k < kWriters; ++k)
    writers.emplace_back([&, k] {
      auto c = OutsideConnection(w, path);
      for (int i = k; i < n; i += kWriters)
        drovana::site::InWriteTransaction(*c, [&] {
          c->Run("INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType) VALUES ('PC-OFFICE-7', 0, 20)", {});
        });
      if (++writersDone == kWriters)
        writerSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    });
  RequestRow row;
  int done = 0;
  const uint64_t trips0 = t_sends;
  const auto limit = t0 + std::chrono::seconds(120);
  while (done < n && std::chrono::steady_clock::now() < limit) {
    rs.Requery();
    for (; !rs.IsEOF(); rs.MoveNext())
      if (ClaimAndComplete(rs, row)) ++done;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (std::thread& t : writers) t.join();
  LiveFigure f;
  f.perSecond = done / seconds;
  f.tripsPerRequest = done > 0 ? static_cast<double>(t_sends - trips0) / done : 0;
  f.writerPerSecond = writerSeconds > 0 ? n / writerSeconds : 0;
  // The floor under every write: commits one after another on one
  // connection (each waits for its flush to the disk).
  auto c = OutsideConnection(w, path);
  constexpr int kCommits = 200;
  const auto c0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kCommits; ++i)
    c->Run("UPDATE tblTKZRequest SET RequestDiagnostic = 'x' WHERE RID = 1", {});
  f.commitsPerSecond = kCommits / std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
  return f;
}

double CpuSeconds() {
  rusage u {};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds a process has used (/proc/PID/stat, utime + stime).
double ProcessCpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The idle server's poll: one requery a second over 10,000 finished rows;
// CPU per poll (the client's, and the PostgreSQL server process's) as a share
// of a core at one poll a second.
struct IdleFigure {
  double clientShare = 0, serverShare = 0;
};

IdleFigure Idle(Where w, int polls) {
  dao::Database db = OpenAt(MakeSiteAt(w, "idle", 10000, 0));
  dao::Recordset rs = PendingSet(db);
  long backend = 0;
  if (w != Where::kSqlite) {
    std::string pid;
    PgAdmin("postgres")->Run("SELECT pid FROM pg_stat_activity WHERE application_name = 'TKZ_App' AND datname LIKE "
                             "'bench_idle%' ORDER BY backend_start DESC LIMIT 1",
                             {}, [&](const drovana::site::SqlRow& r) { pid = r.at(0).text; });
    backend = std::atol(pid.c_str());
  }
  const double c0 = CpuSeconds(), s0 = backend ? ProcessCpuSeconds(backend) : 0;
  for (int i = 0; i < polls; ++i) {
    rs.Requery();
    benchmark::DoNotOptimize(rs.IsEOF());
  }
  IdleFigure f;
  f.clientShare = (CpuSeconds() - c0) / polls * 100;
  if (backend) f.serverShare = (ProcessCpuSeconds(backend) - s0) / polls * 100;
  return f;
}

// Collects each run's time per iteration (and round trips) to print the
// ratios and the backends side by side.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      auto rt = r.counters.find("round_trips");
      if (rt != r.counters.end()) trips_[r.benchmark_name()] = rt->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Ratios() const {
    const char* pairs[][2] = {
        {"BM_EmptyPoll_Dao", "BM_EmptyPoll_Raw"},
        {"BM_EmptyPoll_Dao_OutsideWriter", "BM_EmptyPoll_Raw_OutsideWriter"},
        {"BM_ClaimComplete_Dao", "BM_ClaimComplete_Raw"},
        {"BM_ClaimComplete_Dao_OutsideWriter", "BM_ClaimComplete_Raw_OutsideWriter"},
        {"BM_BlockRead1000_Dao", "BM_BlockRead1000_Raw"},
    };
    std::printf("\nlayer / raw SQLite (same work, same run):\n");
    for (auto& p : pairs) {
      auto a = times_.find(p[0]), b = times_.find(p[1]);
      if (a == times_.end() || b == times_.end() || b->second <= 0) continue;
      std::printf("  %-36s %8.2fx\n", p[0], a->second / b->second);
    }
  }
  // The time of a run in microseconds, or -1.
  double Micros(const std::string& name) const {
    auto t = times_.find(name);
    return t == times_.end() ? -1 : t->second / 1000.0;
  }
  double Trips(const std::string& name) const {
    auto t = trips_.find(name);
    return t == trips_.end() ? -1 : t->second;
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> trips_;
};

const char* Tag(Where w) { return w == Where::kSqlite ? "Dao" : w == Where::kPgSocket ? "PgSocket" : "PgTcp"; }

std::string Cell(double v, const char* unit, int decimals = 1) {
  if (v < 0) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f %s", decimals, v, unit);
  return buf;
}

std::string TripsCell(double v) {
  if (v < 0) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, " [%.1f rt]", v);
  return buf;
}

// The site databases go with the program, also when a failed statement
// ends it early (std::exit runs this; the outside writer ends with _exit).
void RemoveSites() {
  std::error_code ec;
  if (!g_dir.empty() && getpid() == g_mainPid) std::filesystem::remove_all(g_dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/daobench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  g_mainPid = getpid();
  std::atexit(RemoveSites);
  benchmark::Initialize(&argc, argv);
  bool live = true, postgres = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-live") == 0) live = false;
    else if (std::strcmp(argv[i], "--no-postgres") == 0) postgres = false;
    else if (std::strcmp(argv[i], "--pg-no-fsync") == 0) g_pgDurable = false;
    else {
      std::fprintf(stderr, "dao_bench: unknown argument %s (besides Google Benchmark's: --no-live, --no-postgres, --pg-no-fsync)\n",
                   argv[i]);
      return 2;
    }
  }
  if (postgres) StartCluster();
  std::vector<Where> places{Where::kSqlite};
  if (!g_pgSuper.empty()) {
    places.push_back(Where::kPgSocket);
    places.push_back(Where::kPgTcp);
    for (Where w : {Where::kPgSocket, Where::kPgTcp}) {
      const std::string tag = Tag(w);
      benchmark::RegisterBenchmark(("BM_EmptyPoll_" + tag).c_str(), PollAt, w);
      benchmark::RegisterBenchmark(("BM_ClaimComplete_" + tag).c_str(), ClaimAt, w);
      benchmark::RegisterBenchmark(("BM_BlockRead1000_" + tag).c_str(), BlockReadAt, w);
    }
  } else if (postgres) {
    std::printf("dao_bench: no PostgreSQL cluster, the SQLite figures only: %s\n", g_pgWhy.c_str());
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratios();

  std::map<Where, LiveFigure> lives;
  std::map<Where, IdleFigure> idles;
  if (live) {
    for (Where w : places) {
      lives[w] = Live(w, 3000);
      idles[w] = Idle(w, 500);
    }
  }
  std::printf("\nthe backends side by side (time per operation [round trips to the server]; PostgreSQL with fsync %s):\n",
              g_pgDurable ? "on" : "off");
  std::printf("  %-30s", "");
  for (Where w : places) std::printf(" %-22s", WhereName(w));
  std::printf(" %s\n", "goal on PostgreSQL");
  struct RowSpec {
    const char* label;
    const char* bench;
    const char* goal;
  };
  const RowSpec rows[] = {
      {"empty request poll", "BM_EmptyPoll_", "<= 1 ms"},
      {"claim and complete one row", "BM_ClaimComplete_", ""},
      {"block read of 1,000 rows", "BM_BlockRead1000_", "<= 10 ms"},
  };
  for (const RowSpec& r : rows) {
    std::printf("  %-30s", r.label);
    for (Where w : places) {
      const std::string name = r.bench + std::string(Tag(w));
      std::printf(" %-22s", (Cell(reporter.Micros(name), "us") + TripsCell(w == Where::kSqlite ? -1 : reporter.Trips(name))).c_str());
    }
    std::printf(" %s\n", r.goal);
  }
  if (live) {
    std::printf("  %-30s", "live requests a second");
    for (Where w : places)
      std::printf(" %-22s", (Cell(lives[w].perSecond, "/s", 0) +
                             TripsCell(w == Where::kSqlite ? -1 : lives[w].tripsPerRequest)).c_str());
    std::printf(" >= 1000/s\n");
    std::printf("  %-30s", "  (the four writers' rate)");
    for (Where w : places) std::printf(" %-22s", Cell(lives[w].writerPerSecond, "/s", 0).c_str());
    std::printf("\n");
    std::printf("  %-30s", "  (commits a second, serial)");
    for (Where w : places) std::printf(" %-22s", Cell(lives[w].commitsPerSecond, "/s", 0).c_str());
    std::printf(" a live request commits twice\n");
    std::printf("  %-30s", "idle 1 s poll, share of a core");
    for (Where w : places) {
      const IdleFigure& f = idles[w];
      char buf[64];
      if (w == Where::kSqlite) std::snprintf(buf, sizeof buf, "%.4f %%", f.clientShare);
      else std::snprintf(buf, sizeof buf, "%.4f %% (+%.4f srv)", f.clientShare, f.serverShare);
      std::printf(" %-22s", buf);
    }
    std::printf(" <= 0.5 %%\n");
  }
  std::printf("  floor: one round trip per statement an operation needs (a poll 1, a block read 1, a claim 1,\n"
              "  a completion 1); a live request takes a claim, a completion and its share of the polls.\n");
  benchmark::Shutdown();
  StopCluster();
  return 0;
}
