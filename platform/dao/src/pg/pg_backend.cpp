#include "pg/pg_backend.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "dao/errors.h"
#include "raw_backend.h"

namespace dao::backend {
namespace {

// Owning handles of libpq's objects.
struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;
struct ConnFinish {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, ConnFinish>;
struct ConninfoFree {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

// Type OIDs of the catalog (pg_type.h), by value: libpq has no header for them.
constexpr Oid kText = 25, kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string Trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// The first line of a server message, bounded, for an error description.
std::string FirstLine(const char* msg) {
  std::string m = msg ? msg : "";
  const size_t nl = m.find('\n');
  if (nl != std::string::npos) m.resize(nl);
  if (m.size() > 300) m.resize(300);
  return Trim(m);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Every way a lock can end a statement: the lock time-out, a deadlock, a
// serialization failure, and a statement cancelled by its time-out.
bool IsLockState(const std::string& s) { return s == "55P03" || s == "40P01" || s == "40001" || s == "57014"; }

// Maps a failed statement's SQLSTATE to the layer's error and throws it.
[[noreturn]] void FailWith(const std::string& state, const std::string& msg, const std::string& constraint) {
  // Each is the lock error that callers retry.
  if (IsLockState(state))
    Throw(kErrLocked, "Could not update; the database is currently locked by another program.");
  if (state == "23505")
    Throw(kErrDuplicateKey,
          "The changes were not made because they would create duplicate values in the index or primary key (" +
              msg + ").");
  if (state == "23502") Throw(kErrNullValue, "The field cannot contain a Null value (" + msg + ").");
  if (state == "23514") {
    if (StartsWith(constraint, "width_"))
      Throw(kErrFieldTooSmall, "The field is too small to accept the amount of data (" + msg + ").");
    Throw(kErrValidation, "One or more values are prohibited by the validation rule (" + msg + ").");
  }
  // A key sequence past its largest value: the key would leave its range.
  if (state == "2200H") Throw(kErrValidation, "One or more values are prohibited by the validation rule (" + msg + ").");
  if (state == "22001") Throw(kErrFieldTooSmall, "The field is too small to accept the amount of data (" + msg + ").");
  if (StartsWith(state, "23")) Throw(kErrValidation, "One or more values are prohibited by the validation rule (" + msg + ").");
  if (StartsWith(state, "22") || state == "42804")
    Throw(kErrConversion, "Data type conversion error (" + msg + ").");
  if (StartsWith(state, "53") || StartsWith(state, "58"))
    Throw(kErrDiskIo, "Disk or I/O error: " + msg);
  if (state == "25006") Throw(kErrReadOnly, "Cannot update. Database or object is read-only.");
  if (state == "42P01") Throw(kErrUnknownTable, "Cannot find the input table or query: " + msg);
  if (state == "42703") Throw(kErrUnknownField, "Unknown field name: " + msg);
  if (StartsWith(state, "08") || state == "57P01" || state == "57P02" || state == "57P03")
    Throw(kErrConnection, "The connection to the database server was lost: " + msg);
  if (StartsWith(state, "XX")) Throw(kErrCorrupt, "The database is damaged: " + msg);
  // 42501 (permission denied) and the rest: what the embedded database
  // reports for a write the system refused.
  Throw(kErrReserved, "Database error: " + msg);
}

bool Succeeded(const PGresult* r) {
  const ExecStatusType st = PQresultStatus(r);
  return st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK || st == PGRES_EMPTY_QUERY;
}

std::string ResultState(const PGresult* r) {
  const char* s = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return s ? s : "";
}

void Nap(int ms) {
  const timespec t{ms / 1000, static_cast<long>(ms % 1000) * 1'000'000L};
  nanosleep(&t, nullptr);
}

// The host of a connection string when it is one name that libpq would
// resolve (and wait for the resolver) itself: not an address, a socket's
// directory, a list, or a host whose address is given.  Empty otherwise,
// and for a host the string leaves to the environment or a service file.
std::string NameToResolve(const std::string& conninfo) {
  std::unique_ptr<PQconninfoOption, ConninfoFree> parsed(PQconninfoParse(conninfo.c_str(), nullptr));
  if (!parsed) return {};
  std::string host, hostaddr;
  for (PQconninfoOption* o = parsed.get(); o->keyword; ++o) {
    if (o->val == nullptr) continue;
    if (std::strcmp(o->keyword, "host") == 0) host = o->val;
    if (std::strcmp(o->keyword, "hostaddr") == 0) hostaddr = o->val;
  }
  if (host.empty() || !hostaddr.empty() || host[0] == '/' || host[0] == '@' ||
      host.find(',') != std::string::npos)
    return {};
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) return {};
  return host;
}

// The first address of a host name, as text; throws with the resolver's
// word.
std::string ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) throw std::runtime_error(gai_strerror(rc));
  char text[INET6_ADDRSTRLEN] = "";
  for (const addrinfo* a = res; a != nullptr && text[0] == '\0'; a = a->ai_next) {
    if (a->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
  }
  freeaddrinfo(res);
  if (text[0] == '\0') throw std::runtime_error("no address");
  return text;
}

class PgBackend;

class PgStatement final : public Statement {
 public:
  PgStatement(PgBackend& be, std::string_view sql, std::string name) : be_(be), name_(std::move(name)) {
    sql_ = PgDialect(sql, &used_);
  }

