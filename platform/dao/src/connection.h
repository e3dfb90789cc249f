// Internal: the connection shared by a database's handles: its backend, the
// tables' descriptions, and the query state shared by query definitions and
// their recordsets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "dao/database.h"
#include "dao/errors.h"
#include "dao/jetsql.h"
#include "dao/variant.h"

namespace dao {

using backend::Statement;
using backend::StmtReset;

struct Connection {
  std::unique_ptr<backend::Backend> be;
  std::string path;
  DatabaseOptions options;
  std::unordered_map<std::string, TableInfo> tables;  // key: lower-case name
  // Set by Database::RefuseWrites: the error every write is refused with.
  std::optional<Error> writeRefusal;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Statement& Prepare(const std::string& sql) { return be->Prepare(sql); }
  // 3078 when there is no such table.
  const TableInfo& Table(std::string_view name);
  // A table once found stays known for the connection's life, as its
  // description does; one not found is asked about again.
  bool HasTable(std::string_view name);
  OleDate Now() const;
  void Exec(std::string_view sql) {
    RefuseIfFenced();
    be->Exec(sql);
  }
  // Throws the refusal of a fenced connection; every write path asks it
  // before it prepares its statement.
  void RefuseIfFenced() const {
    if (writeRefusal) throw *writeRefusal;
  }
};

// Runs a statement to its next row; an error names the query it came from.
bool StepIn(Statement& s, std::string_view query);

Variant ColumnVariant(const Statement& s, int col);

// State of one query definition, shared by its handles and recordsets.
struct QueryState {
  std::shared_ptr<Connection> conn;
  std::string name;  // empty for a temporary query
  std::string jet;
  OleDate created, updated;
  std::optional<jetsql::Translation> tr;
  std::string tr_error;
  std::vector<std::optional<Variant>> values;  // one per parameter

  // The translation; 3000 with the reason when the text does not translate.
  const jetsql::Translation& T() const;
  // Binds every parameter; 3061 when one has no value.
  void BindParams(Statement& s) const;
  jetsql::PrimaryKeyLookup PkLookup() const;
  jetsql::PrimaryKeyLookup RowKeyLookup() const;
};

std::shared_ptr<QueryState> MakeQueryState(std::shared_ptr<Connection> conn, std::string name,
                                           std::string jet, OleDate created, OleDate updated);

}  // namespace dao
