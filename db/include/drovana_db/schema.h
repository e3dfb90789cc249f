// The site database's schema (db/schema.sql, embedded at build time) and the
// server's stored queries with their verbatim Jet SQL.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace drovana::db {

// The text of db/schema.sql.
std::string_view SchemaSql();
// Its twin for a database on PostgreSQL, made from it (dao/pgschema.h).
const std::string& PgSchemaSql();

struct StoredQuery {
  const char* name;
  const char* sql;  // Jet SQL, exactly as it is created in the database
};

// One server per site on a database server: the key of the session lock
// that the server's connection holds, with its row in sysServerHolder.
inline constexpr long long kServerLockKey = 0x44524F56;  // "DROV"

// The server's 53 stored queries, in table order.
std::span<const StoredQuery> StoredQueries();

}  // namespace drovana::db