  int ParamCount() const override { return static_cast<int>(params_.size()); }
  void BindInt64(int index, int64_t v) override { Slot(index) = std::to_string(v); }
  void BindDouble(int index, double v) override {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    Slot(index) = buf;
  }
  void BindText(int index, std::string_view v) override {
    // Parameters travel as C strings: a NUL inside would cut the text short
    // without a word.
    if (v.find('\0') != std::string_view::npos) Throw(kErrConversion, "Data type conversion error (a NUL in a text).");
    Slot(index) = std::string(v);
  }
  void BindNull(int index) override { Slot(index).reset(); }
  void BindIntArray(int index, const std::vector<std::optional<int64_t>>& values) override {
    std::string a = "{";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) a += ',';
      a += values[i] ? std::to_string(*values[i]) : "NULL";
    }
    Slot(index) = a + "}";
  }

  bool Step() override;
  void Reset() noexcept override {
    res_.reset();
    row_ = -1;
    for (auto& p : params_) p.reset();
  }
  int64_t Changes() const override { return changes_; }

  int ColumnCount() const override { return desc_ ? PQnfields(desc_.get()) : 0; }
  std::string ColumnName(int col) const override {
    const char* n = desc_ ? PQfname(desc_.get(), col) : nullptr;
    return n ? n : "";
  }
  ColumnOrigin Origin(int col) const override;
  ValueType Type(int col) const override {
    if (!res_ || row_ < 0 || PQgetisnull(res_.get(), row_, col)) return ValueType::kNull;
    switch (PQftype(res_.get(), col)) {
      case kInt2:
      case kInt4:
      case kInt8:
      case kBool: return ValueType::kInteger;
      case kFloat4:
      case kFloat8:
      case kNumeric: return ValueType::kFloat;
      default: return ValueType::kText;
    }
  }
  int64_t Int64(int col) const override {
    if (Type(col) == ValueType::kNull) return 0;
    const char* v = PQgetvalue(res_.get(), row_, col);
    if (PQftype(res_.get(), col) == kBool) return v[0] == 't' ? -1 : 0;
    if (Type(col) == ValueType::kFloat) return static_cast<int64_t>(std::strtod(v, nullptr));
    return std::strtoll(v, nullptr, 10);
  }
  double Double(int col) const override {
    if (Type(col) == ValueType::kNull) return 0.0;
    return std::strtod(PQgetvalue(res_.get(), row_, col), nullptr);
  }
  std::string_view Text(int col) const override {
    if (Type(col) == ValueType::kNull) return {};
    return {PQgetvalue(res_.get(), row_, col), static_cast<size_t>(PQgetlength(res_.get(), row_, col))};
  }

 private:
  friend class PgBackend;
  std::optional<std::string>& Slot(int index) {
    if (index < 1 || index > static_cast<int>(params_.size()))
      Throw(kErrInvalidArgument, "No parameter " + std::to_string(index) + " in the statement.");
    return params_[static_cast<size_t>(index) - 1];
  }

  PgBackend& be_;
  std::string sql_;   // in PostgreSQL's dialect
  std::string name_;  // of the prepared statement on the server
  std::vector<bool> used_;  // the parameter numbers the text uses
  uint64_t generation_ = 0;  // the connection it was prepared on (0: none)
  Result desc_;              // its description: columns and their origin
  std::vector<std::optional<std::string>> params_;
  Result res_;
  int row_ = -1;
  int64_t changes_ = 0;
};

class PgBackend final : public Backend {
 public:
  PgBackend(std::string conninfo, const PgOptions& o)
      : conninfo_(std::move(conninfo)), o_(o), host_name_(NameToResolve(conninfo_)) {}
  ~PgBackend() override = default;

  // The first connection, waited for within one call's bound.
  void Connect() {
    next_attempt_ = Now() + std::chrono::milliseconds(o_.reconnect_pause_ms);
    StartConnect();
    if (!AdvanceConnect(CallDeadline())) {
      connecting_.reset();
      resolving_.reset();
      Throw(kErrConnection, "Could not connect to the database server: " + NoAnswerText());
    }
  }

  void BeginTurn() noexcept override {
    if (o_.budget_ms <= 0) return;
    turn_end_ = Now() + std::chrono::milliseconds(o_.budget_ms);
    turns_ = true;
    // A lost connection is made again here too, a step at a time and
    // without waiting, so that it is back without a call having to ask.
    if (conn_ || in_setup_) return;
    try {
      if (!Attempting()) {
        if (Now() < next_attempt_) return;
        next_attempt_ = Now() + std::chrono::milliseconds(o_.reconnect_pause_ms);
        StartConnect();
      }
      AdvanceConnect(Now());
    } catch (const Error&) {
      // Said by the next call.
    }
  }

  void SetSessionSetup(std::function<void()> step) override {
    setup_ = std::move(step);
    if (conn_) RunSessionSetup();
  }

  const std::string& Name() const override { return name_; }

