/*
 * Sets up a site on PostgreSQL and brings an existing one up to the current rules. CreatePgSite
 * checks that the database and the three site roles are new. In one transaction it then runs the
 * schema, the optional seed with its sequences advanced, and the role rules. The connection file
 * is written through CreateSiteFiles, whose second callback commits, and any failure rolls the
 * transaction back. UpgradePgSite checks that the site's roles and request tables exist and that
 * the caller owns them, then reapplies the same rules in a transaction. That works because every
 * rule statement tolerates being run again. The role names come from the site name, lowercased,
 * with fixed suffixes.
 */
#include "pgsite.h"

#include <cctype>
#include <fstream>
#include <memory>
#include <optional>

#include "conninfo.h"
#include "siteconn.h"

namespace drovana::site {
namespace {

std::string Lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A role's name as an SQL identifier; a site name holds only letters,
// digits, '_' and '-', so there is no quote inside to double.
std::string Ident(const std::string& name) { return "\"" + name + "\""; }

// The site's roles in the rules' SQL below: @SERVER@, @CLIENT@ and
// @TERMINATE@ as identifiers, @SERVER_NAME@ and so on as strings.
std::string Fill(std::string sql, const std::string& name) {
  // Each role yields two placeholders. For site "Drovana", @CLIENT@ becomes "drovana_client" in
  // double quotes, and @CLIENT_NAME@ becomes 'drovana_client' in single quotes for comparisons
  // with pg_roles.rolname.
  const std::pair<std::string, std::string> roles[] = {
      {"SERVER", ServerRole(name)}, {"CLIENT", ClientRole(name)}, {"TERMINATE", TerminateRole(name)}};
  // "@SERVER@" is not a substring of "@SERVER_NAME@", so the identifier replacement never touches
  // the string placeholder.
  for (const auto& [key, role] : roles)
    for (const auto& [from, to] : {std::pair{"@" + key + "@", Ident(role)},
                                   std::pair{"@" + key + "_NAME@", "'" + role + "'"}})
      for (size_t at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size()))
        sql.replace(at, from.size(), to);
  // The search resumes after the inserted text, so a replacement is never scanned again.
  return sql;
}

// The roles and what each may do.  The server reads and writes every table
// (the stored-query catalog is its own: it may create it in the schema) and
// uses every sequence.  A client reads every table and adds new requests and
// their parameters: the keys come from the tables' identity sequences, on
// which it has no right of its own; the triggers below hold what it writes.
// A role that may change requests (the server, the owner) writes them as it
// likes.  Nobody else connects to the database but its owner.  Every
// statement may run again on a site that has it all already.
constexpr char kRolesSql[] = R"sql(
DO $roles$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = @SERVER_NAME@) THEN CREATE ROLE @SERVER@ LOGIN; END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = @CLIENT_NAME@) THEN CREATE ROLE @CLIENT@ LOGIN; END IF;
  IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = @TERMINATE_NAME@) THEN CREATE ROLE @TERMINATE@ NOLOGIN; END IF;
  EXECUTE format('REVOKE ALL ON DATABASE %I FROM PUBLIC', current_database());
  EXECUTE format('GRANT CONNECT, TEMPORARY ON DATABASE %I TO @SERVER@, @CLIENT@', current_database());
  -- The clients of every PC share these sessions; the rest of the server's
  -- connections stay free for the server, which connects again after a loss.
  IF (SELECT rolconnlimit FROM pg_roles WHERE rolname = @CLIENT_NAME@) < 0 THEN
    EXECUTE format('ALTER ROLE @CLIENT@ CONNECTION LIMIT %s',
                   greatest(1, (current_setting('max_connections')::int
                                - current_setting('superuser_reserved_connections')::int) / 2));
  END IF;
END $roles$;
GRANT USAGE, CREATE ON SCHEMA public TO @SERVER@;
GRANT USAGE ON SCHEMA public TO @CLIENT@;
GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA public TO @SERVER@;
GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA public TO @SERVER@;
GRANT SELECT ON ALL TABLES IN SCHEMA public TO @CLIENT@;
REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM @CLIENT@;
DO $grants$ DECLARE t record; BEGIN
  FOR t IN SELECT k.oid, k.relname FROM pg_class k JOIN pg_namespace n ON n.oid = k.relnamespace
           WHERE n.nspname = 'public' AND k.relkind IN ('r', 'p')
             AND k.relname IN ('tbltkzrequest', 'tbltkzrequestparam') LOOP
    -- Every column but the key, which only its sequence gives.
    EXECUTE format('REVOKE INSERT ON public.%I FROM @CLIENT@', t.relname);
    EXECUTE format('GRANT INSERT (%s) ON public.%I TO @CLIENT@',
                   (SELECT string_agg(quote_ident(a.attname), ', ' ORDER BY a.attnum) FROM pg_attribute a
                    WHERE a.attrelid = t.oid AND a.attnum > 0 AND NOT a.attisdropped AND a.attidentity = ''),
                   t.relname);
  END LOOP;
