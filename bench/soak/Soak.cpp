/*
 * Builds the soak plant in a temporary directory, runs the phases named in the options in turn,
 * judges each phase and tears everything down again. Setup starts the guard first, then makes the
 * site database, the simulated nodes and the server, and waits until the plant is up. Every wait
 * goes through Wait, which runs Tick about every 10 ms; Tick feeds the flood, samples the server
 * and restarts it when it ends unexpectedly, recording that as a fault of the current phase. A
 * phase runs Begin, its own disturbance, Settle and End, and End compares the ledger, the racks
 * and the status rows against what the plant really did. Teardown undoes Setup in reverse order,
 * and Run turns the verdicts and any harness error into the exit status.
 */
#include "Soak.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace soak {

// Nonzero once a stop signal has been recorded. Stopping() reads it, and Run turns it into exit
// status 128 plus its value.
volatile std::sig_atomic_t g_stopSignal = 0;

namespace {

// Rack r's status row is read under the zone key 10000 + r, so rack 3 is looked up as zone 10003.
constexpr int kRackZoneBase = 10000;
// Suffixes of the plant's received keys that count as request commands; RackExcess and End count
// only keys ending in one of these. The leading space requires the word "cmd" and the number to
// end the key as a whole.
constexpr const char* kRequestCommands[] = {" cmd 1", " cmd 34", " cmd 51"};

// An indented label padded to nine columns, so End's report lines up in one column.
void Line(const char* label, const std::string& text) { std::printf("   %-9s %s\n", label, text.c_str()); }

// False when the tail is longer than the string, which keeps compare from starting before the
// string's first character.
bool EndsWith(const std::string& s, const char* tail) {
  const std::string t = tail;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

bool IsRequestCommand(const std::string& key) {
  for (const char* c : kRequestCommands)
    if (EndsWith(key, c)) return true;
  return false;
}

// Fixed decimals with rounding: Num(12.36) gives "12.4" and Num(30.0, 0) gives "30".
std::string Num(double v, int decimals = 1) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

// Seconds of the steady clock as a double; only differences between two calls mean anything.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Soak::Soak(const Options& options) : o_(options) {}

// Teardown returns at once when root_ is empty, so this is harmless after Run has already torn
// down.
Soak::~Soak() { Teardown(); }

// A single harness error is enough to stop: every Wait then returns false and Run runs no further
// phase.
bool Soak::Stopping() const { return g_stopSignal != 0 || !harnessErrors_.empty(); }

// Each distinct message is printed and kept once, so a fault repeated on every tick does not flood
// the output; Run reports the first one kept.
void Soak::HarnessError(const std::string& what) {
  for (const std::string& e : harnessErrors_)
    if (e == what) return;
  harnessErrors_.push_back(what);
  std::printf("   HARNESS   %s\n", what.c_str());
  std::fflush(stdout);
}

// The guard starts before anything is made, and each thing is registered with it as soon as it
// exists, so a killed run leaves nothing behind.
bool Soak::Setup() {
  std::string error;
  if (!guard_.Start(&error)) {
    HarnessError("the guard process did not start: " + error);
    return false;
  }
  // mkdtemp rewrites the X's in place, so the template must be a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/soak.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    HarnessError("no temporary directory");
    return false;
  }
  root_ = tmpl;
  guard_.RemoveDir(root_);

  // Without a configured subnet, one in 1 to 250 is taken from the process id (pid 12345 gives
  // 12345 % 250 + 1 = 96), so concurrent runs are likely to get different addresses and ports.
  layout_.subnet = o_.subnet != 0 ? o_.subnet : static_cast<int>(getpid() % 250) + 1;
  layout_.nodes = o_.nodes;
  layout_.portsPerNode = o_.ports;
  layout_.racksPerPort = o_.racksPerPort;
  layout_.Build();
  // A: the first rack; B: the first rack of another node (of the same node
  // when there is one node); C: a third rack.
  rackA_ = layout_.racks[0].rack;
  // B is the first simulated rack on a node other than A's; it stays 0 when there is a single
  // node.
  for (const RackSpot& r : layout_.racks)
    if (r.simulated && r.node != layout_.racks[0].node && rackB_ == 0) rackB_ = r.rack;
  // With one node, the first other simulated rack becomes B and the next one C; otherwise the
  // first rack that is neither A nor B becomes C. C stays 0 when there are too few racks.
  for (const RackSpot& r : layout_.racks)
    if (r.simulated && r.rack != rackA_ && r.rack != rackB_) {
      if (rackB_ == 0) rackB_ = r.rack;
      else if (rackC_ == 0) rackC_ = r.rack;
    }

  disk_.Mount(root_, o_.diskMb, o_.disk, guard_, &diskNote_);
  const std::string site = disk_.siteDir();
  const std::string seedPath = root_ + "/seed.sql";
  std::ofstream(seedPath) << layout_.SeedSql();
  std::string out;
  std::vector<std::string> tool{o_.siteToolExe, site, "--operator", "soak", "--password", "soak", "--seed", seedPath};
  // By default the target is the database file in the site directory; on PostgreSQL it becomes the
  // site's connection string instead.
  Ledger::Target target{false, site + "/drovana.mdb"};
  if (postgres()) {
    // The cluster must exist before the site tool runs, because the tool is given its connection
    // string with --pg.
    if (!StartCluster(&error)) {
      HarnessError("the PostgreSQL cluster: " + error);
      return false;
    }
    tool.insert(tool.end(), {"--pg", pgSite_});
    target = {true, pgSite_};
  }
  // The tool gets 60 s; RunTool returns -1 on a timeout, a kill or a failure to run, and those
  // count as a failure here too.
  const int rc = RunTool(tool, 60000, &out);
  if (rc != 0) {
    HarnessError("the site tool failed (" + std::to_string(rc) + "): " + out);
    return false;
  }
  ledger_ = std::make_unique<Ledger>();
  // Because of the short circuit, error holds the message of whichever of the two calls failed.
  if (!ledger_->Open(target, &error) || !ledger_->InstallAudit(&error)) {
    HarnessError("the site database: " + error);
    return false;
  }
  // The server's settings: the debug switches off, as a site runs (unless
  // asked for), and the day log on (into the site directory).
  const std::string config = root_ + "/config";
  std::filesystem::create_directories(config + "/Velmora");
  const char* debug = o_.serverDebug ? "1" : "0";
  std::ofstream(config + "/Velmora/Drovana Communications System.ini")
      << "[Settings]\nComm Debug Messages=" << debug << "\nIPC Comm Debug Messages=" << debug
      << "\nDoc Debug Messages=" << debug
      << "\nTime Stamp Log=1\nLog to disk=1\nInSysTray=1\nDirect Connect Comms Debug=0\n";

  // Only narrows the flood to the configured kinds; an empty list means every kind, as the options
  // define it.
  if (!flood_.Open(layout_, &error) || !flood_.Only(o_.floodKinds, &error)) {
    HarnessError("the flood's sockets: " + error);
    return false;
  }
  plant_ = std::make_unique<Plant>(layout_);
  if (!plant_->Start(o_.nodesimExe, root_, &error)) {
    HarnessError(error);
    return false;
  }
  // The server is only constructed here; StartServer below runs it.
  server_ = std::make_unique<ServerProc>(layout_, o_.serverExe, site, config, root_ + "/server.log");

  // missing ends up as the last rack that no node holds, or 0 when every rack is simulated.
  int simulated = 0, missing = 0;
  for (const RackSpot& r : layout_.racks) {
    if (r.simulated) ++simulated;
    else missing = r.rack;
  }
  std::printf("soak: TKZ_App on %s; %d simulated nodes at %s to %s with %d racks; rack %d is in the site but "
              "on no node\n",
              layout_.serverAddr().c_str(), layout_.nodes, layout_.nodeAddr(1).c_str(),
              layout_.nodeAddr(layout_.nodes).c_str(), simulated, missing);
  std::printf("soak: %s\n", diskNote_.c_str());
  if (postgres()) std::printf("soak: the site's database on PostgreSQL: %s\n", pgSite_.c_str());
  std::printf("soak: %s run, phases %s\n", o_.longRun ? "the long" : "the default (short)", o_.phases.c_str());
  std::fflush(stdout);

  // A local phase with index 0 collects the server's faults during startup. current_ points at it
  // only until the plant is up and is cleared before the phase goes out of scope, so Tick never
  // holds a dangling pointer.
  Phase start;
  start.id = '-';
  start.index = 0;
  current_ = &start;
  const double t0 = Now();
  bool up = StartServer(&start);
  std::string why;
  if (up) up = WaitPlantUp(60, &why);
  current_ = nullptr;
  // A stop signal or harness error during startup ends Setup without recording a FAIL verdict.
  if (Stopping()) return false;
  if (!up) {
    for (const std::string& f : start.serverFaults) why += (why.empty() ? "" : "; ") + f;
    std::printf("soak: FAIL: the plant did not come up: %s\n%s", why.c_str(), server_->LogTail(15).c_str());
    // Run's summary prints the id '-' as "start".
    results_.push_back({'-', Verdict::kFail});
    return false;
  }
  std::printf("soak: plant up in %s s (every node and rack connected, rack %d not)\n\n", Num(Now() - t0).c_str(),
              missing);
  std::fflush(stdout);
  return true;
}

bool Soak::StartCluster(std::string* error) {
  pgDir_ = root_ + "/pg";
  // The guard is told first, so the cluster is destroyed even when the run dies while the cluster
  // is being made.
  guard_.DestroyCluster(o_.pgClusterScript, pgDir_);
  // A port of the run's own: from its subnet, the next one when taken.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Each subnet gets its own block of 40 ports with up to 20 tries: subnet 96 tries 44840 to
    // 44859.
    const int port = 41000 + layout_.subnet * 40 + attempt;
    std::string out;
    // Success needs exit 0 and a "host=" in the output. The connection string runs from the last
    // "host=" to the end of that line, or to the end of the output when no newline follows.
    if (RunTool({"/bin/bash", o_.pgClusterScript, "start", pgDir_, std::to_string(port)}, 120000, &out) == 0 &&
        out.find("host=") != std::string::npos) {
      const size_t at = out.rfind("host=");
      pgSuper_ = out.substr(at, out.find('\n', at) - at);
      break;
    }
    *error = out;
    RunTool({"/bin/bash", o_.pgClusterScript, "destroy", pgDir_}, 60000, &out);
  }
  // Empty here means none of the 20 ports worked.
  if (pgSuper_.empty()) return false;
  try {
    // The site's own database is created through the superuser connection; any exception becomes
    // the error.
    drovana::site::OpenPostgres(pgSuper_)->Script("CREATE DATABASE soak");
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  pgSite_ = pgSuper_;
  const size_t db = pgSite_.find("dbname=postgres");
  // 15 is the length of "dbname=postgres". When that text is absent, the site's string stays the
  // same as the superuser's.
  if (db != std::string::npos) pgSite_.replace(db, 15, "dbname=soak");
  return true;
}

bool Soak::ClusterCommand(const std::string& what, std::string* error) {
  std::string out;
  if (RunTool({"/bin/bash", o_.pgClusterScript, what, pgDir_}, 120000, &out) == 0) return true;
  *error = "pg-cluster.sh " + what + ": " + out;
  return false;
}

// Order matters: flooding and the writer stop first. serverExpectedDown_ keeps Tick from
// restarting the server while it is being stopped. The ledger closes before its cluster is
// destroyed, and the guard is told Done only when the tree really went, so otherwise it still
// cleans up when the program ends.
void Soak::Teardown() {
  // Empty when Setup never made the directory or teardown has already run; this makes Teardown
  // safe to call twice.
  if (root_.empty()) return;
  flooding_ = false;
  if (ledger_) {
    ledger_->StopWriter();
    ledger_->EndLock();
  }
  serverExpectedDown_ = true;
  if (server_ && !server_->Stop(15000))
    std::printf("soak: TKZ_App did not end within 15 s of SIGTERM and was killed\n");
  if (plant_) plant_->Stop();
  // Only .log and .trace files at the top of the run directory are copied; copy errors are
  // swallowed through ec.
  if (!o_.saveLogs.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(o_.saveLogs, ec);
    for (const auto& e : std::filesystem::directory_iterator(root_, ec))
      if (e.path().extension() == ".log" || e.path().extension() == ".trace")
        std::filesystem::copy_file(e.path(), o_.saveLogs + "/" + e.path().filename().string(),
                                   std::filesystem::copy_options::overwrite_existing, ec);
  }
  ledger_.reset();
  std::string error;
  if (!pgDir_.empty() && !ClusterCommand("destroy", &error)) HarnessError("removing the PostgreSQL cluster: " + error);
  pgDir_.clear();
  if (!disk_.Release(&error)) HarnessError(error);
  if (!RemoveTree(root_)) HarnessError("could not remove " + root_);
  else guard_.Done();
  root_.clear();
}

void Soak::Tick() {
  if (plant_) plant_->ReadTraces();
  flood_.Capture();
  const double now = Now();
  if (flooding_) {
    // The budget carries fractions and overflow between ticks: at 1000 a second, 12.5 ms gives
    // 12.5, so 12 are sent and 0.5 is carried. Above the cap of 5000, the rest waits in
    // floodCarry_.
    const double budget = floodCarry_ + (now - lastFloodAt_) * o_.floodRate;
    const int n = std::min(5000, static_cast<int>(budget));
    floodCarry_ = budget - n;
    flood_.Send(n);
  }
  // Updated while not flooding too, so a flood that starts later does not fire a burst for the
  // idle time.
  lastFloodAt_ = now;
  // The server is sampled and checked at most every 0.5 s, however often Tick runs.
  if (now - lastSampleAt_ < 0.5 || !server_) return;
  lastSampleAt_ = now;
  server_->Sample();
  // StartServer sets serverExpectedDown_ while it starts the server, so the Ticks run by its own
  // Wait do not start it again.
  if (!serverExpectedDown_ && !server_->Running()) {
    const std::string fault = "TKZ_App ended by itself (" + server_->StatusText() + ")";
    std::printf("   server    %s; started again. Its last lines:\n%s", fault.c_str(), server_->LogTail(8).c_str());
    if (current_ != nullptr) current_->serverFaults.push_back(fault);
    StartServer(current_);
  }
  if (plant_) {
    const std::string ended = plant_->Ended();
    // A simulator that ended is the soak program's fault, not the server's.
    if (!ended.empty()) HarnessError(ended);
  }
}

// True does not mean the condition held: running out of time also returns true. Only Stopping()
// makes it false, and that is checked before every tick.
bool Soak::Wait(double seconds, const std::function<bool()>& until) {
  const double end = Now() + seconds;
  for (;;) {
    if (Stopping()) return false;
    Tick();
    if (until && until()) return true;
    if (Now() >= end) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Soak::WaitFor(double seconds, const std::function<bool()>& until) {
  double last = 0;
  bool held = false;
  const bool ok = Wait(seconds, [&] {
    const double now = Now();
    if (now - last < 0.1) return false;
    last = now;
    held = until();
    return held;
  });
  return ok && (held || until());
}

// Up to three tries. A server still running 1 s after its start counts as up. After three failures
// serverExpectedDown_ stays true, so Tick does not retry on its own; phase may be null when no
// phase is current.
bool Soak::StartServer(Phase* phase) {
  serverExpectedDown_ = true;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::string error;
    if (!server_->Start(&error)) {
      HarnessError("TKZ_App could not be started: " + error);
      return false;
    }
    // A server that refuses to run ends at once.
    Wait(1.0, [&] { return !server_->Running(); });
    if (server_->Running()) {
      serverExpectedDown_ = false;
      return true;
    }
    const std::string fault = "TKZ_App ended at its start (" + server_->StatusText() + "), attempt " +
                              std::to_string(attempt);
    std::printf("   server    %s. Its last lines:\n%s", fault.c_str(), server_->LogTail(6).c_str());
    if (phase != nullptr) phase->serverFaults.push_back(fault);
    // The 2 s pause between tries ends early on a stop, which gives up.
    if (!Wait(2.0)) return false;
  }
  return false;
}

PlantView Soak::View() const {
  PlantView v;
  v.layout = layout_;
  // Indexed by rack number, so every rack number must be below racks.size() + 2.
  v.rackAnswers.assign(static_cast<size_t>(layout_.racks.size()) + 2, false);
  for (const RackSpot& r : layout_.racks) v.rackAnswers[static_cast<size_t>(r.rack)] = plant_->RackAnswers(r.rack);
  // Indexed by node number 1 to nodes; entry 0 is unused.
  v.nodeSpeaks.assign(static_cast<size_t>(layout_.nodes) + 1, false);
  for (int n = 1; n <= layout_.nodes; ++n) v.nodeSpeaks[static_cast<size_t>(n)] = plant_->NodeSpeaks(n);
  return v;
}

Soak::StatusCheck Soak::CheckStatus() {
  StatusCheck c;
  std::map<int, int> nodes, zones;
  std::string error;
  // An unreadable status gives wrong = -1 with the error as its only row; End turns that into a
  // harness error.
  if (!ledger_->ReadStatus(&nodes, &zones, &error)) {
    c.wrong = -1;
    c.wrongRows.push_back(error);
    return c;
  }
  // A row is right only when it exists and says 1 when the thing is really up, or 0 when it is
  // not. A wrong row reads, for example, "rack 3: the row says connected, the rack is silent".
  auto judge = [&](const std::string& what, const std::map<int, int>& rows, int key, bool really,
                   const char* reallyText, const char* notText) {
    auto it = rows.find(key);
    if (it != rows.end() && it->second == (really ? 1 : 0)) {
      ++c.right;
      return;
    }
    ++c.wrong;
    c.wrongRows.push_back(what + ": " +
                          (it == rows.end() ? std::string("no status row")
                                            : std::string("the row says ") +
                                                  (it->second == 1 ? "connected" : "not connected")) +
                          ", " + (really ? reallyText : notText));
  };
  for (int n = 1; n <= layout_.nodes; ++n)
    judge("node " + std::to_string(n) + " " + layout_.NodeName(n), nodes, n, plant_->NodeSpeaks(n),
          "the node speaks", "the node is silent");
  for (const RackSpot& r : layout_.racks)
    judge("rack " + std::to_string(r.rack), zones, kRackZoneBase + r.rack, plant_->RackAnswers(r.rack),
          "the rack answers",
          !r.simulated ? "no node holds the rack"
                       : (plant_->NodeSpeaks(r.node) ? "the rack is silent" : "its node is silent"));
  return c;
}

bool Soak::WaitPlantUp(double seconds, std::string* why) {
  std::string error;
  // The probe is tagged with the current phase's index, or 0 when there is none. The plant is up
  // when no request is open and every status row is right.
  if (!ledger_->InsertNow(RequestMaker::Probe(), current_ != nullptr ? current_->index : 0, &error)) {
    HarnessError("the probe request could not be written: " + error);
    return false;
  }
  StatusCheck last;
  if (WaitFor(seconds, [&] {
        // A failed refresh only fails this poll; WaitFor asks again 0.1 s later.
        if (!ledger_->Refresh(&error)) return false;
        last = CheckStatus();
        return ledger_->OpenRequests() == 0 && last.wrong == 0;
      }))
    return true;
  if (Stopping()) return false;
  *why = ledger_->OpenRequests() > 0 ? "a probe request did not end within " + Num(seconds, 0) + " s"
                                     : "status rows still wrong after " + Num(seconds, 0) + " s";
  for (const std::string& w : last.wrongRows) *why += "; " + w;
  return false;
}

// Counts, key by key, the request commands received beyond the claims for that key. Received 7
// against 5 claimed adds 2; received 3 against 4 claimed adds 0, since surplus claims never offset
// another key.
uint64_t Soak::RackExcess(std::map<std::string, uint64_t>* received, std::map<std::string, uint64_t>* claimed) {
  *received = plant_->received();
  *claimed = ledger_->ClaimsByTarget();
  uint64_t excess = 0;
  for (const auto& [key, n] : *received) {
    if (!IsRequestCommand(key)) continue;
    auto it = claimed->find(key);
    const uint64_t c = it != claimed->end() ? it->second : 0;
    if (n > c) excess += n - c;
  }
  return excess;
}

Soak::Phase Soak::Begin(char id, const std::string& title) {
  Phase p;
  p.id = id;
  p.title = title;
  // Phase indexes start at 1; 0 is the startup.
  p.index = ++phaseIndex_;
  p.startedAt = Now();
  std::string error;
  ledger_->Refresh(&error);
  std::map<std::string, uint64_t> claimed;
  // The baseline of commands received and of excess lets End judge only what grew during this
  // phase.
  p.excessAtStart = RackExcess(&p.receivedAtStart, &claimed);
  server_->ResetPeaks();
  std::printf("== phase %c: %s\n", id, title.c_str());
  std::fflush(stdout);
  return p;
}

void Soak::Skip(char id, const std::string& title, const std::string& why) {
  std::printf("== phase %c: %s\n   skipped   %s\n\n", id, title.c_str(), why.c_str());
  results_.push_back({id, Verdict::kSkipped});
  std::fflush(stdout);
}

void Soak::Settle(Phase& p) {
  // The server may still be working through a backlog: the wait goes on
  // while requests keep changing, and ends when the phase's requests have
  // all ended and every status row is true, or when nothing has changed
  // for the settle time, or at the hard bound.
  const double t0 = Now();
  // At least 600 s, or ten times the settle time when that is larger: a settle time of 90 s gives
  // 900 s.
  const double hardBound = std::max(600.0, 10 * o_.settleSeconds);
  double lastProgress = t0, lastCheck = 0;
  uint64_t lastTransitions = ledger_->transitions();
  std::string error;
  Wait(hardBound, [&] {
    const double now = Now();
    if (now - lastCheck < 0.5) return false;
    lastCheck = now;
    if (!ledger_->Refresh(&error)) return false;
    // Progress means the ledger's count of transitions has changed since the last check, which is
    // made every 0.5 s.
    if (ledger_->transitions() != lastTransitions) {
      lastTransitions = ledger_->transitions();
      lastProgress = now;
    }
    const int open = ledger_->OpenRequests(p.index);
    // Settled also needs the server running, so a settle never passes during a restart.
    if (open == 0 && CheckStatus().wrong == 0 && server_->Running()) return true;
    if (now - lastProgress > o_.settleSeconds) {
      p.notes.push_back("stopped waiting: nothing changed for " + Num(o_.settleSeconds, 0) + " s" +
                        (open > 0 ? " with " + std::to_string(open) + " of the phase's requests open" : ""));
      return true;
    }
    return false;
  });
  // Wait returned because of the bound and not because the condition held.
  if (Now() - t0 >= hardBound) p.notes.push_back("stopped waiting at the bound of " + Num(hardBound, 0) + " s");
  p.settledIn = Now() - t0;
}

bool Soak::End(Phase& p) {
  // An interrupted or broken run records no verdict for the phase.
  if (Stopping()) {
    std::printf("   %s\n\n", g_stopSignal != 0 ? "interrupted: not judged" : "not judged (harness error)");
    return false;
  }
  std::string error;
  if (!ledger_->Refresh(&error)) HarnessError(error);
  if (!ledger_->CrossCheck(p.index, &error)) HarnessError("the account of the requests is wrong: " + error);
  const PhaseTally t = ledger_->Tally(p.index, p.checkExpect);
  const StatusCheck status = CheckStatus();
  if (status.wrong < 0) HarnessError(status.wrongRows.empty() ? "status unreadable" : status.wrongRows[0]);
  std::map<std::string, uint64_t> received, claimed;
  const uint64_t excessNow = RackExcess(&received, &claimed);
  // Only the growth since Begin counts, clamped at 0.
  const uint64_t excess = excessNow > p.excessAtStart ? excessNow - p.excessAtStart : 0;
  uint64_t gotNow = 0, gotBefore = 0, claimedNow = 0;
  for (const auto& [key, n] : received)
    if (IsRequestCommand(key)) gotNow += n;
  for (const auto& [key, n] : p.receivedAtStart)
    if (IsRequestCommand(key)) gotBefore += n;
  for (const auto& [key, n] : claimed) claimedNow += n;
  const ServerFigures now = server_->Sample();
  const ServerFigures& peak = server_->peak();

  Line("requests", std::to_string(t.written) + " written, " + std::to_string(t.endedOnce) + " ended exactly once, " +
                       std::to_string(t.unfinished) + " left unfinished (" + std::to_string(t.pending) +
                       " pending, " + std::to_string(t.inProcess) + " in state 3), " +
                       std::to_string(t.duplicated) + " duplicated, " + std::to_string(t.gone) + " deleted");
  Line("", "ended " + std::to_string(t.succeeded) + " succeeded, " + std::to_string(t.failed) + " failed, " +
               std::to_string(t.cancelled) + " cancelled" +
               (p.checkExpect ? "; " + std::to_string(t.wrong) + " ended otherwise than the plant decides" : ""));
  // The first figure is the request commands received during this phase alone: the count now minus
  // the count at Begin.
  Line("racks", std::to_string(gotNow - gotBefore) + " request commands received (" + std::to_string(gotNow) +
                    " in all, for " + std::to_string(claimedNow) + " claims of requests that send one); " +
                    std::to_string(excess) + " beyond the claims");
  Line("status", std::to_string(status.right) + " rows right, " + std::to_string(std::max(0, status.wrong)) +
                     " wrong");
  Line("server", "WAL " + Megabytes(now.walBytes) + " (peak " + Megabytes(peak.walBytes) + "), resident " +
                     Megabytes(now.rssKb * 1024) + " (peak " + Megabytes(peak.rssKb * 1024) + "), " +
                     std::to_string(now.fds) + " descriptors (peak " + std::to_string(peak.fds) + "), " +
                     std::to_string(server_->starts()) + " starts so far");
  for (const std::string& n : p.notes) Line("soak", n);
  Line("time", Num(Now() - p.startedAt, 0) + " s, of which " + Num(p.settledIn, 0) + " s settling");
  for (const std::string& e : t.examples) Line("fault", e);
  if (status.wrong > 0)
    for (const std::string& w : status.wrongRows) Line("fault", "status: " + w);
  if (excess > 0) Line("fault", std::to_string(excess) + " rack command(s) beyond the requests claimed");
  for (const std::string& f : p.serverFaults) Line("fault", f);
  // A phase that wrote no request fails, and any harness error makes the phase fail as well; Run
  // then reports the harness error instead.
  const bool pass = harnessErrors_.empty() && t.written > 0 && t.unfinished == 0 && t.duplicated == 0 &&
                    t.gone == 0 && t.wrong == 0 && status.wrong == 0 && excess == 0 && p.serverFaults.empty();
  std::printf("   %s\n\n", !harnessErrors_.empty() ? "HARNESS ERROR" : pass ? "PASS" : "FAIL");
  std::fflush(stdout);
  results_.push_back({p.id, pass ? Verdict::kPass : Verdict::kFail});
  return pass;
}

// Teardown runs on every way out, including a failed Setup. Phases run in the order of the option
// string, and unknown letters are ignored.
int Soak::Run() {
  const bool ready = Setup();
  if (ready) {
    for (char id : o_.phases) {
      if (Stopping()) break;
      switch (id) {
        case 'a': PhaseWriter(); break;
        case 'b': PhaseKills(); break;
        case 'c': PhaseNodes(); break;
        case 'd': PhaseDisk(); break;
        case 'e': PhaseFlood(); break;
        case 'f': PhasePostgres(); break;
        default: break;
      }
    }
  }
  Teardown();
  std::string summary;
  bool failed = false;
  for (const auto& [id, verdict] : results_) {
    const char* word = verdict == Verdict::kPass ? "PASS" : verdict == Verdict::kFail ? "FAIL" : "skipped";
    summary += std::string(summary.empty() ? "" : ", ") + (id == '-' ? std::string("start") : std::string(1, id)) +
               " " + word;
    failed = failed || verdict == Verdict::kFail;
  }
  // A signal takes precedence over a harness error, which takes precedence over a failed phase:
  // SIGINT (2) gives 130.
  if (g_stopSignal != 0) {
    std::printf("soak: stopped by signal %d after %s; everything it started is stopped and removed\n",
                static_cast<int>(g_stopSignal), summary.empty() ? "no phase" : summary.c_str());
    return 128 + static_cast<int>(g_stopSignal);
  }
  if (!harnessErrors_.empty()) {
    std::printf("soak: HARNESS ERROR (a fault of the soak program or its simulators, not a verdict on the "
                "server): %s%s\n",
                harnessErrors_[0].c_str(), summary.empty() ? "" : ("; phases " + summary).c_str());
    return 2;
  }
  std::printf("soak: %s (%s)\n", failed ? "FAIL" : "PASS", summary.c_str());
  return failed ? 1 : 0;
}

}  // namespace soak