  std::optional<ServerLink> Link() const override {
    if (!conn_) return std::nullopt;
    PGconn* c = conn_.get();
    ServerLink link;
    link.host = PQhost(c) ? PQhost(c) : "";
    link.address = PQhostaddr(c) ? PQhostaddr(c) : "";
    link.tls = PQsslInUse(c) != 0;
    if (PQconninfoOption* options = PQconninfo(c)) {
      for (const PQconninfoOption* o = options; o->keyword; ++o)
        if (std::string_view(o->keyword) == "sslmode" && o->val) link.sslmode = o->val;
      PQconninfoFree(options);
    }
    return link;
  }

  Statement& Prepare(const std::string& sql) override {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return *it->second;
    // Connecting runs the owner's session step, which may prepare this very
    // text first.
    EnsureConnected();
    it = cache_.find(sql);
    if (it != cache_.end()) return *it->second;
    auto s = std::make_unique<PgStatement>(*this, sql, "q" + std::to_string(++statements_));
    PrepareOnServer(*s);
    return *cache_.emplace(sql, std::move(s)).first->second;
  }

  void Exec(std::string_view sql) override {
    const std::string text = PgDialect(sql);
    Result r = Call([&](PGconn* c) { return PQsendQuery(c, text.c_str()); });
    NoteTransaction();
  }

  bool HasTable(std::string_view name) override {
    Statement& s = Prepare(
        "SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') AND lower(c.relname) = lower(?1)");
    StmtReset reset(s);
    s.BindText(1, name);
    return s.Step();
  }

  TableInfo Describe(std::string_view name) override {
    // One round trip: every column with its type and place in the key.
    Statement& s = Prepare(
        "SELECT c.relname, a.attname, a.atttypid::int8, "
        " coalesce((SELECT k.n FROM unnest(i.indkey::int2[]) WITH ORDINALITY AS k(att, n) WHERE k.att = a.attnum), 0)::int8 "
        "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
        "LEFT JOIN pg_catalog.pg_index i ON i.indrelid = c.oid AND i.indisprimary "
        "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p') AND lower(c.relname) = lower(?1) "
        "ORDER BY a.attnum");
    StmtReset reset(s);
    s.BindText(1, name);
    TableInfo info;
    std::vector<std::pair<int64_t, std::string>> pk;
    bool integer_key = true;
    while (s.Step()) {
      info.name = std::string(s.Text(0));
      std::string col(s.Text(1));
      const int64_t type = s.Int64(2), k = s.Int64(3);
      if (k > 0) {
        pk.emplace_back(k, col);
        integer_key = integer_key && (type == kInt2 || type == kInt4 || type == kInt8);
      }
      info.columns.push_back(std::move(col));
    }
    if (info.name.empty()) Throw(kErrUnknownTable, "Cannot find the input table or query '" + std::string(name) + "'.");
    std::sort(pk.begin(), pk.end());
    for (auto& [k, c] : pk) info.pk.push_back(c);
    if (integer_key) info.row_key = info.pk;
    if (integer_key && info.pk.size() == 1) info.auto_key = info.pk[0];
    return info;
  }

  void Begin(Txn kind) override {
    // A write transaction needs nothing more: PostgreSQL locks the rows it
    // changes as it changes them.
    Exec(kind == Txn::kRead ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" : "BEGIN");
  }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() noexcept override {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
      try {
        Result r = Exchange([](PGconn* c) { return PQsendQuery(c, "ROLLBACK"); });
      } catch (const Error&) {
        // Lost: the transaction is gone with the connection.
      }
    }
    in_txn_ = false;
  }
  bool InTransaction() const override { return in_txn_; }
  uint64_t RoundTrips() const override { return round_trips_; }

  void WaitForLocksUntil(std::unique_ptr<LockWait> wait) override {
    lock_wait_ = std::move(wait);
    // Short lock waits, each retried until the deadline.
    if (conn_) SetLockTimeout(kLockSliceMs);
  }

  bool EndLockWait() override {
    const bool waited = lock_wait_ != nullptr && lock_wait_->waited;
    lock_wait_.reset();
    if (conn_) SetLockTimeout(o_.lock_timeout_ms);
    return waited;
  }

  void ThrowIfDamaged(const std::vector<std::string>& /*tables*/) override {}
  bool StillAtItsPath() override { return true; }

  std::string BlockFetchSql(const jetsql::Translation& t,
                            const std::vector<std::vector<std::string>>& keys) const override {
    // The keys travel as arrays, one per key column, unnested side by side
    // with their position.
    std::string arrays, names, match;
    int param = static_cast<int>(t.params.size());
    int n = 0;
    for (size_t i = 0; i < t.tables.size(); ++i) {
      for (const std::string& col : keys[i]) {
        ++n;
        arrays += (arrays.empty() ? "" : ", ") + std::string("?") + std::to_string(++param) + "::int8[]";
        names += "k" + std::to_string(n) + ", ";
        match += (match.empty() ? "" : " AND ") + Ident(t.tables[i].alias) + "." + Ident(col) +
                 (i ? " IS NOT DISTINCT FROM " : " = ") + "drovana_keys.k" + std::to_string(n);
      }
    }
    return "SELECT drovana_keys.ord, " + t.select_list + " FROM " + t.from + ", unnest(" + arrays +
           ") WITH ORDINALITY AS drovana_keys(" + names + "ord) WHERE " + match + " ORDER BY drovana_keys.ord";
  }

