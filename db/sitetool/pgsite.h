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

#include <string>

#include "site.h"

namespace drovana::site {

struct PgSiteOptions {
  SiteOptions site;        // directory, name, operator, seed
  std::string conninfo;    // the administrator's connection to the empty database
  std::string schema_sql;  // the PostgreSQL schema
};

// The roles of a site: NAME in lower case with "_server" and "_client".
std::string ServerRole(const std::string& name);
std::string ClientRole(const std::string& name);

// Throws SiteError with a message for the user.  On failure neither the
// database, the roles nor the site directory's files are left changed.
void CreatePgSite(const PgSiteOptions& options);

}  // namespace drovana::site
