// Whether the database file the connection has open is still the file at
// its path.  SQLite's unix file layer keeps the identity of the file it
// opened and compares it with the file the path names now; a path that
// names no file any more counts as moved.
#include "connection.h"
#include "dao/database.h"

namespace dao {

bool Database::StillAtItsPath() const {
  int moved = 0;
  // A file layer that cannot tell is taken at its word: still in place.
  if (sqlite3_file_control(conn_->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return true;
  return moved == 0;
}

}  // namespace dao
