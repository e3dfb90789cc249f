/*
 * The PostgreSQL schema text, converted from the SQLite schema on first call and kept thereafter.
 */
#include "dao/pgschema.h"
#include "drovana_db/schema.h"

namespace drovana::db {

const std::string& PgSchemaSql() {
  static const std::string sql = dao::pgschema::FromSqlite(SchemaSql());
  return sql;
}

}  // namespace drovana::db
