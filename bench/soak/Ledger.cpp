/*
 * Keeps a per-row account of the request rows a soak run writes, built from an audit table that
 * database triggers fill. Open must run first: it stores the target and opens the reader_ and
 * control_ connections. InstallAudit should run before rows are written so every change is
 * recorded. Rows come from a writer thread (StartWriter, WriterLoop) on its own connection, or
 * from InsertNow on control_. Both queue them in incoming_ under mu_, which is, with stats_, the
 * only state shared with the writer. Refresh moves them into written_ and tracks_, then folds new
 * audit rows into each Track. Tally, OpenRequests, InProcessNow, ClaimsByTarget and CrossCheck
 * report from those two.
 */
#include "Ledger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;
using drovana::site::SiteConnection;
using drovana::site::SiteError;
using drovana::site::SqlRow;
// Tally shows at most this many examples of each kind.
constexpr size_t kExamples = 4;

// States 4, 5 and 6 end a request; Tally counts them as succeeded, failed and cancelled.
bool IsFinal(int state) { return state == 4 || state == 5 || state == 6; }

// A missing column reads as 0 rather than throwing.
int Int(const SqlRow& r, size_t col) { return col < r.size() ? static_cast<int>(r[col].Int()) : 0; }

// Only SiteError is turned into a null result with a message; any other exception passes to the
// caller.
std::unique_ptr<SiteConnection> Connect(const Ledger::Target& t, std::string* error) {
  try {
    return t.postgres ? drovana::site::OpenPostgres(t.where) : drovana::site::OpenSqlite(t.where, false);
  } catch (const SiteError& e) {
    *error = std::string("cannot open the database: ") + e.what();
    return nullptr;
  }
}

// The audit of every change of a request row (see Ledger.h), per backend.
constexpr char kAuditSqlite[] =
    "CREATE TABLE soakTransition (Seq INTEGER PRIMARY KEY, RID INTEGER NOT NULL, "
    "  OldState INTEGER, NewState INTEGER, Deleted INTEGER NOT NULL DEFAULT 0, Diag TEXT);"
    "CREATE TRIGGER soakTrackUpdate AFTER UPDATE OF RequestState, RequestDiagnostic ON tblTKZRequest "
    "BEGIN INSERT INTO soakTransition (RID, OldState, NewState, Diag) "
    "  VALUES (NEW.RID, OLD.RequestState, NEW.RequestState, NEW.RequestDiagnostic); END;"
    "CREATE TRIGGER soakTrackDelete AFTER DELETE ON tblTKZRequest "
    "BEGIN INSERT INTO soakTransition (RID, OldState, NewState, Deleted, Diag) "
    "  VALUES (OLD.RID, OLD.RequestState, OLD.RequestState, 1, 'row deleted'); END;";
// One function serves both triggers and branches on TG_OP. A deletion records the old state as
// both old and new, with Deleted 1. An update of the diagnostic alone still records a row, with
// equal old and new state.
constexpr char kAuditPostgres[] =
    "CREATE TABLE soakTransition (Seq bigserial PRIMARY KEY, RID bigint NOT NULL, "
    "  OldState integer, NewState integer, Deleted integer NOT NULL DEFAULT 0, Diag text);"
    "CREATE FUNCTION soakTrack() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path = public AS $f$ "
    "BEGIN "
    "  IF TG_OP = 'DELETE' THEN "
    "    INSERT INTO soakTransition (RID, OldState, NewState, Deleted, Diag) "
    "      VALUES (OLD.RID, OLD.RequestState, OLD.RequestState, 1, 'row deleted'); "
    "    RETURN OLD; "
    "  END IF; "
    "  INSERT INTO soakTransition (RID, OldState, NewState, Diag) "
    "    VALUES (NEW.RID, OLD.RequestState, NEW.RequestState, NEW.RequestDiagnostic); "
    "  RETURN NEW; "
    "END $f$;"
    "CREATE TRIGGER soakTrackUpdate AFTER UPDATE OF RequestState, RequestDiagnostic ON tblTKZRequest "
    "  FOR EACH ROW EXECUTE FUNCTION soakTrack();"
    "CREATE TRIGGER soakTrackDelete AFTER DELETE ON tblTKZRequest FOR EACH ROW EXECUTE FUNCTION soakTrack();";

}  // namespace