  const char* CatalogDdl() const override {
    return "CREATE COLLATION IF NOT EXISTS drovana_nocase (provider = icu, locale = 'und-u-ks-level2', "
           "deterministic = false);"
           "CREATE TABLE IF NOT EXISTS sysStoredQuery ("
           " Name text COLLATE drovana_nocase PRIMARY KEY,"
           " SqlText text NOT NULL,"
           " DateCreated double precision NOT NULL,"
           " LastUpdated double precision NOT NULL)";
  }

  // Runs a statement on the server: prepared again first when the
  // connection it was prepared on is gone.
  void Run(PgStatement& s) {
    for (;;) {
      if (s.generation_ != generation_ || !conn_) {
        // The session step that connecting runs may use this statement too.
        const std::vector<std::optional<std::string>> bound = s.params_;
        EnsureConnected();
        PrepareOnServer(s);
        if (bound.size() == s.params_.size()) s.params_ = bound;
      }
      std::vector<const char*> values(s.params_.size());
      for (size_t i = 0; i < values.size(); ++i) values[i] = s.params_[i] ? s.params_[i]->c_str() : nullptr;
      Result r = Exchange([&](PGconn* c) {
        return PQsendQueryPrepared(c, s.name_.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                   nullptr, 0);
      });
      const ExecStatusType st = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
      if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
        const char* n = PQcmdTuples(r.get());
        s.changes_ = (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
        s.res_ = std::move(r);
        s.row_ = -1;
        return;
      }
      if (RetryLock(r.get())) continue;
      Fail(r.get());
    }
  }

 private:
  static constexpr int kLockSliceMs = 50;

  static std::string Ident(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
      if (ch == '"') out += '"';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out + "\"";
  }

  void SetLockTimeout(int ms) {
    const std::string sql = "SET lock_timeout = " + std::to_string(ms);
    try {
      Result r = Exchange([&](PGconn* c) { return PQsendQuery(c, sql.c_str()); });
    } catch (const Error&) {
      // A lost connection shows at the next statement; a new session sets
      // the time-out the wait calls for.
    }
  }

  // Within the open's bounded wait a statement outside a transaction that
  // met a lock is tried again until the deadline.
  bool RetryLock(const PGresult* r) {
    if (!lock_wait_ || in_txn_ || !r || !IsLockState(ResultState(r))) return false;
    if (std::chrono::steady_clock::now() >= lock_wait_->deadline) return false;
    if (!lock_wait_->waited) {
      lock_wait_->waited = true;
      if (lock_wait_->on_wait) lock_wait_->on_wait();
    }
    Nap(10);
    return true;
  }

  void PrepareOnServer(PgStatement& s) {
    EnsureConnected();
    // A parameter the text leaves out (the fetch of a keyset row binds the
    // query's parameters too) is declared as text; the others' types come
    // from where they are used.
    std::vector<Oid> types(s.used_.size(), 0);
    for (size_t i = 0; i < types.size(); ++i)
      if (!s.used_[i]) types[i] = kText;
    // Preparing a write takes its table's lock already: within the open's
    // bounded wait it is tried again like a statement.
    for (;;) {
      EnsureConnected();
      if (s.generation_ == generation_) return;  // by the session step, on connecting
      Result r = Exchange([&](PGconn* c) {
        return PQsendPrepare(c, s.name_.c_str(), s.sql_.c_str(), static_cast<int>(types.size()),
                             types.empty() ? nullptr : types.data());
      });
      if (r && PQresultStatus(r.get()) == PGRES_COMMAND_OK) break;
      if (RetryLock(r.get())) continue;
      Fail(r.get());
    }
    Result d = Call([&](PGconn* c) { return PQsendDescribePrepared(c, s.name_.c_str()); });
    // Prepared again on a new connection, the statement keeps the values
    // bound to it: the run that follows uses them.
    const size_t n = static_cast<size_t>(PQnparams(d.get()));
    if (s.params_.size() != n) s.params_.assign(n, std::nullopt);
    s.desc_ = std::move(d);
    s.generation_ = generation_;
  }

  // The owner's step on the session just made; its statements run on it
  // as any caller's do, but a connection lost meanwhile is not made again
  // inside the step.
  void RunSessionSetup() {
    if (!setup_) return;
    in_setup_ = true;
    try {
      setup_();
    } catch (const std::exception& e) {
      in_setup_ = false;
      conn_.reset();
      in_txn_ = false;
      Throw(kErrConnection, "Could not set up the session with the database server: " + FirstLine(e.what()));
    }
    in_setup_ = false;
  }

