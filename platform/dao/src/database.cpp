/*
 * Implements Database as a thin handle over a shared Connection. It keeps the stored-query catalog
 * in the table sysStoredQuery and routes ad-hoc SQL, whole-table reads and action queries through
 * temporary QueryDefs. Lock waits, turns, session setup and write fencing are forwarded to the
 * backend or recorded on the connection. Every catalog write checks the fence before it prepares
 * anything. The catalog table is made only when the first query is stored.
 */
#include "dao/database.h"

#include <cctype>

#include "connection.h"
#include "backend_open.h"

namespace dao {
namespace {

// Admits a letter or underscore, then letters, digits and underscores. Anything else is refused
// before the name is pasted into "SELECT * FROM".
bool IsIdentifier(std::string_view s) {
  if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

}  // namespace

void Database::WaitForLocksUntil(std::chrono::steady_clock::time_point deadline, std::function<void()> on_wait) {
  conn_->be->WaitForLocksUntil(
      std::make_unique<backend::LockWait>(backend::LockWait{deadline, std::move(on_wait), false}));
}

bool Database::EndLockWait() { return conn_->be->EndLockWait(); }

void Database::RefuseWrites(const Error& refusal) { conn_->writeRefusal = refusal; }

bool Database::WritesRefused() const { return conn_->writeRefusal.has_value(); }

void Database::BeginTurn() { conn_->be->BeginTurn(); }

Database Database::Open(const std::string& path, const DatabaseOptions& options) {
  auto conn = std::make_shared<Connection>();
  conn->path = path;
  conn->options = options;
  conn->be = backend::OpenBackend(path, options);
  // The open takes no write lock: the catalog is made when the first query
  // is stored (a site's schema already holds it).
  return Database(std::move(conn));
}

void Database::SetSessionSetup(std::function<void(Database&)> step) {
  // An empty step clears the backend's setup instead of wrapping a null function.
  if (!step) {
    conn_->be->SetSessionSetup({});
    return;
  }
  // The backend the step belongs to lives inside the connection: the step
  // holds it weakly, and runs only within a call that holds it.
  std::weak_ptr<Connection> weak = conn_;
  // The closure is stored inside the backend, which the Connection owns. Holding the connection
  // strongly would form a cycle, and the connection would never be freed.
  conn_->be->SetSessionSetup([weak, step = std::move(step)] {
    std::shared_ptr<Connection> conn = weak.lock();
    if (!conn) return;
    Database db(std::move(conn));
    step(db);
  });
}

const std::string& Database::Path() const { return conn_->path; }

bool Database::StillAtItsPath() const { return conn_->be->StillAtItsPath(); }

QueryDef Database::QueryDefs(std::string_view name) const {
  // A database without the catalog table has no stored queries, so the lookup fails with 3265
  // without running any statement.
  if (!conn_->HasTable("sysStoredQuery")) Throw(kErrItemNotFound, "Item not found in this collection.");
  Statement& s =
      conn_->Prepare("SELECT Name, SqlText, DateCreated, LastUpdated FROM sysStoredQuery WHERE Name = ?1");
  StmtReset reset(s);
  s.BindText(1, name);
  if (!s.Step()) Throw(kErrItemNotFound, "Item not found in this collection.");
  // The dates are stored as OLE day numbers, so they are read back as doubles.
  return QueryDef(MakeQueryState(conn_, std::string(s.Text(0)), std::string(s.Text(1)), OleDate{s.Double(2)},
                                 OleDate{s.Double(3)}));
}

bool Database::HasQueryDef(std::string_view name) const {
  if (!conn_->HasTable("sysStoredQuery")) return false;
  Statement& s = conn_->Prepare("SELECT 1 FROM sysStoredQuery WHERE Name = ?1");
  StmtReset reset(s);
  s.BindText(1, name);
  return s.Step();
}

std::vector<std::string> Database::QueryDefNames() const {
  if (!conn_->HasTable("sysStoredQuery")) return {};
  Statement& s = conn_->Prepare("SELECT Name FROM sysStoredQuery ORDER BY Name");
  StmtReset reset(s);
  std::vector<std::string> names;
  while (s.Step()) names.emplace_back(s.Text(0));
  return names;
}

void Database::DeleteQueryDef(std::string_view name) {
  conn_->RefuseIfFenced();
  if (!conn_->HasTable("sysStoredQuery")) Throw(kErrItemNotFound, "Item not found in this collection.");
  Statement& s = conn_->Prepare("DELETE FROM sysStoredQuery WHERE Name = ?1");
  StmtReset reset(s);
  s.BindText(1, name);
  // Drains the statement so the delete completes before Changes is read.
  while (s.Step()) {
  }
  // Zero rows deleted means the name was not stored.
  if (s.Changes() == 0) Throw(kErrItemNotFound, "Item not found in this collection.");
}

QueryDef Database::CreateQueryDef(std::string_view name, std::string_view jet_sql) {
  if (name.empty()) Throw(kErrInvalidArgument, "A stored query needs a name.");
  // The fence is checked after the name check, so a nameless call reports 3001 even on a fenced
  // database.
  conn_->RefuseIfFenced();
  // The translation is made only to validate the text. It is discarded, and the verbatim text is
  // what gets stored.
  try {
    (void)jetsql::Translate(jet_sql);
  } catch (const jetsql::TranslateError& e) {
    Throw(kErrReserved, "Syntax error in query '" + std::string(name) + "': " + e.what());
  }
  // The catalog's DDL comes from the backend, so each engine creates the table in its own dialect.
  // Exec checks the fence again.
  if (!conn_->HasTable("sysStoredQuery")) conn_->Exec(conn_->be->CatalogDdl());
  const OleDate now = conn_->Now();
  Statement& s =
      conn_->Prepare("INSERT INTO sysStoredQuery (Name, SqlText, DateCreated, LastUpdated) VALUES (?1, ?2, ?3, ?3)");
  {
    StmtReset reset(s);
    s.BindText(1, name);
    s.BindText(2, jet_sql);
    // Parameter 3 fills both DateCreated and LastUpdated, so the two are equal on creation.
    s.BindDouble(3, now.days);
    while (StepIn(s, "query " + std::string(name))) {
    }
  }
  // The returned handle carries the same instant that was written, without reading the row back.
  return QueryDef(MakeQueryState(conn_, std::string(name), std::string(jet_sql), now, now));
}

// Has an empty name, so it is never written to the catalog.
QueryDef Database::TemporaryQueryDef(std::string_view jet_sql) const {
  const OleDate now = conn_->Now();
  return QueryDef(MakeQueryState(conn_, {}, std::string(jet_sql), now, now));
}

Recordset Database::OpenTable(std::string_view table) const {
  if (!IsIdentifier(table)) Throw(kErrUnknownTable, "Cannot find the input table or query '" + std::string(table) + "'.");
  // Table throws 3078 for an unknown table. The query is built from the stored spelling, not the
  // caller's.
  const TableInfo& info = conn_->Table(table);
  return TemporaryQueryDef("SELECT * FROM " + info.name).OpenRecordset();
}

Recordset Database::OpenRecordset(std::string_view jet_sql) const { return TemporaryQueryDef(jet_sql).OpenRecordset(); }

int64_t Database::Execute(std::string_view jet_sql) { return TemporaryQueryDef(jet_sql).Execute(); }

}  // namespace dao