END $grants$;

-- Whether a row's xmin is the current transaction or one of its
-- subtransactions: a row that the reader sees while its writer is still in
-- progress is its own.  The 64-bit id nearest the current one (a visible
-- row's xmin is never 2^31 away from it); 0 to 2 are frozen or special.
CREATE OR REPLACE FUNCTION public.drovana_written_here(x xid) RETURNS boolean LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $here$
DECLARE
  cur bigint := pg_current_xact_id()::text::bigint;
  whole bigint := x::text::bigint;
BEGIN
  IF whole < 3 THEN RETURN false; END IF;
  whole := (cur >> 32 << 32) + whole;
  IF whole > cur + 2147483648 THEN whole := whole - 4294967296;
  ELSIF whole < cur - 2147483648 THEN whole := whole + 4294967296; END IF;
  RETURN whole > 2 AND pg_xact_status(whole::text::xid8) IS NOT DISTINCT FROM 'in progress';
END $here$;

-- A new request from a client: pending, without a result text, and no
-- termination unless the role TG_ARGV[0] is the client's.
CREATE OR REPLACE FUNCTION public.drovana_client_request() RETURNS trigger LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $req$
BEGIN
  IF has_table_privilege(TG_RELID, 'UPDATE') THEN RETURN NEW; END IF;
  IF NEW.requeststate IS DISTINCT FROM 0 THEN
    RAISE EXCEPTION 'permission denied: a client''s request starts pending (RequestState 0), not %', NEW.requeststate
      USING ERRCODE = 'insufficient_privilege';
  END IF;
  IF coalesce(NEW.requestdiagnostic, '') <> '' THEN
    RAISE EXCEPTION 'permission denied: a client''s request has no RequestDiagnostic'
      USING ERRCODE = 'insufficient_privilege';
  END IF;
  IF NEW.requesttype = 7 AND NOT (EXISTS (SELECT FROM pg_roles WHERE rolname = TG_ARGV[0])
                                  AND pg_has_role(TG_ARGV[0], 'USAGE')) THEN
    RAISE EXCEPTION 'permission denied: a termination request (RequestType 7) needs the role %', TG_ARGV[0]
      USING ERRCODE = 'insufficient_privilege';
  END IF;
  RETURN NEW;
END $req$;

-- A client's parameter row belongs to a pending request that the same
-- transaction wrote, so that no PC adds parameters to another's request.
CREATE OR REPLACE FUNCTION public.drovana_client_param() RETURNS trigger LANGUAGE plpgsql
SET search_path = pg_catalog, pg_temp AS $par$
DECLARE
  state bigint;
  writer xid;
BEGIN
  IF has_table_privilege('public.tbltkzrequest'::regclass, 'UPDATE') THEN RETURN NEW; END IF;
  SELECT r.requeststate, r.xmin INTO state, writer FROM public.tbltkzrequest r WHERE r.rid = NEW.rid;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'permission denied: parameters for RID %, which is no request', NEW.rid
      USING ERRCODE = 'insufficient_privilege';
  END IF;
  IF state <> 0 THEN
    RAISE EXCEPTION 'permission denied: parameters for RID %, which is no longer pending', NEW.rid
      USING ERRCODE = 'insufficient_privilege';
  END IF;
  IF NOT public.drovana_written_here(writer) THEN
    RAISE EXCEPTION 'permission denied: parameters for RID %, which another transaction wrote', NEW.rid
      USING ERRCODE = 'insufficient_privilege',
            HINT = 'Write the request and its parameters in one transaction, the request first.';
  END IF;
  RETURN NEW;
END $par$;

-- Named to run before the key trigger, which moves the sequence.
CREATE OR REPLACE TRIGGER drovana_client_rules BEFORE INSERT ON public.tbltkzrequest
  FOR EACH ROW EXECUTE FUNCTION public.drovana_client_request(@TERMINATE_NAME@);
CREATE OR REPLACE TRIGGER drovana_client_rules BEFORE INSERT ON public.tbltkzrequestparam
  FOR EACH ROW EXECUTE FUNCTION public.drovana_client_param();

-- A parameter row has its request; rows without one from before this rule
-- stay (NOT VALID) and can be found and removed at leisure.
DO $fk$ BEGIN
  IF NOT EXISTS (SELECT FROM pg_constraint WHERE conname = 'drovana_param_request'
                 AND conrelid = 'public.tbltkzrequestparam'::regclass) THEN
    ALTER TABLE public.tbltkzrequestparam ADD CONSTRAINT drovana_param_request
      FOREIGN KEY (rid) REFERENCES public.tbltkzrequest (rid) ON DELETE CASCADE NOT VALID;
  END IF;
END $fk$;
)sql";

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