// Connects only while no connection is held; otherwise returns the one already open.
SiteConnection* Ledger::Conn::Get(std::string* error) {
  if (!db_) db_ = Connect(*target_, error);
  return db_.get();
}

// Writes the row in state 0 and its parameters in one write transaction. The new RID comes from
// RETURNING and is 0 if no row comes back.
bool InsertRequest(SiteConnection& db, const RequestSpec& spec, int64_t* rid, std::string* error) {
  try {
    drovana::site::InWriteTransaction(db, [&] {
      db.Run("INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType, RequestSubType, ZoneID) "
             "VALUES ('SOAK', 0, ?1, ?2, ?3) RETURNING RID",
             {std::to_string(spec.type), std::to_string(spec.subtype), std::to_string(spec.zone)},
             [&](const SqlRow& r) { *rid = r.empty() ? 0 : r[0].Int(); });
      for (const auto& [number, value] : spec.params)
        db.Run("INSERT INTO tblTKZRequestParam (RID, ParamNumber, ParamValue) VALUES (?1, ?2, ?3)",
               {std::to_string(*rid), std::to_string(number), value});
    });
    return true;
  } catch (const SiteError& e) {
    *error = e.what();
    return false;
  }
}

// The writer is stopped before the lock is released, since both use the database.
Ledger::~Ledger() {
  StopWriter();
  if (locked_) EndLock();
}

// Short-circuits: if the reader cannot open, control_ is not tried.
bool Ledger::Open(const Target& target, std::string* error) {
  target_ = target;
  return reader_.Get(error) != nullptr && control_.Get(error) != nullptr;
}

// Runs `work` on the connection; a connection that fails (a restarted
// server ended it) is opened again and the work tried once more.  Only for
// work that may run twice: reads, and statements without lasting effect.
bool Ledger::Retried(Conn& conn, const std::function<void(SiteConnection&)>& work, std::string* error) {
  // Two attempts at most; a Get that fails uses one up, and error keeps the last message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SiteConnection* db = conn.Get(error);
    if (db == nullptr) continue;
    try {
      work(*db);
      return true;
    } catch (const std::exception& e) {
      *error = e.what();
      // Dropped so the next attempt opens a fresh connection.
      conn.Drop();
    }
  }
  return false;
}

bool Ledger::Exec(const std::string& sql, std::string* error) {
  // Runs on control_, the same connection that BeginLock holds its transaction on.
  return Retried(control_, [&](SiteConnection& db) { db.Script(sql); }, error);
}

bool Ledger::InstallAudit(std::string* error) {
  return Exec(target_.postgres ? kAuditPostgres : kAuditSqlite, error);
}

// writerBusy_ is set before the thread starts, so a caller polling it right after sees the writer
// busy.
void Ledger::StartWriter(const WriterPlan& plan) {
  StopWriter();
  stopWriter_ = false;
  writerBusy_ = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stats_ = WriterStats{};
  }
  writer_ = std::thread([this, plan] { WriterLoop(plan); });
}

// The loop checks stopWriter_ on each pass, so the join waits at most one sleep (50 or 100 ms) or
// one insert.
void Ledger::StopWriter() {
  stopWriter_ = true;
  if (writer_.joinable()) writer_.join();
  writerBusy_ = false;
}