  // Connects again when the connection was lost, at most once in each
  // pause: in between, calls fail at once.  The attempt waits within the
  // call's bound, and not at all once the server stopped answering: then it
  // goes on a step at a time at each call and each turn until it is done.
  void EnsureConnected() {
    if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) return;
    if (in_setup_) Throw(kErrConnection, "The connection to the database server was lost while the session was set up.");
    conn_.reset();
    if (!Attempting()) {
      const Clock::time_point now = Now();
      if (now < next_attempt_)
        Throw(kErrConnection, "The connection to the database server was lost; it is tried again shortly" +
                                  (last_failure_.empty() ? std::string() : " (" + last_failure_ + ")") + ".");
      next_attempt_ = now + std::chrono::milliseconds(o_.reconnect_pause_ms);
      StartConnect();
    }
    if (!AdvanceConnect(stalled_ ? Now() : CallDeadline()))
      Throw(kErrConnection, "The connection to the database server was lost; it is being made again.");
  }

  // ---- the client's own clock over every wait ----

  using Clock = std::chrono::steady_clock;
  Clock::time_point Now() const { return o_.clock ? o_.clock() : Clock::now(); }

  // Where the call's waits end: the end of the caller's turn once turns
  // are begun, else the call's own budget from now; none without a budget.
  Clock::time_point CallDeadline() const {
    if (o_.budget_ms <= 0) return Clock::time_point::max();
    if (turns_) return turn_end_;
    return Now() + std::chrono::milliseconds(o_.budget_ms);
  }

  std::string NoAnswerText() const {
    return "the server did not answer within " + std::to_string(o_.budget_ms) + " ms";
  }