// Returns the first column of the last row the query yields. It returns an empty string when there
// are no rows or a row has no columns. Counts come back as text such as "0".
std::string One(SiteConnection& db, const std::string& sql, const std::vector<SqlParam>& params = {}) {
  std::string out;
  db.Run(sql, params, [&](const SqlRow& r) {
    if (!r.empty()) out = r[0].text;
  });
  return out;
}

// The administrator's connection is the one that creates roles: warned of
// when it is not private.
void WarnOfLink(const SiteConnection& db, const Warn& warn) {
  // With no warning callback there is nothing to report, and the link is not even looked up.
  if (!warn) return;
  if (const std::optional<ServerLink> link = db.Link()) {
    const std::string w = UnverifiedLinkWarning(*link);
    // An empty text means the link is private, so nothing is reported.
    if (!w.empty()) warn(w);
  }
}

}  // namespace

std::string UnverifiedLinkWarning(const ServerLink& l) {
  // A local socket has no address, and its host is either empty or a path starting with '/' or
  // '@'.
  const bool socket = l.address.empty() && (l.host.empty() || l.host[0] == '/' || l.host[0] == '@');
  // Covers IPv4 loopback, IPv6 "::1" and IPv4 loopback mapped into IPv6.
  const bool loopback = l.address.rfind("127.", 0) == 0 || l.address == "::1" || l.address.rfind("::ffff:127.", 0) == 0;
  // Only verify-full checks the certificate against the host name, so any other TLS mode still
  // warns.
  if (socket || loopback || (l.tls && l.sslmode == "verify-full")) return "";
  const std::string mode = l.sslmode.empty() ? "unknown" : l.sslmode;
  return "the connection to " + l.host + (l.address.empty() || l.address == l.host ? "" : " (" + l.address + ")") +
         (l.tls ? " is encrypted, but the server's certificate is not checked against its name (sslmode=" + mode + ")"
                : " is not encrypted (sslmode=" + mode + ")") +
         ": another PC on the network can read it or answer in the server's place. Connect with "
         "sslmode=verify-full and sslrootcert=, as \"TLS on the site's network\" in docs/database.md says.";
}

// Example: site "Drovana-1" gives "drovana-1_server". The '-' is why Ident quotes role names.
std::string ServerRole(const std::string& name) { return Lower(name) + "_server"; }
std::string ClientRole(const std::string& name) { return Lower(name) + "_client"; }
std::string TerminateRole(const std::string& name) { return Lower(name) + "_terminate"; }

// Runs the whole rule script on the given connection. The caller holds the transaction around it.
void ApplySiteRules(SiteConnection& db, const std::string& name) { db.Script(Fill(kRolesSql, name)); }