WriterStats Ledger::writerStats() {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

void Ledger::WriterLoop(WriterPlan plan) {
  std::string error;
  Conn conn(&target_);
  SiteConnection* db = conn.Get(&error);
  RequestMaker maker(plan.seed);
  const auto start = Clock::now();
  // For example, 2.5 seconds gives a deadline 2500 ms after start.
  const auto deadline = start + std::chrono::milliseconds(static_cast<int64_t>(plan.seconds * 1000));
  // The rate is floored at 0.1 per second, so rows are never more than 10 s apart. 200 per second
  // gives 5000 µs.
  const auto interval = std::chrono::microseconds(
      static_cast<int64_t>(1e6 / std::max(0.1, plan.perSecond)));
  auto next = start;
  int rows = 0;
  // Stops on request, after maxRows rows, or at the deadline, whichever comes first.
  while (!stopWriter_ && rows < plan.maxRows && Clock::now() < deadline) {
    if (db == nullptr) db = conn.Get(&error);
    if (!plan.fullSpeed) {
      if (Clock::now() < next) {
        // Sleeps in slices of at most 50 ms so a stop request is seen promptly.
        std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
        continue;
      }
      // Advancing from the schedule, not from now, keeps the average rate. Rows that fell behind
      // are written back to back until next catches up.
      next += interval;
    }
    const RequestSpec spec = maker.Next(plan.view, plan.noReloads);
    int64_t rid = 0;
    if (db != nullptr && InsertRequest(*db, spec, &rid, &error)) {
      ++rows;
      std::lock_guard<std::mutex> lock(mu_);
      // Without keepExpect the expectation is stored as 0, which Tally does not check.
      incoming_.push_back({rid, plan.phase, spec.target.key, plan.keepExpect ? spec.expect : 0, spec.label});
      stats_.rows = rows;
      stats_.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } else {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Refusals are counted by their message text; with no connection this is the connect
        // error.
        ++stats_.refused[error];
      }
      // The database refuses writes (full, read-only, locked, restarting):
      // try again soon, on a new connection.
      conn.Drop();
      db = nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Restarting the schedule here stops the pause from being made up by a burst of rows.
      next = Clock::now();
    }
  }
  // Also reached at the deadline or at maxRows, not only on StopWriter.
  writerBusy_ = false;
}

