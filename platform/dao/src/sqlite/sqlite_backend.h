// Internal: the embedded backend, an SQLite file in WAL mode.
#pragma once

#include <memory>
#include <string>

#include "backend.h"

namespace dao::backend {

// Opens an existing SQLite file read-write (never creates it): 3024 when it
// is missing, 3343 when it is not an SQLite database, 3260 when busy.
// Switches it to WAL with synchronous NORMAL; busy_timeout_ms is the normal
// wait for another program's write lock.
std::unique_ptr<Backend> OpenSqlite(const std::string& path, int busy_timeout_ms);

// An SQLite file as a tool opens it (raw_backend.h): read-write, made when
// missing if `create`, its journal mode left as it is.  3024 when missing,
// 3343 when it is not an SQLite database.
std::unique_ptr<Backend> OpenSqliteFile(const std::string& path, bool create, int busy_timeout_ms);

// An SQLite file starts with a 16-byte header; true when the file has it.
bool HasSqliteHeader(const std::string& path);

}  // namespace dao::backend
