// The phases of the soak run.
#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>

#include "Soak.h"

namespace soak {
namespace {

constexpr double kLongSilenceSeconds = 35;  // past the server's 30 s silence time-out
constexpr int kKillLatencyMs = 300;         // racks answer slowly: requests are in flight at the kill
// Background gives every phase writer this length, so such a writer ends only at StopWriter, long
// before a day passes.
constexpr double kEndless = 24 * 3600;      // a writer that runs until it is stopped

// Formats v with the given number of decimals; snprintf rounds, so Num(2.46) gives "2.5" and
// Num(49.6, 0) gives "50".
std::string Num(double v, int decimals = 1) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Sums every refusal count and lists each as a count and its quoted text; with no refusals it
// returns empty, so WriterNote can append it unconditionally.
std::string Refusals(const WriterStats& s) {
  int total = 0;
  std::string kinds;
  for (const auto& [why, n] : s.refused) {
    total += n;
    // The length is checked before each append, so the list stops once it passes 200 characters,
    // though the last entry may carry it past; the total still counts every kind. For example,
    // {"locked": 3} gives 3 "locked".
    if (kinds.size() < 200) kinds += (kinds.empty() ? "" : "; ") + std::to_string(n) + " \"" + why + "\"";
  }
  if (total == 0) return "";
  return ", " + std::to_string(total) + " of its inserts refused by the database and tried again (" + kinds + ")";
}

// The rate is rows over seconds rounded to a whole number: 5000 rows in 10.0 s gives "500 a
// second". Zero seconds gives 0 rather than a division by zero.
std::string WriterNote(const WriterStats& s) {
  return "the writer wrote " + std::to_string(s.rows) + " requests in " + Num(s.seconds) + " s (" +
         Num(s.seconds > 0 ? s.rows / s.seconds : 0, 0) + " a second)" + Refusals(s);
}

}  // namespace

// The plan for the steady writer beside a phase's disturbances: o_.rate a second rather than full
// speed, the default row limit, and kEndless seconds, so only StopWriter ends it. seedOffset keeps
// each phase's random requests apart under the same base seed.
WriterPlan Soak::Background(const Phase& p, uint32_t seedOffset) const {
  WriterPlan plan;
  plan.phase = p.index;
  plan.perSecond = o_.rate;
  plan.seconds = kEndless;
  plan.view = View();
  plan.seed = o_.seed + seedOffset;
  return plan;
}

// Phase a: the writer runs at full speed while the main thread takes the outside write lock
// periodically. It takes the lock once more when the server is quiet. The writer is stopped before
// the idle wait, so that last lock meets no outside inserts.
bool Soak::PhaseWriter() {
  Phase p = Begin('a', "an outside writer at full speed for " + Num(o_.writerSeconds, 0) + " s (at most " +
                           std::to_string(o_.writerRows) + " requests), with a write lock of " +
                           Num(o_.lockHoldSeconds) + " s every " + Num(o_.lockEverySeconds, 0) +
                           " s, and one more once the server is idle");
  current_ = &p;
  WriterPlan plan;
  plan.phase = p.index;
  plan.fullSpeed = true;
  plan.maxRows = o_.writerRows;
  plan.seconds = o_.writerSeconds;
  plan.view = View();
  plan.seed = o_.seed;
  ledger_->StartWriter(plan);

  // error is shared by every call below and holds only the latest failure; changes collects the
  // rack changes made under a lock for the phase's note.
  std::string error, changes;
  int locks = 0;
  // Holds the outside lock for `hold` seconds; a rack changes right after
  // it is taken, so that its status row is written (or not) under the lock.
  auto lockedChange = [&](int rack, bool silent, double hold) {
    if (!ledger_->BeginLock(&error)) {
      p.notes.push_back("the outside lock could not be taken: " + error);
      return;
    }
    ++locks;
    // The hold is measured from the moment the lock is taken, so the time the rack change takes
    // counts towards it.
    const double until = Now() + hold;
    if (rack != 0) {
      if (!plant_->RackSilent(rack, silent, &error)) HarnessError(error);
      changes += (changes.empty() ? "" : ", ") + std::string("rack ") + std::to_string(rack) +
                 (silent ? " fell silent" : " answered again");
    }
    Wait(until - Now());
    ledger_->EndLock();
  };
  // Under load: the server's own writes wait on the lock one after another,
  // so its status write may come only after the lock.
  const std::pair<int, bool> underLoad[] = {{rackA_, true}, {rackA_, false}};
  const double t0 = Now();
  // The first lock comes 2 s after the start, then one every o_.lockEverySeconds: with 10 s and a
  // period of 3 s, locks fall at about 2, 5 and 8 s. Waits of at most 50 ms let Stopping() be seen
  // soon.
  for (double next = t0 + 2; Now() - t0 < o_.writerSeconds && !Stopping();) {
    if (Now() < next) {
      Wait(std::min(0.05, next - Now()));
      continue;
    }
    next += o_.lockEverySeconds;
    // Only the first two locks carry a rack change: rackA_ falls silent under the first and
    // answers again under the second. Later locks pass rack 0 and change nothing.
    const bool change = locks < 2;
    lockedChange(change ? underLoad[locks].first : 0, change && underLoad[locks].second, o_.lockHoldSeconds);
  }
  ledger_->StopWriter();
  p.notes.push_back(WriterNote(ledger_->writerStats()));
  // Idle (every request ended, or nothing changed for a while): nothing
  // else waits for the database, and the status write meets the lock.
  constexpr double kIdleSeconds = 10;
  uint64_t last = ledger_->transitions();
  double lastChange = Now();
  // Bounded by ten times the settle time, the wait ends when every request of this phase is final
  // or no new transition has appeared for kIdleSeconds. A failing Refresh keeps it waiting.
  WaitFor(o_.settleSeconds * 10, [&] {
    if (!ledger_->Refresh(&error)) return false;
    if (ledger_->transitions() != last) {
      last = ledger_->transitions();
      lastChange = Now();
    }
    return ledger_->OpenRequests(p.index) == 0 || Now() - lastChange > kIdleSeconds;
  });
  // The last lock silences rackB_ and is held for at least 6 s; rackB_ stays silent when this
  // phase ends.
  lockedChange(rackB_, true, std::max(o_.lockHoldSeconds, 6.0));
  p.notes.push_back("the outside lock was held " + std::to_string(locks) + " times" +
                    (changes.empty() ? "" : "; under it " + changes));
  Settle(p);
  const bool pass = End(p);
  current_ = nullptr;
  return pass;
}

// Phase b: kill -9 the server o_.kills times while the background writer runs. Each kill comes a
// random 0.2-1.5 s after the running server claimed a request, and the raised rack latency keeps
// requests in state 3 at the kill.
bool Soak::PhaseKills() {
  Phase p = Begin('b', std::to_string(o_.kills) + " kill -9 and restarts of the server mid-traffic (" +
                           Num(o_.rate, 0) + " requests a second, the racks answering after " +
                           std::to_string(kKillLatencyMs) + " ms)");
  current_ = &p;
  std::string error;
  // The latency stays raised through the loop and is set back to 0 before the settle.
  if (!plant_->Latency(kKillLatencyMs, &error)) HarnessError(error);
  ledger_->StartWriter(Background(p, 2));
  std::mt19937 rng(o_.seed + 3);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  int kills = 0;
  std::set<int64_t> inFlight;  // requests in state 3 at one of the kills
  for (int k = 1; k <= o_.kills && !Stopping(); ++k) {
    // Traffic has reached this run of the server: it claimed a request.
    const uint64_t claims = ledger_->claimsSeen();
    // Waits up to 10 s for a new claim; if none comes, the kill still goes ahead.
    WaitFor(10, [&] { return ledger_->Refresh(&error) && ledger_->claimsSeen() > claims; });
    Wait(uniform(0.2, 1.5));
    ledger_->Refresh(&error);
    // A set, so a request still in state 3 across several kills counts once in the note.
    for (int64_t rid : ledger_->InProcessNow()) inFlight.insert(rid);
    serverExpectedDown_ = true;
    server_->Kill9();
    ++kills;
    // The restart follows the kill after 0 to 0.5 s; a failed start ends the loop and is reported
    // as a server fault.
    Wait(uniform(0.0, 0.5));
    if (!StartServer(&p)) {
      p.serverFaults.push_back("TKZ_App could not be started again after kill " + std::to_string(k));
      break;
    }
  }
  ledger_->StopWriter();
  if (!plant_->Latency(0, &error)) HarnessError(error);
  p.notes.push_back(WriterNote(ledger_->writerStats()));
  p.notes.push_back("killed the server " + std::to_string(kills) + " times; " + std::to_string(inFlight.size()) +
                    " requests were in state 3 at a kill");
  Settle(p);
  const bool pass = End(p);
  current_ = nullptr;
  return pass;
}

// Phase c: each cycle either silences every node for kLongSilenceSeconds or, node by node, rolls
// whether to restart it, silence it briefly, or leave it alone.
bool Soak::PhaseNodes() {
  Phase p = Begin('c', std::to_string(o_.cycles) + " restart and silence cycles of every simulated node (" +
                           std::to_string(o_.longSilences) + " of them a silence of " +
                           Num(kLongSilenceSeconds, 0) + " s, past the silence time-out)");
  current_ = &p;
  ledger_->StartWriter(Background(p, 4));
  std::mt19937 rng(o_.seed + 5);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  std::string error;
  int restarts = 0, silences = 0, longs = 0;
  auto ok = [&](bool done) {
    if (!done) HarnessError(error);
    return done;
  };
  for (int cycle = 1; cycle <= o_.cycles && !Stopping(); ++cycle) {
    bool isLong = false;
    // Integer division spreads the long cycles evenly: with 10 cycles and 2 long silences, j=1
    // gives 10/3 = 3 and j=2 gives 20/3 = 6, so cycles 3 and 6 are long. With 0 long silences, no
    // cycle is long.
    for (int j = 1; j <= o_.longSilences; ++j) isLong = isLong || cycle == j * o_.cycles / (o_.longSilences + 1);
    if (isLong) {
      for (int n = 1; n <= layout_.nodes; ++n) ok(plant_->Silence(n, true, &error));
      Wait(kLongSilenceSeconds);
      for (int n = 1; n <= layout_.nodes; ++n) ok(plant_->Silence(n, false, &error));
      ++longs;
      Wait(uniform(2.0, 4.0));
      continue;
    }
    // Indexed by node number from 1; 0 means the node has no pending return to speech.
    std::vector<double> speakAt(static_cast<size_t>(layout_.nodes) + 1, 0);
    for (int n = 1; n <= layout_.nodes; ++n) {
      const double roll = uniform(0, 1);
      // A roll below 0.4 restarts the node, 0.4 to 0.9 silences it for 0.3-3 s, and the last tenth
      // leaves it untouched.
      if (roll < 0.4) {
        ++restarts;
        ok(plant_->Restart(n, &error));
      } else if (roll < 0.9) {
        ++silences;
        ok(plant_->Silence(n, true, &error));
        speakAt[static_cast<size_t>(n)] = Now() + uniform(0.3, 3.0);
      }
    }
    // Polls every 20 ms, letting each silenced node speak again once its time has come, until none
    // is waiting; Stopping() ends the wait early.
    for (bool waiting = true; waiting && !Stopping();) {
      waiting = false;
      for (int n = 1; n <= layout_.nodes; ++n) {
        double& at = speakAt[static_cast<size_t>(n)];
        if (at == 0) continue;
        if (Now() >= at) {
          ok(plant_->Silence(n, false, &error));
          at = 0;
        } else {
          waiting = true;
        }
      }
      Wait(0.02);
    }
    Wait(uniform(0.5, 1.5));
  }
  ledger_->StopWriter();
  p.notes.push_back(WriterNote(ledger_->writerStats()));
  p.notes.push_back(std::to_string(restarts) + " node restarts, " + std::to_string(silences) +
                    " short silences (0.3-3 s), " + std::to_string(longs) + " silences of every node for " +
                    Num(kLongSilenceSeconds, 0) + " s");
  Settle(p);
  const bool pass = End(p);
  current_ = nullptr;
  return pass;
}

// Phase d runs only on SQLite with a disk that can be filled. The disk is filled for
// o_.diskSeconds. Then, where possible, the database file and its WAL are made immutable for as
// long, with rack changes during each stage.
bool Soak::PhaseDisk() {
  const std::string title = "a full disk for " + Num(o_.diskSeconds, 0) + " s, then a read-only database for " +
                            Num(o_.diskSeconds, 0) + " s";
  if (postgres()) {
    Skip('d', title, "the site's database is on the PostgreSQL server, not on the site's disk");
    return true;
  }
  if (!disk_.canFill()) {
    Skip('d', title, diskNote_);
    return true;
  }
  Phase p = Begin('d', title);
  current_ = &p;
  ledger_->StartWriter(Background(p, 6));
  std::string error;
  auto rack = [&](int r, bool silent) {
    if (r != 0 && !plant_->RackSilent(r, silent, &error)) HarnessError(error);
  };
  Wait(2);

  // The disk fills; meanwhile one rack comes back and another falls silent.
  const long long filled = disk_.Fill(&error);
  // Fill reports failure through error and returns the bytes written; a nonempty error becomes a
  // harness error, but the phase goes on.
  if (!error.empty()) HarnessError("filling the disk: " + error);
  std::string changes;
  // rackB_ is still silent if phase a's last locked change silenced it; it is brought back here,
  // so that one rack returns while the disk is full.
  if (plant_->rackSilent(rackB_)) {
    rack(rackB_, false);
    changes = "rack " + std::to_string(rackB_) + " answering again and ";
  }
  rack(rackC_, true);
  changes += "rack " + std::to_string(rackC_) + " silent";
  p.notes.push_back("filled the disk with " + Megabytes(filled) + ", " + std::to_string(disk_.FreeBytes()) +
                    " bytes left; " + changes + " while it was full");
  Wait(o_.diskSeconds);
  disk_.Unfill();
  // The 3 s pause after Unfill separates the full disk from the read-only database.
  Wait(3);

  // The database's files refuse every write (EPERM).
  if (disk_.canFreeze()) {
    // The SQLite file and its -wal file both get the flag, so writes to either are refused; the
    // same list goes to Freeze with false to clear it.
    const std::string db = disk_.siteDir() + "/drovana.mdb";
    if (!disk_.Freeze({db, db + "-wal"}, true, guard_, &error)) HarnessError(error);
    rack(rackC_, false);
    rack(rackA_, true);
    p.notes.push_back("made drovana.mdb and its WAL immutable; rack " + std::to_string(rackC_) +
                      " answering again and rack " + std::to_string(rackA_) + " silent meanwhile");
    Wait(o_.diskSeconds);
    if (!disk_.Freeze({db, db + "-wal"}, false, guard_, &error)) HarnessError(error);
  } else {
    p.notes.push_back("no read-only database: files on a tmpfs cannot be made to refuse writes");
  }
  ledger_->StopWriter();
  p.notes.push_back(WriterNote(ledger_->writerStats()));
  Settle(p);
  const bool pass = End(p);
  current_ = nullptr;
  return pass;
}

// Phase e: a flood of bad and forged datagrams while the writer runs with outcome checks. With two
// or more nodes, the last node is kept silent throughout.
bool Soak::PhaseFlood() {
  // The last node is the silent one, e.g. node 3 of 3; with a single node, none is silenced (0).
  const int dead = layout_.nodes >= 2 ? layout_.nodes : 0;
  // The silent node must have been silent past the silence time-out (30 s)
  // by the flood's end, with time for the status write.
  constexpr double kShortestWithSilentNode = 40;
  // A 20 s flood with a silent node lasts 40 s; without one, it keeps o_.floodSeconds.
  const double seconds = dead != 0 ? std::max(o_.floodSeconds, kShortestWithSilentNode) : o_.floodSeconds;
  Phase p = Begin('e', "a flood of bad and forged datagrams at " + std::to_string(o_.floodRate) +
                           " a second for " + Num(seconds, 0) + " s" +
                           (dead != 0 ? ", node " + std::to_string(dead) +
                                            " silent from its start and asked nothing" : ""));
  current_ = &p;
  // This phase's tally compares each request's end with the outcome the plant decides, which is
  // why the writer below keeps the expectation.
  p.checkExpect = true;
  std::string error;
  if (dead != 0 && !plant_->Silence(dead, true, &error)) HarnessError(error);
  // The forged answers go to node 1's port of its first rack that answers.
  int liveRack = 0, liveSlot = 1;
  // The liveRack == 0 test keeps the first match; if no rack of node 1 answers, the aim falls back
  // to rack 1, slot 1.
  for (const RackSpot& r : layout_.racks)
    if (r.node == 1 && plant_->RackAnswers(r.rack) && liveRack == 0) {
      liveRack = r.rack;
      liveSlot = r.slot;
    }
  flood_.Aim(dead, 1, liveSlot, liveRack != 0 ? liveRack : 1);
  WriterPlan plan = Background(p, 8);
  plan.noReloads = true;
  plan.keepExpect = true;
  // Nothing is asked of the silent node's racks: only its silence can tell
  // the server that it is gone, and forgeries must not hide that.
  plan.view.avoidNode = dead;
  ledger_->StartWriter(plan);
  floodCarry_ = 0;
  lastFloodAt_ = Now();
  flooding_ = true;
  Wait(seconds);
  flooding_ = false;
  ledger_->StopWriter();
  // The silent node has been silent for the whole flood, longer than the
  // silence time-out: its rows must say so now, whatever the flood said.
  const StatusCheck atEnd = CheckStatus();
  std::string sent;
  uint64_t total = 0;
  // Totals the datagrams per kind: {x: 100, y: 50} gives "100 x, 50 y" and 150.
  for (const auto& [kind, n] : flood_.sent()) {
    sent += (sent.empty() ? "" : ", ") + std::to_string(n) + " " + kind;
    total += n;
  }
  p.notes.push_back(WriterNote(ledger_->writerStats()));
  p.notes.push_back("sent " + std::to_string(total) + " datagrams: " + sent + " (" +
                    std::to_string(flood_.refused()) + " refused by our sockets; " + std::to_string(flood_.heard()) +
                    " addresses' announcements heard to replay)");
  p.notes.push_back("status at the end of the flood: " + std::to_string(atEnd.right) + " rows right, " +
                    std::to_string(std::max(0, atEnd.wrong)) + " wrong");
  for (const std::string& w : atEnd.wrongRows)
    p.serverFaults.push_back("status at the end of the flood: " + w);
  Settle(p);
  const bool pass = End(p);
  current_ = nullptr;
  // The silent node speaks again only after End, so the settle and the tally still see it silent;
  // a failure here does not change pass.
  if (dead != 0 && !plant_->Silence(dead, false, &error)) HarnessError(error);
  return pass;
}

// Phase f runs only on PostgreSQL. It alternates ending the server's database sessions with
// restarts of the cluster, while the background writer runs and rack latency keeps requests in
// flight.
bool Soak::PhasePostgres() {
  const std::string title = std::to_string(o_.pgKills) + " kills of the server's database connection " +
                            "(pg_terminate_backend) and " + std::to_string(o_.pgRestarts) +
                            " restarts of PostgreSQL mid-traffic (" + Num(o_.rate, 0) + " requests a second)";
  if (!postgres()) {
    Skip('f', title, "the site's database is SQLite (--db postgres runs this phase)");
    return true;
  }
  Phase p = Begin('f', title);
  current_ = &p;
  std::string error;
  if (!plant_->Latency(kKillLatencyMs, &error)) HarnessError(error);
  ledger_->StartWriter(Background(p, 8));
  std::mt19937 rng(o_.seed + 9);
  auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  // Waits until the server claims another request: traffic reaches it.
  auto traffic = [&] {
    const uint64_t claims = ledger_->claimsSeen();
    // Waits up to 20 s for a new claim, then a random 0.2-1.5 s; a missing claim does not stop the
    // step.
    WaitFor(20, [&] { return ledger_->Refresh(&error) && ledger_->claimsSeen() > claims; });
    Wait(uniform(0.2, 1.5));
  };
  int killed = 0, restarts = 0;
  std::set<int64_t> inFlight;  // requests in state 3 at a kill or restart
  auto inProcess = [&] {
    ledger_->Refresh(&error);
    for (int64_t rid : ledger_->InProcessNow()) inFlight.insert(rid);
  };
  const int steps = o_.pgKills + o_.pgRestarts;
  for (int k = 0; k < steps && !Stopping(); ++k) {
    traffic();
    inProcess();
    // Restarts come between the kills: kill, restart, kill, ...
    const bool restart = o_.pgRestarts > restarts && (k % 2 == 1 || o_.pgKills <= killed);
    if (restart) {
      // A failed restart or termination stops the loop; the phase still stops the writer and
      // settles.
      if (!ClusterCommand("restart", &error)) {
        HarnessError(error);
        break;
      }
      ++restarts;
    } else {
      // Runs on the control connection, so the administrator's role ends every session of
      // drovana_server on this database; no matching session is still success.
      if (!ledger_->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE usename = 'drovana_server' AND datname = current_database()",
                         &error)) {
        HarnessError("pg_terminate_backend: " + error);
        break;
      }
      ++killed;
    }
  }
  ledger_->StopWriter();
  if (!plant_->Latency(0, &error)) HarnessError(error);
  p.notes.push_back(WriterNote(ledger_->writerStats()));
  p.notes.push_back("killed the server's connection " + std::to_string(killed) + " times and restarted PostgreSQL " +
                    std::to_string(restarts) + " times; " + std::to_string(inFlight.size()) +
                    " requests were in state 3 at one of them");
  Settle(p);
  const bool pass = End(p);
  current_ = nullptr;
  return pass;
}

}  // namespace soak