void CreatePgSite(const PgSiteOptions& o) {
  // The database name is required so that the schema lands in the intended database and not in the
  // default one.
  CheckSiteOptions(o.site);
  Conninfo admin = Conninfo::Parse(o.conninfo);
  if (!admin.Has("dbname") && !admin.Has("service"))
    throw SiteError("The connection string must name the database (dbname=... or service=...).");
  const std::string server = ServerRole(o.site.name), client = ClientRole(o.site.name);
  const std::string terminate = TerminateRole(o.site.name);

  std::unique_ptr<SiteConnection> db = OpenPostgres(o.conninfo);
  WarnOfLink(*db, o.warn);
  const std::string dbname = One(*db, "SELECT current_database()");
  const std::string objects =
      One(*db, "SELECT count(*) FROM pg_class k JOIN pg_namespace n ON n.oid = k.relnamespace "
               "WHERE n.nspname = 'public'");
  // Any relation in public counts, including a single index or sequence, so a half-made site is
  // refused as well.
  if (objects != "0")
    throw SiteError("The database " + dbname + " is not empty (" + objects +
                    " tables, indexes or sequences in schema public); a site needs an empty database.");
  // The roles are global to the PostgreSQL server, so another database's site with the same name
  // would collide here.
  for (const std::string& role : {server, client, terminate})
    if (One(*db, "SELECT count(*) FROM pg_roles WHERE rolname = ?1", {role}) != "0")
      throw SiteError("The role " + role + " exists already on this server; drop it (DROP ROLE " + role +
                      ") or give the site another --name.");

  // The server's connection string: the administrator's, as the server role.
  Conninfo as_server = admin;
  // Every other key of the administrator's string is kept, so the server reaches the same
  // database. Only the login role changes.
  as_server.Erase("user");
  as_server.Set("user", server);
  const std::string pg_text =
      "# The database of site " + o.site.name + " on PostgreSQL: one connection string, through\n"
      "# which TKZ_App and drovana-site connect as " + server + ". Never a password here:\n"
      "# PostgreSQL's password file (~/.pgpass or PGPASSFILE), or peer or certificate authentication.\n" +
      as_server.Text() + "\n";

  // The schema, seed, sequences and roles share one transaction, so a failure at any step leaves
  // the database empty.
  db->Script("BEGIN");
  try {
    // "what" is reset before each step, so the error says which step failed.
    std::string what = "Could not create the database: ";
    try {
      db->Script(o.schema_sql);
      if (!o.site.seed_sql.empty()) {
        what = "Could not apply the seed " + (o.site.seed_name.empty() ? std::string("data") : o.site.seed_name) +
               ": ";
        db->Script(o.site.seed_sql);
        // SAVEPOINT fails outside a transaction block, so this step detects a seed that committed
        // or rolled back on its own.
        what = "Could not apply the seed (it may not end the transaction itself): ";
        db->Script("SAVEPOINT seeded");
        // Moves each sequence past the largest key the seed inserted, so new rows get no duplicate
        // keys.
        db->Script(kAdvanceSequencesSql);
      }
      what = "Could not create the roles " + server + ", " + client + " and " + terminate + ": ";
      ApplySiteRules(*db, o.site.name);
    } catch (const SiteError& e) {
      throw SiteError(what + e.what());
    }
    // The first callback writes the connection text to the path it is given, and the second
    // commits. Both run inside the outer try, so a throw from either leads to the rollback below.
    CreateSiteFiles(
        o.site, ".pg",
        [&](const std::string& tmp) {
          std::ofstream out(tmp, std::ios::trunc);
          out << pg_text;
          // Closing before the test also catches a write error that only shows when the buffer is
          // flushed.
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
    // Undoes the transaction for any exception, including file errors. The rethrow keeps the
    // original message.
    db->Rollback();
    throw;
  }
}

void UpgradePgSite(const std::string& conninfo, const std::string& name, const Warn& warn) {
  // The site name feeds the role names, so the rules that apply at creation apply here too.
  CheckSiteName(name);
  const Conninfo owner = Conninfo::Parse(conninfo);
  if (!owner.Has("dbname") && !owner.Has("service"))
    throw SiteError("The connection string must name the database (dbname=... or service=...).");
  std::unique_ptr<SiteConnection> db = OpenPostgres(conninfo);
  WarnOfLink(*db, warn);
  const std::string dbname = One(*db, "SELECT current_database()");
  // Only the server and client roles are required; the rule script creates the terminate role if
  // it is missing.
  for (const std::string& role : {ServerRole(name), ClientRole(name)})
    if (One(*db, "SELECT count(*) FROM pg_roles WHERE rolname = ?1", {role}) == "0")
      throw SiteError("No site " + name + " on this server: the role " + role +
                      " is missing (give the site's --name).");
  // Both request tables must exist, because the rule script grants and triggers on them.
  if (One(*db, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' "
               "AND tablename IN ('tbltkzrequest', 'tbltkzrequestparam')") != "2")
    throw SiteError("The database " + dbname + " holds no site: its request tables are missing.");
  // pg_has_role is true for members of the table's owner role and for superusers, matching the
  // message.
  if (One(*db, "SELECT count(*) FROM pg_class WHERE oid = 'public.tbltkzrequest'::regclass "
               "AND pg_has_role(relowner, 'USAGE')") == "0")
    throw SiteError("Only the owner of the database " + dbname + " (or a superuser) can upgrade its site.");
  // The rules apply as a whole or not at all. Since each statement can run again, a repeated
  // upgrade changes nothing more.
  db->Script("BEGIN");
  try {
    ApplySiteRules(*db, name);
    db->Script("COMMIT");
  } catch (const SiteError& e) {
    db->Rollback();
    throw SiteError("Could not upgrade the site " + name + " in " + dbname + ": " + e.what());
  }
}

}  // namespace drovana::site