bool Ledger::InsertNow(const RequestSpec& spec, int phase, std::string* error) {
  int64_t rid = 0;
  // control_ holds the lock's open transaction, so an insert on it would join that transaction.
  if (locked_) {
    *error = "the outside lock is held";
    return false;
  }
  SiteConnection* db = control_.Get(error);
  if (db == nullptr) return false;
  if (!InsertRequest(*db, spec, &rid, error)) {
    control_.Drop();
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  incoming_.push_back({rid, phase, spec.target.key, spec.expect, spec.label});
  return true;
}

// Calling it again while locked does nothing. The write transaction stays open until EndLock.
bool Ledger::BeginLock(std::string* error) {
  if (locked_) return true;
  SiteConnection* db = control_.Get(error);
  if (db == nullptr) return false;
  try {
    db->BeginWrite();
    // PostgreSQL takes a write lock only on what is written: the whole
    // request table, against every change but reads, as another program's
    // maintenance would.
    if (target_.postgres) db->Script("LOCK TABLE tblTKZRequest IN EXCLUSIVE MODE");
  } catch (const SiteError& e) {
    *error = e.what();
    control_.Drop();
    return false;
  }
  locked_ = true;
  return true;
}

void Ledger::EndLock() {
  if (!locked_) return;
  // Cleared first, so a failed commit still leaves the ledger unlocked.
  locked_ = false;
  std::string error;
  SiteConnection* db = control_.Get(&error);
  if (db == nullptr) return;
  try {
    db->Commit();
  } catch (const SiteError&) {
    db->Rollback();
    control_.Drop();
  }
}

// Example: a row going 0→3 then 3→4 has one claim, one end and history ">3>4". A further 4→4 with
// new text raises ends to 2 and adds ">4(new text)", so Tally counts it as duplicated. A final
// state followed by a non-final one marks it reopened.
void Ledger::Apply(Track& t, int oldState, int newState, bool deleted, const std::string& diag) {
  if (deleted) {
    t.gone = true;
    t.history += ">deleted";
    return;
  }
  // Every change of the row passes here, so the old state is the one kept.
  if (oldState != t.state) ++oldMismatch_;
  const bool wasFinal = IsFinal(t.state);
  if (newState == 3 && t.state != 3) {
    ++t.claims;
    ++claimsSeen_;
  }
  if (IsFinal(newState) && (!wasFinal || newState != t.state || diag != t.diag)) ++t.ends;
  if (wasFinal && !IsFinal(newState)) t.reopened = true;
  if (newState != t.state) t.history += ">" + std::to_string(newState);
  else if (wasFinal && diag != t.diag) t.history += ">" + std::to_string(newState) + "(new text)";
  t.state = newState;
  t.diag = diag;
}

bool Ledger::Refresh(std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Written& w : incoming_) {
      // try_emplace keeps a track that audit rows already created for this RID.
      tracks_.try_emplace(w.rid);
      written_.push_back(std::move(w));
    }
    incoming_.clear();
  }
  // A read that fails part-way is tried again from the same place: the rows
  // it applied are behind lastSeq_.
  if (!Retried(reader_, [&](SiteConnection& db) {
        db.Run("SELECT Seq, RID, OldState, NewState, Deleted, Diag FROM soakTransition WHERE Seq > ?1 ORDER BY Seq",
               {std::to_string(lastSeq_)}, [&](const SqlRow& r) {
                 // Short rows are skipped without moving lastSeq_.
                 if (r.size() < 6) return;
                 // Advanced row by row, so a read that fails part-way resumes after the last
                 // applied row.
                 lastSeq_ = r[0].Int();
                 Track& t = tracks_[r[1].Int()];
                 Apply(t, Int(r, 2), Int(r, 3), Int(r, 4) != 0, r[5].text);
               });
      }, error)) {
    *error = "cannot read the transitions: " + *error;
    return false;
  }
  return true;
}

// A deleted row counts only as gone. A duplicated row is counted as well under its final or
// unfinished state. endedOnce counts only final rows that are not duplicated. A RID with no track
// is judged on a default Track.
PhaseTally Ledger::Tally(int phase, bool checkExpect) const {
  PhaseTally out;
  std::map<std::string, size_t> shown;
  auto example = [&](const std::string& kind, const Written& w, const Track& t) {
    // Kinds include the state number, so "left in state 0" and "left in state 1" each get their
    // own four.
    if (shown[kind]++ >= kExamples) return;
    std::string diag = t.diag.substr(0, 70);
    out.examples.push_back(kind + ": RID " + std::to_string(w.rid) + " (" + w.label + "), states " + t.history +
                           (diag.empty() ? "" : ", \"" + diag + "\""));
  };
  for (const Written& w : written_) {
    if (w.phase != phase) continue;
    ++out.written;
    auto it = tracks_.find(w.rid);
    const Track none;
    const Track& t = it != tracks_.end() ? it->second : none;
    const bool duplicated = t.claims > 1 || t.ends > 1 || t.reopened;
    if (t.gone) {
      ++out.gone;
      example("deleted", w, t);
      continue;
    }
    if (duplicated) {
      ++out.duplicated;
      example("duplicated", w, t);
    }
    if (!IsFinal(t.state)) {
      ++out.unfinished;
      if (t.state == 3) {
        ++out.inProcess;
        example("left in state 3", w, t);
      } else {
        ++out.pending;
        example("left in state " + std::to_string(t.state), w, t);
      }
      continue;
    }
    if (!duplicated) ++out.endedOnce;
    if (t.state == 4) ++out.succeeded;
    if (t.state == 5) ++out.failed;
    if (t.state == 6) ++out.cancelled;
    // An expectation of 0 means none was kept.
    if (checkExpect && w.expect != 0 && t.state != w.expect) {
      ++out.wrong;
      example("ended in " + std::to_string(t.state) + ", not " + std::to_string(w.expect), w, t);
    }
  }
  return out;
}

