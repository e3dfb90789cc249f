#include "pgsite.h"

#include <cctype>
#include <fstream>
#include <memory>

#include "conninfo.h"
#include "siteconn.h"

namespace drovana::site {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A role's name as an SQL identifier; a site name holds only letters,
// digits, '_' and '-', so there is no quote inside to double.
std::string Ident(const std::string& name) { return "\"" + name + "\""; }

// What each role may do.  The server reads and writes every table (the
// stored-query catalog is its own: it may create it in the schema) and uses
// every sequence; a client reads every table and adds requests and their
// parameters, drawing their keys from the tables' sequences.  Nobody else
// connects to the database but its owner.
std::string GrantsSql(const std::string& server, const std::string& client) {
  const std::string s = Ident(server), c = Ident(client);
  return "CREATE ROLE " + s + " LOGIN;\n"
         "CREATE ROLE " + c + " LOGIN;\n"
         "DO $grants$ BEGIN\n"
         "  EXECUTE format('REVOKE ALL ON DATABASE %I FROM PUBLIC', current_database());\n"
         "  EXECUTE format('GRANT CONNECT, TEMPORARY ON DATABASE %I TO " + s + ", " + c + "', current_database());\n"
         "END $grants$;\n"
         "GRANT USAGE, CREATE ON SCHEMA public TO " + s + ";\n"
         "GRANT USAGE ON SCHEMA public TO " + c + ";\n"
         "GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO " + s + ";\n"
         "GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA public TO " + s + ";\n"
         "GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + c + ";\n"
         "DO $grants$ DECLARE t record; q record; BEGIN\n"
         "  FOR t IN SELECT k.oid, k.relname FROM pg_class k JOIN pg_namespace n ON n.oid = k.relnamespace\n"
         "           WHERE n.nspname = 'public' AND k.relkind IN ('r', 'p')\n"
         "             AND lower(k.relname) IN ('tbltkzrequest', 'tbltkzrequestparam') LOOP\n"
         "    EXECUTE format('GRANT INSERT ON public.%I TO " + c + "', t.relname);\n"
         "    FOR q IN SELECT d.objid::regclass AS seq FROM pg_depend d\n"
         "             JOIN pg_class sq ON sq.oid = d.objid AND sq.relkind = 'S'\n"
         "             WHERE d.refobjid = t.oid AND d.deptype IN ('a', 'i') LOOP\n"
         "      EXECUTE format('GRANT USAGE, SELECT ON SEQUENCE %s TO " + c + "', q.seq);\n"
         "    END LOOP;\n"
         "  END LOOP;\n"
         "END $grants$;\n";
}

// Keys the seed gave its rows are taken: every sequence that gives a
// column its values continues after the largest value the column holds.
constexpr char kAdvanceSequencesSql[] = R"sql(
DO $seq$ DECLARE q record; top bigint; BEGIN
  FOR q IN SELECT d.objid::regclass AS seq, t.oid::regclass AS tab, a.attname AS col
           FROM pg_depend d
           JOIN pg_class sq ON sq.oid = d.objid AND sq.relkind = 'S'
           JOIN pg_class t ON t.oid = d.refobjid
           JOIN pg_namespace n ON n.oid = t.relnamespace AND n.nspname = 'public'
           JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = d.refobjsubid
           WHERE d.deptype IN ('a', 'i') LOOP
    EXECUTE format('SELECT max(%I) FROM %s', q.col, q.tab) INTO top;
    IF top IS NOT NULL THEN PERFORM setval(q.seq, top); END IF;
  END LOOP;
END $seq$;
)sql";

std::string One(SiteConnection& db, const std::string& sql, const std::vector<SqlParam>& params = {}) {
  std::string out;
  db.Run(sql, params, [&](const SqlRow& r) {
    if (!r.empty()) out = r[0].text;
  });
  return out;
}

}  // namespace

std::string ServerRole(const std::string& name) { return Lower(name) + "_server"; }
std::string ClientRole(const std::string& name) { return Lower(name) + "_client"; }

void CreatePgSite(const PgSiteOptions& o) {
  CheckSiteOptions(o.site);
  Conninfo admin = Conninfo::Parse(o.conninfo);
  if (!admin.Has("dbname") && !admin.Has("service"))
    throw SiteError("The connection string must name the database (dbname=... or service=...).");
  const std::string server = ServerRole(o.site.name), client = ClientRole(o.site.name);

  std::unique_ptr<SiteConnection> db = OpenPostgres(o.conninfo);
  const std::string dbname = One(*db, "SELECT current_database()");
  const std::string objects =
      One(*db, "SELECT count(*) FROM pg_class k JOIN pg_namespace n ON n.oid = k.relnamespace "
               "WHERE n.nspname = 'public'");
  if (objects != "0")
    throw SiteError("The database " + dbname + " is not empty (" + objects +
                    " tables, indexes or sequences in schema public); a site needs an empty database.");
  for (const std::string& role : {server, client})
    if (One(*db, "SELECT count(*) FROM pg_roles WHERE rolname = ?1", {role}) != "0")
      throw SiteError("The role " + role + " exists already on this server; drop it (DROP ROLE " + role +
                      ") or give the site another --name.");

  // The server's connection string: the administrator's, as the server role.
  Conninfo as_server = admin;
  as_server.Erase("user");
  as_server.Set("user", server);
  const std::string pg_text =
      "# The database of site " + o.site.name + " on PostgreSQL: one connection string, through\n"
      "# which TKZ_App and drovana-site connect as " + server + ". Never a password here:\n"
      "# PostgreSQL's password file (~/.pgpass or PGPASSFILE), or peer or certificate authentication.\n" +
      as_server.Text() + "\n";

  db->Script("BEGIN");
  try {
    std::string what = "Could not create the database: ";
    try {
      db->Script(o.schema_sql);
      if (!o.site.seed_sql.empty()) {
        what = "Could not apply the seed " + (o.site.seed_name.empty() ? std::string("data") : o.site.seed_name) +
               ": ";
        db->Script(o.site.seed_sql);
        what = "Could not apply the seed (it may not end the transaction itself): ";
        db->Script("SAVEPOINT seeded");
        db->Script(kAdvanceSequencesSql);
      }
      what = "Could not create the roles " + server + " and " + client + ": ";
      db->Script(GrantsSql(server, client));
    } catch (const SiteError& e) {
      throw SiteError(what + e.what());
    }
    CreateSiteFiles(
        o.site, ".pg",
        [&](const std::string& tmp) {
          std::ofstream out(tmp, std::ios::trunc);
          out << pg_text;
          out.close();
          if (!out) throw SiteError("Could not write " + tmp + ".");
        },
        [&] {
          try {
            db->Script("COMMIT");
          } catch (const SiteError& e) {
            throw SiteError(std::string("Could not create the database: ") + e.what());
          }
        });
  } catch (...) {
    db->Rollback();
    throw;
  }
}

}  // namespace drovana::site
