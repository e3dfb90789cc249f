// The PostgreSQL twin of a site's schema, made from the SQLite schema text
// (db/schema.sql stays the one source of truth).  Pure text work.
//   - INTEGER becomes bigint (SQLite's integers are 64-bit), REAL double
//     precision, TEXT text; STRICT is dropped (PostgreSQL's columns are
//     typed);
//   - COLLATE NOCASE becomes a case-insensitive ICU collation;
//   - an INTEGER PRIMARY KEY column takes its value from an identity
//     sequence (1..2147483647) when an insert leaves it out, and a value an
//     insert gives moves the sequence past it, so that a later insert
//     without one never meets it (as SQLite's next rowid is the largest + 1);
//   - names stay unquoted: PostgreSQL folds them to lower case.
#pragma once

#include <string>
#include <string_view>

namespace dao::pgschema {

std::string FromSqlite(std::string_view sqlite_ddl);

}  // namespace dao::pgschema