int Ledger::OpenRequests(int phase) const {
  int open = 0;
  for (const Written& w : written_) {
    // A negative phase counts every phase. A RID with no track yet counts as open.
    if (phase >= 0 && w.phase != phase) continue;
    auto it = tracks_.find(w.rid);
    if (it == tracks_.end() || (!IsFinal(it->second.state) && !it->second.gone)) ++open;
  }
  return open;
}

// Looks across all phases, unlike Tally.
std::vector<int64_t> Ledger::InProcessNow() const {
  std::vector<int64_t> rids;
  for (const Written& w : written_) {
    auto it = tracks_.find(w.rid);
    if (it != tracks_.end() && it->second.state == 3 && !it->second.gone) rids.push_back(w.rid);
  }
  return rids;
}

std::map<std::string, uint64_t> Ledger::ClaimsByTarget() const {
  std::map<std::string, uint64_t> claims;
  for (const Written& w : written_) {
    // A target with rows but no claims still appears, with 0.
    if (w.target.empty()) continue;
    auto it = tracks_.find(w.rid);
    claims[w.target] += it != tracks_.end() ? static_cast<uint64_t>(it->second.claims) : 0;
  }
  return claims;
}

bool Ledger::CrossCheck(int phase, std::string* error) {
  std::map<int64_t, int> table;
  if (!Retried(reader_, [&](SiteConnection& db) {
        // Cleared inside the work so a retried read starts from an empty map.
        table.clear();
        db.Run("SELECT RID, RequestState FROM tblTKZRequest WHERE RequestPC = 'SOAK'", {},
               [&](const SqlRow& r) { table[r.at(0).Int()] = Int(r, 1); });
      }, error)) {
    *error = "cannot read the request rows: " + *error;
    return false;
  }
  int disagree = 0;
  std::string first;
  // oldMismatch_ is counted over the whole run, not this phase. Its message stays as the first
  // because disagree is then already nonzero.
  if (oldMismatch_ > 0) {
    disagree = oldMismatch_;
    first = "a transition's old state was not the state before it";
  }
  for (const Written& w : written_) {
    if (w.phase != phase) continue;
    auto t = tracks_.find(w.rid);
    auto row = table.find(w.rid);
    const bool gone = t != tracks_.end() && t->second.gone;
    const int tracked = t != tracks_.end() ? t->second.state : 0;
    // A row missing from the table agrees only if its track saw the deletion. A present row must
    // not be marked gone, and its state must equal the tracked one, which is 0 when there is no
    // track.
    const bool agrees = row == table.end() ? gone : (!gone && row->second == tracked);
    if (!agrees && disagree++ == 0)
      first = "RID " + std::to_string(w.rid) + ": the row says " +
              (row == table.end() ? std::string("nothing (gone)") : std::to_string(row->second)) +
              ", the transitions " + std::to_string(tracked);
  }
  if (disagree == 0) return true;
  *error = std::to_string(disagree) + " request row(s) differ from their transitions (" + first + ")";
  return false;
}

bool Ledger::ReadStatus(std::map<int, int>* nodes, std::map<int, int>* rackZones, std::string* error) {
  nodes->clear();
  rackZones->clear();
  // Each query is retried on its own. If the second fails, nodes keeps what the first read.
  for (auto [sql, out] : {std::pair{"SELECT NodeID, ConnectStatus FROM tblNodeStatus", nodes},
                          std::pair{"SELECT ZoneID, ConnectStatus FROM tblRackStatus", rackZones}}) {
    if (!Retried(reader_, [&](SiteConnection& db) {
          // Cleared here so a retried read leaves no rows from the failed attempt.
          out->clear();
          db.Run(sql, {}, [&](const SqlRow& r) { (*out)[Int(r, 0)] = Int(r, 1); });
        }, error)) {
      *error = "cannot read the status rows: " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace soak