  // Waits until the socket is ready for one of `events` (POLLIN, POLLOUT),
  // or the deadline passes: false then.  A failed poll counts as ready:
  // libpq reports what is wrong with the socket.
  bool WaitSocket(int fd, short events, Clock::time_point deadline) const {
    if (fd < 0) return true;
    for (;;) {
      int ms = -1;
      if (deadline != Clock::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Now()).count();
        // In slices, so that a clock of the caller's is read again.
        ms = static_cast<int>(std::clamp<long long>(left, 0, 1000));
      }
      pollfd p{fd, events, 0};
      const int n = ::poll(&p, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n != 0) return true;
      if (ms == 0 || Now() >= deadline) return false;
    }
  }

  // ---- connecting, a step at a time ----

  bool Attempting() const { return connecting_ || resolving_; }

  // An attempt begins: with the name of the site's host resolved first,
  // off this thread, when libpq would resolve it (and wait for the
  // resolver) itself.
  void StartConnect() {
    connect_started_ = Now();
    if (host_name_.empty()) {
      StartLibpq("");
      return;
    }
    auto r = std::make_shared<Resolution>();
    std::function<std::string(const std::string&)> resolve = o_.resolve ? o_.resolve : ResolveHost;
    std::thread([r, resolve, host = host_name_] {
      std::string addr, error;
      try {
        addr = resolve(host);
      } catch (const std::exception& e) {
        error = e.what();
      }
      std::lock_guard<std::mutex> lock(r->m);
      r->addr = std::move(addr);
      r->error = std::move(error);
      r->done = true;
      r->cv.notify_all();
    }).detach();
    resolving_ = std::move(r);
  }

  // The resolution under way, waited for until the deadline: false while
  // it is not done.
  bool AdvanceResolution(Clock::time_point deadline) {
    const Clock::time_point give_up = connect_started_ + std::chrono::seconds(std::max(1, o_.connect_timeout_s));
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(resolving_->m);
        if (resolving_->done) break;
        const Clock::time_point until = std::min(deadline, give_up);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Now()).count();
        if (left > 0)
          resolving_->cv.wait_for(lock, std::chrono::milliseconds(std::min<long long>(left, 1000)));
        if (resolving_->done) break;
      }
      if (Now() >= give_up) {
        resolving_.reset();
        ConnectFailed("the name " + host_name_ + " was not resolved within " + std::to_string(o_.connect_timeout_s) +
                      " s");
      }
      if (Now() >= deadline) return false;
    }
    const std::shared_ptr<Resolution> r = std::move(resolving_);
    if (!r->error.empty() || r->addr.empty())
      ConnectFailed("could not resolve the name " + host_name_ + (r->error.empty() ? "" : ": " + r->error));
    StartLibpq(r->addr);
    return true;
  }

  void StartLibpq(const std::string& hostaddr) {
    const std::string connect = std::to_string(o_.connect_timeout_s);
    // Ours first: the site's connection string, expanded in dbname's place,
    // overrides any of them.
    // The address resolved for the site's host goes with it: the name
    // stays the host's for TLS and the password file.
    const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                          "keepalives_count", "tcp_user_timeout", "client_encoding", "application_name",
                          "dbname", hostaddr.empty() ? nullptr : "hostaddr", nullptr};
    const char* values[] = {connect.c_str(), "1", "10", "3", "3", "20000", "UTF8", o_.application_name.c_str(),
                            conninfo_.c_str(), hostaddr.c_str(), nullptr};
    Conn c(PQconnectStartParams(keys, values, 1));
    if (!c || PQstatus(c.get()) == CONNECTION_BAD) {
      const std::string msg = c ? FirstLine(PQerrorMessage(c.get())) : "out of memory";
      ConnectFailed(msg);
    }
    connecting_ = std::move(c);
    connect_poll_ = PGRES_POLLING_WRITING;
  }

  [[noreturn]] void ConnectFailed(const std::string& why) {
    connecting_.reset();
    last_failure_ = why;
    Throw(kErrConnection, "Could not connect to the database server: " + why);
  }

  // Drives the attempt until it is done or the deadline passes (false: not
  // done yet; a deadline of now never waits).  The attempt itself ends,
  // failed, connect_timeout_s after it began, whatever libpq does.
  bool AdvanceConnect(Clock::time_point deadline) {
    if (resolving_ && !AdvanceResolution(deadline)) return false;
    const Clock::time_point give_up = connect_started_ + std::chrono::seconds(std::max(1, o_.connect_timeout_s));
    while (connect_poll_ != PGRES_POLLING_OK) {
      if (connect_poll_ == PGRES_POLLING_FAILED) ConnectFailed(FirstLine(PQerrorMessage(connecting_.get())));
      if (Now() >= give_up)
        ConnectFailed("the server did not answer within " + std::to_string(o_.connect_timeout_s) + " s");
      const bool ready = WaitSocket(PQsocket(connecting_.get()),
                                    connect_poll_ == PGRES_POLLING_WRITING ? POLLOUT : POLLIN,
                                    std::min(deadline, give_up));
      if (!ready) {
        if (Now() >= deadline) return false;
        continue;
      }
      connect_poll_ = PQconnectPoll(connecting_.get());
    }
    conn_ = std::move(connecting_);
    stalled_ = false;
    last_failure_.clear();
    SetUpSession();
    return true;
  }

  // The session's bounds, whatever the connection string says (one round
  // trip), then the owner's step.
  void SetUpSession() {
    PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
    // Never blocks: every wait is the poll's, under the client's clock.
    if (PQsetnonblocking(conn_.get(), 1) != 0) {
      const std::string msg = FirstLine(PQerrorMessage(conn_.get()));
      conn_.reset();
      Throw(kErrConnection, "Could not set up the session with the database server: " + msg);
    }
    const std::string bounds = "SET lock_timeout = " + std::to_string(lock_wait_ ? kLockSliceMs : o_.lock_timeout_ms) +
                               "; SET statement_timeout = " + std::to_string(o_.statement_timeout_ms) +
                               "; SET idle_in_transaction_session_timeout = " +
                               std::to_string(o_.statement_timeout_ms * 4);
    Result set = Exchange([&](PGconn* c) { return PQsendQuery(c, bounds.c_str()); });
    if (!set || PQresultStatus(set.get()) != PGRES_COMMAND_OK) {
      const std::string msg = FirstLine(set ? PQresultErrorMessage(set.get()) : PQerrorMessage(conn_.get()));
      conn_.reset();
      Throw(kErrConnection, "Could not set up the session with the database server: " + msg);
    }
    name_ = std::string("database ") + PQdb(conn_.get()) + " on " +
            (PQhost(conn_.get()) ? PQhost(conn_.get()) : "localhost");
    ++generation_;
    in_txn_ = false;
    RunSessionSetup();
  }

  // ---- one request and its answer ----

  // Sends what `send` queues and collects the answer: the first failed
  // result, else the last one.  Every wait ends at the call's deadline;
  // past it the connection is closed (never cancelled: a cancel request
  // is a connect of its own, which a cut network holds) and the call fails
  // as lost.
  template <typename F>
  Result Exchange(F send) {
    PGconn* c = conn_.get();
    ++round_trips_;
    if (!send(c)) Fail(nullptr);
    const Clock::time_point deadline = CallDeadline();
    for (;;) {
      const int f = PQflush(c);
      if (f == 0) break;
      if (f < 0) Fail(nullptr);
      // The server may be sending meanwhile: what it sends is taken in.
      if (!WaitSocket(PQsocket(c), POLLIN | POLLOUT, deadline)) TimedOut();
      if (!PQconsumeInput(c)) Fail(nullptr);
    }
    Result kept;
    for (;;) {
      while (PQisBusy(c)) {
        if (!WaitSocket(PQsocket(c), POLLIN, deadline)) TimedOut();
        if (!PQconsumeInput(c)) Fail(nullptr);
      }
      Result r(PQgetResult(c));
      if (!r) break;
      if (!kept || Succeeded(kept.get())) kept = std::move(r);
    }
    return kept;
  }

  [[noreturn]] void TimedOut() {
    conn_.reset();
    in_txn_ = false;
    stalled_ = true;
    next_attempt_ = {};
    last_failure_ = NoAnswerText();
    Throw(kErrConnection, "The connection to the database server was lost: " + NoAnswerText() +
                              "; it is closed and made again once the server answers.");
  }

  // Runs one request that returns a result; throws its mapped error.
  template <typename F>
  Result Call(F send) {
    EnsureConnected();
    Result r = Exchange(send);
    if (r && Succeeded(r.get())) return r;
    Fail(r.get());
  }

  [[noreturn]] void Fail(const PGresult* r) {
    const std::string state = r ? ResultState(r) : "";
    if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK || state.empty()) {
      // Lost, or a failure of libpq's own without the server's word (a
      // broken socket it has not marked yet, a reply it could not read):
      // reported as lost with libpq's text, and connected again at the
      // next call; a transaction that was open is gone with it.
      std::string msg = r ? FirstLine(PQresultErrorMessage(r)) : "";
      if (msg.empty() && conn_) msg = FirstLine(PQerrorMessage(conn_.get()));
      if (msg.empty()) msg = "no reason given";
      conn_.reset();
      in_txn_ = false;
      next_attempt_ = {};
      last_failure_ = msg;
      Throw(kErrConnection, "The connection to the database server was lost: " + msg);
    }
    const char* c = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME);
    FailWith(state, FirstLine(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY)), c ? c : "");
  }

  void NoteTransaction() {
    in_txn_ = PQtransactionStatus(conn_.get()) == PQTRANS_INTRANS || PQtransactionStatus(conn_.get()) == PQTRANS_INERROR;
  }

  std::string conninfo_;
  PgOptions o_;
  Conn conn_;
  // An attempt to connect under way, with its start and libpq's last word;
  // before libpq's part, the resolution of the host's name.
  struct Resolution {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::string addr, error;
  };
  std::string host_name_;  // the site's host when libpq would resolve it
  std::shared_ptr<Resolution> resolving_;
  Conn connecting_;
  Clock::time_point connect_started_{};
  PostgresPollingStatusType connect_poll_ = PGRES_POLLING_FAILED;
  // Turns of the caller's loop: begun once, each call's waits end with the
  // turn's budget.
  bool turns_ = false;
  Clock::time_point turn_end_{};
  // The server stopped answering: nothing waits for it until a new
  // connection is made.
  bool stalled_ = false;
  std::string last_failure_;
  std::string name_;
  uint64_t generation_ = 0;
  uint64_t statements_ = 0;  // prepared statements named so far
  bool in_txn_ = false;
  uint64_t round_trips_ = 0;
  Clock::time_point next_attempt_{};
  std::unique_ptr<LockWait> lock_wait_;
  std::function<void()> setup_;
  bool in_setup_ = false;
  std::unordered_map<std::string, std::unique_ptr<PgStatement>> cache_;

  friend class PgStatement;

 public:
  // Table and column names of a result column's origin, by table OID.
  ColumnOrigin OriginOf(Oid table, int column) {
    if (table == 0 || column <= 0) return {};
    auto it = origins_.find(table);
    if (it == origins_.end()) {
      Statement& s = Prepare(
          "SELECT c.relname, a.attnum::int8, a.attname FROM pg_catalog.pg_class c "
          "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 WHERE c.oid = ?1::oid");
      StmtReset reset(s);
      s.BindInt64(1, static_cast<int64_t>(table));
      Origins o;
      while (s.Step()) {
        o.table = std::string(s.Text(0));
        o.columns[static_cast<int>(s.Int64(1))] = std::string(s.Text(2));
      }
      it = origins_.emplace(table, std::move(o)).first;
    }
    auto c = it->second.columns.find(column);
    if (c == it->second.columns.end()) return {};
    return {it->second.table, c->second};
  }

  // An advisory lock of the session (released when the session ends),
  // keys 0 to 2^31-1: the lock's class 0, its object the key.
  bool HasSessions() const override { return true; }
  bool TryLockSession(int64_t key) override {
    Statement& s = Prepare("SELECT pg_try_advisory_lock(?1::bigint)::int");
    StmtReset reset(s);
    s.BindInt64(1, key);
    return s.Step() && s.Int64(0) != 0;
  }
  int64_t SessionLockHolder(int64_t key) override {
    Statement& s = Prepare(
        "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 0 AND objsubid = 1 "
        "AND objid = ?1::bigint::oid AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
    StmtReset reset(s);
    s.BindInt64(1, key);
    return s.Step() ? s.Int64(0) : 0;
  }
  bool EndSession(int64_t pid) override {
    Statement& s = Prepare("SELECT pg_terminate_backend(?1::int)::int");
    StmtReset reset(s);
    s.BindInt64(1, pid);
    return s.Step() && s.Int64(0) != 0;
  }

 private:
  struct Origins {
    std::string table;
    std::map<int, std::string> columns;
  };
  std::unordered_map<Oid, Origins> origins_;
};

