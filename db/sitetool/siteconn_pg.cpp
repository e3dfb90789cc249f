// The site tool's connection to a PostgreSQL site (NAME.pg).
#include <libpq-fe.h>

#include <memory>

#include "conninfo.h"
#include "siteconn.h"

namespace drovana::site {
namespace {

// A deleter so each PGresult is cleared on every path, including when Check throws.
struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;

// ?N (the tool's spelling of a parameter) as $N.  The tool's own SQL has no
// '?' inside its literals.
std::string Dollars(const std::string& sql) {
  // Each '?' becomes '$', byte for byte: "WHERE a = ?1 AND b = ?2" becomes "WHERE a = $1 AND b =
  // $2".
  std::string out;
  out.reserve(sql.size());
  for (char c : sql) out += c == '?' ? '$' : c;
  return out;
}

// libpq's messages end in a newline; trailing newlines and spaces are cut, and a null message
// gives "".
std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class PgConnection final : public SiteConnection {
 public:
  explicit PgConnection(const std::string& conninfo) {
    // Defaults are added only for keys the string lacks, so the user's own values win.
    Conninfo c = Conninfo::Parse(conninfo);
    // A server that does not answer is said so in bounded time.
    if (!c.Has("connect_timeout")) c.Set("connect_timeout", "10");
    if (!c.Has("application_name")) c.Set("application_name", "drovana-site");
    conn_ = PQconnectdb(c.Text().c_str());
    // PQconnectdb returns null only when it cannot allocate the connection object.
    if (conn_ == nullptr) throw SiteError("Could not connect to the database: out of memory.");
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string msg = Trimmed(PQerrorMessage(conn_));
      // The destructor does not run when the constructor throws, so the failed connection is freed
      // here.
      PQfinish(conn_);
      conn_ = nullptr;
      throw SiteError("Could not connect to the database: " + msg);
    }
    // Text goes to the server and comes back as UTF-8.
    PQsetClientEncoding(conn_, "UTF8");
    // Notices (an object that exists already, a cascade) say nothing the
    // tool's user acts on.
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~PgConnection() override { PQfinish(conn_); }

  void Script(const std::string& sql) override {
    // PQexec accepts several statements in one string and returns the last result, stopping at the
    // first one that fails.
    Result r(PQexec(conn_, sql.c_str()));
    Check(r.get());
  }

  int64_t Run(const std::string& sql, const std::vector<SqlParam>& params,
              const std::function<void(const SqlRow&)>& row) override {
    std::vector<const char*> values;
    // A null pointer is how libpq receives SQL NULL.
    for (const SqlParam& p : params) values.push_back(p ? p->c_str() : nullptr);
    // No parameter types are given, so the server infers them; parameters and results both use
    // text format.
    Result r(PQexecParams(conn_, Dollars(sql).c_str(), static_cast<int>(values.size()), nullptr,
                          values.data(), nullptr, nullptr, 0));
    Check(r.get());
    const int rows = PQntuples(r.get());
    const int cols = PQnfields(r.get());
    SqlRow out;
    // The whole result is already in memory; with no callback, no row is converted.
    for (int i = 0; i < rows && row; ++i) {
      out.assign(static_cast<size_t>(cols), SqlValue{});
      for (int c = 0; c < cols; ++c) {
        if (PQgetisnull(r.get(), i, c)) continue;
        out[static_cast<size_t>(c)].null = false;
        out[static_cast<size_t>(c)].text.assign(PQgetvalue(r.get(), i, c),
                                               static_cast<size_t>(PQgetlength(r.get(), i, c)));
      }
      row(out);
    }
    const char* changed = PQcmdTuples(r.get());
    // PQcmdTuples gives an empty string when the command reports no count, and that counts as 0.
    return changed && *changed ? std::strtoll(changed, nullptr, 10) : 0;
  }

  void BeginWrite() override { Script("BEGIN"); }
  void Commit() override { Script("COMMIT"); }
  // Errors are ignored so this cannot throw, and the result is cleared at once.
  void Rollback() noexcept override { PQclear(PQexec(conn_, "ROLLBACK")); }

 private:
  void Check(PGresult* r) {
    // A null result, from lack of memory or a lost connection, counts as fatal, and its message
    // comes from the connection instead.
    const ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    // Any other status, such as an error or a COPY, throws.
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return;
    throw SiteError(Trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_)));
  }

  PGconn* conn_ = nullptr;
};

}  // namespace

std::unique_ptr<SiteConnection> OpenPostgres(const std::string& conninfo) {
  return std::make_unique<PgConnection>(conninfo);
}

}  // namespace drovana::site
