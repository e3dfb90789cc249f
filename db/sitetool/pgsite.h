// Creating a site whose database is on a PostgreSQL server, shared by the
// site's PCs: the empty database a connection string names gets the schema
// (and the seed), the server's role NAME_server and the clients' role
// NAME_client; the site directory gets the workgroup (NAME.mdw, local as
// ever) and NAME.pg, through which the server connects as NAME_server.
//
// The roles are made without passwords: the administrator gives them one
// with psql's \password (which sends only a hash), or lets them in by peer
// or certificate authentication.  No password passes through the tool.
#pragma once

#include <functional>
#include <string>

#include "site.h"

namespace drovana::site {

class SiteConnection;
struct ServerLink;

// Told a warning for the user (the tool prints it and goes on).
using Warn = std::function<void(const std::string&)>;

struct PgSiteOptions {
  SiteOptions site;        // directory, name, operator, seed
  std::string conninfo;    // the administrator's connection to the empty database
  std::string schema_sql;  // the PostgreSQL schema
  Warn warn;               // told of a connection that is not private
};

// The roles of a site: NAME in lower case with "_server", "_client" and
// "_terminate" (no login: a client role that is granted it may ask the
// server to end).
std::string ServerRole(const std::string& name);
std::string ClientRole(const std::string& name);
std::string TerminateRole(const std::string& name);

// Makes the site's roles that are missing and gives each its rights, and
// the rules of what a client may write (triggers owned by the connection's
// role, which owns the database).  Runs as many times as asked: site
// creation and the upgrade of a site made before a rule was added both run
// it.  Throws SiteError.
void ApplySiteRules(SiteConnection& db, const std::string& name);

// Brings the site NAME of the database the connection string names (the
// database owner's connection) up to the rules of this version, in one
// transaction.  Throws SiteError for a database without that site.
void UpgradePgSite(const std::string& conninfo, const std::string& name, const Warn& warn = {});

// A connection to another host that is not TLS with the server's
// certificate checked against the host's name (sslmode=verify-full) can be
// read or answered by any PC on the way: the warning that says so, or empty
// for such a connection or one that stays on this host (a local socket, a
// loopback address).
std::string UnverifiedLinkWarning(const ServerLink& link);

// Throws SiteError with a message for the user.  On failure neither the
// database, the roles nor the site directory's files are left changed.
void CreatePgSite(const PgSiteOptions& options);

}  // namespace drovana::site