bool PgStatement::Step() {
  if (!res_) be_.Run(*this);
  ++row_;
  if (row_ < PQntuples(res_.get())) return true;
  row_ = PQntuples(res_.get());
  return false;
}

ColumnOrigin PgStatement::Origin(int col) const {
  if (!desc_ || col < 0 || col >= PQnfields(desc_.get())) return {};
  return be_.OriginOf(PQftable(desc_.get(), col), PQftablecol(desc_.get(), col));
}

}  // namespace

std::string PgDialect(std::string_view sql, std::vector<bool>* params) {
  if (params) params->clear();
  std::string out;
  out.reserve(sql.size() + 16);
  size_t i = 0;
  const size_t n = sql.size();
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  auto param_at = [&](size_t j) {  // ?n or $n at j (after blanks)
    while (j < n && std::isspace(static_cast<unsigned char>(sql[j]))) ++j;
    return j + 1 < n && (sql[j] == '?' || sql[j] == '$') && std::isdigit(static_cast<unsigned char>(sql[j + 1]));
  };
  // A dollar-quoted string's opening tag at j ($$ or $name$), its length or 0.
  auto dollar_tag = [&](size_t j) -> size_t {
    if (sql[j] != '$' || (j > 0 && (is_word(sql[j - 1]) || sql[j - 1] == '$'))) return 0;
    size_t k = j + 1;
    if (k < n && (std::isalpha(static_cast<unsigned char>(sql[k])) || sql[k] == '_'))
      while (k < n && is_word(sql[k])) ++k;
    return k < n && sql[k] == '$' ? k + 1 - j : 0;
  };
  while (i < n) {
    const char c = sql[i];
    if (const size_t tag = c == '$' ? dollar_tag(i) : 0) {
      // A function's body or a string written for the server itself: as it is.
      const size_t close = sql.find(sql.substr(i, tag), i + tag);
      const size_t end = close == std::string_view::npos ? n : close + tag;
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {  // a block comment, nested ones inside
      size_t j = i + 2;
      for (int depth = 1; j < n && depth > 0;) {
        if (sql[j] == '/' && j + 1 < n && sql[j + 1] == '*') {
          ++depth;
          j += 2;
        } else if (sql[j] == '*' && j + 1 < n && sql[j + 1] == '/') {
          --depth;
          j += 2;
        } else {
          ++j;
        }
      }
      out.append(sql.substr(i, j - i));
      i = j;
    } else if (c == '\'') {  // a string, '' inside
      size_t j = i + 1;
      while (j < n) {
        if (sql[j] == '\'' && j + 1 < n && sql[j + 1] == '\'') j += 2;
        else if (sql[j] == '\'') break;
        else ++j;
      }
      out.append(sql.substr(i, std::min(j + 1, n) - i));
      i = j + 1;
    } else if (c == '"') {  // a quoted name: folded as unquoted names are
      size_t j = i + 1;
      out += '"';
      while (j < n) {
        if (sql[j] == '"' && j + 1 < n && sql[j + 1] == '"') {
          out += "\"\"";
          j += 2;
        } else if (sql[j] == '"') {
          break;
        } else {
          out += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[j++])));
        }
      }
      out += '"';
      i = j + 1;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      const size_t j = sql.find('\n', i);
      const size_t end = j == std::string_view::npos ? n : j;
      out.append(sql.substr(i, end - i));
      i = end;
    } else if ((c == '?' || c == '$') && i + 1 < n && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
      size_t j = i + 1;
      size_t number = 0;
      while (j < n && std::isdigit(static_cast<unsigned char>(sql[j])) && number < 100000)
        number = number * 10 + static_cast<size_t>(sql[j++] - '0');
      if (params && number > 0 && number < 100000) {
        if (params->size() < number) params->resize(number, false);
        (*params)[number - 1] = true;
      }
      out += '$';
      out.append(sql.substr(i + 1, j - i - 1));
      i = j;
    } else if (is_word(c)) {
      size_t j = i;
      while (j < n && is_word(sql[j])) ++j;
      const std::string_view w = sql.substr(i, j - i);
      if (IEq(w, "IS") && (i == 0 || !is_word(sql[i - 1]))) {
        // IS ?n / IS NOT ?n: equal (or not) with NULL equal to NULL.
        size_t k = j;
        while (k < n && std::isspace(static_cast<unsigned char>(sql[k]))) ++k;
        size_t not_end = k;
        while (not_end < n && is_word(sql[not_end])) ++not_end;
        const bool negated = IEq(sql.substr(k, not_end - k), "NOT");
        if (param_at(negated ? not_end : j)) {
          out += negated ? "IS DISTINCT FROM" : "IS NOT DISTINCT FROM";
          i = negated ? not_end : j;
          continue;
        }
      }
      out.append(w);
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string ReadPgSiteFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    Throw(kErrCannotFindFile, "Could not find file '" + path + "'.");
  if (st.st_size > 65536) Throw(kErrInvalidArgument, "The file '" + path + "' is too large for a connection string.");
  std::ifstream in(path);
  if (!in) Throw(kErrCannotFindFile, "Could not open file '" + path + "'.");
  std::string line, found;
  int lines = 0;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    found = line;
    ++lines;
  }
  if (lines != 1)
    Throw(kErrInvalidArgument, "The file '" + path + "' must hold one connection string (it holds " +
                                   std::to_string(lines) + " lines that are not comments).");
  return found;
}

std::unique_ptr<Backend> OpenPostgres(const std::string& conninfo, const PgOptions& options) {
  char* err = nullptr;
  std::unique_ptr<PQconninfoOption, ConninfoFree> parsed(PQconninfoParse(conninfo.c_str(), &err));
  if (!parsed) {
    const std::string why = err ? FirstLine(err) : "out of memory";
    PQfreemem(err);
    Throw(kErrInvalidArgument, "The connection string is not valid: " + why);
  }
  for (PQconninfoOption* o = parsed.get(); o->keyword; ++o)
    if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val)
      Throw(kErrInvalidArgument,
            "The connection string holds a password; it belongs in libpq's password file (~/.pgpass), "
            "never in a connection string.");
  auto b = std::make_unique<PgBackend>(conninfo, options);
  b->Connect();
  return b;
}

}  // namespace dao::backend
