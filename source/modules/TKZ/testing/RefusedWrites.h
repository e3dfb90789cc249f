// Tests only: the ways a site's database refuses the server's writes for a
// while (another program holding its write lock past the busy time-out, a
// full disk, a failing disk, a file system turned read-only, a write the
// system refuses), one table for every test that checks that nothing the
// server decided is lost meanwhile.
//
// A RefusedWrites object must be made before the database is opened (the
// fault-injecting VFS becomes the default for every connection opened after
// it) and outlive the document.
//
// A site on PostgreSQL (NAME.pg) refuses the same ways from the server
// itself: another connection holds an exclusive lock on every table, or a
// statement trigger on every table raises the SQLSTATE of the refusal (disk
// full 53100, I/O error 58030, read-only 25006, permission denied 42501).
#pragma once

#include <libpq-fe.h>
#include <sqlite3.h>

#include <fstream>

#include <memory>
#include <string>

#include "App.h"
#include "fault_vfs.h"

struct WriteRefusal {
  const char* what;
  int code;  // the SQLite code every write fails with; 0: another program's lock
  const char* sqlstate;  // PostgreSQL's
};

inline constexpr WriteRefusal kWriteRefusals[] = {
    {"locked by another program", 0, ""},
    {"disk full", SQLITE_FULL, "53100"},
    {"I/O error", SQLITE_IOERR_WRITE, "58030"},
    {"read-only file system", SQLITE_READONLY, "25006"},
    {"write refused by the system", SQLITE_PERM, "42501"},
};

class RefusedWrites {
 public:
  RefusedWrites() = default;
  ~RefusedWrites() { End(); }
  RefusedWrites(const RefusedWrites&) = delete;
  RefusedWrites& operator=(const RefusedWrites&) = delete;

  // From now on the site's database (g_strDatabaseFile) refuses writes.
  bool Begin(const WriteRefusal& how) {
    End();
    const std::string pg = PgConninfo();
    if (!pg.empty()) return BeginOnServer(pg, how);
    if (how.code != 0) {
      vfs_.FailWrites(how.code);
      return true;
    }
    if (sqlite3_open(g_strDatabaseFile.c_str(), &holder_) != SQLITE_OK) return false;
    return sqlite3_exec(holder_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // Writes are taken again.
  void End() {
    vfs_.FailWrites(0);
    if (pg_ != nullptr) {
      Run(triggered_ ? kDropTriggers : "ROLLBACK");
      PQfinish(pg_);
      pg_ = nullptr;
      triggered_ = false;
    }
    if (holder_ != nullptr) {
      sqlite3_exec(holder_, "COMMIT;", nullptr, nullptr, nullptr);
      sqlite3_close(holder_);
      holder_ = nullptr;
    }
  }

 private:
  static constexpr const char* kDropTriggers =
      "DO $$ DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' LOOP "
      "EXECUTE format('DROP TRIGGER IF EXISTS refuse_writes ON %I', t.tablename); END LOOP; END $$;";

  // The connection string of the site's NAME.pg, or empty for an SQLite site.
  static std::string PgConninfo() {
    const std::string& path = g_strDatabaseFile;
    if (path.size() < 3 || path.compare(path.size() - 3, 3, ".pg") != 0) return {};
    std::ifstream in(path);
    std::string line, found;
    while (std::getline(in, line))
      if (!line.empty() && line[0] != '#') found = line;
    return found;
  }
  bool Run(const std::string& sql) {
    PGresult* r = PQexec(pg_, sql.c_str());
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok;
  }
  bool BeginOnServer(const std::string& conninfo, const WriteRefusal& how) {
    pg_ = PQconnectdb(conninfo.c_str());
    if (PQstatus(pg_) != CONNECTION_OK) return false;
    PQsetNoticeProcessor(pg_, [](void*, const char*) {}, nullptr);
    if (how.code == 0)
      return Run("BEGIN; DO $$ DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = "
                 "'public' LOOP EXECUTE format('LOCK TABLE %I IN EXCLUSIVE MODE', t.tablename); END LOOP; END $$;");
    triggered_ = true;
    return Run(std::string("CREATE OR REPLACE FUNCTION refuse_writes() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                           "RAISE EXCEPTION 'writes refused' USING ERRCODE = TG_ARGV[0]; END $$;"
                           "DO $$ DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = "
                           "'public' LOOP EXECUTE format('CREATE TRIGGER refuse_writes BEFORE INSERT OR UPDATE OR "
                           "DELETE ON %I FOR EACH STATEMENT EXECUTE FUNCTION refuse_writes(%L)', t.tablename, '") +
               how.sqlstate + "'); END LOOP; END $$;");
  }

  dao::testing::FaultVfs vfs_;
  sqlite3* holder_ = nullptr;
  PGconn* pg_ = nullptr;
  bool triggered_ = false;
};
